#include "usb_device/scrambler.h"

#include "varnel_base/assertions.h"

#include <cstring>

namespace Varnel {

namespace {

// Shared with the simulated devices' firmware side below; changing any of
// them breaks every device that was built against them.
constexpr uint8_t kChainCipherStart = 0x3C;
constexpr uint8_t kChainPlainStart = 0xA5;
constexpr std::array<uint8_t, 8> kChain = {0x5B, 0x17, 0xC2, 0x6E, 0x91, 0x2D, 0xF4, 0x88};

constexpr uint32_t kRollingStart = 0x6A09E667;
// Taps of x^32 + x^22 + x^2 + x + 1 (a maximal-length register).
constexpr std::array<uint32_t, 4> kTaps = {0, 1, 2, 22};
constexpr uint32_t kStepOffset = 7;

constexpr std::array<uint8_t, 4> kByteTransform = {0x4D, 0x39, 0xB6, 0x71};

constexpr uint8_t kFlagMask = Scrambler::kReseedFlag | Scrambler::kDownloadFirmwareFlag;

uint8_t KeyByte(uint32_t word, std::size_t index)
{
    return static_cast<uint8_t>(word >> (8 * (index % 4)));
}

uint8_t ChainEncode(uint8_t plain, uint8_t previousCipher, uint8_t previousPlain)
{
    uint8_t x = static_cast<uint8_t>(plain ^ previousCipher ^ kChain[0]);
    x = static_cast<uint8_t>(x - kChain[1]);
    x = static_cast<uint8_t>(x ^ kChain[2]);
    x = static_cast<uint8_t>(x - kChain[3]);
    x = static_cast<uint8_t>(x ^ previousPlain ^ kChain[4]);
    x = static_cast<uint8_t>(x + kChain[5]);
    x = static_cast<uint8_t>(x ^ kChain[6]);
    return static_cast<uint8_t>(x + kChain[7]);
}

uint8_t ChainDecode(uint8_t cipher, uint8_t previousCipher, uint8_t previousPlain)
{
    uint8_t x = static_cast<uint8_t>(cipher - kChain[7]);
    x = static_cast<uint8_t>(x ^ kChain[6]);
    x = static_cast<uint8_t>(x - kChain[5]);
    x = static_cast<uint8_t>(x ^ previousPlain ^ kChain[4]);
    x = static_cast<uint8_t>(x + kChain[3]);
    x = static_cast<uint8_t>(x ^ kChain[2]);
    x = static_cast<uint8_t>(x + kChain[1]);
    return static_cast<uint8_t>(x ^ previousCipher ^ kChain[0]);
}

std::vector<uint8_t> ChainEncodeAll(std::span<const uint8_t> plain)
{
    std::vector<uint8_t> out(plain.size());
    uint8_t previousCipher = kChainCipherStart;
    uint8_t previousPlain = kChainPlainStart;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        out[i] = ChainEncode(plain[i], previousCipher, previousPlain);
        previousCipher = out[i];
        previousPlain = plain[i];
    }
    return out;
}

void ChainDecodeInPlace(uint8_t* data, std::size_t length)
{
    uint8_t previousCipher = kChainCipherStart;
    uint8_t previousPlain = kChainPlainStart;
    for (std::size_t i = 0; i < length; ++i) {
        const uint8_t cipher = data[i];
        data[i] = ChainDecode(cipher, previousCipher, previousPlain);
        previousCipher = cipher;
        previousPlain = data[i];
    }
}

// XORs the packet with the rolling key; with `maskFlags` byte 0's key byte
// leaves the two flag bits alone.
void XorWithKey(uint8_t* data, std::size_t length, uint32_t key, bool maskFlags)
{
    for (std::size_t i = 0; i < length; ++i) {
        uint8_t keyByte = KeyByte(key, i);
        if (i == 0 && maskFlags) {
            keyByte = static_cast<uint8_t>(keyByte & ~kFlagMask);
        }
        data[i] ^= keyByte;
    }
}

bool ScramblesFirmwareDownload(DeviceType type)
{
    return type == DeviceType::KavroPro8 || type == DeviceType::KavroPro16;
}

} // namespace

void SetControlByte(const unsigned char* src, unsigned char* dst, unsigned int length, bool resetSeed,
                    bool downloadFirmware)
{
    if (resetSeed && downloadFirmware) {
        VARNEL_FAIL("Can't reset the device seed and download the firmware in one command");
    }
    uint8_t control = static_cast<uint8_t>(src[0] & ~kFlagMask);
    if (resetSeed) {
        control |= Scrambler::kReseedFlag;
    }
    if (downloadFirmware) {
        control |= Scrambler::kDownloadFirmwareFlag;
    }
    dst[0] = control;
    std::memcpy(dst + 1, src, length);
}

