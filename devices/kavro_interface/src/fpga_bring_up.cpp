// Kavro2FpgaDevice: board revision, bring-up, ADC and clocking, capture
// registers, bank power and FPGA status of a real FPGA-model device.

#include "kavro_interface/kavro2_fpga_device.h"

#include "kavro_interface/device_helpers.h"
#include "kavro_interface/device_tester.h"
#include "kavro_interface/fpga_images.h"

#include "base_device/device_error.h"
#include "base_device/kavro_calibration_loader.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Varnel {
namespace {

using AdcType = RevisionDetail::AdcType;

void WaitMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A variable that exists but is empty counts as not set.
bool IsSet(const std::optional<std::string>& value)
{
    return value.has_value() && !value->empty();
}

// The image of a model and board revision, named after the revision it was
// made for (later revisions reuse some); -1 for none. Index: major revision.
constexpr std::array<int, 13> kKavro8Images = {0, 1, -1, 3, 4, 5, 5, 1, 3, 9, -1, 11, 9};
constexpr std::array<int, 13> kPro8Images = {0, 1, -1, 3, 4, 5, 5, 1, -1, -1, -1, 11, 12};
constexpr std::array<int, 13> kPro16Images = {0, 1, -1, 3, 4, 5, 5, -1, -1, -1, 10, -1, -1};

// Returns an empty string if the model has no image for the revision, which ParseBoardRevision
// reports as unsupported. For a Kavro8 of major revision 12 the table holds 9, giving
// kavro8_rev9.bit.
std::string ImageFileName(DeviceType type, uint8_t major)
{
    const std::array<int, 13>* table = nullptr;
    const char* prefix = nullptr;
    switch (type) {
    case DeviceType::Kavro8: table = &kKavro8Images; prefix = "kavro8"; break;
    case DeviceType::KavroPro8: table = &kPro8Images; prefix = "kavro_pro8"; break;
    case DeviceType::KavroPro16: table = &kPro16Images; prefix = "kavro_pro16"; break;
    default: throw std::runtime_error("unrecognized device type");
    }
    // The size is tested first, since major comes from a byte and can be far beyond the table.
    if (major >= table->size() || (*table)[major] < 0) {
        return {};
    }
    return fmt::format("{}_rev{}.bit", prefix, (*table)[major]);
}

// ADS528x LVDS drive (mA) and termination (ohm) codes, ordered by key.
const std::map<double, uint32_t>& DriveCodes()
{
    // The keys are halves, which a double holds exactly, so a lookup by value works. A near miss
    // such as 4.49 finds nothing.
    static const std::map<double, uint32_t> codes = {{3.5, 0}, {2.5, 1}, {1.5, 2}, {0.5, 3},
                                                     {7.5, 4}, {6.5, 5}, {5.5, 6}, {4.5, 7}};
    return codes;
}

const std::map<int, uint32_t>& TerminationCodes()
{
    static const std::map<int, uint32_t> codes = {{0, 0},  {260, 1}, {150, 2}, {94, 3},
                                                  {125, 4}, {80, 5},  {66, 6},  {55, 7}};
    return codes;
}

// Repeats a code in three neighbouring groups of four bits, so 5 becomes 0x555. The code must fit
// in four bits or the copies would run into each other.
uint16_t Replicated3(uint32_t code)
{
    return static_cast<uint16_t>(code | code << 4 | code << 8);
}

// Returns null when no tester is registered, so callers must check the pointer before using it.
std::shared_ptr<DeviceTester> FindTester(const DependencyInjector& injector)
{
    return injector.Has<DeviceTester>() ? injector.Get<DeviceTester>() : nullptr;
}

} // namespace

DeviceTester::~DeviceTester() = default;

// Settings and status records

void Hmcad1100Settings::SetDefault(DeviceType deviceType)
{
    // Drive and termination are raw register codes that InitHmcad1100 passes straight to
    // Replicated3, not milliamps or ohms. They differ by model, while the values after the switch
    // are common to all.
    switch (deviceType) {
    case DeviceType::Kavro8:
        mLvdsDrive = 5;
        mLvdsTermination = 6;
        mRegister56 = 2;
        break;
    case DeviceType::KavroPro8:
    case DeviceType::KavroPro16:
        mLvdsDrive = 4;
        mLvdsTermination = 7;
        mRegister56 = 0;
        break;
    default: VARNEL_FAIL("Invalid device");
    }
    mTestPattern = 0;
    mDigitalGain = 1;
    mTwosComplement = true;
    mMsbFirst = false;
    mRegister50 = 0;
    mFullScaleTrimPercent = 0.0;
}

// The caller says whether a second ADC is present, because its bitslip flag means nothing on a
// board with one.
void FpgaStatus::PrintErrors(bool includeSecondAdc) const
{
    const std::pair<bool, const char*> flags[] = {
        {mMasterFifoOverflow, "Master Fifo overflow"}, {mDigitalFifoOverflow, "Digital Fifo overflow"},
        {mAnalogFifoOverflow, "Analog Fifo overflow"}, {mAnalogFsmError, "analog fsm error"},
        {mDigitalFsmError, "digital fsm error"},       {mBitslipAdc1, "bitslip 1 error"},
    };
    for (const auto& [set, text] : flags) {
        if (set) {
            VARNEL_LOG_ERROR(Loggers::device, "{}", text);
        }
    }
    if (includeSecondAdc && mBitslipAdc2) {
        VARNEL_LOG_ERROR(Loggers::device, "bitslip 2 error");
    }
}

