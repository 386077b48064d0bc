/*
 * Connects a complete fake device in the fixture's constructor, then lets a test change registers,
 * metadata, flash header or firmware version before Make builds the MsoDevice on it. Whatever
 * start-up is to see has to be in place before that call. Afterwards a test can drive the device
 * with messages through MsoDeviceTestAccess and read the outcome from the board's commands, the
 * USB calls, the recorded events or the device state.
 */
#pragma once

// The MsoDevice tests on the real road: a FakeUsbDevice with the MSO's
// endpoints and the fake board behind it, metadata and calibration in the
// board's flash and EEPROM, FPGA images in a temporary firmware folder, and
// a recorder of analytics events; plus a door to the device's mailbox for
// the messages its periodic tasks and streams would post.

#include "mso_device/device/mso_device.h"
#include "mso_device/board/mso_device_interface.h"
#include "mso_device/board/mso_firmware_files.h"
#include "mso_device/board/mso_calibration_profile.h"

#include "device/mso_device_test_support.h"

#include "analytics_event/analytics_event.h"
#include "mso_device_testing/fake_mso_board.h"
#include "mso_device_testing/fake_mso_chips.h"
#include "mso_device_testing/fake_mso_fpga.h"
#include "mso_device_testing/fake_poll_clock.h"
#include "test_support/temp_dir.h"
#include "usb_device_testing/fake_usb_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace Varnel {

// Runs one message on the device's mailbox and waits for it.
class MsoDeviceTestAccess {
public:
    static void Send(MsoDevice& device, MsoDevice::Message message)
    {
        device.mMailbox.Send(std::move(message), true).Get();
    }
    // Returns once the poll has been handled, so a test can check its effects at once.
    static void Poll(MsoDevice& device) { Send(device, MsoDevice::PollForInstrumentsMessage{}); }
    // Cancels the wall-power and heartbeat tasks, so that only the messages
    // a test sends run.
    static void StopPeriodicTasks(MsoDevice& device)
    {
        device.mPollWallPowerTask.CancelTask();
        device.mHeartbeatTask.CancelTask();
    }
};

// The temporary stream is closed at the end of the statement, so the file is complete on return.
// The folder must already exist.
inline void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every analytics event sent while alive.
class AnalyticsRecorder {
public:
    AnalyticsRecorder()
        : mRegistration(Analytics::GetAnalyticsManager().GetListeners()->RegisterCallback(
              [this](Analytics::AnalyticsEvent event) {
                  // The lock lets an event arrive on one thread while a test reads or clears the
                  // list on another.
                  std::lock_guard lock(mMutex);
                  mEvents.push_back(std::move(event));
              }))
    {
    }
    void Clear()
    {
        std::lock_guard lock(mMutex);
        mEvents.clear();
    }
    // Returns copies in order of arrival, so the caller can read them without the lock while new
    // events come in.
    std::vector<Analytics::AnalyticsEvent> Named(const std::string& name)
    {
        std::lock_guard lock(mMutex);
        std::vector<Analytics::AnalyticsEvent> found;
        std::copy_if(mEvents.begin(), mEvents.end(), std::back_inserter(found),
                     [&](const Analytics::AnalyticsEvent& e) { return e.name == name; });
        return found;
    }

private:
    std::mutex mMutex;  // guards mEvents
    std::vector<Analytics::AnalyticsEvent> mEvents;
    // Declared last, so that the mutex and the list exist before the first event can arrive and
    // are destroyed only after the registration.
    Graph::RegistrationHandle mRegistration;
};

class MsoBoardDeviceTest : public MsoDeviceTestBase {
protected:
    // The order matters. The USB device and the board must be connected before WriteRecords, which
    // writes through an MsoDeviceInterface, and mMetadata and mAfe must be filled by then because
    // their contents are what it writes.
    MsoBoardDeviceTest()
    {
        // The images differ in size and in fill byte, so a test can tell which of them was sent.
        WriteFile(mFolder.Path() / kMsoFpgaImageFile_GSa_1_6, std::vector<uint8_t>(3000, 1));
        WriteFile(mFolder.Path() / kMsoFpgaImageFile_GSa_1_0, std::vector<uint8_t>(2049, 2));
        mBoard.Fpga().mRegisters[0] = 0x0203;  // bitstream 2.3
        mBoard.Fpga().mRegisters[512] = 0x18;  // DDR ready
        mBoard.Fpga().mRegisters[12] = 0x3BU | (0xFFU << 8);  // JESD locked
        SetTimestampOffsets({5, 5, 5, 5});
        mUsb->Init();
        mBoard.Attach(*mUsb);
        mMetadata.mBoardId = 0x77;
        mMetadata.mSerial = "R0001";
        mAfe.mConstants = CalibrationToMetadataConstants(GetReferenceCalibrationProfile());
        WriteRecords();
        SetFlashImage(true);
    }

