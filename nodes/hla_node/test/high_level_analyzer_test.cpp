/*
 * Tests loading, configuring and printing of the high-level analyzer host against real Python
 * modules. The fixture writes small extension sources to a temporary directory and loads them by
 * entry point, and the tests then drive the host through SetSettings and
 * SetAnalyzerDataCollection. Failures in Python code are expected as a recorded error kind,
 * message and traceback, whereas calls at the wrong time and malformed entry points are expected
 * to throw. Several tests run tables of cases, with one fresh module and host per case.
 */
#include "hla_node/high_level_analyzer.h"

#include "frame_db/frame_collections.h"
#include "named_pipe/named_pipe.h"
#include "varnel_python_testing/python_test_support.h"
#include "test_support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using ::testing::HasSubstr;
using ErrorType = HighLevelAnalyzer::ErrorType;

// Each test writes its extension modules into a directory of its own and
// loads them from there as "<module>.<class>".
class HighLevelAnalyzerTest : public ::testing::Test {
protected:
    // Numbered names (ext_0, ext_1 and so on) let one test load several modules from the same
    // directory without one overwriting another.
    std::string Extension(const std::string& source) {
        const std::string module = "ext_" + std::to_string(mNext++);
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // complete and closed before Python opens it.
        std::ofstream(mRoot.Path() / (module + ".py"))
            << "from varnel.analyzers.high_level_analyzer import *\n"
            << source;
        return module;
    }

    // The host gets the pipe as a plain pointer, so a test must declare the pipe before the host
    // to have it destroyed after.
    std::unique_ptr<HighLevelAnalyzer> Load(const std::string& entryPoint,
                                            NamedPipe* pipe = nullptr) {
        return std::make_unique<HighLevelAnalyzer>(Python::Testing::StartedManager(),
                                                   mRoot.Path(), entryPoint, pipe);
    }

    Varnel::Testing::TempDir mRoot;
    // GoogleTest builds a new fixture for each test, so numbering restarts at 0 together with a
    // new directory.
    int mNext = 0;
};

// Leaves some parts out on purpose: limit has no label and an infinite maximum, and the "plain"
// result type has no format, so that the defaults can be checked.
constexpr const char* kGoodAnalyzer = R"(
class Hla(HighLevelAnalyzer):
    text = StringSetting(label="Text")
    limit = NumberSetting(min_value=0, max_value=float("inf"))
    mode = ChoicesSetting(["a", "b"])
    result_types = {"word": {"format": "{{data.text}}"}, "plain": {}}

    def __init__(self, settings):
        super().__init__(settings)
        print("created with", self.text, self.limit)
)";

