/*
 * Supplies the model-specific parts of the Kavro 8, Pro 8 and Pro 16 on top of Kavro2FpgaDevice:
 * identification, settings, LED colour and the USB and register sequences around a capture.
 * StartSampling() goes through the base StartCapture(), which for a real device comes back to
 * StartDeviceCapture() here. That method prepares the device and opens the read stream, while
 * SendStartSequence() turns on the data source through register 0. Setup failures are reported
 * with NotifyError() and leave the read stream unstarted. The Pro models also switch bank power on
 * before a capture and off after it.
 */
#include "kavro_interface/kavro_graduate_device.h"
#include "kavro_interface/kavro_professional_device.h"

#include "kavro_interface/device_tester.h"

#include "base_device/device_error.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

namespace Varnel {
namespace {

UsbConnectionSpeed SpeedOf(const UsbDevice* usbDevice, UsbConnectionSpeed simulated)
{
    // A simulated device has no USB handle and reports the speed its model passes in: high speed
    // for the Kavro 8, super speed for the Pro models.
    return usbDevice == nullptr ? simulated : usbDevice->GetUsbConnectionSpeed();
}

// The Kavro 8 reads its id three times: one bad first read is forgiven,
// anything else is refused.
uint64_t ReadConsistentKavro8Id(Fx2DeviceFeatures& controller)
{
    const uint64_t first = controller.ReadSerialNumber();
    const uint64_t second = controller.ReadSerialNumber();
    const uint64_t third = controller.ReadSerialNumber();
    if (first == second && second == third) {
        return first;
    }
    // Forgives just the first read: 0x11, 0x22, 0x22 yields 0x22, whereas 0x11, 0x11, 0x22 and
    // 0x11, 0x22, 0x11 both throw although two reads agree.
    if (first != second && second == third) {
        VARNEL_LOG_WARN(Loggers::device, "Kavro 8 Device ID read failure detected. Correct ID {:#X}, First, failed read: {:#X}",
                        second, first);
        return second;
    }
    const std::string message =
        fmt::format("Kavro 8 Device ID read complete failure. 3 IDs: {:#X}, {:#X}, {:#X}", first, second, third);
    VARNEL_LOG_ERROR(Loggers::device, "{}", message);
    throw DeviceError(message);
}

} // namespace

// Kavro 8

KavroGraduateDevice::KavroGraduateDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice)
    : Kavro2FpgaDevice(std::move(injector), std::move(usbDevice), kDigitalBaseClockHz, kAnalogBaseClockHz,
                       kChannelCount)
{
    // Creates mControllerFeatures, which the next line dereferences to read the id.
    OpenUsbInterfaces(false);
    SetDeviceId(ReadConsistentKavro8Id(*mControllerFeatures), DeviceType::Kavro8, "Kavro 8");
}

KavroGraduateDevice::KavroGraduateDevice(DependencyInjector injector, uint64_t serial)
    : Kavro2FpgaDevice(std::move(injector), DeviceId{serial, DeviceType::Kavro8}, kDigitalBaseClockHz,
                       kAnalogBaseClockHz, kChannelCount)
{
}

UsbConnectionSpeed KavroGraduateDevice::GetUsbConnectionSpeed() const
{
    return SpeedOf(mUsbDevice.get(), UsbConnectionSpeed::USB_HIGH_SPEED);
}

DeviceSettings KavroGraduateDevice::GetDeviceSettings() const
{
    ModelSettingsOptions options;
    options.mUsbSpeed = static_cast<uint32_t>(GetUsbConnectionSpeed());
    return MakeModelDeviceSettings(DeviceType::Kavro8, mDeviceId, mIsSimulation, options);
}

void KavroGraduateDevice::StartSampling(DeviceSettings& settings)
{
    // The 16 is the bus width in bits, which StartCapture() uses for the simulated stream; the Pro
    // models pass 32.
    StartCapture(settings, 16);
}

// Pro models

