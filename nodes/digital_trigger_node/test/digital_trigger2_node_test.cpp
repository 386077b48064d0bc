#include "digital_trigger_node/digital_trigger2_node.h"

#include "node_test_fixture.h"

#include "digital_data_testing/digital_test_support.h"

#include "graph_messages/node_actions.h"
#include "test_support/scoped_env.h"
#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Varnel::Graph {
namespace {

using Testing::MakeDigitalData;
using Varnel::Testing::ScopedEnv;
using Varnel::Testing::WaitUntil;
constexpr auto L = Digital::BitState::Low;
constexpr auto H = Digital::BitState::High;
constexpr const char* kNodeType = "Varnel::Graph::DigitalTrigger2Node";

// 1000 samples per second: sample n lies n ms after kStart.
const GraphTime kStart{1'700'000'000'000, 0.0};

std::string Configuration(const std::string& type, const std::string& mode, uint64_t generation,
                          const std::string& conditions = "[]", const std::string& channel = "d0")
{
    return R"({"type":"Varnel::Graph::DigitalTrigger2NodeActions::SetConfiguration","configuration":{"enabled":true,)"
           R"("channelSource":{"value":")" + channel + R"("},"type":)" + type +
           R"(,"channelConditions":)" + conditions + R"(,"mode":")" + mode +
           R"(","holdoffSeconds":0,"realTimeoutSeconds":0.01,"autoTimeoutSeconds":0.01},"triggerGeneration":)" +
           std::to_string(generation) + "}";
}

const std::string kRising = R"({"type":"DigitalTriggerType_Edge","edgeType":"Rising"})";

class DigitalTrigger2NodeTest : public ::testing::Test {
protected:
    void Append(const std::string& id, Digital::BitState level, const std::vector<int64_t>& runs)
    {
        auto collection = mEnvironment.mManager->FindOrCreate_Digital(DataId(id));
        auto writer = collection->GetWriter();
        if (!collection->IsReady()) {
            writer.SetSamplingConfiguration({1000.0, kStart});
        }
        writer.PushBack(MakeDigitalData(runs, level));
    }

    // (ms after kStart, real) of every stored trigger.
    std::vector<std::pair<double, bool>> Stored()
    {
        std::vector<std::pair<double, bool>> triggers;
        const auto reader = mEnvironment.mTriggerApi->GetTriggerDataCollection()->GetReader();
        for (auto it = reader.Begin(); it != reader.End(); ++it) {
            const TriggerData& trigger = **it;
            EXPECT_EQ(trigger.mSourceType, TriggerSourceType::Digital);
            triggers.emplace_back(std::round((trigger.mTime - kStart) * 1e6) / 1e3, trigger.mIsReal);
        }
        return triggers;
    }

    bool WaitForStored(std::size_t count)
    {
        return WaitUntil([&] { return Stored().size() >= count; });
    }

    std::shared_ptr<const DigitalTrigger2State> State()
    {
        return mEnvironment.StateOf<DigitalTrigger2State>(mNode);
    }

    // Waits until the search has reached `ms` after kStart.
    bool WaitForProcessed(double ms)
    {
        return WaitUntil([&] {
            auto state = State();
            return state && state->mLatestTimeProcessed && *state->mLatestTimeProcessed >= kStart + ms / 1000.0;
        });
    }

    Testing::NodeTestEnvironment mEnvironment;
    uint64_t mNode = mEnvironment.mGraph->AddNode("trigger", kNodeType);
};

TEST_F(DigitalTrigger2NodeTest, FreshNodeHasNoRunner)
{
    EXPECT_EQ(mEnvironment.StateJson(mNode),
              R"({"type":"Varnel::Graph::DigitalTrigger2State","lastWorkWasCaughtUp":true})");
}

