#include "measurements/measurer.h"

#include "varnel_python_testing/python_test_support.h"
#include "test_support/json_test_util.h"
#include "test_support/temp_dir.h"

#include "analog_data/analog_data.h"
#include "varnel_python/conversions.h"
#include "waveform_data/waveform_data_collection.h"
#include "waveform_data_testing/waveform_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Graph::AnalogDataCollection;
using Graph::WaveformDataCollection;
using Python::Testing::LogCapture;
using Python::Testing::StartedManager;
using Testing::Canonical;
using Testing::WriteJson;

// The declaring extension of the runs: its measure_range is the case's body.
constexpr const char* kMeterModule = R"(
import datetime
from varnel.measurements.analog_measurer import AnalogMeasurer
from varnel.measurements.annotation import Annotation, HorizontalRule, VerticalRule
from varnel.measurements.measure import Measure
from varnel.range_measurements.analog_measurer import AnalogMeasurer as RangeMeasurer
from varnel.data import VarnelTime, VarnelTimeDelta

NOON = VarnelTime(datetime.datetime(2023, 1, 1, tzinfo=datetime.timezone.utc))

class Meter(AnalogMeasurer):
    f = Measure(float, "F", "", "V")
    i = Measure(int, "I", "", "")
    t = Measure(VarnelTimeDelta, "T", "", "s")
    level = Annotation(["f"])

    def measure_range(self, data):
        self.level.value = HorizontalRule(1.5)
)";

constexpr const char* kCountingModule = R"(
from varnel.range_measurements.analog_measurer import AnalogMeasurer as RangeMeasurer

class Counting(RangeMeasurer):
    chunks = 0

    def _process_data(self, data):
        self.chunks += 1

    def measure(self):
        return {"a": self.chunks}
)";

const Graph::GraphTime kStart(1'700'000'000'000, 0.0);

// Every run goes over the same 30 samples at 1 kS/s in three chunks, sample s
// holding the code s and the voltage s / 2: an analog collection read through
// its reader, or waveform 4 of a waveform collection.
enum class Source { Analog, Waveform };

class MeasurementRunTest : public ::testing::TestWithParam<Source> {
protected:
    static void SetUpTestSuite() { StartedManager(); }

    void SetUp() override {
        mCollection = std::make_shared<AnalogDataCollection>();
        mCollection->SetSamplingConfiguration({1000.0, kStart});
        auto writer = mWaveforms.GetWriter();
        for (int chunk = 0; chunk < 3; ++chunk) {
            std::vector<int16_t> codes;
            for (int i = 0; i < 10; ++i) {
                codes.push_back(static_cast<int16_t>(chunk * 10 + i));
            }
            ASSERT_TRUE(mCollection->PushBack(std::make_shared<Graph::AnalogData>(
                std::make_shared<std::vector<int16_t>>(codes))));
            Graph::RawWaveformData data = Graph::Testing::MakeChunk(
                4, static_cast<uint64_t>(chunk), 3, chunk * 10, codes, kStart);
            data.mSamplingConfiguration = {1000.0, kStart};
            data.mTransform = {0.5, 0.0};
            data.mProducerValue = {-100, 100};
            writer.PushBack(data);
        }
        std::filesystem::create_directories(mRoot.Path() / "ext");
        std::ofstream(mRoot.Path() / "ext" / "__init__.py") << "";
        std::ofstream(mRoot.Path() / "ext" / "counting.py") << kCountingModule;
    }

    std::shared_ptr<AnalogDataCollection::Reader> Reader() {
        auto reader = std::make_shared<AnalogDataCollection::Reader>(mCollection->GetReader());
        reader->SetTransform({0.5, 0.0});
        reader->SetAcquisitionInfo(Graph::AcquisitionInfo(-100, 100));
        return reader;
    }

    Python::WaveformWrapper Waveform() {
        auto reader = std::make_shared<WaveformDataCollection::Reader>(mWaveforms.GetReader());
        auto waveform =
            std::make_shared<WaveformDataCollection::WaveformIterator>(reader->FindWaveformById(4));
        return Python::WaveformWrapper{std::move(reader), std::move(waveform)};
    }

