#include "kavro_device_node/kavro_device_node.h"

#include "kavro_interface/kavro16_device.h"
#include "kavro_interface/kavro_driver_factory.h"
#include "node_types/node_types.h"
#include "test_support/json_test_util.h"
#include "test_support/wait.h"

#include "allocators/allocator_provider.h"
#include "graph/graph.h"
#include "digital_data/digital_data_collection2.h"
#include "session/data_collection_manager.h"
#include "simulation_provider/simulation_provider.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/varnel_exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace Varnel::Graph {
namespace {

using namespace Varnel::Testing;
using namespace KavroDevice;
using ::testing::HasSubstr;

constexpr const char* kNodeType = "Varnel::Graph::KavroDeviceNode";

// A graph with one device node and simulated devices on a devices manager;
// every request travels as JSON, as a client sends it.
class KavroDeviceNodeTest : public ::testing::Test {
protected:
    KavroDeviceNodeTest()
    {
        mInjector.Add(mExecutors);
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DataCollectionManager>(mInjector));
        mInjector.Add(mSimulationProvider);
        auto factory = MakeKernelFactory();
        auto converters = factory->GetConverters();
        mRegistry.AddConverters(converters);
        mInjector.Add(factory);
        mInjector.Add(std::make_shared<KavroDriverFactory>());
        mInjector.Add(std::make_shared<DevicesManagerProvider>(mInjector, 0));
        mManager = mInjector.Get<DevicesManagerProvider>()->GetDevicesManager();
        mKavro16 = mManager->AddFakeDevice(UsbDeviceId{1601}, DeviceType::Kavro16);
        mKavro4 = mManager->AddFakeDevice(UsbDeviceId{401}, DeviceType::Kavro4);
        mKavro8 = mManager->AddFakeDevice(UsbDeviceId{801}, DeviceType::Kavro8);
        mGraph = std::make_unique<Graph>(mInjector, nullptr);
        mNode = mGraph->AddNode("device", kNodeType);
    }

    ~KavroDeviceNodeTest() override { mGraph.reset(); }

    // Shared: getting a plain future's value or exception releases its
    // state, a shared one keeps it.
    using Answer = std::shared_future<std::shared_ptr<const ConvertableObject>>;

    Answer SendAsync(const std::string& json)
    {
        std::unique_ptr<ConvertableObject> object = ReadMessage(mRegistry, json);
        return mGraph->SendRequestAsync(mNode, UniquePtrCast<KernelRequest>(object)).share();
    }

    // The JSON of a request's result ("" for none); a refusal throws.
    std::string AnswerJson(const Answer& answer)
    {
        auto result = answer.get();
        if (!result) {
            return "";
        }
        auto copy = const_cast<ConvertableObject*>(result.get());
        return WriteMessage(mRegistry, *copy);
    }

    // Sends a JSON request and answers the JSON of the result ("" for none);
    // a refused request throws.
    std::string Send(const std::string& json)
    {
        Answer answer = SendAsync(json);
        return AnswerJson(answer);
    }

    // The refusal's message, without the stack trace a VarnelException adds.
    // The answer is held until its exception has been read: the node's
    // worker then drops the last reference to the exception (and frees it)
    // only after this thread released the answer's state, an ordering the
    // state's reference count shows to ThreadSanitizer; the exception's own
    // count lives in the uninstrumented C++ runtime.
    std::string SendError(const std::string& json)
    {
        Answer answer = SendAsync(json);
        try {
            (void)AnswerJson(answer);
        } catch (const std::exception& error) {
            const std::string text = error.what();
            return text.substr(0, text.find(":\n"));
        }
        return "no error";
    }

    static std::string Acquire(DeviceInstanceId id)
    {
        return fmt::format(R"({{"type":"Varnel::Graph::AcquireKavroDeviceRequest","deviceInstanceId":{{"id":{}}}}})",
                           id.id);
    }
    static std::string Release() { return R"({"type":"Varnel::Graph::ReleaseDeviceRequest"})"; }
    static std::string SampleRate(double digital)
    {
        return fmt::format(R"({{"type":"Varnel::Graph::KavroDevice::SetSampleRate","digital":{}}})", digital);
    }

