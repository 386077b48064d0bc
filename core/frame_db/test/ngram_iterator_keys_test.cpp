/*
 * Checks how primary keys, escaped byte strings and n-gram index keys are laid out in bytes. The
 * expected bytes are spelled out, so writer and reader are held to a fixed layout and cannot drift
 * together unnoticed. Decoders take a cursor by reference and move it past what they read, which
 * lets elements be read one after another.
 */
#include "frame_db/frame_db_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::FrameDB {
namespace {

// Copies by iterator range, so zero bytes inside the key do not cut the text short.
std::string Text(const KeyBytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(PrimaryKeyElementsTest, PlainKeysUseTheShortestIntegerForms)
{
    struct Case {
        PrimaryKey key;
        KeyBytes bytes;
    };
    // The smallest value that no longer fits 64 bits. It needs the 0x1D form: a length byte, 9
    // here, then that many big-endian bytes.
    const Uint128 two64 = Uint128(1) << 64;
    // Zero is the single byte 0x14, and 255 is 0x15 with one byte. From 256 the expected form is
    // 0x1C with eight big-endian bytes.
    const std::vector<Case> cases = {
        {{0, 0}, {0x14, 0x14}},
        {{255, 255}, {0x15, 0xFF, 0x15, 0xFF}},
        {{256, 256}, {0x1C, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x1C, 0, 0, 0, 0, 0, 0, 0x01, 0x00}},
        {{two64, 1}, {0x1D, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x15, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        KeyBytes written;
        AppendPrimaryKey(c.key, written);
        EXPECT_EQ(written, c.bytes);
        const uint8_t* cursor = c.bytes.data();
        PrimaryKey read;
        ASSERT_TRUE(DecodePrimaryKey(read, cursor, c.bytes.data() + c.bytes.size()));
        EXPECT_EQ(read, c.key);
        // The cursor must stop right behind the key, since whatever follows is read from there.
        EXPECT_EQ(cursor, c.bytes.data() + c.bytes.size());
    }
    // The 128-bit decoder also takes long forms the encoder would write
    // shorter; the 64-bit index refuses the 0x1D form.
    const KeyBytes longForm = {0x1D, 0x01, 0x07, 0x14};
    const uint8_t* cursor = longForm.data();
    PrimaryKey read;
    ASSERT_TRUE(DecodePrimaryKey(read, cursor, longForm.data() + longForm.size()));
    EXPECT_EQ(read, (PrimaryKey{7, 0}));
    const KeyBytes longIndex = {0x14, 0x1D, 0x01, 0x07};
    cursor = longIndex.data();
    EXPECT_FALSE(DecodePrimaryKey(read, cursor, longIndex.data() + longIndex.size()));
    // The first element, 0x14, was valid, yet a refusal leaves the cursor where it began.
    EXPECT_EQ(cursor, longIndex.data());
}

TEST(BytesContentTest, UnescapesUpToTheTerminator)
{
    struct Case {
        const char* name;
        KeyBytes bytes;
        bool ok;
        std::string content;
        std::size_t consumed;
    };
    // A zero byte followed by 0xFF stands for a zero in the content; any other zero ends it. So 61
    // 00 FF 00 gives two characters and uses four bytes, while 61 00 15 01 stops after two.
    const std::vector<Case> cases = {
        {"empty", {0x00}, true, "", 1},
        {"escaped zero at the end", {0x61, 0x00, 0xFF, 0x00}, true, std::string("a\0", 2), 4},
        {"terminator before more bytes", {0x61, 0x00, 0x15, 0x01}, true, "a", 2},
        {"no terminator", {0x61, 0x62}, false, "", 0},
        {"long payload", {1, 2, 3, 4, 5, 0x00}, true, "\x01\x02\x03\x04\x05", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old content shows whether the decoder replaces the output or appends to it.
        std::string out = "stale";
        const uint8_t* cursor = c.bytes.data();
        EXPECT_EQ(DecodeBytesContent(out, cursor, c.bytes.data() + c.bytes.size()), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.content);
            EXPECT_EQ(cursor - c.bytes.data(), static_cast<std::ptrdiff_t>(c.consumed));
        }
    }
}

TEST(NgramIteratorKeyTest, RoundTripsAndRefusesMalformedKeys)
{
    const NgramIteratorKeyElements byteEntry{Directories::kByteNgrams, "data", std::string("\x00\xFF", 2),
                                          PrimaryKey{300, 2}};
    KeyBytes key;
    AppendNgramIteratorKey(byteEntry, key);
    // The n-gram 00 FF is written as 00 FF FF 00: the escaped zero, the plain 0xFF, then the
    // terminator. The primary key follows as a nested tuple between 0x05 and a closing 00, with
    // 300 as 01 2C at the end of its eight bytes.
    EXPECT_EQ(key, (KeyBytes{0x15, 0x04, 0x02, 'd', 'a', 't', 'a', 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x05, 0x1C,
                             0, 0, 0, 0, 0, 0, 0x01, 0x2C, 0x15, 0x02, 0x00}));
    NgramIteratorKeyElements read;
    const uint8_t* cursor = key.data();
    ASSERT_TRUE(DecodeNgramIteratorKey(read, true, cursor, key.data() + key.size()));
    EXPECT_EQ(read.mDirectory, byteEntry.mDirectory);
    EXPECT_EQ(read.mColumn, byteEntry.mColumn);
    EXPECT_EQ(read.mNgram, byteEntry.mNgram);
    EXPECT_EQ(read.mPrimaryKey, byteEntry.mPrimaryKey);

    const NgramIteratorKeyElements textPrefix{Directories::kTextNgrams, "name", "abc", std::nullopt};
    KeyBytes prefix;
    AppendNgramIteratorKey(textPrefix, prefix);
    // The literal is split before "abc" because a, b and c are hex digits and would be taken into
    // the \x02 escape. The length 13 is given because the text holds zeros.
    EXPECT_EQ(Text(prefix), std::string("\x15\x06\x02name\x00\x02" "abc\x00", 13));
    cursor = prefix.data();
    ASSERT_TRUE(DecodeNgramIteratorKey(read, false, cursor, prefix.data() + prefix.size()));
    EXPECT_EQ(read.mNgram, "abc");
    // The same object still held the key {300, 2} from the first decode, so the decoder has to
    // clear it.
    EXPECT_FALSE(read.mPrimaryKey);

    struct Refusal {
        const char* name;
        KeyBytes bytes;
    };
    // Directory 4 takes an n-gram marked 0x01 for bytes and directory 6 one marked 0x02 for text,
    // so the first row fails on the marker alone. The nested key must hold both numbers and its
    // own closing zero.
    const std::vector<Refusal> refusals = {
        {"text where bytes belong", {0x15, 0x04, 0x02, 'c', 0x00, 0x02, 'a', 0x00, 0x05, 0x14, 0x14, 0x00}},
        {"column not text", {0x15, 0x06, 0x01, 'c', 0x00, 0x02, 'a', 0x00, 0x05, 0x14, 0x14, 0x00}},
        {"empty nested key", {0x15, 0x06, 0x02, 'c', 0x00, 0x02, 'a', 0x00, 0x05, 0x00}},
        {"nested key without terminator", {0x15, 0x06, 0x02, 'c', 0x00, 0x02, 'a', 0x00, 0x05, 0x14, 0x14}},
        {"cut in the n-gram", {0x15, 0x06, 0x02, 'c', 0x00, 0x02, 'a'}},
        {"bad directory", {0x16, 0x06}},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        cursor = r.bytes.data();
        EXPECT_FALSE(DecodeNgramIteratorKey(read, true, cursor, r.bytes.data() + r.bytes.size()));
    }
}

} // namespace
} // namespace Varnel::FrameDB
