/*
 * Reads and writes byte ranges of an I2C EEPROM by splitting them into transfers that each begin
 * with a two-byte address. Writes are cut at page boundaries and followed by a wait on the poll
 * clock, while reads are cut only by a maximum chunk size. An empty span causes no transfer.
 */
#include "mso_device/board/component/eeprom_at24c64d.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace Varnel {

namespace {

std::array<uint8_t, 2> AddressBytes(unsigned int address)
{
    // High byte first, with the address cut to 13 bits: 0x1234 is sent as 0x12, 0x34.
    return {static_cast<uint8_t>((address >> 8) & 0x1F), static_cast<uint8_t>(address & 0xFF)};
}

} // namespace

Eeprom_AT24C64D::Eeprom_AT24C64D(I2cTransferFunction transfer)
    : mTransfer(std::move(transfer))
{
}

void Eeprom_AT24C64D::SetPollClock(PollClock clock)
{
    mClock = std::move(clock);
}

void Eeprom_AT24C64D::Write(unsigned int begin_address, gsl::span<const unsigned char> data)
{
    VARNEL_ASSERT(begin_address + data.size() <= EepromSize);
    std::size_t offset = 0;
    while (offset < data.size()) {
        const unsigned int address = begin_address + static_cast<unsigned int>(offset);
        // A page write that ran past the page end would wrap to the start of that page. The
        // distance is at least 1, so each pass advances; an address 3 bytes short of a boundary
        // sends at most 3 bytes.
        const std::size_t toPageEnd = PageSizeBytes - address % PageSizeBytes;
        const std::size_t byte_count = std::min(toPageEnd, data.size() - offset);
        VARNEL_ASSERT(byte_count <= PageSizeBytes);
        std::vector<uint8_t> bytes;
        bytes.reserve(byte_count + 2);
        const auto addressBytes = AddressBytes(address);
        bytes.insert(bytes.end(), addressBytes.begin(), addressBytes.end());
        bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                     data.begin() + static_cast<std::ptrdiff_t>(offset + byte_count));
        mTransfer(bytes, {});
        // The chip programs its cells after the transfer ends, so the last page waits too, on
        // behalf of the next call.
        mClock.Sleep(kWriteCycle);
        offset += byte_count;
    }
}

void Eeprom_AT24C64D::Read(unsigned int begin_address, gsl::span<unsigned char> out)
{
    std::size_t offset = 0;
    while (offset < out.size()) {
        const std::size_t count = std::min<std::size_t>(kReadChunkBytes, out.size() - offset);
        // Each chunk sends its own address and so does not depend on where the previous read left
        // the chip's address counter.
        const auto addressBytes = AddressBytes(begin_address + static_cast<unsigned int>(offset));
        mTransfer(addressBytes, out.subspan(offset, count));
        offset += count;
    }
}

} // namespace Varnel
