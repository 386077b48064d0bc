/*
 * Reads, erases and programs a SPI NOR flash holding firmware, device metadata and an assert log.
 * Every operation ends in one command helper that throws if the channel reports an error. Erases
 * and page programs follow the same order: write enable, command, then polling the busy bit until
 * it clears or a timeout throws. Larger reads and writes are split into transfers and pages on top
 * of that. Programming does not erase, so callers must erase first, and the firmware update orders
 * its steps so that a boot image occupies page 0 while the rest is replaced.
 */
#include "mso_device/board/component/spi_flash.h"

#include "board/little_endian.h"

#include "base_device/device_error.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace Varnel {

namespace {

constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kReadData = 0x03;
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kSectorErase = 0x20;
constexpr uint8_t kBlockErase32K = 0x52;
constexpr uint8_t kChipErase = 0xC7;
constexpr uint8_t kBusyBit = 0x01;

// The last eight bytes of the log area hold two 32-bit words, a time and a start index; the text
// ring fills the rest.
constexpr uint32_t kAssertLogRingSize = FlashConstants::AssertLogSize - 8;
constexpr uint32_t kFirstSectorPages = FlashConstants::SectorSize / FlashConstants::PageSize;

// Builds the opcode followed by a 24-bit address, highest byte first: opcode 0x03 and address
// 0x012345 give 03 01 23 45. Address bits above 23 are dropped.
std::array<uint8_t, 4> AddressCommand(uint8_t opcode, uint32_t address)
{
    return {opcode, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address)};
}

double SecondsBetween(PollClock::TimePoint start, PollClock::TimePoint end)
{
    return std::chrono::duration<double>(end - start).count();
}

// Runs one step of the firmware write between "Starting" and "Finished" lines.
template <typename Step>
void TimeThis(const PollClock& clock, const char* name, Step step)
{
    VARNEL_LOG_INFO(Loggers::mso, "Starting \"{}\"", name);
    const PollClock::TimePoint start = clock.Now();
    // If the step throws, the exception passes straight through and no "Finished" line is logged.
    step();
    VARNEL_LOG_INFO(Loggers::mso, "Finished \"{}\", took {}s", name, SecondsBetween(start, clock.Now()));
}

} // namespace

MsoSpiFlash::MsoSpiFlash(TransferFunction transfer)
    : mTransfer(std::move(transfer))
{
}

void MsoSpiFlash::SetPollClock(PollClock clock)
{
    mClock = std::move(clock);
}

// Callers need not check the error field, because a response that comes back has been accepted.
// The command must hold at least its opcode, since bytes[0] is used in the error message.
CmdResponse MsoSpiFlash::Command(gsl::span<const uint8_t> bytes, uint16_t readCount)
{
    CmdResponse response = mTransfer(WriteProtect::FlashWp, bytes, readCount);
    if (response.error != 0) {
        // The only error answer the channel hands back is "not ready"; its
        // payload is no flash data.
        throw DeviceError(fmt::format("SPI flash command {:#04x} was not accepted: firmware not ready", bytes[0]));
    }
    return response;
}

// NOR flash drops its write-enable latch after each program or erase, so this must come before
// every one of them, not once per batch.
void MsoSpiFlash::WriteEnable()
{
    const std::array<uint8_t, 1> command{kWriteEnable};
    Command(command, 0);
}

// Returns false on timeout and leaves the reaction to the caller. The status is read before the
// time is checked, so even a zero timeout gets one poll.
bool MsoSpiFlash::WaitWhileBusy(std::chrono::milliseconds timeout)
{
    const PollClock::TimePoint start = mClock.Now();
    const std::array<uint8_t, 1> command{kReadStatus};
    while (true) {
        const CmdResponse response = Command(command, 1);
        // An empty answer counts as still busy, so payload[0] is looked at only when a byte
        // arrived.
        if (response.length >= 1 && (response.payload[0] & kBusyBit) == 0) {
            return true;
        }
        if (mClock.Now() - start > timeout) {
            return false;
        }
        mClock.Sleep(kBusyPollInterval);
    }
}

