/*
 * Drives one smart cable on one port of the device: probe thresholds, LED colour, flash pages and
 * the metadata kept in them. Small settings are single register writes. Flash work follows a
 * command pattern: page and command go into registers, contents pass through a page buffer, and a
 * register is polled until the cable has finished. The metadata calls sit on top of this and
 * serialise to or from the manufacturing page, whose index is asked from the cable before use.
 * Failures leave these methods as exceptions, so a caller has to be ready to catch them.
 */
#include "mso_device/instruments/mso_logic_analyzer_device_interface.h"

#include "mso_device/board/component/register_field.h"
#include "mso_device/records/mso_instrument_info.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace Varnel {

namespace {

namespace Reg = MsoSmartCableRegisters;
namespace Status = MsoSmartCableFlashStatus;
namespace Command = MsoSmartCableFlashCommand;

// Shared by reading and writing metadata, because one serialiser works in both directions; the
// message therefore says serialize when parsing failed as well.
[[noreturn]] void ThrowMetadataFailure(MetadataResult result)
{
    const std::string message = fmt::format("Failed to serialize metadata: {}", result);
    VARNEL_LOG_ERROR(Loggers::mso__sc, "{}", message);
    throw MsoSerializationError(message);
}

// Indexed by port number, with the bytes of a row in the order in which SetLedColor packs them.
constexpr std::array<std::array<uint8_t, 3>, kSmartCablePortCount> kPortLedColors = {{
    {0xFF, 0x2C, 0x00},
    {0x00, 0x80, 0x00},
    {0x00, 0x0A, 0x80},
    {0xC0, 0x00, 0x00},
    {0xC0, 0x00, 0x80},
}};

} // namespace

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<MsoFirmwareVersion>& SupportedSmartCableVersions()
{
    static const std::vector<MsoFirmwareVersion> kVersions = {{0, 5, 0}, {0, 6, 0}};
    return kVersions;
}

// An empty result means the version is supported; otherwise the text is ready to be shown or
// logged.
std::optional<std::string> SmartCableVersionError(MsoFirmwareVersion version)
{
    if (CheckFirmwareVersionInList(version, SupportedSmartCableVersions()) == FirmwareVersionRequirement::Supported) {
        return std::nullopt;
    }
    return fmt::format("Unsupported Logic Analyzer Version: {}.{}.{}", version.mMajor, version.mMinor, version.mPatch);
}

std::array<uint8_t, 3> SmartCablePortLedColor(uint8_t port)
{
    VARNEL_ASSERT(port < kPortLedColors.size(), "Invalid port number");
    return kPortLedColors[port];
}

// The device is kept as a bare pointer and used by every register access, so it must outlive this
// object.
MsoLogicAnalyzerDeviceInterface::MsoLogicAnalyzerDeviceInterface(MsoDeviceInterface* device, uint8_t port)
    : mDevice(device)
    , mPort(port)
{
    VARNEL_ASSERT(mDevice != nullptr);
}

uint32_t MsoLogicAnalyzerDeviceInterface::ReadRegister(SCRegister reg)
{
    uint32_t value = 0;
    mDevice->SmartCableReadRegisters(mPort, reg, 1, &value);
    return value;
}

void MsoLogicAnalyzerDeviceInterface::WriteRegister(SCRegister reg, uint32_t value)
{
    mDevice->SmartCableWriteRegisters(mPort, reg, 1, &value);
}

void MsoLogicAnalyzerDeviceInterface::WriteRegisters(SCRegister reg, gsl::span<const uint8_t> bytes)
{
    mDevice->SmartCableWritePdUvdm(mPort, reg, bytes);
}

