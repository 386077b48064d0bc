/*
 * Simulates a smart cable's registers and paged flash in memory. Write and Read give a few
 * register addresses special behaviour and keep the others in a map. Page data passes through one
 * window buffer: a read command fills it from the page, a write command resets it to 0xFF, and
 * Commit merges it into the stored page. A page write therefore needs the command first, then the
 * window data, then the commit bit or, with the full-page flag, the window's last word. The plug
 * functions edit the board's port state instead.
 */
#include "mso_device_testing/fake_smart_cable.h"

#include "mso_device_testing/fake_mso_board.h"

#include <algorithm>

namespace Varnel::MsoTesting {

namespace {

constexpr uint16_t kThreshold = 0x0008;
constexpr uint16_t kLedColor = 0x000B;
constexpr uint16_t kEraseParameter = 0x2007;
constexpr uint16_t kEraseCommand = 0x2008;
constexpr uint16_t kManufacturingPageIndex = 0x2B04;
constexpr uint16_t kPageCommand = 0x2FF1;
constexpr uint16_t kPageStatus = 0x2FF3;
constexpr uint16_t kWindowBegin = 0x3000;
constexpr uint16_t kWindowEnd = 0x3200;
// The cable firmware's erase guard (bits 31-16 of an erase command).
constexpr uint32_t kEraseGuard = 0x5AA5;
constexpr uint32_t kBusy = 1U << 0;
constexpr uint32_t kInvalidPage = 1U << 19;
constexpr uint32_t kCommitBit = 1U << 0;
constexpr uint32_t kFullPageBit = 1U << 1;
constexpr uint32_t kNoEraseBit = 1U << 3;

bool InWindow(uint16_t reg)
{
    return reg >= kWindowBegin && reg < kWindowEnd;
}

uint16_t NextInWindow(uint16_t reg)
{
    // The window is circular: 0x31FF is followed by 0x3000.
    return reg + 1 == kWindowEnd ? kWindowBegin : static_cast<uint16_t>(reg + 1);
}

// The state entry's index on the wire: ports 0 to 3 are reversed.
std::size_t WireIndex(uint8_t firmwarePort)
{
    // Port 1 is found in entry 2, while port 4 stays in entry 4.
    return firmwarePort < 4 ? 3U - firmwarePort : firmwarePort;
}

} // namespace

FakeSmartCable::FakeSmartCable()
    : mBuffer(kPageSize, 0xFF)
{
    mRegisters[kManufacturingPageIndex] = kDefaultManufacturingPage;
    // This value serves as the page number in SetManufacturingRecord when the index register holds
    // no usable page.
    mRegisters[kPageCommand] = 255;
}

void FakeSmartCable::Write(uint16_t reg, const std::vector<uint32_t>& values)
{
    if (values.empty()) {
        return;
    }
    // The number of values tells the page commands apart: two start a page read, three a page
    // write.
    if (reg == kPageCommand && values.size() == 2) {
        StartCommand();
        mPageReads.push_back(values[0]);
        mInvalidPage = !ValidPage(values[0]);
        // The page is copied when the command arrives, so a later SetPage shows in the window only
        // after another read command. An invalid page reads as 0xFF and is reported through the
        // status register.
        mBuffer = mInvalidPage ? std::vector<uint8_t>(kPageSize, 0xFF) : Page(values[0]);
        return;
    }
    if (reg == kPageCommand && values.size() == 3) {
        StartCommand();
        mPendingWrite = PageWrite{values[0], values[1], values[2]};
        mPageWrites.push_back(*mPendingWrite);
        // Commit ANDs the buffer into the page, so words the caller never writes must be all ones
        // to leave the page's bits alone.
        mBuffer.assign(kPageSize, 0xFF);
        return;
    }
    if (reg == kPageCommand) {
        return;  // a page select without a command
    }
    if (reg == kPageStatus) {
        mCommitWords.push_back(values[0]);
        if ((values[0] & kCommitBit) != 0) {
            Commit();
        }
        return;
    }
    if (reg == kEraseParameter) {
        mEraseParameter = values[0];
        return;
    }
    if (reg == kEraseCommand) {
        mEraseCommands.emplace_back(mEraseParameter, values[0]);
        // The busy count is set before the guard is checked, so a refused erase also reads as busy
        // first.
        mEraseBusyLeft = mEraseBusyReads;
        if ((values[0] >> 16) != kEraseGuard) {
            mEraseResult = 1;
            return;
        }
        const uint32_t first = values[0] & 0xFFFF;
        // The low half of the command is the first page and the earlier parameter write is the
        // count: 0x5AA50010 after a parameter of 3 erases pages 16 to 18. The loop stops at the
        // first invalid page. Dropping the entry is enough, because Page returns 0xFF for a page
        // that is not stored.
        for (uint32_t page = first; page < first + mEraseParameter && ValidPage(page); ++page) {
            mPages.erase(page);
        }
        return;
    }
    if (InWindow(reg)) {
        for (const uint32_t value : values) {
            // Each register holds four bytes, low byte first, so 0x3002 starts at byte 8.
            const std::size_t offset = static_cast<std::size_t>(reg - kWindowBegin) * 4;
            for (std::size_t i = 0; i < 4; ++i) {
                mBuffer[offset + i] = static_cast<uint8_t>(value >> (8 * i));
            }
            // Must be taken before reg advances, since the wrap to the window's start would hide
            // that the last word was written.
            const bool last = reg + 1 == kWindowEnd;
            reg = NextInWindow(reg);
            if (last && mPendingWrite && (mPendingWrite->mCommand & kFullPageBit) != 0) {
                Commit();
            }
        }
        return;
    }
    for (const uint32_t value : values) {
        mRegisters[reg++] = value;
    }
}

std::vector<uint32_t> FakeSmartCable::Read(uint16_t reg, uint32_t count)
{
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < count; ++i) {
        if (reg == kPageStatus) {
            // Reading changes state: each status word uses up one busy count. With a count of 2,
            // two words read busy and the third gives the result.
            if (mBusyLeft > 0) {
                --mBusyLeft;
                values.push_back(kBusy);
            } else {
                values.push_back(mInvalidPage ? kInvalidPage : mStatusErrorBits);
            }
        } else if (reg == kEraseParameter) {
            // A running erase shows as its parameter read back, a finished one as 0. The flag is
            // taken before the count drops, so a count of 1 gives one busy read; mEraseStuck keeps
            // the erase busy whatever the count.
            const bool busy = mEraseStuck || mEraseBusyLeft > 0;
            mEraseBusyLeft -= mEraseBusyLeft > 0 ? 1 : 0;
            values.push_back(busy ? mEraseParameter : 0);
        } else if (reg == kEraseCommand) {
            values.push_back(mEraseResult);
        } else if (InWindow(reg)) {
            const std::size_t offset = static_cast<std::size_t>(reg - kWindowBegin) * 4;
            uint32_t value = 0;
            for (std::size_t b = 0; b < 4; ++b) {
                value |= static_cast<uint32_t>(mBuffer[offset + b]) << (8 * b);
            }
            values.push_back(value);
        } else {
            const auto found = mRegisters.find(reg);
            values.push_back(found == mRegisters.end() ? 0 : found->second);
        }
        reg = InWindow(reg) ? NextInWindow(reg) : static_cast<uint16_t>(reg + 1);
    }
    return values;
}

