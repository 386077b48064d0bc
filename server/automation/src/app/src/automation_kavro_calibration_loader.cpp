/*
 * Loads device calibrations under a time limit. Each load gives one shared PendingWait to two
 * tasks on separate executors, a fetch and a time-out, and an atomic flag in it decides which of
 * them calls the callback. The time-out does not cancel the fetch, which keeps its worker until
 * the provider returns.
 */
#include "automation_kavro_calibration_loader.h"

#include "varnel_base/varnel_log.h"

#include <atomic>
#include <chrono>
#include <utility>

namespace Varnel::Automation {
namespace {

// Fetches for several devices run side by side, each blocking one worker.
constexpr std::size_t kFetchThreadCount = 4;
// Both kinds of failure give the caller this same text; the log tells them apart.
constexpr const char* kFailureText = "Could not download device calibration";

// One load, shared by its fetch and its time-out.
struct PendingWait {
    explicit PendingWait(std::function<void(KavroCalibrationLoadResult)> callback)
        : callback(std::move(callback))
    {
    }

    // Delivers the result unless the other task already did; true when this
    // call delivered.
    bool Complete(KavroCalibrationLoadResult result)
    {
        // exchange sets the flag and returns its old value in one step, so of two racing calls
        // just one sees false. A separate test and set could let both deliver.
        if (done.exchange(true)) {
            return false;
        }
        callback(std::move(result));
        return true;
    }

    std::atomic<bool> done{false};
    std::function<void(KavroCalibrationLoadResult)> callback;
};

} // namespace

AutomationKavroCalibrationLoader::AutomationKavroCalibrationLoader(
    int64_t timeoutSeconds, bool allowUncalibratedDevices,
    std::shared_ptr<CalibrationClient::CalibrationFetcher> fetcher)
    : mTimeoutSeconds(timeoutSeconds)
    , mRequireCalibration(!allowUncalibratedDevices)
    , mProvider(std::make_shared<CalibrationClient::CalibrationProvider>(
          CalibrationClient::GetCalibrationCacheDirectory(),
          fetcher ? std::move(fetcher) : std::make_shared<CalibrationClient::HttpCalibrationFetcher>()))
    , mFetchExecutor(std::make_shared<Tasks::TaskExecutor>(kFetchThreadCount, "CalibrationFetch"))
    , mTimeoutExecutor(std::make_shared<Tasks::TaskExecutor>(1, "CalibrationTimeout"))
{
}

AutomationKavroCalibrationLoader::~AutomationKavroCalibrationLoader() = default;

void AutomationKavroCalibrationLoader::LoadCalibrationAsync(
    DeviceId deviceId, std::function<void(KavroCalibrationLoadResult)> callback)
{
    auto wait = std::make_shared<PendingWait>(std::move(callback));
    // The task shares ownership of the wait and the provider and does not capture the loader
    // itself.
    mFetchExecutor->RunAsync(
        [wait, provider = mProvider, deviceId] {
            auto result = provider->GetCalibration(deviceId, deviceId.mDeviceType);
            if (!result.HasValue()) {
                VARNEL_LOG_WARN(Loggers::device, "could not download calibration for device {:#x}: {}",
                                deviceId.mDeviceId, result.Error().message);
                // A null calibration with a text means failure; success below carries a
                // calibration and an empty text.
                wait->Complete({nullptr, kFailureText});
                return;
            }
            wait->Complete({std::make_shared<Graph::Kavro2Device::Calibration>(std::move(result).Value()),
                            std::string()});
        },
        "CalibrationFetch", 0);

    // Counted from this call, not from the start of the fetch. With all four fetch threads busy, a
    // fifth load spends its limit while still queued.
    const int64_t deadline =
        Tasks::SteadyNowNanoseconds() +
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(mTimeoutSeconds)).count();
    mTimeoutExecutor->RunAt(
        [wait, deviceId] {
            // Warns only when the time-out delivered the result; otherwise finished loads would be
            // logged as timed out too.
            if (wait->Complete({nullptr, kFailureText})) {
                VARNEL_LOG_WARN(Loggers::device, "timed out downloading calibration for device {:#x}",
                                deviceId.mDeviceId);
            }
        },
        deadline, "CalibrationTimeout", 0);
}

bool AutomationKavroCalibrationLoader::IsCalibrationRequired() { return mRequireCalibration; }

} // namespace Varnel::Automation