// Board revision and bring-up

RevisionDetail Kavro2FpgaDevice::ParseBoardRevision()
{
    const bool prototypes = IsSet(Utilities::GetEnvironmentVariable("VARNEL_ENABLE_PROTOTYPE"));
    std::array<uint8_t, 6> record{};
    // Six bytes: the letters REV, the major number, a dot and the minor number. Both numbers are
    // raw byte values and not digits, so 'R','E','V',5,'.',1 reads as 5.1. Without the marker the
    // board counts as 0.0, and without the dot the minor number is 0.
    mControllerFeatures->ReadEeprom(32, record.data(), static_cast<uint16_t>(record.size()));
    uint8_t major = 0;
    uint8_t minor = 0;
    if (record[0] == 'R' && record[1] == 'E' && record[2] == 'V') {
        major = record[3];
        minor = record[4] == '.' ? record[5] : 0;
    }
    if (const auto text = Utilities::GetEnvironmentVariable("VARNEL_REVISION_OVERRIDE"); IsSet(text)) {
        std::vector<std::string> parts;
        std::string::size_type start = 0;
        // Cuts the text at its dots. After the last dot, find returns npos, and substr then simply
        // runs to the end of the string. "5.1.0" gives three parts; "5.1" gives two and is
        // rejected below.
        while (true) {
            const auto dot = text->find('.', start);
            parts.push_back(text->substr(start, dot - start));
            if (dot == std::string::npos) {
                break;
            }
            start = dot + 1;
        }
        if (parts.size() != 3) {
            throw std::runtime_error(fmt::format("invalid version string. expected format X.Y.Z. got {}", *text));
        }
        // std::stoi throws on text that does not begin with a number, so a malformed override
        // stops the start-up. The third part is parsed for that check alone and then dropped.
        const int overrideMajor = std::stoi(parts[0]);
        const int overrideMinor = std::stoi(parts[1]);
        (void)std::stoi(parts[2]);
        VARNEL_LOG_INFO(Loggers::device, "Revision override! Original revision (ignored) {}.{}.0", major, minor);
        major = static_cast<uint8_t>(overrideMajor);
        minor = static_cast<uint8_t>(overrideMinor);
        VARNEL_LOG_INFO(Loggers::device, "Revision override! Using {}.{}.0", major, minor);
    }

    RevisionDetail detail;
    detail.mVersion = fmt::format("{}.{}.{}", major, minor, 0);
    // The major number alone fixes the converter and the FPGA type, and much of the later code
    // branches on these two. A revision missing here is unsupported on each model, even if an
    // image table has an entry for it.
    switch (major) {
    case 0: detail.mAdcType = AdcType::HMCAD1100; detail.mFpgaType = 0; break;
    case 1:
    case 7: detail.mAdcType = AdcType::AD9637; detail.mFpgaType = 0; break;
    case 3:
    case 8: detail.mAdcType = AdcType::ADS528x; detail.mFpgaType = 0; break;
    case 4:
    case 5:
    case 6:
    case 9:
    case 10:
    case 11:
    case 12: detail.mAdcType = AdcType::ADS528x; detail.mFpgaType = 1; break;
    default: throw DeviceRevisionUnsupportedError(detail.mVersion);
    }
    const DeviceType type = mDeviceId.mDeviceType;
    detail.mBitstreamFile = ImageFileName(type, major);
    // A revision the switch accepts may still lack an image for this model: major 10 has one for
    // the Pro16 only. Major 6 of the Kavro8 also needs the prototype variable.
    if (detail.mBitstreamFile.empty() || (type == DeviceType::Kavro8 && major == 6 && !prototypes)) {
        throw DeviceRevisionUnsupportedError(detail.mVersion);
    }
    return detail;
}

// Writes a pattern to register 127 and reads it back. It returns false on a mismatch and leaves it
// to the caller to decide how serious that is.
bool Kavro2FpgaDevice::IsFpgaResponsive()
{
    mFpgaFeatures->WriteRegister(127, 0xAA);
    mFpgaFeatures->WriteRegister(127, 0xAA);
    const uint8_t value = mFpgaFeatures->ReadRegister(127);
    if (value != 0xAA) {
        VARNEL_LOG_ERROR(Loggers::device, "FPGA readback got {:#x} instead of 0xAA", value);
        return false;
    }
    return true;
}

