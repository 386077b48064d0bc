/*
 * Checks the metadata records of the main board, the AFE and the smart cable in their binary, JSON
 * and log forms, and the choice of the pod part number. One serialize function per record works in
 * both directions, depending on whether Write or Read hands it a writing or a reading buffer. The
 * binary form is a 16-byte token, a two-byte version, a CRC byte at 18, the body length at 19 and
 * 20, and the body from 21. Tests start from fixed sample records and change single bytes; after a
 * change in the body the CRC has to be recomputed, or the later field checks are never reached.
 */
#include "mso_device/board/mso_device_metadata.h"

#include "test_support/json_test_util.h"
#include "test_support/scoped_env.h"

#include "varnel_base/crc.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Bytes = std::vector<uint8_t>;
using Testing::CaptureFailure;

// Takes the record by value because the serialize function wants a pointer it may write through.
// The default capacity of 8192 holds the largest sample record, 6382 bytes. The output is cut to
// the position reached even when the result is a failure, so check the result before using the
// bytes.
template <typename Record>
MetadataResult Write(Record record, MetadataResult (*serialize)(ByteBuffer*, Record*), Bytes& out,
                     std::size_t capacity = 8192)
{
    // The output needs its full size before the buffer is made over it, and it is trimmed only
    // after serializing has finished.
    out.assign(capacity, 0);
    ByteBuffer bb = WriteByteBuffer(out);
    const MetadataResult result = serialize(&bb, &record);
    out.resize(bb.position);
    return result;
}

// The record is the caller's own object, so a test can preset fields and see which of them a read
// replaces, clears or leaves alone.
template <typename Record>
MetadataResult Read(const Bytes& bytes, MetadataResult (*serialize)(ByteBuffer*, Record*), Record& record)
{
    ByteBuffer bb = ReadByteBuffer(bytes);
    return serialize(&bb, &record);
}

// The length is stored low byte first: 6361 is 0x18D9 and appears as 0xD9, 0x18. The record must
// have at least 21 bytes.
uint16_t BodyLength(const Bytes& record)
{
    return static_cast<uint16_t>(record[19] | (record[20] << 8));
}

// Recomputes the CRC byte after a deliberate change of the body.
void FixCrc(Bytes& record)
{
    // The number of bytes covered comes from the record itself, so 21 plus the stored length must
    // not exceed its size.
    record[18] = Crc8(0, BodyLength(record), record.data() + 21);
}

// The pod part number is left unset on purpose; tests that need a pod add one.
MsoDeviceMetadataNullable MainBoard()
{
    MsoDeviceMetadataNullable main;
    main.mBoardPartNumber = MsoMainBoardPartNumber::MsoMain_6_GB;
    main.mBoardRevision = MsoMainBoardRevision::Rev0C;
    // Eight different byte values make a wrong byte order visible in the layout test.
    main.mBoardId = 0x0102030405060708;
    main.mSerial = "S";
    return main;
}

MsoAfeMetadata Afe(MsoAfeMetadataVersion version)
{
    MsoAfeMetadata afe;
    afe.mMetadataVersion = version;
    afe.mBoardRevision = MsoAfeBoardRevision::Rev0A;
    afe.mBoardId = 77;
    afe.mAfeFsRange = 0x1A2B;
    // 45.5 has an exact float representation, so the equality checks and the JSON and log texts
    // need no tolerance.
    afe.mTargetTemperature = 45.5F;
    for (std::size_t i = 0; i < afe.mConstants.size(); ++i) {
        // The first two values change with the index, for example 1.004, -1.0 and 0.5 at index 4,
        // so shifted or swapped entries break the comparison.
        afe.mConstants[i] = {1.0 + static_cast<double>(i) / 1000.0, -0.25 * static_cast<double>(i), 0.5};
    }
    return afe;
}

