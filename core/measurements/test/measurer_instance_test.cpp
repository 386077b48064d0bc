/*
 * Runs small Python measurer classes through MeasurerInstance and checks what crosses between C++
 * and Python: sample chunks and metric names on the way in, values, printed text and errors on the
 * way out. The fixture writes the Python package to a temporary directory and fills an analog
 * collection whose codes equal their sample numbers, so the returned values reveal which samples a
 * class saw. Errors raised while measuring come back as the return value, next to a map that the
 * caller owns. Load failures, and a reader whose collection is gone, surface as C++ exceptions
 * instead.
 */
#include "measurements/measurer_instance.h"

#include "digital_data_testing/digital_test_support.h"
#include "varnel_python_testing/python_test_support.h"
#include "test_support/temp_dir.h"
#include "varnel_base/varnel_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Python::Testing::LogCapture;
using Python::Testing::StartedManager;
using Values = std::map<std::string, double>;

// Ranges in these tests are given in sample numbers, so no expected value depends on this rate or
// start time.
const SamplingConfiguration kConfiguration{1000.0, GraphTime(1'700'000'000'000, 0.0)};

// The range-measurement classes of these tests, in package "ext".
constexpr const char* kMetersModule = R"(
from varnel.range_measurements import AnalogMeasurer

class Chunks(AnalogMeasurer):
    """Per call i: len, first and last code, writeable flag and scale."""
    def __init__(self, metrics):
        super().__init__(metrics)
        self.values = {}
        self.calls = 0

    def _process_data(self, data):
        i = self.calls
        self.calls += 1
        self.values[f"len{i}"] = len(data.samples)
        self.values[f"first{i}"] = int(data.samples[0])
        self.values[f"last{i}"] = int(data.samples[-1])
        self.values[f"writeable{i}"] = data.samples.flags.writeable
        self.values[f"scale{i}"] = data.transform.scale

    def measure(self):
        return dict(self.values, calls=self.calls)

class Returning(AnalogMeasurer):
    """measure() returns the value of the first metric, a Python expression."""
    def _process_data(self, data):
        pass

    def measure(self):
        import numpy
        return eval(self.requested_measurements[0])

class Talking(AnalogMeasurer):
    def _process_data(self, data):
        print("hello")

    def measure(self):
        return {}

class Edges(AnalogMeasurer):
    """Digital: the first sample number and the (time, level) items seen."""
    def _process_data(self, data):
        self.first = iter(data).sample_number
        self.items = len(list(data))

    def measure(self):
        return {"first": self.first, "items": self.items}
)";

class MeasurerInstanceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StartedManager(); }

    void SetUp() override
    {
        // An ofstream does not create missing directories and would fail without a word, so the
        // package directory has to come first.
        std::filesystem::create_directories(mRoot.Path() / "ext");
        // An empty __init__.py makes ext a regular package. Each temporary stream closes its file
        // at the end of its statement, so the text is on disk before Python imports it.
        std::ofstream(mRoot.Path() / "ext" / "__init__.py") << "";
        std::ofstream(mRoot.Path() / "ext" / "meters.py") << kMetersModule;
        // Three chunks of ten samples whose codes are their sample numbers.
        mCollection = std::make_shared<AnalogDataCollection>();
        mCollection->SetSamplingConfiguration(kConfiguration);
        for (int16_t begin = 0; begin < 30; begin += 10) {
            auto codes = std::make_shared<std::vector<int16_t>>();
            for (int16_t code = begin; code < begin + 10; ++code) {
                codes->push_back(code);
            }
            // A fatal failure in SetUp keeps the test body from running, so no test measures a
            // half-filled collection.
            ASSERT_TRUE(mCollection->PushBack(std::make_shared<const AnalogData>(std::move(codes))));
        }
    }

    // Constructing the instance already imports the class, so a bad module or path throws from
    // here, before any sample is read.
    std::unique_ptr<MeasurerInstance> Load(const std::string& entryPoint)
    {
        RangeMeasurerPythonSpecData pythonData;
        pythonData.mExtensionRoot = mRoot.Path();
        pythonData.mEntryPoint = entryPoint;
        return std::make_unique<MeasurerInstance>(StartedManager(), pythonData);
    }

    // The range is half-open: {12, 17} hands over samples 12 to 16. The map is not cleared here,
    // so whatever the caller put in it beforehand is still there when the run starts.
    std::optional<Python::ExceptionInfo> RunAnalog(const std::string& entryPoint,
                                                   const std::vector<std::string>& metrics,
                                                   SampleInterval range, Values& values)
    {
        auto reader = mCollection->GetReader();
        // The instance is a temporary that lives until the run returns, so each call starts with a
        // new Python object whose counters are at zero.
        return Load(entryPoint)->RunMeasurementsAnalog(metrics, range, {0.5, 1.0}, reader, &values);
    }

    Varnel::Testing::TempDir mRoot;
    // Held by shared pointer so that a test can drop the collection while a reader taken from it
    // still exists.
    std::shared_ptr<AnalogDataCollection> mCollection;
};

