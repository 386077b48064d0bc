#include "measurement_node/measurement_node.h"

#include "varnel_python_testing/python_test_support.h"
#include "test_support/json_test_util.h"
#include "test_support/temp_dir.h"

#include "allocators/allocator_provider.h"
#include "graph/graph.h"
#include "node_types/node_types.h"
#include "test_support/wait.h"
#include "analog_data/analog_data.h"
#include "analog_data/analog_data_collection.h"
#include "session/data_collection_manager.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_python/manager.h"
#include "waveform_data/waveform_data_collection.h"
#include "waveform_data_testing/waveform_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Varnel::Testing::Canonical;
using Varnel::Testing::WriteJson;

// Each import appends one character to loads.txt beside the package.
constexpr const char* kModule = R"(
import os
from varnel.measurements.analog_measurer import AnalogMeasurer
from varnel.measurements.measure import Measure

with open(os.path.join(os.path.dirname(__file__), "..", "loads.txt"), "a") as loads:
    loads.write("x")

class Count(AnalogMeasurer):
    n = Measure(int, "Samples", "", "")
    v = Measure(float, "First", "", "V")

    def measure_range(self, data):
        self.n.value = len(data)
        self.v.value = data[0]
)";

const GraphTime kStart(1'700'000'000'000, 0.0);

class MeasurementNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Python::Testing::StartedManager();
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mCollections = std::make_shared<DataCollectionManager>(mInjector);
        // 30 samples at 1 kS/s in three chunks.
        auto analog = mCollections->FindOrCreate_Analog(DataId("analog"));
        analog->SetSamplingConfiguration({1000.0, kStart});
        for (int chunk = 0; chunk < 3; ++chunk) {
            auto codes = std::make_shared<std::vector<int16_t>>(10, static_cast<int16_t>(chunk));
            ASSERT_TRUE(analog->PushBack(std::make_shared<AnalogData>(std::move(codes))));
        }
        // Two waveforms at 1 kS/s, sample s holding the code s at a quarter
        // volt per code: waveform 1 over samples [0, 30) in three chunks
        // (trigger at sample 3.5), waveform 2 over [40, 60) in two (trigger at
        // 45). "both" also names an analog collection.
        FillWaveforms(*mCollections->FindOrCreate_Waveform(DataId("scope")));
        FillWaveforms(*mCollections->FindOrCreate_Waveform(DataId("both")));
        auto both = mCollections->FindOrCreate_Analog(DataId("both"));
        both->SetSamplingConfiguration({1000.0, kStart});
        ASSERT_TRUE(both->PushBack(std::make_shared<AnalogData>(
            std::make_shared<std::vector<int16_t>>(100, static_cast<int16_t>(1)))));
        std::filesystem::create_directories(mRoot.Path() / "ext");
        std::ofstream(mRoot.Path() / "ext" / "__init__.py") << "";
        std::ofstream(mRoot.Path() / "ext" / "count.py") << kModule;
    }

    static void FillWaveforms(WaveformDataCollection& collection) {
        auto writer = collection.GetWriter();
        struct Chunk {
            uint64_t mWaveform;
            uint64_t mIndex;
            uint64_t mTotal;
            int64_t mFirst;
            int64_t mTrigger;
            float mFraction;
        };
        for (const Chunk& chunk : {Chunk{1, 0, 3, 0, 3, 0.5F}, Chunk{1, 1, 3, 10, 3, 0.5F},
                                   Chunk{1, 2, 3, 20, 3, 0.5F}, Chunk{2, 0, 2, 40, 45, 0.0F},
                                   Chunk{2, 1, 2, 50, 45, 0.0F}}) {
            std::vector<int16_t> codes;
            for (int64_t s = chunk.mFirst; s < chunk.mFirst + 10; ++s) {
                codes.push_back(static_cast<int16_t>(s));
            }
            RawWaveformData data = Testing::MakeChunk(chunk.mWaveform, chunk.mIndex, chunk.mTotal,
                                                      chunk.mFirst, codes, kStart);
            data.mSamplingConfiguration = {1000.0, kStart};
            data.mTransform = {0.25, 0.0};
            data.mProducerValue = {-100, 100};
            data.mTriggerSample = chunk.mTrigger;
            data.mTriggerSampleFraction = chunk.mFraction;
            writer.PushBack(data);
        }
    }

    // How often the extension module was imported so far.
    std::size_t Loads() const {
        std::ifstream file(mRoot.Path() / "loads.txt");
        return std::string(std::istreambuf_iterator<char>(file), {}).size();
    }

    void Start() {
        mInjector.Add(std::make_shared<Python::PythonManager>());
        mInjector.Add(mCollections);
        mConfiguration = mNode.Initialize(mInjector, {});
    }

    MeasurerConfiguration Entry(int64_t id, std::string dataId) {
        MeasurerConfiguration entry;
        entry.mId = id;
        entry.mDataId = DataId(std::move(dataId));
        entry.mVoltageTransform = LinearTransform{0.5, 0.0};
        entry.mAcquisitionInfo = AcquisitionInfo(-10, 10);
        entry.mMeasurer = MeasurerPath{mRoot.Path(), "ext.count.Count", {1, 1, 0}};
        entry.mMeasureNames = {"n"};
        return entry;
    }

    // [begin, end) in milliseconds after the data's start.
    static GraphInterval Millis(double begin, double end) {
        return GraphInterval{kStart + begin / 1000.0, kStart + end / 1000.0};
    }

    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mCollections;
    Varnel::Testing::TempDir mRoot;
    MeasurementNode mNode;
    KernelConfiguration mConfiguration;
};

