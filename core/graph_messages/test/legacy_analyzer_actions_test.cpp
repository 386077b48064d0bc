/*
 * Checks the JSON form of the legacy analyzer messages from both sides: the exact text written for
 * default objects, and what reading accepts, converts or refuses. The tests share a fixture that
 * owns a message registry and can send a message through a write and a read, giving back a typed
 * copy to compare with the original. Malformed input is run from a table that pairs each text with
 * the kind and message of the failure it must cause.
 */
#include "message_registry.h"
#include "test_support/json_test_util.h"

#include "graph_messages/legacy_analyzer_actions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Varnel::Graph::LegacyAnalyzerActions {
namespace {

using Testing::CaptureFailure;
using Testing::Failure;
using Testing::MissingValue;
using Testing::RuntimeError;
using Testing::VarnelError;

class LegacyAnalyzerActionsTest : public ::testing::Test {
protected:
    // Writes the message, reads the text back and hands the new object to the caller as a T. The
    // check is an EXPECT because the ASSERT macros return without a value and so cannot be used in
    // a function that returns one.
    template <typename T>
    std::unique_ptr<T> RoundTrip(T& message) {
        auto read = Testing::ReadMessage(*mRegistry, Testing::WriteMessage(*mRegistry, message));
        EXPECT_NE(dynamic_cast<T*>(read.get()), nullptr);
        return std::unique_ptr<T>(dynamic_cast<T*>(read.release()));
    }

    // GoogleTest constructs a new fixture for each test, so tests do not share a registry.
    std::unique_ptr<JsonConverterRegistry> mRegistry = Testing::MakeMessageRegistry();
};

// The goldens are compared as plain text, so the order of the members counts, as does the form of
// a number: the fractional part is written 0.0, not 0. Empty lists and maps are written as [] and
// {} rather than left out, which matters because reading refuses a message where they are missing.
TEST_F(LegacyAnalyzerActionsTest, DefaultsAreWrittenInFull) {
    StartExport exportRequest;
    EXPECT_EQ(Testing::WriteMessage(*mRegistry, exportRequest),
              R"({"type":"Varnel::Graph::LegacyAnalyzerActions::StartExport","filePath":"",)"
              R"("displayRadix":"Hexadecimal","exportIndex":0,)"
              R"("triggerTime":{"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0}})");

    LoadAnalyzers load;
    EXPECT_EQ(Testing::WriteMessage(*mRegistry, load),
              R"({"type":"Varnel::Graph::LegacyAnalyzerActions::LoadAnalyzers","paths":[]})");
    EXPECT_TRUE(RoundTrip(load)->mPaths.empty());

    SetAnalyzerSettings settings;
    EXPECT_EQ(Testing::WriteMessage(*mRegistry, settings),
              R"({"type":"Varnel::Graph::LegacyAnalyzerActions::SetAnalyzerSettings",)"
              R"("newSettings":[],"channelIndexToDataId":{}})");

    StopAnalysis stopAnalysis;
    EXPECT_EQ(Testing::WriteMessage(*mRegistry, stopAnalysis),
              R"({"type":"Varnel::Graph::LegacyAnalyzerActions::StopAnalysis"})");
    StopExport stopExport;
    EXPECT_EQ(Testing::WriteMessage(*mRegistry, stopExport),
              R"({"type":"Varnel::Graph::LegacyAnalyzerActions::StopExport"})");
}