void MsoLogicAnalyzerDeviceInterface::DigitalProbe_SetDacVoltage(uint32_t variant, double volts)
{
    VARNEL_LOG_DEBUG(Loggers::mso__sc, "Setting Smart Cable {} DAC voltage to {} V", mPort, volts);
    // Scaling comes before the clamp, so the limit applies to the voltage at the DAC and not to
    // the one requested.
    double x = variant < kDirectDacVariant ? volts * kDividedDacScale : volts;
    // Written so that NaN ends at 0 V as well.
    x = x > 0.0 ? std::min(x, kDacFullScaleVolts) : 0.0;
    // After the clamp the quotient lies between 0 and 1. Half of full scale gives half of
    // kDacMaxCode, rounded down.
    const auto code = static_cast<uint16_t>(std::trunc(x / kDacFullScaleVolts * kDacMaxCode));
    WriteRegister(Reg::kThreshold, std::min<uint32_t>(code, kDacMaxCode));
}

// Packs the selectors of the four channels into one word: the second ones go into fields 0 to 3,
// the first ones into fields 4 to 7. Channel 2 thus uses fields 2 and 6. The word goes to the same
// register that takes the DAC code of the other probe type.
void MsoLogicAnalyzerDeviceInterface::DiffDigitalProbe_SetConfiguration(
    const std::array<DiffDigitalProbeSelectors, 4>& channels)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < channels.size(); ++i) {
        Utilities::SetField(value, static_cast<uint8_t>(channels[i].second), i);
        Utilities::SetField(value, static_cast<uint8_t>(channels[i].first), 4 + i);
    }
    WriteRegister(Reg::kThreshold, value);
}

void MsoLogicAnalyzerDeviceInterface::SetLedColor(const std::array<uint8_t, 3>& rgb)
{
    // The first byte ends up lowest: {0xFF, 0x2C, 0x00} becomes 0x00002CFF. The casts make the
    // shifts work on unsigned 32-bit values.
    const uint32_t word = rgb[0] | (static_cast<uint32_t>(rgb[1]) << 8) | (static_cast<uint32_t>(rgb[2]) << 16);
    WriteRegister(Reg::kLedColorB, word);
    WriteRegister(Reg::kLedColorA, word);
}

// An index above the allowed maximum means the dedicated register gave no usable answer. The flash
// command register is then read instead, and only one known value is accepted from it, so an
// arbitrary leftover is not taken for a page number.
uint32_t MsoLogicAnalyzerDeviceInterface::GetManufacturingPageIndex()
{
    const uint32_t index = ReadRegister(Reg::kManufacturingPageIndex);
    if (index <= kMaxManufacturingPageIndex) {
        return index;
    }
    const uint32_t fallback = ReadRegister(Reg::kFlashPageCommand);
    if (fallback == kFallbackManufacturingPageIndex) {
        return fallback;
    }
    throw DeviceError(fmt::format("Invalid mfg page index, you may need to update the LA firmware: {} != {}",
                                  fallback, kFallbackManufacturingPageIndex));
}

std::vector<uint8_t> MsoLogicAnalyzerDeviceInterface::ReadFlashPage(uint32_t page, uint32_t size)
{
    VARNEL_ASSERT(size <= FlashPageSize, "size_bytes <= FlashPageSize");
    VARNEL_LOG_DEBUG(Loggers::mso__sc, "Reading flash page 0x{:0X} with size {}", page, size);
    std::vector<uint8_t> bytes(size, 0);
    const uint32_t command[2] = {page, 1};
    mDevice->SmartCableWriteRegisters(mPort, Reg::kFlashPageCommand, 2, command);
    // The buffer holds the requested page only after the cable has finished loading it, so the
    // wait must stand between the command and the transfer.
    WaitForFlashCacheRead();
    mDevice->SmartCableReadPdUvdm(mPort, Reg::kFlashPageBuffer, bytes);
    return bytes;
}

std::vector<uint8_t> MsoLogicAnalyzerDeviceInterface::ReadManufacturingFlashPage(uint32_t size)
{
    // The index is fetched before the command register is cleared, because the fallback reads it
    // from that very register. Clearing first would wipe the value.
    const uint32_t page = GetManufacturingPageIndex();
    WriteRegister(Reg::kFlashPageCommand, 0);
    return ReadFlashPage(page, size);
}

