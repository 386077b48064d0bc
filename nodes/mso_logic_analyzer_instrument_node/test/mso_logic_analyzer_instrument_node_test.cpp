#include "mso_logic_analyzer_instrument_node/mso_logic_analyzer_instrument_node.h"

#include "mso_device_node_testing/mso_graph_test.h"

#include "mso_device/device/mso_device.h"
#include "mso_device/instruments/mso_logic_analyzer_instrument.h"
#include "session/data_collection_manager.h"
#include "test_support/json_test_util.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace Varnel::Graph {
namespace {

using namespace Varnel::Testing;

// Four channels, channel i enabled when bit i of `enabled` is set.
std::string Channels(bool differential, unsigned enabled = 0xF)
{
    std::string text = "[";
    for (int i = 0; i < 4; ++i) {
        text += std::string(i == 0 ? "" : ",") + R"({"enable":)" + ((enabled >> i) & 1U ? "true" : "false") +
                R"(,"invert":false,"minimumPulseWidth":{"type":"PulseWidth_Samples","samples":0})" +
                (differential ? R"(,"threshold":"Mv700","hysteresis":"Mv200"})" : "}");
    }
    return text + "]";
}

class MsoLogicAnalyzerNodeTest : public MsoGraphTest {
protected:
    MsoLogicAnalyzerNodeTest()
    {
        mDeviceNode = AddNode("mso", "Varnel::Graph::MsoDeviceNode");
        mNode = AddNode("la", "Varnel::Graph::MsoLogicAnalyzerInstrumentNode");
        mManagerOfData = mInjector.Get<DataCollectionManager>();
    }

    // The error name of a request's result.
    std::string ErrorOf(const std::string& request)
    {
        const auto document = ParseJson(Send(mNode, request));
        return document["error"].GetString();
    }
    std::string Connect(uint64_t id)
    {
        return ErrorOf(fmt::format(R"({{"type":"Varnel::Graph::ConnectToLogicAnalyzerInstrument","instrumentId":{}}})", id));
    }
    std::string Configure(bool differential, unsigned enabled = 0xF)
    {
        if (differential) {
            return ErrorOf(R"({"type":"Varnel::Graph::ConfigureDiffDigitalProbe","configuration":{"channelConfigurations":)" +
                           Channels(true, enabled) + "}}");
        }
        return ErrorOf(
            R"({"type":"Varnel::Graph::ConfigureLogicAnalyzer","configuration":{"thresholdVoltage":1.2,"channelConfigurations":)" +
            Channels(false, enabled) + "}}");
    }

    // An MSO held by the device node, with a single-ended probe on port 1 and
    // a differential one on port 2.
    void AcquireWithCables()
    {
        mMso = AddSimulatedMso(123456);
        ASSERT_NE(Send(mDeviceNode, AcquireJson(mMso)).find("NoError"), std::string::npos);
        mProbe = AddCable(1, "DigitalProbe");
        mDiffProbe = AddCable(2, "DiffDigitalProbe");
    }
    uint8_t AddCable(int port, const char* type)
    {
        const auto document = ParseJson(Send(
            mDeviceNode,
            fmt::format(R"({{"type":"Varnel::Graph::AddSimulatedInstrumentRequest","portNumber":{},"instrumentType":"{}"}})",
                        port, type)));
        return static_cast<uint8_t>(document["id"].GetUint());
    }
    std::shared_ptr<MsoLogicAnalyzerInstrument> Cable(uint8_t id)
    {
        return std::dynamic_pointer_cast<MsoLogicAnalyzerInstrument>(MsoOf(mMso)->GetInstrument(id));
    }
    std::vector<std::string> SourcesOf(uint8_t id) { return Cable(id)->GetDataSources().digitalDataSources; }