// An unordered map gives no fixed order of its entries, so the written members are looked up by
// key instead of comparing the whole text. The integer key 0 becomes the member name "0", and its
// data id becomes an object with a "value" member.
TEST_F(LegacyAnalyzerActionsTest, ChannelMapIsKeyedByDecimalIndex) {
    SetAnalyzerSettings settings;
    settings.mNewSettings = {LegacyAnalyzer::ChannelValue{1}, LegacyAnalyzer::ChannelValue{0}};
    settings.mChannelIndexToDataId = {{0, DataId("digital-4")}, {1, DataId("digital-2")}};
    const std::string json = Testing::WriteMessage(*mRegistry, settings);
    const rapidjson::Document document = Testing::ParseJson(json);
    const auto& map = document["channelIndexToDataId"];
    ASSERT_TRUE(map.IsObject());
    EXPECT_EQ(map.MemberCount(), 2u);
    EXPECT_STREQ(map["0"]["value"].GetString(), "digital-4");
    EXPECT_STREQ(map["1"]["value"].GetString(), "digital-2");

    // The way back must turn the member names into integers again and keep the order of the
    // settings list, 1 before 0.
    auto read = RoundTrip(settings);
    EXPECT_EQ(read->mChannelIndexToDataId, settings.mChannelIndexToDataId);
    EXPECT_EQ(read->mNewSettings, settings.mNewSettings);
}

// Keys are converted as decimal numbers and not kept as text, so different spellings can meet in
// one entry: "7" and "007" both give 7, and the later "b" replaces "a". A leading zero does not
// switch to octal.
TEST_F(LegacyAnalyzerActionsTest, ChannelMapKeysFollowDecimalConversion) {
    struct Case {
        const char* mName;
        const char* mMap;
        std::unordered_map<int32_t, DataId> mExpected;
    };
    const std::vector<Case> cases = {
        {"empty", "{}", {}},
        {"negative key", R"({"-1":{"value":"a"}})", {{-1, DataId("a")}}},
        {"leading zeros", R"({"007":{"value":"a"}})", {{7, DataId("a")}}},
        {"same key twice keeps the later",
         R"({"7":{"value":"a"},"007":{"value":"b"}})",
         {{7, DataId("b")}}},
        {"largest key", R"({"2147483647":{"value":"a"}})", {{2147483647, DataId("a")}}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        // Each map text is set between a fixed head and a closing brace; "{}" gives a message that
        // ends in "channelIndexToDataId":{}}.
        auto read = Testing::ReadMessage(
            *mRegistry,
            std::string(R"({"type":"Varnel::Graph::LegacyAnalyzerActions::SetAnalyzerSettings",)"
                        R"("newSettings":[],"channelIndexToDataId":)") +
                testCase.mMap + "}");
        auto* settings = dynamic_cast<SetAnalyzerSettings*>(read.get());
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(settings->mChannelIndexToDataId, testCase.mExpected);
    }
}

TEST_F(LegacyAnalyzerActionsTest, MalformedMessagesNameTheFault) {
    // Leaves the JSON object open; each case appends the remaining members and the closing brace.
    const std::string settingsPrefix =
        R"({"type":"Varnel::Graph::LegacyAnalyzerActions::SetAnalyzerSettings",)";
    struct Case {
        const char* mName;
        std::string mJson;
        Failure mExpected;
    };
    // A missing list or map gives the same text as one of the wrong kind, while a missing scalar
    // has its own message. A missing time is reported as a missing int64_t, so the failure comes
    // from a member inside the time and not from the time as a whole. The key 2147483648 is one
    // above the largest int32_t and must be refused, not wrapped to a negative index.
    const std::vector<Case> cases = {
        {"map as array", settingsPrefix + R"("newSettings":[],"channelIndexToDataId":[]})",
         VarnelError("json value is not a map")},
        {"map missing", settingsPrefix + R"("newSettings":[]})",
         VarnelError("json value is not a map")},
        {"key without digits",
         settingsPrefix + R"("newSettings":[],"channelIndexToDataId":{"x1":{"value":"a"}}})",
         {Failure::Kind::InvalidArgument, "invalid stol argument"}},
        {"key beyond 32 bits",
         settingsPrefix +
             R"("newSettings":[],"channelIndexToDataId":{"2147483648":{"value":"a"}}})",
         {Failure::Kind::OutOfRange, "stol argument out of range"}},
        {"data id without value",
         settingsPrefix + R"("newSettings":[],"channelIndexToDataId":{"0":{}}})",
         MissingValue<std::string>()},
        {"settings not an array", settingsPrefix + R"("newSettings":{},"channelIndexToDataId":{}})",
         VarnelError("json value is not an array")},
        {"setting with unknown tag",
         settingsPrefix +
             R"("newSettings":[{"type":"Number","value":1}],"channelIndexToDataId":{}})",
         VarnelError("all variant options failed to parse")},
        {"unknown radix",
         R"({"type":"Varnel::Graph::LegacyAnalyzerActions::StartExport","filePath":"",)"
         R"("displayRadix":"Octal","exportIndex":0,)"
         R"("triggerTime":{"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0}})",
         RuntimeError("No such value")},
        {"trigger time missing",
         R"({"type":"Varnel::Graph::LegacyAnalyzerActions::StartExport","filePath":"",)"
         R"("displayRadix":"Ascii","exportIndex":0})",
         MissingValue<int64_t>()},
        {"starting time missing",
         R"({"type":"Varnel::Graph::LegacyAnalyzerActions::StartAnalysis","publishFramesV2":true})",
         MissingValue<int64_t>()},
        {"plug-in missing",
         R"({"type":"Varnel::Graph::LegacyAnalyzerActions::SelectAnalyzer","analyzerId":"1"})",
         MissingValue<std::string>()},
        {"path list element not text",
         R"({"type":"Varnel::Graph::LegacyAnalyzerActions::LoadAnalyzers","paths":["/a",2]})",
         Testing::WrongKind<std::string>("Number")},
        {"failed plug-ins missing",
         R"({"type":"Varnel::Graph::LegacyAnalyzerActions::LoadAnalyzersResult",)"
         R"("analyzerPlugins":[]})",
         VarnelError("json value is not an array")},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        // The message read is discarded, since only the failure counts; a call that succeeds would
        // not match the expected failure either.
        EXPECT_EQ(CaptureFailure([&] { (void)Testing::ReadMessage(*mRegistry, testCase.mJson); }),
                  testCase.mExpected);
    }
}

