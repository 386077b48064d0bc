#include "automation_app/app.h"
#include "automation_app/calibration_source.h"

#include "app_test_support.h"

#include "base_device/kavro_calibration_loader.h"
#include "task_executor/task_executor_provider.h"
#include "test_support/scoped_env.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace Varnel::Automation {
namespace {

using Testing::FakeDeviceServices;
using Testing::LogCapture;

// Answers with a calibration or a failure, at once or when released.
class FakeCalibrationSource : public CalibrationSource {
public:
    explicit FakeCalibrationSource(bool succeeds, bool waitForRelease = false)
        : mSucceeds(succeeds)
    {
        if (!waitForRelease) {
            mRelease.set_value();
        }
    }

    Result<Graph::Kavro2Device::Calibration, CalibrationSourceError> GetCalibration(DeviceId deviceId) override
    {
        EXPECT_EQ(mReleased.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        if (!mSucceeds) {
            return CalibrationSourceError{7, "service said no"};
        }
        Graph::Kavro2Device::Calibration calibration;
        calibration.mDeviceId = std::to_string(deviceId.mDeviceId);
        return calibration;
    }

    void Release() { mRelease.set_value(); }

private:
    bool mSucceeds;
    std::promise<void> mRelease;
    std::shared_future<void> mReleased = mRelease.get_future().share();
};

// Collects the results a loader delivers.
class Deliveries {
public:
    std::function<void(KavroCalibrationLoadResult)> Callback()
    {
        return [this](KavroCalibrationLoadResult result) {
            std::lock_guard lock(mMutex);
            mResults.push_back(std::move(result));
        };
    }
    std::vector<KavroCalibrationLoadResult> WaitForOne()
    {
        EXPECT_TRUE(Varnel::Testing::WaitUntil([this] {
            std::lock_guard lock(mMutex);
            return !mResults.empty();
        }));
        std::lock_guard lock(mMutex);
        return mResults;
    }

private:
    std::mutex mMutex;  // guards mResults
    std::vector<KavroCalibrationLoadResult> mResults;
};

std::unique_ptr<App> MakeApp(std::shared_ptr<CalibrationSource> source, int64_t timeoutSeconds,
                             bool allowUncalibrated = false)
{
    App::Services services = FakeDeviceServices();
    services.mCalibrationSource = std::move(source);
    return std::make_unique<App>(App::Options{false, timeoutSeconds, allowUncalibrated, {}}, services);
}

constexpr DeviceId kDevice{0xFF, DeviceType::KavroPro8};

TEST(CalibrationLoaderTest, DeliversADownloadedCalibration)
{
    LogCapture log;
    auto app = MakeApp(std::make_shared<FakeCalibrationSource>(true), 1);
    Deliveries deliveries;
    const auto startedAt = std::chrono::steady_clock::now();
    app->GetInjector().Get<KavroCalibrationLoader>()->LoadCalibrationAsync(kDevice, deliveries.Callback());

    const auto results = deliveries.WaitForOne();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_NE(results[0].calibration, nullptr);
    EXPECT_EQ(results[0].calibration->mDeviceId, "255");
    EXPECT_EQ(results[0].error, "");
    // Once the time-out has passed it has delivered and logged nothing.
    EXPECT_TRUE(Varnel::Testing::WaitUntil(
        [&] { return std::chrono::steady_clock::now() - startedAt > std::chrono::milliseconds(1500); }));
    EXPECT_EQ(deliveries.WaitForOne().size(), 1u);
    EXPECT_EQ(log.Text().find("timed out downloading calibration"), std::string::npos);
}

TEST(CalibrationLoaderTest, AFailedDownloadDeliversTheFailureText)
{
    LogCapture log;
    auto app = MakeApp(std::make_shared<FakeCalibrationSource>(false), 60);
    Deliveries deliveries;
    app->GetInjector().Get<KavroCalibrationLoader>()->LoadCalibrationAsync(kDevice, deliveries.Callback());

    const auto results = deliveries.WaitForOne();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].calibration, nullptr);
    EXPECT_EQ(results[0].error, "Could not download device calibration");
    EXPECT_NE(log.Text().find("could not download calibration for device 0xff: service said no"),
              std::string::npos);
}

// The time-out answers first; the late download's result is dropped, but its
// failure is still logged.
TEST(CalibrationLoaderTest, TimeOutDeliversOnceAndTheLateResultIsDropped)
{
    LogCapture log;
    auto source = std::make_shared<FakeCalibrationSource>(false, true);
    auto app = MakeApp(source, 0);
    Deliveries deliveries;
    app->GetInjector().Get<KavroCalibrationLoader>()->LoadCalibrationAsync(kDevice, deliveries.Callback());

    const auto results = deliveries.WaitForOne();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].calibration, nullptr);
    EXPECT_EQ(results[0].error, "Could not download device calibration");
    source->Release();
    EXPECT_TRUE(Varnel::Testing::WaitUntil([&] {
        return log.Text().find("could not download calibration for device 0xff") != std::string::npos;
    }));
    const std::string text = log.Text();
    EXPECT_NE(text.find("timed out downloading calibration for device 0xff"), std::string::npos);
    EXPECT_EQ(deliveries.WaitForOne().size(), 1u);
}

// With one general worker: a download that hangs does not hold the App
// thread up, and a time-out fires while the general worker is busy.
TEST(CalibrationLoaderTest, NeitherStarvesNorWaitsForTheGeneralExecutor)
{
    Varnel::Testing::ScopedEnv threads("VARNEL_THREAD_COUNT", "1");
    auto source = std::make_shared<FakeCalibrationSource>(true, true);
    auto app = MakeApp(source, 0);
    auto loader = app->GetInjector().Get<KavroCalibrationLoader>();

    std::promise<void> unblock;
    std::shared_future<void> unblocked = unblock.get_future().share();
    std::promise<void> busy;
    app->GetInjector().Get<Graph::TaskExecutorProvider>()->GetGeneralExecutor()->RunAsync(
        [&busy, unblocked] {
            busy.set_value();
            unblocked.wait_for(std::chrono::seconds(30));
        },
        "busy", 0);
    busy.get_future().wait();

    Deliveries deliveries;
    loader->LoadCalibrationAsync(kDevice, deliveries.Callback());
    EXPECT_EQ(deliveries.WaitForOne().size(), 1u);

    unblock.set_value();
    EXPECT_EQ(app->Run([](App::Context&) { return 42; }), 42);
    source->Release();
}

TEST(CalibrationLoaderTest, CalibrationIsRequiredUnlessUncalibratedDevicesAreAllowed)
{
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow);
        auto app = MakeApp(nullptr, 5, allow);
        EXPECT_EQ(app->GetInjector().Get<KavroCalibrationLoader>()->IsCalibrationRequired(), !allow);
    }
}

} // namespace
} // namespace Varnel::Automation