    std::shared_ptr<const KavroDeviceState> State()
    {
        return std::dynamic_pointer_cast<const KavroDeviceState>(mGraph->GetNodeState(mNode).state);
    }

    std::shared_ptr<DefaultTaskExecutorProvider> mExecutors = std::make_shared<DefaultTaskExecutorProvider>();
    std::shared_ptr<SimulationProvider> mSimulationProvider = std::make_shared<SimulationProvider>();
    DependencyInjector mInjector;
    JsonConverterRegistry mRegistry;
    std::shared_ptr<DevicesManager> mManager;
    DeviceInstanceId mKavro16;
    DeviceInstanceId mKavro4;
    DeviceInstanceId mKavro8;
    std::unique_ptr<Graph> mGraph;
    uint64_t mNode = 0;
};

KavroDeviceConfiguration ConfigurationOf(const std::string& json)
{
    auto document = ParseJson(json);
    KavroDeviceConfiguration configuration;
    ReadJson(configuration, ToJsonText(document["configuration"]));
    return configuration;
}

TEST(KavroDeviceNodeBasicsTest, FreshStateConvertersAndMissingInterfaces)
{
    KavroDeviceNode node;
    auto state = std::dynamic_pointer_cast<const KavroDeviceState>(node.GetState());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->deviceType, DeviceType::Unknown);
    EXPECT_TRUE(state->captureCompleteAndDoneProcessing);
    EXPECT_FALSE(state->capturing || state->deviceAcquired);

    const auto converters = KavroDeviceNode::GetConverters();
    ASSERT_EQ(converters.size(), 16U);
    EXPECT_EQ(converters.front()->GetTypeName(), *KavroDeviceState::TypeName());
    EXPECT_EQ(converters.back()->GetTypeName(), *SetCalibration::TypeName());

    DependencyInjector injector;
    injector.Add(std::make_shared<DefaultTaskExecutorProvider>());
    injector.Add(std::make_shared<AllocatorProvider>());
    injector.Add(std::make_shared<DataCollectionManager>(injector));
    try {
        (void)node.Initialize(injector, {});
        FAIL() << "Initialize without a devices manager provider succeeded";
    } catch (const VarnelException& error) {
        EXPECT_THAT(error.what(), ::testing::StartsWith("Unable to obtain desired interface"));
    }
}

TEST_F(KavroDeviceNodeTest, AcquireAppliesDefaultsAndRefusesASecondAcquire)
{
    const std::string answer = Send(Acquire(mKavro16));
    auto document = ParseJson(answer);
    EXPECT_TRUE(document["wasAcquired"].GetBool());
    EXPECT_TRUE(document["state"]["deviceAcquired"].GetBool());
    EXPECT_STREQ(document["state"]["name"].GetString(), "Kavro16");

    const KavroDeviceConfiguration configuration = ConfigurationOf(answer);
    ASSERT_FALSE(configuration.capabilities.sampleRateOptions.empty());
    EXPECT_EQ(configuration.settings.sampleRate, configuration.capabilities.sampleRateOptions.front());
    EXPECT_EQ(configuration.settings.digitalThreshold, DigitalThresholdOption{"1.8V to 3.6V"});
    EXPECT_EQ(configuration.capabilities.ledType, LedType::Single);
    EXPECT_FALSE(configuration.capabilities.isPhysicalDevice);

    EXPECT_EQ(SendError(Acquire(mKavro16)), "device is already acquired");
    auto state = State();
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->deviceAcquired);
    EXPECT_EQ(state->deviceInstanceId, mKavro16);

    // An instance that is not connected is not an error.
    Send(Release());
    auto absent = ParseJson(Send(Acquire(DeviceInstanceId{99999})));
    EXPECT_FALSE(absent["wasAcquired"].GetBool());
    EXPECT_FALSE(absent["state"]["deviceAcquired"].GetBool());
}

