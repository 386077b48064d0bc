/*
 * Tests the JSON form of the analyzer node state and of the analyzer nested in it. Whole node
 * states go through a converter registry, while Analyzer and its State variant are read and
 * written directly. The state variant is chosen by a "type" tag, and the tests cover what is
 * written for defaults, what a failed read reports and what it leaves behind. The last two tests
 * check value copying and the ordering of marker channels.
 */
#include "message_registry.h"
#include "test_support/json_test_util.h"

#include "graph_messages/analyzer_node_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using LegacyAnalyzer::Analyzer;
using Testing::CaptureFailure;
using Testing::Failure;
using Testing::MissingValue;
using Testing::ReadJson;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteJson;

// JSON of a default AnalyzerReady. One test compares it whole and another cuts or alters pieces of
// it, so the exact spelling and spacing matter to both. The export progress is absent because
// empty optionals are not written.
constexpr const char* kReadyState =
    R"({"type":"AnalyzerReady","isAnalyzing":false,"isSimulating":false,"analysisDone":false,)"
    R"("gapsExistInAnalyzedData":false,"errorState":"None","framesAnalyzed":0,"framesReleased":0,)"
    R"("exportState":"ExportNotReady","channelsWithBubbles":[],"channelsWithMarkers":[]})";

// GoogleTest builds a new fixture object for each test, so no registry is shared between tests.
class AnalyzerNodeStateTest : public ::testing::Test {
protected:
    std::unique_ptr<JsonConverterRegistry> mRegistry = Testing::MakeMessageRegistry();
};

// An optional without a value, such as the current analyzer, leaves no key behind, whereas empty
// arrays, zeros and empty strings are still written.
TEST_F(AnalyzerNodeStateTest, DefaultRecordLeavesOutTheEmptyOptionals) {
    AnalyzerNodeState state;
    EXPECT_EQ(
        Testing::WriteMessage(*mRegistry, state),
        R"({"type":"Varnel::Graph::AnalyzerNodeState","availableAnalyzerPlugins":[],)"
        R"("failedAnalyzerPlugins":[],"databaseGeneration":0,"completedDatabaseGeneration":0,)"
        R"("framesWritten":0,"useFrameV2":false,"databaseOutOfSpace":false,)"
        R"("dataColumnsSeen":[],"namedPipeIdentifier":""})");
}

TEST_F(AnalyzerNodeStateTest, SelectedAnalyzerStateIsATaggedObject) {
    Analyzer analyzer;
    analyzer.mName = "I2C";
    EXPECT_EQ(
        WriteJson(analyzer),
        R"({"name":"I2C","minimumSimulationSampleRate":0.0,)"
        R"("state":{"type":"AnalyzerNotReady"},"settings":{"exportOptions":[],"settings":[]}})");

    // Assigning another alternative changes both the tag and the members inside "state"; the keys
    // around it stay as they were.
    analyzer.mState = Analyzer::AnalyzerReady{};
    EXPECT_EQ(WriteJson(analyzer),
              std::string(R"({"name":"I2C","minimumSimulationSampleRate":0.0,"state":)") +
                  kReadyState + R"(,"settings":{"exportOptions":[],"settings":[]}})");
}

// Enumerations travel as names, but the casts below also pin their numbers: "FellBehind" must be 1
// and "Exporting" must be 2.
TEST_F(AnalyzerNodeStateTest, ReadyStateReadsEnumerationsByName) {
    Analyzer::State state;
    ReadJson(state, R"({"type":"AnalyzerReady","isAnalyzing":true,"isSimulating":false,
        "analysisDone":false,"gapsExistInAnalyzedData":false,"errorState":"FellBehind",
        "framesAnalyzed":7,"framesReleased":2,"exportState":"Exporting",
        "exportProgressPercentage":null,"channelsWithBubbles":[4],"channelsWithMarkers":[-1,0]})");
    ASSERT_TRUE(std::holds_alternative<Analyzer::AnalyzerReady>(state));
    const auto& ready = std::get<Analyzer::AnalyzerReady>(state);
    EXPECT_EQ(static_cast<int>(ready.mErrorState), 1);
    EXPECT_EQ(static_cast<int>(ready.mExportState), 2);
    EXPECT_EQ(ready.mFramesAnalyzed, 7u);
    // An explicit null and a key that is absent both read as an empty optional: the first is the
    // export progress, the second the processed interval.
    EXPECT_FALSE(ready.mExportProgressPercentage.has_value());
    EXPECT_FALSE(ready.mProcessedInterval.has_value());
    EXPECT_EQ(ready.mChannelsWithMarkers, (std::vector<int32_t>{-1, 0}));

    // Reading into a variable that already holds AnalyzerReady must replace the alternative, not
    // merge into it.
    ReadJson(state, R"({"type":"AnalyzerNotReady"})");
    EXPECT_TRUE(std::holds_alternative<Analyzer::AnalyzerNotReady>(state));
}