TEST_F(MeasurementNodeTest, InitializeNeedsBothServices) {
    mInjector.Add(std::make_shared<Python::PythonManager>());
    try {
        (void)mNode.Initialize(mInjector, {});
        FAIL() << "no DataCollectionManager";
    } catch (const VarnelException& error) {
        EXPECT_NE(std::string(error.what()).find("Unable to obtain desired interface"), std::string::npos);
    }
}

TEST_F(MeasurementNodeTest, ScanListsEveryPathInOrder) {
    Start();
    ScanMeasurersRequest request;
    request.mMeasurers = {MeasurerPath{mRoot.Path(), "ext.missing.Nothing", {1, 1, 0}},
                          MeasurerPath{mRoot.Path(), "ext.count.Count", {1, 1, 0}}};
    const auto result = mNode.HandleScanMeasurersRequest(request);
    ASSERT_EQ(result->mMeasurers.size(), 2u);
    ASSERT_TRUE(result->mMeasurers[0].mError.has_value());
    EXPECT_EQ(result->mMeasurers[0].mError->mType, MeasurerErrorType::ModuleLoadError);
    EXPECT_FALSE(result->mMeasurers[1].mError.has_value());
    EXPECT_EQ(result->mMeasurers[1].mMeasures.count("n"), 1u);
    EXPECT_TRUE(mNode.HandleScanMeasurersRequest(ScanMeasurersRequest())->mMeasurers.empty());
}

TEST_F(MeasurementNodeTest, ConfigurationCallbacksRunInOrderOnEveryReplacement) {
    Start();
    auto api = std::dynamic_pointer_cast<MeasurementNodeApi>(mConfiguration.api);
    ASSERT_NE(api, nullptr);
    std::vector<std::string> calls;
    RegistrationHandle a = api->RegisterConfigurationChangedCallback([&calls] { calls.push_back("A"); });
    RegistrationHandle b = api->RegisterConfigurationChangedCallback([&calls] { calls.push_back("B"); });
    SetMeasurementConfigurationRequest request;
    request.mConfiguration.mMeasurers.push_back(Entry(1, "analog"));
    mNode.HandleSetMeasurementConfigurationRequest(request);
    mNode.HandleSetMeasurementConfigurationRequest(request);  // equal: still told
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "A", "B"}));
    a.Reset();
    mNode.HandleSetMeasurementConfigurationRequest(request);
    EXPECT_EQ(calls.back(), "B");
    EXPECT_EQ(calls.size(), 5u);
    EXPECT_THROW((void)api->RegisterConfigurationChangedCallback({}), std::runtime_error);
}

