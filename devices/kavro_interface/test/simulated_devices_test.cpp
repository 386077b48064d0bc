// Simulated devices of every model, built through the driver factory as the
// devices manager builds them: capture start, delivered stream, stop.

#include "kavro_interface/disaggregator_settings.h"
#include "kavro_interface/kavro_device.h"
#include "kavro_interface/kavro_driver_factory.h"
#include "kavro_interface/kavro_professional_device.h"

#include "data_processing/raw_decoders.h"
#include "devices_manager/devices_manager.h"
#include "mso_device/device/mso_device.h"
#include "task_executor/task_executor_provider.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace Varnel {
namespace {

using Graph::DisaggregatorCaptureSettings;

std::shared_ptr<LogicAnalyzerDevice> MakeSimulated(DeviceType type, uint64_t serial = 77)
{
    KavroDriverFactory factory;
    auto device = factory.CreateSimulatedDevice(DependencyInjector{}, DeviceId{serial, type},
                                                SimulationDeviceConfig::DefaultConfigForDeviceType(type));
    auto analyzer = std::dynamic_pointer_cast<LogicAnalyzerDevice>(device);
    EXPECT_TRUE(analyzer);
    return analyzer;
}

// The lowest offered option, so the capture moves little data.
SampleRateOption LowestOption(const DeviceSettings& settings)
{
    std::vector<SampleRateOption> options;
    switch (settings.GetPerformanceInterfaceType()) {
    case PerformanceInterfaceType::DigitalOnly: settings.GetDigitalOnlyPerforamnceOptions(options); break;
    case PerformanceInterfaceType::AnalogBasic: settings.GetAnalogBasicPerformanceOptions(options); break;
    case PerformanceInterfaceType::AnalogAdvanced: {
        std::vector<std::vector<SampleRateOption>> lists;
        settings.GetAnalogAdvancedPerformanceOptions(lists);
        options = lists.at(0);
        break;
    }
    }
    EXPECT_FALSE(options.empty());
    SampleRateOption lowest = options.front();
    for (const SampleRateOption& option : options) {
        const auto rate = [](const SampleRateOption& o) {
            return uint64_t{o.HasDigitalSampleRate() ? o.DigitalSampleRateHz() : 0} + o.AnalogSampleRateHz();
        };
        if (rate(option) < rate(lowest)) {
            lowest = option;
        }
    }
    return lowest;
}

DisaggregatorCaptureSettings CaptureOf(const DeviceSettings& settings)
{
    DisaggregatorCaptureSettings capture;
    std::vector<uint32_t> digital;
    std::vector<uint32_t> analog;
    settings.GetEnabledChannels(digital, analog);
    for (uint32_t index : digital) {
        capture.mEnabledChannels.push_back({DisaggregatorCaptureSettings::ChannelKind::Digital,
                                            static_cast<int32_t>(index)});
    }
    for (uint32_t index : analog) {
        capture.mEnabledChannels.push_back({DisaggregatorCaptureSettings::ChannelKind::Analog,
                                            static_cast<int32_t>(index)});
    }
    const SampleRateOption option = settings.GetSampleRateOption();
    if (option.HasDigitalSampleRate()) {
        capture.mDigitalSampleRate = option.DigitalSampleRateHz();
    }
    if (option.HasAnalogSampleRate()) {
        capture.mAnalogSampleRate = option.AnalogPhysicalSampleRateHz();
    }
    return capture;
}

struct Recorder {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    int buffers = 0;
    std::vector<KavroError> errors;
    DeviceId source;

