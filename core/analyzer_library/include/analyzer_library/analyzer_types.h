#pragma once

// Plain types of the analyzer library shared by the host and the plug-ins:
// channels, bit states, display bases, markers and the legacy frame record.
// Classes of this library live in the global namespace.

#include "frame_db/frame_collections.h"

#include <cstdint>
#include <string>

enum class BitState : uint8_t { Low = 0, High = 1 };

[[nodiscard]] inline BitState Invert(BitState state)
{
    return state == BitState::Low ? BitState::High : BitState::Low;
}

enum class ChannelDataType : uint32_t { Analog = 0, Digital = 1 };

// A channel of a device: compared by all three members.
struct Channel {
    uint64_t mDeviceId = ~uint64_t{0};
    uint32_t mChannelIndex = ~uint32_t{0};
    ChannelDataType mDataType = ChannelDataType::Digital;

    Channel() = default;
    Channel(uint64_t deviceId, uint32_t channelIndex, ChannelDataType dataType)
        : mDeviceId(deviceId), mChannelIndex(channelIndex), mDataType(dataType)
    {
    }
    [[nodiscard]] bool operator==(const Channel& other) const = default;
};

// The channel meaning "none selected": every id bit set, digital.
inline const Channel kUndefinedChannel{~uint64_t{0}, ~uint32_t{0}, ChannelDataType::Digital};

// The five ways a number is shown; values match the host's display radix.
enum class DisplayBase : uint8_t { Binary = 0, Decimal = 1, Hexadecimal = 2, Ascii = 3, AsciiHex = 4 };

enum class MarkerType : uint8_t { Dot, ErrorDot, Square, ErrorSquare, UpArrow, DownArrow, X, ErrorX, Start, Stop, One, Zero };

struct Marker {
    uint64_t mSample = 0;
    MarkerType mType = MarkerType::Dot;
};

// The frame a plug-in reports: LegacyFrame of the frame collections.
using Frame = Varnel::Graph::LegacyFrame;

// Flag bits of Frame::mFlags.
inline constexpr uint8_t kDisplayAsErrorFlag = 0x80;
inline constexpr uint8_t kDisplayAsWarningFlag = 0x40;

// `number` shown in `base`, using its low `bitCount` bits (1 to 64).
// Binary and hexadecimal are zero-padded to the bit count; Ascii shows the
// character when printable, else its hexadecimal form; AsciiHex both.
[[nodiscard]] std::string FormatNumber(uint64_t number, DisplayBase base, uint32_t bitCount);
