// The SPI flash driver against the fake board's flash behind the firmware's
// SPI transfer, and the program's firmware image file.

#include "mso_device/board/component/spi_flash.h"
#include "mso_device/board/mso_firmware_files.h"

#include "board/mso_chip_fixture.h"

#include "test_support/log_capture.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "usb_device_testing/expect_assertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <string>

namespace Varnel {
namespace {

using Bytes = std::vector<uint8_t>;
using Command = MsoTesting::FakeSpiFlash::Command;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint8_t kRead = 0x03;
constexpr uint8_t kProgram = 0x02;
constexpr uint8_t kSectorErase = 0x20;
constexpr uint8_t kBlockErase = 0x52;

// Gives the tests the flash driver and the fake chip behind it, so that a result can be compared
// with both the chip's memory and the commands it received.
class SpiFlashTest : public MsoChipTest {
protected:
    MsoSpiFlash& Flash() { return mInterface->GetFlash(); }
    MsoTesting::FakeSpiFlash& Chip() { return mBoard.Flash(); }

    // Builds test data whose pages differ. i * 7 alone repeats every 256 bytes; adding i / 256
    // shifts each page by one, so byte 0 is 0 and byte 256 is 1. A page written to a neighbouring
    // page's place therefore shows up.
    static Bytes Pattern(std::size_t size)
    {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
        }
        return bytes;
    }

    // Writes `image` and returns the progress values reported, or the
    // DeviceError message in `error`.
    std::vector<double> WriteFirmware(const Bytes& image, std::string* error = nullptr)
    {
        // Collected outside the try block, so the values reported before a failure are still
        // returned.
        std::vector<double> progress;
        MsoFirmwareImage firmware{"1.0.54", MsoFirmwareVersion{1, 0, 54}, image};
        try {
            Flash().WriteFirmware(firmware, [&](double value) { progress.push_back(value); });
        } catch (const DeviceError& failure) {
            // A caller that passes no error string expects success, so the exception goes on and
            // fails the test.
            if (error == nullptr) {
                throw;
            }
            *error = failure.message();
        }
        return progress;
    }
};

TEST_F(SpiFlashTest, MultiReadGoesIn255ByteReads)
{
    // Fills the last 4096 bytes with a count that wraps at 256. Reads go in steps of 255, so each
    // chunk starts at a different value and a misplaced one is noticed.
    std::iota(Chip().mMemory.begin() + 0xFF000, Chip().mMemory.end(), 0);
    const Bytes data = Flash().MultiRead(0xFF000, 4096);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), Chip().mMemory.begin() + 0xFF000));
    const std::vector<Command> reads = Chip().CommandsWith(kRead);
    // 4096 is 16 * 255 + 16, so sixteen full reads are followed by one of 16 bytes at 0xFFFF0.
    ASSERT_EQ(reads.size(), 17U);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(reads[i], (Command{kRead, static_cast<uint32_t>(0xFF000 + 255 * i), 255}));
    }
    EXPECT_EQ(reads[16], (Command{kRead, 0xFFFF0, 16}));
    EXPECT_THAT(Chip().mTargets, ::testing::Each(1)) << "write protect 0 goes out as target byte 1";

    // An empty read at the very end is allowed, since address plus size still equals the limit.
    EXPECT_TRUE(Flash().MultiRead(0x100000, 0).empty());
}

TEST_F(SpiFlashTest, ReadsOutsideTheFlashAreAssertions)
{
    // 0xFFFFF + 2 is one byte past the end of the flash.
    EXPECT_ASSERTION((void)Flash().MultiRead(0xFFFFF, 2), "address \\+ size <= FlashConstants::MaxAddress");
    // One byte more than the 255 that a single read may carry.
    EXPECT_ASSERTION((void)Flash().Read(0, 256), "data_length <= FlashConstants::MaxTranserSize");
    EXPECT_ASSERTION(Flash().ProgramPage(0, nullptr, 0), "data_length > 0");
    // 0x800 lies in the middle of a 4096-byte sector. The 0x1000 below starts a sector but not a
    // 32 KB block, whose addresses are multiples of 0x8000.
    EXPECT_ASSERTION(Flash().SectorErase(0x800), "Address must be at the beginning of a sector");
    EXPECT_ASSERTION(Flash().BlockErase32K(0x1000), "Address must be at the beginning of a 32KB block");
}