void MsoSpiFlash::WaitOrThrow(std::chrono::milliseconds timeout, const char* operation)
{
    if (!WaitWhileBusy(timeout)) {
        const std::string message =
            fmt::format("SPI flash still busy {} ms after {}", timeout.count(), operation);
        VARNEL_LOG_ERROR(Loggers::mso, "{}", message);
        throw DeviceError(message);
    }
}

// A single transfer, which may return fewer bytes than asked; MultiRead deals with that. The range
// may end exactly at MaxAddress.
CmdResponse MsoSpiFlash::Read(uint32_t address, uint16_t data_length)
{
    VARNEL_ASSERT(data_length <= FlashConstants::MaxTranserSize);
    VARNEL_ASSERT(address <= FlashConstants::MaxAddress);
    VARNEL_ASSERT(address + data_length <= FlashConstants::MaxAddress);
    return Command(AddressCommand(kReadData, address), data_length);
}

// Joins as many transfers as needed. A short answer is accepted and the next read goes on from
// there: if 100 bytes are asked for and 60 arrive, the next starts 60 further on for the remaining
// 40. Size zero sends no command and returns an empty vector.
std::vector<uint8_t> MsoSpiFlash::MultiRead(uint32_t address, uint32_t size)
{
    VARNEL_ASSERT(address <= FlashConstants::MaxAddress);
    VARNEL_ASSERT(address + size <= FlashConstants::MaxAddress);
    std::vector<uint8_t> data;
    data.reserve(size);
    uint32_t remaining = size;
    while (remaining > 0) {
        const auto asked = static_cast<uint16_t>(std::min(remaining, FlashConstants::MaxTranserSize));
        const CmdResponse response = Read(address, asked);
        // A zero length would keep the loop running without progress, and one above the request
        // would make remaining wrap below zero.
        if (response.length == 0 || response.length > asked) {
            const std::string message = fmt::format(
                "SPI flash read at {:#x} returned {} bytes, expected {}", address, response.length, asked);
            VARNEL_LOG_ERROR(Loggers::mso, "{}", message);
            throw DeviceError(message);
        }
        const gsl::span<const uint8_t> payload = response.Payload();
        data.insert(data.end(), payload.begin(), payload.end());
        address += response.length;
        remaining -= response.length;
    }
    return data;
}

// The range must stay within one page, since a NOR page program that passes the page end wraps to
// the page's start. It must also be erased already, because programming can only turn 1 bits into
// 0.
void MsoSpiFlash::ProgramPage(uint32_t address, const uint8_t* data, uint16_t data_length)
{
    VARNEL_ASSERT(data_length > 0);
    VARNEL_ASSERT(data_length <= FlashConstants::PageSize);
    WriteEnable();
    // Opcode, address and data have to travel as one command, so they are joined in one buffer.
    std::vector<uint8_t> command(4 + data_length);
    const auto header = AddressCommand(kPageProgram, address);
    std::copy(header.begin(), header.end(), command.begin());
    std::copy_n(data, data_length, command.begin() + 4);
    Command(command, 0);
    WaitOrThrow(kPageProgramTimeout, "a page program");
}

// Cuts the data at page boundaries. With 256-byte pages, 300 bytes at 0x1F0 become writes of 16,
// 256 and 28 bytes. The area must have been erased beforehand, and empty data writes nothing.
void MsoSpiFlash::MultiWrite(uint32_t address, gsl::span<const uint8_t> data)
{
    const uint32_t end_address = address + static_cast<uint32_t>(data.size());
    VARNEL_ASSERT(end_address <= FlashConstants::MaxAddress);
    std::size_t offset = 0;
    while (offset < data.size()) {
        const uint32_t pageAddress = address + static_cast<uint32_t>(offset);
        // The distance is at least 1 and at most a full page, so each pass makes progress and only
        // the first can start inside a page.
        const std::size_t toPageEnd = FlashConstants::PageSize - pageAddress % FlashConstants::PageSize;
        const auto count = static_cast<uint16_t>(std::min(toPageEnd, data.size() - offset));
        ProgramPage(pageAddress, data.data() + offset, count);
        offset += count;
    }
}

