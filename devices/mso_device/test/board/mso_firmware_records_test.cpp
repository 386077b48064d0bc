/*
 * Pins the byte layout of the records exchanged with the firmware: little-endian fields laid end
 * to end without padding, some followed by data or text of variable length. Encode and Decode run
 * a record's serializer over a write or a read buffer and return nothing when it fails, so the
 * tests can compare whole byte strings, single fields or just success. The later tests go to the
 * length limits and to what a failed field leaves behind.
 */
#include "mso_device/board/mso_firmware_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Bytes = std::vector<uint8_t>;

// The record comes in by value because the serializers take a mutable pointer. The result is cut
// to the bytes written. `failedAt`, when given, receives the final position after a success as
// well as after a failure.
template <typename Record>
std::optional<Bytes> Encode(Record record, bool (*serialize)(ByteBuffer*, Record*), std::size_t capacity = 4096,
                            uint32_t* failedAt = nullptr)
{
    Bytes bytes(capacity);
    ByteBuffer bb = WriteByteBuffer(bytes);
    const bool ok = serialize(&bb, &record);
    if (failedAt != nullptr) {
        *failedAt = bb.position;
    }
    if (!ok) {
        return std::nullopt;
    }
    bytes.resize(bb.position);
    return bytes;
}

// Succeeds as soon as the serializer does, without checking that the input was used up. A test of
// a record's exact length therefore has to try an input that is one byte short.
template <typename Record>
std::optional<Record> Decode(const Bytes& bytes, bool (*serialize)(ByteBuffer*, Record*))
{
    Record record{};
    ByteBuffer bb = ReadByteBuffer(bytes);
    if (!serialize(&bb, &record)) {
        return std::nullopt;
    }
    return record;
}

