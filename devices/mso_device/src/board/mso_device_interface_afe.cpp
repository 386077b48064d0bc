// MsoDeviceInterface's analog front end: the converter drivers on the FPGA's
// SPI master with chip-select framing, the flash on the firmware's SPI
// transfer, coupling and attenuator relays, the expanders' start states, and
// the AFE board's metadata record in its EEPROM.

#include "mso_device/board/mso_device_interface.h"

#include "mso_device/board/afe_config.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <exception>
#include <type_traits>

namespace Varnel {

namespace {

using Direction = IoExpander_TCA6416A::Direction;

constexpr uint8_t kAdcChipSelectPin = 0;
constexpr uint8_t kDacChipSelectPin = 4;
// Indexed by channel. Channels 2 and 3 use pins 15 and 13, so the pin cannot be computed from the
// channel number. The coupling pins below break the sequence at the same place.
constexpr std::array<uint8_t, 4> kVgaChipSelectPins{9, 11, 15, 13};
constexpr std::array<uint8_t, 4> kCouplingPins{8, 10, 14, 12};
constexpr std::chrono::milliseconds kRelayPulse{20};
constexpr std::chrono::milliseconds kRelaySettle{5};

IoExpander_TCA6416A::Values AllLevels(bool level)
{
    IoExpander_TCA6416A::Values values{};
    values.fill(level);
    return values;
}

IoExpander_TCA6416A::Directions AllDirections(Direction direction)
{
    IoExpander_TCA6416A::Directions directions{};
    directions.fill(direction);
    return directions;
}

// Guards the pin formulas below, which fit channels 0 to 3. Channel 4 would give 14 - 16 = -2,
// which the cast turns into 254, far outside the expander's pins.
uint8_t CheckedChannel(uint8_t ch)
{
    VARNEL_ASSERT(ch < MsoConstants::MaxScopeChannels);
    return ch;
}

// Before parsing: range code 0xA000, 50 degrees, every constant zero.
MsoAfeMetadata DefaultAfeMetadata()
{
    MsoAfeMetadata metadata;
    metadata.mAfeFsRange = 0xA000;
    metadata.mTargetTemperature = 50.0F;
    metadata.mConstants.fill(MsoAfeMetadata::AfeSettingConstants{0.0, 0.0, 0.0});
    return metadata;
}

} // namespace

namespace AfeIoExpanderPorts_Attenuation {

// Each channel owns four neighbouring pins, counted down from the top. Channel 0 has pins 12 to 15
// and channel 3 has pins 0 to 3. For channel 1 this function gives 10, and the other three give
// 11, 8 and 9.
uint8_t Attn1_Ch_Set(uint8_t ch)
{
    return static_cast<uint8_t>(14 - 4 * CheckedChannel(ch));
}

uint8_t Attn1_Ch_Reset(uint8_t ch)
{
    return static_cast<uint8_t>(15 - 4 * CheckedChannel(ch));
}

uint8_t Attn2_Ch_Set(uint8_t ch)
{
    return static_cast<uint8_t>(12 - 4 * CheckedChannel(ch));
}

uint8_t Attn2_Ch_Reset(uint8_t ch)
{
    return static_cast<uint8_t>(13 - 4 * CheckedChannel(ch));
}

} // namespace AfeIoExpanderPorts_Attenuation

// Selects a chip by changing the pin's direction and leaving its level alone. The local copy is
// updated before the expander is written, so it holds the state last asked for, even if the write
// fails. WithChipSelect relies on that.
void MsoDeviceInterface::SetChipSelect(uint8_t pin, bool selected)
{
    mChipSelectDirections[pin] = selected ? Direction::Output : Direction::Input;
    mChipSelectIoExpander.SetDirections(mChipSelectDirections);
}

// Runs a transfer with one select line active and releases the line afterwards, on success and on
// failure. The result is held until the release is done, so a failed release is reported instead
// of the result. A transfer without a result needs its own branch, because void cannot be stored
// in a variable.
template <typename Transfer>
auto MsoDeviceInterface::WithChipSelect(uint8_t pin, Transfer transfer)
{
    // The pin's level is low, so an output drives the select line active.
    SetChipSelect(pin, true);
    try {
        if constexpr (std::is_void_v<decltype(transfer())>) {
            transfer();
            SetChipSelect(pin, false);
        } else {
            auto result = transfer();
            SetChipSelect(pin, false);
            return result;
        }
    } catch (const std::exception& error) {
        // A select line left active would put this chip on the bus of the
        // next transfer; release it before the failure goes on.
        if (mChipSelectDirections[pin] == Direction::Output) {
            // Reached only if the transfer itself failed. If the release failed, the local copy
            // already says Input and there is no second attempt. An error here is logged and not
            // thrown, so that the original failure is the one that reaches the caller.
            try {
                SetChipSelect(pin, false);
            } catch (const std::exception& releaseError) {
                VARNEL_LOG_ERROR(Loggers::mso, "Failed to release chip select {}: {}", pin, releaseError.what());
            }
        }
        throw;
    }
}

// The lambda only captures this and runs later. That matters because the Build functions are
// called from the constructor's initializer list, before all members exist.
MsoSpiFlash MsoDeviceInterface::BuildFlash()
{
    return MsoSpiFlash([this](WriteProtect target, gsl::span<const uint8_t> write, uint16_t readCount) {
        return TransferSpi(target, write, readCount);
    });
}

Adc_12qj1600 MsoDeviceInterface::BuildAdc()
{
    return Adc_12qj1600(
        [this](uint16_t address) {
            return WithChipSelect(kAdcChipSelectPin, [&] {
                const uint8_t value =
                    mFpga.ReadSpi_15BitAddress(address, SpiClockEdge::Edge0, SpiWireConfiguration::Wire0);
                VARNEL_LOG_DEBUG(Loggers::mso, "ADC Read 0x{:x} = 0x{:x}", address, value);
                return value;
            });
        },
        [this](uint16_t address, uint8_t value) {
            VARNEL_LOG_DEBUG(Loggers::mso, "ADC Write 0x{:x} = 0x{:x}", address, value);
            WithChipSelect(kAdcChipSelectPin, [&] {
                // The 16-bit address goes above the data byte: address 0x0208 with value 0x01 is
                // sent as 0x020801.
                mFpga.WriteSpi((static_cast<uint32_t>(address) << 8) | value, SpiClockEdge::Edge0,
                               SpiWireConfiguration::Wire0);
            });
        });
}

Dac_8565 MsoDeviceInterface::BuildDac()
{
    return Dac_8565([this](uint32_t word) {
        // Only the low 24 bits of the word are sent; anything above them is dropped. The DAC uses
        // the other clock edge from the ADC and the amplifiers.
        WithChipSelect(kDacChipSelectPin,
                       [&] { mFpga.WriteSpi(word & 0xFFFFFF, SpiClockEdge::Edge1, SpiWireConfiguration::Wire0); });
    });
}

Vga_LMH6518 MsoDeviceInterface::BuildVga(uint8_t channel)
{
    VARNEL_ASSERT(channel < 4);
    // The pin is looked up once and captured by value, since the callback outlives this function
    // and its local variables.
    const uint8_t pin = kVgaChipSelectPins[channel];
    return Vga_LMH6518([this, pin](uint16_t word) {
        WithChipSelect(pin, [&] { mFpga.WriteSpi(word, SpiClockEdge::Edge0, SpiWireConfiguration::Wire1); });
    });
}

// Brings the chip-select expander to its start state. The six select pins (0, 4, 9, 11, 13 and 15)
// get a low level but stay inputs, so no chip is selected until SetChipSelect makes one an output.
// The coupling pins 8, 10, 12 and 14 are driven high, which is the DC setting.
void MsoDeviceInterface::ResetChipSelectExpander()
{
    mChipSelectLevels = AllLevels(false);
    for (const uint8_t pin : {5, 6, 7, 8, 10, 12, 14}) {
        mChipSelectLevels[pin] = true;
    }
    mChipSelectDirections = AllDirections(Direction::Input);
    for (const uint8_t pin : {2, 3, 8, 10, 12, 14}) {
        mChipSelectDirections[pin] = Direction::Output;
    }
    // Levels are written before directions, so a pin that becomes an output already has its
    // intended level. The other order could briefly drive an old level onto a line.
    mChipSelectIoExpander.SetValues(mChipSelectLevels);
    mChipSelectIoExpander.SetDirections(mChipSelectDirections);
}

// Starts with all pins as inputs, then moves every relay to the attenuators-off position with DC
// coupling. The force flag is needed because the last recorded configuration need not match where
// the relays really stand.
void MsoDeviceInterface::ResetAfeAttenuationExpander()
{
    mAfeAttenuationIoExpander.SetValues(AllLevels(true));
    mAfeAttenuationIoExpander.SetDirections(AllDirections(Direction::Input));
    AfeConfiguration released{};
    for (AfeChannelConfiguration& channel : released) {
        channel = AfeChannelConfiguration{true, false, false};
    }
    ConfigureAfe(released, true);
}

// Turns the pins into inputs first, which stops the coil current at once, and only then restores
// the idle high levels.
void MsoDeviceInterface::ReleaseAttenuationRelays()
{
    mAfeAttenuationIoExpander.SetDirections(AllDirections(Direction::Input));
    mAfeAttenuationIoExpander.SetValues(AllLevels(true));
}

void MsoDeviceInterface::PulseAttenuationRelays(const IoExpander_TCA6416A::Values& levels,
                                                const IoExpander_TCA6416A::Directions& directions)
{
    try {
        // The levels are prepared while the pins are still inputs. The coils are driven only when
        // the directions change, and from there the pulse time runs.
        mAfeAttenuationIoExpander.SetValues(levels);
        mAfeAttenuationIoExpander.SetDirections(directions);
        mClock.Sleep(kRelayPulse);
        ReleaseAttenuationRelays();
    } catch (const std::exception& error) {
        // Coils must not stay driven: one more release before the failure
        // goes on.
        try {
            ReleaseAttenuationRelays();
        } catch (const std::exception& releaseError) {
            VARNEL_LOG_ERROR(Loggers::mso, "Failed to release the attenuator relays: {}", releaseError.what());
        }
        throw;
    }
    mClock.Sleep(kRelaySettle);
}

// Applies coupling and attenuator settings for all channels. Coupling is a steady level and is
// written only on a change, even with force. The attenuator relays get a short pulse on one of two
// coils, and without force only channels whose attenuators changed are driven.
void MsoDeviceInterface::ConfigureAfe(AfeConfiguration configuration, bool force)
{
    using namespace AfeIoExpanderPorts_Attenuation;
    VARNEL_LOG_DEBUG(Loggers::mso, "Configuring AFE");

    bool couplingChanged = false;
    for (uint8_t ch = 0; ch < configuration.size(); ++ch) {
        couplingChanged = couplingChanged || configuration[ch].mDcCoupling != mLastAfeConfiguration[ch].mDcCoupling;
    }
    if (couplingChanged) {
        for (uint8_t ch = 0; ch < configuration.size(); ++ch) {
            mChipSelectLevels[kCouplingPins[ch]] = configuration[ch].mDcCoupling;
        }
        mChipSelectIoExpander.SetValues(mChipSelectLevels);
    }

    IoExpander_TCA6416A::Values values = AllLevels(true);
    IoExpander_TCA6416A::Directions directions = AllDirections(Direction::Input);
    for (uint8_t ch = 0; ch < configuration.size(); ++ch) {
        const AfeChannelConfiguration& wanted = configuration[ch];
        const AfeChannelConfiguration& last = mLastAfeConfiguration[ch];
        if (!force && wanted.mAttenuator1 == last.mAttenuator1 && wanted.mAttenuator2 == last.mAttenuator2) {
            continue;
        }
        // Coils are driven by a low level. To switch channel 0's first attenuator on, pin 14 (set)
        // goes low and pin 15 (reset) stays high; to switch it off, the two are exchanged.
        values[Attn1_Ch_Set(ch)] = !wanted.mAttenuator1;
        values[Attn1_Ch_Reset(ch)] = wanted.mAttenuator1;
        // Channel 1's second relay is wired the other way round.
        const bool swapped = ch == 1;
        // For channel 1 the roles are exchanged: switching its second attenuator on pulls pin 9
        // low and leaves pin 8 high.
        values[swapped ? Attn2_Ch_Reset(ch) : Attn2_Ch_Set(ch)] = !wanted.mAttenuator2;
        values[swapped ? Attn2_Ch_Set(ch) : Attn2_Ch_Reset(ch)] = wanted.mAttenuator2;
        for (const uint8_t pin : {Attn1_Ch_Set(ch), Attn1_Ch_Reset(ch), Attn2_Ch_Set(ch), Attn2_Ch_Reset(ch)}) {
            directions[pin] = Direction::Output;
        }
    }
    // Never drive both coils of a relay.
    for (uint8_t pin = 0; pin < IoExpander_TCA6416A_Constants::PinCount; pin += 2) {
        // The two coils of a relay sit on an even pin and the odd pin after it, such as 14 and 15.
        // At least one of each pair must be high, that is, idle.
        VARNEL_ASSERT(values[ pin ] || values[ pin + 1 ]);
    }

    // This also runs when no attenuator changed. All pins are then inputs and no coil is driven,
    // but the call still takes the pulse and settle times.
    PulseAttenuationRelays(values, directions);
    // Recorded only after the pulse succeeded. If it throws, the old record stays, so the next
    // call with the same settings sees the difference and drives the relays again.
    mLastAfeConfiguration = configuration;
}

std::vector<uint8_t> MsoDeviceInterface::ReadAfeEeprom()
{
    std::vector<uint8_t> bytes(kAfeMetadataSize);
    mEeprom.Read(0, bytes);
    return bytes;
}

// Decodes a record from memory, with no EEPROM access. An unreadable record throws MetadataError
// with the exact reason, so the defaults are never returned in its place.
MsoAfeMetadata MsoDeviceInterface::ParseAfeMetadataBytes(gsl::span<const uint8_t> bytes)
{
    MsoAfeMetadata metadata = DefaultAfeMetadata();
    ByteBuffer bb = ReadByteBuffer(bytes);
    const MetadataResult result = SerializeMsoAfeMetadata(&bb, &metadata);
    if (result != MetadataResult::Success) {
        VARNEL_LOG_WARN(Loggers::mso, "Failed to serialize metadata: {}", result);
        throw MetadataError(result);
    }
    return metadata;
}

MsoAfeMetadata MsoDeviceInterface::ReadAfeMetadata()
{
    VARNEL_LOG_INFO(Loggers::mso, "Reading AFE Metadata");
    MsoAfeMetadata metadata = DefaultAfeMetadata();
    const std::vector<uint8_t> bytes = ReadAfeEeprom();
    ByteBuffer bb = ReadByteBuffer(bytes);
    const MetadataResult result = SerializeMsoAfeMetadata(&bb, &metadata);
    if (result != MetadataResult::Success) {
        VARNEL_LOG_WARN(Loggers::mso, "Failed to serialize metadata: {}", result);
        throw MetadataError(result);
    }
    // After parsing, the position shows how much of the fixed-size block the record really used.
    VARNEL_LOG_INFO(Loggers::mso, "Metadata is {} bytes", bb.position);
    return metadata;
}

void MsoDeviceInterface::WriteAfeMetadata(const MsoAfeMetadata& metadata)
{
    VARNEL_LOG_INFO(Loggers::mso, "Writing AFE Metadata");
    std::vector<uint8_t> buffer(kAfeMetadataSize);
    ByteBuffer bb = WriteByteBuffer(buffer);
    // The serializer takes a pointer it may write through, so it works on a copy and the caller's
    // record stays unchanged.
    MsoAfeMetadata record = metadata;
    const MetadataResult result = SerializeMsoAfeMetadata(&bb, &record);
    if (result != MetadataResult::Success) {
        VARNEL_LOG_WARN(Loggers::mso, "Failed to serialize metadata: {}", result);
        throw MetadataError(result);
    }
    // The record is packed completely before this point, so a failure to serialize leaves the
    // EEPROM as it was. Only the packed bytes are written; what lies behind them keeps its old
    // content.
    mEeprom.Write(0, gsl::span<const uint8_t>(buffer.data(), bb.position));
}

void MsoDeviceInterface::EraseAfeMetadata()
{
    VARNEL_LOG_INFO(Loggers::mso, "Erasing AFE Metadata");
    // Fills the whole metadata block with 0xFF, not just the length of the current record, so no
    // remains of a longer one are left.
    const std::vector<uint8_t> erased(kAfeMetadataSize, 0xFF);
    mEeprom.Write(0, erased);
}

} // namespace Varnel
