/*
 * Runs digital trigger nodes inside a real graph to check edge triggers with level conditions,
 * pulse width limits, re-arming and disabled settings. The fixture wires a node's channels and
 * settings to graph inputs and its output to the shared "results" output, whose callback files
 * trigger times under the node's pipe index. A test adds a node, sends settings and sampling
 * configurations one at a time through Handled, pushes runs of samples, then polls results or
 * state until they arrive. The callback and the polling test share mResults.
 */
#include "digital_trigger_node/digital_trigger_node.h"

#include "node_test_fixture.h"

#include "digital_data_testing/digital_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace Varnel::Graph {
namespace {

using Testing::MakeDigitalData;
using Varnel::Testing::WaitUntil;
constexpr auto L = Digital::BitState::Low;
constexpr auto H = Digital::BitState::High;

const GraphTime kStart{1'700'000'000'000, 0.0};

// `required` is pasted in as raw JSON, so it must be a complete object: {"1":"High"} demands that
// channel 1 is high at the edge, {} demands nothing.
std::string EdgeSettings(bool enabled, const std::string& required)
{
    return R"({"type":"Varnel::Graph::DigitalTriggerSettingsData","id":0,"enabled":)" +
           std::string(enabled ? "true" : "false") +
           R"(,"trigger":{"type":"EdgeTrigger","edgeChannel":0,"edgeType":"Rising","bitStatesRequiredDuringEdge":)" +
           required + "}}";
}

// Drives DigitalTriggerNodes through graph input ports "<name>.in<channel>"
// and "<name>.settings"; results arrive on graph output "results", one pipe
// index per node.
class DigitalTriggerNodeTest : public ::testing::Test {
protected:
    DigitalTriggerNodeTest()
    {
        mEnvironment.mGraph->SetGraphOutputCallback(
            [this](const std::string&, uint64_t index, std::shared_ptr<const Data> data) {
                if (auto result = std::dynamic_pointer_cast<const DigitalTriggerResultData>(data)) {
                    std::lock_guard lock(mMutex);
                    // Rounds to whole nanoseconds before converting to microseconds, so the tests
                    // can compare doubles exactly: 0.020 s becomes 20000000 ns, then 20000.
                    mResults[index].push_back(std::round((result->mTriggerTime - kStart) * 1e9) / 1e3);
                }
            });
    }

    // Node id 0 in AddPipe stands for the graph's own ports. The pipe index on "results" is taken
    // from mNextOutput and remembered in mOutputs, which lets Results find what the callback
    // stored under that index.
    uint64_t AddTriggerNode(const std::string& name, int channels)
    {
        Graph& graph = *mEnvironment.mGraph;
        const uint64_t node = graph.AddNode(name, "Varnel::Graph::DigitalTriggerNode");
        for (int channel = 0; channel < channels; ++channel) {
            graph.AddPipe(0, name + ".in" + std::to_string(channel), 0, node, "in", channel);
        }
        graph.AddPipe(0, name + ".settings", 0, node, "settings", 0);
        graph.AddPipe(node, "out", 0, 0, "results", mNextOutput);
        mOutputs[node] = mNextOutput++;
        return node;
    }

    // Runs `push` and waits until the node has handled it (its state version
    // moves): records on different pipes are not ordered among each other.
    void Handled(uint64_t node, const std::function<void()>& push)
    {
        // Must be read before the push; read afterwards, it could already include the change and
        // the wait would then run out.
        const uint64_t version = mEnvironment.mGraph->GetNodeState(node).version;
        push();
        ASSERT_TRUE(WaitUntil([&] { return mEnvironment.mGraph->GetNodeState(node).version > version; }));
    }

    // Channels start at kStart, so sample n lies n / rate seconds after it: at 1000 Hz sample 20
    // is at 20 ms.
    void Configure(const std::string& name, int channel, double rate)
    {
        mEnvironment.mGraph->PushInput(name + ".in" + std::to_string(channel), 0,
                                       std::make_shared<SamplingConfigurationData>(SamplingConfiguration{rate, kStart}));
    }

    // Run lengths alternate in level, beginning with `level`: Low with {5, 5, 10} is 5 low, 5 high
    // and 10 low samples. No time is passed; a chunk continues where the channel's previous one
    // ended.
    void Push(const std::string& name, int channel, Digital::BitState level, const std::vector<int64_t>& runs)
    {
        mEnvironment.mGraph->PushInput(name + ".in" + std::to_string(channel), 0,
                                       std::make_shared<DigitalData>(MakeDigitalData(runs, level)));
    }

    void Settings(const std::string& name, const std::string& json)
    {
        auto object = Varnel::Testing::ReadMessage(mEnvironment.mRegistry, json);
        std::shared_ptr<const Data> data(dynamic_cast<Data*>(object.release()));
        ASSERT_NE(data, nullptr);
        mEnvironment.mGraph->PushInput(name + ".settings", 0, data);
    }

    // Result times of `node`, in microseconds after kStart.
    std::vector<double> Results(uint64_t node)
    {
        std::lock_guard lock(mMutex);
        // A node without results gets an empty list; a node not made by AddTriggerNode makes at()
        // throw.
        return mResults[mOutputs.at(node)];
    }

    std::shared_ptr<const DigitalTriggerState2> State(uint64_t node)
    {
        return mEnvironment.StateOf<DigitalTriggerState2>(node);
    }

    // A missing state or an unset received time counts as not there yet, so polling may start
    // before any data has arrived.
    bool WaitForReceived(uint64_t node, double seconds)
    {
        return WaitUntil([&] {
            auto state = State(node);
            return state && state->mLatestTimeReceived && *state->mLatestTimeReceived >= kStart + seconds;
        });
    }