// A reply without bytes (or with more than asked) is a device failure, never
// an endless loop.
TEST_F(SpiFlashTest, AReadThatDeliversNothingFails)
{
    Chip().mEmptyReads = true;
    try {
        (void)Flash().MultiRead(0x1000, 300);
        FAIL() << "no exception";
    } catch (const DeviceError& error) {
        // The message names the first chunk, 255 of the 300 bytes, and not the whole request.
        EXPECT_EQ(error.message(), "SPI flash read at 0x1000 returned 0 bytes, expected 255");
    }
    // One read command in total: the driver gives up at once and does not retry.
    EXPECT_EQ(Chip().CommandsWith(kRead).size(), 1U);

    Chip().mEmptyReads = false;
    // Nine bytes for a request of eight, the opposite error to the empty reply.
    mBoard.QueueReply(221, MsoTesting::OkReply(Bytes(9)));
    EXPECT_THROW((void)Flash().MultiRead(0, 8), DeviceError);
    mBoard.QueueReply(221, MsoTesting::ErrorReply(kFirmwareNotReadyErrorCode, 0, "busy"));
    EXPECT_THROW((void)Flash().MultiRead(0, 8), DeviceError) << "a not-ready answer carries no flash data";
}

TEST_F(SpiFlashTest, MultiWriteSplitsAtPageBoundariesWithAWriteEnableEach)
{
    const Bytes data = Pattern(40);
    Flash().MultiWrite(0xFF0F0, data);
    // 0xFF0F0 is 16 bytes short of the page boundary at 0xFF100, so the 40 bytes split into 16 and
    // 24.
    EXPECT_THAT(Chip().CommandsWith(kProgram), ElementsAre(Command{kProgram, 0xFF0F0, 16}, Command{kProgram, 0xFF100, 24}));
    // The fake ignores a program without write enable: the data arrived.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), Chip().mMemory.begin() + 0xFF0F0));
}

