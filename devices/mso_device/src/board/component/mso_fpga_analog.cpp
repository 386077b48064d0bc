// The analog side of MsoFpga: channel enables, sampling and trigger buffer,
// the analog trigger, software and forced triggers, configuration ids.

#include "mso_device/board/component/mso_fpga.h"

#include "mso_device/board/component/register_field.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace Varnel {

using Utilities::ClearField;
using Utilities::GetField;
using Utilities::SetField;

namespace {

// Bits 31..0 of a signed count, as the register holds them.
uint32_t LowWord(int64_t value)
{
    // The cast keeps two's complement, so a negative count carries over: -1000 gives 0xFFFFFC18.
    return static_cast<uint32_t>(GetField(static_cast<uint64_t>(value), 31, 0));
}

// Bits `msb`..32 of a signed count.
uint32_t HighBits(int64_t value, uint64_t msb)
{
    // The sign continues into this part: for -1000 and msb 47 the result is 0xFFFF.
    return static_cast<uint32_t>(GetField(static_cast<uint64_t>(value), msb, 32));
}

} // namespace

// Converts samples to ticks of 8 samples, rounding up so that a wait does not come out shorter
// than asked: 16 gives 2, and 17 gives 3 with a warning. A count that is not a multiple of 8 is
// still accepted.
int64_t SamplesToTicks(int64_t samples)
{
    if (samples % 8 != 0) {
        VARNEL_LOG_WARN(Loggers::mso__fpga,
                        "Setting a trigger holdoff or timeout in samples that is not a multiple of 8: {}", samples);
    }
    return (samples + 7) >> 3;
}

// Clears bits 24 to 27 in mChannelEnables, the kept copy of a register that also holds the
// smart-cable and derived digital enables in bits 0 to 23. Working from the copy leaves those as
// they were, so any change to this register has to go through it.
void MsoFpga::DisableAnalogChannels()
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga, "Disabling analog channels");
    ClearField(mChannelEnables, 27, 24);
    WriteRegister(FpgaRegisters::kChannelEnables, mChannelEnables);
}

void MsoFpga::SetAnalogChannelEnabled(const std::array<bool, 4>& enabled)
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga, "Setting analog channel enabled: {} {} {} {}", enabled[0], enabled[1],
                     enabled[2], enabled[3]);
    ClearField(mChannelEnables, 27, 24);
    for (uint64_t k = 0; k < enabled.size(); ++k) {
        // Channel k uses bit 24 + k: channels 0 and 2 enabled give 0x05000000.
        SetField(mChannelEnables, enabled[k], 24 + k);
    }
    WriteRegister(FpgaRegisters::kChannelEnables, mChannelEnables);
}

