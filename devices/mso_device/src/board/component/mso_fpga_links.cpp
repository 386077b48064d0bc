// MsoFpga's link bring-up: register initialisation, timestamp reset, DDR
// readiness, GPIF enable, JESD transceiver reset and the JESD bit-error test.

#include "mso_device/board/component/mso_fpga.h"

#include "mso_device/board/component/register_field.h"

#include "base_device/device_error.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <chrono>

namespace Varnel {

using Utilities::ClearField;
using Utilities::GetField;
using Utilities::IsFieldNonZero;
using Utilities::SetField;

namespace {

// Both bring-up waits poll about once per millisecond for up to two seconds. The values are read
// through mClock, so a substituted clock controls how long they really take.
constexpr std::chrono::seconds kDdrTimeout{2};
constexpr std::chrono::milliseconds kDdrPollInterval{1};
constexpr std::chrono::seconds kJesdLockTimeout{2};
constexpr std::chrono::milliseconds kJesdPollInterval{1};
constexpr std::chrono::milliseconds kJesdSyncSettle{10};
constexpr std::chrono::milliseconds kJesdRetryPause{100};
constexpr int32_t kJesdMaxRetries = 10;
constexpr uint32_t kLinkSetupWord = 0x00000034;  // bits 4..0 = 20, bit 5 = 1
// One tick of a 100 MHz clock lasts 10 ns; EnableGpif divides by this and GetGpifFlushTimeout
// multiplies by it, so the two must share the constant.
constexpr uint64_t kNsPerGpifTick = 10;

int64_t WholeMilliseconds(std::chrono::nanoseconds duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

} // namespace

// Zeroes the member copies of the enable and control registers and writes them out together, so
// later edits to the copies start from what the FPGA holds. Acquisition control ends as 0x100 for
// four channels and 0 for any other count.
void MsoFpga::InitializeRegisters(DdrSize size, uint8_t analogChannelCount)
{
    mChannelEnables = 0;
    WriteRegister(FpgaRegisters::kChannelEnables, mChannelEnables);
    mAcquisitionControl = 0;
    SetField(mAcquisitionControl, analogChannelCount == 4, 8);
    WriteRegister(FpgaRegisters::kAcquisitionControl, mAcquisitionControl);
    uint32_t sizeWord = 0;
    SetField(sizeWord, size, 7, 0);
    WriteRegister(FpgaRegisters::kDdrSize, sizeWord);
    WriteRegister(FpgaRegisters::kLinkSetup, kLinkSetupWord);
}

void MsoFpga::ResetTimestamp()
{
    WriteRegister(FpgaRegisters::kTimestampReset, 1);
}

// Returns once a single status read shows both PLL lock and calibration pass, and throws
// DeviceError when two seconds run out first. Bits seen set in separate reads do not add up.
void MsoFpga::WaitForDdrReady()
{
    VARNEL_LOG_INFO(Loggers::mso__fpga, "Waiting for DDR locked and calibrated");
    const PollClock::TimePoint start = mClock.Now();
    const PollClock::TimePoint deadline = start + kDdrTimeout;
    while (true) {
        if (mClock.Now() >= deadline) {
            throw DeviceError("Failed to lock and calibrate DDR");
        }
        // PLL lock is bit 4 and calibration pass is bit 3, so 0x18 ends the wait while 0x10 or
        // 0x08 alone keeps polling.
        const uint32_t status = ReadRegister(FpgaRegisters::kDdrCalibrationStatus);
        const bool pllLock = IsFieldNonZero(status, 4, 4);
        const bool calibrationPass = IsFieldNonZero(status, 3, 3);
        VARNEL_LOG_INFO(Loggers::mso__fpga, "DDR status: pll_lock={}, cal_pass={}, complete_reg={}", pllLock,
                        calibrationPass, status);
        if (pllLock && calibrationPass) {
            break;
        }
        mClock.Sleep(kDdrPollInterval);
    }
    VARNEL_LOG_INFO(Loggers::mso__fpga, "Locked and calibrated DDR after {} ms", WholeMilliseconds(mClock.Now() - start));
}

// The timeout is stored before the control register is written, so the flush interval is already
// in place when the control bit goes on. Division drops the remainder: 1005 ns becomes 100 ticks
// and reads back as 1000 ns.
void MsoFpga::EnableGpif(uint64_t flushTimeoutNs)
{
    const uint64_t ticks = flushTimeoutNs / kNsPerGpifTick;
    VARNEL_LOG_DEBUG(Loggers::mso__fpga, "Enabling GPIF, Flush timeout set to {}ns (every {} ticks @ 100Mhz)",
                     flushTimeoutNs, ticks);
    uint32_t timeoutWord = 0;
    SetField(timeoutWord, true, 31);
    // Bit 31 shares the word with the 31-bit tick count. For 1,000,000 ns the count is 100,000
    // (0x186A0) and the word is 0x800186A0.
    SetField(timeoutWord, ticks, 30, 0);
    WriteRegister(FpgaRegisters::kGpifFlushTimeout, timeoutWord);
    uint32_t control = 0;
    SetField(control, true, 16);
    WriteRegister(FpgaRegisters::kGpifControl, control);
}

// Reads only bits 30..0, leaving out the flag in bit 31. The widening comes before the
// multiplication because a large tick count times 10 would not fit in 32 bits.
uint64_t MsoFpga::GetGpifFlushTimeout()
{
    return static_cast<uint64_t>(GetField(ReadRegister(FpgaRegisters::kGpifFlushTimeout), 30, 0)) * kNsPerGpifTick;
}

// Each attempt writes the control word, polls for lock, lets the link settle and checks for a sync
// error. The first try plus ten retries makes eleven attempts, so a link that never locks takes
// roughly 23 seconds, callbacks aside, before DeviceError is thrown.
void MsoFpga::ResetJesdPhyTransceivers(int32_t channel_count, AdcResolution resolution,
                                       const std::function<void()>& afterFailedAttempt)
{
    VARNEL_ASSERT(channel_count == 2 || channel_count == 4);
    // Only the variable's presence counts, not its value, and it is read once so that all attempts
    // behave alike.
    const bool ignoreSyncErrors = Utilities::GetEnvironmentVariable("VARNEL_IGNORE_JESD_SYNC_ERRORS").has_value();
    const uint8_t expectedSynced = channel_count == 4 ? kSyncedLanesFourChannels : kSyncedLanesTwoChannels;
    // The synced lanes must equal the expected mask exactly; an extra lane fails the test just as
    // a missing one does.
    const auto isLocked = [expectedSynced](const FpgaJesdStatus& status) {
        return status.mSynced == expectedSynced && status.mPowerGood && status.mInitDone &&
               status.mLane0To3PllLocked && status.mLane4To7PllLocked && status.mSamplePllLocked;
    };

    for (int32_t retries = 0;; ++retries) {
        uint32_t word = 0;
        // Four channels at 9 bits give 0x10032. Clearing bits 1..0 then makes base 0x10030, and
        // the closing write after a good lock is 0x30.
        SetField(word, true, 16);
        SetField(word, resolution == AdcResolution::Bits9, 5);
        SetField(word, channel_count == 4, 4);
        SetField(word, true, 1);
        WriteRegister(FpgaRegisters::kJesdControl, word);
        uint32_t base = word;
        ClearField(base, 1, 0);
        VARNEL_LOG_INFO(Loggers::mso__fpga, "JESD reset started, waiting for lock...");

        const PollClock::TimePoint attemptStart = mClock.Now();
        const PollClock::TimePoint deadline = attemptStart + kJesdLockTimeout;
        FpgaJesdStatus status = GetJesdStatus();
        bool locked = isLocked(status);
        // The status is read once before the loop and kept after a timeout, so the warning below
        // reports the last state seen.
        while (!locked) {
            mClock.Sleep(kJesdPollInterval);
            if (mClock.Now() > deadline) {
                break;
            }
            status = GetJesdStatus();
            locked = isLocked(status);
        }

        if (locked) {
            VARNEL_LOG_INFO(Loggers::mso__fpga, "Locked JESD after {} ms, {} retries",
                            WholeMilliseconds(mClock.Now() - attemptStart), retries);
            // A sync error can appear just after lock, so the status is read afresh after the
            // pause and only its error flag decides.
            mClock.Sleep(kJesdSyncSettle);
            status = GetJesdStatus();
            if (!status.mSyncError) {
                if (!ignoreSyncErrors) {
                    ClearField(base, 16, 16);
                    WriteRegister(FpgaRegisters::kJesdControl, base);
                }
                return;
            }
            VARNEL_LOG_WARN(Loggers::mso__fpga, "JESD sync error detected after initial sync. Clearing and retrying.");
            uint32_t clearSyncError = base;
            // Bit 2 is set on top of base, and the next attempt's control word leaves it clear
            // again.
            SetField(clearSyncError, true, 2);
            WriteRegister(FpgaRegisters::kJesdControl, clearSyncError);
        }

        VARNEL_LOG_WARN(Loggers::mso__fpga,
                        "Failed to reset JESD transceivers, JESD status: synced={:x}, locked={:x}, error={:x}",
                        status.mSynced, status.mLocked, status.mError);
        // The callback is optional and runs after every failed attempt, including the last one
        // before the throw.
        if (afterFailedAttempt) {
            afterFailedAttempt();
        }
        if (retries >= kJesdMaxRetries) {
            throw DeviceError("Failed to reset JESD trasceivers");
        }
        mClock.Sleep(kJesdRetryPause);
    }
}

// Reads the register back and replaces only bits 15..8, so the channel and resolution bits set by
// ResetJesdPhyTransceivers survive.
void MsoFpga::SetJesdBerLaneMask()
{
    uint32_t control = ReadRegister(FpgaRegisters::kJesdControl);
    ClearField(control, 15, 8);
    SetField(control, 0xFFU, 15, 8);
    WriteRegister(FpgaRegisters::kJesdControl, control);
}

void MsoFpga::StartJesdBerTest(bool mode)
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga, "Starting JESD BER test");
    SetJesdBerLaneMask();
    // Bit 0 is set in both values; mode selects bit 1 (3) or bit 2 (5). The lane mask is written
    // first so it is in place when the test starts.
    WriteRegister(FpgaRegisters::kJesdBerTestControl, mode ? 3 : 5);
}

void MsoFpga::StopJesdBerTest()
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga, "Stopping JESD BER test");
    WriteRegister(FpgaRegisters::kJesdBerTestControl, 0);
}

} // namespace Varnel
