// MsoFpga's digital side: smart-cable and derived digital channel enables,
// ids, glitch filters, thresholds and holdoffs, the pattern generator and the
// generated test data.

#include "mso_device/board/component/mso_fpga.h"

#include "mso_device/board/component/register_field.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Varnel {

using Utilities::ClearField;
using Utilities::GetField;
using Utilities::IsFieldNonZero;
using Utilities::SetField;

namespace {

// Smart cables take bits 0 to 19 of the enable register, four per port, which puts the derived
// channels at bits 20 to 23.
constexpr uint64_t kDerivedEnableBit = 20;
constexpr uint32_t kDerivedPatternOffset = 80;  // 4 * slot 20
// One tick is 10 ns.
constexpr double kSmartCableHoldoffTicksPerSecond = 100'000'000.0;

// The bounds check of the fixed tables that ports and channels index.
void CheckIndex(int64_t index, int64_t size)
{
    // The int64_t parameters let a negative port or slot arrive as negative instead of wrapping to
    // a large index. The function throws by itself and does not depend on what VARNEL_ASSERT does.
    if (index < 0 || index >= size) {
        throw std::out_of_range("invalid array<T, N> subscript");
    }
}

uint32_t PatternWord(uint64_t samples)
{
    uint32_t word = 0;
    // Pattern lengths are stored in units of 10 samples. The division drops a remainder, which is
    // why SetDigitalTestPattern first asserts multiples of 10.
    SetField(word, samples / 10, 31, 0);
    return word;
}

} // namespace

namespace FpgaRegisters {

// Gives the byte address of a channel's filter register: registers are 4 bytes wide, four to a
// port, starting at register 72. Port 1, channel 2 is (2 + 4 + 72) * 4 = 312. The last one, port
// 4, channel 3, is 364, just below the first derived channel at 368.
uint16_t CalculateDigitalConfigurationAddress_SmartCable(int32_t port, int32_t channel)
{
    const int32_t address = (channel + port * 4 + 72) * 4;
    VARNEL_ASSERT(address < DigitalConfiguration_SmartCable_END);
    // Without these, channel 4 of one port would reach the next port's filter.
    VARNEL_ASSERT(port >= 0 && port < FpgaConstants::SmartCableCount);
    VARNEL_ASSERT(channel >= 0 && channel < FpgaConstants::SmartCableDigitalChannelCount);
    return static_cast<uint16_t>(address);
}

// The derived filters start at register 92, so channel 0 is at address 368 and channel 3 at 380.
uint16_t CalculateDigitalConfigurationAddress_DigitalDerived(int32_t channel)
{
    const int32_t address = (channel + 92) * 4;
    VARNEL_ASSERT(address < DigitalConfiguration_DigitalDerived_END);
    // A negative channel would reach the smart-cable filters.
    VARNEL_ASSERT(channel >= 0);
    return static_cast<uint16_t>(address);
}

} // namespace FpgaRegisters

// Rounds down to a multiple of 10 and then clamps, in that order: 37 gives 30, while 7 becomes 0
// and is raised to MinGlitchFilterLength. InternalSetDigitalConfiguration does no rounding and
// asserts on a width such as 37, so lengths that are not already valid should pass through here
// first.
uint32_t QuantizeGlitchFilterLength(uint32_t length)
{
    return std::clamp(length / 10 * 10, MsoConstants::MinGlitchFilterLength, MsoConstants::MaxGlitchFilterLength);
}

// Returns a slot number, not a byte offset: port 2, channel 3 is slot 11. Callers that address
// registers multiply it by 4.
int32_t PatternGenerator_SmartCableOffset(int32_t smart_cable_port, int32_t channel)
{
    VARNEL_ASSERT(smart_cable_port < FpgaConstants::SmartCableCount);
    VARNEL_ASSERT(channel < FpgaConstants::SmartCableDigitalChannelCount);
    VARNEL_ASSERT(smart_cable_port >= 0 && channel >= 0);
    return smart_cable_port * 4 + channel;
}