// Takes the board from power-on to a checked and configured state. mBoardRevision must be filled
// beforehand, because it selects the image, the converter setup and the clock handling.
void Kavro2FpgaDevice::CommonDeviceInit()
{
    const std::shared_ptr<DeviceTester> tester = FindTester(mInjector);
    if (tester && tester->mPreDownloadHook) {
        tester->mPreDownloadHook(*this);
    }
    if (!tester || !tester->mSkipBitstreamDownload) {
        const std::vector<uint8_t> image = LoadFpgaImage(mBoardRevision.mBitstreamFile);
        mFpgaFeatures->DownloadBitstream(
            image, [this](bool done, double fraction) { ReportInitializationProgress(done, fraction); },
            IsProModel() ? 0.0 : 0.39);
    }
    if (tester) {
        if (tester->mWhiteLed) {
            SetLedColor(255, 255, 255);
        }
        if (tester->mPostDownloadHook) {
            tester->mPostDownloadHook(*this);
        }
        // Leaves here with the converter not set up and the FPGA not checked, so a test that sets
        // this has to do that work itself.
        if (tester->mSkipFpgaInitialization) {
            return;
        }
    }

    // The converter is set up by way of FPGA registers, so the FPGA must answer before anything is
    // written to it.
    if (!IsFpgaResponsive()) {
        VARNEL_LOG_ERROR(Loggers::device, "FPGA readback failed for {}", DeviceTypeToString(mDeviceId.mDeviceType));
        throw RecoverableException("Fpga initialization failed");
    }

    switch (mBoardRevision.mAdcType) {
    case AdcType::HMCAD1100: {
        Hmcad1100Settings settings;
        settings.SetDefault(mDeviceId.mDeviceType);
        InitHmcad1100(settings);
        ResetMainDcm();
        break;
    }
    // No clock reset follows here as in the other two cases, because SetAd9637Enabled(true)
    // further down performs it.
    case AdcType::AD9637: InitAd9637(Ad9637Settings{}, 0); break;
    case AdcType::ADS528x:
        InitAds528x();
        ResetMainDcm();
        break;
    }

    // Pro models leave initialization with the banks unpowered and the converter down;
    // SetBankPower turns both on later. Register 21 is the one it writes.
    if (IsProModel()) {
        mFpgaFeatures->WriteRegister(21, 0);
        if (mBoardRevision.mAdcType == AdcType::AD9637) {
            SetAd9637Enabled(false);
        } else {
            WriteAdcRegister(0x0F, 0x100);
        }
    }
    // The AD9637 is brought up on all models, the Pro ones included, since enabling it also checks
    // the clock locks and the bitslip flags. On a Pro model it is powered down again below.
    if (mBoardRevision.mAdcType == AdcType::AD9637) {
        SetAd9637Enabled(true);
    }
    mFpgaFeatures->WriteRegister(0, 0);
    if (mBoardRevision.mFpgaType == 0) {
        mFpgaFeatures->WriteRegister(0, 0x40);
        WaitMs(1);
    }
    if (IsProModel() && mBoardRevision.mAdcType == AdcType::AD9637) {
        SetAd9637Enabled(false);
    }
    (void)mFpgaFeatures->ReadRegister(25);
}

void Kavro2FpgaDevice::FinishInitialization()
{
    // Without a loader there is nothing to wait for, so the device is ready at once. Otherwise the
    // ready state comes later, from the callback.
    if (mIsSimulation || !mInjector.Has<KavroCalibrationLoader>()) {
        SetDeviceState(DSReady{});
        return;
    }
    auto loader = mInjector.Get<KavroCalibrationLoader>();
    SetDeviceState(DSInitializing{0.5, "Loading device calibration"});
    const bool required = loader->IsCalibrationRequired();
    // The load may finish after the device is gone. The weak pointer lets the callback notice that
    // without keeping the device alive, and the two values it needs are copied in advance.
    std::weak_ptr<GenericDevice> weak = weak_from_this();
    const uint64_t id = mDeviceId.mDeviceId;
    loader->LoadCalibrationAsync(mDeviceId, [weak, required, id](KavroCalibrationLoadResult result) {
        auto device = std::static_pointer_cast<Kavro2FpgaDevice>(weak.lock());
        if (!device) {
            return;
        }
        if (result.calibration) {
            {
                // The inner block ends the lock before SetDeviceState runs, so that whatever the
                // state change sets off is not run with the calibration mutex held.
                std::lock_guard lock(device->mCalibrationMutex);
                device->mCalibration = std::move(result.calibration);
            }
            device->SetDeviceState(DSReady{});
        } else if (required) {
            // A missing calibration is an error only where the loader requires one; otherwise the
            // device goes on with a warning. The fallback text keeps the error state from being
            // blank.
            device->SetDeviceState(DSError{result.error.empty() ? "Calibration is unavailable" : result.error});
        } else {
            VARNEL_LOG_WARN(Loggers::device, "continuing without calibration for device {:#x}: {}", id, result.error);
            device->SetDeviceState(DSReady{});
        }
    });
}

// ADC and clocking

void Kavro2FpgaDevice::WriteAd9637Register(uint16_t address, uint16_t value)
{
    VARNEL_ASSERT(value < 256, "invalid ADC data, exceedes 8 bits.");
    // The address is split over two registers, its low byte in 3 and the next five bits in 22,
    // with the data in 4. The write to register 5 must stay last, after address and data are in
    // place. Address 0x15 puts 0x15 in register 3 and 0 in register 22.
    RegisterWrites writes{{3, static_cast<uint8_t>(address & 0xFF)},
                          {22, static_cast<uint8_t>((address >> 8) & 0x1F)},
                          {4, static_cast<uint8_t>(value)},
                          {5, 0}};
    mFpgaFeatures->WriteRegisters(writes, "WriteAd9637Register");
}

