/*
 * Checks the decoding of MSO header words, waveform and digital payloads, and the span reader
 * beneath them. Payloads mostly come from encoder helpers, may then be cut or altered, and are
 * turned into a span list that can be split at a chosen byte, so that a field may straddle two
 * spans. Each parse is compared with expected fields or with an exact error text. The last test
 * instead feeds both payload parsers seeded random damage and checks only bounds and the exception
 * type.
 */
#include "mso_device/instruments/mso_data.h"

#include "mso_device/board/mso_device_errors.h"
#include "mso_device_testing/mso_packet_encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace MsoTesting;

// Result must be named at the call because it cannot be deduced from a lambda. Success yields an
// empty string, so comparing with a non-empty message also fails when nothing was thrown. Other
// exception types pass through and fail the test.
template <typename Result>
std::string ErrorOf(const std::function<Result()>& parse)
{
    try {
        (void)parse();
    } catch (const MsoSerializationError& error) {
        return error.message();
    }
    return "";
}

// The defaults match the plain expectation in the layout test, so a case states only what it
// changes. The default id fits in 48 bits and the default timestamp has its low three bits clear,
// so both come back unaltered.
Bytes Waveform(uint16_t flags, Bytes body, uint64_t id = 0x0000123456789ABC, uint64_t timestamp = 0x1000)
{
    FakeWaveformChunk chunk;
    chunk.configurationId = 0xC0DE;
    chunk.id = id;
    chunk.flags = flags;
    chunk.timestamp = timestamp;
    chunk.body = std::move(body);
    return EncodeWaveformPayload(chunk);
}

// Works on its own copy, leaving the source packet whole. A size above the current one would pad
// with zeros.
Bytes Cut(Bytes bytes, std::size_t size)
{
    bytes.resize(size);
    return bytes;
}

TEST(MsoDataHeaderTest, TypeBytesOutsideTheKnownOnesAreInvalid)
{
    const struct {
        uint8_t typeByte;
        MsoDataType type;
    } cases[] = {{0x00, MsoDataType::Waveform}, {0x01, MsoDataType::Digital},     {0x02, MsoDataType::Invalid},
                 {0x80, MsoDataType::Invalid},  {0xF0, MsoDataType::Invalid},     {0xFF, MsoDataType::GpifTimeout}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.typeByte));
        const MsoDataHeader header = DecodeMsoDataHeader(EncodeMsoDataHeaderWord(0x07, c.typeByte, 0x4000));
        EXPECT_EQ(header.mType, c.type);
        EXPECT_EQ(header.mInstrumentId, 0x07);
        EXPECT_EQ(header.mLength, 0x4000);
    }
    // A literal word bypasses the encoder helper, and the cast pins the number behind the decoded
    // type, which comparing enumerators would not do.
    EXPECT_EQ(static_cast<uint32_t>(DecodeMsoDataHeader(0x00040207).mType), 0xF0U);
}

