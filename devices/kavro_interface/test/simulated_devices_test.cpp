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

#include "manual_simulation_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Varnel {
namespace {

using Graph::DisaggregatorCaptureSettings;

// Builds the device with the default simulation configuration of its model. The factory is a local
// and gone on return, so the returned device has to work without it. A failed cast records a test
// failure but still returns null, because GoogleTest's ASSERT macros can only be used in functions
// returning void.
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
        // This interface type offers its options as several lists, and only the first is searched.
        // at() throws when there is no list, which ends the test instead of reading past the
        // vector's end.
        std::vector<std::vector<SampleRateOption>> lists;
        settings.GetAnalogAdvancedPerformanceOptions(lists);
        options = lists.at(0);
        break;
    }
    }
    EXPECT_FALSE(options.empty());
    SampleRateOption lowest = options.front();
    for (const SampleRateOption& option : options) {
        // Digital and analog rates are summed as one measure of how much an option moves, in 64
        // bits so that two large 32-bit rates cannot wrap. A missing digital rate counts as 0:
        // 6,250,000 digital plus 781,250 analog compares as 7,031,250.
        const auto rate = [](const SampleRateOption& o) {
            return uint64_t{o.HasDigitalSampleRate() ? o.DigitalSampleRateHz() : 0} + o.AnalogSampleRateHz();
        };
        // The strict comparison keeps the earlier option when two have the same sum.
        if (rate(option) < rate(lowest)) {
            lowest = option;
        }
    }
    return lowest;
}

// Restates device settings in the form BuildDisaggregatorSettings takes, so that a test decodes
// with the same channels and rates it captured with. Call it after the performance option is set,
// since the rates are read from that option. Digital channels are listed before analog ones.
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
    // A rate the option lacks stays unset in the result rather than becoming 0.
    if (option.HasDigitalSampleRate()) {
        capture.mDigitalSampleRate = option.DigitalSampleRateHz();
    }
    if (option.HasAnalogSampleRate()) {
        // The decoder gets the physical analog rate, which has its own getter; LowestOption
        // compares by the other one.
        capture.mAnalogSampleRate = option.AnalogPhysicalSampleRateHz();
    }
    return capture;
}

// Collects what a device's callbacks report. The callbacks run while the test's own thread is
// polling, so the fields are read and written under the mutex. Callbacks hold a reference to the
// recorder, so it has to outlive any call they can still receive.
struct Recorder {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    int buffers = 0;
    std::vector<KavroError> errors;
    DeviceId source;

    // Takes the lock itself, so it suits polling from WaitUntil. Calling it with the mutex already
    // held would deadlock, as std::mutex is not recursive.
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
        // The option is set on this copy of the settings, which is then passed to StartSampling
        // and later to CaptureOf, so capture and decoder agree.
        ASSERT_TRUE(settings.TrySetPerformanceOption(LowestOption(settings)).HasValue());

        Recorder recorder;
        auto data = device->RegisterDataCallback([&](DeviceId id, Buffer buffer) {
            std::lock_guard lock(recorder.mutex);
            recorder.source = id;
            // Buffers are appended in order of delivery, because the decoder reads them below as
            // one continuous stream, across the borders between buffers.
            recorder.bytes.insert(recorder.bytes.end(), buffer.data.get(), buffer.data.get() + buffer.size);
            ++recorder.buffers;
        });
        auto errors = device->RegisterErrorCallback([&](DeviceId, const KavroError& error) {
            std::lock_guard lock(recorder.mutex);
            recorder.errors.push_back(error);
        });
        device->StartSampling(settings);
        // Two buffers are awaited so that the decoded bytes span at least one border between
        // deliveries.
        ASSERT_TRUE(Testing::WaitUntil([&] { return recorder.Buffers() >= 2; }));
        // Delivery is ended before the recorder is locked for the rest of the iteration, so the
        // checks see a stream that no longer grows.
        device->Stop();