// The pattern is an index from 0 to 5, and 0 turns the patterns off. Both registers are written
// each time, so nothing of an earlier pattern remains.
void Kavro2FpgaDevice::SetTestPattenHmcad1100(uint32_t pattern)
{
    static constexpr std::array<std::pair<uint16_t, uint16_t>, 6> kPatterns = {
        {{0, 0}, {0x40, 0}, {0x20, 0}, {0x10, 0}, {0, 1}, {0, 2}}};
    VARNEL_ASSERT(pattern < kPatterns.size(), "Invalid adc pattern mode");
    WriteAdcRegister(0x25, kPatterns[pattern].first);
    WriteAdcRegister(0x45, kPatterns[pattern].second);
}

void Kavro2FpgaDevice::InitHmcad1100(const Hmcad1100Settings& settings)
{
    // The converter registers are written while register 0 holds 0x80. The ResetMainDcm call that
    // follows in CommonDeviceInit brings it back to 0.
    mFpgaFeatures->WriteRegister(0, 0x80);
    SetTestPattenHmcad1100(settings.mTestPattern);
    VARNEL_ASSERT(settings.mDigitalGain <= 12, "digital gain out of range.");
    const uint32_t gain = settings.mDigitalGain;
    // Copies the gain into four groups of four bits, so 1 becomes 0x1111. The limit of 12 above
    // also keeps the copies from overlapping. Two such registers cover eight channels.
    const auto gains = static_cast<uint16_t>(gain | gain << 4 | gain << 8 | gain << 12);
    WriteAdcRegister(0x11, Replicated3(settings.mLvdsDrive));
    WriteAdcRegister(0x12, Replicated3(settings.mLvdsTermination));
    WriteAdcRegister(0x2A, gains);
    WriteAdcRegister(0x2B, gains);
    WriteAdcRegister(0x46, static_cast<uint16_t>((settings.mTwosComplement ? 4 : 0) + (settings.mMsbFirst ? 8 : 0)));
    WriteAdcRegister(0x50, static_cast<uint16_t>(settings.mRegister50));
    WriteAdcRegister(0x55, FullScalePercentToCode(settings.mFullScaleTrimPercent));
    WriteAdcRegister(0x56, static_cast<uint16_t>(settings.mRegister56));
}

// The write to register 0x00 resets the converter and must stay first, because a reset would undo
// the settings that follow it.
void Kavro2FpgaDevice::InitAds528x()
{
    WriteAdcRegister(0x00, 1);
    WaitMs(1);
    WriteAdcRegister(0x0F, 0);
    // This gives drive code 7 and termination code 4, so register 0x11 receives 0x777 and register
    // 0x12 receives 0x4444, the leading 4 being the termination bit.
    SetAds528xDrive(125, 4.5);
    WriteAdcRegister(0x2A, 0x1111);
    WriteAdcRegister(0x2B, 0x1111);
    WriteAdcRegister(0x42, 0x8040);
    WriteAdcRegister(0x46, 0x8204);
    WaitMs(10);
}

// Both values must be keys of the tables above; nothing is interpolated. They are looked up and
// reported before the exception, so one failed call names both mistakes, and no register is
// written.
void Kavro2FpgaDevice::SetAds528xDrive(int terminationOhms, double driveMilliamps)
{
    const auto drive = DriveCodes().find(driveMilliamps);
    const auto termination = TerminationCodes().find(terminationOhms);
    if (drive == DriveCodes().end()) {
        VARNEL_LOG_INFO(Loggers::device, "{} mA drive not available. Options:", driveMilliamps);
        for (const auto& [key, code] : DriveCodes()) {
            VARNEL_LOG_INFO(Loggers::device, "{} mA", key);
        }
    }
    if (termination == TerminationCodes().end()) {
        VARNEL_LOG_INFO(Loggers::device, "{} ohms termination not available. Options:", terminationOhms);
        for (const auto& [key, code] : TerminationCodes()) {
            VARNEL_LOG_INFO(Loggers::device, "{} ohms", key);
        }
    }
    if (drive == DriveCodes().end() || termination == TerminationCodes().end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    WriteAdcRegister(0x11, Replicated3(drive->second));
    // Bit 14 accompanies a termination above zero. With 0 ohms the whole register becomes 0.
    WriteAdcRegister(0x12, static_cast<uint16_t>((terminationOhms > 0 ? 1u << 14 : 0u) | Replicated3(termination->second)));
}

// Powering down is a single write. Powering up succeeds only once the bitslip flags stay clear,
// and five failed attempts end in a recoverable error.
void Kavro2FpgaDevice::SetAds528xEnabled(bool enabled)
{
    WriteAdcRegister(0x0F, enabled ? 0 : 0x100);
    if (!enabled) {
        return;
    }
    constexpr int kAttempts = 5;
    // Each round waits, reads the flags and, if one is set, reads register 25 to clear them, so
    // the next round sees only new errors. The converter itself is not restarted in between.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        WaitMs(1);
        (void)mFpgaFeatures->ReadRegister(64);
        const uint8_t status = mFpgaFeatures->ReadRegister(74);
        const bool adc1 = (status & 0x02) != 0;
        // The second flag counts only on the Pro16; elsewhere it is ignored.
        const bool adc2 = (status & 0x04) != 0 && mDeviceId.mDeviceType == DeviceType::KavroPro16;
        if (!adc1 && !adc2) {
            return;
        }
        VARNEL_LOG_WARN(Loggers::device, "bitslip detected after enabling Ads528x. ADC1: {} ADC2: {}. Attempt {} of {}",
                        adc1, adc2, attempt, kAttempts);
        (void)mFpgaFeatures->ReadRegister(25);
    }
    throw RecoverableException("Ads528x initialization - bitslip would not lock after multiple attempts.");
}