// The rest of the field after the text is zero. A text of N or more characters fills the field
// without a NUL, which the 24-character PokeDebugWord case depends on.
template <std::size_t N>
std::array<char, N> Text(std::string_view text)
{
    std::array<char, N> field{};
    std::memcpy(field.data(), text.data(), std::min(text.size(), N));
    return field;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Requests as they go on the wire: every byte pinned.
TEST(MsoFirmwareRecordsTest, RequestsEncodeToTheirGoldenBytes)
{
    // Seven bytes come before the data, with both lengths in two bytes, the low one first. Only
    // write_len bytes of data follow, so this request has 7 + 2 = 9 bytes.
    I2cTransfer i2c;
    i2c.addr = 0xAA;
    i2c.ch = 1;
    i2c.write_len = 2;
    i2c.read_len = 4;
    i2c.data[0] = 0x01;
    i2c.data[1] = 0x00;

    // Five bytes come before the data here; the buffer sizes in the limit test below are worked
    // out from that.
    SpiTransfer spi;
    spi.target = 1;
    spi.write_len = 1;
    spi.read_len = 3;
    spi.data[0] = 0x9F;

    // Unlike the I2C and SPI data, the PDO area does not shrink with its count: the one PDO is
    // followed by 20 zero bytes. The timeout closes the record, 100 = 0x0064 sent as 64 00.
    PdUvdmTransfer pd;
    pd.pdPortId = 1;
    pd.vendorUse15Bits = 0x4008;
    pd.numPDOs = 1;
    pd.pdos[0] = 0x12345678;
    pd.responseTimeoutMs = 100;

    // The records are encoded while the table is built; the optional result lets the loop report a
    // failed encoding under the record's name. Debug words send their text only up to and
    // including the NUL, so "TempAfe" takes 8 bytes of its 24-byte field.
    const struct {
        const char* name;
        std::optional<Bytes> encoded;
        Bytes expected;
    } cases[] = {
        {"I2cTransfer", Encode(i2c, &SerializeI2cTransfer), {0xAA, 0x01, 0x00, 0x02, 0x00, 0x04, 0x00, 0x01, 0x00}},
        {"SpiTransfer", Encode(spi, &SerializeSpiTransfer), {0x01, 0x01, 0x00, 0x03, 0x00, 0x9F}},
        {"GpioConfigure", Encode(GpioConfigure{5, 0, 1, 1, 1, 0}, &SerializeGpioConfigure),
         {0x05, 0x00, 0x01, 0x01, 0x01, 0x00}},
        {"HeartbeatDetectionTimer", Encode(HeartbeatDetectionTimer{2, 20000}, &SerializeHeartbeatDetectionTimer),
         {0x02, 0x20, 0x4E, 0x00, 0x00}},
        {"ScPdProcessingEnable", Encode(ScPdProcessingEnable{0x001F, 0xFFE0}, &SerializeScPdProcessingEnable),
         {0x1F, 0x00, 0xE0, 0xFF}},
        {"SystemMonitorState", Encode(SystemMonitorState{2}, &SerializeSystemMonitorState), {0x02}},
        {"FanControlState", Encode(FanControlState{0}, &SerializeFanControlState), {0x00}},
        {"VSysEnable", Encode(VSysEnable{1}, &SerializeVSysEnable), {0x01}},
        {"EventEnable", Encode(EventEnable{2}, &SerializeEventEnable), {0x02}},
        {"LpmEnable", Encode(LpmEnable{2}, &SerializeLpmEnable), {0x02}},
        {"PeekDebugWord", Encode(PeekDebugWord{Text<24>("TempAfe")}, &SerializePeekDebugWord),
         {'T', 'e', 'm', 'p', 'A', 'f', 'e', 0}},
        {"PokeDebugWord", Encode(PokeDebugWord{0x2D, Text<24>("TempAdc")}, &SerializePokeDebugWord),
         {0x2D, 0x00, 0x00, 0x00, 'T', 'e', 'm', 'p', 'A', 'd', 'c', 0}},
        {"PdUvdmTransfer", Encode(pd, &SerializePdUvdmTransfer),
         Concat({{0x00, 0x01, 0x00, 0x08, 0x40, 0x01, 0x78, 0x56, 0x34, 0x12}, Bytes(20, 0), {0x00, 0x64, 0x00}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.encoded.has_value());
        EXPECT_EQ(*c.encoded, c.expected);
    }
}

TEST(MsoFirmwareRecordsTest, RepliesDecodeFromTheirGoldenBytes)
{
    // The two texts lie back to back, each ended by its NUL, so the second starts wherever the
    // first one stops.
    const auto version = Decode(Bytes{0x01, 0x00, 0x36, 'a', 'b', 0x00, '2', '4', 0x00}, &SerializeVersion);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, 1);
    EXPECT_EQ(version->minor, 0);
    EXPECT_EQ(version->patch, 54);
    // Info comes first, then the build date.
    EXPECT_EQ(version->Info(), "ab");
    EXPECT_EQ(version->BuildDate(), "24");

    // The two 32-bit words start at offset 2, directly after the two error codes, so this layout
    // has no alignment gap.
    const auto error = Decode(Bytes{0x05, 0xC8, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 'b', 'a', 'd', 0}, &SerializeErrorResponse);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode, 5);
    EXPECT_EQ(error->cypressErrorCode, 200);
    EXPECT_EQ(error->word0, 1U);
    EXPECT_EQ(error->word1, 2U);
    EXPECT_EQ(error->Text(), "bad");

    // One port takes 17 bytes, and five make the 85 checked below. The last port is the one
    // examined because it starts at 4 * 17 = 68, where a wrong size for a single port would have
    // shifted every field.
    Bytes portBytes{0x04, 0x03, 0x02, 0x01, 0x09, 0x01, 0x02, 0x34, 0x12, 0x78, 0x56, 0, 0, 0, 0, 0x07, 0xA5};
    Bytes scBytes;
    for (int i = 0; i < 5; ++i) {
        scBytes.insert(scBytes.end(), portBytes.begin(), portBytes.end());
    }
    ASSERT_EQ(scBytes.size(), 85U);
    const auto sc = Decode(scBytes, &SerializeScState);
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->ports[4].plugCount, 0x01020304U);
    EXPECT_EQ(sc->ports[4].connected, 1);
    EXPECT_EQ(sc->ports[4].orientation, 2);
    EXPECT_EQ(sc->ports[4].vid, 0x1234);
    EXPECT_EQ(sc->ports[4].pid, 0x5678);
    EXPECT_EQ(sc->ports[4].byte16, 0x07);
    EXPECT_EQ(sc->ports[4].cableFlags, 0xA5);

    Bytes temperatureBytes{0x00, 0x00, 0x20, 0x42};  // 40.0f
    temperatureBytes.resize(44, 0);
    const auto temperatures = Decode(temperatureBytes, &SerializeTemperatureState);
    ASSERT_TRUE(temperatures);
    EXPECT_FLOAT_EQ(temperatures->celsius[0], 40.0F);

    const auto pmic = Decode(Bytes{0x04, 0x03}, &SerializePmicShutdownSource);
    ASSERT_TRUE(pmic);
    EXPECT_EQ(pmic->masks[0], 0x04);
    EXPECT_EQ(pmic->masks[1], 0x03);
}