        std::lock_guard lock(recorder.mutex);
        EXPECT_TRUE(recorder.errors.empty());
        EXPECT_EQ(recorder.source, device->GetDeviceId());
        const auto disaggregator = Graph::BuildDisaggregatorSettings(type, CaptureOf(settings), {});
        std::size_t whole = recorder.bytes.size();
        // Only this kind of settings has a mix cycle, and a delivery may end in the middle of one.
        // The tail is cut off before decoding: with a cycle of 96 bytes, 1,000 received bytes
        // leave 1,000 - 40 = 960, or ten cycles. The other models' bytes are decoded whole.
        if (const auto* mixed = std::get_if<Graph::Kavro8DisaggregatorSettings>(&disaggregator.mSettings)) {
            whole -= whole % static_cast<std::size_t>(mixed->CycleBytes());
        }
        // Without this check, a stream shorter than one cycle would be cut to nothing and the
        // decoding would prove little.
        ASSERT_GT(whole, 0u);
        DecodedChannelBuffers decoded;
        EXPECT_NO_THROW(Disaggregate({recorder.bytes.data(), whole}, disaggregator.mSettings, decoded));
        std::vector<uint32_t> digital;
        std::vector<uint32_t> analog;
        settings.GetEnabledChannels(digital, analog);
        // Each enabled channel must have produced a decoded buffer. The contents are not compared
        // here; the stream tests do that sample by sample.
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
    // The count is taken after Stop returns, so a buffer delivered during the stop is still
    // allowed. From here on the count has to stand still until the next start.
    const int afterStop = recorder.Buffers();
    device->Stop();  // a second stop is harmless
    EXPECT_EQ(recorder.Buffers(), afterStop);

    device->StartSampling(settings);
    // The recorder is not reset between the captures, so new data shows as a count above the one
    // at the stop, not as a count above zero.
    ASSERT_TRUE(Testing::WaitUntil([&] { return recorder.Buffers() > afterStop; }));
    // Destroyed while streaming: the driver stops its own thread.
    device.reset();
}

