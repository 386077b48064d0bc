// Connection of an enumerated MSO and the start-up checks every MsoDevice
// constructor ends with.

#include "mso_device/device/mso_device.h"

#include "mso_device/board/mso_firmware_files.h"
#include "mso_device/instruments/mso_instrument.h"
#include "mso_device/instruments/mso_oscilloscope_instrument.h"

#include "analytics_event/analytics_event.h"
#include "firmware/firmware_download.h"
#include "firmware/firmware_image.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace Varnel {

namespace {

// Bit 7 of a USB endpoint address marks the device-to-host direction, so these are IN endpoints 2,
// 1 and 4. ReadRealMetadata insists on the first two and accepts a device that lacks the third.
constexpr uint8_t kBulkEndpointAddress = 0x82;
constexpr uint8_t kInterruptEndpointAddress = 0x81;
constexpr uint8_t kAsyncEndpointAddress = 0x84;
constexpr int64_t kHeartbeatPeriodMicroseconds = 2'000'000;
constexpr int64_t kPollWallPowerPeriodMicroseconds = 1'000'000;
constexpr const char* kCalibrationRefused = "Scope calibration is missing constants for one or more AFE settings";

// Presence alone counts and the value is not looked at, so a switch set to 0 is as much on as one
// set to 1. Turning it off means removing the variable.
bool IsSet(const char* name)
{
    return Utilities::GetEnvironmentVariable(name).has_value();
}

// The line of the log that starts with "ASSERT" after a line break, without
// its own line break; empty when there is none.
std::string ExtractAssertLine(const std::string& log)
{
    const std::size_t start = log.find("\nASSERT");
    if (start == std::string::npos) {
        return {};
    }
    // The search begins one past the matched break, since starting at it would find the same break
    // again. For "boot\nASSERT x\nend", start is 4 and end is 13, so 8 characters from index 5
    // give "ASSERT x". An assert line that ends the log without a break runs to the end of the
    // text.
    const std::size_t end = log.find('\n', start + 1);
    return log.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// With secondKind false the text asks the user to update the device; with true it says that no
// automatic update is possible. ApplyFirmwareVersionPolicy passes false on its update path and
// true for an unsupported version.
std::string FirmwareBanner(bool secondKind, bool imageInFlash, MsoFirmwareVersion required)
{
    const std::string rule(76, '=');
    std::string text = "\n\n" + rule + "\n\n" + std::string(26, ' ') + "!! CRITICAL !!\n\n" +
                       "Incompatible MSO firmware version detected!\n";
    if (!secondKind) {
        text += fmt::format("device_contains_firmware_image={}\nPlease update your device to {}.{}.{}\n",
                            imageInFlash, required.mMajor, required.mMinor, required.mPatch);
    } else {
        text += fmt::format("Firmware cannot be automatically updated.\ndevice_contains_firmware_image={}\n"
                            "Required version is {}.{}.{}\n",
                            imageInFlash, required.mMajor, required.mMinor, required.mPatch);
    }
    text += "\n\n" + rule + "\n";
    return text;
}

} // namespace

// Sorts the device into one of three cases: no firmware running, firmware already initialized, or
// ready to be opened. The first two end in DeviceReenumerationExpected, because the download or
// the reset makes the device drop off the bus and come back, and only the third gives the caller
// an MsoDevice. The usbDevice pointer is dereferenced at once and must not be null.
DeviceConnectionResult HandleUsbDeviceConnectionForMsoDevice(DependencyInjector injector,
                                                             std::shared_ptr<UsbDevice> usbDevice)
{
    VARNEL_ASSERT(usbDevice->GetDeviceType() == DeviceType::Mso);
    // The firmware offers at least a bulk and an interrupt endpoint, without which
    // ReadRealMetadata would throw, so a device with fewer than two cannot be running it.
    if (usbDevice->GetEndpoints().size() < 2) {
        VARNEL_LOG_INFO(Loggers::mso, "Found MSO device running Cypress bootloader, programming firmware");
        Analytics::SendEvent("msoBootFirmwareDetected", {}, {});
        const MsoFirmwareImage image = GetMsoFirmwareImage();
        const FirmwareImage parsed{ParseFirmwareImage(image.mData)};
        DownloadFirmware(*usbDevice, parsed);
        return DeviceReenumerationExpected{};
    }
    {
        // The probe borrows the raw pointer, and this block ends its life before usbDevice is
        // moved into the MsoDevice below.
        MsoDeviceInterface probe(usbDevice.get());
        // A true result from either call is taken to mean that the device was initialized before
        // this connection. When the first call returns true, the second is not made.
        if (probe.SendEventEnable(1) || probe.SendVSysEnable(1)) {
            VARNEL_LOG_WARN(Loggers::mso, "Device is initialized, hard resetting device");
            probe.HardReset();
            return DeviceReenumerationExpected{};
        }
    }
    // The constructor runs the start-up checks, so a DeviceError for missing endpoints, unreadable
    // metadata or refused calibration leaves through this call. Other failed checks, such as a
    // reset loop, still return a connected device that carries its error state.
    return DeviceConnected{std::make_shared<MsoDevice>(std::move(injector), std::move(usbDevice))};
}

// Sets the MSO-specific state and the generic device state in one UseState call, so that the two
// describe the same failure. It does not throw to stop start-up; callers have to return or throw
// themselves.
void MsoDevice::SetError(MsoErrorState::MsoStateError error, std::string message)
{
    UseState([&](const DeviceState& state) -> std::optional<DeviceState> {
        // A second error is dropped by GenericDevice; the first error's MSO
        // state stays with it.
        if (!std::holds_alternative<DSError>(state)) {
            mMsoState.mValue = error;
        }
        return DSError{message};
    });
}

void MsoDevice::SetInitializing(MsoErrorState::MsoStateInitializing initializing, double progress,
                                std::optional<std::string> message)
{
    UseState([&](const DeviceState& state) -> std::optional<DeviceState> {
        // Leaving here comes before the log line and the write to mMsoState, so a late progress
        // report cannot replace the MSO state of a device that has already failed or become ready.
        if (!std::holds_alternative<DSInitializing>(state)) {
            return std::nullopt;
        }
        if (message) {
            VARNEL_LOG_INFO(Loggers::mso, "{}", *message);
        }
        mMsoState.mValue = initializing;
        return DSInitializing{progress, message};
    });
}

// The order of the steps matters. The environment comes first because the metadata and calibration
// steps read its overrides; metadata comes next because its serial selects the connection history
// and its pod selects the channel count. Bad metadata or calibration throws, while a rejected
// connection or a failed firmware check returns early, leaving a constructed device with its state
// set but no periodic tasks.
void MsoDevice::SharedCtor()
{
    mPodPartNumberOverride = GetPodPartNumberOverride();
    mCalibrationPath = Utilities::GetEnvironmentVariable("VARNEL_MSO_CALIBRATION_PATH");
    mRequireExactFirmwareVersion = IsSet("VARNEL_REQUIRE_EXACT_MSO_VERSION");
    mIgnoreFirmwareVersion = IsSet("VARNEL_IGNORE_MSO_VERSION");
    mRequireFirmwareInFlash = IsSet("VARNEL_REQUIRE_FIRMWARE_IN_FLASH");
    mAllowUnityCalibration = IsSet("VARNEL_MSO_ALLOW_UNITY_CALIBRATION");
    mIgnoreWallPowerInterrupt = IsSet("VARNEL_MSO_IGNORE_WALL_POWER_INTERRUPT");
    mDisableInterruptEndpoint = IsSet("VARNEL_MSO_DISABLE_INTERRUPT_EP");
    mDisableAsyncEndpoint = IsSet("VARNEL_MSO_DISABLE_ASYNC_EP");
    mDeviceId.mDeviceType = DeviceType::Mso;

    // Both branches must fill mDeviceMetadata, mAfeMetadata and mDeviceConstants, which the steps
    // below dereference without a check.
    if (IsSimulation()) {
        BuildSimulatedMetadata();
    } else {
        ReadRealMetadata();
    }

    MsoRejectionReason verdict = MsoRejectionReason::None;
    // Steady time is not moved by changes to the system's wall clock, so such a change between two
    // connections cannot distort the comparison with the history.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // The callback writes its result into the local verdict, which stays None if no ring is
    // visited for this serial.
    MsoConnectionHistory::VisitConnections(mDeviceMetadata->mSerial, [&](const MsoConnectionRing& ring) {
        verdict = GetRejectionReason(ring, now);
    });
    if (verdict == MsoRejectionReason::ResetLoop) {
        VARNEL_LOG_ERROR(Loggers::mso, "Reset loop detected, suppressing MSO connection");
        SetError({MsoErrorState::MsoResetLoopDetectedError{}}, "Reset loop detected");
        return;
    }
    if (verdict == MsoRejectionReason::CriticalTemperature) {
        VARNEL_LOG_ERROR(Loggers::mso, "Reconnect after critical temperature, suppressing MSO connection");
        SetError({MsoErrorState::MsoRecentOverheatError{}}, "Recent overheat detected");
        return;
    }

    // A refused calibration throws, so the code below works with an accepted profile. The DC
    // offset step gets the profile before CreateOscilloscope hands it to the instrument.
    MsoCalibrationProfile calibration = LoadCalibration();
    mDcCalibration.LoadAndApplyMsoDcCalibrationOffsets(calibration, mDeviceMetadata->mSerial,
                                                        static_cast<int>(mDeviceConstants->mAnalogChannelCount));
    CreateOscilloscope(calibration);

    // Both checks talk to the hardware through mInterface, which is why a simulated device skips
    // them. The version check has to run first, since it fills the mFirmwareVersion that
    // ReportAssertLog reads. When either returns false it has already set the state to show, so
    // nothing is added here.
    if (!IsSimulation()) {
        if (!ApplyFirmwareVersionPolicy()) {
            return;
        }
        if (!ReportAssertLog()) {
            return;
        }
    }

    CreatePeriodicTasks();
    // This has no effect if an error has been recorded by now, because SetInitializing acts only
    // while the device is still initializing.
    SetInitializing({MsoErrorState::MsoWaitingForWallPower{}}, 0.0, "Waiting for wall power");
}

// Fills the same metadata members that ReadRealMetadata reads from hardware, deriving the boards
// and constants from the configured pod, so the later calibration and oscilloscope steps need no
// simulation branch.
void MsoDevice::BuildSimulatedMetadata()
{
    const MsoPodPartNumber pod = mSimulationConfig.podPartNumber;
    const auto [mainBoard, afeBoard] = GetPodBoardPartNumbers(pod);

    MsoDeviceMetadata metadata;
    metadata.mMetadataVersion = MsoDeviceMetadataVersion::Initial;
    metadata.mPodPartNumber = pod;
    metadata.mBoardPartNumber = mainBoard;
    metadata.mBoardRevision = MsoMainBoardRevision::Rev01;
    metadata.mBoardId = 0x4242;
    // The serial is F and the last four digits of the device number, padded with zeros: 7 gives
    // F0007 and 12345 gives F2345.
    metadata.mSerial = fmt::format("F{:04}", mDeviceId.mDeviceId % 10000);
    mDeviceMetadata = metadata;

    MsoAfeMetadata afe;
    afe.mMetadataVersion = MsoAfeMetadataVersion::Cal2;
    afe.mBoardPartNumber = afeBoard;
    afe.mBoardRevision = MsoAfeBoardRevision::Rev01;
    afe.mBoardId = 1000;
    afe.mAfeFsRange = 0xA000;
    afe.mTargetTemperature = 50.0F;
    // The built-in measured profile, not the all-unity one: a simulated
    // device passes the same calibration check as a real one.
    afe.mConstants = CalibrationToMetadataConstants(GetReferenceCalibrationProfile());
    mAfeMetadata = afe;

    mDeviceConstants = GetMsoDeviceConstants(pod);
    mSignalOffsets = MsoDeviceSignalOffsets{0, 0, 0, 0.0};
}

// Finds the endpoints, then reads flash metadata, AFE metadata and the constants that depend on
// the pod. Failed reads are both recorded through SetError and thrown, so construction does not
// complete; a missing endpoint is only thrown.
void MsoDevice::ReadRealMetadata()
{
    // Gives the device a defined number until the board ID from flash replaces it below.
    mDeviceId.mDeviceId = kRealDeviceNumberBeforeMetadata;
    const std::vector<UsbEndpoint> endpoints = mUsbDevice->GetEndpoints();
    const auto find = [&](uint8_t address) -> std::optional<UsbEndpoint> {
        for (const UsbEndpoint& endpoint : endpoints) {
            if (endpoint.Address() == address) {
                return endpoint;
            }
        }
        return std::nullopt;
    };
    const std::optional<UsbEndpoint> bulk = find(kBulkEndpointAddress);
    if (!bulk) {
        throw DeviceError("Failed to find MSO bulk endpoint");
    }
    const std::optional<UsbEndpoint> interrupt = find(kInterruptEndpointAddress);
    if (!interrupt) {
        throw DeviceError("Failed to find MSO interrupt endpoint");
    }
    mBulkEndpoint = *bulk;
    mInterruptEndpoint = *interrupt;
    // A device without this endpoint is accepted; the member is then an empty optional that users
    // have to test.
    mAsyncEndpoint = find(kAsyncEndpointAddress);

    // Nobody else holds the device during construction; the interface lock
    // is taken all the same so every use of the interface is under it.
    std::lock_guard lock(mInterfaceLock);
    try {
        // The override is applied before the pod part number is used, so the constants chosen
        // below follow the narrowed type. The board ID is set before the AFE read and is therefore
        // in place if that read fails.
        mDeviceMetadata = mInterface.GetFlash().ReadMetadata().NarrowPodType(mPodPartNumberOverride);
        mDeviceId.mDeviceId = mDeviceMetadata->mBoardId;
        mAfeMetadata = mInterface.ReadAfeMetadata();
        mDeviceConstants = GetMsoDeviceConstants(mDeviceMetadata->mPodPartNumber);
        VARNEL_LOG_INFO(Loggers::mso, "Read MSO and AFE Metadata: \n{}\n{}", *mDeviceMetadata, *mAfeMetadata);
    } catch (const MetadataError& error) {
        VARNEL_LOG_WARN(Loggers::mso, "Failed to deserialize metadata: {}", error.Result());
        switch (error.Result()) {
        // These three results mean that metadata was read but names a version, part or revision
        // this software does not know. They become an unsupported revision error, while other
        // results count as damaged metadata.
        case MetadataResult::UnsupportedMetadataVersion:
        case MetadataResult::UnrecognizedPartNumber:
        case MetadataResult::UnrecognizedRevision:
            SetError({MsoErrorState::MsoUnsupportedHardwareError{}}, "Unsupported hardware");
            throw DeviceRevisionUnsupportedError("Unknown");
        default:
            SetError({MsoErrorState::MsoMetadataError{}}, "Failed to deserialize device metadata");
            // The bare throw passes on the original exception object, with its type and its
            // metadata result.
            throw;
        }
    } catch (const DeviceError&) {
        SetError({MsoErrorState::MsoMetadataError{}}, "Failed to read device metadata");
        throw;
    }
}

// Takes the profile from the file named by the environment or, without one, from the AFE metadata;
// the file replaces those constants entirely. Each refusal records the error and throws a
// DeviceError with the same text, so a returned profile is either valid or a unity profile that
// was explicitly allowed.
MsoCalibrationProfile MsoDevice::LoadCalibration()
{
    const int channels = static_cast<int>(mDeviceConstants->mAnalogChannelCount);
    MsoCalibrationProfile profile;
    try {
        if (mCalibrationPath) {
            VARNEL_LOG_INFO(Loggers::mso, "Reading calibration from {}", *mCalibrationPath);
            // A file that cannot be opened raises no exception here; the text stays empty and goes
            // to the parser like any other content.
            std::ifstream file(*mCalibrationPath, std::ios::binary);
            std::ostringstream text;
            text << file.rdbuf();
            profile = ParseMsoCalibrationProfileJson(text.str());
        } else {
            profile = MetadataConstantsToCalibration(mAfeMetadata->mConstants);
        }
    } catch (const std::exception& error) {
        // A missing or malformed file holds no complete calibration.
        VARNEL_LOG_WARN(Loggers::mso, "Calibration could not be read: {}", error.what());
        SetError({MsoErrorState::MsoMetadataError{}}, kCalibrationRefused);
        throw DeviceError(kCalibrationRefused);
    }
    switch (CheckCalibrationProfile(profile, channels)) {
    case CalibrationProfileStatus::Valid: break;
    case CalibrationProfileStatus::Unity:
        if (mAllowUnityCalibration) {
            VARNEL_LOG_WARN(Loggers::mso, "Calibration is unity, but allowing due to environment variable");
            break;
        }
        // Without the variable that allows it, a unity profile is refused in the same way as an
        // incomplete one.
        [[fallthrough]];
    default:
        SetError({MsoErrorState::MsoMetadataError{}}, kCalibrationRefused);
        throw DeviceError(kCalibrationRefused);
    }
    return profile;
}

// Builds the scope and publishes it as instrument 0, the number that also identifies it in the
// error messages posted below.
void MsoDevice::CreateOscilloscope(const MsoCalibrationProfile& calibration)
{
    auto instrument = std::make_shared<MsoOscilloscopeInstrument>(mDependencyInjector, this, calibration);
    InstrumentPort port;
    port.info.mId = 0;
    port.info.mType = MsoInstrumentType::Oscilloscope;
    port.info.mFirmwarePlugCount = 0;
    const MsoInstrumentDataSources sources = instrument->GetDataSources();
    for (const std::string& name : sources.digitalDataSources) {
        port.info.mDigitalDataSources.emplace_back(name);
    }
    for (const std::string& name : sources.waveformDataSources) {
        port.info.mWaveformDataSources.emplace_back(name);
    }
    // Errors are posted as messages, so the thread that reports one does not run the device's
    // handling itself. Device errors are left out because they would come back to the device that
    // issued them. The registration is kept in the port next to its instrument.
    port.errorRegistration = instrument->RegisterErrorCallback([this](const MsoInstrumentError& error) {
        // The device hands its own failures to its instruments.
        if (error.mType != MsoInstrumentErrorType::MsoDeviceError) {
            Post(InstrumentErrorEventMessage{0, error});
        }
    });
    port.instrument = instrument;
    {
        // The port is complete before the lock is taken, so a reader holding the mutex finds
        // either no entry or a finished one.
        std::lock_guard lock(mInstrumentsMutex);
        mInstruments[0] = std::move(port);
    }
    // An error reported before the registration is forwarded as the
    // callback would have done.
    if (const auto stored = instrument->GetError(); stored && stored->mType != MsoInstrumentErrorType::MsoDeviceError) {
        Post(InstrumentErrorEventMessage{0, *stored});
    }
}

// Returns true when start-up may go on. A needed update keeps the device initializing with an
// update request, whereas an unsupported version puts it into an error state.
bool MsoDevice::ApplyFirmwareVersionPolicy()
{
    mFirmwareVersion = mInterface.GetFirmwareVersion();
    VARNEL_LOG_INFO(Loggers::mso, "MSO firmware version: {:d}.{:d}.{:d}, build date: {}, info: {}",
                    mFirmwareVersion.major, mFirmwareVersion.minor, mFirmwareVersion.patch,
                    mFirmwareVersion.BuildDate(), mFirmwareVersion.Info());

    const MsoFirmwareVersion current = MsoFirmwareVersionOf(mFirmwareVersion);
    const MsoFirmwareVersion required = kRequiredFirmwareVersion;
    // The last argument is the switch inverted: requiring the exact version passes false.
    FirmwareVersionRequirement verdict = CheckFirmwareVersion(current, required, !mRequireExactFirmwareVersion);
    // Ignoring the version wins over requiring an exact one, but it changes only this verdict. The
    // demand for firmware in flash below still applies.
    if (mIgnoreFirmwareVersion) {
        verdict = FirmwareVersionRequirement::Supported;
    }
    bool imageInFlash = false;
    {
        std::lock_guard lock(mInterfaceLock);
        imageInFlash = mInterface.GetFlash().ReadCypressImageType() == CypressImageType::Firmware;
    }

    // With the version ignored, firmware required in flash and only a bootloader stored there, the
    // verdict is Supported and the second condition alone still requests an update.
    if (verdict == FirmwareVersionRequirement::UpdateRequired || (mRequireFirmwareInFlash && !imageInFlash)) {
        VARNEL_LOG_CRITICAL(Loggers::device, "{}", FirmwareBanner(false, imageInFlash, required));
        MsoErrorState::MsoFirmwareUpdateRequired update;
        update.mCurrentVersion = current;
        update.mRequiredVersion = required;
        // The reason follows the flash content, not the condition that fired. With firmware in
        // flash only the version can have led here; without it the bootloader is reported, even if
        // the version is unsuitable too.
        update.mReason = imageInFlash ? MsoFirmwareUpdateReason::UnsupportedVersion
                                      : MsoFirmwareUpdateReason::FlashContainsBootloader;
        SetInitializing({update}, 0.0,
                        fmt::format("Firmware update required. device version={}.{}.{}, required version={}.{}.{}",
                                    current.mMajor, current.mMinor, current.mPatch, required.mMajor,
                                    required.mMinor, required.mPatch));
        return false;
    }
    if (verdict == FirmwareVersionRequirement::Unsupported) {
        VARNEL_LOG_CRITICAL(Loggers::device, "{}", FirmwareBanner(true, imageInFlash, required));
        SetError({MsoErrorState::MsoFirmwareVersionUnsupportedError{current, required}},
                 "Unsupported firmware version - please update to the latest version of Kavro 2");
        return false;
    }
    VARNEL_LOG_INFO(Loggers::mso, "Firmware is up-to-date");
    return true;
}

// Fetches the assert log left by the firmware, reports it and clears it. False means that a device
// access failed and the error state is set; having no log counts as success.
bool MsoDevice::ReportAssertLog()
{
    // Only 1.0.x firmware is asked for a log: 1.0.7 goes on, while 1.1.0 returns here without
    // touching the flash.
    if (mFirmwareVersion.major != 1 || mFirmwareVersion.minor != 0) {
        return true;
    }
    try {
        std::lock_guard lock(mInterfaceLock);
        const std::optional<std::string> log = mInterface.GetFlash().RequestLastAssertLog();
        if (!log) {
            return true;
        }
        // The full text is logged before the event that requests a log upload, and the device's
        // copy is cleared last, once the report has been handed over. A log without an assert line
        // still sends the event, with an empty message.
        VARNEL_LOG_INFO(Loggers::mso, "Last assert log:\nASSERT_LOG_BEGIN\n{}\nASSERT_LOG_END", *log);
        const std::string line = ExtractAssertLine(*log);
        VARNEL_LOG_INFO(Loggers::mso, "Assert line: {}", line);
        Analytics::SendEventOptions options;
        options.shouldUploadLogs = true;
        Analytics::SendEvent("msoFwAssert", {{"msg", line}, {"deviceId", mDeviceId.mDeviceId}}, options);
        VARNEL_LOG_INFO(Loggers::mso, "Clearing assert log on device");
        mInterface.GetFlash().ClearAssertLog();
    } catch (const DeviceError& error) {
        VARNEL_LOG_ERROR(Loggers::mso, "Failed to retrieve assert logs: {}", error.message());
        SetError({MsoErrorState::MsoUnknownError{}}, "Failed to retrieve assert logs");
        return false;
    }
    return true;
}

// Each task switches itself off and posts one message, so a further message has to wait until the
// task is enabled again; slow handling therefore does not pile up messages. The periods are two
// seconds for the heartbeat and one for the wall power poll. Only the poll is enabled here, and
// only on real hardware.
void MsoDevice::CreatePeriodicTasks()
{
    mHeartbeatTask = mTaskExecutor->CreateRepeatingTask(
        [this](Tasks::TaskHandle& handle) {
            // Disabled before the post: the mailbox may handle the message
            // and enable the task again before this body returns, and a
            // later DisableTask would undo that for good.
            handle.DisableTask();
            Post(HeartbeatMessage{});
        },
        "MsoHeartbeat", 0, kHeartbeatPeriodMicroseconds);
    mPollWallPowerTask = mTaskExecutor->CreateRepeatingTask(
        [this](Tasks::TaskHandle& handle) {
            handle.DisableTask();  // before the post, as above
            Post(PollWallPowerMessage{});
        },
        "MsoPollWallPower", 0, kPollWallPowerPeriodMicroseconds);
    if (!IsSimulation()) {
        mPollWallPowerTask.EnableTask();
    }
}

} // namespace Varnel