TEST(MsoWaveformDataTest, ParsesTheEdgesOfTheLayout)
{
    MsoWaveformData plain;
    plain.mConfigurationId = 0xC0DE;
    plain.mId = 0x0000123456789ABC;
    plain.mTimestamp = 0x1000;
    plain.mSamplesOffset = 20;

    // Copies plain before each change, so no case sees another's edits.
    const auto with = [&](const std::function<void(MsoWaveformData&)>& change) {
        MsoWaveformData data = plain;
        change(data);
        return data;
    };

    // An empty expected value means the parse must throw the given error. The 11-byte case leaves
    // seven bytes after position 4 and still fails, so the read there needs at least eight
    // available.
    const struct {
        const char* name;
        Bytes payload;
        std::optional<MsoWaveformData> expected;
        std::string error;
    } cases[] = {
        {"20-byte payload", Waveform(0, {}), plain, ""},
        {"10-byte payload", Cut(Waveform(0, {}), 10), std::nullopt, "Read: Reached end of data, position=4, size=10"},
        {"11-byte payload", Cut(Waveform(0, {}), 11), std::nullopt, "Read: Reached end of data, position=4, size=11"},
        {"trigger samples cut short", Cut(Waveform(WaveformFlags::kFirstChunk, {}), 30), std::nullopt,
         "Skip: Reached end of data, count_bytes=16, position=20, size=30"},
        {"first chunk", Waveform(WaveformFlags::kFirstChunk, Bytes(4, 0)),
         with([](MsoWaveformData& d) {
             d.mFirstChunk = true;
             d.mTriggerSampleCount = 8;
             d.mTriggerSamplesOffset = 20;
             // The 16 bytes of trigger samples sit between the fixed 20 bytes and the samples: 20
             // + 16 = 36. The 4 body bytes then make 2 samples.
             d.mSamplesOffset = 36;
             d.mSampleCount = 2;
         }),
         ""},
        {"odd sample bytes", Waveform(0, Bytes(7, 0)), with([](MsoWaveformData& d) { d.mSampleCount = 3; }), ""},
        {"stats, no blocks", Waveform(WaveformFlags::kStats, {}),
         with([](MsoWaveformData& d) {
             d.mHasStats = true;
             d.mStatsOffset = 20;
         }),
         ""},
        {"stats, 1272 bytes", Waveform(WaveformFlags::kStats, Bytes(1272, 0)),
         with([](MsoWaveformData& d) {
             d.mHasStats = true;
             // 512 samples take 1024 bytes and the statistics follow them: 1024 + 248 = 1272. One
             // more byte breaks this division and is refused, whereas without statistics an odd
             // trailing byte is just dropped (7 bytes give 3 samples).
             d.mSampleCount = 512;
             d.mStatsSize = 248;
             d.mStatsOffset = 20 + 1024;
         }),
         ""},
        {"stats, 1273 bytes", Waveform(WaveformFlags::kStats, Bytes(1273, 0)), std::nullopt,
         "Invalid MSO waveform received, invalid data length: 1273"},
        {"48-bit id and timestamp bits", Waveform(0x00FF | 0xEC00 | WaveformFlags::kLastChunk, {}, ~uint64_t{0}, 0x1234567F),
         with([](MsoWaveformData& d) {
             // The id goes in with all 64 bits set, and only the low 48 survive.
             d.mId = (uint64_t{1} << 48) - 1;
             d.mChannel = 0xFF;
             d.mLastChunk = true;
             d.mSoftwareTrigger = true;
             d.mStatusBit11 = true;
             d.mStatusBit13 = true;
             d.mPreviousWaveformDdrOverflow = true;
             d.mCurrentWaveformDdrOverflow = true;
             // The low three bits are split off: 0x1234567F becomes 0x12345678 plus 7.
             d.mTimestamp = 0x12345678;
             d.mTimestampLowBits = 7;
         }),
         ""},
    };
    for (const auto& c : cases) {
        // Byte 7 falls inside the read that starts at position 4, so the split run must join bytes
        // from both spans and give the same result or message.
        for (const std::optional<std::size_t> split : {std::optional<std::size_t>{}, std::optional<std::size_t>{7}}) {
            SCOPED_TRACE(std::string(c.name) + (split ? ", split at 7" : ""));
            const SharedSpanList payload = ToSharedSpanList(c.payload, split);
            if (c.expected) {
                EXPECT_EQ(ParseMsoWaveformData(payload), *c.expected);
            } else {
                EXPECT_EQ(ErrorOf<MsoWaveformData>([&] { return ParseMsoWaveformData(payload); }), c.error);
            }
        }
    }
}

TEST(MsoDigitalDataHeaderTest, ParsesWithAndWithoutStartBlock)
{
    FakeDigitalPacket noStart;
    noStart.channelGroup = 3;
    noStart.initialBitState = true;
    noStart.bytes = Bytes(8, 0x55);
    Bytes withoutBlock = EncodeDigitalPayload(noStart);
    withoutBlock[1] |= 0x04;  // bit 10 set without bit 9
    const MsoDigitalDataHeader plain = ParseMsoDigitalDataHeader(ToSharedSpanList(withoutBlock));
    EXPECT_EQ(plain.mChannelGroup, 3);
    EXPECT_TRUE(plain.mInitialBitState);
    // Bit 10 alone must not make the parser expect a start block, so the payload still begins at 4
    // and ends at 4 + 8 = 12.
    EXPECT_FALSE(plain.mStart.has_value());
    EXPECT_EQ(plain.mPayloadOffset, 4U);
    EXPECT_EQ(plain.mPayloadSize, 8);
    EXPECT_TRUE(DigitalPayloadFits(plain, withoutBlock.size()));
    EXPECT_FALSE(DigitalPayloadFits(plain, withoutBlock.size() - 1));

    FakeDigitalPacket started = noStart;
    started.start = FakeDigitalStart{0xAABBCCDD, 0x0102030405060708, true};
    const Bytes startBytes = EncodeDigitalPayload(started);
    const MsoDigitalDataHeader start = ParseMsoDigitalDataHeader(ToSharedSpanList(startBytes, 6));
    ASSERT_TRUE(start.mStart.has_value());
    EXPECT_EQ(*start.mStart, (MsoDigitalStartInfo{0xAABBCCDD, 0x0102030405060708, true}));
    // The start block adds 12 bytes, a 32-bit and a 64-bit value, moving the payload from 4 to 16.
    // Cutting at 8 therefore ends the data right before the 64-bit value.
    EXPECT_EQ(start.mPayloadOffset, 16U);

    EXPECT_EQ(ErrorOf<MsoDigitalDataHeader>([&] { return ParseMsoDigitalDataHeader(ToSharedSpanList(Cut(startBytes, 8))); }),
              "Read: Reached end of data, position=8, size=8");
    EXPECT_EQ(ErrorOf<MsoDigitalDataHeader>([&] { return ParseMsoDigitalDataHeader(ToSharedSpanList(Bytes{1, 2, 3})); }),
              "Read: Reached end of data, position=0, size=3");
}