// A simulated Kavro Pro 16 (digital 0-1 at 6.25 MHz, analog 0-1 at
// 781.25 kHz) hands out each transfer once the clock, counted from the
// capture's start, has reached the end of the data it carries, and no
// later: every sample it has delivered lies before the clock's time, by less
// than one mix cycle (10.24 us) of data that a transfer carries undecoded.
TEST(SimulatedDeviceTest, ATransferGoesOutWhenTheClockReachesTheEndOfItsData)
{
    using std::chrono::nanoseconds;
    constexpr uint32_t kDigitalRate = 6'250'000;
    constexpr uint32_t kAnalogRate = 781'250;
    auto device = MakeSimulated(DeviceType::KavroPro16);
    device->Initialize();
    auto clock = std::make_shared<KavroTesting::ManualSimulationClock>();
    // The clock is handed over before StartSampling, so the capture's first deadline is already
    // computed from it.
    device->SetSimulationClock(clock);

    DeviceSettings settings = device->GetDeviceSettings();
    // Capable channels from index 2 up are switched off explicitly, so the result does not depend
    // on which channels the default settings enable. The byte rate, and with it the deadlines,
    // follows from exactly these four enabled inputs.
    for (uint32_t i = 0; i < settings.ChannelCount(); ++i) {
        ChannelConfiguration& channel = settings.ChannelConfigByIndex(i);
        if (channel.GetCapabilities().IsDigitalCapable()) {
            ASSERT_TRUE(channel.TryEnableDigital(i < 2).HasValue()) << i;
        }
        if (channel.GetCapabilities().IsAnalogCapable()) {
            ASSERT_TRUE(channel.TryEnableAnalog(i < 2).HasValue()) << i;
        }
    }
    std::vector<std::vector<SampleRateOption>> lists;
    settings.GetAnalogAdvancedPerformanceOptions(lists);
    std::optional<SampleRateOption> chosen;
    // All lists are searched for the exact pair of rates, and the physical analog rate is the one
    // compared. If the pair is offered more than once, the last match is used.
    for (const auto& list : lists) {
        for (const SampleRateOption& option : list) {
            if (option.HasDigitalSampleRate() && option.DigitalSampleRateHz() == kDigitalRate &&
                option.HasAnalogSampleRate() && option.AnalogPhysicalSampleRateHz() == kAnalogRate) {
                chosen = option;
            }
        }
    }
    ASSERT_TRUE(chosen.has_value());
    ASSERT_TRUE(settings.TrySetPerformanceOption(*chosen).HasValue());

    // Per delivery: the clock's time since the start, and the bytes so far.
    std::mutex mutex;
    std::vector<std::pair<nanoseconds, std::size_t>> deliveries;
    std::vector<uint8_t> bytes;
    // Read before StartSampling. The clock stands still until the first Advance, so this is also
    // the time at which the capture starts, and elapsed times can be counted from it.
    const auto start = clock->Now();
    // Runs on the data thread. The clock is read inside the callback because that is the moment of
    // delivery; the time read later by the test's thread could already have moved on. The byte
    // count is cumulative, so each entry marks a prefix of the stream that can be decoded by
    // itself.
    auto data = device->RegisterDataCallback([&](DeviceId, Buffer buffer) {
        std::lock_guard lock(mutex);
        bytes.insert(bytes.end(), buffer.data.get(), buffer.data.get() + buffer.size);
        deliveries.emplace_back(clock->Now() - start, bytes.size());
    });
    const auto delivered = [&] {
        std::lock_guard lock(mutex);
        return deliveries.size();
    };
    device->StartSampling(settings);

    constexpr std::size_t kTransfers = 3;
    SimulationClock::TimePoint previous = start;
    for (std::size_t transfer = 1; transfer <= kTransfers; ++transfer) {
        SCOPED_TRACE(transfer);
        // Every wake-up makes the data thread wait again for the same deadline, so waits are told
        // apart by deadline and not by number. Only a deadline strictly after the previous
        // transfer's belongs to the next one.
        const std::optional<SimulationClock::TimePoint> due = clock->AwaitDeadlineAfter(previous);
        ASSERT_TRUE(due.has_value());
        previous = *due;
        // Just before the deadline the data thread only waits again.
        const std::size_t waits = clock->Waits();
        // The number of waits was read before this step; read afterwards, it could already include
        // the new wait, and the test would then wait for one more that does not come. For a
        // deadline 33,554,432 ns after the start, the first step is 33,554,431 ns.
        clock->Advance(*due - clock->Now() - nanoseconds(1));
        // A newly begun wait shows that the data thread woke, looked at the time and found it too
        // early. Checking the delivery count without this would prove nothing, as the thread might
        // not have run yet.
        ASSERT_TRUE(clock->AwaitWait(waits + 1).has_value());
        EXPECT_EQ(delivered(), transfer - 1) << "a transfer went out before the end of its data";
        // The last nanosecond brings the clock exactly to the deadline, which must be enough for
        // delivery.
        clock->Advance(nanoseconds(1));
        ASSERT_TRUE(Testing::WaitUntil([&] { return delivered() == transfer; }));
    }
    // The clock has not reached a fourth deadline, so stopping here must leave exactly the awaited
    // number of deliveries.
    device->Stop();

    std::lock_guard lock(mutex);
    ASSERT_EQ(deliveries.size(), kTransfers);
    const auto disaggregator = Graph::BuildDisaggregatorSettings(DeviceType::KavroPro16, CaptureOf(settings), {});
    // std::get throws if this model's settings were of another kind, which fails the test.
    const auto cycle = static_cast<std::size_t>(
        std::get<Graph::Kavro8DisaggregatorSettings>(disaggregator.mSettings).CycleBytes());
    // Decodes the stream as it stood at each delivery, cut to whole cycles. A cycle here is 40
    // bytes: 64 samples for each of two digital channels and 8 codes of 12 bits for each of two
    // analog ones. A first transfer of 131,072 bytes holds 3,276 whole cycles and 32 bytes more.
    for (const auto& [elapsed, size] : deliveries) {
        SCOPED_TRACE(size);
        DecodedChannelBuffers decoded;
        Disaggregate({bytes.data(), size - size % cycle}, disaggregator.mSettings, decoded);
        for (int channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE(channel);
            ASSERT_TRUE(decoded.mDigital[channel] && decoded.mAnalog[channel]);
            // Packed digital data holds 8 samples a byte, so this is the time at which the decoded
            // samples end. For 3,276 cycles of 10.24 us it is 33.54624 ms, which lies 8.192 us
            // before a delivery at 33.554432 ms and so within both limits below.
            const double digitalEnd = 8.0 * decoded.mDigital[channel]->size() / kDigitalRate;
            const double analogEnd = static_cast<double>(decoded.mAnalog[channel]->size()) / kAnalogRate;
            const double now = std::chrono::duration<double>(elapsed).count();
            EXPECT_LE(digitalEnd, now);
            EXPECT_LE(analogEnd, now);
            // The extra nanosecond allows for a deadline rounded up to the clock's resolution.
            EXPECT_LT(now - digitalEnd, 10.24e-6 + 1e-9);
            EXPECT_LT(now - analogEnd, 10.24e-6 + 1e-9);
        }
    }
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
        // A start that cannot stream reports through the error callback instead of throwing, and
        // Stop must cope with a capture that did not begin.
        device->StartSampling(settings);
        device->Stop();
        std::lock_guard lock(recorder.mutex);
        // Exactly one error is expected for each failed start, so a repeated report fails as well.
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
        // The device is neither initialized nor started: these properties have to be available
        // from construction on.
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
    // Takes the body by value and moves that copy on, so the test table's entry stays intact.
    void Run(std::function<void()> body) { StartSimulationThread("scripted", std::move(body)); }
};