void MsoSpiFlash::SectorErase(uint32_t address)
{
    // The chip erases the whole sector containing the address, so an unaligned one would wipe data
    // in front of it.
    VARNEL_ASSERT(address % FlashConstants::SectorSize == 0, "Address must be at the beginning of a sector");
    VARNEL_LOG_INFO(Loggers::mso, "[SPI Flash] SectorErase(address={})", address);
    WriteEnable();
    Command(AddressCommand(kSectorErase, address), 0);
    WaitOrThrow(kSectorEraseTimeout, "a sector erase");
}

void MsoSpiFlash::BlockErase32K(uint32_t address)
{
    VARNEL_ASSERT(address % FlashConstants::Block32Size == 0, "Address must be at the beginning of a 32KB block");
    VARNEL_LOG_INFO(Loggers::mso, "[SPI Flash] BlockErase32(address={})", address);
    WriteEnable();
    Command(AddressCommand(kBlockErase32K, address), 0);
    WaitOrThrow(kBlockEraseTimeout, "a block erase");
}

// Takes no address and wipes everything, including the metadata and the assert log.
void MsoSpiFlash::ChipErase()
{
    VARNEL_LOG_INFO(Loggers::mso, "[SPI Flash] ChipErase");
    WriteEnable();
    const std::array<uint8_t, 1> command{kChipErase};
    Command(command, 0);
    WaitOrThrow(kChipEraseTimeout, "a chip erase");
}

// Identifies the image at address 0 by its first four bytes: 'C', 'Y', a byte with bit 0 clear,
// then the type. For example, 43 59 1C B0 is Firmware and the same with B2 is BootFirmware. Erased
// flash reads as FF and gives Unknown.
CypressImageType MsoSpiFlash::ReadCypressImageType()
{
    const std::vector<uint8_t> data = MultiRead(0, BOOTLOADER_IMAGE_SIZE_BYTES);
    VARNEL_ASSERT(data.size() == BOOTLOADER_IMAGE_SIZE_BYTES);
    if (data[0] != 'C' || data[1] != 'Y' || (data[2] & 0x01) != 0) {
        return CypressImageType::Unknown;
    }
    switch (data[3]) {
    case 0xB0:
        return CypressImageType::Firmware;
    case 0xB2:
        return CypressImageType::BootFirmware;
    default:
        return CypressImageType::Unknown;
    }
}

MsoDeviceMetadataNullable MsoSpiFlash::ReadMetadata()
{
    // The record's length is not known in advance, so the whole sector is read and the parser
    // takes what it needs.
    const std::vector<uint8_t> bytes = MultiRead(FlashConstants::MetadataAddress, FlashConstants::SectorSize);
    return ParseMetadata(bytes);
}

MsoDeviceMetadataNullable MsoSpiFlash::ParseMetadata(gsl::span<const uint8_t> bytes)
{
    MsoDeviceMetadataNullable metadata;
    metadata.mPodPartNumber = std::nullopt;
    metadata.mSerial.clear();
    ByteBuffer bb = ReadByteBuffer(bytes);
    // The same routine serves both directions; the buffer made by ReadByteBuffer or
    // WriteByteBuffer decides whether it fills the record or the bytes. Any result but Success
    // becomes a MetadataError.
    const MetadataResult result = SerializeMsoDeviceMetadata(&bb, &metadata);
    if (result != MetadataResult::Success) {
        VARNEL_LOG_WARN(Loggers::mso, "Failed to serialize metadata: {}", result);
        throw MetadataError(result);
    }
    return metadata;
}

