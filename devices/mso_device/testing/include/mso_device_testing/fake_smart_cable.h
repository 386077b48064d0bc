#pragma once

// A logic-analyzer smart cable behind the fake board's USB-PD responder, and
// the firmware's smart-cable state entries that announce it.
//
// FakeSmartCable answers register messages as the cable firmware does:
// - plain registers (threshold 0x0008, LED 0x0009 and 0x000B, manufacturing
//   page index 0x2B04, ...) hold what was written; unset ones read 0, except
//   0x2B04 (page 40) and 0x2FF1 (255, the fallback index);
// - 0x2FF1 with two words {page, 1} loads a flash page into the 2048-byte
//   buffer window 0x3000-0x31FF; with three words {page, flag, command}
//   starts a page write: the buffer is filled with 0xFF, the host writes it,
//   and the page is committed when the window's last register is written
//   (command bit 1, full page) or when 0x2FF3 is written with bit 0. Without
//   command bit 3 the page is erased (0xFF) before the commit; with it the
//   commit can only clear bits, as flash does;
// - 0x2FF3 reads the page status: busy for `mStatusBusyReads` reads after
//   each command, then bit 19 for a page outside the flash, else
//   `mStatusErrorBits`;
// - 0x2007/0x2008 erase `parameter` pages from the page in the command's low
//   16 bits when its high 16 bits hold the erase guard; 0x2007 reads busy
//   for `mEraseBusyReads` reads (for ever with `mEraseStuck`), 0x2008 reads
//   `mEraseResult` (set to 1 by a command without the guard).
// Unset flash pages read 0xFF. Runs under the board's mutex; tests set the
// members before the commands and read them afterwards.

#include "mso_device/board/mso_device_metadata.h"
#include "mso_device/board/mso_firmware_records.h"
#include "mso_device/records/mso_instrument_info.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace Varnel::MsoTesting {

class FakeMsoBoard;

class FakeSmartCable {
public:
    static constexpr uint32_t kPageSize = 2048;
    static constexpr uint32_t kDefaultManufacturingPage = 40;

    struct PageWrite {
        uint32_t mPage = 0;
        uint32_t mFlag = 0;
        uint32_t mCommand = 0;
    };

    FakeSmartCable();

    // One vendor message: `values` written from `reg` on, or `count` read.
    void Write(uint16_t reg, const std::vector<uint32_t>& values);
    [[nodiscard]] std::vector<uint32_t> Read(uint16_t reg, uint32_t count);

    // A page as stored (2048 bytes).
    [[nodiscard]] std::vector<uint8_t> Page(uint32_t page) const;
    // Stores `bytes` at the front of the page (the rest 0xFF).
    void SetPage(uint32_t page, const std::vector<uint8_t>& bytes);
    // The 48-byte identity record on the page that 0x2B04 names.
    void SetManufacturingRecord(MsoLaSmartCableMetadata metadata);

    [[nodiscard]] uint32_t ThresholdRegister() const;
    // Red, green, blue of register 0x000B (0x0009 holds the same word).
    [[nodiscard]] std::array<uint8_t, 3> LedColor() const;

    std::map<uint16_t, uint32_t> mRegisters;
    uint32_t mPageCount = 8192;
    uint32_t mStatusBusyReads = 0;
    uint32_t mStatusErrorBits = 0;
    uint32_t mEraseBusyReads = 0;
    bool mEraseStuck = false;
    uint32_t mEraseResult = 0;  // read at 0x2008

    // What the host asked for, in order.
    std::vector<uint32_t> mPageReads;
    std::vector<PageWrite> mPageWrites;
    std::vector<uint32_t> mCommitWords;  // 0x2FF3 writes
    std::vector<std::pair<uint32_t, uint32_t>> mEraseCommands;  // {parameter, command}

private:
    void StartCommand();
    void Commit();
    [[nodiscard]] bool ValidPage(uint32_t page) const { return page < mPageCount; }

    std::map<uint32_t, std::vector<uint8_t>> mPages;
    std::vector<uint8_t> mBuffer;
    std::optional<PageWrite> mPendingWrite;
    bool mInvalidPage = false;
    uint32_t mBusyLeft = 0;
    uint32_t mEraseParameter = 0;
    uint32_t mEraseBusyLeft = 0;
};

// One port's entry of the firmware's smart-cable state.
struct FakeSmartCablePlug {
    uint32_t mPlugCount = 1;
    uint8_t mOrientation = 1;  // 1 or 2; anything else: unknown
    uint16_t mVendorId = MsoSmartCableUsbIds::kVendorId;
    uint16_t mProductId = MsoSmartCableUsbIds::kDigitalProbeProductId;
    uint8_t mVersion = 6;  // the cable version's minor number
};

// The product id of a cable kind.
[[nodiscard]] uint16_t SmartCableProductId(SmartCableType type);

// Sets the state entry of firmware port 0 to 4 (the board keeps wire order,
// in which ports 0 to 3 are reversed) as connected with `plug`.
void PlugSmartCable(FakeMsoBoard& board, uint8_t firmwarePort, const FakeSmartCablePlug& plug);
// Clears the entry (the plug count stays).
void UnplugSmartCable(FakeMsoBoard& board, uint8_t firmwarePort);

} // namespace Varnel::MsoTesting