// For boards with an AD9637 only. These have FPGA type 0, where ResetMainDcm checks nothing
// itself, so the lock and bitslip checks are made here.
void Kavro2FpgaDevice::SetAd9637Enabled(bool enabled)
{
    VARNEL_ASSERT(mBoardRevision.mAdcType == AdcType::AD9637, "Unsupported board revision for Ad9637");
    // On the way down the lock state is only logged, while on the way up a missing lock is an
    // error.
    if (!enabled) {
        WriteAd9637Register(0x08, 1);
        ResetMainDcm();
        const FpgaStatus status = ReadFpgaStatus();
        if (status.mMainDcmLocked) {
            VARNEL_LOG_INFO(Loggers::main, "Main DCM locked after PD");
        }
        if (status.mSlowDcmLocked) {
            VARNEL_LOG_INFO(Loggers::main, "Slow DCM locked after PD");
        }
        return;
    }
    // Wakes the converter and resets it, then waits 50 ms before the clock reset. The order
    // matters: the lock checks below look at clocks that have just been restarted.
    WriteAd9637Register(0x08, 0);
    WaitMs(1);
    WriteAd9637Register(0x08, 3);
    WriteAd9637Register(0x08, 0);
    WaitMs(50);
    ResetMainDcm();
    const FpgaStatus status = ReadFpgaStatus();
    if (!status.mMainDcmLocked) {
        throw RecoverableException("Main DCM didn't lock");
    }
    if (!status.mSlowDcmLocked) {
        throw RecoverableException("Slow DCM didn't lock");
    }
    (void)mFpgaFeatures->ReadRegister(25);
    (void)mFpgaFeatures->ReadRegister(64);
    // Read after register 25 has been read, so the flags show errors since the relock and not
    // those caused by the restart.
    const uint8_t bitslip = mFpgaFeatures->ReadRegister(74);
    if ((bitslip & 0x02) != 0) {
        throw RecoverableException("ADC 1 bitslip detected");
    }
    if (GetChannelCount() == 16 && (bitslip & 0x04) != 0) {
        throw RecoverableException("ADC 2 bitslip detected");
    }
}

void Kavro2FpgaDevice::InitAd9637(const Ad9637Settings& settings, uint8_t testMode)
{
    ResetAd9637();
    WaitMs(10);
    WriteAd9637Register(0x0D, testMode);
    // Packs two settings into one byte, the second in the upper four bits: 1 and 2 give 0x21.
    WriteAd9637Register(0x15, static_cast<uint16_t>((settings.mFirst | (settings.mSecond & 0x0F) << 4) & 0xFF));
    WriteAd9637Register(0x21, 0xC2);
    WriteAd9637Register(0x05, 0x0F);
    WriteAd9637Register(0x04, 0x0F);
    WriteAd9637Register(0x10, 0);
    WriteAd9637Register(0x18, 4);
}

// Contains no wait of its own; InitAd9637 allows 10 ms after it before writing other registers.
void Kavro2FpgaDevice::ResetAd9637()
{
    WriteAd9637Register(0x08, 3);
    WriteAd9637Register(0x08, 0);
}

void Kavro2FpgaDevice::SetAd9637TestMode(uint8_t mode)
{
    WriteAd9637Register(0x0D, mode);
}

// The meaning of the number depends on the converter: a table index on the HMCAD1100, a value
// shifted up by two bits on the AD9637, and plain on or off on the ADS528x. mAdcTestMode is not
// updated here.
void Kavro2FpgaDevice::SetAdcTestPattern(uint8_t pattern)
{
    switch (mBoardRevision.mAdcType) {
    case AdcType::HMCAD1100: SetTestPattenHmcad1100(pattern); break;
    case AdcType::AD9637: WriteAd9637Register(0x0D, static_cast<uint16_t>((pattern << 2) & 0xFF)); break;
    case AdcType::ADS528x: WriteAdcRegister(0x25, pattern != 0 ? 0x40 : 0); break;
    }
}

// The converter is touched only when mode 1 is entered or left, so setting mode 1 twice writes
// once. Mode 2 needs no converter pattern; SetCaptureParameters turns it into a bit of register
// 19.
void Kavro2FpgaDevice::SetAdcTestMode(int mode)
{
    const bool patternOn = mode == 1 && mAdcTestMode != 1;
    const bool patternOff = mode != 1 && mAdcTestMode == 1;
    if (patternOn || patternOff) {
        switch (mBoardRevision.mAdcType) {
        case AdcType::HMCAD1100: SetTestPattenHmcad1100(patternOn ? 1 : 0); break;
        case AdcType::AD9637: WriteAd9637Register(0x0D, patternOn ? 4 : 0); break;
        case AdcType::ADS528x: WriteAdcRegister(0x25, patternOn ? 0x40 : 0); break;
        }
    }
    mAdcTestMode = mode;
}