// The record is serialized in memory before the erase, so a serialization failure throws while the
// stored metadata is still intact.
void MsoSpiFlash::WriteMetadata(const MsoDeviceMetadataNullable& metadata)
{
    VARNEL_LOG_INFO(Loggers::mso, "Writing metadata");
    std::vector<uint8_t> buffer(FlashConstants::SectorSize);
    ByteBuffer bb = WriteByteBuffer(buffer);
    // The serializer takes a pointer it may write through, so it gets a copy instead of the
    // caller's const object.
    MsoDeviceMetadataNullable record = metadata;
    const MetadataResult result = SerializeMsoDeviceMetadata(&bb, &record);
    if (result != MetadataResult::Success) {
        VARNEL_LOG_WARN(Loggers::mso, "Failed to serialize metadata: {}", result);
        throw MetadataError(result);
    }
    VARNEL_LOG_INFO(Loggers::mso, "{:x} {:x} {:x} {:x}", buffer[0], buffer[1], buffer[2], buffer[3]);
    SectorErase(FlashConstants::MetadataAddress);
    // Only the bytes the serializer produced are programmed; the rest of the sector stays erased.
    MultiWrite(FlashConstants::MetadataAddress, gsl::span<const uint8_t>(buffer.data(), bb.position));
}

// Unrolls the ring into text that runs from the start index to the end of the ring and then from
// its beginning up to the index. With index 100, byte 100 comes first and byte 99 last.
std::optional<std::string> MsoSpiFlash::RequestLastAssertLog()
{
    const std::vector<uint8_t> data = MultiRead(FlashConstants::AssertLogAddress, FlashConstants::AssertLogSize);
    VARNEL_LOG_INFO(Loggers::mso, "data size: {}", data.size());
    const uint32_t last_log_msg_ms = MsoBytes::LoadUint32(data.data() + kAssertLogRingSize);
    const uint32_t log_start_index = MsoBytes::LoadUint32(data.data() + kAssertLogRingSize + 4);
    VARNEL_LOG_INFO(Loggers::mso, "Last assert log: last_log_msg_ms={}, log_start_index={}", last_log_msg_ms,
                    log_start_index);
    // An erased footer reads as 0xFFFFFFFF and is turned away here. An index equal to the ring
    // size is accepted: the first append is then empty and the second copies the whole ring.
    if (log_start_index > kAssertLogRingSize) {
        VARNEL_LOG_CRITICAL(Loggers::mso, "Last assert log start index is too large, ignoring: {}", log_start_index);
        return std::nullopt;
    }
    std::string log;
    log.reserve(kAssertLogRingSize);
    log.append(data.begin() + log_start_index, data.begin() + kAssertLogRingSize);
    log.append(data.begin(), data.begin() + log_start_index);
    return log;
}

void MsoSpiFlash::ClearAssertLog()
{
    SectorErase(FlashConstants::AssertLogAddress);
    SectorErase(FlashConstants::AssertLogAddress + FlashConstants::SectorSize);
}

// Reads the range back and throws at the first differing byte, naming its address and both values.
// The read returns as many bytes as expected holds, which the three-iterator mismatch relies on.
void MsoSpiFlash::Verify(uint32_t address, gsl::span<const uint8_t> expected)
{
    const std::vector<uint8_t> actual = MultiRead(address, static_cast<uint32_t>(expected.size()));
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin());
    if (mismatch.first != expected.end()) {
        const auto offset = static_cast<uint32_t>(mismatch.first - expected.begin());
        const std::string message =
            fmt::format("SPI flash verification failed at address {:#x}: wrote {:#04x}, read {:#04x}",
                        address + offset, *mismatch.first, *mismatch.second);
        VARNEL_LOG_ERROR(Loggers::mso, "{}", message);
        throw DeviceError(message);
    }
}

