/*
 * Exercises the way a KavroCalibrationLoader answers a request for a device's calibration: from
 * the cache folder, from a download, or with an error text when the download fails or outlasts its
 * time limit. A test builds an App around a FakeCalibrationFetcher, asks the loader for kDevice
 * and gathers the answers in a Deliveries object. The fetcher waits on a promise, so the test
 * decides whether the download ends before or after the time-out. Answers arrive through a
 * callback while the test thread polls, which is why the collected results sit behind a mutex.
 */
#include "automation_app/app.h"

#include "app_test_support.h"

#include "base_device/kavro_calibration_loader.h"
#include "calibration_client/calibration_fetcher.h"
#include "calibration_client/calibration_provider.h"
#include "task_executor/task_executor_provider.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

namespace Varnel::Automation {
namespace {

using Testing::FakeDeviceServices;
using Testing::LogCapture;

// A calibration document of `deviceId` (type Kavro Pro 8) with one channel's range.
std::string CalibrationDocument(uint64_t deviceId)
{
    // For 255 the text carries mDeviceId 255 and type 6, the type Fetch expects. Its single range,
    // channel 0 from -5 to 5, is the one entry the download test counts in
    // mFullScaleVoltageRanges.
    return "<boost_serialization><DeviceCalibrationSet><px>"
           "<mDeviceId><mDeviceId>" + std::to_string(deviceId) + "</mDeviceId><mDeviceType>6</mDeviceType></mDeviceId>"
           "<mCalibrationDate>d</mCalibrationDate><mLastUpdatedDate>u</mLastUpdatedDate>"
           "<mMinimumSoftwareVersionRequired>v</mMinimumSoftwareVersionRequired>"
           "<mFullScaleVoltageRanges><item><mChannel><mChannelIndex>0</mChannelIndex></mChannel>"
           "<mFullScaleMinVoltage>-5</mFullScaleMinVoltage><mFullScaleMaxVoltage>5</mFullScaleMaxVoltage></item>"
           "</mFullScaleVoltageRanges><mCalibrationData/></px></DeviceCalibrationSet></boost_serialization>";
}

// Answers downloads with the device's document or a failure, at once or when
// released, and counts them.
class FakeCalibrationFetcher : public CalibrationClient::CalibrationFetcher {
public:
    explicit FakeCalibrationFetcher(bool succeeds, bool waitForRelease = false)
        : mSucceeds(succeeds)
    {
        // Without waitForRelease the promise is fulfilled here, so Fetch passes its wait at once.
        // Release must not be called on such a fetcher, because a second set_value throws
        // std::future_error.
        if (!waitForRelease) {
            mRelease.set_value();
        }
    }