std::vector<uint8_t> FakeSmartCable::Page(uint32_t page) const
{
    const auto found = mPages.find(page);
    return found == mPages.end() ? std::vector<uint8_t>(kPageSize, 0xFF) : found->second;
}

void FakeSmartCable::SetPage(uint32_t page, const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> stored(kPageSize, 0xFF);
    // Shorter input leaves the rest of the page at 0xFF; longer input is cut at the page size.
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), kPageSize), stored.begin());
    mPages[page] = std::move(stored);
}

void FakeSmartCable::SetManufacturingRecord(MsoLaSmartCableMetadata metadata)
{
    std::vector<uint8_t> bytes(MsoLaSmartCableMetadata::SizeBytes);
    ByteBuffer bb = WriteByteBuffer(bytes);
    (void)SerializeMsoLaSmartCableMetadata(&bb, &metadata);  // 48 bytes always fit
    const uint32_t index = mRegisters[kManufacturingPageIndex];
    // An index up to 5120 is the page itself; a larger one falls back to the page number held in
    // the page command register.
    SetPage(index <= 5120 ? index : mRegisters[kPageCommand], bytes);
}

uint32_t FakeSmartCable::ThresholdRegister() const
{
    const auto found = mRegisters.find(kThreshold);
    return found == mRegisters.end() ? 0 : found->second;
}

std::array<uint8_t, 3> FakeSmartCable::LedColor() const
{
    const auto found = mRegisters.find(kLedColor);
    const uint32_t word = found == mRegisters.end() ? 0 : found->second;
    // The first colour byte is the lowest: 0x332211 gives 0x11, 0x22, 0x33.
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16)};
}

void FakeSmartCable::StartCommand()
{
    // A new page command abandons a write that was not committed.
    mPendingWrite.reset();
    mInvalidPage = false;
    mBusyLeft = mStatusBusyReads;
}

// Needs a pending write, which it consumes. The busy count restarts here, so status polls after
// the commit see busy again, for an invalid page too.
void FakeSmartCable::Commit()
{
    const PageWrite write = *mPendingWrite;
    mPendingWrite.reset();
    mBusyLeft = mStatusBusyReads;
    if (!ValidPage(write.mPage)) {
        mInvalidPage = true;
        return;
    }
    // The no-erase flag keeps the stored bytes as the starting point, otherwise the page starts
    // erased. The AND below can only clear bits, as flash does: 0xF0 stored and 0x3C written give
    // 0x30 without the erase and 0x3C with it.
    std::vector<uint8_t> page = (write.mCommand & kNoEraseBit) != 0 ? Page(write.mPage)
                                                                     : std::vector<uint8_t>(kPageSize, 0xFF);
    for (std::size_t i = 0; i < kPageSize; ++i) {
        page[i] &= mBuffer[i];
    }
    mPages[write.mPage] = std::move(page);
}

uint16_t SmartCableProductId(SmartCableType type)
{
    return type == SmartCableType::DiffDigitalProbe ? MsoSmartCableUsbIds::kDiffDigitalProbeProductId
                                                    : MsoSmartCableUsbIds::kDigitalProbeProductId;
}

void PlugSmartCable(FakeMsoBoard& board, uint8_t firmwarePort, const FakeSmartCablePlug& plug)
{
    ScPortState& entry = board.mScState.ports.at(WireIndex(firmwarePort));
    entry.plugCount = plug.mPlugCount;
    entry.connected = 1;
    entry.orientation = plug.mOrientation;
    entry.vid = plug.mVendorId;
    entry.pid = plug.mProductId;
    entry.cableFlags = plug.mVersion;
}

void UnplugSmartCable(FakeMsoBoard& board, uint8_t firmwarePort)
{
    ScPortState& entry = board.mScState.ports.at(WireIndex(firmwarePort));
    const uint32_t plugCount = entry.plugCount;
    entry = ScPortState{};
    // The plug count survives the unplug; the other fields return to their defaults.
    entry.plugCount = plugCount;
}

} // namespace Varnel::MsoTesting
