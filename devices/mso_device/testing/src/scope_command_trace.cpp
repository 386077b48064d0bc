/*
 * Turns the I2C transfers that a fake board recorded into a list of readable names, in the order
 * they were sent. ScopeCommandTrace picks out the attenuation, FPGA register and SPI traffic and
 * joins neighbouring writes of one record into one entry. WriteName names a register write by its
 * address, and SpiTarget names the chip from the select pins. The pins come from a separate list
 * in the FPGA fake, matched by counting SPI commands, so both records must cover the same span.
 */
#include "mso_device_testing/scope_command_trace.h"

#include "mso_device/board/component/mso_fpga.h"
#include "mso_device_testing/fake_mso_fpga.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Varnel::MsoTesting {

namespace {

constexpr uint8_t kFpgaChannel = 1;
constexpr uint8_t kFpgaAddress = 0x55;
constexpr uint8_t kExpanderChannel = 2;
constexpr uint8_t kAttenuationAddress = 0x21;

// The lowest bit comes first, so the digits read from channel 0 to channel 3: 0x05000000 from bit
// 24 gives 1010.
std::string Digits(uint32_t value, int lowBit)
{
    std::string digits;
    for (int ch = 0; ch < 4; ++ch) {
        digits += ((value >> (lowBit + ch)) & 1) != 0 ? '1' : '0';
    }
    return digits;
}

// The chip an SPI word went to, by the select pin driven low with it.
std::string SpiTarget(uint32_t word, uint16_t selects)
{
    struct Pin {
        int mPin;
        const char* mName;
    };
    static constexpr Pin kPins[] = {{0, "ADC"}, {4, "DAC"}, {9, "VGA ch 0"}, {11, "VGA ch 1"}, {15, "VGA ch 2"},
                                    {13, "VGA ch 3"}};
    for (const Pin& pin : kPins) {
        // Selects are active low, and the first low pin in table order wins. 0xFFEF has only bit 4
        // low and names the DAC, whose channel comes from bits 16 and 17 of the word.
        if ((selects & (1U << pin.mPin)) == 0) {
            continue;
        }
        if (pin.mPin == 4) {
            return fmt::format("DAC ch {}", (word >> 16) & 3);
        }
        return pin.mName;
    }
    return "SPI";
}

// An empty key never merges, so repeated writes of such a register each get an entry.
struct Named {
    // Writes of one multi-register record share a key and give one name.
    std::string mKey;
    std::string mName;
};

Named WriteName(uint16_t address, uint32_t value)
{
    switch (address) {
    case FpgaRegisters::kNormalTimeout:
    case FpgaRegisters::kMaskCount:
    case FpgaRegisters::kHysteresis:
    case FpgaRegisters::kInitialMaskCount:
    case FpgaRegisters::kAutoTimeout:
    case FpgaRegisters::kTimeoutHigh:
    case FpgaRegisters::kMaskCountHigh:
    case FpgaRegisters::kTriggerHoldoff:
    case FpgaRegisters::kPulseMin:
    case FpgaRegisters::kPulseMax:
        return {"trigger", "trigger"};
    case FpgaRegisters::kChannelEnables:
        return {"", fmt::format("enables analog={} derived={}", Digits(value, 24), Digits(value, 20))};
    case FpgaRegisters::kTestDataSize:
        return {"test data", "test data"};
    case FpgaRegisters::kTestDataControl:
        // Sharing the key with the size register lets this name replace the plain one.
        return {"test data", fmt::format("test data pattern={}", (value >> 21) & 1)};
    case FpgaRegisters::kDownsampleRatio:
    case FpgaRegisters::kTriggerBufferStart:
    case FpgaRegisters::kTriggerBufferEnd:
    case FpgaRegisters::kDownsampleScale:
    case FpgaRegisters::kTriggerBufferHigh:
    case FpgaRegisters::kSamplesPerChunk:
    case FpgaRegisters::kAcquisitionControl:
        return {"sampling", "sampling"};
    case FpgaRegisters::kDerivedInitialHoldoff:
        return {"", "derived holdoff"};
    case FpgaRegisters::kDerivedConfigurationId:
        return {"", fmt::format("derived id {}", value)};
    case FpgaRegisters::kSoftwareTriggerLow:
    case FpgaRegisters::kSoftwareTriggerHigh:
        return {"software trigger", "software trigger"};
    default:
        break;
    }
    // The sixteen registers share a key, so a run of these writes leaves one entry showing the
    // last value written.
    if (address >= FpgaRegisters::kScopeConfigurationIds && address < FpgaRegisters::kScopeConfigurationIds + 16) {
        return {"scope ids", fmt::format("scope ids {}", value)};
    }
    for (int ch = 0; ch < 4; ++ch) {
        if (address == FpgaRegisters::CalculateDigitalConfigurationAddress_DigitalDerived(ch)) {
            return {"", fmt::format("derived filter ch {}", ch)};
        }
        // Only the first register of each channel's group of four matches: channel 2 is at the
        // base plus 8.
        if (address == FpgaRegisters::kDerivedThresholds + 4 * ch) {
            return {"", fmt::format("derived thresholds ch {}", ch)};
        }
    }
    return {"", fmt::format("write {}", address)};
}

} // namespace