FpgaInputs Kavro2FpgaDevice::ReadInputs()
{
    if (mBoardRevision.mFpgaType != 1) {
        throw std::runtime_error("ReadInputs not supported by this device. Check SupportsReadInputs first");
    }
    // Overrides the USB 2 limit so that register 21 gets its full value whatever the link. The
    // pulse on register 0 has to happen while this power is on; the readout below comes after it
    // has been switched off again.
    SetBankPower(true, true);
    mFpgaFeatures->WriteRegister(0, 0x40);
    mFpgaFeatures->WriteRegister(0, 0);
    mFpgaFeatures->WriteRegister(21, 0);
    if (mBoardRevision.mAdcType == AdcType::AD9637) {
        SetAd9637Enabled(false);
    } else {
        WriteAdcRegister(0x0F, 0x100);
    }
    const uint32_t channels = mChannelCount;
    std::vector<uint8_t> codeAddresses;
    // Each group of eight channels takes twelve registers: eight low bytes, then four bytes that
    // hold the upper four bits of two channels each. Eight channels use 76 to 87, and sixteen go
    // on to 99.
    for (uint8_t address = 76; address < (channels == 16 ? 100 : 88); ++address) {
        codeAddresses.push_back(address);
    }
    const std::vector<uint8_t> codes = mFpgaFeatures->ReadRegisters(codeAddresses, "code readout");
    std::vector<uint8_t> levelAddresses{100, 101};
    const std::vector<uint8_t> levels = mFpgaFeatures->ReadRegisters(levelAddresses, "code readout");
    FpgaInputs inputs;
    for (uint32_t j = 0; j < channels; ++j) {
        const uint32_t base = j < 8 ? 0 : 12;
        const uint32_t low = codes.at(base + j % 8);
        // Even channels use the lower half of the shared byte and odd ones the upper half. Channel
        // 11 has base 12, so its low byte is entry 15 and its high bits are the upper half of
        // entry 21.
        const uint32_t high = (codes.at(base + 8 + (j % 8) / 2) >> (4 * (j % 2))) & 0x0F;
        const uint32_t code = low | high << 8;
        // Extends the sign of a 12-bit two's complement code to 16 bits: 0x800 becomes 0xF800,
        // which is -2048, and 0x7FF stays 2047.
        inputs.mAnalogCodes.push_back(static_cast<int16_t>((code & 0x800) != 0 ? code | 0xF000 : code));
        inputs.mDigitalLevels.push_back((levels.at(j / 8) >> (j % 8)) & 1);
    }
    return inputs;
}

void Kavro2FpgaDevice::ResetMainDcm()
{
    if (mBoardRevision.mFpgaType == 0) {
        // Each step clears one more bit: 2, then 4, then 16, then 8. The order is part of the
        // reset, and nothing is checked afterwards, so callers read the lock bits themselves.
        for (uint8_t value : {30, 28, 24, 8, 0}) {
            mFpgaFeatures->WriteRegister(0, value);
        }
        return;
    }
    if (mBoardRevision.mFpgaType != 1) {
        return;
    }
    mFpgaFeatures->WriteRegister(0, 4);
    WaitMs(1);
    mFpgaFeatures->WriteRegister(0, 0);
    // Measured by the clock and not by counting rounds, since a 1 ms sleep can last longer. The
    // status is read before the deadline is tested, so a lock seen in the last round still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (true) {
        WaitMs(1);
        const uint8_t status = mFpgaFeatures->ReadRegister(64);
        const bool system = (status & 0x80) != 0;
        const bool pixel = (status & 0x20) != 0;
        if (system && pixel) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            const std::string text = fmt::format(
                "PLL(s) failed to lock after PLL reset! system PLL: {}, PCLK PLL: {}. status register: {:#x}",
                system ? "locked" : "NOT locked", pixel ? "locked" : "NOT locked", status);
            VARNEL_LOG_ERROR(Loggers::device, "{}", text);
            throw DeviceError(text);
        }
    }
    constexpr int kAttempts = 10;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Pulses the SERDES reset, then reads register 25 to clear old flags before looking for
        // new ones. Without that read, a bitslip from before the pulse would fail the attempt.
        mFpgaFeatures->WriteRegister(0, 8);
        WaitMs(1);
        mFpgaFeatures->WriteRegister(0, 0);
        WaitMs(1);
        (void)mFpgaFeatures->ReadRegister(25);
        WaitMs(1);
        const uint8_t status = mFpgaFeatures->ReadRegister(74);
        const bool adc0 = (status & 0x02) != 0;
        const bool adc1 = (status & 0x04) != 0 && mDeviceId.mDeviceType == DeviceType::KavroPro16;
        if (!adc0 && !adc1) {
            VARNEL_LOG_DEBUG(Loggers::device, "Lattice PLL and SERDES reset complete.");
            return;
        }
        VARNEL_LOG_WARN(Loggers::device, "bitslip error detected after SERDES reset. attempt {}. ADC0: {}, ADC1: {}",
                        attempt, adc0, adc1);
    }
    throw BitslipError();
}

// Capture registers, bank power and status