    Testing::NodeTestEnvironment mEnvironment;
    std::mutex mMutex;  // guards mResults
    std::map<uint64_t, std::vector<double>> mResults;
    std::map<uint64_t, uint64_t> mOutputs;
    uint64_t mNextOutput = 0;
};

TEST_F(DigitalTriggerNodeTest, ReportsTheFirstEdgeWithItsConditionsThenWaitsForSettings)
{
    const uint64_t node = AddTriggerNode("edge", 2);
    // Data before the channel's sampling configuration is refused.
    Push("edge", 0, L, {5});
    Handled(node, [&] { Settings("edge", EdgeSettings(true, R"({"1":"High"})")); });
    Handled(node, [&] { Configure("edge", 0, 1000.0); });
    Handled(node, [&] { Configure("edge", 1, 1000.0); });
    // The condition is low at the first rising edge (5 ms), high at the
    // second, which is the first sample of a new chunk (20 ms).
    Push("edge", 1, L, {10, 20});
    Push("edge", 0, L, {5, 5, 10});
    Push("edge", 0, H, {5, 5});
    ASSERT_TRUE(WaitUntil([&] { return !Results(node).empty(); }));
    // The refused five samples took up no time: had they counted, channel 0 would run 5 ms later.
    EXPECT_EQ(Results(node), (std::vector<double>{20000}));

    // Triggered: received time moves on, processed time stays.
    ASSERT_TRUE(WaitForReceived(node, 0.030));
    const auto processed = State(node)->mLatestTimeProcessed;
    // These chunks cover 30 to 40 ms and hold a rising edge at 35 ms with channel 1 high, which an
    // armed node would report.
    Push("edge", 0, L, {5, 5});
    Push("edge", 1, H, {10});
    ASSERT_TRUE(WaitForReceived(node, 0.040));
    EXPECT_EQ(State(node)->mLatestTimeProcessed, processed);

    // New settings re-arm without the old hit; the next edge is found.
    Handled(node, [&] { Settings("edge", EdgeSettings(true, R"({"1":"High"})")); });
    Push("edge", 0, L, {5, 5});
    Push("edge", 1, H, {10});
    ASSERT_TRUE(WaitUntil([&] { return Results(node).size() >= 2; }));
    // The second hit is 40 ms plus 5 low samples. The edge at 35 ms is absent because it arrived
    // while the node was still triggered.
    EXPECT_EQ(Results(node), (std::vector<double>{20000, 45000}));
    // 60 characters cover the type name and the start of the first field's name, so the check does
    // not depend on time values.
    EXPECT_EQ(mEnvironment.StateJson(node).substr(0, 60),
              R"({"type":"Varnel::Graph::DigitalTriggerState2","latestTimePro)");
}

TEST_F(DigitalTriggerNodeTest, PulseWidthsAndDisabledSettings)
{
    // 1 to 2 microseconds at 10 MHz: 10 to 19 samples.
    const std::string pulse =
        R"({"type":"Varnel::Graph::DigitalTriggerSettingsData","id":0,"enabled":true,"trigger":{"type":"PulseTrigger",)"
        R"("pulseChannel":0,"pulseType":"Positive","durationRange":{"begin":0.000001,"end":0.000002},)"
        R"("bitStatesRequiredDuringPulse":{}}})";
    struct Case {
        std::string name;
        std::string settings;
        std::vector<std::vector<int64_t>> chunks;  // each starts low
        std::vector<double> expected;              // microseconds
    };
    // A sample lasts 0.1 microseconds and the pulses begin at sample 10, so a match is reported as
    // 1.0, the start of the pulse and not its end at 2.0 or later. Width 20 lasts exactly 2.0
    // microseconds and is already outside the range.
    const std::vector<Case> cases = {
        {"width 9", pulse, {{10, 9, 11}}, {}},
        {"width 10", pulse, {{10, 10, 10}}, {1.0}},
        {"width 19, its end in a later chunk", pulse, {{10, 10}}, {1.0}},
        {"width 20", pulse, {{10, 20, 10}}, {}},
        {"disabled", EdgeSettings(false, "{}"), {{10, 10, 10}}, {}},
    };
    std::vector<uint64_t> nodes;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "pulse" + std::to_string(i);
        nodes.push_back(AddTriggerNode(name, 1));
        Handled(nodes.back(), [&] { Settings(name, cases[i].settings); });
        Handled(nodes.back(), [&] { Configure(name, 0, 1e7); });
        for (const auto& runs : cases[i].chunks) {
            Push(name, 0, L, runs);
        }
    }
    // The open pulse of case 2 ends after 19 samples.
    Push("pulse2", 0, H, {9, 10});
    ASSERT_TRUE(WaitUntil([&] { return !Results(nodes[1]).empty(); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The shortest inputs end at 3.0 microseconds. Case 2 has only 2.0 before its second
        // chunk, so passing 2.9 shows that chunk has arrived too.
        ASSERT_TRUE(WaitForReceived(nodes[i], 2.9e-6));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Holds at once where no result is expected; for those cases the wait for received data
        // above keeps the comparison from running before the input is in.
        ASSERT_TRUE(WaitUntil([&] { return Results(nodes[i]).size() >= cases[i].expected.size(); }));
        EXPECT_EQ(Results(nodes[i]), cases[i].expected);
    }
    // Disabled: nothing was searched.
    EXPECT_EQ(State(nodes[4])->mLatestTimeProcessed, kStart);
}

} // namespace
} // namespace Varnel::Graph
