// A capture through the App with the real capture sources: a simulated
// Kavro 8 records until its digital trigger is found in the recorded data.

#include "capture_sources/capture_source_services.h"
#include "capture_sources/kavro_capture_source.h"

#include "automation_app/app.h"
#include "automation_app/capture_system.h"
#include "automation_app/session.h"
#include "digital_data/digital_data_collection2.h"
#include "kavro_interface/kavro_driver_factory.h"
#include "session/data_collection_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace Varnel::Automation {
namespace {

constexpr uint64_t kKavro8 = 1000003;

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

} // namespace
} // namespace Varnel::Automation