KavroProfessionalDevice::KavroProfessionalDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice,
                                                 uint32_t channelCount, bool overrideUsb2PowerLimit)
    : Kavro2FpgaDevice(std::move(injector), std::move(usbDevice), kDigitalBaseClockHz, kAnalogBaseClockHz,
                       channelCount),
      mOverrideUsb2PowerLimit(overrideUsb2PowerLimit)
{
    // The type chosen below treats anything other than 8 as a Pro 16, so a wrong count must be
    // caught first.
    VARNEL_ASSERT(channelCount == 8 || channelCount == 16, "Unsupported channel count");
    OpenUsbInterfaces(true);
    VARNEL_LOG_INFO(Loggers::device, "{}",
                    mUsbDevice->GetUsbConnectionSpeed() == UsbConnectionSpeed::USB_SUPER_SPEED ? "SUPER SPEED"
                                                                                               : "regular speed.");
    // Sends a command over the USB endpoints, so it has to follow OpenUsbInterfaces().
    VARNEL_LOG_INFO(Loggers::device, "Firmware build date: {}", ReadFirmwareBuildDate());
    SetDeviceId(mControllerFeatures->ReadSerialNumber(),
                channelCount == 8 ? DeviceType::KavroPro8 : DeviceType::KavroPro16,
                fmt::format("Kavro Pro {}", channelCount));
}

std::string KavroProfessionalDevice::ReadFirmwareBuildDate()
{
    uint8_t command = kReadFirmwareBuildDateCommand;
    mUsbDevice->Write(mCommandOutEndpoint, &command, 1, false, nullptr);
    // Zero-filled, so a reply shorter than the buffer still ends in a NUL.
    std::array<char, 128> reply{};
    mUsbDevice->Read(mCommandInEndpoint, reinterpret_cast<unsigned char*>(reply.data()),
                     static_cast<unsigned int>(reply.size()), nullptr);
    // Up to the NUL, never past the reply.
    return std::string(reply.data(), strnlen(reply.data(), reply.size()));
}

KavroProfessionalDevice::KavroProfessionalDevice(DependencyInjector injector, DeviceId deviceId,
                                                 uint32_t channelCount, bool overrideUsb2PowerLimit)
    : Kavro2FpgaDevice(std::move(injector), deviceId, kDigitalBaseClockHz, kAnalogBaseClockHz, channelCount),
      mOverrideUsb2PowerLimit(overrideUsb2PowerLimit)
{
    VARNEL_ASSERT(channelCount == 8 || channelCount == 16, "Unsupported channel count");
}

UsbConnectionSpeed KavroProfessionalDevice::GetUsbConnectionSpeed() const
{
    return SpeedOf(mUsbDevice.get(), UsbConnectionSpeed::USB_SUPER_SPEED);
}

DeviceSettings KavroProfessionalDevice::GetDeviceSettings() const
{
    ModelSettingsOptions options;
    options.mUsbSpeed = static_cast<uint32_t>(GetUsbConnectionSpeed());
    // Read afresh on each call, so a changed override shows in the next settings that are
    // requested.
    options.mOverrideUsb2PowerLimit = mOverrideUsb2PowerLimit.load();
    return MakeModelDeviceSettings(mDeviceId.mDeviceType, mDeviceId, mIsSimulation, options);
}

void KavroProfessionalDevice::StartSampling(DeviceSettings& settings)
{
    StartCapture(settings, 32);
}

KavroProfessional8Device::KavroProfessional8Device(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice)
    : KavroProfessionalDevice(std::move(injector), std::move(usbDevice), 8, false)
{
}

KavroProfessional8Device::KavroProfessional8Device(DependencyInjector injector, uint64_t serial)
    : KavroProfessionalDevice(std::move(injector), DeviceId{serial, DeviceType::KavroPro8}, 8, false)
{
}

KavroProfessional16Device::KavroProfessional16Device(DependencyInjector injector,
                                                     std::shared_ptr<UsbDevice> usbDevice,
                                                     bool overrideUsb2PowerLimit)
    : KavroProfessionalDevice(std::move(injector), std::move(usbDevice), 16, overrideUsb2PowerLimit)
{
}

KavroProfessional16Device::KavroProfessional16Device(DependencyInjector injector, uint64_t serial)
    : KavroProfessionalDevice(std::move(injector), DeviceId{serial, DeviceType::KavroPro16}, 16, false)
{
}

// Real-device captures

KavroGraduateDevice::~KavroGraduateDevice()
{
    // Runs while this class is still intact, so its SendStopSequence() and mFpgaFeatures remain
    // usable; in the base destructor virtual calls would no longer arrive here.
    Stop();
}