// The envelope's length bounds and the two kinds of bounded text.
TEST(MsoFirmwareRecordsTest, LengthAndTextLimitsHoldAtTheirEdges)
{
    // The declared length and the number of bytes present are separate arguments so that they can
    // disagree. A length of 1020 = 0x03FC is written as FC 03 after two zero bytes, and the
    // payload is filled with 0x5A.
    const auto envelope = [](uint16_t length, std::size_t payloadBytes) {
        Bytes bytes{0x00, 0x00, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
        bytes.resize(4 + payloadBytes, 0x5A);
        return Decode(bytes, &SerializeCmdResponse);
    };
    const auto empty = envelope(0, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->length, 0);
    const auto full = envelope(1020, 1020);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->Payload().size(), 1020U);
    EXPECT_EQ(full->payload[1019], 0x5A);
    EXPECT_FALSE(envelope(1021, 1021));  // over the limit even with the bytes present
    EXPECT_FALSE(envelope(10, 9));       // length past the received bytes
    EXPECT_FALSE(Decode(Bytes{0x00, 0x00, 0x00}, &SerializeCmdResponse));

    // Strict text: 128 bytes without a NUL fail.
    Bytes error{0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    error.resize(error.size() + 128, 'x');
    EXPECT_FALSE(Decode(error, &SerializeErrorResponse));
    error.push_back(0);
    EXPECT_FALSE(Decode(error, &SerializeErrorResponse)) << "the NUL must fall within the 128 bytes";

    // Truncated text: 128 bytes without a NUL pass and end in NUL; the build
    // date starts right after them.
    Bytes version{0x01, 0x00, 0x36};
    version.resize(version.size() + 128, 'i');
    version.insert(version.end(), {'d', 0});
    const auto decoded = Decode(version, &SerializeVersion);
    ASSERT_TRUE(decoded);
    // The last of the 128 bytes gives way to the NUL, which leaves 127 characters.
    EXPECT_EQ(decoded->info[127], '\0');
    EXPECT_EQ(decoded->Info(), std::string(127, 'i'));
    EXPECT_EQ(decoded->BuildDate(), "d");
    version.resize(3 + 100);  // the buffer ends inside the text
    EXPECT_FALSE(Decode(version, &SerializeVersion));

    I2cTransfer i2c;
    i2c.write_len = 512;
    const auto i2cBytes = Encode(i2c, &SerializeI2cTransfer);
    ASSERT_TRUE(i2cBytes);
    // Seven bytes before the data plus 512 of data, the largest write length accepted.
    EXPECT_EQ(i2cBytes->size(), 519U);
    uint32_t failedAt = 0;
    i2c.write_len = 513;
    EXPECT_FALSE(Encode(i2c, &SerializeI2cTransfer, 4096, &failedAt));
    // The seven leading bytes are already written when the length is refused, so the position
    // stands where the data would have begun.
    EXPECT_EQ(failedAt, 7U);

    SpiTransfer spi;
    spi.write_len = 1024;
    EXPECT_FALSE(Encode(spi, &SerializeSpiTransfer, 1028)) << "5 + 1024 bytes do not fit 1028";
    spi.write_len = 1023;
    EXPECT_TRUE(Encode(spi, &SerializeSpiTransfer, 1028));
    // The buffer has room for 5 + 1025 bytes this time, so it is the limit on write_len itself
    // that refuses.
    spi.write_len = 1025;
    EXPECT_FALSE(Encode(spi, &SerializeSpiTransfer, 4096));

    const auto poke23 = Encode(PokeDebugWord{1, Text<24>(std::string(23, 'n'))}, &SerializePokeDebugWord);
    ASSERT_TRUE(poke23);
    // Four bytes of value, 23 characters and the NUL.
    EXPECT_EQ(poke23->size(), 28U);
    EXPECT_FALSE(Encode(PokeDebugWord{1, Text<24>(std::string(24, 'n'))}, &SerializePokeDebugWord));

    // One byte less than the 5 * 17 = 85 of a full record.
    Bytes scShort(84, 0);
    EXPECT_FALSE(Decode(scShort, &SerializeScState));
}

TEST(MsoFirmwareRecordsTest, PdUvdmTransferIsAlways33Bytes)
{
    // The count is carried as it is and does not set the size: even 0xFF comes back unchanged in a
    // record of 33 bytes.
    for (uint8_t pdos : {0, 1, 6, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(pdos));
        PdUvdmTransfer pd;
        pd.numPDOs = pdos;
        const auto bytes = Encode(pd, &SerializePdUvdmTransfer);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), 33U);
        const auto back = Decode(*bytes, &SerializePdUvdmTransfer);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->numPDOs, pdos);
    }
    EXPECT_FALSE(Decode(Bytes(32, 0), &SerializePdUvdmTransfer));
}

// A failed field changes nothing of itself and stops the record there.
TEST(MsoFirmwareRecordsTest, AFailedFieldLeavesPositionAtItsStart)
{
    // Three bytes hold one 16-bit value and half of another. The second read must not consume the
    // single byte left: the position stays at 2 and `second` keeps its value.
    Bytes bytes{0x01, 0x02, 0x03};
    ByteBuffer bb = ReadByteBuffer(bytes);
    uint16_t first = 0;
    uint16_t second = 0xBEEF;
    EXPECT_TRUE(SerializeUint16(&bb, &first));
    EXPECT_FALSE(SerializeUint16(&bb, &second));
    EXPECT_EQ(first, 0x0201);
    EXPECT_EQ(second, 0xBEEF);
    EXPECT_EQ(bb.position, 2U);

    // The word fills the buffer exactly, so the float finds no room and must leave the four
    // written bytes alone. The 0xEE filler would show up wherever a byte had not been written.
    Bytes out(4, 0xEE);
    ByteBuffer wb = WriteByteBuffer(out);
    uint32_t word = 0x11223344;
    float value = -2.5F;
    EXPECT_TRUE(SerializeUint32(&wb, &word));
    EXPECT_FALSE(SerializeFloat(&wb, &value));
    EXPECT_EQ(out, (Bytes{0x44, 0x33, 0x22, 0x11}));
}

} // namespace
} // namespace Varnel
