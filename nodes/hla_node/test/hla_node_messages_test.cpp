/*
 * Checks the JSON form of the node's state and of its two action messages, in both directions.
 * Written texts are compared with canonicalised literals or read back, while hand-written JSON
 * goes through ReadWithConverter to see which object or failure comes out. Both directions share
 * kDefaultState: it is the expected output for a default state, and StateWith splices extra
 * members into it for the reading cases. The last test pins the order and type ids of the
 * converters.
 */
#include "hla_node/hla_node_messages.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using HlaNodeActions::LoadAnalyzer;
using HlaNodeActions::SetSettings;
using Testing::Canonical;
using Testing::CaptureFailure;
using Testing::Failure;
using Testing::ReadWithConverter;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteWithConverter;

// The optional members mError, mErrorMessage, mErrorTraceback, mCapabilities and mConfiguration
// have no entry here, not even a null one. StateWith searches this text for the entryPoint member,
// so its spelling and the comma right after it must stay.
constexpr const char* kDefaultState = R"({"type":"Varnel::Graph::HlaNodeState","rootPath":"",
    "entryPoint":"","isAnalyzing":false,
    "processedInterval":{"begin":{"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0},
                         "end":{"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0}},
    "analysisDone":false,
    "intervalAvailableForProcessing":{"begin":{"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0},
                                      "end":{"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0}},
    "framesAnalyzed":0,"namedPipeIdentifier":""})";

// The default state's JSON with `members` (text such as ,"error":null)
// inserted after "/entryPoint".
std::string StateWith(const std::string& members)
{
    std::string text = kDefaultState;
    const std::string anchor = R"("entryPoint":"",)";
    // The -1 puts the insertion point between the empty string and its comma, which is why
    // `members` must begin with a comma and not end with one. With ,"error":null the text becomes
    // "entryPoint":"","error":null,"isAnalyzing":false, and an empty `members` leaves it
    // unchanged.
    text.insert(text.find(anchor) + anchor.size() - 1, members);
    return text;
}

TEST(HlaNodeMessagesTest, DefaultStateLeavesTheOptionalMembersOut)
{
    HlaNodeState state;
    EXPECT_EQ(WriteWithConverter(state), Canonical(kDefaultState));
}

// Every member written and read back; mUpdateCount is not transferred.
TEST(HlaNodeMessagesTest, FullStateRoundTripsWithoutItsUpdateCount)
{
    HlaNodeState state;
    // Non-zero, so that the 0 expected after reading differs from what was set here.
    state.mUpdateCount = 41;
    state.mRootPath = std::filesystem::path(u8"/ext/\u00e9t\u00e9");
    state.mEntryPoint = "pkg.mod.Cls";
    state.mError = HighLevelAnalyzer::ErrorType::ObjectCreationError;
    state.mErrorMessage = "ValueError('x')";
    state.mErrorTraceback = std::vector<std::string>{"line 1", "line 2"};
    state.mCapabilities = HlaAnalyzerCapabilities{{{"n", HlaSettingDescriptor{"n", "N", HlaStringSetting{}}}}};
    state.mConfiguration = HlaAnalyzerConfiguration{{{"t", HlaResultType{"t", "{{data.x}}"}}}};
    state.mIsAnalyzing = true;
    state.mProcessedInterval = GraphInterval{GraphTime(5, 0.25), GraphTime(9, 0.5)};
    state.mAnalysisDone = true;
    state.mIntervalAvailableForProcessing = GraphInterval{GraphTime(5, 0.25), GraphTime(12, 0.0)};
    state.mFramesAnalyzed = -3;
    state.mNamedPipeIdentifier = "VarnelHla-17";

    const std::string text = WriteWithConverter(state);
    EXPECT_NE(text.find(R"("error":"ObjectCreationError")"), std::string::npos) << text;
    EXPECT_NE(text.find("\xc3\xa9t\xc3\xa9"), std::string::npos) << "UTF-8 path: " << text;
    const auto read = ReadWithConverter<HlaNodeState>(text);
    EXPECT_EQ(read->mUpdateCount, 0u);
    EXPECT_EQ(read->mRootPath, state.mRootPath);
    EXPECT_EQ(read->mError, state.mError);
    EXPECT_EQ(read->mErrorTraceback, state.mErrorTraceback);
    EXPECT_EQ(read->mFramesAnalyzed, -3);
    EXPECT_EQ(read->mProcessedInterval, state.mProcessedInterval);
    // Writing the read state again covers the members not compared one by one above, such as the
    // capabilities, the configuration and the pipe identifier: one lost while reading would be
    // lacking in the second text.
    EXPECT_EQ(WriteWithConverter(*read), text);
}

// The reading rules of the state's optional members and of the settings map,
// as one table of JSON texts and what they read as (or how they fail).
TEST(HlaNodeMessagesTest, ReadingEdgeCases)
{
    struct Case {
        const char* name;
        std::function<void()> read;
        Failure expected;  // Kind::None: the read must succeed (and `read` checks it)
    };
    const auto state = [](const std::string& members) { return ReadWithConverter<HlaNodeState>(StateWith(members)); };
    // The deduced return type is a plain value, so the map is copied out and does not depend on
    // the message object it was read into.
    const auto settings = [](const std::string& object) {
        return ReadWithConverter<SetSettings>(R"({"type":"Varnel::Graph::HlaNodeActions::SetSettings","settings":)" +
                                              object + "}")
            ->mSettings;
    };
    // A missing optional member and an explicit null both read as unset, whereas an empty
    // traceback array stays set. Error names must match in case. A setting is text or a number: 5
    // becomes 5.0, "5" stays text, and a boolean, null, object or array fits neither and fails.
    // The settings map and the entry point are required. The last row also gives rootPath a
    // number, yet expects the type id error, so the tag has to be checked before the members.
    const std::vector<Case> cases = {
        {"no error member", [&] { EXPECT_FALSE(state("")->mError.has_value()); }, {}},
        {"null error", [&] { EXPECT_FALSE(state(R"(,"error":null)")->mError.has_value()); }, {}},
        {"error by name",
         [&] { EXPECT_EQ(state(R"(,"error":"ModuleLoadError")")->mError, HlaErrorType::ModuleLoadError); },
         {}},
        {"error name in lower case", [&] { (void)state(R"(,"error":"moduleloaderror")"); }, RuntimeError("No such value")},
        {"error as a number", [&] { (void)state(R"(,"error":1)"); }, Testing::WrongKind<std::string>("Number")},
        {"empty traceback stays set",
         [&] {
             const auto read = state(R"(,"errorTraceback":[])");
             ASSERT_TRUE(read->mErrorTraceback.has_value());
             EXPECT_TRUE(read->mErrorTraceback->empty());
         },
         {}},
        {"null traceback", [&] { EXPECT_FALSE(state(R"(,"errorTraceback":null)")->mErrorTraceback.has_value()); }, {}},
        {"traceback not an array", [&] { (void)state(R"(,"errorTraceback":"x")"); }, VarnelError("json value is not an array")},
        {"empty settings", [&] { EXPECT_TRUE(settings("{}").empty()); }, {}},
        {"integer setting reads as a number",
         [&] { EXPECT_EQ(settings(R"({"n":5})").at("n"), HlaSettingValue(5.0)); },
         {}},
        {"text setting", [&] { EXPECT_EQ(settings(R"({"n":"5"})").at("n"), HlaSettingValue(std::string("5"))); }, {}},
        {"a key with a slash is a plain member name",
         [&] { EXPECT_EQ(settings(R"({"a/b~c":1.5})").at("a/b~c"), HlaSettingValue(1.5)); },
         {}},
        {"a repeated member keeps the later value",
         [&] {
             const auto read = settings(R"({"n":1,"n":"two"})");
             EXPECT_EQ(read.size(), 1u);
             EXPECT_EQ(read.at("n"), HlaSettingValue(std::string("two")));
         },
         {}},
        {"boolean setting", [&] { (void)settings(R"({"n":true})"); }, VarnelError("all variant options failed to parse")},
        {"null setting", [&] { (void)settings(R"({"n":null})"); }, VarnelError("all variant options failed to parse")},
        {"object setting", [&] { (void)settings(R"({"n":{}})"); }, VarnelError("all variant options failed to parse")},
        {"array setting", [&] { (void)settings(R"({"n":[1]})"); }, VarnelError("all variant options failed to parse")},
        {"settings not an object", [&] { (void)settings("[]"); }, VarnelError("json value is not a map")},
        {"settings absent",
         [] { (void)ReadWithConverter<SetSettings>(R"({"type":"Varnel::Graph::HlaNodeActions::SetSettings"})"); },
         VarnelError("json value is not a map")},
        {"load without entry point",
         [] {
             (void)ReadWithConverter<LoadAnalyzer>(
                 R"({"type":"Varnel::Graph::HlaNodeActions::LoadAnalyzer","rootPath":"/x"})");
         },
         Testing::MissingValue<std::string>()},
        {"another record's type",
         [] {
             (void)ReadWithConverter<LoadAnalyzer>(
                 R"({"type":"Varnel::Graph::HlaNodeActions::SetSettings","rootPath":7})");
         },
         RuntimeError("serialization: incorrect type id. expected: Varnel::Graph::HlaNodeActions::LoadAnalyzer, "
                     "actual: Varnel::Graph::HlaNodeActions::SetSettings")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // CaptureFailure turns an exception into a value, so a row that throws does not stop the
        // rest. An ASSERT inside a row's lambda likewise leaves only that lambda.
        EXPECT_EQ(CaptureFailure(testCase.read), testCase.expected);
    }
}

TEST(HlaNodeMessagesTest, ActionsWriteTheirMembersAfterTheTag)
{
    LoadAnalyzer load;
    load.mRootPath = "/ext";
    load.mEntryPoint = "a.b.C";
    EXPECT_EQ(WriteWithConverter(load),
              Canonical(R"({"type":"Varnel::Graph::HlaNodeActions::LoadAnalyzer","rootPath":"/ext",
                            "entryPoint":"a.b.C"})"));

    // An empty map is still written as {}, and has to be, since the reader rejects a message
    // without settings as not being a map.
    SetSettings empty;
    EXPECT_EQ(WriteWithConverter(empty),
              Canonical(R"({"type":"Varnel::Graph::HlaNodeActions::SetSettings","settings":{}})"));

    SetSettings set;
    set.mSettings = {{"text", std::string("x")}, {"number", 2.5}};
    const auto read = ReadWithConverter<SetSettings>(WriteWithConverter(set));
    EXPECT_EQ(read->mSettings, set.mSettings);

    // JSON has no notation for NaN, so the writer must refuse it. Putting the value into the map
    // raises nothing; the failure comes from the write.
    set.mSettings["bad"] = std::nan("");
    EXPECT_EQ(CaptureFailure([&] { (void)WriteWithConverter(set); }),
              Testing::InvalidArgument("Setting values must be finite numbers"));
}

TEST(HlaNodeMessagesTest, ConvertersComeInTheNodeTypesOrder)
{
    const auto converters = GetHlaNodeConverters();
    ASSERT_EQ(converters.size(), 3u);
    EXPECT_EQ(converters[0]->GetTypeId(), HlaNodeState::TypeName());
    EXPECT_EQ(converters[1]->GetTypeId(), LoadAnalyzer::TypeName());
    EXPECT_EQ(converters[2]->GetTypeId(), SetSettings::TypeName());
    // The checks above compare with TypeName() and would follow a rename. The literal pins the
    // string itself, which is also the type tag in the JSON.
    EXPECT_EQ(*HlaNodeState().GetTypeId(), "Varnel::Graph::HlaNodeState");
}

} // namespace
} // namespace Varnel::Graph