// Only the failed list is filled, so the empty plug-in list must survive beside it.
TEST_F(LegacyAnalyzerActionsTest, LoadResultCarriesFailedPathsAsText) {
    LoadAnalyzersResult result;
    result.mFailedAnalyzerPlugins = {{"/no/such/dir", "Path does not exist"}};
    auto read = RoundTrip(result);
    EXPECT_TRUE(read->mAnalyzerPlugins.empty());
    EXPECT_EQ(read->mFailedAnalyzerPlugins, result.mFailedAnalyzerPlugins);
}

TEST_F(LegacyAnalyzerActionsTest, ExportMembersRoundTrip) {
    StartExport exportRequest;
    // The two escapes are the UTF-8 bytes of one accented letter. The second escape ends at the
    // "x" only because that is no hex digit; a letter from a to f there would be taken into the
    // number.
    exportRequest.mFilePath = "/tmp/\xC3\xA9xport.csv";
    exportRequest.mDisplayRadix = LegacyAnalyzer::DisplayRadix::Binary;
    exportRequest.mExportIndex = -2;
    // The milliseconds exceed 32 bits, and 0.75 is exact in binary, so comparing with == is sound
    // after the trip through text.
    exportRequest.mTriggerTime = GraphTime(1700000000000, 0.75);
    auto read = RoundTrip(exportRequest);
    EXPECT_EQ(read->mFilePath, exportRequest.mFilePath);
    EXPECT_EQ(read->mDisplayRadix, LegacyAnalyzer::DisplayRadix::Binary);
    EXPECT_EQ(read->mExportIndex, -2);
    EXPECT_EQ(read->mTriggerTime.mUnixTimeMilliseconds, 1700000000000);
    EXPECT_EQ(read->mTriggerTime.mFractionalMilliseconds, 0.75);
}

} // namespace
} // namespace Varnel::Graph::LegacyAnalyzerActions