    // Runs over the case's data; `released` tells whether the data handle
    // was gone when the run returned.
    MeasurementResult Run(Measurer& measurer, Graph::SampleInterval interval,
                          std::vector<std::string> ids, bool* released = nullptr) {
        MeasurementResult result;
        if (GetParam() == Source::Analog) {
            auto reader = Reader();
            const std::weak_ptr<AnalogDataCollection::Reader> watch = reader;
            result = measurer.RunMeasurements(std::move(reader), interval, std::move(ids));
            if (released != nullptr) {
                *released = watch.expired();
            }
        } else {
            Python::WaveformWrapper waveform = Waveform();
            const std::weak_ptr<WaveformDataCollection::Reader> watch = waveform.mReader;
            result = measurer.RunMeasurements(std::move(waveform), interval, std::move(ids));
            if (released != nullptr) {
                *released = watch.expired();
            }
        }
        return result;
    }

    MeasurementResult RunWhole(Measurer& measurer, std::vector<std::string> ids) {
        if (GetParam() == Source::Analog) {
            return measurer.RunMeasurementsOverWholeData(Reader(), std::move(ids));
        }
        return measurer.RunMeasurementsOverWholeData(Waveform(), std::move(ids));
    }

    // A Meter whose measure_range runs `body` (indented by the caller).
    Measurer Meter(const std::string& name, const std::string& body) {
        std::ofstream(mRoot.Path() / "ext" / (name + ".py"))
            << kMeterModule << "\nclass Case(Meter):\n    def measure_range(self, data):\n"
            << body;
        return Measurer(StartedManager(), MeasurerPath{mRoot.Path(), "ext." + name + ".Case", {1, 1, 0}});
    }

    std::shared_ptr<AnalogDataCollection> mCollection;
    WaveformDataCollection mWaveforms;
    Testing::TempDir mRoot;
};

INSTANTIATE_TEST_SUITE_P(Data, MeasurementRunTest,
                         ::testing::Values(Source::Analog, Source::Waveform),
                         [](const ::testing::TestParamInfo<Source>& info) {
                             return info.param == Source::Analog ? "Analog" : "Waveform";
                         });

std::string MeasuresJson(MeasurementResult& result) {
    return WriteJson(result.mMeasureResults);
}

TEST_P(MeasurementRunTest, MeasureValuesAreConvertedByTheirDeclaredType) {
    struct Case {
        const char* mName;
        const char* mBody;
        std::vector<std::string> mIds;
        const char* mMeasures;
    };
    const std::vector<Case> cases = {
        {"float from int and float", "        self.f.value = 3\n        self.t.value = VarnelTimeDelta(0, millisecond=3)\n",
         {"f", "t"},
         R"([{"id": "f", "value": 3.0}, {"id": "t", "value": {"type": "GraphTimeDelta", "milliseconds": 3, "fractionalMilliseconds": 0.0}}])"},
        {"float 2.5 and int True", "        self.f.value = 2.5\n        self.i.value = True\n", {"f", "i"},
         R"([{"id": "f", "value": 2.5}, {"id": "i", "value": {"type": "BigInt64", "value": 1}}])"},
        {"wrong types", "        self.f.value = 'x'\n        self.i.value = 2.0\n        self.t.value = 1.0\n", {"f", "i", "t"},
         R"([{"id": "f", "value": {"type": "ProcessingError", "errorMessage": "Invalid measure type returned, expected 'float', received <class 'str'>"}},
             {"id": "i", "value": {"type": "ProcessingError", "errorMessage": "Invalid measure type returned, expected 'int', received <class 'float'>"}},
             {"id": "t", "value": {"type": "ProcessingError", "errorMessage": "Invalid measure type returned, expected 'VarnelTimeDelta', received <class 'float'>"}}])"},
        {"not finite", "        self.f.value = float('nan')\n", {"f"},
         R"([{"id": "f", "value": {"type": "ProcessingError", "errorMessage": "Measure value is not a finite number"}}])"},
        {"infinite", "        self.f.value = float('-inf')\n", {"f"},
         R"([{"id": "f", "value": {"type": "ProcessingError", "errorMessage": "Measure value is not a finite number"}}])"},
        {"overwritten, error before value, unset, repeated",
         "        self.f = 5\n        self.i.set_error('lbl', 'desc')\n        self.i.value = 1\n",
         {"f", "i", "t", "i"},
         R"([{"id": "f", "value": {"type": "ProcessingError", "errorMessage": "Measure value has been overwritten, use self.your_measure.value instead"}},
             {"id": "i", "value": {"type": "MeasureError", "label": "lbl", "description": "desc"}},
             {"id": "t", "value": {"type": "ProcessingError", "errorMessage": "Not set by Measurer"}},
             {"id": "i", "value": {"type": "MeasureError", "label": "lbl", "description": "desc"}}])"},
        {"no ids", "        assert self.requested_measurements == []\n", {}, "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        Measurer measurer = Meter("m" + std::to_string(&c - cases.data()), c.mBody);
        ASSERT_FALSE(measurer.GetInfo().mError.has_value()) << measurer.GetInfo().mError->mErrorMessage;
        MeasurementResult result = Run(measurer, {0, 30}, c.mIds);
        EXPECT_FALSE(result.mError.has_value()) << WriteJson(result);
        EXPECT_EQ(MeasuresJson(result), Canonical(c.mMeasures));
        ASSERT_EQ(result.mAnnotationResults.size(), 1u);  // annotations whatever was asked
        EXPECT_GT(result.mExecutionTimeSeconds.value_or(0.0), 0.0);
    }
}

