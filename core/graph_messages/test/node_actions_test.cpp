#include "message_registry.h"
#include "test_support/json_test_util.h"

#include "graph_messages/legacy_analyzer_actions.h"
#include "graph_messages/node_actions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::CaptureFailure;
using Testing::Failure;
using Testing::MissingValue;
using Testing::WrongKind;

class NodeActionsTest : public ::testing::Test {
protected:
    std::unique_ptr<JsonConverterRegistry> mRegistry = Testing::MakeMessageRegistry();
};

TEST_F(NodeActionsTest, DefaultsAreWrittenAsTheyStart) {
    StoreActions::SetWriteAllowed writeAllowed;
    EXPECT_EQ(Testing::WriteMessage(*mRegistry, writeAllowed),
              R"({"type":"Varnel::Graph::StoreActions::SetWriteAllowed","writeAllowed":true})");
    StoreActions::SetDiscardData discard;
    EXPECT_EQ(Testing::WriteMessage(*mRegistry, discard),
              R"({"type":"Varnel::Graph::StoreActions::SetDiscardData"})");
    NodeActions::StartSerialization save;
    EXPECT_EQ(Testing::WriteMessage(*mRegistry, save),
              R"({"type":"Varnel::Graph::NodeActions::StartSerialization","path":""})");
}

TEST_F(NodeActionsTest, PathOutsideAsciiSurvivesARoundTrip) {
    NodeActions::StartDeserialization load;
    load.mPath = std::filesystem::path("/tmp/Messdaten \xC3\xA4\xE2\x82\xAC/\xE6\x95\xB0.bin");
    auto read = Testing::ReadMessage(*mRegistry, Testing::WriteMessage(*mRegistry, load));
    auto* readLoad = dynamic_cast<NodeActions::StartDeserialization*>(read.get());
    ASSERT_NE(readLoad, nullptr);
    EXPECT_EQ(readLoad->mPath, load.mPath);
    // Copies are what the stores hand to their threads.
    NodeActions::StartDeserialization copy = *readLoad;
    EXPECT_EQ(copy.mPath, load.mPath);
    EXPECT_EQ(copy.GetTypeId(), NodeActions::StartDeserialization::TypeName());
}

TEST_F(NodeActionsTest, DiscardBoundsReadBackIndependently) {
    auto read = Testing::ReadMessage(
        *mRegistry, R"({"type":"Varnel::Graph::StoreActions::SetDiscardData","begin":null,)"
                    R"("end":{"unixTimeMilliseconds":5,"fractionalMilliseconds":0.5}})");
    auto* discard = dynamic_cast<StoreActions::SetDiscardData*>(read.get());
    ASSERT_NE(discard, nullptr);
    EXPECT_FALSE(discard->mBegin.has_value());
    ASSERT_TRUE(discard->mEnd.has_value());
    EXPECT_EQ(*discard->mEnd, GraphTime(5, 0.5));
}

TEST_F(NodeActionsTest, RefusesMalformedMembers) {
    struct Case {
        const char* mName;
        const char* mJson;
        Failure mExpected;
    };
    const std::vector<Case> cases = {
        {"write allowed as number",
         R"({"type":"Varnel::Graph::StoreActions::SetWriteAllowed","writeAllowed":1})",
         WrongKind<bool>("Number")},
        {"write allowed missing", R"({"type":"Varnel::Graph::StoreActions::SetWriteAllowed"})",
         MissingValue<bool>()},
        {"begin as text",
         R"({"type":"Varnel::Graph::StoreActions::SetDiscardData","begin":"soon"})",
         MissingValue<int64_t>()},
        {"end without fraction",
         R"({"type":"Varnel::Graph::StoreActions::SetDiscardData",)"
         R"("end":{"unixTimeMilliseconds":5}})",
         Testing::VarnelError("json value is not present for IsRapidJsonType<double>")},
        {"path as number", R"({"type":"Varnel::Graph::NodeActions::StartSerialization","path":3})",
         WrongKind<std::string>("Number")},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        EXPECT_EQ(CaptureFailure([&] { (void)Testing::ReadMessage(*mRegistry, testCase.mJson); }),
                  testCase.mExpected);
    }
}

// Only a discard overtakes ordinary mail on a store's mailbox.
TEST(StoreActionsTest, OnlyDiscardIsPriorityMail) {
    struct Case {
        const char* mName;
        std::unique_ptr<KernelRequest> mRequest;
        bool mPriority;
    };
    std::vector<Case> cases;
    cases.push_back({"SetDiscardData", std::make_unique<StoreActions::SetDiscardData>(), true});
    cases.push_back({"SetWriteAllowed", std::make_unique<StoreActions::SetWriteAllowed>(), false});
    cases.push_back({"StartExecution", std::make_unique<NodeActions::StartExecution>(), false});
    cases.push_back({"StopExecution", std::make_unique<NodeActions::StopExecution>(), false});
    cases.push_back(
        {"StartSerialization", std::make_unique<NodeActions::StartSerialization>(), false});
    cases.push_back(
        {"StartDeserialization", std::make_unique<NodeActions::StartDeserialization>(), false});
    cases.push_back({"SleepRequest", std::make_unique<SleepRequest>(1), false});
    cases.push_back(
        {"StopAnalysis", std::make_unique<LegacyAnalyzerActions::StopAnalysis>(), false});
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        EXPECT_EQ(StoreActions::IsPriorityRequest(*testCase.mRequest), testCase.mPriority);
    }
}

} // namespace
} // namespace Varnel::Graph