MsoLaSmartCableMetadata Cable()
{
    MsoLaSmartCableMetadata cable;
    cable.mAssemblyPartNumber = MsoLaSmartCableAssemblyPartNumber::DiffDigitalProbe;
    cable.mBoardPartNumber = MsoLaSmartCableBoardPartNumber::DiffDigitalProbe;
    cable.mBoardRevision = MsoLaSmartCableBoardRevision::Rev0A;
    cable.mBoardId = 0xABCDEF;
    return cable;
}

TEST(MsoMetadataRecordTest, MainBoardRecordLayout)
{
    // Pins the CRC function to a known result for the customary check text. Comparing byte 18 with
    // the same function further down would not notice a changed polynomial.
    EXPECT_EQ(Crc8(0, 9, reinterpret_cast<const uint8_t*>("123456789")), 0x37);

    Bytes bytes;
    ASSERT_EQ(Write(MainBoard(), &SerializeMsoDeviceMetadata, bytes), MetadataResult::Success);
    // 21 header bytes plus a body of 29: pod 8, board part number 8, revision 3, board id 8, and 2
    // for the one-letter serial.
    ASSERT_EQ(bytes.size(), 50U);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 16), "<VARNEL_MSOMAIN>");
    EXPECT_EQ(bytes[16], 1);
    EXPECT_EQ(bytes[17], 0);
    EXPECT_EQ(BodyLength(bytes), 29);
    EXPECT_EQ(bytes[18], Crc8(0, 29, bytes.data() + 21));
    // An unset pod is not skipped but stored as eight zero bytes, so the fields behind it keep
    // their offsets.
    EXPECT_EQ(Bytes(bytes.begin() + 21, bytes.begin() + 29), Bytes(8, 0)) << "no pod";
    EXPECT_EQ(bytes[29], static_cast<uint8_t>(MsoMainBoardPartNumber::MsoMain_6_GB));
    // The revision is a length byte followed by its characters, the same form as the serial at 48.
    EXPECT_EQ(Bytes(bytes.begin() + 37, bytes.begin() + 40), (Bytes{2, '0', 'C'}));
    // The board id is stored low byte first, so 0x0102030405060708 begins with 0x08 and ends with
    // 0x01.
    EXPECT_EQ(bytes[40], 0x08);
    EXPECT_EQ(bytes[47], 0x01);
    EXPECT_EQ(Bytes(bytes.begin() + 48, bytes.end()), (Bytes{1, 'S'}));

    MsoDeviceMetadataNullable read;
    // The preset pod must be gone after the read: the zero bytes have to clear the field and not
    // leave the old value.
    read.mPodPartNumber = MsoPodPartNumber::MsoPod_2ch_100Mhz_9b_100Ms;
    ASSERT_EQ(Read(bytes, &SerializeMsoDeviceMetadata, read), MetadataResult::Success);
    EXPECT_EQ(read, MainBoard());

    MsoDeviceMetadataNullable withPod = MainBoard();
    withPod.mPodPartNumber = MsoPodPartNumber::MsoPod_4ch_100Mhz_12b_100Ms;
    ASSERT_EQ(Write(withPod, &SerializeMsoDeviceMetadata, bytes), MetadataResult::Success);
    ASSERT_EQ(Read(bytes, &SerializeMsoDeviceMetadata, read), MetadataResult::Success);
    EXPECT_EQ(read, withPod);
}

TEST(MsoMetadataRecordTest, SmartCableRecordIs48Bytes)
{
    Bytes bytes;
    ASSERT_EQ(Write(Cable(), &SerializeMsoLaSmartCableMetadata, bytes), MetadataResult::Success);
    ASSERT_EQ(bytes.size(), 48U);
    EXPECT_EQ(BodyLength(bytes), 27);
    MsoLaSmartCableMetadata read;
    ASSERT_EQ(Read(bytes, &SerializeMsoLaSmartCableMetadata, read), MetadataResult::Success);
    EXPECT_EQ(read, Cable());

    // The length still says 27 while 26 body bytes remain. The shortage is reported as such and
    // not as a CRC mismatch.
    bytes.pop_back();
    EXPECT_EQ(Read(bytes, &SerializeMsoLaSmartCableMetadata, read), MetadataResult::NotEnoughData);
}