KavroProfessionalDevice::~KavroProfessionalDevice()
{
    // Same reason as for the Kavro 8: the stop sequence, which also turns bank power off, belongs
    // to this class.
    Stop();
}

void KavroGraduateDevice::SendCommand(uint8_t command, const char* label)
{
    mUsbDevice->Write(mCommandOutEndpoint, &command, 1, false, label);
}

void KavroGraduateDevice::StartDeviceCapture(const DeviceSettings& settings, uint64_t bitRate, uint32_t transferSize)
{
    // Nothing has been sent yet at this point, so a failed check needs no undoing.
    if (!CheckConnectionBeforeCapture()) {
        return;
    }
    try {
        SetCaptureParameters(settings);
    } catch (const RecoverableException& failure) {
        VARNEL_LOG_INFO(Loggers::main,
                        "failed to write capture parameters or send the FX3 start command. Note that the read thread "
                        "has not started. {}",
                        failure.what());
        NotifyError(mDeviceId, KavroError{KavroErrorCode::DeviceSetupFailureException, {}});
        return;
    }
    try {
        // Puts the stream into the stopped state before reading begins; the matching start command
        // waits for SendStartSequence(). It has its own try block so that the log tells this
        // failure from one in the capture parameters.
        SendCommand(kStopStreamCommand, "stopping stream");
    } catch (const RecoverableException&) {
        VARNEL_LOG_INFO(Loggers::main, "Failed to send STOP_STREAM command to device");
        NotifyError(mDeviceId, KavroError{KavroErrorCode::DeviceSetupFailureException, {}});
        return;
    }
    StartReadStream(transferSize, ReadStreamMemoryBudget(static_cast<double>(bitRate)));
}

void KavroGraduateDevice::SendStartSequence()
{
    // The controller's stream is started before the FPGA's data source, so the stream is already
    // running when data begins to arrive.
    SendCommand(kStartStreamCommand, "starting stream");
    VARNEL_LOG_INFO(Loggers::main, "Sending start command");
    mFpgaFeatures->WriteRegister(0, 1, "starting stream");
}

void KavroGraduateDevice::SendStopSequence()
{
    SendCommand(kStopStreamCommand, "stopping stream");
    mFpgaFeatures->WriteRegister(0, 0, "stopping data source");
    // Status is read once the stream and the source are off, and printed before ClearFpgaStatus()
    // can reset it. The false says that there is no second ADC to report, as on the Pro 8.
    const FpgaStatus status = ReadFpgaStatus();
    status.PrintErrors(false);
    if (status.mBitslipAdc1) {
        VARNEL_LOG_WARN(Loggers::device, "resetting bitslip after slip, during shutdown.");
        ClearFpgaStatus();
    }
}

void KavroGraduateDevice::SetLedColor(uint8_t red, uint8_t green, uint8_t blue)
{
    if (mIsSimulation) {
        return;
    }
    std::string error;
    // Tests the connection before writing, and throws to the caller instead of using NotifyError()
    // as the capture path does.
    if (!IsConnectedTest(&error)) {
        throw RecoverableException("IsConnectedTest Failed: " + error);
    }
    // The last three bytes carry the colour, in the order red, green, blue.
    uint8_t packet[9] = {0x7B, 0x01, 0xB8, 0xC2, 0x00, 0xFF, red, green, blue};
    mUsbDevice->Write(mCommandOutEndpoint, packet, sizeof(packet), false, nullptr);
}

// Sends a one-byte command and returns its two-byte answer: callers compare the first byte with
// kCommandSucceeded and log the second as the CY error. The reply must be read after each such
// command, or the next read from that endpoint would pick it up instead.
std::array<uint8_t, 2> KavroProfessionalDevice::SendCommandWithReply(uint8_t command, const char* label)
{
    mUsbDevice->Write(mCommandOutEndpoint, &command, 1, false, label);
    std::array<uint8_t, 2> reply{};
    const std::string replyLabel = std::string(label) + " reply";
    mUsbDevice->Read(mCommandInEndpoint, reply.data(), 2, replyLabel.c_str());
    return reply;
}