TEST_P(MeasurementRunTest, ConversionFailuresAfterTheTypeTestAreRecordedPerItem) {
    Measurer measurer = Meter("big", "        self.i.value = 2 ** 70\n        self.f.value = 10 ** 400\n"
                                     "        self.t.set_error(3, 'd')\n");
    MeasurementResult result = Run(measurer, {0, 30}, {"i", "f", "t"});
    ASSERT_FALSE(result.mError.has_value());
    ASSERT_EQ(result.mMeasureResults.size(), 3u);
    for (const MeasureResult& measure : result.mMeasureResults) {
        SCOPED_TRACE(measure.mId);
        ASSERT_EQ(measure.mValue.index(), 0u);
        EXPECT_FALSE(std::get<ProcessingError>(measure.mValue).mErrorMessage.empty());
    }
    EXPECT_NE(std::get<ProcessingError>(result.mMeasureResults[0].mValue).mErrorMessage.find("too big"),
              std::string::npos);
}

TEST_P(MeasurementRunTest, AnnotationValuesAreConvertedItemByItem) {
    const std::string typeError =
        "Invalid annotation type returned, expected 'HorizontalRule' or 'VerticalRule', received ";
    struct Case {
        const char* mName;
        const char* mValue;
        std::string mValues;
    };
    const std::vector<Case> cases = {
        {"list", "[HorizontalRule(1.5), 5, VerticalRule(NOON)]",
         R"([{"type": "HorizontalRuleAnnotation", "value": 1.5},
             {"type": "ProcessingError", "errorMessage": ")" + typeError + R"(<class 'int'>"},
             {"type": "VerticalRuleAnnotation", "time": {"unixTimeMilliseconds": 1672531200000, "fractionalMilliseconds": 0.0}}])"},
        {"single rule", "HorizontalRule(2)", R"([{"type": "HorizontalRuleAnnotation", "value": 2.0}])"},
        {"empty list", "[]", R"([{"type": "ProcessingError", "errorMessage": "Empty annotation list"}])"},
        {"text", "'ab'",
         R"([{"type": "ProcessingError", "errorMessage": ")" + typeError + R"(<class 'str'>"},
             {"type": "ProcessingError", "errorMessage": ")" + typeError + R"(<class 'str'>"}])"},
        {"not set", "None", R"([{"type": "ProcessingError", "errorMessage": "Not set by Measurer"}])"},
        {"infinite level", "HorizontalRule(float('inf'))",
         R"([{"type": "ProcessingError", "errorMessage": "Annotation value is not a finite number"}])"},
        {"vertical rule at a number", "VerticalRule(3)",
         R"([{"type": "ProcessingError", "errorMessage": "Invalid vertical rule time, expected 'VarnelTime', received <class 'int'>"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        Measurer measurer =
            Meter("a" + std::to_string(&c - cases.data()), std::string("        self.level.value = ") + c.mValue + "\n");
        MeasurementResult result = Run(measurer, {5, 25}, {});
        ASSERT_FALSE(result.mError.has_value()) << WriteJson(result);
        ASSERT_EQ(result.mAnnotationResults.size(), 1u);
        EXPECT_EQ(WriteJson(result.mAnnotationResults[0].mValues), Canonical(c.mValues));
    }

    Measurer replaced = Meter("replaced", "        self.level = 1\n        self.f.value = 1.0\n");
    MeasurementResult result = Run(replaced, {0, 30}, {"f"});
    ASSERT_EQ(result.mAnnotationResults.size(), 1u);
    EXPECT_EQ(WriteJson(result.mAnnotationResults[0].mValues),
              Canonical(R"([{"type": "ProcessingError", "errorMessage": "Annotation value has been overwritten, use self.your_annotation.value instead"}])"));
    // A level that is no number.
    Measurer textLevel = Meter("textlevel", "        self.level.value = HorizontalRule('high')\n");
    result = Run(textLevel, {0, 30}, {});
    ASSERT_EQ(result.mAnnotationResults.size(), 1u);
    ASSERT_EQ(result.mAnnotationResults[0].mValues.size(), 1u);
    EXPECT_EQ(result.mAnnotationResults[0].mValues[0].index(), 0u);
}

