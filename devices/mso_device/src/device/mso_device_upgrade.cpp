// The MSO device's firmware upgrade: the program's firmware image into the
// SPI flash, with progress, then a reset. Mailbox thread only.

#include "mso_device/device/mso_device.h"

#include "mso_device/board/mso_firmware_files.h"
#include "mso_device/device/mso_firmware_progress.h"

#include "analytics_event/analytics_event.h"
#include "varnel_base/varnel_log.h"

#include <chrono>

namespace Varnel {

namespace {

constexpr std::chrono::milliseconds kPauseBeforeReset{500};

} // namespace

// Refuses unless the state is MsoFirmwareUpdateRequired, then writes the image under
// mInterfaceLock. A DeviceError thrown in the try block is only recorded there; logging and
// HandleDeviceError follow once the lock guard has unwound. Other exception types leave the
// method.
void MsoDevice::Mailbox_HandleMessage(const StartFirmwareUpdateMessage&)
{
    bool required = false;
    // Returning nullopt hands back no new DeviceState, so this call serves purely to read
    // mMsoState.
    UseState([&](const DeviceState&) -> std::optional<DeviceState> {
        const auto* initializing = std::get_if<MsoErrorState::MsoStateInitializing>(&mMsoState.mValue);
        required = initializing != nullptr &&
                   std::holds_alternative<MsoErrorState::MsoFirmwareUpdateRequired>(initializing->mValue);
        return std::nullopt;
    });
    if (!required) {
        VARNEL_LOG_WARN(Loggers::mso,
                        "Attempting to start firmware update, but not in MsoFirmwareUpdateRequired state");
        return;
    }

    const auto publish = [this](double progress) {
        SetInitializing({MsoErrorState::MsoFirmwareUpdateInProgress{progress}}, progress, std::nullopt);
    };
    std::optional<MsoErrorState::MsoStateError> failedState;
    std::string failure;
    try {
        publish(0.0);
        Analytics::SendEvent("msoFwUpdateStarted", {{"deviceId", mDeviceId.mDeviceId}}, {});
        PollClock clock;
        {
            std::lock_guard lock(mInterfaceLock);
            VARNEL_LOG_INFO(Loggers::mso, "Starting firmware upgrade for {}", mDeviceMetadata->mBoardRevision);
            // Read inside the guard: a missing or unreadable image fails the
            // upgrade like a flash command.
            const MsoFirmwareImage image = GetMsoFirmwareImage();
            MsoFirmwareProgressFilter filter;
            // The progress callback, and with it SetInitializing, runs while mInterfaceLock is
            // held; the filter decides which values get that far.
            mInterface.GetFlash().WriteFirmware(image, [&](double progress) {
                if (filter.Accept(progress)) {
                    publish(progress);
                }
            });
            // Taken out under the lock and used after it, so the pause before the reset does not
            // hold the interface.
            clock = mInterface.GetPollClock();
        }
        // Completion is published ahead of the pause and the reset; a DeviceError from the reset
        // still ends in HandleDeviceError.
        SetInitializing({MsoErrorState::MsoFirmwareUpdateComplete{}}, 0.0, std::nullopt);
        Analytics::SendEvent("msoFwUpdateFinished", {{"deviceId", mDeviceId.mDeviceId}}, {});
        clock.Sleep(kPauseBeforeReset);
        mInterface.HardReset();
        return;
    } catch (const DeviceError& error) {
        failure = error.message();
        failedState = MsoStateErrorFromException(error);
    }
    VARNEL_LOG_CRITICAL(Loggers::mso, "Failed to update firmware: {}", failure);
    // The success path has already returned, so the catch block has filled failedState and the
    // dereference holds.
    HandleDeviceError(*failedState, "Failed during firmware update");
}

} // namespace Varnel