TEST_F(KavroDeviceNodeTest, SettingsSurviveReleaseAndReacquireOfTheSameDevice)
{
    Send(Acquire(mKavro16));
    const std::string changed = Send(SampleRate(8000000));
    EXPECT_EQ(ConfigurationOf(changed).settings.sampleRate, (SampleRatePair{8000000.0, std::nullopt}));

    Send(Release());
    EXPECT_FALSE(State()->deviceAcquired);
    const std::string again = Send(Acquire(mKavro16));
    EXPECT_EQ(ConfigurationOf(again).settings.sampleRate, (SampleRatePair{8000000.0, std::nullopt}));

    // Another device starts from its own defaults.
    Send(Release());
    const std::string other = Send(Acquire(mKavro4));
    auto document = ParseJson(other);
    EXPECT_STREQ(document["state"]["deviceType"].GetString(), "Kavro4");
    EXPECT_EQ(document["state"]["deviceInstanceId"]["id"].GetUint64(), mKavro4.id);
    EXPECT_EQ(ConfigurationOf(other).capabilities.ledType, LedType::RGB);
}

TEST_F(KavroDeviceNodeTest, SettingRequestsRefuseWithoutDeviceAndOnBadValues)
{
    EXPECT_EQ(SendError(SampleRate(8000000)), "set sample rate: device is not currently acquired");
    EXPECT_EQ(SendError(R"({"type":"Varnel::Graph::KavroDevice::SetLed","ledOption":{"type":"SingleLed","brightness":3}})"),
              "led: device is not currently acquired");

    Send(Acquire(mKavro16));
    const std::string notFound = SendError(R"({"type":"Varnel::Graph::KavroDevice::SetSampleRate","digital":8000000,"analog":1000})");
    EXPECT_THAT(notFound, HasSubstr("sample rate not found. request: 8000000, 1000. Available rates: { 16000000, 0 }; { 12500000, 0 }; "));

    EXPECT_EQ(SendError(R"({"type":"Varnel::Graph::KavroDevice::SetDigitalVoltageThreshold","thresholdDescription":"5V"})"),
              "invalid voltage setting. selected 5V. options: 1.8V to 3.6V, 3.6V to 5.0V");
    const std::string threshold =
        Send(R"({"type":"Varnel::Graph::KavroDevice::SetDigitalVoltageThreshold","thresholdDescription":"3.6V to 5.0V"})");
    EXPECT_EQ(ConfigurationOf(threshold).settings.digitalThreshold, DigitalThresholdOption{"3.6V to 5.0V"});
    auto kavro16 = std::dynamic_pointer_cast<Kavro16Device>(mManager->GetDevices().at(mKavro16));
    ASSERT_NE(kavro16, nullptr);
    EXPECT_TRUE(kavro16->GetLv33());
    Send(R"({"type":"Varnel::Graph::KavroDevice::SetDigitalVoltageThreshold","thresholdDescription":"1.8V to 3.6V"})");
    EXPECT_FALSE(kavro16->GetLv33());

    EXPECT_EQ(SendError(R"({"type":"Varnel::Graph::KavroDevice::SetLed","ledOption":{"type":"RgbLed","red":1,"green":2,"blue":3}})"),
              "wrong LED type");
    const std::string led = Send(R"({"type":"Varnel::Graph::KavroDevice::SetLed","ledOption":{"type":"SingleLed","brightness":3}})");
    EXPECT_EQ(ConfigurationOf(led).settings.led, LedOption{SingleLed{3}});
    // A rebuild of the configuration drops the LED setting.
    EXPECT_FALSE(ConfigurationOf(Send(SampleRate(8000000))).settings.led.has_value());
}

TEST_F(KavroDeviceNodeTest, EnableChannelsKeepsOneChannelAndRefusesInvalidEntriesWhole)
{
    Send(Acquire(mKavro16));
    std::string disableAll = R"({"type":"Varnel::Graph::KavroDevice::EnableChannels","channelStates":[)";
    for (int i = 0; i < 16; ++i) {
        disableAll += fmt::format(R"({}{{"enabled":false,"channel":{{"type":"Digital","index":{}}}}})", i ? "," : "", i);
    }
    disableAll += "]}";
    const auto kept = ConfigurationOf(Send(disableAll));
    EXPECT_EQ(kept.settings.enabledChannels, (std::vector<DeviceChannel>{{ChannelType::Digital, 0}}));

    const std::vector<std::string> refused = {
        R"([{"enabled":true,"channel":{"type":"Digital","index":3}},{"enabled":true,"channel":{"type":"Digital","index":16}}])",
        R"([{"enabled":true,"channel":{"type":"Digital","index":3}},{"enabled":true,"channel":{"type":"Analog","index":0}}])",
        R"([{"enabled":true,"channel":{"type":"Digital","index":3}},{"enabled":true,"channel":{"type":"Digital","index":-1}}])",
    };
    for (const std::string& states : refused) {
        SCOPED_TRACE(states);
        EXPECT_THAT(SendError(R"({"type":"Varnel::Graph::KavroDevice::EnableChannels","channelStates":)" + states + "}"),
                    HasSubstr("enable channels: "));
    }
    // Channel 3 of the refused requests was not switched on.
    const auto after = ConfigurationOf(Send(SampleRate(8000000)));
    EXPECT_EQ(after.settings.enabledChannels, (std::vector<DeviceChannel>{{ChannelType::Digital, 0}}));
}

