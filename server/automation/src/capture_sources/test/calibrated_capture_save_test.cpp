// A capture of a calibrated Kavro 8 through the App, saved and read back: the
// calibration's full-scale voltage ranges are in the saved package.

#include "capture_sources/capture_source_services.h"
#include "capture_sources/kavro_capture_source.h"

#include "automation_app/app.h"
#include "automation_app/capture_system.h"
#include "automation_app/session.h"
#include "capture_file/capture_package.h"
#include "capture_file/capture_save.h"
#include "kavro_interface/kavro_driver_factory.h"
#include "kavro_interface/kavro_graduate_device.h"
#include "session/data_collection_manager.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <variant>

namespace Varnel::Automation {
namespace {

// The factory calibrates only the simulated device with this id, and the test adds, configures and
// looks up the same id, so the two must stay in step.
constexpr uint64_t kKavro8 = 1000003;

// Adds no behaviour: it inherits the constructors and makes SetLoadedCalibration public, so that
// the factory below, which is not a device class itself, can call it.
class CalibratedKavro8 : public KavroGraduateDevice {
public:
    using KavroGraduateDevice::KavroGraduateDevice;
    using Kavro2FpgaDevice::SetLoadedCalibration;
};

// The simulated Kavro 8 comes with a calibration loaded: the given ranges and
// a pass-through filter per channel at every analog rate the model offers.
class CalibratedKavro8Factory : public KavroDriverFactory {
public:
    explicit CalibratedKavro8Factory(std::vector<Graph::Kavro2Device::VoltageRange> ranges)
        : mRanges(std::move(ranges))
    {
    }

