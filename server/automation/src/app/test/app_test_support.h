#pragma once

// Helpers of the App tests: fake drivers for the devices manager and a capture
// of log lines.

#include "automation_app/app.h"

#include "devices_manager_testing/fake_drivers.h"
#include "kavro_interface/logic_analyzer_device.h"
#include "varnel_base/varnel_log.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>

namespace Varnel::Automation::Testing {

// A simulated device whose state only the test moves.
class StagedDevice : public GenericDevice {
public:
    explicit StagedDevice(DeviceId id)
        : mId(id)
    {
    }
    void Initialize() override {}
    void ResetToDefault() override {}
    bool IsSimulation() const override { return true; }
    DeviceId GetDeviceId() const override { return mId; }
    using GenericDevice::SetDeviceState;

private:
    DeviceId mId;
};

// A simulated Kavro logic analyzer that does nothing.
class FakeLogicAnalyzer : public LogicAnalyzerDevice {
public:
    explicit FakeLogicAnalyzer(DeviceId id)
        : LogicAnalyzerDevice(id)
    {
    }
    UsbConnectionSpeed GetUsbConnectionSpeed() const override { return UsbConnectionSpeed::USB_HIGH_SPEED; }
    LedType GetLedType() const override { return LedType::None; }
    DeviceSettings GetDeviceSettings() const override
    {
        return DeviceSettings(GetDeviceId().mDeviceType, GetDeviceId(), true);
    }
    void StartSampling(DeviceSettings&) override {}
    void Stop() override {}
    bool SendStartRecordingCommand() override { return true; }
    void HandleReadBuffer(Buffer) override {}
    void StopCallback(UsbDevice::ReadStreamError) override {}
    using GenericDevice::SetDeviceState;
};

// The devices manager's fake drivers, except that the device numbers in
// mStagedNumbers get a StagedDevice and those in mLogicAnalyzerNumbers a
// FakeLogicAnalyzer.
class TestDriverFactory : public Varnel::Testing::FakeDriverFactory {
public:
    std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector, DeviceId deviceId,
                                                         const SimulationConfig& config) override
    {
        {
            std::lock_guard lock(mMutex);
            if (mLogicAnalyzerNumbers.count(deviceId.mDeviceId) != 0) {
                auto device = std::make_shared<FakeLogicAnalyzer>(deviceId);
                mLogicAnalyzers[deviceId.mDeviceId] = device;
                return device;
            }
            if (mStagedNumbers.count(deviceId.mDeviceId) != 0) {
                auto device = std::make_shared<StagedDevice>(deviceId);
                mStaged[deviceId.mDeviceId] = device;
                return device;
            }
        }
        return FakeDriverFactory::CreateSimulatedDevice(std::move(injector), deviceId, config);
    }

    // Guarded by mMutex.
    std::set<uint64_t> mStagedNumbers;
    std::map<uint64_t, std::shared_ptr<StagedDevice>> mStaged;
    std::set<uint64_t> mLogicAnalyzerNumbers;
    std::map<uint64_t, std::shared_ptr<FakeLogicAnalyzer>> mLogicAnalyzers;
};

// Fake drivers for the App's devices manager; the factory is kept for the
// test when asked for.
inline App::Services FakeDeviceServices(std::shared_ptr<TestDriverFactory>* drivers = nullptr)
{
    App::Services services;
    auto factory = std::make_shared<TestDriverFactory>();
    if (drivers != nullptr) {
        *drivers = factory;
    }
    services.mDriverFactory = factory;
    return services;
}

// Collects every log line while it lives.
class LogCapture {
public:
    LogCapture()
    {
        InitializeLogger(nullptr, false);
        SetLogCallback([this](std::string_view line) {
            std::lock_guard lock(mMutex);
            mText.append(line);
        });
    }
    ~LogCapture() { SetLogCallback({}); }

    // Everything logged so far, once a marker line has come through.
    std::string Text()
    {
        const std::string marker = "end of test output " + std::to_string(++mMarkers);
        VARNEL_LOG_INFO(Loggers::test, "{}", marker);
        EXPECT_TRUE(Varnel::Testing::WaitUntil([&] {
            std::lock_guard lock(mMutex);
            return mText.find(marker) != std::string::npos;
        }));
        std::lock_guard lock(mMutex);
        return mText;
    }

private:
    // Guards mText.
    std::mutex mMutex;
    std::string mText;
    int mMarkers = 0;
};

} // namespace Varnel::Automation::Testing
