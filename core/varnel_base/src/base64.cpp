#include "varnel_base/base64.h"

#include <absl/strings/escaping.h>
#include <absl/strings/string_view.h>

#include <array>
#include <cstring>
#include <string>

namespace Varnel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kPad = 254;
constexpr uint8_t kInvalid = 255;
constexpr uint32_t kBadWord = 0x80000000u;

// Character to its 6-bit value; kPad for "=", kInvalid outside the alphabet.
constexpr std::array<uint8_t, 256> kDecode = [] {
    std::array<uint8_t, 256> table{};
    table.fill(kInvalid);
    for (std::size_t i = 0; i < 64; ++i) {
        table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    }
    table[static_cast<uint8_t>('=')] = kPad;
    return table;
}();

// Per position in a 4-character group: the character's 6 bits shifted into
// place within the 3 output bytes (first byte highest), or kBadWord.
constexpr std::array<std::array<uint32_t, 256>, 4> kDecodeWords = [] {
    std::array<std::array<uint32_t, 256>, 4> tables{};
    for (std::size_t position = 0; position < 4; ++position) {
        for (std::size_t c = 0; c < 256; ++c) {
            const uint8_t value = kDecode[c];
            tables[position][c] =
                value >= 64 ? kBadWord : static_cast<uint32_t>(value) << (18 - 6 * position);
        }
    }
    return tables;
}();

// The state of one encode or decode.
struct StreamState {
    int mEof = 0;        // 0 none, 1 one more "=" expected, 2 ended
    int mBytes = 0;      // position within the current group
    int mFlags = 0;
    uint8_t mCarry = 0;  // bits of the partial byte or character
};

using EncodeFn = void (*)(StreamState&, const uint8_t*, std::size_t, char*, std::size_t*);
using DecodeFn = int (*)(StreamState&, const char*, std::size_t, uint8_t*, std::size_t*);

// Abseil's encoder writes exactly RFC 4648 base64 with padding, the text this
// codec must give (the tests hold it to a bitwise definition).
void EncodeGeneric(StreamState&, const uint8_t* data, std::size_t length, char* out, std::size_t* outLength) {
    const std::string text = absl::Base64Escape(absl::string_view(reinterpret_cast<const char*>(data), length));
    std::memcpy(out, text.data(), text.size());
    *outLength = text.size();
}

// Kept rather than absl::Base64Unescape, which accepts text this decoder must
// refuse (missing padding "YQ", blanks and line breaks inside or after the
// text, "." as padding) and does not count the bytes decoded before a failure.
int DecodeGeneric(StreamState& state, const char* text, std::size_t length, uint8_t* out,
                  std::size_t* outLength) {
    const auto* input = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* const end = input + length;
    uint8_t* cursor = out;

    // Whole groups through the word tables, leaving at least the last group
    // (which may be padded) to the state machine.
    while (end - input > 7) {
        const uint32_t word = kDecodeWords[0][input[0]] | kDecodeWords[1][input[1]] |
                              kDecodeWords[2][input[2]] | kDecodeWords[3][input[3]];
        if (word & kBadWord) {
            break;
        }
        *cursor++ = static_cast<uint8_t>(word >> 16);
        *cursor++ = static_cast<uint8_t>(word >> 8);
        *cursor++ = static_cast<uint8_t>(word);
        input += 4;
    }

    int result = 1;
    for (; input < end; ++input) {
        const uint8_t value = kDecode[*input];
        if (state.mEof == 2) {
            result = 0;  // anything after the final padding
            break;
        }
        if (state.mEof == 1) {
            if (value != kPad) {
                result = 0;
                break;
            }
            state.mEof = 2;
            continue;
        }
        if (state.mBytes == 0 || state.mBytes == 1) {
            if (value >= 64) {
                result = 0;
                break;
            }
            if (state.mBytes == 0) {
                state.mCarry = static_cast<uint8_t>(value << 2);
            } else {
                *cursor++ = static_cast<uint8_t>(state.mCarry | (value >> 4));
                state.mCarry = static_cast<uint8_t>((value & 0xF) << 4);
            }
            ++state.mBytes;
        } else if (state.mBytes == 2) {
            if (value == kPad) {
                state.mEof = 1;  // must be followed by exactly one more "="
                continue;
            }
            if (value >= 64) {
                result = 0;
                break;
            }
            *cursor++ = static_cast<uint8_t>(state.mCarry | (value >> 2));
            state.mCarry = static_cast<uint8_t>((value & 0x3) << 6);
            state.mBytes = 3;
        } else {
            if (value == kPad) {
                state.mEof = 2;  // only as the very last character
                continue;
            }
            if (value >= 64) {
                result = 0;
                break;
            }
            *cursor++ = static_cast<uint8_t>(state.mCarry | value);
            state.mBytes = 0;
        }
    }
    *outLength = static_cast<std::size_t>(cursor - out);
    if (result == 0) {
        return 0;
    }
    // Ended at a group boundary: a complete group, or "xx==" / "xxx=".
    const bool complete = (state.mEof == 0 && state.mBytes == 0) || state.mEof == 2;
    return complete ? 1 : 0;
}

void EncodeUnavailable(StreamState&, const uint8_t*, std::size_t, char*, std::size_t* outLength) {
    *outLength = 0;
}

int DecodeUnavailable(StreamState&, const char*, std::size_t, uint8_t*, std::size_t* outLength) {
    *outLength = 0;
    return -1;
}

struct Codec {
    EncodeFn mEncode;
    DecodeFn mDecode;
};

Codec ChooseCodec(int flags) {
    static constexpr int kOrder[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100};
    for (const int bit : kOrder) {
        if (flags & bit) {
            return bit == kBase64ForceGeneric ? Codec{EncodeGeneric, DecodeGeneric}
                                              : Codec{EncodeUnavailable, DecodeUnavailable};
        }
    }
    return {EncodeGeneric, DecodeGeneric};
}

} // namespace

void Base64Encode(const uint8_t* data, std::size_t length, char* out, std::size_t* outLength,
                  int flags) {
    // The encoder looks at the low 8 flag bits, the decoder at the low 16.
    const Codec codec = ChooseCodec(flags & 0xFF);
    StreamState state;
    state.mFlags = flags;
    codec.mEncode(state, data, length, out, outLength);
}

int Base64Decode(const char* text, std::size_t length, uint8_t* out, std::size_t* outLength,
                 int flags) {
    const Codec codec = ChooseCodec(flags & 0xFFFF);
    StreamState state;
    state.mFlags = flags;
    return codec.mDecode(state, text, length, out, outLength);
}

} // namespace Varnel