void KavroProfessionalDevice::AfterCommonDeviceInit()
{
    // Runs from Kavro2FpgaDevice::Initialize() after CommonDeviceInit(), and so not for a
    // simulated device.
    mFpgaFeatures->WriteRegister(18, 4);
}

void KavroProfessionalDevice::StartDeviceCapture(const DeviceSettings& settings, uint64_t bitRate,
                                                 uint32_t transferSize)
{
    if (!CheckConnectionBeforeCapture()) {
        return;
    }
    try {
        // Bank power comes first because the capture parameters and the start command are meant
        // for powered banks. All three steps share one try block, so a failure in any of them ends
        // in the same error notice.
        SetBankPower(true, mOverrideUsb2PowerLimit.load());
        SetCaptureParameters(settings);
        const std::array<uint8_t, 2> reply = SendCommandWithReply(kStartReadCommand, "COMMAND_START_READ");
        // The two tests differ on purpose: a first byte other than kCommandSucceeded is logged and
        // aborts the capture, while a non-zero second byte after a success is logged and the
        // capture goes on.
        if (reply[0] != kCommandSucceeded || reply[1] != 0) {
            VARNEL_LOG_ERROR(Loggers::device, "Start command error. Error: {}; CY Error: {}", reply[0], reply[1]);
        }
        if (reply[0] != kCommandSucceeded) {
            throw RecoverableException("Start command failed to execute on device" + std::to_string(reply[0]));
        }
    } catch (const RecoverableException& failure) {
        VARNEL_LOG_ERROR(Loggers::device,
                         "StartSampling failed in either bank power, capture parameters, or start command. Error: {}",
                         failure.what());
        NotifyError(mDeviceId, KavroError{KavroErrorCode::DeviceSetupFailureException, {}});
        return;
    }
    StartReadStream(transferSize, ReadStreamMemoryBudget(static_cast<double>(bitRate)));
}

void KavroProfessionalDevice::SendStartSequence()
{
    VARNEL_LOG_INFO(Loggers::device, "Sending start command");
    // The start command was already sent in StartDeviceCapture(), so just the data source is left
    // to switch on.
    mFpgaFeatures->WriteRegister(0, 1);
}

void KavroProfessionalDevice::SendStopSequence()
{
    const bool sixteen = GetChannelCount() == 16;
    // The source is silenced before the stream is stopped, the reverse of the Kavro 8 order. A bad
    // reply to the stop command is logged without throwing, so the status check and the power-off
    // below still run.
    mFpgaFeatures->WriteRegister(0, 0, "stop data source");
    const std::array<uint8_t, 2> reply = SendCommandWithReply(kStopStreamCommand, "COMMAND_STOP_STREAM");
    if (reply[0] != kCommandSucceeded || reply[1] != 0) {
        VARNEL_LOG_ERROR(Loggers::device, "Stop command error. Error: {}; CY Error: {}", reply[0], reply[1]);
    }
    const FpgaStatus status = ReadFpgaStatus();
    status.PrintErrors(sixteen);
    // The second ADC counts just on the 16-channel model; on a Pro 8 its flag is ignored.
    if (status.mBitslipAdc1 || (sixteen && status.mBitslipAdc2)) {
        // Both the tester and its hook are optional, so each is checked before the call. The hook
        // runs before ClearFpgaStatus(), while the slip is still recorded in the device.
        if (mInjector.Has<DeviceTester>()) {
            if (auto tester = mInjector.Get<DeviceTester>(); tester->mBitslipHook) {
                tester->mBitslipHook();
            }
        }
        VARNEL_LOG_WARN(Loggers::device, "resetting bitslip after slip, during shutdown, after bank shutoff");
        ClearFpgaStatus();
    }
    // Comes last, because reading and clearing the status above should happen while the banks
    // still have power.
    SetBankPower(false, mOverrideUsb2PowerLimit.load());
}

void KavroProfessionalDevice::SetLedColor(uint8_t red, uint8_t green, uint8_t blue)
{
    if (mIsSimulation) {
        return;
    }
    std::string error;
    if (!IsConnectedTest(&error)) {
        throw RecoverableException("Device unresponsive: " + error);
    }
    // Each colour has its own register, and the three go out as one batch.
    RegisterWrites writes{{15, red}, {16, green}, {17, blue}};
    mFpgaFeatures->WriteRegisters(writes);
}

} // namespace Varnel