TEST_P(MeasurementRunTest, RunLevelFailures) {
    LogCapture log;
    // A measurer in its error state runs no Python code.
    Measurer broken(StartedManager(), MeasurerPath{mRoot.Path(), "ext.nowhere.Cls", {1, 1, 0}});
    bool released = false;
    MeasurementResult result = Run(broken, {0, 30}, {"a", "b", "c"}, &released);
    EXPECT_TRUE(released);
    ASSERT_TRUE(result.mError.has_value());
    ASSERT_EQ(result.mError->index(), 0u);
    EXPECT_EQ(std::get<PythonError>(*result.mError).mValue, broken.GetInfo().mError->mErrorMessage);
    ASSERT_EQ(result.mMeasureResults.size(), 3u);
    EXPECT_EQ(WriteJson(result.mMeasureResults[2].mValue),
              Canonical(R"({"type": "ProcessingError", "errorMessage": "Measurer is in an error state"})"));
    EXPECT_TRUE(result.mAnnotationResults.empty());
    EXPECT_EQ(result.mExecutionTimeSeconds, 0.0);

    // Only the first unknown id is named.
    Measurer meter = Meter("unknown", "        pass\n");
    result = Run(meter, {0, 30}, {"f", "nope", "zz"});
    EXPECT_EQ(WriteJson(result.mError), Canonical(R"({"type": "ProcessingError", "errorMessage": "Unknown measure: 'nope'"})"));
    EXPECT_TRUE(result.mMeasureResults.empty());

    // The extension raising: no results, no execution time.
    Measurer raising = Meter("raising", "        raise ValueError('bad data')\n");
    result = Run(raising, {0, 30}, {"f"});
    ASSERT_TRUE(result.mError.has_value());
    EXPECT_EQ(std::get<PythonError>(*result.mError).mValue, "ValueError('bad data')");
    EXPECT_TRUE(result.mMeasureResults.empty());
    EXPECT_EQ(result.mExecutionTimeSeconds, 0.0);
    EXPECT_TRUE(log.WaitForCount("Error while running measurement: ValueError('bad data')", 1));

    // A missing attribute for the second id keeps the first result.
    Measurer missing = Meter("missing", "        self.f.value = 1.0\n        del self.i\n        del Meter.i\n");
    result = Run(missing, {0, 30}, {"f", "i", "t"});
    ASSERT_TRUE(result.mError.has_value());
    EXPECT_EQ(result.mError->index(), 0u);
    EXPECT_EQ(result.mMeasureResults.size(), 1u);
    EXPECT_TRUE(result.mAnnotationResults.empty());
    EXPECT_GT(result.mExecutionTimeSeconds.value_or(0.0), 0.0);

    // An interval outside the data is refused before Python runs.
    for (const Graph::SampleInterval interval :
         {Graph::SampleInterval{10, 31}, Graph::SampleInterval{-1, 5}, Graph::SampleInterval{12, 11}}) {
        SCOPED_TRACE(interval.mBegin);
        released = false;
        result = Run(meter, interval, {"f"}, &released);
        EXPECT_EQ(WriteJson(result.mError), Canonical(R"({"type": "ProcessingError", "errorMessage": "Sample interval outside the data"})"));
        EXPECT_TRUE(released);
    }
}

