#pragma once

// An MsoDeviceInterface bound to the fake MSO board through a FakeUsbDevice,
// with the version query of construction cleared from the traces.

#include "mso_device/board/mso_device_interface.h"
#include "mso_device_testing/fake_mso_board.h"
#include "usb_device_testing/fake_usb_device.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Varnel {

class MsoBoardTest : public ::testing::Test {
protected:
    MsoBoardTest()
        : mDevice(DeviceType::Mso, MsoTesting::FakeMsoBoard::Endpoints())
    {
        mDevice.Init();
        mBoard.Attach(mDevice);
        mInterface = std::make_unique<MsoDeviceInterface>(&mDevice);
        mInterface->SetSleepFunction([this](std::chrono::milliseconds duration) { mSleeps.push_back(duration); });
        mBoard.ClearTrace();
        mDevice.ClearCalls();
    }

    // The requests of every command sent with id `command`.
    std::vector<std::vector<uint8_t>> RequestsOf(uint8_t command) const
    {
        std::vector<std::vector<uint8_t>> requests;
        for (const auto& sent : mBoard.Commands()) {
            if (sent.command == command) {
                requests.push_back(sent.request);
            }
        }
        return requests;
    }

    MsoTesting::FakeMsoBoard mBoard;
    Testing::FakeUsbDevice mDevice;
    std::unique_ptr<MsoDeviceInterface> mInterface;
    std::vector<std::chrono::milliseconds> mSleeps;
};

} // namespace Varnel