// Programs the capture window, chunk size and downsampling. The window runs from
// -mPreTriggerLength to mPostTriggerLength relative to the trigger, so 1000 before and 3000 after
// give start -1000, end 3000 and a length of 4000. The checks stand before the first register
// write. The flag lifts only the upper limit on the sample count; the limits on the start and end
// index still hold.
void MsoFpga::SetAnalogChannelConfiguration(const AnalogChannelConfiguration& config,
                                            bool allow_sample_count_to_exceed_ddr)
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga,
                     "\n  Setting analog channel configuration:\n"
                     "    Downsample ratio:     {}\n"
                     "    Pre-trigger length:   {}\n"
                     "    Post-trigger length:  {}\n"
                     "    Samples per chunk:    {}\n"
                     "    Downsample mode:      {}\n"
                     "    Analog stats enabled: {}\n",
                     config.mDownsampleRatio, config.mPreTriggerLength, config.mPostTriggerLength,
                     config.mSamplesPerChunk, config.mDownsampleMode, config.mAnalogStatsEnabled);

    const int64_t sample_length = config.mPreTriggerLength + config.mPostTriggerLength;
    VARNEL_ASSERT(sample_length >= MsoConstants::MinTriggerBufferSamples);
    // Keeps the start ahead of the end, also when a negative pre-trigger length moves the start
    // past the trigger.
    VARNEL_ASSERT(-config.mPreTriggerLength < config.mPostTriggerLength);
    VARNEL_ASSERT(config.mPostTriggerLength <= MsoConstants::MaxTriggerBufferIndex);
    VARNEL_ASSERT(allow_sample_count_to_exceed_ddr || sample_length <= MsoConstants::MaxTriggerBufferSamples_Xilinx);
    VARNEL_ASSERT(-config.mPreTriggerLength >= MsoConstants::MinTriggerBufferIndex_Xilinx);
    VARNEL_ASSERT(config.mSamplesPerChunk >= FpgaConstants::MinSamplesPerPacket_Xilinx);
    VARNEL_ASSERT(config.mSamplesPerChunk <= FpgaConstants::MaxSamplesPerPacket_Xilinx);
    // With statistics on, both the chunk and the whole window must divide evenly by the statistics
    // multiple.
    if (config.mAnalogStatsEnabled) {
        VARNEL_ASSERT(config.mSamplesPerChunk % FpgaConstants::SamplesPerPacketMultiple_WithStats == 0);
        VARNEL_ASSERT(( config.mPreTriggerLength + config.mPostTriggerLength ) %
                          FpgaConstants::SamplesPerPacketMultiple_WithStats == 0);
    }
    // Register 96 holds 2^31 / ratio: a ratio of 0 has no such value.
    VARNEL_ASSERT(config.mDownsampleRatio >= 1);

    WriteRegister(FpgaRegisters::kDownsampleRatio, config.mDownsampleRatio);
    // Rounded to the nearest integer: ratio 3 gives 715827883. Ratio 1 gives 0x80000000, the
    // largest result, which still fits uint32_t.
    WriteRegister(FpgaRegisters::kDownsampleScale,
                  static_cast<uint32_t>(std::round(2147483648.0 / config.mDownsampleRatio)));
    const int64_t startIndex = -config.mPreTriggerLength;
    WriteRegister(FpgaRegisters::kTriggerBufferStart, LowWord(startIndex));
    WriteRegister(FpgaRegisters::kTriggerBufferEnd, LowWord(config.mPostTriggerLength));
    // Both indices are sent as 48-bit values. Their upper 16 bits share one register, the start in
    // the low half and the end in the high half; start -1000 and end 3000 make it 0x0000FFFF.
    uint32_t high = 0;
    SetField(high, HighBits(startIndex, 47), 15, 0);
    SetField(high, HighBits(config.mPostTriggerLength, 47), 31, 16);
    WriteRegister(FpgaRegisters::kTriggerBufferHigh, high);
    WriteRegister(FpgaRegisters::kSamplesPerChunk, config.mSamplesPerChunk);

    // Only bits 4 to 7 are rewritten; the rest of the kept copy goes back to the register
    // unchanged.
    ClearField(mAcquisitionControl, 7, 4);
    // Overflow behaviours other than AbortWaveform leave bit 7 at 0.
    SetField(mAcquisitionControl, config.mDdrOverflowBehavior == DdrOverflowBehavior::AbortWaveform, 7);
    SetField(mAcquisitionControl, config.mDownsampleMode, 6, 5);
    SetField(mAcquisitionControl, config.mAnalogStatsEnabled, 4);
    WriteRegister(FpgaRegisters::kAcquisitionControl, mAcquisitionControl);
}