TEST_F(MeasurementNodeTest, RangeMeasurementGivesOneResultPerEntry) {
    Start();
    MeasurementConfiguration configuration;
    configuration.mMeasurers.push_back(Entry(1, "analog"));
    MeasurerConfiguration noTransform = Entry(2, "analog");
    noTransform.mVoltageTransform.reset();
    noTransform.mAcquisitionInfo.reset();
    configuration.mMeasurers.push_back(noTransform);
    MeasurerConfiguration noInfo = Entry(3, "analog");
    noInfo.mAcquisitionInfo.reset();
    configuration.mMeasurers.push_back(noInfo);
    configuration.mMeasurers.push_back(Entry(4, "nowhere"));

    struct Case {
        const char* mName;
        GraphInterval mInterval;
        const char* mFirst;  // the first entry's measure results, or its error
    };
    const std::vector<Case> cases = {
        {"inside", Millis(5, 15), R"([{"id": "n", "value": {"type": "BigInt64", "value": 10}}])"},
        {"clipped at both ends", Millis(-100, 100), R"([{"id": "n", "value": {"type": "BigInt64", "value": 30}}])"},
        {"after the data", Millis(40, 50), R"("NoDataInRange")"},
        {"empty after clipping", Millis(30, 30), R"("NoDataInRange")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        MeasurementsResultData result;
        result.mId = 9;
        mNode.MeasureRange(configuration, c.mInterval, std::nullopt, result);
        ASSERT_EQ(result.mResult.mMeasurerResults.size(), 4u);
        EXPECT_EQ(result.mId, 9u);
        std::vector<MeasurementResult>& results = result.mResult.mMeasurerResults;
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].mId, static_cast<int64_t>(i + 1));
            EXPECT_FALSE(results[i].mWaveformTriggerTime.has_value());
        }
        if (results[0].mError) {
            EXPECT_EQ(WriteJson(results[0].mError), Canonical(c.mFirst));
        } else {
            EXPECT_EQ(WriteJson(results[0].mMeasureResults), Canonical(c.mFirst));
        }
        EXPECT_EQ(WriteJson(results[1].mError), Canonical(R"("MissingVoltageTransform")"));
        EXPECT_EQ(WriteJson(results[2].mError), Canonical(R"("MissingAcquisitionInfo")"));
        EXPECT_EQ(WriteJson(results[3].mError),
                  Canonical(R"({"type": "ProcessingError", "errorMessage": "Unsupported type or non-existent data source found while running measurements"})"));
        EXPECT_EQ(results[3].mExecutionTimeSeconds, 0.0);
    }

    MeasurementsResultData untouched;
    mNode.MeasureRange(MeasurementConfiguration(), Millis(0, 10), std::nullopt, untouched);
    EXPECT_TRUE(untouched.mResult.mMeasurerResults.empty());
}