void Kavro2FpgaDevice::SetCaptureParameters(const DeviceSettings& settings)
{
    // Bit i of a mask stands for channel i. The counts go into the mix calculation below and must
    // cover the same channels as the masks.
    uint32_t analogMask = 0;
    uint32_t digitalMask = 0;
    uint32_t analogCount = 0;
    uint32_t digitalCount = 0;
    for (uint32_t i = 0; i < settings.ChannelCount(); ++i) {
        const ChannelConfiguration& channel = settings.ChannelConfigByIndex(i);
        if (channel.IsAnalogEnabled()) {
            analogMask |= 1u << i;
            ++analogCount;
        }
        if (channel.IsDigitalEnabled()) {
            digitalMask |= 1u << i;
            ++digitalCount;
        }
    }
    const SampleRateOption option = settings.GetSampleRateOption();
    // The rate getters fail when a rate is absent, so its presence is checked first and zero
    // stands for none. Zero then also avoids the division below.
    const uint32_t digitalRate = option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0;
    const uint32_t analogRate = option.HasAnalogSampleRate() ? option.AnalogPhysicalSampleRateHz() : 0;
    const auto digitalDivider = static_cast<uint16_t>(digitalRate != 0 ? mDigitalBaseClockHz / digitalRate : 0);
    const auto analogDivider = static_cast<uint16_t>(analogRate != 0 ? mAnalogBaseClockHz / analogRate : 0);

    const bool pro = IsProModel();
    uint16_t digitalDecimation = 0;
    uint8_t fastMode = 0;
    if (!pro) {
        // These models take the divider minus one, so a divider of 5 is written as 4. A divider of
        // 0, when there is no digital rate, wraps to 0xFFFF.
        digitalDecimation = static_cast<uint16_t>(digitalDivider - 1);
    } else if (digitalDivider == 2) {
        fastMode = 1;
    } else if (digitalDivider == 4) {
        fastMode = 2;
    } else if (digitalDivider > 1) {
        // Pro models reach dividers 2 and 4 through the fast modes and the rest in steps of five:
        // with a 500 MHz base clock, 50 MHz gives a divider of 10 and a decimation of 2. Dividers
        // 0 and 1 leave both values at zero.
        VARNEL_ASSERT(digitalDivider % 5 == 0, "invalid digital divider");
        digitalDecimation = static_cast<uint16_t>(digitalDivider / 5);
    }
    const uint16_t analogDecimation =
        analogDivider >= 1 && analogDivider <= 3 ? static_cast<uint16_t>(analogDivider - 1) : analogDivider;

    const uint32_t width = pro ? 32 : 16;
    const MixCycle cycle = DeviceCalculateMixRate(digitalCount, analogCount, digitalRate, analogRate, width, 12);
    // Both counts go into one-byte registers below, where a larger number would lose its upper
    // bits.
    VARNEL_ASSERT(cycle.mDigitalWordsPerCycle <= 255 && cycle.mAnalogWordsPerCycle <= 255, "invalid mix ratio.");

    const bool sixteen = mChannelCount == 16;
    RegisterWrites writes;
    writes.emplace_back(8, static_cast<uint8_t>(analogMask & 0xFF));
    if (sixteen) {
        writes.emplace_back(9, static_cast<uint8_t>(analogMask >> 8));
    }
    writes.emplace_back(6, static_cast<uint8_t>(digitalMask & 0xFF));
    if (sixteen) {
        writes.emplace_back(7, static_cast<uint8_t>(digitalMask >> 8));
    }
    writes.emplace_back(10, static_cast<uint8_t>(analogDecimation & 0xFF));
    const auto analogUpper = static_cast<uint8_t>(analogDecimation >> 8);
    // FPGA type 0 has no register for the upper part, so its decimation must stay below 256. Type
    // 1 has one more bit in register 27 and reaches 511.
    if (mBoardRevision.mFpgaType == 0) {
        VARNEL_ASSERT(analogUpper == 0, "analog_decimation_upper == 0");
    } else if (mBoardRevision.mFpgaType == 1) {
        VARNEL_ASSERT(analogUpper <= 1, "analog_decimation_upper <= 1");
        writes.emplace_back(27, analogUpper);
    } else {
        throw std::runtime_error("unknown revision");
    }
    writes.emplace_back(11, static_cast<uint8_t>(digitalDecimation & 0xFF));
    writes.emplace_back(12, static_cast<uint8_t>(digitalDecimation >> 8));
    if (pro) {
        writes.emplace_back(26, fastMode);
    }
    writes.emplace_back(13, static_cast<uint8_t>(cycle.mAnalogWordsPerCycle));
    writes.emplace_back(14, static_cast<uint8_t>(cycle.mDigitalWordsPerCycle));
    if (settings.HasDigitalVoltageThresholdOptions()) {
        std::vector<std::string> options;
        settings.GetDigitalVoltageThresholdOptions(options);
        const auto found = std::find(options.begin(), options.end(), settings.GetDigitalVoltageThreshold());
        // If the stored name is not among the options, register 18 is left out of the batch and
        // keeps what it held.
        if (found != options.end()) {
            const auto index = static_cast<uint32_t>(found - options.begin());
            VARNEL_ASSERT(index < 3, "threshold index out of range");
            writes.emplace_back(18, static_cast<uint8_t>(1u << index));
        }
    }
    const std::shared_ptr<DeviceTester> tester = FindTester(mInjector);
    // Bit 0 selects test mode 2, and bit 1 makes the FPGA ignore its errors.
    uint8_t flags = mAdcTestMode == 2 ? 1 : 0;
    if (tester && tester->mIgnoreFpgaErrors) {
        VARNEL_LOG_INFO(Loggers::device, "setting ignore FPGA errors flag");
        flags |= 2;
    }
    writes.emplace_back(19, flags);
    const uint64_t wordsPerSecond = settings.GetRequiredBitRate() / width;
    const uint64_t k = pro ? 100'000'000 : 40'000'000;
    // Rounds up and caps the result at one byte. With 16-bit words, 200 Mbit/s is 12.5 million
    // words per second; 40 million divided by that is 3.2, so 4 is written. A rate of zero words
    // gets 255 and avoids the division by zero.
    uint64_t interval = wordsPerSecond == 0 ? 255 : std::min<uint64_t>(255, (k + wordsPerSecond - 1) / wordsPerSecond);
    // The tester's factor replaces the computed one in test mode 2 only, so an ordinary capture is
    // not affected.
    if (mAdcTestMode == 2 && tester && tester->mTestDecimationFactor) {
        VARNEL_LOG_INFO(Loggers::device, "applying user provided test decimation factor {}", *tester->mTestDecimationFactor);
        interval = *tester->mTestDecimationFactor;
    }
    writes.emplace_back(20, static_cast<uint8_t>(interval));

    mFpgaFeatures->WriteRegisters(writes, "setting capture settings");
    // The same addresses are read back in the same order and compared one by one. A register that
    // does not read back what was written to it therefore cannot be added to this batch.
    std::vector<uint8_t> addresses;
    for (const auto& [address, value] : writes) {
        addresses.push_back(address);
    }
    const std::vector<uint8_t> values = mFpgaFeatures->ReadRegisters(addresses, "reading back capture settings");
    if (values.size() != writes.size()) {
        throw RecoverableException("Failed to set capture settings");
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] != writes[i].second) {
            VARNEL_LOG_ERROR(Loggers::device, "FPGA register {} reads back {:#x} instead of {:#x}", writes[i].first,
                             values[i], writes[i].second);
            throw RecoverableException("Capture parameter failed to download to device");
        }
    }
}

