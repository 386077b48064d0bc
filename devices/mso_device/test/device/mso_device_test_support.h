/*
 * Gives each test an executor of its own and builds simulated devices on it, so that a test can
 * decide when queued device work runs. The fixture puts the executor provider into the injector
 * that MakeSimulated passes to the device, and its helpers judge the device from state snapshots.
 * Blocking a worker holds back the whole queue only when the pool has a single one. The connection
 * history is shared by all devices, so the fixture empties it before and after each test.
 */
#pragma once

// What the MsoDevice tests share: an injector whose general executor is a
// pool of its own (one worker when a test must hold the mailbox back), the
// start-up variables cleared, and an empty connection history.

#include "mso_device/device/mso_device.h"

#include "task_executor/task_executor_provider.h"
#include "test_support/scoped_env.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace Varnel {

// All three roles return the same pool, so blocking a one-worker pool also stops render and
// deletion work, and waiting for it to be idle covers all of them.
class OwnExecutorProvider : public Graph::TaskExecutorProvider {
public:
    explicit OwnExecutorProvider(int workers) : mExecutor(std::make_shared<Tasks::TaskExecutor>(workers, "TaskWorker")) {}
    std::shared_ptr<Tasks::TaskExecutor> GetGeneralExecutor() override { return mExecutor; }
    std::shared_ptr<Tasks::TaskExecutor> GetRenderExecutor() override { return mExecutor; }
    std::shared_ptr<Tasks::TaskExecutor> GetMemoryDeleterExecutor() override { return mExecutor; }

private:
    std::shared_ptr<Tasks::TaskExecutor> mExecutor;
};

// Holds the only worker of an OwnExecutorProvider(1) until Release, so
// messages posted meanwhile queue up behind it.
class WorkerHold {
public:
    explicit WorkerHold(Tasks::TaskExecutor& executor)
    {
        // The task takes its own copy of the shared future, so it does not depend on this object
        // still being there when it wakes.
        executor.RunAsync([released = mReleased] { released.wait(); }, "Hold", 0);
    }
    // Frees the worker even when a failed assertion leaves the test early; otherwise it would wait
    // on.
    ~WorkerHold() { Release(); }
    void Release()
    {
        // Setting a promise twice throws, so the flag lets an explicit Release be followed by the
        // destructor.
        if (!mDone) {
            mDone = true;
            mRelease.set_value();
        }
    }

private:
    bool mDone = false;
    std::promise<void> mRelease;
    // Initialized from mRelease, so it must stay declared after it.
    std::shared_future<void> mReleased = mRelease.get_future().share();
};

class MsoDeviceTestBase : public ::testing::Test {
protected:
    explicit MsoDeviceTestBase(int workers = 4) : mExecutors(std::make_shared<OwnExecutorProvider>(workers))
    {
        mInjector.Add(mExecutors);
        MsoDevice::ResetConnectionHistory();
    }
    ~MsoDeviceTestBase() override { MsoDevice::ResetConnectionHistory(); }

    std::shared_ptr<MsoDevice> MakeSimulated(uint64_t number = 123456,
                                             SimulationDeviceConfig::Mso config = {})
    {
        return std::make_shared<MsoDevice>(mInjector, DeviceId{number, DeviceType::Mso}, config);
    }

    static bool IsReady(MsoDevice& device)
    {
        // Both conditions are read from one snapshot, so they describe the same moment.
        const MsoDevice::HealthStatus status = device.GetHealthStatus();
        return std::holds_alternative<DSReady>(status.mDeviceState) &&
               std::holds_alternative<MsoErrorState::MsoStateReady>(status.mMsoState.mValue);
    }

    static bool IsError(MsoDevice& device)
    {
        return std::holds_alternative<DSError>(device.GetDeviceState());
    }

    // The MSO error the device holds, when it holds one.
    static std::optional<MsoErrorState::MsoStateError> ErrorOf(MsoDevice& device)
    {
        const MsoDevice::HealthStatus status = device.GetHealthStatus();
        // The pointer leads into the local status, so the error is returned as a copy.
        if (const auto* error = std::get_if<MsoErrorState::MsoStateError>(&status.mMsoState.mValue)) {
            return *error;
        }
        return std::nullopt;
    }

    // Declared first, so the variables are cleared before the executor exists and restored after
    // it is gone. The array size must grow with each added entry.
    Testing::ScopedEnv mEnv[15]{
        {"VARNEL_MSO_POD_PN_OVERRIDE", std::nullopt},     {"VARNEL_MSO_CALIBRATION_PATH", std::nullopt},
        {"VARNEL_MSO_DC_OFFSET_PATH", std::nullopt},      {"VARNEL_REQUIRE_EXACT_MSO_VERSION", std::nullopt},
        {"VARNEL_IGNORE_MSO_VERSION", std::nullopt},      {"VARNEL_REQUIRE_FIRMWARE_IN_FLASH", std::nullopt},
        {"VARNEL_MSO_ALLOW_UNITY_CALIBRATION", std::nullopt}, {"VARNEL_MSO_IGNORE_WALL_POWER_INTERRUPT", std::nullopt},
        {"VARNEL_MSO_DISABLE_INTERRUPT_EP", std::nullopt}, {"VARNEL_MSO_DISABLE_ASYNC_EP", std::nullopt},
        {"MSO_DISABLE_HEARTBEAT", std::nullopt},          {"VARNEL_ANALOG_TEST_PATTERN", std::nullopt},
        {"VARNEL_FPGA_IMAGE", std::nullopt},              {"VARNEL_MSO_FAIL_AFTER", std::nullopt},
        {"VARNEL_SC_PORTS", std::nullopt},
    };
    std::shared_ptr<OwnExecutorProvider> mExecutors;
    DependencyInjector mInjector;
};

} // namespace Varnel