namespace Scrambler {

uint32_t StartValue() { return kRollingStart; }

bool UsesChainedSubstitution(DeviceType type)
{
    return type == DeviceType::Kavro || type == DeviceType::Kavro16;
}

uint32_t Advance(uint32_t state)
{
    const uint32_t steps = (state & 0x1F) + kStepOffset;
    for (uint32_t i = 0; i < steps; ++i) {
        uint32_t feedback = 0;
        for (const uint32_t tap : kTaps) {
            feedback ^= (state >> tap) & 1U;
        }
        state = (state >> 1) | (feedback << 31);
    }
    return state;
}

std::vector<uint8_t> BuildCommandPacket(DeviceType type, const uint8_t* data, uint32_t length,
                                        uint32_t& state, bool downloadFirmware)
{
    if (UsesChainedSubstitution(type)) {
        return ChainEncodeAll({data, length});
    }
    VARNEL_ASSERT(length >= 1, "A command needs at least one byte for its control byte");
    std::vector<uint8_t> packet(length + 1);
    SetControlByte(data, packet.data(), length, false, downloadFirmware);
    if (downloadFirmware && !ScramblesFirmwareDownload(type)) {
        return packet;
    }
    XorWithKey(packet.data(), packet.size(), state, true);
    state = Advance(state);
    return packet;
}

void UnscrambleResponse(DeviceType type, uint8_t* data, uint32_t length, uint32_t& state)
{
    if (UsesChainedSubstitution(type)) {
        ChainDecodeInPlace(data, length);
        return;
    }
    XorWithKey(data, length, state, false);
    state = Advance(state);
}

std::vector<uint8_t> BuildSeedPacket(const std::array<uint8_t, 4>& seed, uint32_t key)
{
    std::vector<uint8_t> packet(5);
    SetControlByte(seed.data(), packet.data(), 4, true, false);
    XorWithKey(packet.data(), packet.size(), key, true);
    return packet;
}

uint32_t SeedValue(const std::array<uint8_t, 4>& seed)
{
    return static_cast<uint32_t>(seed[0]) | (static_cast<uint32_t>(seed[1]) << 8) |
           (static_cast<uint32_t>(seed[2]) << 16) | (static_cast<uint32_t>(seed[3]) << 24);
}

uint8_t TransformByte(uint8_t value)
{
    value = static_cast<uint8_t>(value ^ kByteTransform[0]);
    value = static_cast<uint8_t>(value + kByteTransform[1]);
    value = static_cast<uint8_t>(value ^ kByteTransform[2]);
    return static_cast<uint8_t>(value + kByteTransform[3]);
}

DecodedCommand DecodeCommandPacket(DeviceType type, std::span<const uint8_t> packet, uint32_t& state,
                                   uint32_t key)
{
    DecodedCommand command;
    if (UsesChainedSubstitution(type)) {
        command.data.assign(packet.begin(), packet.end());
        ChainDecodeInPlace(command.data.data(), command.data.size());
        return command;
    }
    if (packet.empty()) {
        return command;
    }
    std::vector<uint8_t> bytes(packet.begin(), packet.end());
    command.reseed = (bytes[0] & kReseedFlag) != 0;
    command.downloadFirmware = (bytes[0] & kDownloadFirmwareFlag) != 0;
    if (command.reseed) {
        XorWithKey(bytes.data(), bytes.size(), key, true);
    } else if (!command.downloadFirmware || ScramblesFirmwareDownload(type)) {
        XorWithKey(bytes.data(), bytes.size(), state, true);
        state = Advance(state);
    }
    command.data.assign(bytes.begin() + 1, bytes.end());
    if (command.reseed && command.data.size() == 4) {
        state = SeedValue({command.data[0], command.data[1], command.data[2], command.data[3]});
    }
    return command;
}

std::vector<uint8_t> EncodeResponse(DeviceType type, std::span<const uint8_t> plain, uint32_t& state)
{
    if (UsesChainedSubstitution(type)) {
        return ChainEncodeAll(plain);
    }
    std::vector<uint8_t> out(plain.begin(), plain.end());
    XorWithKey(out.data(), out.size(), state, false);
    state = Advance(state);
    return out;
}

} // namespace Scrambler
} // namespace Varnel