TEST_F(MeasurementNodeTest, WaveformSourcesAreMeasuredOneWaveformAtATime) {
    Start();
    Python::Testing::LogCapture log;
    MeasurementConfiguration configuration;
    configuration.mMeasurers.push_back(Entry(1, "scope"));
    configuration.mMeasurers.back().mMeasureNames = {"n", "v"};
    // A waveform wins over an analog collection of the same id and needs no
    // transform or acquisition info of its own.
    MeasurerConfiguration both = Entry(2, "both");
    both.mVoltageTransform.reset();
    both.mAcquisitionInfo.reset();
    both.mMeasureNames = {"n", "v"};
    configuration.mMeasurers.push_back(both);

    const char* kFirstTrigger = R"({"unixTimeMilliseconds": 1700000000003, "fractionalMilliseconds": 0.5})";
    struct Case {
        const char* mName;
        std::optional<uint64_t> mWaveformId;
        GraphInterval mInterval;
        const char* mOutcome;  // the measure results, or the error
        const char* mTrigger;  // nullptr: none
    };
    const std::vector<Case> cases = {
        {"by id, part of it", 1, Millis(5, 15),
         R"([{"id": "n", "value": {"type": "BigInt64", "value": 10}}, {"id": "v", "value": 1.25}])", kFirstTrigger},
        {"by id, clipped at both ends", 1, Millis(-100, 100),
         R"([{"id": "n", "value": {"type": "BigInt64", "value": 30}}, {"id": "v", "value": 0.0}])", kFirstTrigger},
        {"by id, the second", 2, Millis(0, 100),
         R"([{"id": "n", "value": {"type": "BigInt64", "value": 20}}, {"id": "v", "value": 10.0}])",
         R"({"unixTimeMilliseconds": 1700000000045, "fractionalMilliseconds": 0.0})"},
        {"by id, not stored", 7, Millis(0, 100), R"("WaveformNotFound")", nullptr},
        {"by id, outside it", 1, Millis(40, 50), R"("NoDataInRange")", nullptr},
        {"touched, inside one", std::nullopt, Millis(5, 15),
         R"([{"id": "n", "value": {"type": "BigInt64", "value": 10}}, {"id": "v", "value": 1.25}])", nullptr},
        {"touched, clipped", std::nullopt, Millis(45, 200),
         R"([{"id": "n", "value": {"type": "BigInt64", "value": 15}}, {"id": "v", "value": 11.25}])", nullptr},
        {"touched, clipped before", std::nullopt, Millis(-50, 5),
         R"([{"id": "n", "value": {"type": "BigInt64", "value": 5}}, {"id": "v", "value": 0.0}])", nullptr},
        {"touching two", std::nullopt, Millis(25, 45), R"("RangeContainsGaps")", nullptr},
        {"between them", std::nullopt, Millis(32, 38), R"("NoDataInRange")", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const std::size_t loadsBefore = Loads();
        MeasurementsResultData result;
        mNode.MeasureRange(configuration, c.mInterval, c.mWaveformId, result);
        ASSERT_EQ(result.mResult.mMeasurerResults.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            MeasurementResult& measured = result.mResult.mMeasurerResults[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(measured.mId, static_cast<int64_t>(i + 1));
            if (measured.mError) {
                EXPECT_EQ(WriteJson(measured.mError), Canonical(c.mOutcome));
                EXPECT_EQ(measured.mExecutionTimeSeconds, 0.0);
                EXPECT_TRUE(measured.mMeasureResults.empty());
            } else {
                EXPECT_EQ(WriteJson(measured.mMeasureResults), Canonical(c.mOutcome));
            }
            if (c.mTrigger == nullptr) {
                EXPECT_FALSE(measured.mWaveformTriggerTime.has_value());
            } else {
                EXPECT_EQ(WriteJson(measured.mWaveformTriggerTime), Canonical(c.mTrigger));
            }
        }
        // Every measured entry loads its extension anew; an error result loads none.
        const bool measured = !result.mResult.mMeasurerResults[0].mError.has_value();
        EXPECT_EQ(Loads() - loadsBefore, measured ? 2u : 0u);
    }

    const std::string warning =
        "Running a RangeAllRequest against a range that includes multiple waveforms: begin=1, end=2";
    EXPECT_TRUE(log.WaitForCount(warning, 2));  // once per entry
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("multiple waveforms") != std::string::npos; }),
              2);
}

