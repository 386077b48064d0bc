#pragma once

// The MSO's USB firmware as the host sees it, behind a FakeUsbDevice: it
// decodes each command of the vendor control channel, answers the following
// reply read with a scripted reply or its own emulation, and keeps a trace.
//
// - Command channel: every command is traced; QueueReply scripts the next
//   replies of one command (raw bytes, so malformed replies are possible),
//   otherwise the board answers from its state below.
// - I2C (217) and SPI (221) transfers reach a registry of emulated chips; an
//   I2C address without a chip answers with a firmware error (code 2). Every
//   chip of the board sits at its address from the start: the FPGA's
//   register bank with the ADC behind it (fake_mso_fpga.h), and the IO
//   expanders, PMIC, fan controllers, EEPROM, clock generator, LED
//   controller and SPI flash (fake_mso_chips.h). AddI2cChip and SetSpiChip
//   replace them.
// - USB-PD (213): each smart-cable port holds a cable register space (or a
//   full cable emulation, fake_smart_cable.h); read messages are answered on
//   the next get-response request, which can be made to answer "not ready"
//   (code 14) a number of times first.
// - Cmd2 (bulk 0x03/0x83): answers the last-assert request from a set
//   message, in chunks, optionally going silent part way.
//
// Thread safety: one mutex guards the board; the responder runs on the
// thread of the transfer. Chips run under that mutex and must not call back.

#include "mso_device/board/mso_firmware_records.h"
#include "usb_device_testing/fake_usb_device.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::MsoTesting {

class FakeMsoFpga;
class FakeAdc12qj1600;
class FakeTca6416a;
class FakePmicTps650864;
class FakeEepromAt24c64d;
class FakeClockGen5p49v6975;
class FakeSpiFlash;
class FakeSmartCable;

// The control-IN bytes of a successful reply carrying `payload`.
[[nodiscard]] std::vector<uint8_t> OkReply(const std::vector<uint8_t>& payload = {});
// The control-IN bytes of an error reply (ErrorResponse with the two words 0).
[[nodiscard]] std::vector<uint8_t> ErrorReply(uint8_t errorCode, uint8_t cypressErrorCode, std::string_view text);

// Throwing this from a chip makes the board answer with that error reply.
struct FakeFirmwareFailure {
    uint8_t errorCode = 2;
    uint8_t cypressErrorCode = 0;
    std::string text = "I2C NAK";
};

// An emulated chip on one I2C bus channel and 7-bit address.
class FakeI2cChip {
public:
    virtual ~FakeI2cChip() = default;
    // One write-then-read; the board sends back whatever is returned (a
    // wrong length included).
    virtual std::vector<uint8_t> Transfer(const std::vector<uint8_t>& write, uint16_t readCount) = 0;
};

// A chip with 256 8-bit registers: the first byte written selects the
// register, further bytes are stored at consecutive registers, reads return
// consecutive registers from the selected one.
class FakeRegisterChip : public FakeI2cChip {
public:
    std::vector<uint8_t> Transfer(const std::vector<uint8_t>& write, uint16_t readCount) override;

    std::array<uint8_t, 256> mRegisters{};
    // Every transfer's written bytes that changed registers, in order.
    std::vector<std::vector<uint8_t>> mWrites;

private:
    uint8_t mPointer = 0;
};

// The chip behind the firmware's SPI port.
class FakeSpiChip {
public:
    virtual ~FakeSpiChip() = default;
    virtual std::vector<uint8_t> Transfer(uint8_t target, const std::vector<uint8_t>& write, uint16_t readCount) = 0;
};

struct FakeCommand {
    uint8_t command = 0;
    std::vector<uint8_t> request;
};

struct FakeI2cTransfer {
    uint8_t channel = 0;
    uint8_t address = 0;  // 7-bit
    std::vector<uint8_t> write;
    uint16_t readCount = 0;

    friend bool operator==(const FakeI2cTransfer&, const FakeI2cTransfer&) = default;
};

// One smart cable's side of the vendor-message protocol.
struct FakePdCable {
    std::map<uint16_t, uint32_t> mRegisters;  // unset registers read 0
    // When set, the cable's registers are this emulation's instead of mRegisters.
    std::shared_ptr<FakeSmartCable> mSmartCable;
    // The next this many get-response requests answer "not ready".
    uint32_t mNotReadyAnswers = 0;
    // Applied to every response before it is sent (to break it on purpose).
    std::function<void(PdUvdmTransfer&)> mResponseFilter;
    // Every vendor message (type 0) received, in order.
    std::vector<PdUvdmTransfer> mMessages;
    std::optional<PdUvdmTransfer> mPendingResponse;
};

class FakeMsoBoard {
public:
    FakeMsoBoard();
    FakeMsoBoard(const FakeMsoBoard&) = delete;
    FakeMsoBoard& operator=(const FakeMsoBoard&) = delete;

    // The MSO's endpoints: 0x01, 0x82, 0x84 and, with Cmd2, 0x03 and 0x83.
    [[nodiscard]] static std::vector<UsbEndpoint> Endpoints(bool withCmd2 = true);

    // Installs the responder on `device`, which must not outlive the board.
    void Attach(Testing::FakeUsbDevice& device);

    // The next reply to `command` is these raw control-IN bytes (in order).
    void QueueReply(uint8_t command, std::vector<uint8_t> reply);