TEST(SimulatedDeviceTest, FailuresOfTheDataThreadBecomeDeviceErrors)
{
    // An empty `reported` means that no error may arrive, and the message is then not looked at. A
    // thrown int carries no text, so its case expects a fixed message.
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
        // Joining also makes the results final before they are read. The recorder is declared
        // after the device and so destroyed first; the thread must have ended by then, as its
        // error callback refers to the recorder.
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
    // The override is read back from the driver itself, so a factory call that was accepted but
    // not passed on would fail here.
    EXPECT_TRUE(std::dynamic_pointer_cast<KavroProfessional16Device>(pro16)->GetOverrideUsb2PowerLimit());
    EXPECT_TRUE(factory.StopLogicAnalyzer(*pro16));
    // Comparing with an optional that holds false tells "not limited" apart from "no answer",
    // which an empty optional would mean.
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
    // The injector is empty here, so construction has to fail with an exception instead of
    // returning a device that cannot run.
    EXPECT_THROW((void)factory.CreateSimulatedDevice(DependencyInjector{}, DeviceId{1, DeviceType::Mso},
                                                     SimulationDeviceConfig::Mso{}),
                 VarnelException);  // no task executor to run its mailbox

    DependencyInjector injector;
    // The provider is added before the device is created from this injector; the case above shows
    // that creation fails without one.
    injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    const SimulationDeviceConfig::Mso config{MsoPodPartNumber::MsoPod_2ch_100Mhz_12b_1000Ms};
    auto device = factory.CreateSimulatedDevice(injector, DeviceId{77, DeviceType::Mso}, config);
    auto mso = std::dynamic_pointer_cast<MsoDevice>(device);
    ASSERT_NE(mso, nullptr);
    EXPECT_EQ(mso->GetDeviceId(), (DeviceId{77, DeviceType::Mso}));
    EXPECT_EQ(mso->GetDeviceMetadata()->mPodPartNumber, config.podPartNumber);
    EXPECT_EQ(factory.HasLimitedBandwidth(*mso), std::optional<bool>(false));
    // Operations for logic analyzers answer an MSO with an empty or false result, the reverse of
    // the Pro 16 test, where StopLogicAnalyzer succeeds and StartMsoFirmwareUpdate is refused.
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
        // All six devices are added to the same manager, so each model gets its own serial by
        // adding the type's numeric value.
        const uint64_t serial = 1000000 + static_cast<uint64_t>(type);
        // The manager's instance id is distinct from the DeviceId of serial and type. The lookups
        // below use the former, and the driver is checked against the latter.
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
        // The manager's answer is compared with the driver's own values, so the test holds for
        // each model without a table of channel counts.
        EXPECT_EQ(reported->settings->ChannelCount(), analyzer->GetDeviceSettings().ChannelCount());
        EXPECT_EQ(reported->ledType, analyzer->GetLedType());
    }
}

} // namespace
} // namespace Varnel