std::vector<std::string> ScopeCommandTrace(FakeMsoBoard& board)
{
    const FakeMsoFpga& fpga = board.Fpga();
    std::vector<std::string> trace;
    std::size_t spiIndex = 0;
    std::string lastKey;
    const auto add = [&](const Named& named) {
        // Only neighbours merge; another named write between them starts a new entry. A matching
        // key that is not empty means an entry was added before, so back() is valid. Skipped
        // transfers leave the key alone and do not split a record.
        if (!named.mKey.empty() && named.mKey == lastKey) {
            // The record's later writes name it more exactly (the pattern
            // flag of the test data comes last).
            trace.back() = named.mName;
        } else {
            trace.push_back(named.mName);
        }
        lastKey = named.mKey;
    };
    for (const FakeI2cTransfer& transfer : board.I2cTransfers()) {
        if (transfer.channel == kExpanderChannel && transfer.address == kAttenuationAddress) {
            // Only writes are traced; successive ones merge into one AFE entry.
            if (transfer.readCount == 0) {
                add({"AFE", "AFE"});
            }
            continue;
        }
        if (transfer.channel != kFpgaChannel || transfer.address != kFpgaAddress || transfer.write.size() < 2) {
            continue;
        }
        // The register address comes high byte first, unlike the value below, which comes low byte
        // first.
        const auto address = static_cast<uint16_t>((transfer.write[0] << 8) | transfer.write[1]);
        // Two bytes are an address without a value. Only the timestamp registers are named then,
        // and their two halves merge.
        if (transfer.write.size() == 2) {
            if (address == FpgaRegisters::kTimestampLow || address == FpgaRegisters::kTimestampHigh) {
                add({"timestamp", "timestamp"});
            }
            continue;
        }
        // A register write is exactly 2 address bytes and 4 value bytes; other lengths are
        // skipped.
        if (transfer.write.size() != 6) {
            continue;
        }
        const uint32_t value = static_cast<uint32_t>(transfer.write[2]) |
                               (static_cast<uint32_t>(transfer.write[3]) << 8) |
                               (static_cast<uint32_t>(transfer.write[4]) << 16) |
                               (static_cast<uint32_t>(transfer.write[5]) << 24);
        if (address == FpgaRegisters::kSpiCommand) {
            const uint16_t selects = spiIndex < fpga.mSpiSelects.size() ? fpga.mSpiSelects[spiIndex] : 0;
            add({"", SpiTarget(value, selects)});
            // Advances for each SPI command, keeping the index in step with the select list.
            ++spiIndex;
            continue;
        }
        if (address == FpgaRegisters::kTriggerControl) {
            // The last write of the trigger record, or the trigger alone.
            if (lastKey == "trigger") {
                // This write ends the record, which already has its entry. Clearing the key makes
                // the next trigger record a new entry instead of merging it into this one.
                lastKey.clear();
            } else {
                // Outside a record, bit 8 of the value tells switching the trigger off from arming
                // it.
                add({"", (value & (1U << 8)) == 0 ? "trigger off" : "trigger"});
            }
            continue;
        }
        add(WriteName(address, value));
    }
    return trace;
}

} // namespace Varnel::MsoTesting