    Result<CalibrationClient::FetchedCalibration, CalibrationClient::CalibrationError>
    Fetch(uint64_t deviceId, int32_t deviceType) override
    {
        // Counted before the wait, so a download that is still being held back shows up in mCalls
        // too.
        ++mCalls;
        EXPECT_EQ(deviceType, 6);
        // The limit turns a forgotten Release into a failed expectation after 30 seconds instead
        // of a test that hangs.
        EXPECT_EQ(mReleased.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        if (!mSucceeds) {
            return CalibrationClient::CalibrationError{1, "service said no"};
        }
        // The 9 returns in the name of the cached file: device 255 is stored as 255-9.cal.
        return CalibrationClient::FetchedCalibration{CalibrationDocument(deviceId), 9};
    }

    void Release() { mRelease.set_value(); }

    // Atomic because Fetch may count on another thread than the test that reads it.
    std::atomic<int> mCalls{0};

private:
    bool mSucceeds;
    std::promise<void> mRelease;
    // Has to follow mRelease, since members are initialized in declaration order and this one
    // takes its future from the promise. Being shared, it can be waited on by more than one Fetch.
    std::shared_future<void> mReleased = mRelease.get_future().share();
};

// Collects the results a loader delivers.
class Deliveries {
public:
    std::function<void(KavroCalibrationLoadResult)> Callback()
    {
        // The callback captures a bare this, so the object must be alive at the moment of a
        // delivery.
        return [this](KavroCalibrationLoadResult result) {
            std::lock_guard lock(mMutex);
            mResults.push_back(std::move(result));
        };
    }
    // Returns a copy of everything delivered so far and removes nothing, so a later call that
    // still gives one result shows that no second delivery came. If nothing arrives the
    // expectation fails and the vector is empty, hence the size checks before results[0] is read.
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

std::unique_ptr<App> MakeApp(std::shared_ptr<CalibrationClient::CalibrationFetcher> fetcher, int64_t timeoutSeconds,
                             bool allowUncalibrated = false)
{
    App::Services services = FakeDeviceServices();
    services.mCalibrationFetcher = std::move(fetcher);
    return std::make_unique<App>(App::Options{false, timeoutSeconds, allowUncalibrated, {}}, services);
}

// 0xFF is 255: cache file names and mDeviceId show it in decimal, the log lines as 0xff.
constexpr DeviceId kDevice{0xFF, DeviceType::KavroPro8};

// The per-user folder, and with it the calibration cache, is a fresh
// temporary folder for every test.
class CalibrationLoaderTest : public ::testing::Test {
protected:
    // Declared before mAppDataEnv, whose initializer needs the folder's path.
    Varnel::Testing::TempDir mAppData;
    Varnel::Testing::ScopedEnv mAppDataEnv{"APPDATA", mAppData.Path().string()};
};

TEST_F(CalibrationLoaderTest, DeliversADownloadedCalibration)
{
    LogCapture log;
    auto app = MakeApp(std::make_shared<FakeCalibrationFetcher>(true), 1);
    Deliveries deliveries;
    // Taken before the request, so 1.5 seconds from here reach past the one-second time-out that
    // MakeApp was given.
    const auto startedAt = std::chrono::steady_clock::now();
    app->GetInjector().Get<KavroCalibrationLoader>()->LoadCalibrationAsync(kDevice, deliveries.Callback());

    const auto results = deliveries.WaitForOne();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_NE(results[0].calibration, nullptr);
    EXPECT_EQ(results[0].calibration->mDeviceId, "255");
    EXPECT_EQ(results[0].calibration->mFullScaleVoltageRanges.size(), 1u);
    EXPECT_EQ(results[0].error, "");
    EXPECT_TRUE(std::filesystem::exists(CalibrationClient::GetCalibrationCacheDirectory() / "255-9.cal"));
    // Once the time-out has passed it has delivered and logged nothing.
    EXPECT_TRUE(Varnel::Testing::WaitUntil(
        [&] { return std::chrono::steady_clock::now() - startedAt > std::chrono::milliseconds(1500); }));
    EXPECT_EQ(deliveries.WaitForOne().size(), 1u);
    EXPECT_EQ(log.Text().find("timed out downloading calibration"), std::string::npos);
}

TEST_F(CalibrationLoaderTest, ACachedCalibrationIsDeliveredWithoutADownload)
{
    const auto cache = CalibrationClient::GetCalibrationCacheDirectory();
    std::filesystem::create_directories(cache);
    // The temporary stream is closed at the end of this statement, so the document is on disk
    // before the App is built.
    std::ofstream(cache / "255-3.cal") << CalibrationDocument(255);
    // Set to fail, so a calibration that arrives can only have come from the cached file.
    auto fetcher = std::make_shared<FakeCalibrationFetcher>(false);
    auto app = MakeApp(fetcher, 60);
    Deliveries deliveries;
    app->GetInjector().Get<KavroCalibrationLoader>()->LoadCalibrationAsync(kDevice, deliveries.Callback());

    const auto results = deliveries.WaitForOne();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_NE(results[0].calibration, nullptr);
    EXPECT_EQ(results[0].calibration->mDeviceId, "255");
    EXPECT_EQ(fetcher->mCalls, 0);
}

TEST_F(CalibrationLoaderTest, AFailedDownloadDeliversTheFailureText)
{
    LogCapture log;
    auto app = MakeApp(std::make_shared<FakeCalibrationFetcher>(false), 60);
    Deliveries deliveries;
    app->GetInjector().Get<KavroCalibrationLoader>()->LoadCalibrationAsync(kDevice, deliveries.Callback());

    const auto results = deliveries.WaitForOne();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].calibration, nullptr);
    // The caller gets a general text; the service's own words are looked for in the log below.
    EXPECT_EQ(results[0].error, "Could not download device calibration");
    EXPECT_NE(log.Text().find("could not download calibration for device 0xff: service said no"),
              std::string::npos);
}

// The time-out answers first; the late download's result is dropped, but its
// failure is still logged.
TEST_F(CalibrationLoaderTest, TimeOutDeliversOnceAndTheLateResultIsDropped)
{
    LogCapture log;
    auto fetcher = std::make_shared<FakeCalibrationFetcher>(false, true);
    // A limit of zero seconds and a fetcher that is held back make the time-out win.
    auto app = MakeApp(fetcher, 0);
    Deliveries deliveries;
    app->GetInjector().Get<KavroCalibrationLoader>()->LoadCalibrationAsync(kDevice, deliveries.Callback());

    const auto results = deliveries.WaitForOne();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].calibration, nullptr);
    EXPECT_EQ(results[0].error, "Could not download device calibration");
    // Released only after the time-out's answer is in, which fixes the order of the two outcomes.
    fetcher->Release();
    EXPECT_TRUE(Varnel::Testing::WaitUntil([&] {
        return log.Text().find("could not download calibration for device 0xff") != std::string::npos;
    }));
    const std::string text = log.Text();
    EXPECT_NE(text.find("timed out downloading calibration for device 0xff"), std::string::npos);
    EXPECT_EQ(deliveries.WaitForOne().size(), 1u);
}

// With one general worker: a download that hangs does not hold the App
// thread up, and a time-out fires while the general worker is busy.
TEST_F(CalibrationLoaderTest, NeitherStarvesNorWaitsForTheGeneralExecutor)
{
    // Set before MakeApp, so the App is built with the setting in place.
    Varnel::Testing::ScopedEnv threads("VARNEL_THREAD_COUNT", "1");
    auto fetcher = std::make_shared<FakeCalibrationFetcher>(true, true);
    auto app = MakeApp(fetcher, 0);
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
    // Waits until the task is really running; only then is the single worker known to be occupied.
    busy.get_future().wait();

    Deliveries deliveries;
    loader->LoadCalibrationAsync(kDevice, deliveries.Callback());
    // The worker is still blocked here, because unblock is fulfilled only afterwards.
    EXPECT_EQ(deliveries.WaitForOne().size(), 1u);

    unblock.set_value();
    // The download is still held at this point, so getting 42 back shows that the App thread is
    // free to run work.
    EXPECT_EQ(app->Run([](App::Context&) { return 42; }), 42);
    // Lets Fetch end now rather than run into its 30-second limit.
    fetcher->Release();
}

TEST_F(CalibrationLoaderTest, CalibrationIsRequiredUnlessUncalibratedDevicesAreAllowed)
{
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow);
        // No fetcher is needed, as the loader is only asked for its flag and loads nothing.
        auto app = MakeApp(nullptr, 5, allow);
        EXPECT_EQ(app->GetInjector().Get<KavroCalibrationLoader>()->IsCalibrationRequired(), !allow);
    }
}

} // namespace
} // namespace Varnel::Automation
