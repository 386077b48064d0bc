// The Kavro capture source on the simulated drivers of every model: the
// model's raw stream reaches every enabled channel's collection, and a stop
// leaves nothing queued and nothing arriving afterwards. A calibrated FPGA
// model reports its full-scale ranges and filters its analog channels.

#include "capture_sources/kavro_capture_source.h"

#include "allocators/allocator_provider.h"
#include "analog_data/analog_data_collection.h"
#include "devices_manager/devices_manager.h"
#include "digital_data/digital_data_collection2.h"
#include "kavro_interface/kavro_driver_factory.h"
#include "kavro_interface/kavro_graduate_device.h"
#include "kavro_interface/logic_analyzer_device.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace Varnel::Automation {
namespace {

// The lowest offered option, so the capture moves little data.
SampleRateOption LowestOption(const DeviceSettings& settings)
{
    std::vector<SampleRateOption> options;
    // Each interface type fills the list through its own getter. A type without a case here would
    // leave it empty, and the at(0) below would then throw std::out_of_range.
    switch (settings.GetPerformanceInterfaceType()) {
    case PerformanceInterfaceType::DigitalOnly: settings.GetDigitalOnlyPerforamnceOptions(options); break;
    case PerformanceInterfaceType::AnalogBasic: settings.GetAnalogBasicPerformanceOptions(options); break;
    case PerformanceInterfaceType::AnalogAdvanced: {
        // The advanced getter returns a list of option lists. Only the first is searched, so the
        // result is the lowest of that list and not of all of them.
        std::vector<std::vector<SampleRateOption>> lists;
        settings.GetAnalogAdvancedPerformanceOptions(lists);
        options = lists.at(0);
        break;
    }
    }
    SampleRateOption lowest = options.at(0);
    // Options are ranked by the sum of both rates, with a missing digital rate counted as 0: 10
    // MHz digital with 1 MHz analog ranks as 11,000,000, analog alone at 1 MHz as 1,000,000.
    const auto rate = [](const SampleRateOption& o) {
        return uint64_t{o.HasDigitalSampleRate() ? o.DigitalSampleRateHz() : 0} + o.AnalogSampleRateHz();
    };
    for (const SampleRateOption& option : options) {
        // The strict comparison keeps the earliest option when several share the lowest sum.
        if (rate(option) < rate(lowest)) {
            lowest = option;
        }
    }
    return lowest;
}

// The collections and the capture source of one run are built on the same injector. Each run makes
// a new one, so no provider instance is carried from one run to the next.
std::shared_ptr<DependencyInjector> MakeInjector()
{
    auto injector = std::make_shared<DependencyInjector>();
    injector->Add(std::make_shared<AllocatorProvider>());
    injector->Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    return injector;
}

TEST(KavroSimulatedCaptureTest, EveryModelFillsItsEnabledChannels)
{
    for (DeviceType type : {DeviceType::Kavro, DeviceType::Kavro16, DeviceType::Kavro4, DeviceType::Kavro8,
                            DeviceType::KavroPro8, DeviceType::KavroPro16}) {
        SCOPED_TRACE(::testing::PrintToString(type));
        const DeviceId id{91, type};
        // The cast gives null if the factory's device is not a LogicAnalyzerDevice. The assertion
        // then ends the whole test, so the models after it in the list are not run.
        auto device = std::dynamic_pointer_cast<LogicAnalyzerDevice>(KavroDriverFactory().CreateSimulatedDevice(
            DependencyInjector{}, id, SimulationDeviceConfig::DefaultConfigForDeviceType(type)));
        ASSERT_TRUE(device);
        device->Initialize();

        DeviceSettings settings = device->GetDeviceSettings();
        // The option is set on a local copy of the device's settings. That same copy gives the
        // channel lists below and goes to Configure, so the test waits for exactly the channels
        // the source was told to record.
        ASSERT_TRUE(settings.TrySetPerformanceOption(LowestOption(settings)).HasValue());
        std::vector<uint32_t> digital;
        std::vector<uint32_t> analog;
        settings.GetEnabledChannels(digital, analog);
        // With both lists empty the wait below would succeed at once and the test would prove
        // nothing.
        ASSERT_FALSE(digital.empty() && analog.empty());

        auto injector = MakeInjector();
        // Declared before the source, so it is destroyed after it.
        DataCollectionManager collections(*injector);
        KavroCaptureSource source(injector, id);
        ASSERT_TRUE(source.Configure({settings, std::nullopt, {}, {}}).HasValue());
        source.Attach(DeviceHandle({}, device, DeviceInstanceId{}));
        // The counters are atomic because the source may call back on a thread other than the
        // test's.
        std::atomic<int> signals{0};
        std::atomic<int> errors{0};
        auto started = source.Start(CaptureSourceStartContext{
            collections, nullptr, [&] { ++signals; }, [](GraphTime) {}, [&](const std::string&) { ++errors; },
            GraphTime()});
        ASSERT_TRUE(started.HasValue()) << started.Error().mMessage;

        // Takes a new reader on every call, so each poll sees the current length. The id has to
        // match the one the source writes under, such as "91/digital/0". Another id would name a
        // separate collection that stays empty, and the wait would run out.
        const auto digitalSamples = [&](uint32_t channel) {
            return collections.FindOrCreate_Digital(DataId(fmt::format("{}/digital/{}", id.mDeviceId, channel)))
                ->GetReader()
                .GetSampleInterval()
                .Length();
        };
        const auto analogSamples = [&](uint32_t channel) {
            return collections.FindOrCreate_Analog(DataId(fmt::format("{}/analog/{}", id.mDeviceId, channel)))
                ->GetReader()
                .GetSampleInterval()
                .Length();
        };
        // Some data on every enabled channel before the stop.
        EXPECT_TRUE(Testing::WaitUntil([&] {
            // One channel without samples is enough to poll again, so a model passes only once its
            // slowest channel has data.
            for (uint32_t channel : digital) {
                if (digitalSamples(channel) == 0) {
                    return false;
                }
            }
            for (uint32_t channel : analog) {
                if (analogSamples(channel) == 0) {
                    return false;
                }
            }
            return true;
        }));
        ASSERT_TRUE(source.Stop().HasValue());
        // Checked straight after the stop, without a wait: the queue must already be empty when
        // Stop returns.
        EXPECT_EQ(source.GetMemoryUsageBytes(), 0u);
        EXPECT_GT(signals.load(), 0);
        EXPECT_EQ(errors.load(), 0);

        // Everything was written before the stop returned: nothing changes
        // afterwards, and the digital channels all end together.
        std::vector<int64_t> lengths;
        // Digital lengths go in first, then analog. The checks after the detach walk the channels
        // in the same order with one running index.
        for (uint32_t channel : digital) {
            lengths.push_back(digitalSamples(channel));
        }
        for (uint32_t channel : analog) {
            lengths.push_back(analogSamples(channel));
        }
        const int signalsAtStop = signals.load();
        source.Detach();
        std::size_t i = 0;
        for (uint32_t channel : digital) {
            EXPECT_EQ(digitalSamples(channel), lengths[i++]) << "digital " << channel;
            // The front entry is the first digital channel's length whenever this loop runs.
            // Analog channels are compared only with their own earlier length, as they need not
            // hold as many samples as the digital ones.
            EXPECT_EQ(digitalSamples(channel), lengths.front()) << "digital " << channel;
        }
        for (uint32_t channel : analog) {
            EXPECT_EQ(analogSamples(channel), lengths[i++]) << "analog " << channel;
        }
        EXPECT_EQ(signals.load(), signalsAtStop);
    }
}

// A simulated Kavro 8 whose calibration the test loads, as a finished
// calibration load on a real device would.
class CalibratedKavro8 : public KavroGraduateDevice {
public:
    using KavroGraduateDevice::KavroGraduateDevice;
    using Kavro2FpgaDevice::SetLoadedCalibration;
};

TEST(KavroSimulatedCaptureTest, LoadedCalibrationGivesRangesAndAnalogFilters)
{
    using Graph::Kavro2Device::Calibration;
    using Graph::Kavro2Device::CalibrationSet;
    using Range = KavroCaptureSourceMetadata::VoltageRange;
    constexpr uint64_t kSerial = 92;
    const DeviceId id{kSerial, DeviceType::Kavro8};
    auto device = std::make_shared<CalibratedKavro8>(DependencyInjector{}, kSerial);
    device->Initialize();
    DeviceSettings settings = device->GetDeviceSettings();
    ASSERT_TRUE(settings.TrySetPerformanceOption(LowestOption(settings)).HasValue());
    std::vector<uint32_t> digital;
    std::vector<uint32_t> analog;
    settings.GetEnabledChannels(digital, analog);
    ASSERT_FALSE(analog.empty());
    // The physical analog rate is the key under which the calibration sets are stored below.
    const double analogRate = settings.GetSampleRateOption().AnalogPhysicalSampleRateHz();

    // A pass-through correction filter for every channel at the capture's rate.
    CalibrationSet identity;
    identity.mDf1SosCoefficients[0].mB0 = 1.0;
    auto calibrated = std::make_shared<Calibration>();
    // The serial again, as text: keep it in step with kSerial.
    calibrated->mDeviceId = "92";
    // The ranges all differ and two are not symmetric, so a changed order or swapped bounds would
    // fail the comparison.
    calibrated->mFullScaleVoltageRanges = {{-10.0, 10.0}, {-5.5, 4.25}, {0.0, 3.3}};
    // One set per device channel, whether or not the channel is enabled.
    calibrated->mCalibrationSets[analogRate].assign(KavroGraduateDevice::kChannelCount, identity);
    // The same ranges without a filter at the capture's rate.
    auto otherRate = std::make_shared<Calibration>(*calibrated);
    // A copy of the calibration, so replacing its sets leaves the first one intact. Its only key
    // is twice the capture's rate: a capture at 1 MHz finds an entry for 2 MHz only.
    otherRate->mCalibrationSets = {{analogRate * 2, calibrated->mCalibrationSets.at(analogRate)}};

    struct Case {
        const char* name;
        std::shared_ptr<const Calibration> calibration;
        std::optional<std::string> error;  // the start's refusal, or started
        // Compared only when the start succeeds. Empty then means that the metadata must list no
        // ranges.
        std::vector<Range> ranges;
    };
    const Case cases[] = {
        {"none loaded", nullptr, std::nullopt, {}},
        {"loaded", calibrated, std::nullopt, {{-10.0, 10.0}, {-5.5, 4.25}, {0.0, 3.3}}},
        {"no filter at the rate", otherRate, "invalid map<K, T> key", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one device, so each sets its calibration before its start, null
        // included. The source and the collections are new each time, so samples of an earlier
        // case cannot satisfy the wait.
        device->SetLoadedCalibration(c.calibration);
        auto injector = MakeInjector();
        DataCollectionManager collections(*injector);
        KavroCaptureSource source(injector, id);
        ASSERT_TRUE(source.Configure({settings, std::nullopt, {}, {}}).HasValue());
        source.Attach(DeviceHandle({}, device, DeviceInstanceId{}));
        auto started = source.Start(CaptureSourceStartContext{collections, nullptr, [] {}, [](GraphTime) {},
                                                              [](const std::string&) {}, GraphTime()});
        if (c.error) {
            ASSERT_FALSE(started.HasValue());
            // The message is compared whole. Its text is what the Microsoft standard library's
            // map::at throws for an absent key, and other standard libraries word it differently.
            EXPECT_EQ(started.Error(), (CaptureError{CaptureError::kDeviceError, *c.error}));
            EXPECT_FALSE(source.IsCapturing());
            // A refused start leaves no capture to stop, so the source is detached directly.
            source.Detach();
            continue;
        }
        ASSERT_TRUE(started.HasValue()) << started.Error().mMessage;
        const auto& metadata = std::get<KavroCaptureSourceMetadata>(started.Value().mSourceMetadata);
        // The sizes must agree before the loop indexes the metadata by the expected ranges.
        ASSERT_EQ(metadata.mFullScaleVoltageRanges.size(), c.ranges.size());
        for (std::size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_EQ(metadata.mFullScaleVoltageRanges[i].mMinimumVolts, c.ranges[i].mMinimumVolts) << i;
            EXPECT_EQ(metadata.mFullScaleVoltageRanges[i].mMaximumVolts, c.ranges[i].mMaximumVolts) << i;
        }
        // Analog samples still reach their collection through the filters.
        auto collection = collections.FindOrCreate_Analog(DataId(fmt::format("{}/analog/{}", kSerial, analog[0])));
        // One analog channel stands for all here. Index 0 exists because the empty list was ruled
        // out above.
        EXPECT_TRUE(Testing::WaitUntil([&] { return collection->GetReader().GetSampleInterval().Length() > 0; }));
        ASSERT_TRUE(source.Stop().HasValue());
        source.Detach();
    }
}

} // namespace
} // namespace Varnel::Automation
