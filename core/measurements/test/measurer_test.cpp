/*
 * Loads Python extension modules through Measurer and checks the description it returns: the path,
 * the supported kinds of measurement, the declared measures and annotations, or an error with
 * type, message and traceback. A test writes a module with WriteModule and then calls Load, which
 * builds a Measurer and keeps just its info. Problems in an extension are recorded in that info,
 * not thrown, so tables of cases can run through bad entry points, old API versions and malformed
 * declarations. The last test passes text directly to the output function and needs no module.
 */
#include "measurements/measurer.h"

#include "varnel_python_testing/python_test_support.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Python::Testing::LogCapture;
using Python::Testing::StartedManager;

// The lowest version accepted for classes that declare measures, so tests about other matters get
// past the version check.
constexpr ApiVersion kVersion{1, 1, 0};

// The imports every extension module of these tests starts with.
constexpr const char* kPrelude = R"(
from varnel.measurements.analog_measurer import AnalogMeasurer
from varnel.measurements.measure import Measure
from varnel.range_measurements.analog_measurer import AnalogMeasurer as RangeMeasurer
from varnel.data import VarnelTimeDelta
)";

class MeasurerTest : public ::testing::Test {
protected:
    // Writes package `ext`, module `name` with `body` after the prelude.
    void WriteModule(const std::string& name, const std::string& body) {
        // Succeeds when the directory already exists, so a test may write several modules into the
        // same package.
        std::filesystem::create_directories(mRoot.Path() / "ext");
        std::ofstream(mRoot.Path() / "ext" / "__init__.py") << "";
        // The prelude ends with a line break, so a body without a leading one, such as a lone
        // raise statement, still starts on its own line.
        std::ofstream(mRoot.Path() / "ext" / (name + ".py")) << kPrelude << body;
    }

    // The info is returned by value and stays usable after the Measurer is destroyed at the end of
    // this function.
    MeasurerInfo Load(const std::string& entryPoint, ApiVersion version = kVersion) {
        Measurer measurer(StartedManager(), MeasurerPath{mRoot.Path(), entryPoint, version});
        return measurer.GetInfo();
    }

    Testing::TempDir mRoot;
};

