/*
 * Requests measurements over time ranges of analog and digital collections through MeasureRange
 * and checks the answer. Analog data yields its voltage extremes under "default", Python
 * extensions add values under keys of their own, and failures are reported inside the answer
 * instead of being thrown. At one sample per millisecond, the offsets given to Request are also
 * sample numbers, so expected values can be computed from the raw codes. The tests go from plain
 * ranges and range errors through missing configuration and gaps to extensions, which reuse the
 * analog data and share one Python manager.
 */
#include "measurements/range_measurement.h"

#include "digital_data_testing/digital_test_support.h"

#include "test_support/json_test_util.h"
#include "test_support/temp_dir.h"
#include "varnel_python/manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>

namespace Varnel::Graph {
namespace {

using Digital::BitState;

// 1 kS/s: one sample per millisecond.
const SamplingConfiguration kConfiguration{1000.0, GraphTime(1'000'000, 0.0)};

// Offsets count from sample zero: -1 is one sample before the data, and fractions fall between
// samples.
GraphTime Ms(double milliseconds)
{
    return kConfiguration.mSampleZeroTime.AddMilliseconds(milliseconds);
}

Python::PythonManager& Python()
{
    // Created on the first call and shared by the whole process. It is not deleted, so no
    // destructor shuts the interpreter down while the process exits.
    static Python::PythonManager* manager = [] {
        // Set before the manager is constructed. The final 0 keeps a value that is already in the
        // environment, so a caller can point the tests at another Python.
        setenv("VARNEL_PYTHONHOME", VARNEL_TEST_PYTHONHOME, 0);
        return new Python::PythonManager();
    }();
    return *manager;
}

// With the default scale, code 100 becomes 100 * 0.5 - 1 = 49 volts.
RangeMeasurementRequestData Request(double beginMs, double endMs, VoltageScale scale = {0.5, -1.0})
{
    RangeMeasurementRequestData request(1, GraphInterval{Ms(beginMs), Ms(endMs)});
    request.mVoltageScale = scale;
    return request;
}

// 3000 random codes in chunks of 1000, so ranges cross chunk borders.
class AnalogRangeTest : public ::testing::Test {
protected:
    AnalogRangeTest()
    {
        // A fixed seed gives the same codes on each run, so a failure can be repeated.
        std::mt19937 random(46);
        // The bounds are those of int16_t, so the cast below loses nothing.
        std::uniform_int_distribution<int> codes(-32768, 32767);
        for (int i = 0; i < 3000; ++i) {
            mSamples.push_back(static_cast<int16_t>(codes(random)));
        }
        mCollection.SetSamplingConfiguration(kConfiguration);
        // The end of each chunk is not clamped, so the number of samples has to stay a multiple of
        // 1000.
        for (size_t begin = 0; begin < mSamples.size(); begin += 1000) {
            // A constructor cannot use ASSERT_TRUE, which needs a function returning void, so a
            // refused chunk is reported without stopping.
            EXPECT_TRUE(mCollection.PushBack(std::make_shared<const AnalogData>(
                std::make_shared<const std::vector<int16_t>>(mSamples.begin() + begin,
                                                             mSamples.begin() + begin + 1000))));
        }
    }