    static std::vector<UsbEndpoint> Endpoints()
    {
        // Bit 7 of 0x81 marks an IN endpoint, so this adds interrupt endpoint 1, towards the host,
        // to those of the fake board.
        std::vector<UsbEndpoint> endpoints = MsoTesting::FakeMsoBoard::Endpoints();
        endpoints.emplace_back(0x81, 64, UsbEndpoint::kInterrupt);
        return endpoints;
    }

    // Two 16-bit offsets share a register, the first in the low half: {1, 2, 3, 4} gives
    // 0x00020001 and 0x00040003. The cast comes before the shift because a uint16_t is promoted to
    // int, where 0x8000 shifted by 16 would not fit.
    void SetTimestampOffsets(std::array<uint16_t, 4> offsets)
    {
        mBoard.Fpga().mRegisters[228] = offsets[0] | (static_cast<uint32_t>(offsets[1]) << 16);
        mBoard.Fpga().mRegisters[232] = offsets[2] | (static_cast<uint32_t>(offsets[3]) << 16);
    }

    // `main`, when given, is written in place of mMetadata, which itself stays as it is; the AFE
    // record comes from mAfe either way. The writer is a short-lived interface on the same USB
    // device and polls by the fake clock.
    void WriteRecords(std::optional<MsoDeviceMetadataNullable> main = std::nullopt)
    {
        MsoDeviceInterface writer(mUsb.get());
        writer.SetPollClock(mClock.Clock());
        writer.GetFlash().WriteMetadata(main ? *main : MsoDeviceMetadataNullable(mMetadata));
        writer.WriteAfeMetadata(mAfe);
    }

    // Replaces the first four bytes of the flash and leaves the rest as it was. The two kinds of
    // image differ only in the last of the four, 0xB0 or 0xB2.
    void SetFlashImage(bool firmware)
    {
        auto& memory = mBoard.Flash().mMemory;
        const std::array<uint8_t, 4> header{'C', 'Y', 0x1C, static_cast<uint8_t>(firmware ? 0xB0 : 0xB2)};
        std::copy(header.begin(), header.end(), memory.begin());
    }

    void SetVersion(MsoFirmwareVersion version)
    {
        mBoard.mVersion.major = version.mMajor;
        mBoard.mVersion.minor = version.mMinor;
        mBoard.mVersion.patch = version.mPatch;
    }

    // The fake clock and the empty sleep are installed only after construction, so they do not
    // cover start-up. From then on the interface's sleeps return at once.
    std::shared_ptr<MsoDevice> Make()
    {
        auto device = std::make_shared<MsoDevice>(mInjector, mUsb);
        if (IsError(*device)) {
            return device;  // refused at start-up: its interface is closed
        }
        device->WithInterface([this](MsoDeviceInterface& interface) {
            interface.SetPollClock(mClock.Clock());
            interface.SetSleepFunction([](std::chrono::milliseconds) {});
        });
        return device;
    }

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

    // Counts host-to-device requests only: bit 7 of the direction is set for those that read from
    // the device.
    std::size_t ControlRequests(uint8_t request) const
    {
        std::size_t count = 0;
        for (const auto& call : mUsb->CallsOf(Testing::UsbCallKind::Control)) {
            count += (call.setup.direction & 0x80) == 0 && call.setup.request == request ? 1 : 0;
        }
        return count;
    }

    // The state is kept in a local because get_if returns a pointer into it. A device without an
    // error gives a fixed text, so a failed comparison shows that there was none.
    static std::string ErrorText(MsoDevice& device)
    {
        const DeviceState state = device.GetDeviceState();
        const auto* error = std::get_if<DSError>(&state);
        return error != nullptr ? error->mErrorMessage : std::string("<no error>");
    }

    Testing::TempDir mFolder;
    // Declared after mFolder, whose path it needs; being a member, it is set before a test can
    // call Make.
    Testing::ScopedEnv mFirmwarePath{"VARNEL_FIRMWARE_PATH", mFolder.Path().string()};
    MsoTesting::FakeMsoBoard mBoard;
    std::shared_ptr<Testing::FakeUsbDevice> mUsb = std::make_shared<Testing::FakeUsbDevice>(DeviceType::Mso, Endpoints());
    MsoTesting::FakePollClock mClock;
    MsoDeviceMetadata mMetadata;
    MsoAfeMetadata mAfe;
    AnalyticsRecorder mAnalytics;
};

} // namespace Varnel
