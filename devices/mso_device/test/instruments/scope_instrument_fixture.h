#pragma once

// An oscilloscope instrument on a fake device whose interface reaches the
// fake MSO board, with the configuration task on one worker, the interface's
// waits on a clock that never waits, and a steady clock the test moves.

#include "board/mso_chip_fixture.h"

#include "mso_device/board/mso_calibration_profile.h"
#include "mso_device/instruments/mso_oscilloscope_instrument.h"
#include "mso_device_testing/fake_instrument_device.h"
#include "mso_device_testing/fake_mso_fpga.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_executor_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace Varnel {

// One worker, so that a test can hold the configuration task back.
class SingleWorkerProvider : public Graph::TaskExecutorProvider {
public:
    std::shared_ptr<Tasks::TaskExecutor> GetGeneralExecutor() override { return mExecutor; }
    std::shared_ptr<Tasks::TaskExecutor> GetRenderExecutor() override { return mExecutor; }
    std::shared_ptr<Tasks::TaskExecutor> GetMemoryDeleterExecutor() override { return mExecutor; }

    // Holds the only worker until the returned promise is set.
    std::promise<void> BlockWorker()
    {
        std::promise<void> release;
        std::promise<void> started;
        mExecutor->RunAsync(
            [&started, gate = release.get_future().share()] {
                started.set_value();
                gate.wait();
            },
            "block", 0);
        started.get_future().wait();
        return release;
    }

    std::shared_ptr<Tasks::TaskExecutor> mExecutor = std::make_shared<Tasks::TaskExecutor>(1, "ScopeTest");
};

class ScopeInstrumentTest : public MsoChipTest {
protected:
    ScopeInstrumentTest()
    {
        mInjector.Add(mProvider);
        mFake.mInterface = mInterface.get();
        mInterface->ResetChipSelectExpander();
    }

    ~ScopeInstrumentTest() override
    {
        if (mInstrument) {
            WaitForIdle();
            mInstrument.reset();
        }
    }

    // Initialized, the default configuration applied, traces cleared.
    MsoOscilloscopeInstrument& Start()
    {
        mInstrument = std::make_unique<MsoOscilloscopeInstrument>(mInjector, &mFake, GetReferenceCalibrationProfile());
        mInstrument->SetSteadyClock([this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mNowNs.load())); });
        mInstrument->Initialize();
        WaitForIdle();
        mBoard.ClearTrace();
        return *mInstrument;
    }

    // Hands the configuration in and waits until it was processed.
    uint32_t Apply(const OscilloscopeConfiguration& configuration, uint64_t callId = 1)
    {
        auto [future, id] = mInstrument->SetConfigurationWithFuture(configuration, callId);
        EXPECT_TRUE(future.get());
        WaitForIdle();
        return id;
    }

    void WaitForIdle() { mProvider->mExecutor->WaitForIdle(); }

    std::promise<void> BlockWorker() { return mProvider->BlockWorker(); }

    void AdvanceSteadyClock(std::chrono::nanoseconds step) { mNowNs += step.count(); }

    std::shared_ptr<SingleWorkerProvider> mProvider = std::make_shared<SingleWorkerProvider>();
    DependencyInjector mInjector;
    MsoTesting::FakeInstrumentDevice mFake;
    std::atomic<int64_t> mNowNs{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
    std::unique_ptr<MsoOscilloscopeInstrument> mInstrument;
};

} // namespace Varnel