// Register 21 gets 3 on SuperSpeed or with the override, 1 on slower links and 0 when off. It is
// written before the converter is enabled, because enabling also checks the converter's data link
// and needs the power.
void Kavro2FpgaDevice::SetBankPower(bool enabled, bool overrideUsb2PowerLimit)
{
    uint8_t power = 0;
    if (enabled) {
        power = GetUsbConnectionSpeed() == UsbConnectionSpeed::USB_SUPER_SPEED || overrideUsb2PowerLimit ? 3 : 1;
    }
    mFpgaFeatures->WriteRegister(21, power);
    switch (mBoardRevision.mAdcType) {
    case AdcType::HMCAD1100: WriteAdcRegister(0x0F, enabled ? 0 : 0x100); break;
    case AdcType::AD9637: SetAd9637Enabled(enabled); break;
    case AdcType::ADS528x: SetAds528xEnabled(enabled); break;
    }
    // Only type 1 reports its system PLL in this bit as a condition here; type 0 boards had their
    // checks while the converter was enabled.
    if (enabled && mBoardRevision.mFpgaType == 1) {
        if ((mFpgaFeatures->ReadRegister(64) & 0x80) == 0) {
            VARNEL_LOG_ERROR(Loggers::device, "bank enabled, PLL IS NOT LOCKED");
            throw RecoverableException("PLL did not lock during enable process");
        }
        VARNEL_LOG_INFO(Loggers::device, "bank enabled, PLL is locked.");
    }
}

// Keeps the raw bytes beside the decoded flags. The two DCM locks are reported for FPGA type 0
// only, since on type 1 bit 0x20 is the lock of the pixel clock PLL. Elsewhere they read as false,
// which does not mean a lost lock.
FpgaStatus Kavro2FpgaDevice::ReadFpgaStatus()
{
    FpgaStatus status;
    status.mRawA = mFpgaFeatures->ReadRegister(64);
    status.mRawB = mFpgaFeatures->ReadRegister(74);
    const uint8_t a = status.mRawA;
    const uint8_t b = status.mRawB;
    status.mMasterFifoOverflow = (a & 0x01) != 0;
    status.mDigitalFifoOverflow = (a & 0x02) != 0;
    status.mAnalogFifoOverflow = (a & 0x04) != 0;
    status.mAnalogFsmError = (a & 0x08) != 0;
    status.mDigitalFsmError = (a & 0x10) != 0;
    status.mMainDcmLocked = mBoardRevision.mFpgaType == 0 && (a & 0x20) != 0;
    status.mSlowDcmLocked = mBoardRevision.mFpgaType == 0 && (a & 0x40) != 0;
    status.mSystemClockLocked = (a & 0x80) != 0;
    status.mStatusB0 = (b & 0x01) != 0;
    status.mBitslipAdc1 = (b & 0x02) != 0;
    status.mBitslipAdc2 = (b & 0x04) != 0;
    return status;
}

// Reading register 25 is what clears the status; the value itself is of no use. Other methods make
// the same read directly before they check for new errors.
void Kavro2FpgaDevice::ClearFpgaStatus()
{
    (void)mFpgaFeatures->ReadRegister(25);
}

} // namespace Varnel