// Through a graph: graph inputs "src" 0 and 2 feed "in" 0 and 2; "out" 0 and 2
// feed the graph outputs "sink" 0 and 5. Requests and answers travel as JSON.
TEST_F(MeasurementNodeTest, AnswersGoToThePipeIndexTheRequestCameOn) {
    mInjector.Add(std::make_shared<Python::PythonManager>());
    mInjector.Add(mCollections);
    mInjector.Add(MakeKernelFactory());
    struct Answer {
        std::string mPort;
        uint64_t mIndex;
        std::string mJson;
    };
    std::mutex mutex;  // guards answers
    std::vector<Answer> answers;
    Graph graph(mInjector, nullptr);
    graph.SetGraphOutputCallback([&](const std::string& port, uint64_t index, std::shared_ptr<const Data> data) {
        auto result = std::dynamic_pointer_cast<const MeasurementsResultData>(data);
        ASSERT_NE(result, nullptr);
        MeasurementsResultData copy = *result;
        for (MeasurementResult& measured : copy.mResult.mMeasurerResults) {
            measured.mExecutionTimeSeconds.reset();
        }
        std::lock_guard lock(mutex);
        answers.push_back({port, index, Varnel::Testing::WriteWithConverter(copy)});
    });
    const uint64_t node = graph.AddNode("measure", MeasurementNode::TypeName()->c_str());
    graph.AddPipe(0, "src", 0, node, "in", 0);
    graph.AddPipe(0, "src", 2, node, "in", 2);
    graph.AddPipe(node, "out", 0, 0, "sink", 0);
    graph.AddPipe(node, "out", 2, 0, "sink", 5);
    graph.Start();

    const std::string rootPath = "\"" + mRoot.Path().string() + "\"";
    const auto configuration = Varnel::Testing::ReadWithConverter<SetMeasurementConfigurationRequest>(
        R"({"type": "Varnel::Graph::SetMeasurementConfigurationRequest", "configuration": {"measurers": [
              {"id": -4, "dataId": {"value": "scope"},
               "measurer": {"rootPath": )" + rootPath + R"(, "entryPoint": "ext.count.Count",
                            "apiVersion": {"major": 1, "minor": 1, "patch": 0}},
               "measureNames": ["v"]}]}})");
    graph.SendRequestSync(node, *configuration);

    const std::string interval = R"({"begin": {"unixTimeMilliseconds": 1700000000005, "fractionalMilliseconds": 0.0},
                                      "end": {"unixTimeMilliseconds": 1700000000100, "fractionalMilliseconds": 0.0}})";
    graph.PushInput("src", 2, Varnel::Testing::ReadWithConverter<MeasureInstantenousRequest>(
        R"({"type": "Varnel::Graph::MeasureInstantenousRequest", "id": 7, "interval": )" + interval +
        R"(, "time": {"unixTimeMilliseconds": 1700000000006, "fractionalMilliseconds": 0.0}, "voltage": 1.5})"));
    graph.PushInput("src", 0, Varnel::Testing::ReadWithConverter<MeasureRangeAllRequest>(
        R"({"type": "Varnel::Graph::MeasureRangeAllRequest", "id": 8, "interval": )" + interval +
        R"(, "waveformId": 1})"));
    ASSERT_TRUE(Varnel::Testing::WaitUntil([&] {
        std::lock_guard lock(mutex);
        return answers.size() == 2;
    }));

    std::lock_guard lock(mutex);
    // One mailbox: the answers leave in the order of the requests.
    EXPECT_EQ(answers[0].mPort, "sink");
    EXPECT_EQ(answers[0].mIndex, 5u);
    EXPECT_EQ(answers[0].mJson, Canonical(R"({"type": "Varnel::Graph::MeasurementsResultData", "id": 7,
        "result": {"complete": true, "measurerResults": []}})"));
    EXPECT_EQ(answers[1].mPort, "sink");
    EXPECT_EQ(answers[1].mIndex, 0u);
    EXPECT_EQ(answers[1].mJson, Canonical(R"({"type": "Varnel::Graph::MeasurementsResultData", "id": 8,
        "result": {"complete": true, "measurerResults": [{"id": -4,
          "waveformTriggerTime": {"unixTimeMilliseconds": 1700000000003, "fractionalMilliseconds": 0.5},
          "measureResults": [{"id": "v", "value": 1.25}], "annotationResults": []}]}})"));
}

} // namespace
} // namespace Varnel::Graph