void MsoLogicAnalyzerDeviceInterface::WaitForFlashCacheRead()
{
    const PollClock& clock = mDevice->GetPollClock();
    for (uint32_t attempt = 0; attempt < kStatusPollAttempts; ++attempt) {
        const uint32_t status = ReadRegister(Reg::kFlashPageStatus);
        // While the busy bit is set the other bits are not looked at; the page index error is
        // judged once the cable is done. Sleeping between reads limits the wait to roughly the
        // attempt count times the interval, plus the time of the reads.
        if ((status & Status::kBusy) != 0) {
            clock.Sleep(kStatusPollInterval);
            continue;
        }
        if ((status & Status::kInvalidPageIndex) != 0) {
            throw DeviceError("Invalid flash page index");
        }
        return;
    }
    throw DeviceError("Timed out waiting for LA flash cache read");
}

void MsoLogicAnalyzerDeviceInterface::ErasePages(uint32_t page, uint32_t count)
{
    if (page > 0xFF) {
        throw DeviceError(fmt::format("Invalid erase page number {:#X}", page));
    }
    // Completion is seen as the parameter register returning to zero, so a count of zero would
    // look finished at once.
    if (count == 0) {
        throw DeviceError(fmt::format("Invalid erase page count {:#X}", count));
    }
    // The guard fills the upper half of the word and the page the lower half; the check above
    // keeps the page within its low byte.
    const uint32_t command = (kEraseGuard << 16) | page;
    // The erase command is issued twice, first with parameter 1 and then with the real count. In
    // both rounds the parameter is written before the command and the wait follows, so the second
    // round does not overlap the first.
    WriteRegister(Reg::kEraseParameter, 1);
    WriteRegister(Reg::kEraseCommand, command);
    WaitForEraseDone();
    WriteRegister(Reg::kEraseParameter, count);
    WriteRegister(Reg::kEraseCommand, command);
    WaitForEraseDone();
    // After the wait the command register is read back as the result, with zero meaning success.
    const uint32_t result = ReadRegister(Reg::kEraseCommand);
    if (result != 0) {
        throw DeviceError(fmt::format("Flash page erase: error {:#X}", result));
    }
}

void MsoLogicAnalyzerDeviceInterface::WaitForEraseDone()
{
    const PollClock& clock = mDevice->GetPollClock();
    const PollClock::TimePoint start = clock.Now();
    while (ReadRegister(Reg::kEraseParameter) != 0) {
        // The time limit is looked at only after a read that was not yet zero, so an erase found
        // finished counts as success even if it is noticed late.
        if (clock.Now() - start > kEraseTimeout) {
            throw DeviceError("Timed out waiting for LA flash page erase");
        }
    }
}

void MsoLogicAnalyzerDeviceInterface::WriteFlashPage(uint32_t page, gsl::span<const uint8_t> data, bool erase_page,
                                                     bool flag2)
{
    // A write without erase must be a multiple of PDO_SIZE, since padding would change bytes
    // behind the data. With erase the page is filled up below anyway.
    VARNEL_ASSERT(!(!erase_page && (data.size_bytes() % PDO_SIZE != 0)),
                  "WritePdUvdm will zero-pad this write, possibly unintentionally overwriting data.");
    if (data.size_bytes() > FlashPageSize) {
        throw DeviceError(fmt::format("Invalid page size {:#X}", data.size_bytes()));
    }
    bool full = data.size_bytes() == FlashPageSize;
    std::vector<uint8_t> padded;
    // An erasing write is extended to a full page with 0xFF. With 100 bytes of data, the remaining
    // FlashPageSize - 100 bytes are filler. The vector is declared outside this block because the
    // span points into it until the transfer is done.
    if (erase_page && !full) {
        padded.assign(FlashPageSize, 0xFF);
        std::copy(data.begin(), data.end(), padded.begin());
        data = padded;
        full = true;
    }
    const uint32_t commandWord = (full ? Command::kFullPage : 0) | (erase_page ? 0 : Command::kNoErase);
    const uint32_t command[3] = {page, flag2 ? 1U : 0U, commandWord};
    mDevice->SmartCableWriteRegisters(mPort, Reg::kFlashPageCommand, 3, command);
    mDevice->SmartCableWritePdUvdm(mPort, Reg::kFlashPageBuffer, data);
    // Only a partial write without erase gets here, as erasing writes were extended to a full
    // page. It needs an explicit commit after its data is in the buffer.
    if (!full) {
        WriteRegister(Reg::kFlashPageStatus, commandWord | Command::kCommit);
    }

    const PollClock& clock = mDevice->GetPollClock();
    for (uint32_t attempt = 0; attempt < kStatusPollAttempts; ++attempt) {
        const uint32_t status = ReadRegister(Reg::kFlashPageStatus);
        // Error bits are examined before the busy bit, so a failed erase or commit ends the wait
        // immediately, whereas the page index bit counts only after busy has cleared.
        if ((status & Status::kEraseError) != 0) {
            throw DeviceError(fmt::format("Flash page erase error {:#X}", status));
        }
        if ((status & Status::kCommitError) != 0) {
            throw DeviceError(fmt::format("Flash page commit error {:#X}", status));
        }
        if ((status & Status::kBusy) != 0) {
            clock.Sleep(kStatusPollInterval);
            continue;
        }
        if ((status & Status::kInvalidPageIndex) != 0) {
            throw DeviceError(fmt::format("Invalid flash page index {}, status {:#X}", page, status));
        }
        return;
    }
    throw DeviceError("Timed out waiting for LA flash cache commit");
}