TEST_F(MeasurerTest, LoadFailuresAreRecorded) {
    WriteModule("plain", R"(
class Other:
    pass

def helper():
    pass
)");
    struct Case {
        const char* mName;
        std::string mEntryPoint;
        MeasurerErrorType mType;
        std::string mMessagePart;
    };
    // The cases fail at different stages: the text of the entry point, the import of its module,
    // and the check of what was found there. All of them count as load errors. A function is
    // importable but is not a class, which Python reports as a TypeError.
    const std::vector<Case> cases = {
        {"empty entry point", "", MeasurerErrorType::ModuleLoadError, "Entry point is empty"},
        {"no dot", "Other", MeasurerErrorType::ModuleLoadError, "invalid import path"},
        {"missing module", "ext.nowhere.Cls", MeasurerErrorType::ModuleLoadError,
         "ModuleNotFoundError"},
        {"function", "ext.plain.helper", MeasurerErrorType::ModuleLoadError, "TypeError"},
        {"neither base", "ext.plain.Other", MeasurerErrorType::ModuleLoadError,
         "'ext.plain.Other' must be a subclass of AnalogMeasurer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const MeasurerInfo info = Load(c.mEntryPoint);
        ASSERT_TRUE(info.mError.has_value());
        EXPECT_EQ(info.mError->mType, c.mType);
        // Only a part is compared, because messages that come from Python carry more text around
        // it.
        EXPECT_NE(info.mError->mErrorMessage.find(c.mMessagePart), std::string::npos)
            << info.mError->mErrorMessage;
        EXPECT_FALSE(info.mSupportsRangeMeasurement);
        // The requested path is kept on failure, so the caller can tell which entry point the
        // error belongs to.
        EXPECT_EQ(info.mPath.mEntryPoint, c.mEntryPoint);
    }
}

TEST_F(MeasurerTest, ImportErrorsAreLoggedWithTheirTraceback) {
    // The module raises while it is being imported, so the class named below is never looked up
    // and need not exist.
    WriteModule("broken", "raise ValueError('broken at import')\n");
    // Capturing has to begin before Load, since the lines of interest are logged while it runs.
    LogCapture log;
    const MeasurerInfo info = Load("ext.broken.Cls");
    ASSERT_TRUE(info.mError.has_value());
    // Fatal, because back() on an empty traceback below would be undefined.
    ASSERT_FALSE(info.mError->mErrorTraceback.empty());
    ASSERT_TRUE(log.WaitForCount("Error while loading measurement: ValueError('broken at import')", 1));
    // Traceback lines are logged with two leading blanks. A prefix of 20 characters is enough to
    // recognise one, and substr shortens the count by itself for a shorter line.
    ASSERT_TRUE(log.WaitForCount("  " + info.mError->mErrorTraceback.back().substr(0, 20), 1));
}

TEST_F(MeasurerTest, VersionsAreCheckedForDeclaringClassesOnly) {
    WriteModule("versions", R"(
class Declaring(AnalogMeasurer):
    def measure_range(self, data):
        pass

class Ranged(RangeMeasurer):
    pass

class Both(RangeMeasurer, AnalogMeasurer):
    pass
)");
    struct Case {
        const char* mEntryPoint;
        ApiVersion mVersion;
        bool mRefused;
    };
    // Versions compare by major, then minor, then patch, with no upper limit. 2.0.0 passes on its
    // major number alone, 1.0.9 is refused because minor 0 is below 1 whatever the patch, and
    // 1.1.-1 sits just under the limit. Ranged does not derive from the declaring base and passes
    // even at 0.0.1, whereas Both derives from it and is held to the limit.
    const std::vector<Case> cases = {
        {"ext.versions.Declaring", {1, 1, 0}, false},
        {"ext.versions.Declaring", {1, 2, 0}, false},
        {"ext.versions.Declaring", {2, 0, 0}, false},
        {"ext.versions.Declaring", {1, 0, 9}, true},
        {"ext.versions.Declaring", {0, 9, 9}, true},
        {"ext.versions.Declaring", {1, 1, -1}, true},
        {"ext.versions.Ranged", {0, 0, 1}, false},
        {"ext.versions.Both", {1, 0, 0}, true},
        {"ext.versions.Both", {1, 1, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mEntryPoint << " " << c.mVersion.mMajor << "."
                                        << c.mVersion.mMinor << "." << c.mVersion.mPatch);
        const MeasurerInfo info = Load(c.mEntryPoint, c.mVersion);
        EXPECT_EQ(info.mError.has_value(), c.mRefused);
        if (c.mRefused) {
            EXPECT_EQ(info.mError->mType, MeasurerErrorType::VersionError);
            EXPECT_EQ(info.mError->mErrorMessage,
                      "API version 1.1.0 is required for "
                      "varnel.measurements.analog_measurer.AnalogMeasurer, please update your "
                      "extension.json");
        }
        // Range-measurement classes are not validated: no declarations read.
        const bool ranged = std::string(c.mEntryPoint) != "ext.versions.Declaring";
        if (!c.mRefused) {
            // The flag reflects a validated measure_range method, so range-measurement classes
            // load without an error and still leave it false.
            EXPECT_EQ(info.mSupportsRangeMeasurement, !ranged);
        }
        EXPECT_FALSE(info.mSupportsPointMeasurement);
        // Holds for accepted classes as well, since none of the three declares a measure.
        EXPECT_TRUE(info.mMeasures.empty());
    }
}

TEST_F(MeasurerTest, DeclarationsAreValidated) {
    // In Good, the override adds a second "peak" to the inherited list, and some texts are bytes
    // to show that they are converted. The helper declaring() builds a class from source, so each
    // malformed return value takes one line; it runs in a copy of the module's globals and leaves
    // the module's own names alone. The _Hiding metaclass makes the inherited _get_measures look
    // absent by raising AttributeError on lookup.
    WriteModule("declared", R"(
class Good(AnalogMeasurer):
    peak = Measure(float, "Peak", "Highest voltage", "V")
    count = Measure(int, b"Count", bytearray(b"Edges"), "")
    width = Measure(VarnelTimeDelta, "Width", "Pulse width", "s")

    @classmethod
    def _get_measures(cls):
        return super()._get_measures() + [("peak", Measure(float, "Peak 2", "", "V"))]

    @classmethod
    def _get_annotations(cls):
        return [("level", ("peak", "count"))]

    def measure_range(self, data):
        pass

def declaring(measures="[]", annotations="[]", body="    def measure_range(self, data):\n        pass\n"):
    source = ("class C(AnalogMeasurer):\n"
              "    @classmethod\n    def _get_measures(cls):\n        return " + measures + "\n"
              "    @classmethod\n    def _get_annotations(cls):\n        return " + annotations + "\n" + body)
    scope = dict(globals())
    exec(source, scope)
    return scope["C"]

Empty = declaring()
MeasuresNone = declaring(measures="None")
MeasuresNumber = declaring(measures="3")
MeasureList = declaring(measures='[["a", Measure()], 5]')
MeasureTriple = declaring(measures='[("a", Measure(), 1)]')
MeasureName = declaring(measures='[(1, Measure())]')
MeasureKind = declaring(measures='[("a", 1.5)]')
MeasureBool = declaring(measures='[("a", Measure(bool))]')
MeasureLabel = declaring(measures='[("a", Measure(float, 12))]')
AnnotationsNone = declaring(measures='[("a", Measure())]', annotations="None")
AnnotationList = declaring(measures='[("a", Measure())]', annotations='[["x", ["a"]]]')
AnnotationTriple = declaring(annotations='[("x", ["a"], 1)]')
AnnotationName = declaring(annotations='[(1, ["a"])]')
AnnotationMeasure = declaring(measures='[("a", Measure())]', annotations='[("x", ["a", 2])]')
PointOnly = declaring(body="    def measure_point(self, data):\n        pass\n")

class _Hiding(type):
    def __getattribute__(cls, name):
        if name == "_get_measures":
            raise AttributeError(name)
        return super().__getattribute__(name)

class NoMeasures(AnalogMeasurer, metaclass=_Hiding):
    def measure_range(self, data):
        pass
)");
    const MeasurerInfo good = Load("ext.declared.Good");
    ASSERT_FALSE(good.mError.has_value()) << good.mError->mErrorMessage;
    EXPECT_TRUE(good.mSupportsRangeMeasurement);
    EXPECT_FALSE(good.mSupportsPointMeasurement);
    // Four declarations give three measures, because the two named "peak" share one entry.
    ASSERT_EQ(good.mMeasures.size(), 3u);
    EXPECT_EQ(good.mMeasures.at("peak").mLabel, "Peak 2");  // the later declaration wins
    EXPECT_EQ(good.mMeasures.at("peak").mType, MeasureValueType::Float);
    EXPECT_EQ(good.mMeasures.at("count").mLabel, "Count");
    EXPECT_EQ(good.mMeasures.at("count").mDescription, "Edges");
    EXPECT_EQ(good.mMeasures.at("count").mType, MeasureValueType::Int);
    EXPECT_EQ(good.mMeasures.at("width").mType, MeasureValueType::VarnelTimeDelta);
    EXPECT_EQ(good.mMeasures.at("width").mUnits, "s");
    ASSERT_EQ(good.mAnnotations.count("level"), 1u);
    EXPECT_EQ(good.mAnnotations.at("level").mDependentMeasures,
              (std::vector<std::string>{"peak", "count"}));

    // Declaring no measures is valid as long as the class has a measure_range method.
    const MeasurerInfo empty = Load("ext.declared.Empty");
    EXPECT_FALSE(empty.mError.has_value());
    EXPECT_TRUE(empty.mSupportsRangeMeasurement);
    EXPECT_TRUE(empty.mMeasures.empty());

    struct Case {
        const char* mClass;
        MeasurerErrorType mType;
        std::string mMessage;  // a part of it for Python errors
        // Measures are read before annotations, so an annotation error leaves the measures already
        // stored. AnnotationTriple and AnnotationName still expect 0 because they declare no
        // measures.
        std::size_t mMeasuresKept;
    };
    const auto runtime = MeasurerErrorType::RuntimeError;
    // Returning 3 stands apart: iterating over it raises in Python, which gives
    // ModuleRuntimeError. The remaining cases are reported as RuntimeError and carry no traceback.
    // In MeasureList the first item already fails, since a list is not accepted in place of a
    // tuple.
    const std::vector<Case> cases = {
        {"MeasuresNone", runtime, "Unexpected return value from _get_measures", 0},
        {"MeasuresNumber", MeasurerErrorType::ModuleRuntimeError, "not iterable", 0},
        {"MeasureList", runtime, "Invalid type for measure item, expected tuple", 0},
        {"MeasureTriple", runtime, "Invalid size for measure item, expected a 2 item tuple", 0},
        {"MeasureName", runtime, "Invalid measure name, expected string", 0},
        {"MeasureKind", runtime, "Invalid measure type, expected Measure", 0},
        {"MeasureBool", runtime, "Unexpected Measure type: <class 'bool'>", 0},
        {"MeasureLabel", runtime, "to text", 0},
        {"AnnotationsNone", runtime, "Unexpected return value from _get_annotations", 1},
        {"AnnotationList", runtime, "Invalid type for annotation item, expected tuple", 1},
        {"AnnotationTriple", runtime, "Invalid size for annotation item, expected a 2 item tuple", 0},
        {"AnnotationName", runtime, "Invalid annotation name, expected string", 0},
        {"AnnotationMeasure", runtime, "Invalid annotation measure, expected string", 1},
        {"PointOnly", runtime,
         "Missing functions `measure_range` and `measure_point`, must implement at least one", 0},
        {"NoMeasures", runtime, "Missing _get_measures", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mClass);
        const MeasurerInfo info = Load(std::string("ext.declared.") + c.mClass);
        ASSERT_TRUE(info.mError.has_value());
        EXPECT_EQ(info.mError->mType, c.mType);
        if (c.mType == runtime) {
            EXPECT_TRUE(info.mError->mErrorTraceback.empty());
        }
        EXPECT_NE(info.mError->mErrorMessage.find(c.mMessage), std::string::npos)
            << info.mError->mErrorMessage;
        EXPECT_EQ(info.mMeasures.size(), c.mMeasuresKept);
        // Stays false even for the classes here that do define measure_range, so a caller cannot
        // take a rejected class for a usable one.
        EXPECT_FALSE(info.mSupportsRangeMeasurement);
    }
}

TEST(MeasurerOutputTest, PrintedTextIsLoggedWithoutLeadingBlanks) {
    LogCapture log;
    // The result is the length of the whole text, skipped blanks included: two blanks and five
    // letters give 7.
    EXPECT_EQ(Measurer::LogPythonOutput("  hello"), 7);
    EXPECT_EQ(Measurer::LogPythonOutput("\n"), 1);
    EXPECT_EQ(Measurer::LogPythonOutput("  last"), 6);
    // The last text acts as a marker. Once its line has arrived, lines from the earlier calls are
    // in the capture too, so the counts of zero below are not merely taken too early.
    ASSERT_TRUE(log.WaitForCount("Python: last", 1));
    const std::vector<std::string> lines = log.Lines();
    const auto count = [&lines](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(), [&text](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(count("Python: hello"), 1);
    // Two blanks after the colon would mean that the leading blanks of the text had been kept.
    EXPECT_EQ(count("Python:  "), 0);
    EXPECT_EQ(count("Python: \n"), 0);
}

} // namespace
} // namespace Varnel