TEST_F(HighLevelAnalyzerTest, LoadsDeclaredSettingsAndResultTypes) {
    auto host = Load(Extension(kGoodAnalyzer) + ".Hla");
    // An ASSERT, since the lookups below would throw on a host that failed to load.
    ASSERT_EQ(host->GetError(), ErrorType::None) << host->GetErrorText();
    const auto& settings = host->GetSettingDescriptors();
    ASSERT_EQ(settings.size(), 3u);
    EXPECT_EQ(settings.at("text").label, "Text");
    EXPECT_EQ(settings.at("text").info.index(), 0u);
    const auto& limit = std::get<HlaNumberSetting>(settings.at("limit").info);
    EXPECT_EQ(limit.minimum, 0.0);
    EXPECT_FALSE(limit.maximum.has_value()) << "an infinite bound is left empty";
    // Without a declared label the setting's attribute name is used.
    EXPECT_EQ(settings.at("limit").label, "limit");
    EXPECT_EQ(std::get<HlaChoicesSetting>(settings.at("mode").info).choices,
              (std::vector<std::string>{"a", "b"}));

    EXPECT_EQ(host->GetPhase(), 0);
    // "mode" is left out of the values, and the host accepts that without an error.
    host->SetSettings({{"text", std::string("hi")}, {"limit", 2.5}});
    ASSERT_EQ(host->GetError(), ErrorType::None) << host->GetErrorText();
    EXPECT_TRUE(host->HasSettings());
    // Settings alone do not start the analysis; the phase moves to 1 once the input collection is
    // there too.
    EXPECT_EQ(host->GetPhase(), 0);
    ASSERT_EQ(host->GetResultTypes().size(), 2u);
    EXPECT_EQ(host->GetResultTypes().at("word").format, "{{data.text}}");
    EXPECT_EQ(host->GetResultTypes().at("plain").format, "");

    host->SetAnalyzerDataCollection(std::make_shared<AnalyzerDataCollection>());
    EXPECT_EQ(host->GetPhase(), 1);
    EXPECT_NE(host->GetInputCollection(), nullptr);
    EXPECT_NE(host->GetOutputCollection(), nullptr);

    // EXPECT_THROW checks just the exception type, so the inner handler compares the text and
    // throws again.
    EXPECT_THROW(
        {
            try {
                host->SetSettings({});
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Tried setting settings when not expected");
                throw;
            }
        },
        std::runtime_error);
    // The input can be set once; a second collection is refused in the same way.
    EXPECT_THROW(host->SetAnalyzerDataCollection(std::make_shared<AnalyzerDataCollection>()),
                 std::runtime_error);
}

// The reverse order of the test above: the phase stays 0 after the input and becomes 1 with the
// settings, even though these are empty.
TEST_F(HighLevelAnalyzerTest, InputFirstThenSettingsStartsTheAnalysis) {
    auto host = Load(Extension("class Hla(HighLevelAnalyzer):\n    pass\n") + ".Hla");
    ASSERT_EQ(host->GetError(), ErrorType::None) << host->GetErrorText();
    EXPECT_TRUE(host->GetSettingDescriptors().empty());
    host->SetAnalyzerDataCollection(std::make_shared<AnalyzerDataCollection>());
    EXPECT_EQ(host->GetPhase(), 0);
    host->SetSettings({});
    EXPECT_EQ(host->GetPhase(), 1);
    EXPECT_TRUE(host->GetResultTypes().empty());
}