TEST_F(KavroDeviceNodeTest, DisablingTheAnalogChannelMovesToTheNearestDigitalOnlyRate)
{
    Send(Acquire(mKavro4));
    const std::string analogOn =
        Send(R"({"type":"Varnel::Graph::KavroDevice::EnableChannels","channelStates":[{"enabled":true,"channel":{"type":"Analog","index":0}}]})");
    const auto withAnalog = ConfigurationOf(analogOn);
    ASSERT_TRUE(withAnalog.settings.sampleRate.analog.has_value());

    const std::string analogOff =
        Send(R"({"type":"Varnel::Graph::KavroDevice::EnableChannels","channelStates":[{"enabled":false,"channel":{"type":"Analog","index":0}}]})");
    const auto withoutAnalog = ConfigurationOf(analogOff);
    EXPECT_EQ(withoutAnalog.settings.sampleRate, (SampleRatePair{12000000.0, std::nullopt}));
}

TEST_F(KavroDeviceNodeTest, DefaultConfigurationNeedsNoAcquire)
{
    Send(Acquire(mKavro16));
    Send(SampleRate(8000000));
    auto present = ParseJson(Send(fmt::format(
        R"({{"type":"Varnel::Graph::GetDefaultKavroDeviceConfigurationRequest","deviceInstanceId":{{"id":{}}}}})",
        mKavro16.id)));
    EXPECT_TRUE(present["devicePresent"].GetBool());
    const auto configuration = ConfigurationOf(ToJsonText(present));
    EXPECT_EQ(configuration.settings.sampleRate, configuration.capabilities.sampleRateOptions.front());

    auto absent = ParseJson(Send(
        R"({"type":"Varnel::Graph::GetDefaultKavroDeviceConfigurationRequest","deviceInstanceId":{"id":99999}})"));
    EXPECT_FALSE(absent["devicePresent"].GetBool());
}

TEST_F(KavroDeviceNodeTest, CalibrationWithANegativeImpulseLengthIsRefused)
{
    Send(Acquire(mKavro4));
    std::string sections;
    for (int i = 0; i < 5; ++i) {
        sections += std::string(i ? "," : "") + R"({"b0":1,"b1":0,"b2":0,"a1":0,"a2":0})";
    }
    const std::string set = R"({"df1SosCoefficients":[)" + sections + R"(],"groupDelay":0,"impulseLength":-1})";
    const std::string request = R"({"type":"Varnel::Graph::KavroDevice::SetCalibration","calibration":{"deviceId":"x","fullScaleVoltageRanges":[],"calibrationSets":{"1000000":[)" +
                                set + R"(]}}})";
    EXPECT_THAT(SendError(request), HasSubstr("calibration: channel 0"));
}

