#pragma once

// A controller EEPROM behind a FakeUsbDevice: answers the EEPROM read and
// write commands of the FX2 and FX3 layouts. Addresses wrap at the EEPROM's
// real size, as the chip's address counter does.

#include "kavro_interface/controller_features.h"

#include "usb_device_testing/fake_usb_device.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Varnel::KavroTesting {

class FakeEeprom {
public:
    FakeEeprom(bool fx3, uint32_t size) : mFx3(fx3), mMemory(size, 0) {}

    // Installs the responder on `device`, which must outlive this object's use.
    void Attach(Testing::FakeUsbDevice& device) {
        mDevice = &device;
        device.SetResponder([this](const Testing::UsbCall& call) { return Respond(call); });
    }

    // The memory after every command sent so far.
    std::vector<uint8_t>& Memory() {
        Process();
        return mMemory;
    }
    // The acknowledge the next FX3 write gets.
    uint8_t mWriteAcknowledge = 1;

private:
    // The responder sees a write before the fake has decoded it, so commands
    // are taken from the call log, in order, when a read or the memory is
    // looked at.
    void Process() {
        if (mDevice == nullptr) {
            return;
        }
        const auto writes = mDevice->CallsOf(Testing::UsbCallKind::Write);
        for (; mProcessed < writes.size(); ++mProcessed) {
            const auto& command = writes[mProcessed].data;
            if (command.size() < (mFx3 ? 7U : 5U)) {
                continue;
            }
            const std::size_t header = mFx3 ? 7 : 5;
            const uint32_t address = mFx3 ? (command[3] | (command[4] << 8)) : command[3];
            const uint32_t count = mFx3 ? (command[5] | (command[6] << 8)) : command[4];
            if (command[0] == Fx2DeviceFeatures::kReadEepromCommand) {
                mPendingRead.clear();
                for (uint32_t i = 0; i < count; ++i) {
                    mPendingRead.push_back(mMemory[(address + i) % mMemory.size()]);
                }
            } else if (command[0] == Fx2DeviceFeatures::kWriteEepromCommand) {
                for (uint32_t i = 0; i < count && header + i < command.size(); ++i) {
                    mMemory[(address + i) % mMemory.size()] = command[header + i];
                }
                if (mFx3) {
                    mPendingRead = {mWriteAcknowledge};
                }
            }
        }
    }

    Testing::UsbReply Respond(const Testing::UsbCall& call) {
        Testing::UsbReply reply;
        if (call.kind == Testing::UsbCallKind::Read) {
            Process();
            reply.data = mPendingRead;
            mPendingRead.clear();
        }
        return reply;
    }

    bool mFx3;
    std::vector<uint8_t> mMemory;
    std::vector<uint8_t> mPendingRead;
    Testing::FakeUsbDevice* mDevice = nullptr;
    std::size_t mProcessed = 0;
};

} // namespace Varnel::KavroTesting