    int Buffers()
    {
        std::lock_guard lock(mutex);
        return buffers;
    }
};

TEST(SimulatedDeviceTest, EveryModelStreamsWhatItsDecoderReads)
{
    for (DeviceType type : {DeviceType::Kavro, DeviceType::Kavro16, DeviceType::Kavro4, DeviceType::Kavro8,
                            DeviceType::KavroPro8, DeviceType::KavroPro16}) {
        SCOPED_TRACE(::testing::PrintToString(type));
        auto device = MakeSimulated(type);
        ASSERT_TRUE(device);
        EXPECT_TRUE(device->IsSimulation());
        device->Initialize();
        EXPECT_TRUE(std::holds_alternative<DSReady>(device->GetDeviceState()));
        EXPECT_EQ(device->GetDeviceId(), (DeviceId{77, type}));

        DeviceSettings settings = device->GetDeviceSettings();
        ASSERT_TRUE(settings.TrySetPerformanceOption(LowestOption(settings)).HasValue());

        Recorder recorder;
        auto data = device->RegisterDataCallback([&](DeviceId id, Buffer buffer) {
            std::lock_guard lock(recorder.mutex);
            recorder.source = id;
            recorder.bytes.insert(recorder.bytes.end(), buffer.data.get(), buffer.data.get() + buffer.size);
            ++recorder.buffers;
        });
        auto errors = device->RegisterErrorCallback([&](DeviceId, const KavroError& error) {
            std::lock_guard lock(recorder.mutex);
            recorder.errors.push_back(error);
        });
        device->StartSampling(settings);
        ASSERT_TRUE(Testing::WaitUntil([&] { return recorder.Buffers() >= 2; }));
        device->Stop();

        std::lock_guard lock(recorder.mutex);
        EXPECT_TRUE(recorder.errors.empty());
        EXPECT_EQ(recorder.source, device->GetDeviceId());
        const auto disaggregator = Graph::BuildDisaggregatorSettings(type, CaptureOf(settings), {});
        std::size_t whole = recorder.bytes.size();
        if (const auto* mixed = std::get_if<Graph::Kavro8DisaggregatorSettings>(&disaggregator.mSettings)) {
            whole -= whole % static_cast<std::size_t>(mixed->CycleBytes());
        }
        ASSERT_GT(whole, 0u);
        DecodedChannelBuffers decoded;
        EXPECT_NO_THROW(Disaggregate({recorder.bytes.data(), whole}, disaggregator.mSettings, decoded));
        std::vector<uint32_t> digital;
        std::vector<uint32_t> analog;
        settings.GetEnabledChannels(digital, analog);
        for (uint32_t index : digital) {
            EXPECT_TRUE(decoded.mDigital[index]) << "digital " << index;
        }
        for (uint32_t index : analog) {
            EXPECT_TRUE(decoded.mAnalog[index]) << "analog " << index;
        }
    }
}

TEST(SimulatedDeviceTest, StopEndsDeliveryAndAStartAfterwardsStreamsAgain)
{
    auto device = MakeSimulated(DeviceType::KavroPro16);
    DeviceSettings settings = device->GetDeviceSettings();
    ASSERT_TRUE(settings.TrySetPerformanceOption(LowestOption(settings)).HasValue());
    Recorder recorder;
    auto data = device->RegisterDataCallback([&](DeviceId, Buffer) {
        std::lock_guard lock(recorder.mutex);
        ++recorder.buffers;
    });
    device->StartSampling(settings);
    ASSERT_TRUE(Testing::WaitUntil([&] { return recorder.Buffers() >= 1; }));
    device->Stop();
    const int afterStop = recorder.Buffers();
    device->Stop();  // a second stop is harmless
    EXPECT_EQ(recorder.Buffers(), afterStop);

    device->StartSampling(settings);
    ASSERT_TRUE(Testing::WaitUntil([&] { return recorder.Buffers() > afterStop; }));
    // Destroyed while streaming: the driver stops its own thread.
    device.reset();
}

TEST(SimulatedDeviceTest, SettingsWithoutAStreamAreReportedAtStart)
{
    for (DeviceType type : {DeviceType::Kavro, DeviceType::Kavro16, DeviceType::Kavro4, DeviceType::Kavro8,
                            DeviceType::KavroPro8, DeviceType::KavroPro16}) {
        SCOPED_TRACE(::testing::PrintToString(type));
        auto device = MakeSimulated(type);
        DeviceSettings settings = device->GetDeviceSettings();  // no rate chosen
        Recorder recorder;
        auto data = device->RegisterDataCallback([&](DeviceId, Buffer) {
            std::lock_guard lock(recorder.mutex);
            ++recorder.buffers;
        });
        auto errors = device->RegisterErrorCallback([&](DeviceId, const KavroError& error) {
            std::lock_guard lock(recorder.mutex);
            recorder.errors.push_back(error);
        });
        device->StartSampling(settings);
        device->Stop();
        std::lock_guard lock(recorder.mutex);
        ASSERT_EQ(recorder.errors.size(), 1u);
        EXPECT_EQ(recorder.errors[0].code, KavroErrorCode::DeviceSetupFailureException);
        EXPECT_EQ(recorder.buffers, 0);
    }
}

TEST(SimulatedDeviceTest, ModelPropertiesOfTheSimulatedDrivers)
{
    struct Case {
        DeviceType type;
        UsbConnectionSpeed speed;
        LedType led;
    };
    for (const Case& c : {Case{DeviceType::Kavro, UsbConnectionSpeed::USB_HIGH_SPEED, LedType::None},
                          Case{DeviceType::Kavro16, UsbConnectionSpeed::USB_HIGH_SPEED, LedType::Single},
                          Case{DeviceType::Kavro4, UsbConnectionSpeed::USB_HIGH_SPEED, LedType::RGB},
                          Case{DeviceType::Kavro8, UsbConnectionSpeed::USB_HIGH_SPEED, LedType::RGB},
                          Case{DeviceType::KavroPro8, UsbConnectionSpeed::USB_SUPER_SPEED, LedType::RGB},
                          Case{DeviceType::KavroPro16, UsbConnectionSpeed::USB_SUPER_SPEED, LedType::RGB}}) {
        SCOPED_TRACE(::testing::PrintToString(c.type));
        auto device = MakeSimulated(c.type);
        EXPECT_EQ(device->GetUsbConnectionSpeed(), c.speed);
        EXPECT_EQ(device->GetLedType(), c.led);
        const DeviceSettings settings = device->GetDeviceSettings();
        EXPECT_EQ(settings.GetDeviceType(), c.type);
        EXPECT_TRUE(settings.IsSimulation());
        EXPECT_EQ(settings.GetUsbSpeed(), static_cast<uint32_t>(c.speed));
    }
}

// A simulated driver whose data thread runs a test's body.
class ScriptedSimulation : public KavroDevice {
public:
    ScriptedSimulation() : KavroDevice(uint64_t{9}) {}
    void Run(std::function<void()> body) { StartSimulationThread("scripted", std::move(body)); }
};

TEST(SimulatedDeviceTest, FailuresOfTheDataThreadBecomeDeviceErrors)
{
    struct Case {
        const char* name;
        std::function<void()> body;
        std::optional<KavroErrorCode> reported;
        std::string message;
    };
    const Case cases[] = {
        {"allocation", [] { throw RecoverableMemoryException(); }, KavroErrorCode::MemoryException, ""},
        {"other exception", [] { throw std::runtime_error("boom"); }, KavroErrorCode::OtherUsbException, "boom"},
        {"non-standard exception", [] { throw 42; }, KavroErrorCode::OtherUsbException, "simulation failed"},
        {"interrupted", [] { throw LogicAnalyzerDevice::ThreadInterrupted(); }, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSimulation device;
        Recorder recorder;
        auto errors = device.RegisterErrorCallback([&](DeviceId, const KavroError& error) {
            std::lock_guard lock(recorder.mutex);
            recorder.errors.push_back(error);
        });
        device.Run(c.body);
        device.Stop();  // joins the thread, which has ended on its own
        std::lock_guard lock(recorder.mutex);
        if (c.reported) {
            ASSERT_EQ(recorder.errors.size(), 1u);
            EXPECT_EQ(recorder.errors[0].code, *c.reported);
            EXPECT_EQ(recorder.errors[0].message, c.message);
        } else {
            EXPECT_TRUE(recorder.errors.empty());
        }
    }
}

TEST(KavroDriverFactoryTest, ModelOperationsReachTheDrivers)
{
    KavroDriverFactory factory;
    auto pro16 = MakeSimulated(DeviceType::KavroPro16);
    factory.SetOverrideUsb2PowerLimit(*pro16, true);
    EXPECT_TRUE(std::dynamic_pointer_cast<KavroProfessional16Device>(pro16)->GetOverrideUsb2PowerLimit());
    EXPECT_TRUE(factory.StopLogicAnalyzer(*pro16));
    EXPECT_EQ(factory.HasLimitedBandwidth(*pro16), std::optional<bool>(false));
    EXPECT_EQ(factory.GetBoardRevision(*pro16), std::nullopt);
    EXPECT_FALSE(factory.StartMsoFirmwareUpdate(*pro16));
    factory.ShowConnectedLed(*pro16);  // simulated: no USB device to talk to

}

// The MSO's driver comes from the same factory, which answers the model
// operations for it.
TEST(KavroDriverFactoryTest, BuildsAndServesTheMso)
{
    KavroDriverFactory factory;
    EXPECT_THROW((void)factory.CreateSimulatedDevice(DependencyInjector{}, DeviceId{1, DeviceType::Mso},
                                                     SimulationDeviceConfig::Mso{}),
                 VarnelException);  // no task executor to run its mailbox

    DependencyInjector injector;
    injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    const SimulationDeviceConfig::Mso config{MsoPodPartNumber::MsoPod_2ch_100Mhz_12b_1000Ms};
    auto device = factory.CreateSimulatedDevice(injector, DeviceId{77, DeviceType::Mso}, config);
    auto mso = std::dynamic_pointer_cast<MsoDevice>(device);
    ASSERT_NE(mso, nullptr);
    EXPECT_EQ(mso->GetDeviceId(), (DeviceId{77, DeviceType::Mso}));
    EXPECT_EQ(mso->GetDeviceMetadata()->mPodPartNumber, config.podPartNumber);
    EXPECT_EQ(factory.HasLimitedBandwidth(*mso), std::optional<bool>(false));
    EXPECT_FALSE(factory.GetLogicAnalyzerSettings(*mso).has_value());
    EXPECT_FALSE(factory.StopLogicAnalyzer(*mso));
    EXPECT_TRUE(factory.StartMsoFirmwareUpdate(*mso));
}

// The App's standard simulated devices, added through a devices manager that
// finds this factory in its injector, are ready simulated Kavro drivers.
TEST(KavroDriverFactoryTest, DevicesManagerBuildsSimulatedKavroDrivers)
{
    DependencyInjector injector;
    injector.Add(std::make_shared<KavroDriverFactory>());
    auto manager = std::make_shared<DevicesManager>(injector, 0);
    for (DeviceType type : {DeviceType::Kavro8, DeviceType::KavroPro8, DeviceType::KavroPro16, DeviceType::Kavro,
                            DeviceType::Kavro16, DeviceType::Kavro4}) {
        SCOPED_TRACE(::testing::PrintToString(type));
        const uint64_t serial = 1000000 + static_cast<uint64_t>(type);
        const DeviceInstanceId id = manager->AddFakeDevice(UsbDeviceId{serial}, type);
        std::optional<DeviceHandle> handle = manager->AcquireDeviceById(id);
        ASSERT_TRUE(handle.has_value());
        auto analyzer = std::dynamic_pointer_cast<LogicAnalyzerDevice>(handle->device());
        ASSERT_TRUE(analyzer);
        EXPECT_TRUE(analyzer->IsSimulation());
        EXPECT_TRUE(std::holds_alternative<DSReady>(analyzer->GetDeviceState()));
        EXPECT_EQ(analyzer->GetDeviceId(), (DeviceId{serial, type}));

        // The manager's settings query reaches the driver under the id.
        const std::optional<LogicAnalyzerSettings> reported = manager->GetDeviceSettings(id);
        ASSERT_TRUE(reported.has_value());
        ASSERT_TRUE(reported->settings);
        EXPECT_EQ(reported->settings->GetDeviceId(), (DeviceId{serial, type}));
        EXPECT_EQ(reported->settings->ChannelCount(), analyzer->GetDeviceSettings().ChannelCount());
        EXPECT_EQ(reported->ledType, analyzer->GetLedType());
    }
}

} // namespace
} // namespace Varnel