TEST_P(MeasurementRunTest, TheExtensionSeesTheRequestedSamplesAcrossChunks) {
    Measurer measurer = Meter("span", R"(        self.f.value = data[0] + data[len(data) - 1]
        self.i.value = len(data)
        self.t.value = data.sample_index_to_time(len(data) - 1) - data.sample_index_to_time(0)
        self.level.value = [HorizontalRule(data.max), VerticalRule(data.sample_index_to_time(0))]
)");
    struct Case {
        Graph::SampleInterval mInterval;
        const char* mMeasures;
        const char* mAnnotation;
    };
    // Sample s holds s / 2 volts at kStart + s ms.
    const std::vector<Case> cases = {
        {{5, 25},
         R"([{"id": "f", "value": 14.5}, {"id": "i", "value": {"type": "BigInt64", "value": 20}},
             {"id": "t", "value": {"type": "GraphTimeDelta", "milliseconds": 19, "fractionalMilliseconds": 0.0}}])",
         R"([{"type": "HorizontalRuleAnnotation", "value": 12.0},
             {"type": "VerticalRuleAnnotation", "time": {"unixTimeMilliseconds": 1700000000005, "fractionalMilliseconds": 0.0}}])"},
        {{0, 30},
         R"([{"id": "f", "value": 14.5}, {"id": "i", "value": {"type": "BigInt64", "value": 30}},
             {"id": "t", "value": {"type": "GraphTimeDelta", "milliseconds": 29, "fractionalMilliseconds": 0.0}}])",
         R"([{"type": "HorizontalRuleAnnotation", "value": 14.5},
             {"type": "VerticalRuleAnnotation", "time": {"unixTimeMilliseconds": 1700000000000, "fractionalMilliseconds": 0.0}}])"},
        {{29, 30},
         R"([{"id": "f", "value": 29.0}, {"id": "i", "value": {"type": "BigInt64", "value": 1}},
             {"id": "t", "value": {"type": "GraphTimeDelta", "milliseconds": 0, "fractionalMilliseconds": 0.0}}])",
         R"([{"type": "HorizontalRuleAnnotation", "value": 14.5},
             {"type": "VerticalRuleAnnotation", "time": {"unixTimeMilliseconds": 1700000000029, "fractionalMilliseconds": 0.0}}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mInterval.mBegin);
        bool released = false;
        MeasurementResult result = Run(measurer, c.mInterval, {"f", "i", "t"}, &released);
        EXPECT_TRUE(released);
        ASSERT_FALSE(result.mError.has_value()) << WriteJson(result);
        EXPECT_EQ(MeasuresJson(result), Canonical(c.mMeasures));
        ASSERT_EQ(result.mAnnotationResults.size(), 1u);
        EXPECT_EQ(WriteJson(result.mAnnotationResults[0].mValues), Canonical(c.mAnnotation));
    }
}

TEST_P(MeasurementRunTest, RangeMeasurementClassesTakeAnyIdAsFloat) {
    Measurer counting(StartedManager(), MeasurerPath{mRoot.Path(), "ext.counting.Counting", {1, 0, 0}});
    ASSERT_FALSE(counting.GetInfo().mError.has_value());
    MeasurementResult result = RunWhole(counting, {"a", "b"});
    EXPECT_FALSE(result.mError.has_value());
    EXPECT_EQ(MeasuresJson(result),
              Canonical(R"([{"id": "a", "value": 3.0}, {"id": "b", "value": {"type": "ProcessingError", "errorMessage": "Not set by Measurer"}}])"));
    const MeasurerInfo info = counting.GetInfo();
    ASSERT_EQ(info.mMeasures.size(), 2u);
    EXPECT_EQ(info.mMeasures.at("b").mType, MeasureValueType::Float);
    EXPECT_TRUE(info.mMeasures.at("b").mLabel.empty());
}

} // namespace
} // namespace Varnel