TEST_F(KavroDeviceNodeTest, CaptureFillsTheDigitalCollectionsAndDrainsAfterTheStop)
{
    const std::string start = R"({"type":"Varnel::Graph::KavroDevice::StartCapture","digitalChannelMaxGlitchWidth":{}})";
    const std::string stop = R"({"type":"Varnel::Graph::KavroDevice::StopCapture"})";
    EXPECT_EQ(SendError(start), "start capture: device is not currently acquired");

    Send(Acquire(mKavro16));
    Send(SampleRate(1000000));
    const auto answer = ParseJson(Send(start));
    EXPECT_STREQ(answer["error"].GetString(), "NoError");
    ASSERT_TRUE(State()->capturing);
    EXPECT_FALSE(State()->captureCompleteAndDoneProcessing);
    EXPECT_EQ(SendError(Release()), "can't release device while recording");

    // Data has arrived once the latest capture time moves past the start.
    const GraphTime startTime = *State()->captureLatestTime;
    ASSERT_TRUE(WaitUntil([&] {
        auto state = State();
        return state->captureLatestTime && *state->captureLatestTime > startTime;
    }));

    Send(stop);
    ASSERT_TRUE(WaitUntil([&] { return State()->captureCompleteAndDoneProcessing; }));
    EXPECT_FALSE(State()->capturing);
    EXPECT_EQ(State()->error, KavroDeviceError::NoError);

    auto manager = mInjector.Get<DataCollectionManager>();
    auto device = std::dynamic_pointer_cast<LogicAnalyzerDevice>(mManager->GetDevices().at(mKavro16));
    const DataSourceDescription first = device->GetDataSources().front();
    EXPECT_GT(manager->FindOrCreate_Digital(first.mDataId)->GetReader().GetSampleInterval().Length(), 0);

    // A second stop changes nothing; a second capture is refused; the release now succeeds.
    EXPECT_FALSE(ParseJson(Send(stop))["configuration"].IsNull());
    EXPECT_THAT(SendError(start), HasSubstr("already run a capture"));
    Send(Release());
    EXPECT_FALSE(State()->deviceAcquired);
}

TEST_F(KavroDeviceNodeTest, SimulatedCaptureErrorStopsTheCaptureWithItsKind)
{
    Send(Acquire(mKavro16));
    Send(R"({"type":"Varnel::Graph::KavroDevice::StartCapture","digitalChannelMaxGlitchWidth":{},"simulateCaptureError":"ReadTimeout"})");
    ASSERT_TRUE(WaitUntil([&] { return State()->captureCompleteAndDoneProcessing; }));
    auto state = State();
    EXPECT_FALSE(state->capturing);
    EXPECT_EQ(state->error, KavroDeviceError::ReadTimeout);
    EXPECT_EQ(state->errorMessage, "simulated capture error");
}

TEST_F(KavroDeviceNodeTest, AnFpgaDevicesSimulatedCaptureAsksTheGraphsAnalyzers)
{
    std::atomic<uint32_t> preparedRate{0};
    int analyzer = 0;
    mSimulationProvider->RegisterAnalyzer(
        &analyzer, SimulationAnalyzer{[&](uint32_t rate) { preparedRate = rate; },
                                      [](uint64_t, uint32_t, SimulationChannelDescriptor**) { return 0u; }});

    Send(Acquire(mKavro8));
    std::string digitalZeroOnly = R"({"type":"Varnel::Graph::KavroDevice::EnableChannels","channelStates":[)";
    for (int i = 0; i < 8; ++i) {
        digitalZeroOnly += fmt::format(R"({}{{"enabled":{},"channel":{{"type":"Digital","index":{}}}}},)",
                                       i ? "," : "", i == 0, i);
        digitalZeroOnly += fmt::format(R"({{"enabled":false,"channel":{{"type":"Analog","index":{}}}}})", i);
    }
    digitalZeroOnly += "]}";
    Send(digitalZeroOnly);
    Send(SampleRate(1000000));
    // A calibration with a converter trim: a simulated converter has none to
    // set, the capture starts all the same.
    Send(R"({"type":"Varnel::Graph::KavroDevice::SetCalibration","calibration":{"deviceId":"","fullScaleVoltageRanges":[],"calibrationSets":{},"hittiteAdcGainRegisterValue":1.5}})");
    const auto answer = ParseJson(
        Send(R"({"type":"Varnel::Graph::KavroDevice::StartCapture","digitalChannelMaxGlitchWidth":{}})"));
    EXPECT_STREQ(answer["error"].GetString(), "NoError");
    EXPECT_TRUE(WaitUntil([&] { return preparedRate.load() == 1000000; }));
    Send(R"({"type":"Varnel::Graph::KavroDevice::StopCapture"})");
    ASSERT_TRUE(WaitUntil([&] { return State()->captureCompleteAndDoneProcessing; }));
    mSimulationProvider->UnregisterAnalyzer(&analyzer);
}

} // namespace
} // namespace Varnel::Graph
