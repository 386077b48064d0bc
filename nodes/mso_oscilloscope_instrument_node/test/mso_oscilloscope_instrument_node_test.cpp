/*
 * Tests the scope node inside a graph, with a simulated MSO held by a device node. The fixture
 * binds the node, applies configurations and either lets the simulator produce data or hands
 * chunks to the node itself; the tests then look at the stored waveforms, the recorded triggers
 * and the published node state. Most helpers need Bind to have run, since it fills in the device
 * and instrument ids they use. Effects that arrive later are polled with WaitUntil, while refusals
 * are compared by their exact text.
 */
#include "mso_oscilloscope_instrument_node/mso_oscilloscope_instrument_node.h"

#include "mso_device_node_testing/mso_graph_test.h"

#include "kernel/convenience_kernel.h"
#include "mso_device/device/mso_device.h"
#include "mso_device/instruments/mso_oscilloscope_instrument.h"
#include "session/data_collection_manager.h"
#include "session/trigger_api.h"
#include "test_support/json_test_util.h"
#include "test_support/log_capture.h"
#include "test_support/scoped_env.h"
#include "test_support/wait.h"
#include "varnel_base/varnel_log.h"
#include "waveform_data_testing/waveform_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

namespace Varnel::Graph {
namespace {

using namespace Varnel::Testing;

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" is found three times in "aaaa".
std::size_t Occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class MsoOscilloscopeNodeTest : public MsoGraphTest {
protected:
    // The signal directory is set in the initializer list, so the variable is in place before the
    // body adds any node.
    MsoOscilloscopeNodeTest() : mSignals("VARNEL_MSO_SIMULATOR_SIGNALS", VARNEL_MSO_SIGNALS_SOURCE_DIR)
    {
        mData = mInjector.Get<DataCollectionManager>();
        mTriggers = std::make_shared<TriggerApi>(mData);
        // Registered before the nodes are added, so that the TriggerApi the tests push to and read
        // from is there for them to use.
        mInjector.Add(mTriggers);
        mDeviceNode = AddNode("mso", "Varnel::Graph::MsoDeviceNode");
        mNode = AddNode("scope", "Varnel::Graph::MsoOscilloscopeInstrumentNode");
    }

    std::string AcquireScopeJson(uint64_t id)
    {
        // The doubled braces are fmt's escape for literal ones, and only the last {} takes the id.
        return fmt::format(R"({{"type":"Varnel::Graph::AcquireOscilloscopeInstrumentRequest","instrumentId":{}}})", id);
    }
    // An MSO held by the device node, its API connected, the scope bound.
    void Bind()
    {
        // The order matters: without the API the node refuses to acquire, and without a device the
        // acquisition fails with NoDevice. The ASSERT macros return from Bind only, so a failure
        // here does not by itself stop the calling test.
        mApiConnection = mGraph->ConnectApi(mDeviceNode, mNode, 0);
        mMso = AddSimulatedMso(424242);
        ASSERT_NE(Send(mDeviceNode, AcquireJson(mMso)).find("NoError"), std::string::npos);
        mScopeId = MsoOf(mMso)->GetInstruments()[0]->mId;
        ASSERT_EQ(SendError(mNode, AcquireScopeJson(mScopeId)), "no error");
        // Channel 0 plays the default signal.
        const std::string answer = Send(
            mNode,
            R"({"type":"Varnel::Graph::SetChannelSimulatorConfigurationRequest","channelNumber":0,"configuration":{"csvPath":"default.csv"}})");
        ASSERT_NE(answer.find(R"("type":"Varnel::Graph::SetConfigurationResult")"), std::string::npos) << answer;
        // Channel numbers run from 0 to 3, so 4 is the first one out of range.
        EXPECT_EQ(SendError(mNode,
                            R"({"type":"Varnel::Graph::SetChannelSimulatorConfigurationRequest","channelNumber":4,"configuration":{}})"),
                  "Invalid simulator channel 4");
    }
    std::shared_ptr<MsoOscilloscopeInstrument> Scope()
    {
        // The cast gives null if the id belongs to another kind of instrument.
        return std::dynamic_pointer_cast<MsoOscilloscopeInstrument>(MsoOf(mMso)->GetInstrument(mScopeId));
    }
    // Applies `configuration`; returns the refusal or "no error".
    std::string Configure(const OscilloscopeConfiguration& configuration, bool software = false,
                          int64_t generation = 0, int64_t callId = 1)
    {
        // A new request is built for every call because ownership moves to the node. The defaults
        // describe a hardware-trigger setup of generation 0; tests that check call ids or
        // generations pass their own.
        auto request = std::make_unique<SetConfigurationRequest>();
        request->mConfiguration = configuration;
        request->mEnableSoftwareTriggers = software;
        request->mTriggerGeneration = generation;
        request->mConfigurationCallId = callId;
        return SendErrorOf(mNode, std::move(request));
    }
    // Hand-made chunks must carry this id as their producer tag, or the node does not accept them.
    uint32_t LatestConfigurationId() { return std::get<0>(Scope()->GetLatestConfiguration()); }

    MsoOscilloscopeState State()
    {
        // The result is a copy of the state at this moment, so a waiting loop has to call State()
        // again each time. If the node has no state of this type, a default one is returned.
        auto state = std::dynamic_pointer_cast<const MsoOscilloscopeState>(mGraph->GetNodeState(mNode).state);
        return state ? *state : MsoOscilloscopeState();
    }
    MsoOscilloscopeInstrumentNode* Node()
    {
        auto api = mGraph->GetApi<MsoOscilloscopeNodeApi>(mNode);
        // The lock covers only the reading of the pointer. The caller must not use the returned
        // node after it has been removed from the graph.
        std::lock_guard lock(api->mNode->mMutex);
        return api->mNode->mNode;
    }
    // Runs `fn` on the node's mailbox and waits for it.
    void OnMailbox(std::function<void(MsoOscilloscopeInstrumentNode&)> fn)
    {
        MsoOscilloscopeInstrumentNode* node = Node();
        // Waiting on the future means the function has finished when this returns, so a test can
        // check its direct effects at once.
        mGraph->SendRequestAsync(mNode, std::make_unique<CallFunctionRequest>([node, fn] { fn(*node); })).get();
    }
    // Hands `chunks` to the node as the bound instrument's delivery.
    void Deliver(std::vector<RawWaveformData> chunks)
    {
        auto batch = std::make_shared<VectorRawWaveformData>();
        batch->mWaveforms = std::move(chunks);
        // The binding generation is read on the mailbox, in the same step that uses it, so the
        // batch counts as coming from the current binding. The lambda holds the batch by shared
        // pointer, which keeps the chunks alive until then.
        OnMailbox([batch](MsoOscilloscopeInstrumentNode& node) {
            node.OnWaveformData(node.GetBindingGeneration(), batch);
        });
    }
    // Chunk `index` of `total` of a hardware-triggered waveform of channel 0,
    // 100 samples each, waveform w starting at sample 1000 x w.
    static RawWaveformData Chunk(uint64_t waveform, uint64_t index, uint64_t total, uint32_t configurationId,
                                 uint64_t callId = 1)
    {
        // Chunk 1 of waveform 2 starts at sample 2100. Up to ten chunks fit before the next
        // waveform's range begins, so waveforms delivered in rising order do not overlap.
        RawWaveformData chunk = Varnel::Graph::Testing::MakeChunk(waveform, index, total, static_cast<int64_t>(1000 * waveform + 100 * index),
                                          std::vector<int16_t>(100, 5), GraphTime(1'000'000, 0), std::nullopt);
        // The trigger sits at the first sample of chunk 0 and is the same for all chunks of a
        // waveform: 2000 for waveform 2.
        chunk.mTriggerSample = static_cast<int64_t>(1000 * waveform);
        chunk.mProducerTag = configurationId;
        chunk.mConfigurationCallId = callId;
        return chunk;
    }
    std::string WaveformSource(int channel) { return Scope()->GetDataSources().waveformDataSources.at(channel); }
    // The stored chunks of `channel`: {waveform id, trigger id}.
    std::vector<std::pair<uint64_t, uint64_t>> Stored(int channel)
    {
        std::vector<std::pair<uint64_t, uint64_t>> stored;
        // The collection is created if it does not exist yet, so asking before any data has
        // arrived gives an empty list.
        auto collection = mData->FindOrCreate_Waveform(DataId(WaveformSource(channel)));
        auto reader = collection->GetReader();
        for (auto chunk = reader.ChunkBegin(); chunk != reader.ChunkEnd(); ++chunk) {
            stored.emplace_back(chunk->mWaveformId, chunk->mTriggerId);
        }
        return stored;
    }
    std::vector<TriggerData> Triggers()
    {
        std::vector<TriggerData> triggers;
        auto reader = mTriggers->GetTriggerDataCollection()->GetReader();
        for (auto it = reader.Begin(); it != reader.End(); ++it) {
            // The triggers are copied out, so the returned list does not depend on the reader.
            triggers.push_back(**it);
        }
        return triggers;
    }

    // The simulator's signals (its default: a 1 kHz sine of 1 V amplitude).
    ScopedEnv mSignals;
    std::shared_ptr<DataCollectionManager> mData;
    std::shared_ptr<TriggerApi> mTriggers;
    uint64_t mDeviceNode = 0;
    uint64_t mNode = 0;
    // Kept so that a test can disconnect the API again.
    uint64_t mApiConnection = 0;
    // Set by Bind, or by the binding test itself, which goes through the same steps one by one.
    DeviceInstanceId mMso;
    uint8_t mScopeId = 0;
};

// Takes one node through its binding states in order: no API, unsuitable APIs, an API without a
// device, bad instrument ids, bound, rebound, released and disconnected. Each stage starts from
// the state the previous one left, so the steps cannot be reordered freely.
TEST_F(MsoOscilloscopeNodeTest, BindingAndItsRefusals)
{
    EXPECT_EQ(SendError(mNode, AcquireScopeJson(0)),
              "API must be set before AcquireOscilloscopeInstrumentRequest can be sent");
    EXPECT_EQ(State().mInstrumentAcquired, false);
    // Another index, or another node's API, is refused.
    (void)mGraph->ConnectApi(mDeviceNode, mNode, 1);
    const uint64_t other = AddNode("other", "Varnel::Graph::MsoOscilloscopeInstrumentNode");
    (void)mGraph->ConnectApi(other, mNode, 0);
    EXPECT_EQ(SendError(mNode, AcquireScopeJson(0)),
              "API must be set before AcquireOscilloscopeInstrumentRequest can be sent");
    mApiConnection = mGraph->ConnectApi(mDeviceNode, mNode, 0);
    // With a suitable API connected the refusal changes: the request now gets as far as the device
    // node, which holds no device yet.
    EXPECT_EQ(SendError(mNode, AcquireScopeJson(0)), "error accessing instrument. Error: NoDevice");

    mMso = AddSimulatedMso(424242);
    ASSERT_NE(Send(mDeviceNode, AcquireJson(mMso)).find("NoError"), std::string::npos);
    mScopeId = MsoOf(mMso)->GetInstruments()[0]->mId;
    EXPECT_EQ(SendError(mNode, AcquireScopeJson(200)), "error accessing instrument. Error: InvalidInstrumentId");
    // The digital probe supplies an id that exists but belongs to the wrong kind of instrument,
    // whereas 200 above matches no instrument at all.
    const auto cable = ParseJson(Send(
        mDeviceNode, R"({"type":"Varnel::Graph::AddSimulatedInstrumentRequest","portNumber":1,"instrumentType":"DigitalProbe"})"));
    EXPECT_EQ(SendError(mNode, AcquireScopeJson(cable["id"].GetUint())),
              "error accessing instrument. Error: InvalidInstrumentType");
    // The API and the device alone are not enough; configuring needs an acquired instrument.
    EXPECT_EQ(Configure(OscilloscopeConfiguration()), "instrument not set");

    const auto result = ParseJson(Send(mNode, AcquireScopeJson(mScopeId)));
    EXPECT_FALSE(result["error"].GetBool());
    EXPECT_TRUE(result.HasMember("configuration"));
    EXPECT_TRUE(WaitUntil([&] { return State().mInstrumentAcquired && State().mInstrumentId == mScopeId; }));
    // The same id again touches nothing and answers the stored configuration.
    EXPECT_EQ(SendError(mNode, AcquireScopeJson(mScopeId)), "no error");

    auto configure = std::make_unique<SetConfigurationRequest>();
    const std::string answer = AnswerJson(mGraph->SendRequestAsync(mNode, std::move(configure)).share());
    EXPECT_NE(answer.find(R"("analogState":{"channelStates":[)"), std::string::npos) << answer;
    EXPECT_TRUE(Node() != nullptr);
    EXPECT_TRUE(mGraph->GetApi<MsoOscilloscopeNodeApi>(mNode)->GetCurrentConfiguration().has_value());

    // Another id resets the binding first, and a failure keeps that reset.
    EXPECT_EQ(SendError(mNode, AcquireScopeJson(201)), "error accessing instrument. Error: InvalidInstrumentId");
    EXPECT_TRUE(WaitUntil([&] { return !State().mInstrumentAcquired && State().mInstrumentId == 0; }));
    EXPECT_EQ(Configure(OscilloscopeConfiguration()), "instrument not set");
    // The API's view follows the binding: the configuration it reported above is gone after the
    // failed switch.
    EXPECT_FALSE(mGraph->GetApi<MsoOscilloscopeNodeApi>(mNode)->GetCurrentConfiguration().has_value());

    // Released by the device node: unbound until bound again.
    ASSERT_EQ(SendError(mNode, AcquireScopeJson(mScopeId)), "no error");
    ASSERT_EQ(Send(mDeviceNode, R"({"type":"Varnel::Graph::ReleaseDeviceRequest"})"), "");
    EXPECT_TRUE(WaitUntil([&] { return !State().mInstrumentAcquired; }));
    EXPECT_EQ(Configure(OscilloscopeConfiguration()), "instrument not set");

    // The device node acquires the device again: the node binds again.
    ASSERT_NE(Send(mDeviceNode, AcquireJson(mMso)).find("NoError"), std::string::npos);
    // No new acquire request is sent here. The node has kept the instrument id over the release
    // and binds to it by itself.
    EXPECT_TRUE(WaitUntil([&] { return State().mInstrumentAcquired; }));
    EXPECT_EQ(Configure(OscilloscopeConfiguration()), "no error");

    // ClearApi(0) unbinds; another API index or a second API is refused.
    mGraph->DisconnectApi(mApiConnection);
    EXPECT_EQ(Configure(OscilloscopeConfiguration()), "instrument not set");
    EXPECT_EQ(SendError(mNode, AcquireScopeJson(mScopeId)),
              "API must be set before AcquireOscilloscopeInstrumentRequest can be sent");
}

// Follows hand-made chunks from delivery to storage, and covers the three reasons for dropping
// them: an outdated configuration id, a stale trigger generation and a break in the time order.
TEST_F(MsoOscilloscopeNodeTest, HardwareTriggeredWaveformsAreStoredWithOneTriggerEach)
{
    Bind();
    ASSERT_EQ(Configure(OscilloscopeConfiguration()), "no error");
    const uint32_t first = LatestConfigurationId();

    // Three chunks in two deliveries: one trigger, carried by all three.
    Deliver({Chunk(1, 0, 3, first), Chunk(1, 1, 3, first)});
    Deliver({Chunk(1, 2, 3, first)});
    ASSERT_TRUE(WaitUntil([&] { return Stored(0).size() == 3; }));
    std::vector<TriggerData> triggers = Triggers();
    ASSERT_EQ(triggers.size(), 1U);
    ASSERT_TRUE(std::holds_alternative<Waveform_DataAvailable>(triggers[0].mWaveform));
    EXPECT_EQ(std::get<Waveform_DataAvailable>(triggers[0].mWaveform).mWaveformId, 1U);
    // The third chunk came in a later delivery, so this also shows that the trigger id is
    // remembered between deliveries.
    for (const auto& [waveform, trigger] : Stored(0)) {
        EXPECT_EQ(trigger, triggers[0].mId);
    }

    // After 16 more configurations the first id is no longer accepted.
    std::vector<uint32_t> ids;
    // The call ids run from 2 to 17, which is why the API reports 17 as the last one further down.
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(Configure(OscilloscopeConfiguration(), false, 0, i + 2), "no error");
        ids.push_back(LatestConfigurationId());
    }
    // The node accepts the 16 latest configuration ids. `first` is now the 17th back, so waveform
    // 2 is dropped, while ids.front() is the oldest one still accepted. Three stored chunks become
    // five, and one trigger becomes three.
    Deliver({Chunk(2, 0, 1, first), Chunk(3, 0, 1, ids.front()), Chunk(4, 0, 1, ids.back())});
    ASSERT_TRUE(WaitUntil([&] { return Stored(0).size() == 5; }));
    EXPECT_EQ(Stored(0)[3].first, 3U);
    EXPECT_EQ(Stored(0)[4].first, 4U);
    EXPECT_EQ(Triggers().size(), 3U);
    // The chunks above carry call id 1 and were still stored, so acceptance goes by the
    // configuration id and not by the call id.
    EXPECT_EQ(mGraph->GetApi<MsoOscilloscopeNodeApi>(mNode)->GetLastConfigurationCallId(), 17U);

