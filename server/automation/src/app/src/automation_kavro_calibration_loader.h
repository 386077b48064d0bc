#pragma once

// The App's calibration loader for Kavro devices. It owns the calibration
// provider (per-user cache, then download). Each load runs the provider
// on the loader's own fetch executor and arms a time-out on a second executor
// of its own, so that neither a slow download nor a busy general executor can
// hold the App thread's workers or the time-out up. Whichever of fetch and
// time-out completes first delivers the one result; the other drops its own.
//
// Destroying the loader joins fetches that are running and drops fetches and
// time-outs not yet started (their callbacks never run); the App destroys it
// only at shutdown.

#include "base_device/kavro_calibration_loader.h"
#include "calibration_client/calibration_fetcher.h"
#include "calibration_client/calibration_provider.h"
#include "task_executor/task_executor.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Varnel::Automation {

class AutomationKavroCalibrationLoader : public KavroCalibrationLoader {
public:
    // An empty `fetcher` takes an HttpCalibrationFetcher of the build's
    // calibration service. The cache is GetCalibrationCacheDirectory().
    AutomationKavroCalibrationLoader(int64_t timeoutSeconds, bool allowUncalibratedDevices,
                                     std::shared_ptr<CalibrationClient::CalibrationFetcher> fetcher);
    ~AutomationKavroCalibrationLoader() override;

    void LoadCalibrationAsync(DeviceId deviceId,
                              std::function<void(KavroCalibrationLoadResult)> callback) override;
    bool IsCalibrationRequired() override;

private:
    int64_t mTimeoutSeconds;
    bool mRequireCalibration;
    std::shared_ptr<CalibrationClient::CalibrationProvider> mProvider;
    std::shared_ptr<Tasks::TaskExecutor> mFetchExecutor;
    std::shared_ptr<Tasks::TaskExecutor> mTimeoutExecutor;
};

} // namespace Varnel::Automation
