// Captures through the App with the real capture sources: a simulated
// Kavro 8 records until its digital trigger is found in the recorded data; a
// simulated Kavro Pro 16 fills its buffer while the App thread, and with it
// the memory check, is held up, and fills buffers smaller than one transfer
// of its channels.

#include "capture_sources/capture_source_services.h"
#include "capture_sources/kavro_capture_source.h"

#include "automation_app/app.h"
#include "automation_app/capture_system.h"
#include "automation_app/session.h"
#include "digital_data/digital_data_collection2.h"
#include "kavro_interface/kavro_driver_factory.h"
#include "kavro_interface/logic_analyzer_device.h"
#include "session/data_collection_manager.h"
#include "session/data_collection_manager_state.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>

namespace Varnel::Automation {
namespace {

constexpr uint64_t kKavro8 = 1000003;
constexpr uint64_t kKavroPro16 = 1000001;

SampleRateOption LowestMixedOption(const DeviceSettings& settings)
{
    std::vector<std::vector<SampleRateOption>> lists;
    settings.GetAnalogAdvancedPerformanceOptions(lists);
    return lists.at(0).back();
}

TEST(AppKavroCaptureTest, TriggerIsFoundInTheRecordedData)
{
    App::Services services;
    services.mDriverFactory = std::make_shared<KavroDriverFactory>();
    AddCaptureSources(services);
    App app(App::Options{false, 5, true, {}}, services);
    app.WaitForDevicesReady();

    const DataId triggerChannel(fmt::format("{}/digital/0", kKavro8));
    auto [id, wait] = app.Run([&](App::Context& context) {
        const SessionId session = context.CreateSession().Value();
        Session& s = *context.FindSession(session);
        EXPECT_TRUE(s.GetCaptureSystem()->AddDevice(kKavro8).HasValue());
        auto* source = dynamic_cast<KavroCaptureSource*>(s.GetCaptureSystem()->GetCaptureSource(kKavro8));
        EXPECT_NE(source, nullptr);

        DeviceSettings settings = context.GetCaptureDeviceSettings(kKavro8).Value();
        EXPECT_TRUE(settings.TrySetPerformanceOption(LowestMixedOption(settings)).HasValue());
        EXPECT_TRUE(source->Configure({settings, std::nullopt, {}, {}}).HasValue());

        DigitalTriggerConfiguration trigger;
        trigger.mEnabled = true;
        trigger.mChannelSource = triggerChannel;
        trigger.mType = DigitalTriggerType_Edge{DigitalTriggerType_Edge::DigitalEdgeType::Either};
        trigger.mMode = DigitalTriggerMode::Normal;
        CaptureConfiguration configuration;
        configuration.mCaptureMode = DigitalTriggerCaptureMode{trigger, 0.001};
        auto started = s.Start(configuration);
        EXPECT_TRUE(started.HasValue()) << started.Error().mMessage;
        return std::make_pair(session, s.RegisterWait());
    });

    ASSERT_EQ(wait.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto outcome = wait.get();
    ASSERT_TRUE(outcome.HasValue()) << outcome.Error().mMessage;

    app.Run([&](App::Context& context) {
        Session& s = *context.FindSession(id);
        EXPECT_FALSE(s.IsCapturing());
        EXPECT_EQ(s.LastStopReason(), StopReason::Completed);
        ASSERT_TRUE(s.TriggerTime().has_value());
        EXPECT_GE(*s.TriggerTime() - s.CaptureStartTime(), 0.0);
        auto reader = s.DataCollections().FindOrCreate_Digital(triggerChannel)->GetReader();
        EXPECT_GT(reader.GetSampleInterval().Length(), 0);
    });
}

// A timed capture whose buffer fills ends with at most its buffer's size and
// the last write of each channel, however late the memory check that ends it
// comes: here the App thread is held up until the device has sent four
// buffers' worth of data.
TEST(AppKavroCaptureTest, AFullBufferHoldsItsSizeHoweverLateTheCheckComes)
{
    constexpr uint64_t kBufferBytes = 1 << 20;
    App::Services services;
    services.mDriverFactory = std::make_shared<KavroDriverFactory>();
    AddCaptureSources(services);
    App app(App::Options{false, 5, true, {}}, services);
    app.WaitForDevicesReady();
    const SessionId id = app.Run([](App::Context& context) {
        const SessionId session = context.CreateSession().Value();
        EXPECT_TRUE(context.FindSession(session)->GetCaptureSystem()->AddDevice(kKavroPro16).HasValue());
        return session;
    });

    for (int capture = 0; capture < 2; ++capture) {
        SCOPED_TRACE(capture);
        // What the device sends: the bytes so far and the largest transfer.
        std::mutex mutex;
        uint64_t sent = 0;
        uint64_t transfer = 0;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto [wait, counting] = app.Run([&](App::Context& context) {
            Session& s = *context.FindSession(id);
            auto* source = dynamic_cast<KavroCaptureSource*>(s.GetCaptureSystem()->GetCaptureSource(kKavroPro16));
            EXPECT_NE(source, nullptr);
            // Digital 0-1 at 6.25 MHz, analog 0-1 at 781.25 kHz: 3.9 MB a
            // second from the device, 3.9 MB of analog samples in the buffer.
            DeviceSettings settings = context.GetCaptureDeviceSettings(kKavroPro16).Value();
            for (uint32_t i = 0; i < settings.ChannelCount(); ++i) {
                ChannelConfiguration& channel = settings.ChannelConfigByIndex(i);
                if (channel.GetCapabilities().IsDigitalCapable()) {
                    EXPECT_TRUE(channel.TryEnableDigital(i < 2).HasValue());
                }
                if (channel.GetCapabilities().IsAnalogCapable()) {
                    EXPECT_TRUE(channel.TryEnableAnalog(i < 2).HasValue());
                }
            }
            std::vector<std::vector<SampleRateOption>> lists;
            settings.GetAnalogAdvancedPerformanceOptions(lists);
            for (const auto& list : lists) {
                for (const SampleRateOption& option : list) {
                    if (option.HasDigitalSampleRate() && option.DigitalSampleRateHz() == 6'250'000 &&
                        option.HasAnalogSampleRate() && option.AnalogPhysicalSampleRateHz() == 781'250) {
                        EXPECT_TRUE(settings.TrySetPerformanceOption(option).HasValue());
                    }
                }
            }
            EXPECT_EQ(settings.GetRequiredBitRate(), 31'250'000u);
            EXPECT_TRUE(source->Configure({settings, std::nullopt, {}, {}}).HasValue());

            CaptureConfiguration configuration;
            configuration.mCaptureMode = TimedCaptureMode{60.0};
            configuration.mBufferSizeBytes = kBufferBytes;
            auto started = s.Start(configuration);
            EXPECT_TRUE(started.HasValue()) << started.Error().mMessage;
            auto* device = dynamic_cast<LogicAnalyzerDevice*>(source->GetDevice());
            EXPECT_NE(device, nullptr);
            auto registration = device->RegisterDataCallback([&](DeviceId, Buffer buffer) {
                std::lock_guard lock(mutex);
                sent += buffer.size;
                transfer = std::max<uint64_t>(transfer, buffer.size);
            });
            // The App thread, where every memory check runs, waits for the test.
            context.GetApp().Post([released](App::Context&) { released.wait(); });
            return std::make_pair(s.RegisterWait(), std::move(registration));
        });
        EXPECT_TRUE(Varnel::Testing::WaitUntil([&] {
            std::lock_guard lock(mutex);
            return sent >= 4 * kBufferBytes;
        }));
        release.set_value();
        ASSERT_EQ(wait.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const Outcome outcome = wait.get();
        ASSERT_FALSE(outcome.HasValue());
        EXPECT_EQ(outcome.Error().mType, CaptureError::kOutOfMemory);
        counting.Reset();

        const uint64_t held = app.Run([&](App::Context& context) {
            Session& s = *context.FindSession(id);
            EXPECT_EQ(s.LastStopReason(), StopReason::MemoryLimit);
            uint64_t bytes = 0;
            for (const auto& [dataId, interval] : s.DataCollections().GetState().mDataIntervals) {
                bytes += interval.mMemoryUsageBytes;
            }
            return bytes;
        });
        std::lock_guard lock(mutex);
        // One transfer of 12-bit codes and digital words is at most 5/3 of
        // its size once its samples are in the collections.
        EXPECT_GT(held, kBufferBytes);
        EXPECT_LE(held, kBufferBytes + 2 * transfer) << "sent " << sent << ", transfers of " << transfer;
    }
}

// A timed capture of a Pro 16's analog channels 0-15 at 12.5 MHz into
// buffers smaller than one transfer of every channel (a transfer is 417,104
// samples a channel, about 1 MB in the collections): each channel takes its
// records on a stage of its own, and the buffer filled while some of them
// had written none, which left them empty. Every channel holds data up to
// one shared end, and the capture holds its buffer, twice in one App.
TEST(AppKavroCaptureTest, AFullBufferSmallerThanATransferOfEveryChannelCutsEveryChannel)
{
    constexpr uint32_t kChannels = 16;
    constexpr double kRate = 12'500'000.0;
    // What the cut may keep past the buffer: the portion of 4,096 samples
    // (codes, summary and the chunk's own bytes) of every channel that the
    // cut lies in.
    constexpr uint64_t kPortionBytes = 12 << 10;
    App::Services services;
    services.mDriverFactory = std::make_shared<KavroDriverFactory>();
    AddCaptureSources(services);
    App app(App::Options{false, 5, true, {}}, services);
    app.WaitForDevicesReady();
    const SessionId id = app.Run([](App::Context& context) {
        const SessionId session = context.CreateSession().Value();
        EXPECT_TRUE(context.FindSession(session)->GetCaptureSystem()->AddDevice(kKavroPro16).HasValue());
        return session;
    });

    for (const uint64_t megabytes : {4, 12, 4}) {
        SCOPED_TRACE(megabytes);
        const uint64_t buffer = megabytes << 20;
        auto wait = app.Run([&](App::Context& context) {
            Session& s = *context.FindSession(id);
            auto* source = dynamic_cast<KavroCaptureSource*>(s.GetCaptureSystem()->GetCaptureSource(kKavroPro16));
            EXPECT_NE(source, nullptr);
            DeviceSettings settings = context.GetCaptureDeviceSettings(kKavroPro16).Value();
            for (uint32_t i = 0; i < settings.ChannelCount(); ++i) {
                ChannelConfiguration& channel = settings.ChannelConfigByIndex(i);
                if (channel.GetCapabilities().IsDigitalCapable()) {
                    EXPECT_TRUE(channel.TryEnableDigital(false).HasValue());
                }
                if (channel.GetCapabilities().IsAnalogCapable()) {
                    EXPECT_TRUE(channel.TryEnableAnalog(i < kChannels).HasValue());
                }
            }
            bool chosen = false;
            std::vector<std::vector<SampleRateOption>> lists;
            settings.GetAnalogAdvancedPerformanceOptions(lists);
            for (const auto& list : lists) {
                for (const SampleRateOption& option : list) {
                    if (!chosen && option.HasAnalogSampleRate() && option.AnalogPhysicalSampleRateHz() == kRate &&
                        settings.TrySetPerformanceOption(option).HasValue()) {
                        chosen = true;
                    }
                }
            }
            EXPECT_TRUE(chosen);
            EXPECT_TRUE(source->Configure({settings, std::nullopt, {}, {}}).HasValue());
            CaptureConfiguration configuration;
            configuration.mCaptureMode = TimedCaptureMode{5.0};
            configuration.mBufferSizeBytes = buffer;
            auto started = s.Start(configuration);
            EXPECT_TRUE(started.HasValue()) << started.Error().mMessage;
            return s.RegisterWait();
        });
        ASSERT_EQ(wait.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const Outcome outcome = wait.get();
        ASSERT_FALSE(outcome.HasValue());
        EXPECT_EQ(outcome.Error().mType, CaptureError::kOutOfMemory);
        EXPECT_EQ(outcome.Error().mMessage.rfind("The capture buffer filled before the capture finished.", 0), 0u)
            << outcome.Error().mMessage;

        app.Run([&](App::Context& context) {
            Session& s = *context.FindSession(id);
            const DataCollectionManagerState state = s.DataCollections().GetState();
            uint64_t held = 0;
            std::optional<double> first;
            std::optional<double> last;
            for (uint32_t channel = 0; channel < kChannels; ++channel) {
                SCOPED_TRACE(channel);
                const auto it = state.mDataIntervals.find(DataId(fmt::format("{}/analog/{}", kKavroPro16, channel)));
                ASSERT_NE(it, state.mDataIntervals.end());
                const Graph::GraphInterval interval = it->second.mGraphInterval;
                ASSERT_LT(interval.mBegin, interval.mEnd) << "the channel holds no data";
                const double end = interval.mEnd - s.CaptureStartTime();
                first = std::min(first.value_or(end), end);
                last = std::max(last.value_or(end), end);
                held += it->second.mMemoryUsageBytes;
            }
            EXPECT_LE(*last - *first, 1.0 / kRate) << "the channels end apart";
            EXPECT_GE(static_cast<double>(held), 0.85 * static_cast<double>(buffer));
            EXPECT_LE(held, buffer + kChannels * kPortionBytes);
        });
    }
}

} // namespace
} // namespace Varnel::Automation