TEST_F(AnalyzerNodeStateTest, MalformedStateNamesTheFault) {
    struct Case {
        const char* mName;
        std::string mJson;
        Failure mExpected;
    };
    std::string withoutFrames = kReadyState;
    // The trailing comma goes together with the member, so the text stays valid JSON and the
    // failure is about the missing number, not about syntax.
    withoutFrames.replace(withoutFrames.find(R"("framesAnalyzed":0,)"),
                          std::string(R"("framesAnalyzed":0,)").size(), "");
    std::string lowerCaseExport = kReadyState;
    // 14 is the length of "ExportNotReady". The new text differs from the valid "Exporting" only
    // in its first letter, which shows that names are matched by case.
    lowerCaseExport.replace(lowerCaseExport.find("ExportNotReady"), 14, "exporting");
    const std::vector<Case> cases = {
        {"ready without frames analyzed", withoutFrames, MissingValue<uint64_t>()},
        {"export state in lower case", lowerCaseExport, RuntimeError("No such value")},
        {"unknown tag", R"({"type":"AnalyzerBusy"})",
         VarnelError("all variant options failed to parse")},
        {"not an object", R"("AnalyzerReady")", VarnelError("all variant options failed to parse")},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        Analyzer::State state;
        EXPECT_EQ(CaptureFailure([&] { ReadJson(state, testCase.mJson); }), testCase.mExpected);
        // A default State holds AnalyzerNotReady, and a failed read must not leave a half-filled
        // AnalyzerReady in its place.
        EXPECT_TRUE(std::holds_alternative<Analyzer::AnalyzerNotReady>(state));
    }

    EXPECT_EQ(CaptureFailure([&] {
                  (void)Testing::ReadMessage(*mRegistry,
                                             R"({"type":"Varnel::Graph::AnalyzerNodeState",
                                                 "availableAnalyzerPlugins":{}})");
              }),
              VarnelError("json value is not an array"));
    // Both arrays are present here, so the failure comes from inside the failed plugin entry,
    // which has a file path but lacks another string.
    EXPECT_EQ(CaptureFailure([&] {
                  (void)Testing::ReadMessage(*mRegistry,
                                             R"({"type":"Varnel::Graph::AnalyzerNodeState",
                                                 "availableAnalyzerPlugins":[],
                                                 "failedAnalyzerPlugins":[{"filepath":"x"}]})");
              }),
              MissingValue<std::string>());
}

TEST_F(AnalyzerNodeStateTest, CopiesAreIndependentValues) {
    AnalyzerNodeState state;
    state.mCurrentAnalyzer.emplace();
    state.mCurrentAnalyzer->mName = "SPI";
    // The copy is taken between the two renames, so it must keep "SPI" while the source moves on
    // to "I2C".
    const auto copy = std::make_shared<const AnalyzerNodeState>(state);
    state.mCurrentAnalyzer->mName = "I2C";
    EXPECT_EQ(copy->mCurrentAnalyzer->mName, "SPI");
    EXPECT_EQ(copy->GetTypeId(), AnalyzerNodeState::TypeName());
}

// Adding 3, 3, 1 in turn gives {3}, then {3} again because the repeat is dropped, then {1, 3}
// because the smaller channel goes in front.
TEST(AnalyzerMarkerTest, MarkersStayAscendingAndUnique) {
    std::vector<int32_t> channels;
    for (int32_t channel : {3, 3, 1}) {
        LegacyAnalyzer::AddChannelWithMarker(channels, channel);
    }
    EXPECT_EQ(channels, (std::vector<int32_t>{1, 3}));
}

} // namespace
} // namespace Varnel::Graph
