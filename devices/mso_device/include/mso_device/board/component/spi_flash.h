#pragma once

// The MSO main board's 1 MiB SPI flash, reached only through the firmware's
// SPI transfer (one flash command per transfer). It holds the USB
// controller's boot image from address 0, the firmware's assert log
// (0xFD000, two sectors) and the metadata page (0xFF000, the last sector,
// with the main-board record at its start).
//
// MsoSpiFlash holds only its transfer function; the flash is the state.
// Owned by MsoDeviceInterface; no lock: callers never run two flash
// operations on one instrument at once (the device core's interface mutex).
// Argument checks are assertions; device failures (a busy time-out, a read
// that delivers nothing, a firmware "not ready" answer, a read-back that
// differs) throw DeviceError; transfer failures pass through unchanged.

#include "mso_device/board/component/poll_clock.h"
#include "mso_device/board/mso_device_errors.h"
#include "mso_device/board/mso_device_metadata.h"
#include "mso_device/board/mso_firmware_records.h"

#include <gsl/span>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {

// Target of the firmware's SPI transfer: FlashWp (0) goes out as target byte
// 1, logged "Flash_WP"; any other value as target byte 0, logged "Flash_WE".
enum class WriteProtect : uint8_t { FlashWp = 0, FlashWe = 1 };

namespace FlashConstants {
inline constexpr uint32_t PageSize = 256;
inline constexpr uint32_t SectorSize = 4096;
inline constexpr uint32_t Block32Size = 32768;
inline constexpr uint32_t MaxAddress = 0x100000;
inline constexpr uint32_t MaxTranserSize = 255;
inline constexpr uint32_t MetadataAddress = 0xFF000;
inline constexpr uint32_t AssertLogAddress = 0xFD000;
inline constexpr uint32_t AssertLogSize = 8192;
} // namespace FlashConstants

// What the first 8 bytes of the flash say it boots.
enum class CypressImageType : uint8_t { BootFirmware = 0, Firmware = 1, Unknown = 2 };
inline constexpr uint32_t BOOTLOADER_IMAGE_SIZE_BYTES = 8;

// A firmware boot image to write: its name ("1.0.54"), its version, and the
// bytes, which it does not own.
struct MsoFirmwareImage {
    std::string mName;
    std::optional<MsoFirmwareVersion> mVersion;
    gsl::span<const uint8_t> mData;
};

namespace Resources {
// The USB boot loader's identity that the boot record announces.
inline constexpr uint16_t kMsoBootLoaderVendorId = 0xF5A0;
inline constexpr uint16_t kMsoBootLoaderProductId = 0x0B00;
// The 8-byte boot record that holds the first page while a firmware update
// runs: "CY", control byte 0x1C, image type 0xB2, then the vendor and
// product ids (little-endian).
inline constexpr std::array<uint8_t, 8> mso_boot_firmware{
    'C', 'Y', 0x1C, 0xB2,
    static_cast<uint8_t>(kMsoBootLoaderVendorId & 0xFF), static_cast<uint8_t>(kMsoBootLoaderVendorId >> 8),
    static_cast<uint8_t>(kMsoBootLoaderProductId & 0xFF), static_cast<uint8_t>(kMsoBootLoaderProductId >> 8)};
} // namespace Resources

class MsoSpiFlash {
public:
    // One firmware SPI transfer: the bytes to send, then `readCount` bytes
    // read back into the reply's payload.
    using TransferFunction =
        std::function<CmdResponse(WriteProtect target, gsl::span<const uint8_t> write, uint16_t readCount)>;
    using ProgressFunction = std::function<void(double)>;

    static constexpr std::chrono::milliseconds kPageProgramTimeout{1000};
    static constexpr std::chrono::milliseconds kSectorEraseTimeout{1000};
    static constexpr std::chrono::milliseconds kBlockEraseTimeout{4000};
    static constexpr std::chrono::milliseconds kChipEraseTimeout{35000};
    static constexpr std::chrono::microseconds kBusyPollInterval{500};

    explicit MsoSpiFlash(TransferFunction transfer);

    // Replaces the clock and pause of the busy polls.
    void SetPollClock(PollClock clock);

    // One read command (0x03) of at most 255 bytes inside the flash
    // (assertions); returns the reply, whose payload holds the bytes.
    CmdResponse Read(uint32_t address, uint16_t data_length);
    // `size` bytes from `address` (inside the flash, assertions), in reads
    // of at most 255 bytes. A reply without bytes, or with more than asked,
    // throws DeviceError.
    [[nodiscard]] std::vector<uint8_t> MultiRead(uint32_t address, uint32_t size);
    // Write enable, then one page program of 1 to 256 bytes (assertions;
    // the caller keeps them inside one page), then the busy wait (1 s).
    void ProgramPage(uint32_t address, const uint8_t* data, uint16_t data_length);
    // Programs `data` page by page without erasing (assertion: inside the
    // flash).
    void MultiWrite(uint32_t address, gsl::span<const uint8_t> data);
    // Erase a 4 KiB sector (1 s), a 32 KiB block (4 s) or the chip (35 s);
    // the address must start its unit (assertions).
    void SectorErase(uint32_t address);
    void BlockErase32K(uint32_t address);
    void ChipErase();

    [[nodiscard]] CypressImageType ReadCypressImageType();

    // The main-board record of the metadata page. A page without a valid
    // record throws MetadataError after the warning "Failed to serialize
    // metadata: {}".
    [[nodiscard]] MsoDeviceMetadataNullable ReadMetadata();
    [[nodiscard]] static MsoDeviceMetadataNullable ParseMetadata(gsl::span<const uint8_t> bytes);
    // Erases the metadata sector and programs exactly the record's bytes; a
    // record that does not encode throws MetadataError before the flash is
    // touched.
    void WriteMetadata(const MsoDeviceMetadataNullable& metadata);

    // The firmware's assert log (8184 characters, oldest first), or none
    // when its start index lies beyond the ring.
    [[nodiscard]] std::optional<std::string> RequestLastAssertLog();
    void ClearAssertLog();

    // Writes a boot image: boot record into page 0, erase, program all but
    // the first sector, read back and compare, then the first sector (read
    // back and compared too). `progress` (may be empty) sees 0.01, 0.05,
    // 0.1, one value per page programmed, then 1.0. An image that does not
    // end below 0xF8000 rounded up to 32 KiB is a programming error
    // (assertion), checked before the flash is touched. A failure before the
    // first sector is programmed leaves the boot record in page 0, so the
    // instrument comes up as its USB boot loader, never as a partial image.
    void WriteFirmware(const MsoFirmwareImage& image, ProgressFunction progress);

    // Polls the status register (at least once) until the busy bit clears:
    // true, or false once more than `timeout` passed.
    bool WaitWhileBusy(std::chrono::milliseconds timeout);

private:
    // One transfer; a firmware "not ready" answer throws DeviceError.
    CmdResponse Command(gsl::span<const uint8_t> bytes, uint16_t readCount);
    void WriteEnable();
    void WaitOrThrow(std::chrono::milliseconds timeout, const char* operation);
    // Throws DeviceError at the first byte of the flash that differs.
    void Verify(uint32_t address, gsl::span<const uint8_t> expected);

    TransferFunction mTransfer;
    PollClock mClock;
};

} // namespace Varnel