TEST_F(DigitalTrigger2NodeTest, RecordsTriggersInDataRecordedAfterTheConfiguration)
{
    Append("d0", L, {5, 5});  // an edge before the configuration is not searched
    mEnvironment.SendJson(mNode, Configuration(kRising, "Normal", 3));
    ASSERT_TRUE(WaitForProcessed(10));
    Append("d0", L, {10, 10, 10});
    ASSERT_TRUE(WaitForStored(1));
    ASSERT_TRUE(WaitForProcessed(40));
    EXPECT_EQ(Stored(), (std::vector<std::pair<double, bool>>{{20, true}}));
    EXPECT_NE(mEnvironment.StateJson(mNode).find(R"("lastWorkWasCaughtUp":true)"), std::string::npos);
}

TEST_F(DigitalTrigger2NodeTest, WaitsForChannelsThatAreNotReady)
{
    // The condition channel appears only later; nothing is searched before.
    Append("d0", L, {10});
    mEnvironment.SendJson(mNode, Configuration(kRising, "Normal", 1,
                                               R"([{"dataId":{"value":"c1"},"requiredState":true}])"));
    Append("d0", H, {10});
    Append("c1", H, {30});
    ASSERT_TRUE(WaitForProcessed(30));
    Append("d0", L, {20, 10});
    Append("c1", H, {20});
    ASSERT_TRUE(WaitForStored(1));
    EXPECT_EQ(Stored(), (std::vector<std::pair<double, bool>>{{40, true}}));
}

TEST_F(DigitalTrigger2NodeTest, ForcedTriggersAreRecordedAsNotReal)
{
    Append("d0", L, {10});
    mEnvironment.SendJson(mNode, Configuration(kRising, "Auto", 1));
    ASSERT_TRUE(WaitForProcessed(10));
    Append("d0", L, {25, 10});
    ASSERT_TRUE(WaitForStored(3));
    ASSERT_TRUE(WaitForProcessed(45));
    EXPECT_EQ(Stored(), (std::vector<std::pair<double, bool>>{{20, false}, {30, false}, {35, true}}));
}

TEST_F(DigitalTrigger2NodeTest, RefusesConfigurationsARunnerCannotFollow)
{
    struct Case {
        const char* name;
        std::string json;
        std::string error;
    };
    const Case cases[] = {
        {"trigger channel as condition",
         Configuration(kRising, "Normal", 1, R"([{"dataId":{"value":"d0"},"requiredState":true}])"),
         "The primary trigger channel cannot also be used as a condition channel"},
        {"repeated condition",
         Configuration(kRising, "Normal", 1,
                       R"([{"dataId":{"value":"c"},"requiredState":true},{"dataId":{"value":"c"},"requiredState":true}])"),
         "Condition channel DataId(c) is listed more than once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            mEnvironment.SendJson(mNode, c.json);
            ADD_FAILURE() << "accepted";
        } catch (const VarnelException& error) {
            EXPECT_EQ(std::string(error.what()).substr(0, c.error.size()), c.error);
        }
    }
    // Nothing was taken over: the node still searches with a valid configuration afterwards.
    Append("d0", L, {10});
    mEnvironment.SendJson(mNode, Configuration(kRising, "Normal", 1));
    ASSERT_TRUE(WaitForProcessed(10));
    Append("d0", L, {10, 10});
    ASSERT_TRUE(WaitForStored(1));
    EXPECT_EQ(Stored(), (std::vector<std::pair<double, bool>>{{20, true}}));
}

// A new configuration never searches before the point an earlier one reached.
TEST_F(DigitalTrigger2NodeTest, ReconfiguredSearchStartsNoEarlierThanBefore)
{
    Append("d0", L, {40});
    Append("d1", L, {10, 10});
    mEnvironment.SendJson(mNode, Configuration(kRising, "Normal", 1));
    ASSERT_TRUE(WaitForProcessed(40));
    mEnvironment.SendJson(mNode, Configuration(kRising, "Normal", 2, "[]", "d1"));
    ASSERT_TRUE(WaitForProcessed(40));
    Append("d1", L, {10, 10, 10, 10});
    ASSERT_TRUE(WaitForStored(1));
    ASSERT_TRUE(WaitForProcessed(60));
    EXPECT_EQ(Stored(), (std::vector<std::pair<double, bool>>{{50, true}}));
}