    // Ids other than kKavro8 go to the base factory unchanged. For kKavro8 the calibration is
    // loaded before the device is returned, so no caller sees it uncalibrated.
    std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector, DeviceId deviceId,
                                                         const SimulationConfig& config) override
    {
        if (deviceId.mDeviceId != kKavro8) {
            return KavroDriverFactory::CreateSimulatedDevice(std::move(injector), deviceId, config);
        }
        auto device = std::make_shared<CalibratedKavro8>(std::move(injector), deviceId.mDeviceId);
        Graph::Kavro2Device::CalibrationSet identity;
        // Only b0 of the first section is set. With the other coefficients at zero, a section with
        // b0 = 1 gives output equal to input.
        identity.mDf1SosCoefficients[0].mB0 = 1.0;
        auto calibration = std::make_shared<Graph::Kavro2Device::Calibration>();
        calibration->mDeviceId = std::to_string(kKavro8);
        calibration->mFullScaleVoltageRanges = mRanges;
        std::vector<std::vector<SampleRateOption>> lists;
        device->GetDeviceSettings().GetAnalogAdvancedPerformanceOptions(lists);
        for (const auto& list : lists) {
            for (const SampleRateOption& option : list) {
                // Sets are keyed by physical rate. Options from different lists may share one;
                // assign then replaces the entry with the same kChannelCount copies, so duplicates
                // do no harm.
                calibration->mCalibrationSets[option.AnalogPhysicalSampleRateHz()].assign(
                    KavroGraduateDevice::kChannelCount, identity);
            }
        }
        device->SetLoadedCalibration(std::move(calibration));
        return device;
    }

private:
    // Copied into each calibration rather than moved, so the factory can create more than one
    // device.
    std::vector<Graph::Kavro2Device::VoltageRange> mRanges;
};

TEST(CalibratedCaptureSaveTest, SavedPackageHoldsTheFullScaleRanges)
{
    // The two ranges differ and the second is lopsided, so swapped channels or swapped ends would
    // fail the final comparison.
    const std::vector<Graph::Kavro2Device::VoltageRange> ranges = {{-10.0, 10.0}, {-2.5, 7.75}};
    App::Services services;
    services.mDriverFactory = std::make_shared<CalibratedKavro8Factory>(ranges);
    AddCaptureSources(services);
    App app(App::Options{false, 5, true, {}}, services);
    app.WaitForDevicesReady();

    const SessionId id = app.Run([&](App::Context& context) {
        const SessionId session = context.CreateSession().Value();
        Session& s = *context.FindSession(session);
        EXPECT_TRUE(s.GetCaptureSystem()->AddDevice(kKavro8).HasValue());
        // The checks in this lambda are EXPECT, not ASSERT: a failed ASSERT returns without a
        // value, which a lambda returning a SessionId cannot do. That is why the null source is
        // guarded again before Configure.
        auto* source = dynamic_cast<KavroCaptureSource*>(s.GetCaptureSystem()->GetCaptureSource(kKavro8));
        EXPECT_NE(source, nullptr);
        DeviceSettings settings = context.GetCaptureDeviceSettings(kKavro8).Value();
        std::vector<std::vector<SampleRateOption>> lists;
        settings.GetAnalogAdvancedPerformanceOptions(lists);
        // Takes the last option of the first list. The factory made a calibration set for every
        // option listed, so this rate has one.
        EXPECT_TRUE(settings.TrySetPerformanceOption(lists.at(0).back()).HasValue());
        if (source != nullptr) {
            EXPECT_TRUE(source->Configure({settings, std::nullopt, {}, {}}).HasValue());
        }
        CaptureConfiguration configuration;
        configuration.mCaptureMode = ManualCaptureMode{};
        auto started = s.Start(configuration);
        // The streamed message is evaluated only when the check fails, so Error() is not called on
        // a successful start.
        EXPECT_TRUE(started.HasValue()) << started.Error().mMessage;
        return session;
    });

    // Some data on every enabled channel, then stop.
    ASSERT_TRUE(Testing::WaitUntil([&] {
        return app.Run([&](App::Context& context) {
            Session& s = *context.FindSession(id);
            const auto state = s.DataCollections().GetState();
            for (const DataId& enabled : s.EnabledDataIds()) {
                const auto found = state.mDataIntervals.find(enabled);
                // A missing entry and an empty interval both mean that no data has arrived yet, so
                // the poll tries again.
                if (found == state.mDataIntervals.end() ||
                    !(found->second.mGraphInterval.mBegin < found->second.mGraphInterval.mEnd)) {
                    return false;
                }
            }
            return true;
        });
    }));
    app.Run([&](App::Context& context) {
        auto stopped = context.FindSession(id)->Stop();
        EXPECT_TRUE(stopped.HasValue()) << stopped.Error().mMessage;
    });

    // Declared before the plan built with its path, so the folder is destroyed after the plan.
    Testing::TempDir folder;
    auto plan = app.Run([&](App::Context& context) {
        return BuildSavePlan(context, id, folder.Path(), NoMsoDeviceConstants());
    });
    ASSERT_TRUE(plan.HasValue()) << plan.Error().mMessage;
    // Runs after the stop and before the package is written from the plan's contents, so the
    // collections are complete by then.
    auto waited = WaitForSerialization(*plan.Value().mDataCollections, "written");
    ASSERT_TRUE(waited.HasValue()) << waited.Error().mMessage;
    const auto target = folder.Path() / "capture.cap";
    auto written = WriteCapturePackage(target, plan.Value().mContents);
    ASSERT_TRUE(written.HasValue()) << written.Error();
    auto read = ReadCapturePackage(target);
    ASSERT_TRUE(read.HasValue()) << read.Error();

    const auto* legacy = std::get_if<LegacyDeviceSettings>(&read.Value().mMetadata.mDevice);
    ASSERT_NE(legacy, nullptr);
    // Vector equality also checks the number and order of the ranges. All four values are exact in
    // binary, so no tolerance is needed.
    EXPECT_EQ(legacy->mFullScaleVoltageRanges, (std::vector<VoltageRange>{{-10.0, 10.0}, {-2.5, 7.75}}));
}

} // namespace
} // namespace Varnel::Automation