// Writes the six pattern words of one generator. Each kind of word has its own table with one
// 4-byte entry per slot, so the same byte offset selects the generator in all of them. The enable
// bits are not touched; SetPatternGeneratorEnabled or SetPatternGeneratorEnables switches the
// generator on.
void SetDigitalTestPattern(MsoFpga& fpga, uint32_t offset, const MsoFpga::DigitalTestPatternConfiguration& config)
{
    VARNEL_ASSERT(config.mSamplesOn % 10 == 0, "mSamplesOn must be a multiple of 10");
    VARNEL_ASSERT(config.mSamplesOff % 10 == 0, "mSamplesOff must be a multiple of 10");
    VARNEL_ASSERT(config.mStartDelaySamples % 10 == 0, "mStartDelaySamples must be a multiple of 10");
    VARNEL_ASSERT(config.mAllHighSamples % 10 == 0, "mAllHighSamples must be a multiple of 10");
    VARNEL_ASSERT(config.mAllLowSamples % 10 == 0, "mAllLowSamples must be a multiple of 10");
    const auto at = [offset](uint16_t base) { return static_cast<uint16_t>(base + offset); };
    fpga.WriteRegister(at(FpgaRegisters::kPatternSamplesOn), PatternWord(config.mSamplesOn));
    fpga.WriteRegister(at(FpgaRegisters::kPatternSamplesOff), PatternWord(config.mSamplesOff));
    fpga.WriteRegister(at(FpgaRegisters::kPatternStartDelay), PatternWord(config.mStartDelaySamples));
    uint32_t counts = 0;
    // Two 10-bit counts share one word, each holding 0 to 1023. First 1 and second 2 give 0x402.
    SetField(counts, config.mFirstCount, 19, 10);
    SetField(counts, config.mSecondCount, 9, 0);
    fpga.WriteRegister(at(FpgaRegisters::kPatternCounts), counts);
    fpga.WriteRegister(at(FpgaRegisters::kPatternAllHigh), PatternWord(config.mAllHighSamples));
    fpga.WriteRegister(at(FpgaRegisters::kPatternAllLow), PatternWord(config.mAllLowSamples));
}

// Replaces bits 20 to 23 of the shared mChannelEnables copy and keeps the smart-cable bits below
// and the analog bits above. Channel 1 alone sets 0x00200000.
void MsoFpga::SetEnabledDigitalDerivedChannels(const std::array<bool, 4>& enabled)
{
    ClearField(mChannelEnables, kDerivedEnableBit + 3, kDerivedEnableBit);
    for (uint64_t k = 0; k < enabled.size(); ++k) {
        SetField(mChannelEnables, enabled[k], kDerivedEnableBit + k);
    }
    WriteRegister(FpgaRegisters::kChannelEnables, mChannelEnables);
}

void MsoFpga::SetEnabledSmartCableDigitalChannels(int32_t port, const std::array<bool, 4>& enabled)
{
    const int32_t msb = port * 4 + 3;
    // Keeps the port's four bits below bit 20, where the derived channels begin; port 4, with bits
    // 16 to 19, is the last that passes.
    VARNEL_ASSERT(msb < 20);
    VARNEL_ASSERT(port >= 0);
    const auto lsb = static_cast<uint64_t>(port) * 4;
    ClearField(mChannelEnables, lsb + 3, lsb);
    // Within a port, channel k takes bit port * 4 + k, so port 2, channel 1 is bit 9.
    for (uint64_t k = 0; k < enabled.size(); ++k) {
        SetField(mChannelEnables, enabled[k], lsb + k);
    }
    WriteRegister(FpgaRegisters::kChannelEnables, mChannelEnables);
}

void MsoFpga::SetDigitalDerivedConfigurationId(uint32_t id)
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga, "Setting digital derived configuration ID: id={}", id);
    WriteRegister(FpgaRegisters::kDerivedConfigurationId, id);
}

void MsoFpga::SetSmartCableConfigurationId(uint8_t port, uint32_t id)
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga, "Setting smart cable configuration ID: port={}, id={}", port, id);
    // The port selects one of a row of 4-byte registers, so a port out of range would overwrite an
    // unrelated register; CheckIndex throws before the write.
    CheckIndex(port, FpgaConstants::SmartCableCount);
    WriteRegister(static_cast<uint16_t>(FpgaRegisters::kSmartCableConfigurationIds + 4 * port), id);
}