TEST_F(MeasurerInstanceTest, ChunksReachTheClassWithOnlyTheEndsSliced)
{
    struct Case {
        const char* mName;
        SampleInterval mRange;
        Values mExpected;
    };
    // Traced for {5, 25}: the first chunk is cut to samples 5 to 9, the second passes whole as 10
    // to 19, and the third is cut to 20 to 24. That makes three calls with 5, 10 and 5 samples.
    const std::vector<Case> cases = {
        {"inside one chunk, sliced at both ends",
         {12, 17},
         {{"calls", 1}, {"len0", 5}, {"first0", 12}, {"last0", 16}}},
        {"one whole chunk",
         {10, 20},
         {{"calls", 1}, {"len0", 10}, {"first0", 10}, {"last0", 19}}},
        {"three chunks, the ends sliced",
         {5, 25},
         {{"calls", 3},
          {"len0", 5}, {"first0", 5}, {"last0", 9},
          {"len1", 10}, {"first1", 10}, {"last1", 19},
          {"len2", 5}, {"first2", 20}, {"last2", 24}}},
        {"one sample at the very end", {29, 30}, {{"calls", 1}, {"len0", 1}, {"first0", 29}, {"last0", 29}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        Values values;
        const auto error = RunAnalog("ext.meters.Chunks", {}, c.mRange, values);
        ASSERT_FALSE(error.has_value()) << *error;
        // If the class returned no "calls", this lookup would insert 0 and skip the loop, and the
        // comparison of the whole map below would then fail.
        const int calls = static_cast<int>(values["calls"]);
        for (int i = 0; i < calls; ++i) {
            // Read-only views with the request's scale.
            EXPECT_EQ(values["writeable" + std::to_string(i)], 0.0);
            EXPECT_EQ(values["scale" + std::to_string(i)], 0.5);
            // These two entries are the same in each call, so they are removed once checked and
            // the table lists only what differs between cases.
            values.erase("writeable" + std::to_string(i));
            values.erase("scale" + std::to_string(i));
        }
        EXPECT_EQ(values, c.mExpected);
    }
}

TEST_F(MeasurerInstanceTest, ReturnedValuesAreCopiedOrRefused)
{
    // Errors are matched in Python's repr form, type name included. Repr changes to double quotes
    // when the text itself holds single quotes, which is why the messages about non-finite numbers
    // below are quoted differently.
    const std::string refused =
        "ValueError('return value of measurer should be a dictionary with string keys and numeric values')";
    struct Case {
        std::string mReturned;
        Values mExpected;
        std::string mError;  // empty: no error
    };
    // Each first field is Python source that Returning evaluates. A list of pairs works like a
    // dictionary, bytes keys become text, and True and numpy scalars become doubles. The fractions
    // used are exact in binary, so the maps can be compared without a tolerance.
    const std::vector<Case> cases = {
        {"{'a': 1, 'b': 2.5}", {{"a", 1.0}, {"b", 2.5}}, ""},
        {"[('a', 1), ('b', 2.5)]", {{"a", 1.0}, {"b", 2.5}}, ""},
        {"{b'k': True, b'n': numpy.int16(-3), 'f': numpy.float32(0.25)}",
         {{"k", 1.0}, {"n", -3.0}, {"f", 0.25}}, ""},
        {"{'a': 'text'}", {}, refused},
        {"{1: 2.0}", {}, refused},
        {"{'a': 1j}", {}, refused},
        // Entries before the refused one are kept.
        {"{'a': 1, 'z': None}", {{"a", 1.0}}, refused},
        {"{'a': float('nan')}", {}, "ValueError(\"measured value of 'a' is not a finite number\")"},
        {"{'ok': 0, 'big': float('-inf')}", {{"ok", 0.0}},
         "ValueError(\"measured value of 'big' is not a finite number\")"},
        {"5", {}, "TypeError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mReturned);
        Values values;
        const auto error = RunAnalog("ext.meters.Returning", {c.mReturned}, {0, 30}, values);
        if (c.mError.empty()) {
            EXPECT_FALSE(error.has_value()) << *error;
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_NE(error->value.find(c.mError), std::string::npos) << error->value;
        }
        // Checked after failures too, because values copied before the refused entry stay in the
        // caller's map.
        EXPECT_EQ(values, c.mExpected);
    }
}

// The first metric serves twice, as the expression to evaluate and as an entry in the list it
// enumerates. It therefore maps itself to 0 and "x" to 1, which shows that order is kept.
TEST_F(MeasurerInstanceTest, MetricNamesReachTheClass)
{
    Values values;
    const auto error = RunAnalog("ext.meters.Returning",
                                 {"{m: i for i, m in enumerate(self.requested_measurements)}", "x"},
                                 {0, 1}, values);
    ASSERT_FALSE(error.has_value()) << *error;
    EXPECT_EQ(values, (Values{{"{m: i for i, m in enumerate(self.requested_measurements)}", 0.0}, {"x", 1.0}}));

    values.clear();
    // The byte 0xff cannot occur in UTF-8, so this name fails to decode even though the expression
    // before it is valid. The failure is returned as a Python error, not thrown.
    const auto invalid = RunAnalog("ext.meters.Returning", {"{}", "\xff"}, {0, 1}, values);
    ASSERT_TRUE(invalid.has_value());
    EXPECT_NE(invalid->value.find("UnicodeDecodeError"), std::string::npos) << invalid->value;
}

TEST_F(MeasurerInstanceTest, PrintedWordsAreLoggedOnce)
{
    LogCapture log;
    Values values;
    // Samples 0 to 5 lie within the first chunk, so _process_data runs once and prints once.
    ASSERT_FALSE(RunAnalog("ext.meters.Talking", {}, {0, 5}, values).has_value());
    ASSERT_TRUE(log.WaitForCount("Python: hello", 1));
    // The wait above ends at the first match, so the log is flushed before counting to let a
    // second line show up.
    FlushLogs(false);
    int pythonLines = 0;
    for (const std::string& line : log.Lines()) {
        pythonLines += line.find("Python:") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(pythonLines, 1);
    // Blank text still reports its full length of three characters as written.
    EXPECT_EQ(MeasurerInstance::LogPythonOutput(" \n\t"), 3);
}

TEST_F(MeasurerInstanceTest, LoadFailures)
{
    // An import that Python rejects throws the captured Python error, while a path without a dot
    // throws a std::runtime_error.
    try {
        (void)Load("ext.nowhere.Meter");
        ADD_FAILURE() << "no exception";
    } catch (const Python::ExceptionInfo& error) {
        EXPECT_NE(error.value.find("ModuleNotFoundError"), std::string::npos) << error.value;
        EXPECT_NE(error.value.find("ext.nowhere"), std::string::npos) << error.value;
    }
    try {
        (void)Load("Meter");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "invalid import path");
    }
}

TEST_F(MeasurerInstanceTest, ReaderOfAGoneCollectionThrows)
{
    auto reader = mCollection->GetReader();
    auto instance = Load("ext.meters.Chunks");
    // The reader does not keep the collection alive, so dropping the fixture's pointer after
    // taking the reader leaves it with nothing to read.
    mCollection.reset();
    Values values;
    EXPECT_THROW((void)instance->RunMeasurementsAnalog({}, {0, 5}, {1.0, 0.0}, reader, &values),
                 std::runtime_error);
}

TEST_F(MeasurerInstanceTest, DigitalDataIsHandedOverOnceForTheRange)
{
    DigitalDataCollection2 collection(DigitalDataCollection2::DefaultConfiguration());
    {
        auto writer = collection.GetWriter();
        writer.SetSamplingConfiguration(kConfiguration);
        // Four runs of ten samples alternate from Low, so the data ends at 40 and the range 5 to
        // 35 starts and stops inside a run.
        writer.PushBack(Graph::Testing::MakeDigitalData({10, 10, 10, 10}, Digital::BitState::Low));
    }
    auto reader = std::make_shared<DigitalDataCollection2::Reader>(collection.GetReader());
    std::weak_ptr<DigitalDataCollection2::Reader> watched = reader;
    // The preset entry shows that results are added to the map without emptying it first.
    Values values{{"kept", 7.0}};
    const auto error = Load("ext.meters.Edges")->RunMeasurementsDigital({}, {5, 35}, std::move(reader), &values);
    ASSERT_FALSE(error.has_value()) << *error;
    // The items are the transitions at 10, 20 and 30 (none at 5, inside a run).
    EXPECT_EQ(values, (Values{{"kept", 7.0}, {"first", 5.0}, {"items", 3.0}}));
    // The reader was moved into the call, so an expired pointer proves that neither the instance
    // nor a Python object still holds it.
    EXPECT_TRUE(watched.expired());
}

} // namespace
} // namespace Varnel::Graph