void MsoLogicAnalyzerDeviceInterface::EraseAndWriteManufacturingFlashPage(gsl::span<const uint8_t> data)
{
    uint32_t page = GetManufacturingPageIndex();
    VARNEL_LOG_DEBUG(Loggers::mso__sc, "Writing flash page");
    WriteFlashPage(page, data, true, false);
    VARNEL_LOG_DEBUG(Loggers::mso__sc, "Flash page written, reading back for validation");
    // The index is looked up again, and before the command register is cleared, since the fallback
    // depends on that register.
    page = GetManufacturingPageIndex();
    WriteRegister(Reg::kFlashPageCommand, 0);
    const std::vector<uint8_t> back = ReadFlashPage(page, FlashPageSize);
    // A full page is read but only the bytes that were passed in are compared; the filler behind
    // them is not verified. The size test keeps the comparison from running past the end.
    if (back.size() < data.size() || !std::equal(data.begin(), data.end(), back.begin())) {
        throw DeviceError("Manufacturing flash page verification failed");
    }
    VARNEL_LOG_DEBUG(Loggers::mso__sc, "Flash page validated");
}

MsoLaSmartCableMetadata MsoLogicAnalyzerDeviceInterface::ReadMetadata()
{
    const std::vector<uint8_t> bytes = ReadManufacturingFlashPage(MsoLaSmartCableMetadata::SizeBytes);
    ByteBuffer bb = ReadByteBuffer(bytes);
    MsoLaSmartCableMetadata metadata;
    const MetadataResult result = SerializeMsoLaSmartCableMetadata(&bb, &metadata);
    if (result != MetadataResult::Success) {
        ThrowMetadataFailure(result);
    }
    return metadata;
}

void MsoLogicAnalyzerDeviceInterface::WriteMetadata(const MsoLaSmartCableMetadata& metadata)
{
    std::vector<uint8_t> buffer(4096);
    ByteBuffer bb = WriteByteBuffer(buffer);
    // The serialiser takes a pointer to mutable metadata because it also parses, so it is given a
    // copy and the caller's object stays constant.
    MsoLaSmartCableMetadata copy = metadata;
    const MetadataResult result = SerializeMsoLaSmartCableMetadata(&bb, &copy);
    if (result != MetadataResult::Success) {
        ThrowMetadataFailure(result);
    }
    VARNEL_LOG_DEBUG(Loggers::mso__sc, "Writing metadata");
    // Only the bytes up to the write position are passed on, and WriteFlashPage fills the rest of
    // the page.
    EraseAndWriteManufacturingFlashPage(gsl::span<const uint8_t>(buffer.data(), bb.position));
}

} // namespace Varnel