    // A flat copy of the stored codes, from which expected values are computed without regard to
    // chunks.
    std::vector<int16_t> mSamples;
    AnalogDataCollection mCollection;
};

TEST_F(AnalogRangeTest, DefaultValuesAreTheScaledExtremesOfTheRange)
{
    struct Case {
        int begin;
        int end;
        VoltageScale scale;
    };
    // Samples 999 to 2001 take the last code of the first chunk, the whole second chunk and the
    // first code of the third, 1002 in all. The second case holds a single sample, which is then
    // both minimum and maximum.
    const Case cases[] = {
        {0, 3000, {0.5, -1.0}}, {10, 11, {0.5, -1.0}}, {999, 2001, {2.0, 0.25}}, {1500, 1700, {-0.001, 3.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.begin << ".." << c.end << " gain " << c.scale.mGain);
        // Each search starts at the opposite end of the range of int16_t, so the first sample
        // replaces both values.
        int16_t low = std::numeric_limits<int16_t>::max();
        int16_t high = std::numeric_limits<int16_t>::min();
        for (int i = c.begin; i < c.end; ++i) {
            low = std::min(low, mSamples[static_cast<size_t>(i)]);
            high = std::max(high, mSamples[static_cast<size_t>(i)]);
        }
        const auto answer = MeasureRange(Request(c.begin, c.end, c.scale), mCollection, Python());
        EXPECT_FALSE(answer->mError.has_value());
        ASSERT_EQ(answer->mMeasuredValues.size(), 1u);
        const auto& values = answer->mMeasuredValues.at("default");
        ASSERT_EQ(values.size(), 2u);
        // A negative gain turns the smallest code into the largest voltage.
        EXPECT_EQ(values.at("voltageMin"), low * c.scale.mGain + c.scale.mOffset);
        // The names follow the codes, not the voltages. With gain -0.001 and offset 3, a lowest
        // code of -30000 gives a voltageMin of 33, and a highest code of 30000 gives a voltageMax
        // of -27.
        EXPECT_EQ(values.at("voltageMax"), high * c.scale.mGain + c.scale.mOffset);
    }
}

TEST_F(AnalogRangeTest, RangeErrorsLeaveNoValues)
{
    struct Case {
        const char* name;
        double beginMs;
        double endMs;
        std::optional<RangeMeasurementErrorKind> kind;
    };
    // An end of 5.4 falls on the same sample number as 5, which leaves a half-open range with
    // nothing in it. The end is exclusive, so 3000 is accepted for samples 0 to 2999 and 3001 is
    // not. An end of 1e30 exceeds any 64-bit sample number and must be reported without being
    // converted to one.
    const Case cases[] = {
        {"one sample", 5, 5.4, RangeMeasurementErrorKind::EmptyRange},
        {"reversed", 20, 10, RangeMeasurementErrorKind::InvalidRange},
        {"one sample before the data", -1, 10, RangeMeasurementErrorKind::RangeExceedsData},
        {"past the end", 2000, 3001, RangeMeasurementErrorKind::RangeExceedsData},
        {"far beyond any sample number", 0, 1e30, RangeMeasurementErrorKind::RangeExceedsData},
        {"ends exactly at the end", 2000, 3000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = MeasureRange(Request(c.beginMs, c.endMs), mCollection, Python());
        if (c.kind) {
            ASSERT_TRUE(answer->mError.has_value());
            EXPECT_EQ(answer->mError->mKind, *c.kind);
            // The kind alone describes these errors, so no message goes with them.
            EXPECT_FALSE(answer->mError->mMessage.has_value());
            EXPECT_TRUE(answer->mMeasuredValues.empty());
        } else {
            EXPECT_FALSE(answer->mError.has_value());
            EXPECT_EQ(answer->mMeasuredValues.count("default"), 1u);
        }
    }
}

TEST_F(AnalogRangeTest, NonFiniteVoltageIsRefusedInsideTheAnswer)
{
    // An infinite gain turns codes into infinities, or into NaN for code 0. The answer then
    // carries an error and no "default" entry at all, not even a partial one.
    const auto answer =
        MeasureRange(Request(0, 10, {std::numeric_limits<double>::infinity(), 0.0}), mCollection, Python());
    ASSERT_TRUE(answer->mError.has_value());
    EXPECT_EQ(answer->mError->mKind, RangeMeasurementErrorKind::Unknown);
    EXPECT_TRUE(answer->mMeasuredValues.empty());
}

TEST(RangeMeasurementTest, CollectionWithoutConfigurationIsNotReady)
{
    // Without a sampling configuration there is no rate or start time to turn the requested times
    // into sample numbers. Both collection types must report this in the same way.
    AnalogDataCollection analog;
    const auto analogAnswer = MeasureRange(Request(0, 1), analog, Python());
    ASSERT_TRUE(analogAnswer->mError.has_value());
    EXPECT_EQ(analogAnswer->mError->mKind, RangeMeasurementErrorKind::StoreNotReady);

    DigitalDataCollection2 digital(DigitalDataCollection2::DefaultConfiguration());
    const auto digitalAnswer = MeasureRange(Request(0, 1), digital, Python());
    ASSERT_TRUE(digitalAnswer->mError.has_value());
    EXPECT_EQ(digitalAnswer->mError->mKind, RangeMeasurementErrorKind::StoreNotReady);
}

// Data 0..100, a gap 100..200, data 200..300, at 1 kS/s.
TEST(RangeMeasurementTest, DigitalGaps)
{
    DigitalDataCollection2 collection(DigitalDataCollection2::DefaultConfiguration());
    {
        auto writer = collection.GetWriter();
        writer.SetSamplingConfiguration(kConfiguration);
        writer.PushBack(Testing::MakeDigitalData({50, 50}, BitState::Low));
        // This push is the gap of 100 samples. Its neighbours hold data, 50 + 50 samples before it
        // and 30 + 70 after it.
        writer.PushBack(Testing::MakeDigitalData({100}, BitState::High, 1));
        writer.PushBack(Testing::MakeDigitalData({30, 70}, BitState::Low));
    }
    struct Case {
        const char* name;
        double beginMs;
        double endMs;
        std::optional<RangeMeasurementErrorKind> kind;
    };
    // Because the end is exclusive, 10 to 100 stops right at the gap without entering it, and 200
    // is the first sample after it. A range wholly inside the gap has no data, while one that
    // mixes data and gap is refused for containing gaps.
    const Case cases[] = {
        {"data before the gap", 10, 100, std::nullopt},
        {"data after the gap", 200, 300, std::nullopt},
        {"inside the gap", 120, 180, RangeMeasurementErrorKind::NoDataInRange},
        {"data into the gap", 50, 150, RangeMeasurementErrorKind::RangeContainsGaps},
        {"across the gap", 50, 250, RangeMeasurementErrorKind::RangeContainsGaps},
        {"past the end", 250, 301, RangeMeasurementErrorKind::RangeExceedsData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = MeasureRange(Request(c.beginMs, c.endMs), collection, Python());
        // Digital ranges have no default values and no extension is requested, so the map is empty
        // on success as well.
        EXPECT_TRUE(answer->mMeasuredValues.empty());
        EXPECT_EQ(answer->mError.has_value(), c.kind.has_value());
        // The check above does not stop the test, so both optionals are tested before they are
        // read.
        if (c.kind && answer->mError) {
            EXPECT_EQ(answer->mError->mKind, *c.kind);
        }
    }
}

// The extensions of the runs below, in package "ext" of a temporary root.
constexpr const char* kExtensionModule = R"(
class Echo:
    """Answers {"m": the first metric as a number, "calls": _process_data calls}."""
    def __init__(self, metrics):
        self.metrics = metrics
        self.calls = 0

    def _process_data(self, data):
        self.calls += 1

    def measure(self):
        return {"m": float(self.metrics[0]), "calls": self.calls}

class Raising(Echo):
    def measure(self):
        raise RuntimeError("second extension failed")
)";

// Adds a Python package to the 3000 samples of the base fixture. Its classes derive from no
// measurer base: a constructor taking the metrics, _process_data and measure are all they provide.
class ExtensionRangeTest : public AnalogRangeTest {
protected:
    ExtensionRangeTest()
    {
        std::filesystem::create_directories(mRoot.Path() / "ext");
        std::ofstream(mRoot.Path() / "ext" / "__init__.py") << "";
        std::ofstream(mRoot.Path() / "ext" / "meters.py") << kExtensionModule;
    }

    // Echo returns its metric as the value "m", so a different metric per extension shows whose
    // result ended up in the answer.
    RangeMeasurementExtension Extension(const std::string& entryPoint, const std::string& metric = "1")
    {
        return {mRoot.Path().string(), entryPoint, {metric}};
    }

    // Values are filed under root and entry point, so two extensions with the same entry point
    // share one key.
    std::string Key(const std::string& entryPoint) { return mRoot.Path().string() + "/" + entryPoint; }

    Varnel::Testing::TempDir mRoot;
};

TEST_F(ExtensionRangeTest, ExtensionsRunInOrderUntilOneFails)
{
    using Values = std::map<std::string, std::map<std::string, double>>;
    struct Case {
        const char* mName;
        std::vector<RangeMeasurementExtension> mExtensions;
        Values mExpected;  // besides "default"
        std::optional<RangeMeasurementErrorKind> mKind;
        std::string mMessagePart;
        bool mTraceback = false;
    };
    // The range 500 to 2500 covers parts of all three chunks, hence 3 calls. Running Echo twice
    // leaves the second result, 4, under the shared key. After an error the run stops but keeps
    // earlier values: "ext.other.Never" does not exist, and the reported error is still the one
    // from Raising. An extension whose value is refused gets no key at all.
    const std::vector<Case> cases = {
        {"two extensions over three chunks",
         {Extension("ext.meters.Echo", "1"), Extension("ext.meters.Echo", "4")},
         {{Key("ext.meters.Echo"), {{"m", 4.0}, {"calls", 3.0}}}},
         std::nullopt, ""},
        {"the second of three raises",
         {Extension("ext.meters.Echo", "1"), Extension("ext.meters.Raising"), Extension("ext.other.Never")},
         {{Key("ext.meters.Echo"), {{"m", 1.0}, {"calls", 3.0}}}},
         RangeMeasurementErrorKind::Python, "second extension failed", true},
        {"an import error stops the run",
         {Extension("ext.nowhere.Echo"), Extension("ext.meters.Echo")},
         {},
         RangeMeasurementErrorKind::Python, "ModuleNotFoundError"},
        {"a value that is not finite",
         {Extension("ext.meters.Echo", "nan")},
         {},
         RangeMeasurementErrorKind::Python, "measured value of 'm' is not a finite number"},
        {"an entry point without a dot",
         {Extension("ext.meters.Echo"), Extension("Echo")},
         {{Key("ext.meters.Echo"), {{"m", 1.0}, {"calls", 3.0}}}},
         RangeMeasurementErrorKind::Unknown, "invalid import path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        auto request = Request(500, 2500);
        request.mExtensions = c.mExtensions;
        const auto answer = MeasureRange(request, mCollection, Python());
        Values values = answer->mMeasuredValues;
        // The built-in values are present even when an extension fails. Erasing them checks that
        // and leaves just the extension values to compare.
        EXPECT_EQ(values.erase("default"), 1u);
        EXPECT_EQ(values, c.mExpected);
        if (!c.mKind) {
            EXPECT_FALSE(answer->mError.has_value());
            continue;
        }
        ASSERT_TRUE(answer->mError.has_value());
        EXPECT_EQ(answer->mError->mKind, *c.mKind);
        ASSERT_TRUE(answer->mError->mMessage.has_value());
        EXPECT_NE(answer->mError->mMessage->find(c.mMessagePart), std::string::npos) << *answer->mError->mMessage;
        // A path without a dot is refused outside Python, so it has a message but no traceback.
        EXPECT_EQ(answer->mError->mTraceback.has_value(), c.mKind == RangeMeasurementErrorKind::Python);
        if (c.mTraceback) {
            ASSERT_TRUE(answer->mError->mTraceback.has_value());
            ASSERT_FALSE(answer->mError->mTraceback->empty());
            // The last traceback entry is the innermost frame, the measure() method that raised.
            EXPECT_NE(answer->mError->mTraceback->back().find("measure"), std::string::npos);
        }
        // Whatever the failure, the answer can be written.
        auto copy = *answer;
        EXPECT_NE(Varnel::Testing::WriteJson(copy).find("\"error\""), std::string::npos);
    }
}

TEST_F(ExtensionRangeTest, DigitalRangeRunsExtensionsWithoutDefaultValues)
{
    DigitalDataCollection2 collection(DigitalDataCollection2::DefaultConfiguration());
    {
        auto writer = collection.GetWriter();
        writer.SetSamplingConfiguration(kConfiguration);
        writer.PushBack(Testing::MakeDigitalData({50, 50}, BitState::Low));
    }
    auto request = Request(10, 90);
    // The level changes at 50, within the range, yet the data is handed over in one call, so
    // "calls" is 1. Comparing the whole map also shows that no "default" entry was added.
    request.mExtensions = {Extension("ext.meters.Echo", "2")};
    const auto answer = MeasureRange(request, collection, Python());
    EXPECT_FALSE(answer->mError.has_value());
    EXPECT_EQ(answer->mMeasuredValues,
              (std::map<std::string, std::map<std::string, double>>{{Key("ext.meters.Echo"), {{"m", 2.0}, {"calls", 1.0}}}}));
}

} // namespace
} // namespace Varnel::Graph
