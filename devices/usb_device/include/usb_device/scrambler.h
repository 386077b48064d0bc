#pragma once

// Scrambling of the command traffic (Write, Read and ReseedDevice; bulk,
// control and stream transfers travel as they are). Two schemes, chosen by the
// device type:
//
// - Kavro and Kavro16: a chained byte substitution restarted for every
//   packet; no state survives between packets.
// - Every other type: a control byte in front of each command and a 32-bit
//   rolling key that both sides advance after every scrambled packet;
//   a seed packet puts both sides on a new common key.
//
// Control byte: the command's first byte with bit 5 (0x20, reseed) and bit 3
// (0x08, firmware download) replaced by the flags. Those two bits travel
// unscrambled.
//
// The host side is used by UsbDevice; the device side (what the firmware
// does) by the simulated and fake devices. Both sides share the constants in
// scrambler.cpp. Plain functions: the caller owns the state and serialises
// access to it.

#include "varnel_base/device_type.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace Varnel {

// Writes length + 1 bytes to dst: the control byte, then the length bytes of
// src. Both flags set is an assertion failure.
void SetControlByte(const unsigned char* src, unsigned char* dst, unsigned int length, bool resetSeed,
                    bool downloadFirmware);

namespace Scrambler {

inline constexpr uint8_t kReseedFlag = 0x20;
inline constexpr uint8_t kDownloadFirmwareFlag = 0x08;

// Start value of the key and of the rolling state until the first seed.
[[nodiscard]] uint32_t StartValue();

[[nodiscard]] bool UsesChainedSubstitution(DeviceType type);

// The rolling state after one scrambled packet.
[[nodiscard]] uint32_t Advance(uint32_t state);

// --- Host side ------------------------------------------------------------

// The packet a Write sends: `length` bytes for the chained substitution,
// length + 1 with the control byte otherwise (length must then be at least 1).
// Advances `state` unless the packet goes unscrambled (firmware download on a
// model other than KavroPro8 and KavroPro16).
[[nodiscard]] std::vector<uint8_t> BuildCommandPacket(DeviceType type, const uint8_t* data,
                                                      uint32_t length, uint32_t& state,
                                                      bool downloadFirmware);

// Unscrambles a completely received response in place and advances `state`.
void UnscrambleResponse(DeviceType type, uint8_t* data, uint32_t length, uint32_t& state);

// The 5-byte seed packet: control byte with the reseed flag, then the seed,
// XORed with `key` (the key does not advance).
[[nodiscard]] std::vector<uint8_t> BuildSeedPacket(const std::array<uint8_t, 4>& seed, uint32_t key);

// The seed bytes read as a little-endian 32-bit value.
[[nodiscard]] uint32_t SeedValue(const std::array<uint8_t, 4>& seed);

// The one-byte transform the 16-channel driver applies to bytes it writes.
[[nodiscard]] uint8_t TransformByte(uint8_t value);

// --- Device side ----------------------------------------------------------

// A command packet as the device firmware reads it.
struct DecodedCommand {
    std::vector<uint8_t> data;  // the command bytes, control byte removed
    bool reseed = false;        // a seed packet: data holds the 4 seed bytes
    bool downloadFirmware = false;
};

// Decodes one packet received from the host. `state` is the device's rolling
// state and `key` its fixed key; a seed packet sets `state` to the seed.
// An empty packet of the control-byte scheme decodes to nothing.
[[nodiscard]] DecodedCommand DecodeCommandPacket(DeviceType type, std::span<const uint8_t> packet,
                                                 uint32_t& state, uint32_t key);

// Scrambles a response the device sends, advancing `state`.
[[nodiscard]] std::vector<uint8_t> EncodeResponse(DeviceType type, std::span<const uint8_t> plain,
                                                  uint32_t& state);

} // namespace Scrambler
} // namespace Varnel