// Works in four timed steps: boot image into page 0, erase the remaining area, program and verify
// everything past the first sector, then replace the first sector. A run that stops between the
// first and last steps therefore still has the boot image at address 0. Failures surface as
// exceptions, and progress reaches 1.0 only after the final verification.
void MsoSpiFlash::WriteFirmware(const MsoFirmwareImage& image, ProgressFunction progress)
{
    if (!progress) {
        // An empty callback becomes a no-op so the steps can report without testing it.
        progress = [](double) {};
    }
    const gsl::span<const uint8_t> fw = image.mData;
    const auto size = static_cast<uint32_t>(fw.size_bytes());
    VARNEL_ASSERT(fw.size_bytes() < FlashConstants::MetadataAddress, "Firmware must fit in region before metadata");
    VARNEL_ASSERT(Resources::mso_boot_firmware.size() <= FlashConstants::PageSize,
                  "Boot firmware must fit in 1 page (256 bytes)");
    // Rounds the size up to whole 32 KB blocks: 100,000 bytes need four blocks, ending at 131,072.
    const uint32_t end_address =
        (size + FlashConstants::Block32Size - 1) / FlashConstants::Block32Size * FlashConstants::Block32Size;
    // Checked before the flash is touched, so a refused image never leaves
    // the boot record behind.
    VARNEL_ASSERT(end_address < FlashConstants::MetadataAddress,
                  "Firmware must not go into last block that metadata resides in. If this happens, add support for "
                  "doing a more granular erase.");

    const PollClock::TimePoint start = mClock.Now();
    VARNEL_LOG_INFO(Loggers::mso, "Writing Firmware {}", image.mName);
    progress(0.01);

    TimeThis(mClock, "Program first page", [&] {
        SectorErase(0);
        ProgramPage(0, Resources::mso_boot_firmware.data(),
                    static_cast<uint16_t>(Resources::mso_boot_firmware.size()));
    });
    progress(0.05);

    TimeThis(mClock, "Erase blocks", [&] {
        // The first 32 KB go sector by sector, starting at the second, because a block erase at
        // address 0 would take the boot image with it.
        for (uint32_t sector = FlashConstants::SectorSize; sector < FlashConstants::Block32Size;
             sector += FlashConstants::SectorSize) {
            SectorErase(sector);
        }
        for (uint32_t block = FlashConstants::Block32Size; block < end_address; block += FlashConstants::Block32Size) {
            BlockErase32K(block);
        }
    });
    progress(0.1);

    // Rounds up so a partial last page counts: with 256-byte pages, 1000 bytes make four pages and
    // the last holds 232 bytes.
    const uint32_t pageCount = (size + FlashConstants::PageSize - 1) / FlashConstants::PageSize;
    // The page must be below pageCount, otherwise size - offset wraps around.
    const auto programPage = [&](uint32_t page) {
        const uint32_t offset = page * FlashConstants::PageSize;
        const auto count = static_cast<uint16_t>(std::min(FlashConstants::PageSize, size - offset));
        ProgramPage(offset, fw.data() + offset, count);
    };
    TimeThis(mClock, "Program firmware", [&] {
        for (uint32_t page = kFirstSectorPages; page < pageCount; ++page) {
            programPage(page);
            // Multiplying by 0.85 first keeps the arithmetic in floating point. Page 500 of 1000
            // reports 0.525, and the cap leaves room for the first-sector step.
            progress(std::min(0.95, 0.1 + 0.85 * page / pageCount));
        }
        // The boot record stays in page 0 until the rest is known good.
        if (size > FlashConstants::SectorSize) {
            // The size guard is needed because a subspan offset beyond the end breaks the span's
            // contract.
            Verify(FlashConstants::SectorSize, fw.subspan(FlashConstants::SectorSize));
        }
    });

    TimeThis(mClock, "Program first sector", [&] {
        // Page 0 holds the boot image by now, so the sector has to be erased before the firmware's
        // own first pages can be programmed.
        SectorErase(0);
        // An image shorter than one sector has fewer pages than the sector, hence the smaller of
        // the two counts; the verification below is limited in the same way.
        for (uint32_t page = 0; page < std::min(kFirstSectorPages, pageCount); ++page) {
            programPage(page);
        }
        Verify(0, fw.first(std::min(size, FlashConstants::SectorSize)));
    });

    progress(1.0);
    VARNEL_LOG_INFO(Loggers::mso, "[SPI Flash] Finished programming flash, took {}s",
                    SecondsBetween(start, mClock.Now()));
}

} // namespace Varnel
