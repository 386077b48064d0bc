#pragma once

// An FPGA-model board behind a FakeUsbDevice, as the drivers see it: the
// controller's EEPROM (FX2 or FX3 command layout), the FPGA's register file
// (writes stored, reads answered from it, with fixed values for chosen
// registers), the Pro models' acknowledges and start/stop replies, and the
// device descriptor of the connection test.
//
// The fake decodes a command only after the responder chose its reply, so
// commands are taken from the call log, in order, when a read arrives; the
// last command that expects a reply decides it. Clear the device's call log
// only right after a read.

#include "kavro_interface/controller_features.h"
#include "kavro_interface/fpga_features.h"

#include "usb_device_testing/fake_usb_device.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Varnel::KavroTesting {

class FakeFpgaBoard {
public:
    explicit FakeFpgaBoard(bool pro) : mPro(pro), mEeprom(512, 0)
    {
        mFixed[64] = 0xE0;  // clocks and PLLs locked
        mFixed[74] = 0;     // no bitslip
        mFixed[25] = 0;
    }

    // Installs the responder on `device`, which must outlive this object's use.
    void Attach(Testing::FakeUsbDevice& device)
    {
        mDevice = &device;
        device.SetResponder([this](const Testing::UsbCall& call) { return Respond(call); });
    }

    void SetSerial(uint64_t serial)
    {
        for (int i = 0; i < 8; ++i) {
            mEeprom[8 + i] = static_cast<uint8_t>(serial >> (8 * i));
        }
    }
    void SetRevisionRecord(const std::vector<uint8_t>& record)
    {
        std::copy(record.begin(), record.end(), mEeprom.begin() + 32);
    }

    // Registers that read a fixed value whatever was written.
    std::map<uint8_t, uint8_t> mFixed;
    // Registers whose readback differs from what was written.
    std::map<uint8_t, uint8_t> mReadbackOverride;
    // Reply of the Pro models' start (0x01) and stop (0x02) commands.
    std::vector<uint8_t> mStartReply{7, 0};
    std::vector<uint8_t> mStopReply{7, 0};

    // Every (register, value) written, in order.
    std::vector<std::pair<uint8_t, uint8_t>> RegisterWrites()
    {
        Process();
        return mWrites;
    }

private:
    void Process()
    {
        if (mDevice == nullptr) {
            return;
        }
        const auto writes = mDevice->CallsOf(Testing::UsbCallKind::Write);
        // The log was cleared: read it again from its start.
        if (writes.size() < mProcessed) {
            mProcessed = 0;
        }
        for (; mProcessed < writes.size(); ++mProcessed) {
            Handle(writes[mProcessed].data);
        }
    }

    void Handle(const std::vector<uint8_t>& command)
    {
        if (command.empty()) {
            return;
        }
        mPending.clear();
        switch (command[0]) {
        case FpgaDeviceFeatures::kWriteRegistersCommand:
            for (std::size_t i = 2; i + 1 < command.size(); i += 2) {
                mRegisters[command[i]] = command[i + 1];
                mWrites.emplace_back(command[i], command[i + 1]);
            }
            if (mPro) {
                mPending = {0};
            }
            return;
        case FpgaDeviceFeatures::kReadRegistersCommand:
            for (std::size_t i = 2; i < command.size(); ++i) {
                mPending.push_back(Read(command[i]));
            }
            return;
        case FpgaDeviceFeatures::kConfigurationDataCommand:
        case FpgaDeviceFeatures::kResetFpgaCommand:
            if (mPro) {
                mPending = {0};
            }
            return;
        case Fx2DeviceFeatures::kReadEepromCommand: {
            const uint32_t address = mPro ? (command[3] | (command[4] << 8)) : command[3];
            const uint32_t count = mPro ? (command[5] | (command[6] << 8)) : command[4];
            for (uint32_t i = 0; i < count; ++i) {
                mPending.push_back(mEeprom[(address + i) % mEeprom.size()]);
            }
            return;
        }
        case 0x8B: {
            mPending.assign(128, 0);
            const std::string date = "synthetic";
            std::copy(date.begin(), date.end(), mPending.begin());
            return;
        }
        case 0x01:
        case 0x02:
            if (mPro && command.size() == 1) {
                mPending = command[0] == 0x01 ? mStartReply : mStopReply;
            }
            return;
        default: return;
        }
    }

    uint8_t Read(uint8_t address) const
    {
        if (const auto fixed = mFixed.find(address); fixed != mFixed.end()) {
            return fixed->second;
        }
        if (const auto changed = mReadbackOverride.find(address); changed != mReadbackOverride.end()) {
            return changed->second;
        }
        const auto stored = mRegisters.find(address);
        return stored != mRegisters.end() ? stored->second : 0;
    }

    Testing::UsbReply Respond(const Testing::UsbCall& call)
    {
        Testing::UsbReply reply;
        if (call.kind == Testing::UsbCallKind::Read) {
            Process();
            reply.data = mPending;
            mPending.clear();
        } else if (call.kind == Testing::UsbCallKind::Control) {
            reply.data.assign(18, 1);  // the device descriptor
        }
        return reply;
    }

    bool mPro;
    std::vector<uint8_t> mEeprom;
    std::map<uint8_t, uint8_t> mRegisters;
    std::vector<std::pair<uint8_t, uint8_t>> mWrites;
    std::vector<uint8_t> mPending;
    Testing::FakeUsbDevice* mDevice = nullptr;
    std::size_t mProcessed = 0;
};

} // namespace Varnel::KavroTesting