void MsoFpga::SetSmartCableInstrumentId(uint8_t port, uint8_t instrumentId)
{
    CheckIndex(port, FpgaConstants::SmartCableCount);
    uint32_t word = 0;
    // The id fills the low byte, and the other bits of the register are written as 0.
    SetField(word, instrumentId, 7, 0);
    WriteRegister(static_cast<uint16_t>(FpgaRegisters::kSmartCableInstrumentIds + 4 * port), word);
}

void MsoFpga::SetDigitalDerivedThresholds(uint8_t channel, int16_t firstCode, int16_t secondCode)
{
    CheckIndex(channel, kDerivedSlotCount);
    uint32_t word = 0;
    // Both codes share one register and are written together: the first in the low half, the
    // second in the high half.
    SetField(word, firstCode, 15, 0);
    SetField(word, secondCode, 31, 16);
    WriteRegister(static_cast<uint16_t>(FpgaRegisters::kDerivedThresholds + 4 * channel), word);
}

// Common end of the smart-cable and derived filter setters, which differ only in how they compute
// the address. The width takes bits 0 to 19 and the invert flag bit 20, so an inverted channel
// with width 30 is written as 0x10001E.
void MsoFpga::InternalSetDigitalConfiguration(uint16_t address, const DigitalChannelConfiguration& config)
{
    VARNEL_ASSERT(config.mPulseWidth >= MsoConstants::MinGlitchFilterLength &&
                  config.mPulseWidth <= MsoConstants::MaxGlitchFilterLength);
    VARNEL_ASSERT(config.mPulseWidth == 5 || ( ( config.mPulseWidth % 10 ) == 0 ),
                  "Pulse width must be 5 or a multiple of 10");
    uint32_t word = 0;
    SetField(word, config.mInvert, 20);
    SetField(word, config.mPulseWidth, 19, 0);
    WriteRegister(address, word);
}

void MsoFpga::SetSmartCableDigitalConfiguration(uint8_t port, uint8_t channel,
                                                const DigitalChannelConfiguration& config)
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga,
                     "Setting smart cable digital configuration: port={}, channel={}, invert={}, pulse_width={}", port,
                     channel, config.mInvert, config.mPulseWidth);
    // Port and channel are checked inside the address calculation, before anything is written.
    InternalSetDigitalConfiguration(FpgaRegisters::CalculateDigitalConfigurationAddress_SmartCable(port, channel),
                                    config);
}

void MsoFpga::SetDigitalDerivedConfiguration(uint8_t channel, const DigitalChannelConfiguration& config)
{
    InternalSetDigitalConfiguration(FpgaRegisters::CalculateDigitalConfigurationAddress_DigitalDerived(channel),
                                    config);
}

// The count arrives in samples and is stored in ticks of 8, rounded up: 80 samples give 10 ticks.
// The smart-cable holdoff below takes seconds and uses a different tick.
void MsoFpga::SetDigitalDerivedInitialHoldoffSamples(int64_t samples)
{
    uint32_t word = 0;
    SetField(word, SamplesToTicks(samples), 31, 0);
    WriteRegister(FpgaRegisters::kDerivedInitialHoldoff, word);
}

void MsoFpga::SetDigitalSmartCableInitialHoldoffSeconds(double seconds)
{
    // The range is checked before the conversion, since casting a double that does not fit
    // uint32_t is undefined. NaN fails these comparisons too.
    VARNEL_ASSERT(seconds >= MinHoldoffSeconds);
    VARNEL_ASSERT(seconds <= MaxHoldoffSeconds);
    WriteRegister(FpgaRegisters::kSmartCableInitialHoldoff,
                  static_cast<uint32_t>(std::ceil(seconds * kSmartCableHoldoffTicksPerSecond)));
}

