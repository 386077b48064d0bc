#pragma once

// Helpers of the App tests: a fake device, a registry factory that builds fake
// simulated devices, and a capture of log lines.

#include "automation_app/app.h"
#include "automation_app/device_registry.h"

#include "base_device/generic_device.h"
#include "varnel_base/varnel_log.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace Varnel::Automation::Testing {

class FakeDevice : public GenericDevice {
public:
    FakeDevice(uint64_t number, DeviceType type)
        : mId{number, type}
    {
    }
    void Initialize() override { SetDeviceState(DSReady{}); }
    void ResetToDefault() override { mResets.fetch_add(1); }
    bool IsSimulation() const override { return true; }
    DeviceId GetDeviceId() const override { return mId; }

    using GenericDevice::SetDeviceState;
    std::atomic<int> mResets{0};

private:
    DeviceId mId;
};

// Builds a SimpleDeviceRegistry of FakeDevices; keeps it for the test.
inline App::Services FakeDeviceServices(std::shared_ptr<SimpleDeviceRegistry>* registry = nullptr)
{
    App::Services services;
    services.mMakeDeviceRegistry = [registry](DependencyInjector, bool) {
        auto made = std::make_shared<SimpleDeviceRegistry>([](uint64_t number, DeviceType type) {
            return std::make_shared<FakeDevice>(number, type);
        });
        if (registry != nullptr) {
            *registry = made;
        }
        return made;
    };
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