TEST(MsoMetadataRecordTest, AfeRecordVersions)
{
    Bytes v2;
    ASSERT_EQ(Write(Afe(MsoAfeMetadataVersion::Cal2), &SerializeMsoAfeMetadata, v2), MetadataResult::Success);
    EXPECT_EQ(v2.size(), 6382U);
    EXPECT_EQ(BodyLength(v2), 6361);
    MsoAfeMetadata read;
    ASSERT_EQ(Read(v2, &SerializeMsoAfeMetadata, read), MetadataResult::Success);
    EXPECT_EQ(read, Afe(MsoAfeMetadataVersion::Cal2));

    // Version 1 has no range or temperature: the constants start at 40 and a
    // read keeps the caller's values of those two fields.
    Bytes v1;
    ASSERT_EQ(Write(Afe(MsoAfeMetadataVersion::Initial), &SerializeMsoAfeMetadata, v1), MetadataResult::Success);
    // Six bytes fewer than version 2: two for the range and four for the float temperature.
    EXPECT_EQ(v1.size(), 6376U);
    double firstScale = 0.0;
    // Copies the bytes instead of casting the pointer, which the aliasing rules forbid. The
    // expected 1.0 is the first value of entry 0.
    std::memcpy(&firstScale, v1.data() + 40, sizeof(double));
    EXPECT_EQ(firstScale, 1.0);
    // Both presets differ from the sample's 0x1A2B and 45.5, so the checks below can tell a kept
    // value from one that was read.
    MsoAfeMetadata defaults;
    defaults.mAfeFsRange = 0x0123;
    defaults.mTargetTemperature = 21.0F;
    ASSERT_EQ(Read(v1, &SerializeMsoAfeMetadata, defaults), MetadataResult::Success);
    EXPECT_EQ(defaults.mAfeFsRange, 0x0123);
    EXPECT_EQ(defaults.mTargetTemperature, 21.0F);
    EXPECT_EQ(defaults.mConstants, Afe(MsoAfeMetadataVersion::Initial).mConstants);

    // 4000 bytes are fewer than the 6382 needed, so running out of space is reported by the
    // result. After this call v2 no longer holds a complete record.
    EXPECT_EQ(Write(Afe(MsoAfeMetadataVersion::Cal2), &SerializeMsoAfeMetadata, v2, 4000),
              MetadataResult::NotEnoughData);

    // The range is taken over from the metadata, while the register option depends on the record
    // version: on for Cal2, off for Initial.
    const AdcConfigurationOptions options = GetAdcConfigurationOptions(Afe(MsoAfeMetadataVersion::Cal2));
    EXPECT_EQ(options.mFullScaleRange, 0x1A2B);
    EXPECT_TRUE(options.mRemoveExcludedRegisters);
    EXPECT_FALSE(GetAdcConfigurationOptions(Afe(MsoAfeMetadataVersion::Initial)).mRemoveExcludedRegisters);
}