    // Sample ends of the sources with data and a rate in the manager's state.
    std::map<std::string, int64_t> Ends(const std::vector<std::string>& sources)
    {
        std::map<std::string, int64_t> ends;
        for (const std::string& source : sources) {
            auto collection = mManagerOfData->Find_Digital(DataId(source));
            if (collection && collection->IsReady()) {
                ends[source] = collection->GetReader().GetSampleInterval().mEnd;
            }
        }
        return ends;
    }
    // Waits until every source is listed with a rate and has grown past `before`.
    bool WaitForGrowth(const std::vector<std::string>& sources, const std::map<std::string, int64_t>& before = {})
    {
        return WaitUntil([&] {
            const DataCollectionManagerState state = mManagerOfData->GetState();
            for (const std::string& source : sources) {
                const auto entry = state.mDataIntervals.find(DataId(source));
                if (entry == state.mDataIntervals.end() || !entry->second.mSampleRateHz) {
                    return false;
                }
            }
            const auto now = Ends(sources);
            for (const std::string& source : sources) {
                const auto previous = before.find(source);
                if (!now.contains(source) || now.at(source) <= (previous == before.end() ? 0 : previous->second)) {
                    return false;
                }
            }
            return true;
        });
    }
    bool AnyDigitalCollection()
    {
        for (const auto& [id, interval] : mManagerOfData->GetState().mDataIntervals) {
            if (id.mValue.find("/digital/") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    uint64_t mDeviceNode = 0;
    uint64_t mNode = 0;
    std::shared_ptr<DataCollectionManager> mManagerOfData;
    DeviceInstanceId mMso;
    uint8_t mProbe = 0;
    uint8_t mDiffProbe = 0;
};

TEST_F(MsoLogicAnalyzerNodeTest, ConnectAndConfigureAnswers)
{
    // Without the device node's API nothing is reached.
    EXPECT_EQ(Connect(0), "NoDevice");
    EXPECT_EQ(Configure(false), "NoDevice");
    mGraph->ConnectApi(mDeviceNode, mNode, 0);
    EXPECT_EQ(Connect(0), "NoDevice");
    EXPECT_FALSE(AnyDigitalCollection());

    AcquireWithCables();
    EXPECT_EQ(Configure(false), "NoDevice");  // nothing connected yet
    const uint8_t scope = MsoOf(mMso)->GetInstruments()[0]->mId;
    EXPECT_EQ(Connect(mProbe + 256), "InvalidInstrumentId");
    EXPECT_EQ(Connect(200), "InvalidInstrumentId");
    EXPECT_EQ(Connect(scope), "InvalidInstrumentType");
    EXPECT_FALSE(AnyDigitalCollection());

    EXPECT_EQ(Connect(mProbe), "NoError");
    // The differential configuration never reaches a single-ended cable.
    EXPECT_EQ(Configure(true), "InvalidInstrumentType");
    EXPECT_TRUE(std::holds_alternative<DigitalProbeConfiguration>(Cable(mProbe)->GetConfiguration()));
    EXPECT_EQ(Configure(false), "NoError");
    EXPECT_TRUE(std::get<DigitalProbeConfiguration>(Cable(mProbe)->GetConfiguration()).mChannelConfigurations[3].mEnable);

    EXPECT_EQ(Connect(mDiffProbe), "NoError");
    EXPECT_EQ(Configure(false), "InvalidInstrumentType");
    EXPECT_EQ(Configure(true), "NoError");

    // Once the device node lost its MSO, configure answers NoDevice.
    ASSERT_EQ(Send(mDeviceNode, R"({"type":"Varnel::Graph::ReleaseDeviceRequest"})"), "");
    EXPECT_EQ(Configure(true), "NoDevice");
}

// A refused API (another index, another node's API) leaves the one set
// before in place.
TEST_F(MsoLogicAnalyzerNodeTest, SetApiTakesTheDeviceNodesApiAtIndexZeroOnly)
{
    AcquireWithCables();
    mGraph->ConnectApi(mDeviceNode, mNode, 1);
    EXPECT_EQ(Connect(mProbe), "NoDevice");
    mGraph->ConnectApi(mDeviceNode, mNode, 0);
    const uint64_t store = AddNode("store", "Varnel::Graph::DigitalStore");
    mGraph->ConnectApi(store, mNode, 0);
    EXPECT_EQ(Connect(mProbe), "NoError");
}

// A probe on port 1 with all four channels enabled fills four collections
// named after the cable; a reconnect replaces the pipeline and the data go
// on; a connect to another cable writes that cable's collections; after the
// device node gave the device up, nothing more arrives.
TEST_F(MsoLogicAnalyzerNodeTest, ChannelsFlowIntoTheCollectionsOfTheConnectedCable)
{
    mGraph->ConnectApi(mDeviceNode, mNode, 0);
    AcquireWithCables();
    const std::vector<std::string> probeSources = SourcesOf(mProbe);
    ASSERT_EQ(probeSources.size(), 4U);
    // Named after the smart-cable port (instrument port 1 is its port 0).
    EXPECT_EQ(probeSources[3], fmt::format("{}p0/digital/3", MsoOf(mMso)->GetDeviceId().mDeviceId));

    ASSERT_EQ(Connect(mProbe), "NoError");
    ASSERT_EQ(Configure(false), "NoError");
    ASSERT_TRUE(WaitForGrowth(probeSources));
    const double rate = *mManagerOfData->GetState().mDataIntervals.at(DataId(probeSources[0])).mSampleRateHz;
    EXPECT_GT(rate, 0.0);

    ASSERT_EQ(Connect(mProbe), "NoError");
    ASSERT_TRUE(WaitForGrowth(probeSources, Ends(probeSources)));

    // The first cable falls silent; one channel of the second one is enough.
    ASSERT_EQ(Configure(false, 0), "NoError");
    const std::vector<std::string> diffSources{SourcesOf(mDiffProbe)[0]};
    ASSERT_EQ(Connect(mDiffProbe), "NoError");
    ASSERT_EQ(Configure(true, 0x1), "NoError");
    ASSERT_TRUE(WaitForGrowth(diffSources));

    // Give the device up; the released notice reaches the node before the
    // next request.
    ASSERT_EQ(Send(mDeviceNode, R"({"type":"Varnel::Graph::ReleaseDeviceRequest"})"), "");
    (void)Connect(255);

    // Another holder makes the cable deliver again, from now on; the node
    // hears none of it, so no collection reaches past this moment (what was
    // queued before the release may still be written).
    const GraphTime enabledAt = GraphTime::Now();
    std::optional<DeviceHandle> holder = mManager->AcquireDeviceById(mMso);
    ASSERT_TRUE(holder.has_value());
    std::atomic<int> batches{0};
    auto registration = Cable(mDiffProbe)->RegisterDataCallback([&](auto) { ++batches; });
    DiffDigitalProbeConfiguration enabled;
    enabled.mChannelConfigurations[0].mEnable = true;
    (void)Cable(mDiffProbe)->Configure(enabled);
    ASSERT_TRUE(WaitUntil([&] { return batches >= 3; }));
    (void)Connect(255);
    for (const std::string& source : diffSources) {
        SCOPED_TRACE(source);
        auto reader = mManagerOfData->Find_Digital(DataId(source))->GetReader();
        const SamplingConfiguration& sampling = *reader.GetSamplingConfiguration();
        EXPECT_LE(reader.GetSampleInterval().mEnd,
                  std::llround(sampling.mSampleRate * (enabledAt - sampling.mSampleZeroTime)));
    }
}

} // namespace
} // namespace Varnel::Graph