TEST_F(SpiFlashTest, CypressImageTypeComesFromTheFirstEightBytes)
{
    // The signature, the control byte and the type byte must all fit. A set bit 0 in the third
    // byte rejects an otherwise valid firmware header, and the last byte tells firmware (0xB0)
    // from a boot record (0xB2).
    const struct {
        const char* name;
        Bytes head;
        CypressImageType type;
    } cases[] = {
        {"firmware", {'C', 'Y', 0x1C, 0xB0}, CypressImageType::Firmware},
        {"boot record", {'C', 'Y', 0x1C, 0xB2}, CypressImageType::BootFirmware},
        {"erased", {0xFF, 0xFF, 0xFF, 0xFF}, CypressImageType::Unknown},
        {"control bit 0 set", {'C', 'Y', 0x1D, 0xB0}, CypressImageType::Unknown},
        {"other type", {'C', 'Y', 0x1C, 0xB1}, CypressImageType::Unknown},
        {"no signature", {'C', 'X', 0x1C, 0xB0}, CypressImageType::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the first four of the eight bytes change from case to case.
        std::copy(c.head.begin(), c.head.end(), Chip().mMemory.begin());
        EXPECT_EQ(Flash().ReadCypressImageType(), c.type);
    }
}

TEST_F(SpiFlashTest, AssertLogIsTheRingFromItsStartIndex)
{
    // The ring takes 8184 bytes; with the eight trailer bytes it fills exactly two 4096-byte
    // sectors from 0xFD000.
    Bytes ring(8184);
    for (std::size_t i = 0; i < ring.size(); ++i) {
        ring[i] = static_cast<uint8_t>('a' + i % 26);
    }
    std::copy(ring.begin(), ring.end(), Chip().mMemory.begin() + 0xFD000);
    // Writes the trailer as two little-endian 32-bit words right after the ring, the second being
    // the index at which the log begins.
    const auto setTrailer = [&](uint32_t startIndex) {
        for (int i = 0; i < 4; ++i) {
            Chip().mMemory[0xFD000 + 8184 + i] = static_cast<uint8_t>(1234 >> (8 * i));
            Chip().mMemory[0xFD000 + 8188 + i] = static_cast<uint8_t>(startIndex >> (8 * i));
        }
    };
    const std::string stored(ring.begin(), ring.end());
    // The log runs from the start index to the end of the ring and then wraps: with 100 it is
    // bytes 100 to 8183 followed by 0 to 99. An index equal to the ring size counts as 0; anything
    // larger means there is no log.
    const struct {
        uint32_t startIndex;
        std::optional<std::string> log;
    } cases[] = {
        {8184, stored},
        {0, stored},
        {100, stored.substr(100) + stored.substr(0, 100)},
        {8185, std::nullopt},
        {0xFFFFFFFF, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startIndex);
        setTrailer(c.startIndex);
        EXPECT_EQ(Flash().RequestLastAssertLog(), c.log);
    }

    // Both sectors have to go, because the start index sits at the end of the second one. Once
    // erased it reads 0xFFFFFFFF, which is out of range.
    Flash().ClearAssertLog();
    EXPECT_THAT(Chip().CommandsWith(kSectorErase), ElementsAre(Command{kSectorErase, 0xFD000, 0},
                                                               Command{kSectorErase, 0xFE000, 0}));
    EXPECT_EQ(Flash().RequestLastAssertLog(), std::nullopt) << "an erased log has no start index in the ring";
}

TEST_F(SpiFlashTest, MetadataPageHoldsExactlyTheRecord)
{
    // The inner handler checks the result code and rethrows, so that EXPECT_THROW still sees the
    // exception type.
    EXPECT_THROW(
        {
            try {
                (void)Flash().ReadMetadata();
            } catch (const MetadataError& error) {
                EXPECT_EQ(error.Result(), MetadataResult::InvalidMagicToken);
                throw;
            }
        },
        MetadataError);

    MsoDeviceMetadataNullable metadata;
    metadata.mPodPartNumber = MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms;
    metadata.mBoardId = 42;
    metadata.mSerial = "7";
    Chip().mMemory[0xFF000 + 100] = 0x00;  // stale content beyond the record
    Flash().WriteMetadata(metadata);
    EXPECT_THAT(Chip().CommandsWith(kSectorErase), ElementsAre(Command{kSectorErase, 0xFF000, 0}));
    // Adding up the lengths keeps the check independent of how the record is split into program
    // commands.
    std::size_t programmed = 0;
    for (const Command& program : Chip().CommandsWith(kProgram)) {
        programmed += program.mLength;
    }
    EXPECT_EQ(programmed, 50U);
    // Programming NOR flash can only clear bits, so the planted 0x00 can return to 0xFF only
    // through the sector erase.
    EXPECT_EQ(Chip().mMemory[0xFF000 + 100], 0xFF) << "the rest of the page stays erased";
    EXPECT_EQ(Flash().ReadMetadata(), metadata);
}

// An image of 32,769 bytes: sectors 1 to 7 and one block erased, pages 16 to
// 128 programmed (the last with one byte), then the first sector; the bytes
// in the flash equal the image.
TEST_F(SpiFlashTest, WriteFirmwareProgramsTheBootRecordFirstAndTheFirstSectorLast)
{
    Testing::LogCapture log;
    const Bytes image = Pattern(32769);
    const std::vector<double> progress = WriteFirmware(image);

    EXPECT_TRUE(std::equal(image.begin(), image.end(), Chip().mMemory.begin()));
    EXPECT_EQ(Flash().ReadCypressImageType(), CypressImageType::Unknown) << "a pattern, not a boot image";

    std::vector<uint32_t> sectors;
    for (const Command& erase : Chip().CommandsWith(kSectorErase)) {
        sectors.push_back(erase.mAddress);
    }
    // Sector 0 is erased twice: first to make room for the boot record, and again at the end
    // before the real first sector goes in.
    EXPECT_THAT(sectors, ElementsAre(0, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000, 0));
    EXPECT_THAT(Chip().CommandsWith(kBlockErase), ElementsAre(Command{kBlockErase, 0x8000, 0}));

    const std::vector<Command> programs = Chip().CommandsWith(kProgram);
    // One boot record, 113 pages (16 to 128) and the 16 pages of the first sector.
    ASSERT_EQ(programs.size(), 1U + 113U + 16U);
    EXPECT_EQ(programs[0], (Command{kProgram, 0, 8})) << "the boot record";
    EXPECT_EQ(programs[1], (Command{kProgram, 16 * 256, 256}));
    // Page 128 starts at 0x8000 and holds only the last byte of the 32,769.
    EXPECT_EQ(programs[113], (Command{kProgram, 128 * 256, 1}));
    EXPECT_EQ(programs[114], (Command{kProgram, 0, 256}));
    EXPECT_EQ(programs.back(), (Command{kProgram, 15 * 256, 256}));

    // Three fixed steps, one value for each of the 113 pages and the final 1.0; the 16 pages of
    // the first sector report nothing of their own.
    ASSERT_EQ(progress.size(), 3U + 113U + 1U);
    EXPECT_THAT(std::vector<double>(progress.begin(), progress.begin() + 3), ElementsAre(0.01, 0.05, 0.1));
    // The image has 129 pages, the last one partly filled. Page 16 is the first to report, at
    // about 0.205, and page 128 reaches about 0.943.
    EXPECT_DOUBLE_EQ(progress[3], 0.1 + 0.85 * 16 / 129);
    EXPECT_DOUBLE_EQ(progress[115], 0.1 + 0.85 * 128 / 129);
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_THAT(log.Text(), HasSubstr("Finished \"Program first sector\""));
}

// A write that fails never leaves a bootable partial image and is never
// reported as done: until the rest of the image is known good, page 0 holds
// the boot record.
TEST_F(SpiFlashTest, AFailedFirmwareWriteIsNeverReportedAsDone)
{
    // 20,000 bytes span sectors 0 to 4, so the damaged byte at 0x2345 lies inside the image but
    // outside the first sector. Its verification fails while the boot record is still in place.
    // The byte at 0x10 is only checked after the first sector has replaced that record.
    const Bytes image = Pattern(20000);
    const struct {
        const char* name;
        std::function<void(MsoTesting::FakeSpiFlash&)> breakIt;
        const char* error;
        bool bootRecordKept;
    } cases[] = {
        // Stuck once the boot record is in and the first sector erase began.
        {"busy time-out", [](MsoTesting::FakeSpiFlash& chip) { chip.mStuckBusyAfter = 3; },
         "SPI flash still busy 1000 ms after a sector erase", true},
        {"corrupted read-back", [](MsoTesting::FakeSpiFlash& chip) { chip.mStuckByte = 0x2345; },
         "SPI flash verification failed at address 0x2345: wrote", true},
        {"empty replies", [](MsoTesting::FakeSpiFlash& chip) { chip.mEmptyReads = true; },
         "SPI flash read at 0x1000 returned 0 bytes, expected 255", true},
        {"corrupted first sector", [](MsoTesting::FakeSpiFlash& chip) { chip.mStuckByte = 0x10; },
         "SPI flash verification failed at address 0x10", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new chip for each case, so that no damage or content carries over from the one before.
        auto chip = std::make_shared<MsoTesting::FakeSpiFlash>();
        chip->mBusyReads = 2;
        c.breakIt(*chip);
        mBoard.SetSpiChip(chip);
        std::string error;
        const std::vector<double> progress = WriteFirmware(image, &error);
        EXPECT_THAT(error, HasSubstr(c.error));
        // Calling back() on an empty vector is undefined, so this has to stop the test first.
        ASSERT_FALSE(progress.empty());
        EXPECT_LT(progress.back(), 1.0) << "never reported as done";
        // Compares the start of the flash with the boot record itself, which tells whether the
        // first sector had already been replaced.
        EXPECT_EQ(std::equal(Resources::mso_boot_firmware.begin(), Resources::mso_boot_firmware.end(),
                             chip->mMemory.begin()),
                  c.bootRecordKept);
    }
}

TEST_F(SpiFlashTest, TheLargestImageEndsBelowTheMetadataBlock)
{
    // 0xF8000 is 31 blocks of 32 KB, the last starting at 0xF0000. One byte more would need the
    // block at 0xF8000, where the assert log (0xFD000) and the metadata (0xFF000) live.
    const std::vector<double> progress = WriteFirmware(Pattern(0xF8000));
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_EQ(Chip().CommandsWith(kBlockErase).back().mAddress, 0xF0000U);
    EXPECT_ASSERTION(WriteFirmware(Pattern(0xF8001)), "Firmware must not go into last block");
}

// The firmware image comes from "mso.img" in the firmware folder.
TEST(MsoFirmwareImageTest, FirmwareImageIsReadFromTheFirmwareFolder)
{
    Testing::TempDir folder;
    // Declared after the folder, so the variable is restored before the directory it points to is
    // removed.
    Testing::ScopedEnv path("VARNEL_FIRMWARE_PATH", folder.Path().string());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is read. Binary mode keeps the bytes unchanged.
    const auto write = [&](const Bytes& bytes) {
        std::ofstream(folder.Path() / "mso.img", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    // Returns an empty string when nothing is thrown, which then fails the substring check.
    const auto errorOf = [] {
        try {
            (void)GetMsoFirmwareImage();
        } catch (const DeviceError& error) {
            return error.message();
        }
        return std::string();
    };
    EXPECT_THAT(errorOf(), HasSubstr("could not be read")) << "a missing file fails the step that needs it";

    Bytes image{'C', 'Y', 0x1C, 0xB0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0};
    write(image);
    const MsoFirmwareImage firmware = GetMsoFirmwareImage();
    // The 20 bytes written above do not contain this version, so name and version are not taken
    // from the file's content.
    EXPECT_EQ(firmware.mName, "1.0.54");
    EXPECT_EQ(firmware.mVersion, (MsoFirmwareVersion{1, 0, 54}));
    EXPECT_EQ(Bytes(firmware.mData.begin(), firmware.mData.end()), image);
}

TEST(MsoFirmwareImageTest, FilesThatAreNoFirmwareImageAreRefused)
{
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"boot record", {'C', 'Y', 0x1C, 0xB2, 0, 0, 0, 0}},
        {"no signature", {'X', 'Y', 0x1C, 0xB0, 0, 0, 0, 0}},
        {"too large", [] {
             // One byte over the largest image. The header bytes are set as for firmware, so the
             // size is what sets this case apart.
             Bytes big(0xF8001, 0);
             big[0] = 'C';
             big[1] = 'Y';
             big[3] = 0xB0;
             return big;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::TempDir folder;
        Testing::ScopedEnv path("VARNEL_FIRMWARE_PATH", folder.Path().string());
        std::ofstream(folder.Path() / "mso.img", std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        EXPECT_THROW((void)GetMsoFirmwareImage(), DeviceError);
    }
}

} // namespace
} // namespace Varnel