// The CRC covers the body only: token and version are checked on their own,
// before it.
TEST(MsoMetadataRecordTest, TokenVersionAndCrcAreCheckedInOrder)
{
    Bytes main;
    ASSERT_EQ(Write(MainBoard(), &SerializeMsoDeviceMetadata, main), MetadataResult::Success);
    Bytes afe;
    ASSERT_EQ(Write(Afe(MsoAfeMetadataVersion::Cal2), &SerializeMsoAfeMetadata, afe), MetadataResult::Success);
    Bytes cable;
    ASSERT_EQ(Write(Cable(), &SerializeMsoLaSmartCableMetadata, cable), MetadataResult::Success);

    // Each reader starts with a fresh record, so no case can be influenced by fields left from an
    // earlier one.
    const auto readMain = [](const Bytes& b) {
        MsoDeviceMetadataNullable m;
        return Read(b, &SerializeMsoDeviceMetadata, m);
    };
    const auto readAfe = [](const Bytes& b) {
        MsoAfeMetadata m;
        return Read(b, &SerializeMsoAfeMetadata, m);
    };
    const auto readCable = [](const Bytes& b) {
        MsoLaSmartCableMetadata m;
        return Read(b, &SerializeMsoLaSmartCableMetadata, m);
    };
    // Takes the bytes by value, so the three originals stay intact for the other cases. The CRC is
    // left as it was.
    const auto changed = [](Bytes bytes, std::size_t at, uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    const auto withLength = [](Bytes bytes, uint16_t length) {
        bytes[19] = static_cast<uint8_t>(length);
        bytes[20] = static_cast<uint8_t>(length >> 8);
        return bytes;
    };

    // Each row changes one thing, except the one with both a wrong version and a wrong CRC, which
    // shows that the version is judged first. Length 30 asks for 21 + 30 = 51 bytes of a 50-byte
    // record and fails before the CRC is compared. The AFE versions 0 and 3 lie on either side of
    // the accepted 1 and 2. The 16-byte cable has its whole token but nothing after it.
    const struct {
        const char* name;
        std::function<MetadataResult(const Bytes&)> read;
        Bytes bytes;
        MetadataResult expected;
    } cases[] = {
        {"main, magic", readMain, changed(main, 3, 'x'), MetadataResult::InvalidMagicToken},
        {"main, version 2", readMain, changed(main, 16, 2), MetadataResult::UnsupportedMetadataVersion},
        {"main, version 2 and a bad CRC", readMain, changed(changed(main, 16, 2), 18, main[18] ^ 1),
         MetadataResult::UnsupportedMetadataVersion},
        {"main, body byte", readMain, changed(main, 45, main[45] ^ 0x10), MetadataResult::InvalidCrc},
        {"main, length past the end", readMain, withLength(main, 30), MetadataResult::NotEnoughData},
        {"afe, version 0", readAfe, changed(afe, 16, 0), MetadataResult::UnsupportedMetadataVersion},
        {"afe, version 3", readAfe, changed(afe, 16, 3), MetadataResult::UnsupportedMetadataVersion},
        {"cable, version 2", readCable, changed(cable, 16, 2), MetadataResult::UnsupportedMetadataVersion},
        {"cable, magic", readCable, changed(cable, 0, '['), MetadataResult::InvalidMagicToken},
        {"cable, 16 bytes", readCable, Bytes(cable.begin(), cable.begin() + 16), MetadataResult::NotEnoughData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(c.bytes), c.expected);
    }

    // A CRC detects any single flipped bit, so each body position must give InvalidCrc. The loop
    // starts at 21 because changes in the header lead to other results.
    for (std::size_t at = 21; at < cable.size(); ++at) {
        SCOPED_TRACE(at);
        EXPECT_EQ(readCable(changed(cable, at, cable[at] ^ 0x01)), MetadataResult::InvalidCrc);
    }
}

TEST(MsoMetadataRecordTest, PartNumbersAndRevisionsAreLookedUp)
{
    Bytes main;
    ASSERT_EQ(Write(MainBoard(), &SerializeMsoDeviceMetadata, main), MetadataResult::Success);
    MsoDeviceMetadataNullable read;

    Bytes unknownBoard = main;
    // Byte 29 is the low byte of the board part number. Without the new CRC the read would stop at
    // InvalidCrc and never look the number up.
    unknownBoard[29] = 0x55;
    FixCrc(unknownBoard);
    EXPECT_EQ(Read(unknownBoard, &SerializeMsoDeviceMetadata, read), MetadataResult::UnrecognizedPartNumber);

    Bytes unknownPod = main;
    unknownPod[21] = 0x55;
    FixCrc(unknownPod);
    // An unknown pod is treated differently from an unknown board: the read succeeds and the field
    // ends up empty. The preset value proves that it is cleared and not just left alone.
    read.mPodPartNumber = MsoPodPartNumber::MsoPod_2ch_100Mhz_9b_100Ms;
    ASSERT_EQ(Read(unknownPod, &SerializeMsoDeviceMetadata, read), MetadataResult::Success);
    EXPECT_FALSE(read.mPodPartNumber.has_value());

    Bytes lowerCase = main;
    // Byte 39 is the second character of "0C", so this shows that the revision lookup
    // distinguishes upper and lower case.
    lowerCase[39] = 'c';
    FixCrc(lowerCase);
    EXPECT_EQ(Read(lowerCase, &SerializeMsoDeviceMetadata, read), MetadataResult::UnrecognizedRevision);

    // The AFE's "0B" is read as Rev0A and written back as "0A".
    Bytes afe;
    ASSERT_EQ(Write(Afe(MsoAfeMetadataVersion::Cal2), &SerializeMsoAfeMetadata, afe), MetadataResult::Success);
    ASSERT_EQ(Bytes(afe.begin() + 29, afe.begin() + 32), (Bytes{2, '0', 'A'}));
    Bytes afe0B = afe;
    afe0B[31] = 'B';
    FixCrc(afe0B);
    MsoAfeMetadata afeRead;
    ASSERT_EQ(Read(afe0B, &SerializeMsoAfeMetadata, afeRead), MetadataResult::Success);
    EXPECT_EQ(afeRead.mBoardRevision, MsoAfeBoardRevision::Rev0A);
    Bytes rewritten;
    ASSERT_EQ(Write(afeRead, &SerializeMsoAfeMetadata, rewritten), MetadataResult::Success);
    // Reading and writing back does not keep such a record byte for byte: the revision character
    // changes, and with it the CRC.
    EXPECT_EQ(rewritten, afe);
    EXPECT_NE(rewritten[18], afe0B[18]);

    MsoDeviceMetadataNullable badRevision = MainBoard();
    // Writing looks the revision up as well, so a value without a revision text is refused before
    // it can reach a stored record.
    badRevision.mBoardRevision = static_cast<MsoMainBoardRevision>(4);
    EXPECT_EQ(Write(badRevision, &SerializeMsoDeviceMetadata, main), MetadataResult::UnrecognizedRevision);
}

// A serial the length byte cannot carry fails the write.
TEST(MsoMetadataRecordTest, LongSerialsFailTheWrite)
{
    MsoDeviceMetadataNullable main = MainBoard();
    // 255 is the most that one length byte can hold. The body grows to 27 + 1 + 255 = 283 bytes,
    // so this write also uses the high byte of the body length.
    main.mSerial = std::string(255, 's');
    Bytes bytes;
    ASSERT_EQ(Write(main, &SerializeMsoDeviceMetadata, bytes), MetadataResult::Success);
    MsoDeviceMetadataNullable read;
    ASSERT_EQ(Read(bytes, &SerializeMsoDeviceMetadata, read), MetadataResult::Success);
    EXPECT_EQ(read.mSerial, main.mSerial);

    // In a single byte, 256 would wrap to 0. The write reports NotEnoughData although the
    // 8192-byte buffer has plenty of room, so that result does not always mean a short buffer.
    main.mSerial.push_back('s');
    EXPECT_EQ(Write(main, &SerializeMsoDeviceMetadata, bytes), MetadataResult::NotEnoughData);
}

// Flipped and truncated records give results; the parser never reads past the
// buffer (checked under the sanitizers) and never stops the process.
TEST(MsoMetadataRecordTest, FlippedAndTruncatedRecordsGiveResults)
{
    Bytes main;
    Bytes afe;
    Bytes cable;
    ASSERT_EQ(Write(MainBoard(), &SerializeMsoDeviceMetadata, main), MetadataResult::Success);
    ASSERT_EQ(Write(Afe(MsoAfeMetadataVersion::Cal2), &SerializeMsoAfeMetadata, afe), MetadataResult::Success);
    ASSERT_EQ(Write(Cable(), &SerializeMsoLaSmartCableMetadata, cable), MetadataResult::Success);
    std::mt19937 random(160);
    std::set<MetadataResult> seen;
    for (int round = 0; round < 1500; ++round) {
        // The remainder by 3 picks the record and the remainder by 2 below picks the damage, so
        // each of the six combinations gets 250 of the 1500 rounds.
        const int which = round % 3;
        Bytes bytes = which == 0 ? main : which == 1 ? afe : cable;
        if (round % 2 == 0) {
            bytes.resize(random() % (bytes.size() + 1));
        } else {
            // Flips stay within the first 60 bytes. Spread over the whole AFE record, they would
            // nearly all land in its constants and seldom touch the header or the leading fields.
            const std::size_t at = random() % std::min<std::size_t>(bytes.size(), 60);
            bytes[at] ^= static_cast<uint8_t>(1U << (random() % 8));
            // A flip may have hit the length bytes. The size checks make sure that the length can
            // be read and that the CRC is not computed past the end of the record.
            if (random() % 2 == 0 && bytes.size() > 21 && 21U + BodyLength(bytes) <= bytes.size()) {
                FixCrc(bytes);  // reach the field checks behind the CRC
            }
        }
        MetadataResult result = MetadataResult::Success;
        if (which == 0) {
            MsoDeviceMetadataNullable m;
            result = Read(bytes, &SerializeMsoDeviceMetadata, m);
        } else if (which == 1) {
            MsoAfeMetadata m;
            result = Read(bytes, &SerializeMsoAfeMetadata, m);
        } else {
            MsoLaSmartCableMetadata m;
            result = Read(bytes, &SerializeMsoLaSmartCableMetadata, m);
        }
        seen.insert(result);
    }
    // Guards against a run that ends the same way each time. Besides these three, at least two
    // more kinds of result must have been seen.
    EXPECT_TRUE(seen.count(MetadataResult::NotEnoughData));
    EXPECT_TRUE(seen.count(MetadataResult::InvalidCrc));
    EXPECT_TRUE(seen.count(MetadataResult::InvalidMagicToken));
    EXPECT_GE(seen.size(), 5U);
}

TEST(MsoPodOverrideTest, OverrideWinsAndBadOnesAreRefused)
{
    MsoDeviceMetadataNullable stored = MainBoard();
    stored.mPodPartNumber = MsoPodPartNumber::MsoPod_2ch_100Mhz_9b_100Ms;
    // Without an override the stored pod is kept. The narrowed type then holds a plain pod value
    // instead of an optional one.
    EXPECT_EQ(stored.NarrowPodType(std::nullopt).mPodPartNumber, MsoPodPartNumber::MsoPod_2ch_100Mhz_9b_100Ms);
    const MsoDeviceMetadata narrowed = stored.NarrowPodType(MsoPodPartNumber::MsoPod_4ch_200Mhz_9b_100Ms);
    EXPECT_EQ(narrowed.mPodPartNumber, MsoPodPartNumber::MsoPod_4ch_200Mhz_9b_100Ms);
    EXPECT_EQ(narrowed.mSerial, "S");
    // Going back to the nullable form and narrowing again gives an equal record, so the conversion
    // loses nothing.
    EXPECT_EQ(MsoDeviceMetadataNullable(narrowed).NarrowPodType(std::nullopt), narrowed);

    // Neither a stored pod nor an override: hardware this program cannot run.
    try {
        (void)MainBoard().NarrowPodType(std::nullopt);
        // Needed because a call that returns normally would otherwise skip the check in the
        // handler and let the test pass.
        FAIL() << "no exception";
    } catch (const MetadataError& error) {
        EXPECT_EQ(error.Result(), MetadataResult::UnrecognizedPartNumber);
    }

    const auto pod = static_cast<uint64_t>(MsoPodPartNumber::MsoPod_4ch_100Mhz_12b_1000Ms);
    // The same number is given in decimal and with both spellings of the hexadecimal prefix. The
    // texts are built from the enumerator, so they follow it if its value changes.
    for (const std::string& text : {std::to_string(pod), fmt::format("0x{:x}", pod), fmt::format("0X{:X}", pod)}) {
        SCOPED_TRACE(text);
        Testing::ScopedEnv env("VARNEL_MSO_POD_PN_OVERRIDE", text);
        EXPECT_EQ(GetPodPartNumberOverride(), MsoPodPartNumber::MsoPod_4ch_100Mhz_12b_1000Ms);
    }
    {
        Testing::ScopedEnv env("VARNEL_MSO_POD_PN_OVERRIDE", std::nullopt);
        // An unset variable means that there is no override and is not an error.
        EXPECT_EQ(GetPodPartNumberOverride(), std::nullopt);
    }
    {
        // 99 converts to a number but names no pod, so it is refused and not silently ignored.
        Testing::ScopedEnv env("VARNEL_MSO_POD_PN_OVERRIDE", "99");
        try {
            (void)GetPodPartNumberOverride();
            FAIL() << "no exception";
        } catch (const DeviceError& error) {
            EXPECT_EQ(error.message(), "Invalid pod part number override: 99");
        }
    }
    {
        // Text that is no number fails earlier, in the conversion, and therefore with a different
        // error from the one for 99.
        Testing::ScopedEnv env("VARNEL_MSO_POD_PN_OVERRIDE", "pod");
        EXPECT_EQ(CaptureFailure([] { (void)GetPodPartNumberOverride(); }),
                  Testing::InvalidArgument("Invalid input 'pod'. No conversion could be performed."));
    }
}

TEST(MsoMetadataJsonTest, RecordsTravelByName)
{
    MsoAfeMetadata afe = Afe(MsoAfeMetadataVersion::Cal2);
    // The range is written as a decimal number, 0x1A2B being 6699, and the board id is wrapped in
    // an object with a value member.
    Testing::ExpectRoundTrip(afe, R"({"metadataVersion":"Cal2","boardPartNumber":"MsoAfe_4ch_12b",
        "boardRevision":"Rev0A","boardId":{"value":77},"afeFsRange":6699,"targetTemperature":45.5})");
    MsoAfeMetadata fromCurrent;
    Testing::ReadJson(fromCurrent, R"({"metadataVersion":"Current","boardPartNumber":"MsoAfe_2ch_9b",
        "boardRevision":"Rev01","boardId":{"value":1},"afeFsRange":65537,"targetTemperature":20})");
    // "Current" is accepted as another name for the newest version and reads as Cal2.
    EXPECT_EQ(fromCurrent.mMetadataVersion, MsoAfeMetadataVersion::Cal2);
    // 65537 is 0x10001, and its low 16 bits are 1. An oversized range is thus cut down without an
    // error.
    EXPECT_EQ(fromCurrent.mAfeFsRange, 1) << "narrowed to 16 bits";
    EXPECT_EQ(fromCurrent.mConstants, MsoAfeMetadata().mConstants) << "the constants never travel";

    MsoDeviceMetadata device = MainBoard().NarrowPodType(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
    Testing::ExpectRoundTrip(device, R"({"metadataVersion":"Initial","podPartNumber":"MsoPod_4ch_200Mhz_12b_1000Ms",
        "boardPartNumber":"MsoMain_6_GB","boardRevision":"Rev0C","boardId":{"value":72623859790382856},
        "serial":{"value":"S"}})");
    MsoDeviceMetadataNullable nullable = MainBoard();
    // An unset pod leaves its key out of the JSON altogether; it is not written as null.
    Testing::ExpectRoundTrip(nullable, R"({"metadataVersion":"Initial","boardPartNumber":"MsoMain_6_GB",
        "boardRevision":"Rev0C","boardId":{"value":72623859790382856},"serial":{"value":"S"}})");

    Testing::ExpectFailures({
        {"bare board id",
         [] {
             // The board id must be an object with a value member, so the plain number 5 counts as
             // a missing value.
             Testing::FromJson<MsoDeviceMetadata>(R"({"metadataVersion":"Initial","podPartNumber":
                 "MsoPod_4ch_200Mhz_12b_1000Ms","boardPartNumber":"MsoMain_6_GB","boardRevision":"Rev0C",
                 "boardId":5,"serial":{"value":"S"}})");
         },
         Testing::MissingValue<uint64_t>()},
        {"revision in lower case",
         [] {
             // Enumerator names are matched exactly, so "rev0A" is not accepted for Rev0A.
             Testing::FromJson<MsoAfeMetadata>(R"({"metadataVersion":"Cal2","boardPartNumber":"MsoAfe_4ch_12b",
                 "boardRevision":"rev0A","boardId":{"value":1},"afeFsRange":1,"targetTemperature":1})");
         },
         Testing::RuntimeError("No such value")},
    });

    MsoAfeMetadata hot = afe;
    // JSON has no way to write infinity, so the temperature becomes null and the number is lost.
    hot.mTargetTemperature = std::numeric_limits<float>::infinity();
    EXPECT_THAT(Testing::WriteJson(hot), ::testing::HasSubstr(R"("targetTemperature":null)"));
}