    // A raised generation refuses the next waveform once, with one line.
    LogCapture log;
    // The node is still configured with generation 0, so the trigger for waveform 5 is refused and
    // none of its chunks is stored.
    mTriggers->SetSourceGeneration(TriggerSourceGeneration{5});
    Deliver({Chunk(5, 0, 3, ids.back()), Chunk(5, 1, 3, ids.back()), Chunk(5, 2, 3, ids.back())});
    // Configuring with generation 5 catches up with the TriggerApi, and waveform 6 gets its
    // trigger again.
    ASSERT_EQ(Configure(OscilloscopeConfiguration(), false, 5, 20), "no error");
    const uint32_t current = LatestConfigurationId();
    Deliver({Chunk(6, 0, 1, current)});
    ASSERT_TRUE(WaitUntil([&] { return Stored(0).size() == 6; }));
    EXPECT_EQ(Stored(0)[5].first, 6U);
    // Waveform 5 had three chunks but gives one line: the refusal is remembered for the whole
    // waveform and not tried again for each chunk.
    EXPECT_EQ(Occurrences(log.Text(), "Oscilloscope trigger not recorded (stale generation or writes disabled)"), 1U);

    // A chunk that would break the collection's order is dropped with a warning.
    Deliver({Chunk(6, 0, 1, current)});
    OnMailbox([](MsoOscilloscopeInstrumentNode&) {});
    EXPECT_TRUE(WaitUntil([&] { return log.Text().find("Dropping waveform 6 chunk 0") != std::string::npos; }));
    EXPECT_EQ(Stored(0).size(), 6U);
}

// Checks that the two trigger kinds cannot be enabled together, and how a pushed trigger is
// recorded with software triggers off and on.
TEST_F(MsoOscilloscopeNodeTest, TriggerKindsExcludeEachOtherAndSoftwareTriggersRequestWaveforms)
{
    Bind();
    OscilloscopeConfiguration both;
    both.mTriggerConfiguration.mEnabled = true;
    EXPECT_EQ(Configure(both, true), "Cannot use BOTH software triggers and hardware triggers at the same time");
    // Still serving, and software triggers stayed off: a pushed trigger is
    // recorded at once without a waveform request.
    OscilloscopeConfiguration one;
    one.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    ASSERT_EQ(Configure(one, false), "no error");
    ASSERT_TRUE(mTriggers->PushTrigger({}, GraphTime::Now(), TriggerSourceType::Digital, true, std::nullopt));
    // No waiting is needed here: with software triggers off, PushTrigger has recorded the trigger
    // by the time it returns.
    EXPECT_EQ(Triggers().size(), 1U);

    ASSERT_EQ(Configure(one, true), "no error");
    const auto id = mTriggers->PushTrigger({}, GraphTime::Now(), TriggerSourceType::Digital, true, std::nullopt);
    ASSERT_TRUE(id);
    // With software triggers on, the record has to wait for the outcome of the waveform request,
    // so the test polls for it.
    ASSERT_TRUE(WaitUntil([&] {
        for (const TriggerData& trigger : Triggers()) {
            if (trigger.mId == *id) {
                return true;
            }
        }
        return false;
    }));
    // The trigger is looked up by its id because the list also holds the one pushed earlier. The
    // wait above has made sure that it is present, so the check inside the loop is reached.
    for (const TriggerData& trigger : Triggers()) {
        if (trigger.mId == *id) {
            EXPECT_TRUE(std::holds_alternative<Waveform_DataUnavailable>(trigger.mWaveform));
        }
    }
}

// Uses no hand-made chunks: the simulated device has to trigger, acquire and deliver by itself,
// for the analog and the digital side of channel 0.
TEST_F(MsoOscilloscopeNodeTest, TheSimulatedMsoFillsWaveformAndDigitalCollections)
{
    Bind();
    OscilloscopeConfiguration configuration;
    configuration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    configuration.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
    configuration.mTriggerConfiguration.mEnabled = true;
    ASSERT_EQ(Configure(configuration), "no error");
    const std::string digital = Scope()->GetDataSources().digitalDataSources.at(0);
    EXPECT_TRUE(WaitUntil([&] { return Stored(0).size() >= 2; }));
    EXPECT_TRUE(WaitUntil([&] {
        // Find_Digital does not create the collection, so the pointer may be null at first and is
        // tested before anything is read from it.
        auto collection = mData->Find_Digital(DataId(digital));
        return collection && collection->IsReady() && collection->GetReader().GetSampleInterval().mEnd > 0;
    }));
    EXPECT_GE(Triggers().size(), 1U);
}

// Covers the whole life of an auto scale: refused requests, a vertical run to its end, a run cut
// short by a configuration, and a full run that also measures the frequency.
TEST_F(MsoOscilloscopeNodeTest, AutoScaleRunsToItsResultAndRefusesOutsideRequests)
{
    // Leaving `horizontal` empty asks for a vertical scale; giving a channel asks for a full one.
    auto start = [](int64_t id, std::array<bool, 4> channels, std::optional<int32_t> horizontal = {}) {
        auto request = std::make_unique<StartAutoScaleRequest>();
        request->mAutoScaleId = id;
        request->mChannels = channels;
        request->mHorizontalScaleChannel = horizontal;
        return request;
    };
    EXPECT_EQ(SendErrorOf(mNode, start(1, {true, false, false, false})), "instrument not set");
    Bind();
    // Channel 4 does not exist and channel 1 exists but is not selected. Both must give the same
    // refusal, so the number has to be range-checked before it is used as an index.
    EXPECT_EQ(SendErrorOf(mNode, start(1, {true, false, false, false}, 4)),
              "Horizontal scale channel 4 is not one of the selected channels");
    EXPECT_EQ(SendErrorOf(mNode, start(1, {true, false, false, false}, 1)),
              "Horizontal scale channel 1 is not one of the selected channels");
    EXPECT_EQ(State().mScopeState, ScopeState::Normal);

    // Sent as JSON to cover the parsing as well. The horizontal channel is left out, so the run
    // must end in a VerticalScaleResult.
    ASSERT_EQ(Send(mNode, R"({"type":"Varnel::Graph::StartAutoScaleRequest","autoScaleId":7,"configuration":)" +
                              WriteJson(*std::make_unique<OscilloscopeConfiguration>()) +
                              R"(,"channels":[true,false,false,false]})"),
              "");
    EXPECT_TRUE(WaitUntil([&] { return State().mAutoScaleId == 7; }));
    EXPECT_EQ(SendErrorOf(mNode, start(8, {true, false, false, false})),
              "Cannot start auto scale while it is already active");
    ASSERT_TRUE(WaitUntil([&] { return State().mScopeState == ScopeState::AutoScaleDone; },
                          std::chrono::seconds(60)));
    const MsoOscilloscopeState done = State();
    ASSERT_TRUE(done.mAutoScaleResult.has_value());
    ASSERT_TRUE(std::holds_alternative<VerticalScaleResult>(*done.mAutoScaleResult));
    const auto& vertical = std::get<VerticalScaleResult>(*done.mAutoScaleResult);
    EXPECT_EQ(vertical.mChannels[0].mError, AutoScaleChannelError::NoError);
    EXPECT_EQ(vertical.mChannels[1].mError, AutoScaleChannelError::Disabled);
    // A sine of 1 V amplitude swings between about -1 and 1 V, so the 0.5 V limits leave room for
    // noise and sampling while still proving that the signal was seen.
    EXPECT_LT(vertical.mChannels[0].mMinVoltage, -0.5);
    EXPECT_GT(vertical.mChannels[0].mMaxVoltage, 0.5);
    // A finished run still counts as active. Its result stays in the state until a configuration
    // clears it, and only then can another run start.
    EXPECT_EQ(SendErrorOf(mNode, start(8, {true, false, false, false})),
              "Cannot start auto scale while it is already active");

    // A configuration ends the finished record, and one during a run ends
    // the run; a late auto-scale chunk is then dropped.
    ASSERT_EQ(Configure(OscilloscopeConfiguration()), "no error");
    EXPECT_TRUE(WaitUntil([&] { return State().mScopeState == ScopeState::Normal; }));
    ASSERT_EQ(SendErrorOf(mNode, start(10, {true, false, false, false})), "no error");
    EXPECT_TRUE(WaitUntil([&] { return State().mAutoScaleId == 10; }));
    LogCapture log;
    // The debug level is needed for the message checked below to reach the capture.
    ApplyLoggerSettings({{"device", LogLevels::Debug}});
    ASSERT_EQ(Configure(OscilloscopeConfiguration()), "no error");
    EXPECT_TRUE(WaitUntil([&] { return State().mScopeState == ScopeState::Normal && State().mAutoScaleId == 0; }));
    // The chunk carries the current configuration id, so it is not dropped as outdated; only its
    // call id marks it as belonging to an auto scale.
    Deliver({Chunk(1, 0, 1, LatestConfigurationId(), MsoConstants::AutoScaleCallId)});
    // Deliver returns after the node has handled the batch, so the log can be checked without
    // polling.
    EXPECT_NE(log.Text().find("Received auto-scale waveform while auto-scale was inactive"), std::string::npos);
    ApplyLoggerSettings({{"device", LogLevels::Info}});
    // The auto-scale runs so far have not put their own waveforms into the channel's collection
    // either.
    EXPECT_TRUE(Stored(0).empty());

    // Full scale on the simulator's 1 kHz signal.
    ASSERT_EQ(SendErrorOf(mNode, start(9, {true, false, false, false}, 0)), "no error");
    ASSERT_TRUE(WaitUntil([&] { return State().mScopeState == ScopeState::AutoScaleDone; },
                          std::chrono::seconds(60)));
    const MsoOscilloscopeState full = State();
    ASSERT_TRUE(full.mAutoScaleResult && std::holds_alternative<FullScaleResult>(*full.mAutoScaleResult));
    const auto& frequency = std::get<FullScaleResult>(*full.mAutoScaleResult).mFrequency;
    ASSERT_TRUE(frequency.has_value());
    // Accepts 950 to 1050 Hz, which is 5 percent either way.
    EXPECT_NEAR(*frequency, 1000.0, 50.0);
}

// The trigger callback left with the TriggerApi and the API outlive the node
// harmlessly.
TEST_F(MsoOscilloscopeNodeTest, TriggerCallbackAndApiNeverReachARemovedNode)
{
    Bind();
    ASSERT_EQ(Configure(OscilloscopeConfiguration(), true), "no error");
    // Fetched before the removal, because the test needs to hold the API after the node has left
    // the graph.
    auto api = mGraph->GetApi<MsoOscilloscopeNodeApi>(mNode);
    mGraph->RemoveNode(mNode);
    // The configuration above used call id 1, so a value of 0 shows that the API no longer has a
    // node behind it.
    ASSERT_TRUE(WaitUntil([&] { return api->GetLastConfigurationCallId() == 0; }));
    ASSERT_TRUE(mTriggers->PushTrigger({}, GraphTime::Now(), TriggerSourceType::Digital, true, std::nullopt));
    EXPECT_EQ(Triggers().size(), 1U);  // declined, so recorded at once
    EXPECT_FALSE(api->GetCurrentConfiguration().has_value());
    // The getters answer with empty values once the node is gone, but a waveform request has no
    // such neutral answer and throws.
    EXPECT_THROW(api->RequestWaveform(1, GraphTime::Now()), std::runtime_error);
}

} // namespace
} // namespace Varnel::Graph