// Checks the limits, then writes counts, levels and pulse limits, and last the control word that
// holds the enable bit, so a trigger being switched on finds its parameters in place. Holdoff,
// mask and timeout values arrive in samples and go through SamplesToTicks, which rounds up and
// warns when they are not multiples of 8.
void MsoFpga::SetAnalogTriggerConfiguration(const AnalogTriggerConfiguration& config)
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga,
                     "\n  Setting analog trigger configuration:\n"
                     "    Channel:            {}\n"
                     "    Type:               {}\n"
                     "    Mode:               {}\n"
                     "    Enabled:            {}\n"
                     "    Threshold:          {}\n"
                     "    Hysteresis Rising:  {}\n"
                     "    Hysteresis Falling: {}\n"
                     "    Pulse Type:         {}\n"
                     "    Pulse Min:          {}\n"
                     "    Pulse Max:          {}\n"
                     "    Normal Timeout:     {}\n"
                     "    Auto Timeout:       {}\n"
                     "    Holdoff:            {}\n"
                     "    Initial Mask Count: {}\n"
                     "    Mask Count:         {}\n",
                     config.mTriggerChannel, config.mTriggerType, config.mTriggerMode, config.mTriggerEnabled,
                     config.mTriggerThreshold, config.mTriggerHysteresisRising, config.mTriggerHysteresisFalling,
                     config.mTriggerPulseType, config.mTriggerPulseMin, config.mTriggerPulseMax,
                     config.mTriggerNormal_TimeoutSamples, config.mTriggerAuto_TimeoutSamples,
                     config.mTriggerHoldoffSamples, config.mTriggerInitialMaskCountSamples,
                     config.mTriggerMaskCountSamples);

    VARNEL_ASSERT(config.mTriggerNormal_TimeoutSamples <= MsoConstants::MaxTimeoutSamples);
    VARNEL_ASSERT(config.mTriggerAuto_TimeoutSamples <= MsoConstants::MaxTimeoutSamples);
    VARNEL_ASSERT(config.mTriggerHoldoffSamples <= MsoConstants::MaxHoldoffSamples);
    VARNEL_ASSERT(config.mTriggerInitialMaskCountSamples <= MsoConstants::MaxInitialMaskCountSamples);
    VARNEL_ASSERT(config.mTriggerMaskCountSamples <= MsoConstants::MaxMaskCountSamples);
    // The two hysteresis values are levels, not widths, and enclose the threshold: rising <=
    // threshold <= falling. With a threshold of 100, rising 90 and falling 110 pass, while the
    // same two swapped fail.
    VARNEL_ASSERT(config.mTriggerHysteresisFalling >= config.mTriggerThreshold);
    VARNEL_ASSERT(config.mTriggerHysteresisRising <= config.mTriggerThreshold);

    // The limits above keep every count within int64_t.
    const int64_t trigger_holdoff_ticks = SamplesToTicks(static_cast<int64_t>(config.mTriggerHoldoffSamples));
    const int64_t initialMaskTicks = SamplesToTicks(static_cast<int64_t>(config.mTriggerInitialMaskCountSamples));
    const int64_t maskTicks = SamplesToTicks(static_cast<int64_t>(config.mTriggerMaskCountSamples));
    // Holdoff has one 32-bit register and no high part, unlike the mask counts and timeouts, so
    // its ticks must fit there.
    VARNEL_ASSERT(trigger_holdoff_ticks <= std::numeric_limits<uint32_t>::max());

    WriteRegister(FpgaRegisters::kTriggerHoldoff, static_cast<uint32_t>(trigger_holdoff_ticks));
    WriteRegister(FpgaRegisters::kInitialMaskCount, LowWord(initialMaskTicks));
    WriteRegister(FpgaRegisters::kMaskCount, LowWord(maskTicks));
    // Mask counts are sent as 44 bits. Bits 32 to 43 of both share this register, the mask count
    // in the lower field and the initial mask count in the upper. A mask of 2^35 samples is 2^32
    // ticks, written as low word 0 and high field 1.
    uint32_t maskHigh = 0;
    SetField(maskHigh, HighBits(maskTicks, 43), 11, 0);
    SetField(maskHigh, HighBits(initialMaskTicks, 43), 27, 16);
    WriteRegister(FpgaRegisters::kMaskCountHigh, maskHigh);

    const int64_t normalTicks = SamplesToTicks(static_cast<int64_t>(config.mTriggerNormal_TimeoutSamples));
    const int64_t autoTicks = SamplesToTicks(static_cast<int64_t>(config.mTriggerAuto_TimeoutSamples));
    WriteRegister(FpgaRegisters::kNormalTimeout, LowWord(normalTicks));
    WriteRegister(FpgaRegisters::kAutoTimeout, LowWord(autoTicks));
    // Same split as for the mask counts: the normal timeout takes bits 0 to 11 and the auto
    // timeout bits 16 to 27.
    uint32_t timeoutHigh = 0;
    SetField(timeoutHigh, HighBits(normalTicks, 43), 11, 0);
    SetField(timeoutHigh, HighBits(autoTicks, 43), 27, 16);
    WriteRegister(FpgaRegisters::kTimeoutHigh, timeoutHigh);

    uint32_t hysteresis = 0;
    SetField(hysteresis, config.mTriggerHysteresisFalling, 31, 16);
    SetField(hysteresis, config.mTriggerHysteresisRising, 15, 0);
    WriteRegister(FpgaRegisters::kHysteresis, hysteresis);
    // Pulse limits are written as given, without the conversion to ticks used for the counts
    // above.
    WriteRegister(FpgaRegisters::kPulseMin, config.mTriggerPulseMin);
    WriteRegister(FpgaRegisters::kPulseMax, config.mTriggerPulseMax);

    // Built from zero with no kept copy, so each call replaces all the fields and nothing of an
    // earlier control word survives.
    uint32_t control = 0;
    SetField(control, config.mTriggerThreshold, 31, 16);
    SetField(control, config.mTriggerPulseType, 11, 10);
    SetField(control, config.mTriggerEnabled, 8);
    SetField(control, config.mTriggerType, 7, 4);
    SetField(control, config.mTriggerMode, 3, 2);
    SetField(control, config.mTriggerChannel, 1, 0);
    WriteRegister(FpgaRegisters::kTriggerControl, control);
}