TEST_F(DigitalTrigger2NodeTest, StaleGenerationsAreNotRecordedAndTheSearchGoesOn)
{
    Append("d0", L, {10});
    mEnvironment.SendJson(mNode, Configuration(kRising, "Normal", 1));
    ASSERT_TRUE(WaitForProcessed(10));
    mEnvironment.mTriggerApi->SetSourceGeneration({2});
    Append("d0", H, {10});
    ASSERT_TRUE(WaitForProcessed(20));
    mEnvironment.SendJson(mNode, Configuration(kRising, "Normal", 2));
    ASSERT_TRUE(WaitForProcessed(20));
    Append("d0", L, {10, 10});
    ASSERT_TRUE(WaitForStored(1));
    EXPECT_EQ(Stored(), (std::vector<std::pair<double, bool>>{{30, true}}));
}

TEST_F(DigitalTrigger2NodeTest, StopExecutionEndsTheSearchForGood)
{
    Append("d0", L, {10});
    mEnvironment.SendJson(mNode, Configuration(kRising, "Normal", 1));
    ASSERT_TRUE(WaitForProcessed(10));
    mEnvironment.mGraph->SendRequestSync(mNode, NodeActions::StopExecution());
    mEnvironment.mGraph->SendRequestSync(mNode, NodeActions::StartExecution());
    mEnvironment.SendJson(mNode, Configuration(kRising, "Normal", 1));
    Append("d0", H, {10});
    // A second node over the same channel shows the data was searchable.
    const uint64_t other = mEnvironment.mGraph->AddNode("other", kNodeType);
    mEnvironment.SendJson(other, Configuration(kRising, "Normal", 1));
    ASSERT_TRUE(WaitUntil([&] {
        auto state = mEnvironment.StateOf<DigitalTrigger2State>(other);
        return state && state->mLatestTimeProcessed.has_value();
    }));
    Append("d0", L, {10, 10});
    ASSERT_TRUE(WaitForStored(1));
    ASSERT_TRUE(WaitUntil([&] {
        auto state = mEnvironment.StateOf<DigitalTrigger2State>(other);
        return state && state->mLatestTimeProcessed && *state->mLatestTimeProcessed >= kStart + 0.04;
    }));
    EXPECT_EQ(Stored(), (std::vector<std::pair<double, bool>>{{30, true}}));
    EXPECT_FALSE(State()->mLatestTimeProcessed.has_value());
}

TEST_F(DigitalTrigger2NodeTest, EnvironmentOffsetsTriggersAndSimulatesDelay)
{
    {
        ScopedEnv offset("VARNEL_DIGITAL_TRIGGER_OFFSET", " -0.5xyz");
        ScopedEnv delay("VARNEL_DIGITAL_TRIGGER_PROCESSING_DELAY", "1");
        mNode = mEnvironment.mGraph->AddNode("offset", kNodeType);
    }
    Append("d0", L, {10});
    mEnvironment.SendJson(mNode, Configuration(kRising, "Normal", 1));
    ASSERT_TRUE(WaitUntil([&] { return State()->mLatestTimeProcessed.has_value(); }));
    const GraphTime reference = *State()->mLatestTimeProcessed;
    Append("d0", L, {10000, 10});
    ASSERT_TRUE(WaitForStored(1));
    EXPECT_EQ(Stored(), (std::vector<std::pair<double, bool>>{{10010 - 500, true}}));
    // 10 s further on, the state reports 8 s past the first report, never caught up.
    ASSERT_TRUE(WaitUntil([&] { return *State()->mLatestTimeProcessed >= reference + 8.0 - 0.002; }));
    EXPECT_FALSE(State()->mLastWorkWasCaughtUp);

    for (const auto& [text, message] : {std::pair{"abc", "invalid stod argument"}, std::pair{"1e999", "stod argument out of range"}}) {
        ScopedEnv bad("VARNEL_DIGITAL_TRIGGER_OFFSET", text);
        try {
            (void)mEnvironment.mGraph->AddNode("bad", kNodeType);
            ADD_FAILURE() << text;
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

} // namespace
} // namespace Varnel::Graph