TEST(MsoMetadataTextTest, LogFormsListEveryField)
{
    MsoAfeMetadata afe;
    afe.mMetadataVersion = MsoAfeMetadataVersion::Cal2;
    afe.mBoardPartNumber = MsoAfeBoardPartNumber::MsoAfe_4ch_12b;
    afe.mBoardRevision = MsoAfeBoardRevision::Rev0D;
    afe.mBoardId = 255;
    afe.mAfeFsRange = 0x1A2B;
    afe.mTargetTemperature = 45.5F;
    // Enumerators appear as name and number, the board id in decimal and hexadecimal. The literal
    // also fixes the tabs and the padding of the labels, so a changed label width fails here.
    EXPECT_EQ(fmt::format("{}", afe),
              "MSO AFE Metadata\n\tMetadata Version: Cal2 (2)\n\tBoard PN:         MsoAfe_4ch_12b (204)\n\tBoard "
              "Revision:   Rev0D (3)\n\tBoard ID:         255 [0xFF]\n\tFS_RANGE:         0x1A2B\n\tTarget Temp:   "
              "   45.5 C\n");

    MsoDeviceMetadata device = MainBoard().NarrowPodType(MsoPodPartNumber::MsoPod_2ch_100Mhz_9b_100Ms);
    // With an empty serial the line keeps its label, padding and line break, which the last check
    // on this text relies on.
    device.mSerial.clear();
    const std::string text = fmt::format("{}", device);
    EXPECT_THAT(text, ::testing::StartsWith("MSO Device Metadata\n\tMetadata Version: Initial (1)\n\tPod PN:   "
                                            "        MsoPod_2ch_100Mhz_9b_100Ms (1)\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("\tBoard ID:         72623859790382856 [0x102030405060708]\n"));
    EXPECT_THAT(text, ::testing::EndsWith("\tDevice Serial:    \n"));

    // A revision without a name makes the formatting throw instead of printing the bare number, so
    // even logging such a record can fail.
    device.mBoardRevision = static_cast<MsoMainBoardRevision>(9);
    EXPECT_EQ(CaptureFailure([&] { (void)fmt::format("{}", device); }), Testing::RuntimeError("No such string"));
}

} // namespace
} // namespace Varnel