TEST(SharedSpanListReaderTest, FailingCallsLeaveThePosition)
{
    SharedSpanListReader reader(ToSharedSpanList(Bytes{1, 2, 3, 4, 5, 6}, 3));
    EXPECT_EQ(reader.Read<uint16_t>(2), 0x0201);
    // Five bytes exceed both the type and the four bytes left; the message shows that the type
    // width is checked first.
    EXPECT_EQ(ErrorOf<uint32_t>([&] { return reader.Read<uint32_t>(5); }),
              "Read: Tried to read more bytes than in type T, position=2, size=6");
    // One byte is requested and four remain, yet the read fails: the full width of the type must
    // be available, not just the requested count.
    EXPECT_EQ(ErrorOf<uint64_t>([&] { return reader.Read<uint64_t>(1); }),
              "Read: Reached end of data, position=2, size=6");
    EXPECT_EQ(ErrorOf<int>([&] {
                  reader.Skip(5);
                  return 0;
              }),
              "Skip: Reached end of data, count_bytes=5, position=2, size=6");
    EXPECT_EQ(reader.Position(), 2U);
    // Succeeds only if the failed calls consumed nothing. Bytes 3, 4 and 5 are joined across the
    // split, lowest first.
    EXPECT_EQ(reader.Read<uint32_t>(3), 0x050403U);
    EXPECT_EQ(reader.BytesRemaining(), 1U);
}

// Flipped and truncated packets either parse into regions that lie inside
// the payload or fail with the parser's message; nothing else.
TEST(MsoDataFuzzTest, FlippedAndTruncatedPacketsFailCleanly)
{
    FakeWaveformChunk first;
    first.flags = WaveformFlags::kFirstChunk | 2;
    first.body = Bytes(64, 0x11);
    FakeWaveformChunk stats;
    stats.flags = WaveformFlags::kStats;
    stats.body = Bytes(2 * 636, 0x22);
    FakeDigitalPacket digital;
    digital.start = FakeDigitalStart{1, 2, false};
    digital.bytes = Bytes(12, 0x33);
    const Bytes originals[] = {EncodeWaveformPayload(first), EncodeWaveformPayload(stats),
                               EncodeDigitalPayload(digital)};

    // The fixed seed makes every run damage the packets identically, so a failure can be
    // reproduced.
    std::mt19937 random(150);
    int parsed = 0;
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        // Modulo 3 here and modulo 2 below combine over six rounds, so each original is both
        // truncated and flipped.
        const std::size_t which = static_cast<std::size_t>(round) % 3;
        Bytes bytes = originals[which];
        if (round % 2 == 0) {
            bytes.resize(random() % (bytes.size() + 1));
        } else {
            for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
                // Flips stay within the first 20 bytes, where the layout fields lie; each original
                // is at least that long.
                bytes[random() % 20] ^= static_cast<uint8_t>(1U << (random() % 8));
            }
        }
        const SharedSpanList payload = ToSharedSpanList(bytes, random() % (bytes.size() + 1));
        try {
            if (which == 2) {
                const MsoDigitalDataHeader header = ParseMsoDigitalDataHeader(payload);
                // Only the offset is bounded here; whether the declared size fits is a separate
                // question, answered by DigitalPayloadFits.
                EXPECT_LE(header.mPayloadOffset, bytes.size());
            } else {
                const MsoWaveformData data = ParseMsoWaveformData(payload);
                // Summing in 64 bits keeps large values from wrapping around and passing the
                // check.
                EXPECT_LE(uint64_t{data.mSamplesOffset} + 2 * uint64_t{data.mSampleCount}, bytes.size());
                EXPECT_LE(uint64_t{data.mStatsOffset} + data.mStatsSize, bytes.size());
            }
            ++parsed;
        } catch (const MsoSerializationError&) {
            ++refused;
        }
    }
    // Both outcomes must occur, or the loop would prove nothing about one of them.
    EXPECT_GT(parsed, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
} // namespace Varnel