    void AddI2cChip(uint8_t channel, uint8_t address, std::shared_ptr<FakeI2cChip> chip);
    void SetSpiChip(std::shared_ptr<FakeSpiChip> chip);
    // Port 0 to 4.
    FakePdCable& Cable(uint8_t port);
    // The FPGA at I2C channel 1, address 0x55, and the ADC behind it.
    FakeMsoFpga& Fpga();
    FakeAdc12qj1600& Adc();
    // The board's other chips as built (channel, address).
    FakeTca6416a& AttenuationExpander();  // 2, 0x21
    FakeTca6416a& ChipSelectExpander();   // 2, 0x20
    FakeTca6416a& SmartCableExpanderA();  // 1, 0x27
    FakeTca6416a& SmartCableExpanderB();  // 2, 0x27
    FakePmicTps650864& Pmic();            // 3, 0x5E
    FakeRegisterChip& FanController(int index);  // 1 or 2, 0x4C
    FakeEepromAt24c64d& Eeprom();         // 3, 0x50
    FakeClockGen5p49v6975& ClockGenerator();  // 2, 0x6A
    FakeRegisterChip& Led();              // 3, 0x30
    FakeSpiFlash& Flash();

    // The message the last-assert request returns; Cmd2 reads deliver at
    // most `chunkBytes` each, and after `silentAfter` message bytes every
    // read delivers nothing.
    void SetLastAssert(std::string message, uint32_t lastLogMs, uint32_t chunkBytes = 512,
                       std::optional<uint32_t> silentAfter = std::nullopt);
    // Overrides the length_bytes the header reports.
    void SetLastAssertLength(uint32_t lengthBytes);

    // Runs `change` on the board under its mutex: the way to change the
    // board state below (and the chips' registers) while a device's threads
    // may be talking to it.
    void Update(const std::function<void(FakeMsoBoard&)>& change);

    [[nodiscard]] std::vector<FakeCommand> Commands() const;
    [[nodiscard]] std::vector<uint8_t> CommandIds() const;
    [[nodiscard]] std::vector<FakeI2cTransfer> I2cTransfers() const;
    [[nodiscard]] std::vector<uint32_t> Cmd2Codes() const;
    void ClearTrace();

    // Board state the emulation answers from (change before the command).
    Version mVersion;
    ScState mScState;  // in wire order
    uint32_t mPdo = 0x0006412C;
    TemperatureState mTemperatures;
    uint32_t mWakeReason = 0;
    PmicShutdownSource mPmicShutdownSource;
    uint8_t mEventEnableAnswer = 0;
    uint8_t mVSysEnableAnswer = 0;
    std::map<std::string, uint32_t> mDebugWords;  // unset words peek as 0

private:
    Testing::UsbReply Respond(const Testing::UsbCall& call);
    std::vector<uint8_t> Handle(uint8_t command, const std::vector<uint8_t>& request);
    std::vector<uint8_t> HandleI2c(const std::vector<uint8_t>& request);
    std::vector<uint8_t> HandleSpi(const std::vector<uint8_t>& request);
    std::vector<uint8_t> HandlePdUvdm(const std::vector<uint8_t>& request);
    std::vector<uint8_t> HandleDebugWord(uint8_t command, const std::vector<uint8_t>& request);
    Testing::UsbReply HandleCmd2Write(const std::vector<uint8_t>& data);
    Testing::UsbReply HandleCmd2Read(uint32_t length);

    // Guards everything below and the public state while a transfer runs.
    mutable std::mutex mMutex;
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> mQueued;
    std::vector<uint8_t> mPendingReply;
    std::map<std::pair<uint8_t, uint8_t>, std::shared_ptr<FakeI2cChip>> mI2cChips;
    std::shared_ptr<FakeSpiChip> mSpiChip;
    std::shared_ptr<FakeMsoFpga> mFpga;
    std::shared_ptr<FakeTca6416a> mAttenuationExpander;
    std::shared_ptr<FakeTca6416a> mChipSelectExpander;
    std::shared_ptr<FakeTca6416a> mSmartCableExpanderA;
    std::shared_ptr<FakeTca6416a> mSmartCableExpanderB;
    std::shared_ptr<FakePmicTps650864> mPmic;
    std::array<std::shared_ptr<FakeRegisterChip>, 2> mFanControllers;
    std::shared_ptr<FakeEepromAt24c64d> mEeprom;
    std::shared_ptr<FakeClockGen5p49v6975> mClockGenerator;
    std::shared_ptr<FakeRegisterChip> mLed;
    std::shared_ptr<FakeSpiFlash> mFlash;
    std::array<FakePdCable, kSmartCablePortCount> mCables;

    std::string mAssertMessage;
    uint32_t mAssertLastLogMs = 0;
    std::optional<uint32_t> mAssertLengthOverride;
    uint32_t mCmd2ChunkBytes = 512;
    std::optional<uint32_t> mCmd2SilentAfter;
    std::vector<uint8_t> mCmd2Outgoing;
    std::size_t mCmd2Sent = 0;

    std::vector<FakeCommand> mCommands;
    std::vector<FakeI2cTransfer> mI2cTransfers;
    std::vector<uint32_t> mCmd2Codes;
};

} // namespace Varnel::MsoTesting