// Separates failures to import the module or find a proper class (ModuleLoadError) from failures
// while asking the class for its settings (ModuleRuntimeError).
TEST_F(HighLevelAnalyzerTest, RecordsLoadFailures) {
    struct Case {
        const char* name;
        std::string source;  // class Hla unless empty
        std::string className;
        ErrorType error;
        std::string message;     // exact, or a prefix when `traceback`
        bool traceback;
    };
    // An empty message matches any text in a prefix check; those two cases have checks of their
    // own in the loop. The traceback flag demands a non-empty traceback, but false does not demand
    // an empty one.
    const std::vector<Case> cases = {
        {"not a subclass", "class Hla:\n    pass\n", "Hla", ErrorType::ModuleLoadError,
         "", false},
        {"missing class", "x = 1\n", "Hla", ErrorType::ModuleLoadError,
         "AttributeError(", false},
        {"module raises", "raise RuntimeError('boom')\n", "Hla", ErrorType::ModuleLoadError,
         "RuntimeError('boom')", true},
        {"syntax error", "class Hla(HighLevelAnalyzer)\n", "Hla", ErrorType::ModuleLoadError,
         "SyntaxError(", false},
        {"no declaration",
         "class Hla(HighLevelAnalyzer):\n    _get_settings_serialized = None\n", "Hla",
         ErrorType::ModuleRuntimeError, "", true},
        {"declaration returns None",
         "class Hla(HighLevelAnalyzer):\n    @classmethod\n"
         "    def _get_settings_serialized(cls):\n        return None\n",
         "Hla", ErrorType::ModuleRuntimeError, "Missing _get_settings_serialized", false},
        {"declaration raises",
         "class Hla(HighLevelAnalyzer):\n    @classmethod\n"
         "    def _get_settings_serialized(cls):\n        raise ValueError('no')\n",
         "Hla", ErrorType::ModuleRuntimeError, "ValueError('no')", true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const std::string entryPoint = Extension(entry.source) + "." + entry.className;
        auto host = Load(entryPoint);
        EXPECT_EQ(host->GetError(), entry.error);
        // The expected text contains the generated module name, which the table cannot know.
        if (std::string(entry.name) == "not a subclass") {
            EXPECT_EQ(host->GetErrorMessage(),
                      entryPoint + " must be a subclass of HighLevelAnalyzer");
            EXPECT_TRUE(host->GetSettingDescriptors().empty());
        } else if (std::string(entry.name) == "no declaration") {
            // Calling None raises inside Python.
            EXPECT_THAT(host->GetErrorMessage(), HasSubstr("TypeError"));
        } else if (entry.traceback) {
            EXPECT_THAT(host->GetErrorMessage(), ::testing::StartsWith(entry.message));
            EXPECT_FALSE(host->GetErrorTraceback().empty());
        } else {
            EXPECT_THAT(host->GetErrorMessage(), ::testing::StartsWith(entry.message));
        }
        // A host that failed to load refuses settings by throwing, whatever the kind of failure.
        EXPECT_THROW(host->SetSettings({}), std::runtime_error);
    }

    // An empty entry point is recorded as an error on a host that still gets built, while one
    // without a dot makes the constructor throw.
    auto empty = Load("");
    EXPECT_EQ(empty->GetError(), ErrorType::ModuleLoadError);
    EXPECT_EQ(empty->GetErrorMessage(), "Entry point is empty");
    EXPECT_EQ(empty->GetErrorText(), "Entry point is empty");

    try {
        Load("nodot");
        // Reached if Load returns normally; without it the test would pass when nothing is thrown.
        ADD_FAILURE() << "an entry point without a dot was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "invalid import path");
    }
}

TEST_F(HighLevelAnalyzerTest, RefusesBadSettingDeclarations) {
    struct Case {
        const char* declared;  // the dict _get_settings_serialized returns
        std::string message;   // after "Error loading capabilities: "
    };
    // Messages are compared in full. The choices list with a number in it expects the bare prefix
    // and nothing after it. In the last case 'a' is valid and 'b' is not, which shows that the
    // settings read before the failure are discarded too.
    const std::vector<Case> cases = {
        {"[]", "Expected dict for settings"},
        {"{1: {}}", "Expected string for setting key"},
        {"{'s': 3}", "Expected dict for 's' setting"},
        {"{'s': {'label': 'S'}}", "Invalid setting type"},
        {"{'s': {'type': 'string'}}", "Invalid setting type"},
        {"{'s': {'type': 4, 'label': 'S'}}", "Invalid setting type"},
        {"{'s': {'type': 'bool', 'label': 'S'}}", "Unknown setting type: bool"},
        {"{'n': {'type': 'number', 'label': 'N', 'min_value': '1'}}",
         "Expected floating point value for min_value in 'n' setting, but received '1'"},
        {"{'n': {'type': 'number', 'label': 'N', 'max_value': float('nan')}}",
         "Expected floating point value for max_value in 'n' setting, but received nan"},
        {"{'c': {'type': 'choices', 'label': 'C', 'choices': []}}",
         "Expected at least 1 choice in 'c' setting"},
        {"{'c': {'type': 'choices', 'label': 'C'}}", "Expected iterable object in 'c' setting"},
        {"{'c': {'type': 'choices', 'label': 'C', 'choices': 5}}",
         "Expected iterable object in 'c' setting"},
        {"{'c': {'type': 'choices', 'label': 'C', 'choices': ['a', 1]}}", ""},
        {"{'a': {'type': 'string', 'label': 'A'}, 'b': 1}", "Expected dict for 'b' setting"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.declared);
        // The declared text is pasted in as a Python expression after "return", so each entry must
        // be valid Python for the host to get as far as parsing it.
        auto host = Load(Extension(std::string("class Hla(HighLevelAnalyzer):\n"
                                               "    @classmethod\n"
                                               "    def _get_settings_serialized(cls):\n"
                                               "        return ") +
                                   entry.declared + "\n") +
                         ".Hla");
        EXPECT_EQ(host->GetError(), ErrorType::ModuleRuntimeError);
        EXPECT_EQ(host->GetErrorMessage(), "Error loading capabilities: " + entry.message);
        EXPECT_TRUE(host->GetErrorTraceback().empty());
        EXPECT_TRUE(host->GetSettingDescriptors().empty()) << "nothing of a failed parse stays";
    }
}

// Covers odd declarations that are accepted: None means no bound, True counts as a number because
// bool is a kind of int in Python, and a string serves as an iterable of its characters.
TEST_F(HighLevelAnalyzerTest, ReadsTolerantSettingDeclarations) {
    auto host = Load(Extension("class Hla(HighLevelAnalyzer):\n"
                               "    @classmethod\n"
                               "    def _get_settings_serialized(cls):\n"
                               "        return {'n': {'type': 'number', 'label': 'N',\n"
                               "                      'min_value': None, 'max_value': True},\n"
                               "                'c': {'type': 'choices', 'label': 'C',\n"
                               "                      'choices': 'xy'}}\n") +
                     ".Hla");
    ASSERT_EQ(host->GetError(), ErrorType::None) << host->GetErrorText();
    const auto& number = std::get<HlaNumberSetting>(host->GetSettingDescriptors().at("n").info);
    EXPECT_FALSE(number.minimum.has_value());
    // True converts to 1.0.
    EXPECT_EQ(number.maximum, 1.0);
    // 'xy' is iterated letter by letter, giving two choices.
    EXPECT_EQ(std::get<HlaChoicesSetting>(host->GetSettingDescriptors().at("c").info).choices,
              (std::vector<std::string>{"x", "y"}));
}

// Covers failures after a successful load, all of them surfacing in SetSettings as recorded errors
// rather than exceptions.
TEST_F(HighLevelAnalyzerTest, RecordsCreationAndResultTypeFailures) {
    struct Case {
        const char* body;  // of class Hla(HighLevelAnalyzer)
        ErrorType error;
        std::string message;
        bool traceback;
        bool applied;
    };
    // A result_types value of the wrong shape still leaves the settings applied. An exception from
    // the constructor or from reading the result_types property does not, and those two cases also
    // carry a traceback.
    const std::vector<Case> cases = {
        {"    def __init__(self, settings):\n        raise KeyError('k')\n",
         ErrorType::ObjectCreationError, "KeyError('k')", true, false},
        {"    result_types = []\n", ErrorType::ModuleRuntimeError,
         "Expected dict for 'result_types' settings", false, true},
        {"    result_types = {1: {}}\n", ErrorType::ModuleRuntimeError,
         "Expected string for key in 'result_types'", false, true},
        {"    result_types = {'w': 'x'}\n", ErrorType::ModuleRuntimeError,
         "Expected dict for result type settings", false, true},
        {"    result_types = {'w': {'format': 3}}\n", ErrorType::ModuleRuntimeError,
         "Expected string for result type format", false, true},
        {"    @property\n    def result_types(self):\n        raise OSError('r')\n",
         ErrorType::ModuleRuntimeError, "OSError('r')", true, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.body);
        auto host = Load(Extension(std::string("class Hla(HighLevelAnalyzer):\n") + entry.body) +
                         ".Hla");
        ASSERT_EQ(host->GetError(), ErrorType::None) << host->GetErrorText();
        // The input comes first, so SetSettings is the last step needed to start. A phase still at
        // 0 below is then due to the failure and not to missing input.
        host->SetAnalyzerDataCollection(std::make_shared<AnalyzerDataCollection>());
        host->SetSettings({});
        EXPECT_EQ(host->GetError(), entry.error);
        EXPECT_EQ(host->GetErrorMessage(), entry.message);
        EXPECT_EQ(!host->GetErrorTraceback().empty(), entry.traceback);
        EXPECT_EQ(host->HasSettings(), entry.applied);
        // Holds for all cases, including those where the settings count as applied.
        EXPECT_TRUE(host->GetResultTypes().empty());
        if (!entry.applied) {
            EXPECT_EQ(host->GetPhase(), 0);
        }
    }
}

// Collects what the host writes; connected when `connected` says so.
class RecordingPipe : public NamedPipe {
public:
    bool TryConnect() override { return connected; }
    // Text gathers in queued and moves to flushed when Flush is called, so a test can tell what
    // was merely handed over from what the host itself flushed.
    void Write(const std::string& bytes) override { queued += bytes; }
    bool Flush(int) override {
        flushed += queued;
        queued.clear();
        return true;
    }
    bool IsWritePending() override { return !queued.empty(); }
    void Cancel() override {}
    std::size_t GetQueuedByteCount() override { return queued.size(); }

    bool connected = false;
    std::string queued;
    std::string flushed;
};

// The script checks the counts returned by write, and a wrong one raises in the constructor and
// shows up as an error on the host. Dropped text must therefore still be reported to Python as
// written in full.
TEST_F(HighLevelAnalyzerTest, RelaysPrintedTextToThePipe) {
    const std::string module = Extension(R"(
class Hla(HighLevelAnalyzer):
    def __init__(self, settings):
        import sys
        self.counts = [sys.stdout.write("hello"), sys.stdout.write("x" * 700000),
                       sys.stdout.write("y" * 700000), sys.stdout.write("z")]
        if self.counts != [5, 700000, 700000, 1]:
            raise ValueError(self.counts)
)");
    RecordingPipe pipe;
    auto host = Load(module + ".Hla", &pipe);
    host->SetSettings({});
    EXPECT_EQ(host->GetError(), ErrorType::None) << host->GetErrorText();
    // Text past the queue's cap is dropped, the rest kept in order.
    EXPECT_EQ(pipe.queued, "hello" + std::string(700000, 'x') + "z");

    RecordingPipe connectedPipe;
    // With a reader connected the host flushes as it goes, so the queue does not fill up and all
    // 1400006 bytes arrive. The test never calls Flush itself, so flushed text proves the host
    // did.
    connectedPipe.connected = true;
    auto flushing = Load(module + ".Hla", &connectedPipe);
    flushing->SetSettings({});
    EXPECT_EQ(flushing->GetError(), ErrorType::None) << flushing->GetErrorText();
    EXPECT_EQ(connectedPipe.flushed.size(), 5u + 700000 + 700000 + 1);

    // Without a pipe the text is taken and dropped.
    auto silent = Load(module + ".Hla");
    // The same count check runs here, so write must report full lengths without a pipe as well.
    silent->SetSettings({});
    EXPECT_EQ(silent->GetError(), ErrorType::None) << silent->GetErrorText();
}

TEST(HlaErrorTypeTest, NamesTheKinds) {
    EXPECT_EQ(EnumToString(HighLevelAnalyzer::ErrorType::ObjectCreationError),
              "ObjectCreationError");
    EXPECT_EQ(EnumToString(HighLevelAnalyzer::ErrorType::RuntimeError), "RuntimeError");
    // The cast makes a value that has no name, for which EnumToString must throw instead of
    // returning some text.
    EXPECT_THROW((void)EnumToString(static_cast<HighLevelAnalyzer::ErrorType>(5)),
                 std::runtime_error);
}

} // namespace
} // namespace Varnel::Graph