// Writes a control word whose enable bit 8 is 0. The threshold, type, pulse type and channel
// fields become 0 as well, so turning the trigger on again takes a full
// SetAnalogTriggerConfiguration. The holdoff, mask, timeout, hysteresis and pulse registers are
// not touched.
void MsoFpga::DisableAnalogTrigger()
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga, "Disabling analog trigger");
    uint32_t control = 0;
    SetField(control, TriggerMode::OneShot, 3, 2);
    WriteRegister(FpgaRegisters::kTriggerControl, control);
}

void MsoFpga::ForceTrigger()
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga, "Forcing Trigger");
    // The request is this single write; the method does not put the register back to 0.
    WriteRegister(FpgaRegisters::kForceTrigger, 1);
}

void MsoFpga::SetSoftwareTrigger(uint64_t timestamp)
{
    VARNEL_LOG_DEBUG(Loggers::device, "Setting software trigger at timestamp {}", timestamp);
    // The timestamp is sent as 60 bits, low word first, and bits 60 to 63 are dropped. 0x100000005
    // goes out as 5 and then 1.
    WriteRegister(FpgaRegisters::kSoftwareTriggerLow, static_cast<uint32_t>(GetField(timestamp, 31, 0)));
    WriteRegister(FpgaRegisters::kSoftwareTriggerHigh, static_cast<uint32_t>(GetField(timestamp, 59, 32)));
}

void MsoFpga::SetConfigurationIds(uint32_t id0, uint32_t id1, uint32_t id2, uint32_t id3)
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga, "Setting scope configuration IDs: {} {} {} {}", id0, id1, id2, id3);
    const std::array<uint32_t, 4> ids{id0, id1, id2, id3};
    for (std::size_t k = 0; k < ids.size(); ++k) {
        // The ids fill consecutive registers 4 bytes apart, so id2 goes to offset 8.
        WriteRegister(static_cast<uint16_t>(FpgaRegisters::kScopeConfigurationIds + 4 * k), ids[k]);
    }
}

} // namespace Varnel