// Rebuilds the whole enable word from mPatternGeneratorEnables, with slot n at bit n, smart-cable
// slots first and derived ones after them. The array is the only source, so setters must update it
// before calling this.
void MsoFpga::WritePatternGeneratorEnables()
{
    uint32_t word = 0;
    for (uint64_t slot = 0; slot < mPatternGeneratorEnables.size(); ++slot) {
        SetField(word, mPatternGeneratorEnables[slot], slot);
    }
    WriteRegister(FpgaRegisters::kPatternGeneratorEnables, word);
}

void MsoFpga::SetPatternGeneratorEnabled(int32_t port, int32_t channel, bool enabled)
{
    // Same numbering as PatternGenerator_SmartCableOffset, widened to 64 bits so that the product
    // cannot overflow ahead of the range check. Port 1, channel 3 is slot 7.
    const int64_t slot = static_cast<int64_t>(port) * 4 + channel;
    CheckIndex(slot, kSmartCableSlotCount);
    mPatternGeneratorEnables[static_cast<std::size_t>(slot)] = enabled;
    WritePatternGeneratorEnables();
}

// Replaces the smart-cable and derived enables together, so they take effect in a single register
// write instead of one write per slot.
void MsoFpga::SetPatternGeneratorEnables(const std::array<bool, kSmartCableSlotCount>& smartCable,
                                         const std::array<bool, kDerivedSlotCount>& derived)
{
    std::copy(smartCable.begin(), smartCable.end(), mPatternGeneratorEnables.begin());
    std::copy(derived.begin(), derived.end(), mPatternGeneratorEnables.begin() + kSmartCableSlotCount);
    WritePatternGeneratorEnables();
}

void MsoFpga::SetSmartCableDigitalTestPattern(int32_t port, int32_t channel,
                                              const DigitalTestPatternConfiguration& config)
{
    // Slot times 4 gives the byte offset: port 1, channel 2 is slot 6, offset 24.
    SetDigitalTestPattern(*this, static_cast<uint32_t>(4 * PatternGenerator_SmartCableOffset(port, channel)), config);
}

void MsoFpga::SetDerivedDigitalTestPattern(uint8_t channel, const DigitalTestPatternConfiguration& config)
{
    // Channel 4 and above would reach the next pattern word of slot 0.
    VARNEL_ASSERT(channel < kDerivedSlotCount);
    // Derived patterns follow the 20 smart-cable slots in the same tables, so channel 2 has offset
    // 8 + 80 = 88.
    SetDigitalTestPattern(*this, 4U * channel + kDerivedPatternOffset, config);
}

// Selects at most one of the two data generators; with both flags false the control word switches
// both off. The size is written before the control word, so a generator being enabled starts with
// its new size.
void MsoFpga::SetTestDataConfiguration(TestDataConfiguration config)
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga, "Setting test data configuration: testpattern={}, dataobject={}, size={}, freq={}",
                     config.mTestPatternEnabled, config.mDataObjectEnabled, config.mSize, config.mFreq);
    VARNEL_ASSERT(!( config.mTestPatternEnabled && config.mDataObjectEnabled ),
                  "Only one generator should be enabled at a time");
    uint32_t control = 0;
    SetField(control, config.mTestPatternEnabled, 21);
    SetField(control, config.mDataObjectEnabled, 20);
    SetField(control, config.mFreq, 19, 0);
    WriteRegister(FpgaRegisters::kTestDataSize, config.mSize);
    WriteRegister(FpgaRegisters::kTestDataControl, control);
}

MsoFpga::TestDataConfiguration MsoFpga::GetTestDataConfiguration()
{
    VARNEL_LOG_DEBUG(Loggers::mso__fpga, "Getting test data configuration");
    TestDataConfiguration config;
    // Read back from the device rather than from a kept copy. Only the low 20 bits of the size
    // register are returned.
    config.mSize = GetField(ReadRegister(FpgaRegisters::kTestDataSize), 19, 0);
    const uint32_t control = ReadRegister(FpgaRegisters::kTestDataControl);
    config.mTestPatternEnabled = IsFieldNonZero(control, 21, 21);
    config.mDataObjectEnabled = IsFieldNonZero(control, 20, 20);
    config.mFreq = GetField(control, 19, 0);
    return config;
}

} // namespace Varnel
