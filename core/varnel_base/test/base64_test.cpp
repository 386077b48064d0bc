/*
 * Tests the Base64 encoder and decoder through two wrappers, Encode and Decode, which size the
 * output buffer, pass the flags on and cut the result to the length reported. Valid text is
 * checked against fixed vectors, against a slow bitwise encoder and by round trips. Malformed text
 * and flag values are checked through the decoder's result code, where the tests expect 1 for
 * success, 0 for bad text and -1 for refused flags.
 */
#include "varnel_base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel {
namespace {

std::string Encode(const std::string& bytes, int flags = 0) {
    // Four characters per started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '?');
    // A stale value that the encoder has to overwrite even when it refuses the flags; otherwise
    // resize would return 99 characters instead of an empty string.
    std::size_t length = 99;
    Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out.data(), &length,
                 flags);
    out.resize(length);
    return out;
}

struct Decoded {
    int mResult;
    std::string mBytes;
};

Decoded Decode(const std::string& text, int flags = 0) {
    // Rounds up to whole groups, so text with an incomplete last group still has room: the 3
    // characters of "YQ=" get 3 bytes.
    std::string out(3 * ((text.size() + 3) / 4), '?');
    std::size_t length = 99;
    const int result = Base64Decode(text.data(), text.size(),
                                    reinterpret_cast<uint8_t*>(out.data()), &length, flags);
    out.resize(length);
    return {result, out};
}

TEST(Base64Test, EncodesRfc4648Vectors) {
    // The last vector needs its explicit length because it starts with a NUL; its high bytes also
    // produce both '/' and '+'.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"f", "Zg=="},
        {"foobar", "Zm9vYmFy"},
        {"foobarb", "Zm9vYmFyYg=="},
        {"The quick brown fox jumps over the lazy dog",
         "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw=="},
        {std::string("\x00\xff\xfe\x80\x7f\x01\x02\x03\x04", 9), "AP/+gH8BAgME"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Encode(bytes), text);
        const Decoded decoded = Decode(text);
        EXPECT_EQ(decoded.mResult, 1);
        EXPECT_EQ(decoded.mBytes, bytes);
    }
}

// RFC 4648 written out bit by bit, as an independent oracle.
std::string ReferenceEncode(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : bytes) {
        // Old bits are left in place: they shift out of the unsigned value in time, and the 0x3F
        // mask hides them until then.
        bits = (bits << 8) | static_cast<uint8_t>(c);
        count += 8;
        while (count >= 6) {
            count -= 6;
            text.push_back(kAlphabet[(bits >> count) & 0x3F]);
        }
    }
    // Left-over bits are filled with zeros on the right. For "a" (0x61) the loop emits 'Y' from
    // 011000, the remaining 01 becomes 010000, which is 'Q', and two pads complete "YQ==".
    if (count > 0) {
        text.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
    }
    while (text.size() % 4 != 0) {
        text.push_back('=');
    }
    return text;
}

// Every length from 0 to 64 (both sides of the 6-byte blocks and of the tail
// of up to 7 bytes) and a long text, over all byte values.
TEST(Base64Test, EncodingMatchesTheBitwiseDefinitionAtEveryLength) {
    std::string bytes;
    for (int i = 0; i < 1000; ++i) {
        // The factor 131 is odd, so the first 256 values are all different and cover every byte
        // value.
        bytes.push_back(static_cast<char>((i * 131 + 17) & 0xFF));
    }
    for (std::size_t length = 0; length <= 64; ++length) {
        SCOPED_TRACE(length);
        // The slice starts at its own length, so the contents change along with the size; the
        // furthest one ends at 128, well inside the 1000 bytes.
        EXPECT_EQ(Encode(bytes.substr(length, length)), ReferenceEncode(bytes.substr(length, length)));
    }
    EXPECT_EQ(Encode(bytes), ReferenceEncode(bytes));
}

TEST(Base64Test, AllByteValuesRoundTripAtEveryLength) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        bytes.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    }
    // Steps of 13 run from 0 to 299. As 13 leaves remainder 1 when divided by 3, successive
    // lengths cycle through the three padding cases.
    for (std::size_t length = 0; length <= bytes.size(); length += 13) {
        SCOPED_TRACE(length);
        const std::string part = bytes.substr(0, length);
        const Decoded decoded = Decode(Encode(part));
        EXPECT_EQ(decoded.mResult, 1);
        EXPECT_EQ(decoded.mBytes, part);
    }
}

TEST(Base64Test, RefusesMalformedText) {
    struct Case {
        const char* mName;
        std::string mText;
        std::size_t mBytesBeforeFailure;
    };
    // The byte counts show that output before the fault is still reported, even from a partial
    // group: two characters carry 12 bits, so "YQ" yields one byte, while the single 'Y' of "Y=ID"
    // yields none.
    const std::vector<Case> cases = {
        {"one pad missing", "YQ=", 1},
        {"no padding", "YQ", 1},
        {"padding inside", "YQ==YQ==", 1},
        {"blank inside", "YW Jj", 1},
        {"line break at the end", "YWJj\n", 3},
        {"pad at position 0", "=QID", 0},
        {"pad at position 1", "Y=ID", 0},
        {"text after a pad", "YWI=YWJj", 2},
        {"outside the alphabet", "YWJj-WJj", 3},
        {"bad character in a long text", "Zm9vYmFyZm9vYmFy*m9v", 12},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        const Decoded decoded = Decode(test.mText);
        EXPECT_EQ(decoded.mResult, 0);
        EXPECT_EQ(decoded.mBytes.size(), test.mBytesBeforeFailure);
    }
}

TEST(Base64Test, FlagsSelectTheCodec) {
    EXPECT_EQ(Encode("abc", 0x4), "");
    EXPECT_EQ(Decode("YWJj", 0x4).mResult, -1);
    // The decoder refuses this bit, unlike the encoder, which ignores it further down.
    EXPECT_EQ(Decode("YWJj", 0x100).mResult, -1);
    EXPECT_EQ(Encode("abc", 0x8), "YWJj");
    EXPECT_EQ(Decode("YWJj", 0x8).mResult, 1);
    // The lowest set bit decides: 0x8 before 0x10.
    EXPECT_EQ(Encode("abc", 0x18), "YWJj");
    // Bit 0x1 is the lowest one set here, so 0x8 does not get its turn and the encoder writes
    // nothing.
    EXPECT_EQ(Encode("abc", 0x9), "");
    // The encoder looks only at the low 8 bits.
    EXPECT_EQ(Encode("abc", 0x100), "YWJj");
    // A choice is not remembered: the next default call works.
    EXPECT_EQ(Decode("YWJj").mResult, 1);
}

} // namespace
} // namespace Varnel
