#pragma once

// The host's handle on one MSO's USB firmware: the command channel (one
// vendor control transfer carrying a serialized request, a second one reading
// the reply record), the Cmd2 debug channel on bulk endpoints 0x03/0x83, the
// board buses and small firmware controls built on commands, and the
// smart-cable register protocol over USB power-delivery vendor messages.
//
// Owned by the MSO device core, one per connected instrument; it owns the
// board components, which reach their chips through it. No locking: every
// call comes under the device core's interface mutex (or from its mailbox
// thread during bring-up), so a command's OUT and IN transfers and the
// multi-command sequences (chip-select framing, vendor message and response
// polling) never interleave. Failures are exceptions: the USB layer's, the
// classes of mso_device_errors.h and plain DeviceError.

#include "mso_device/board/component/adc_12qj1600.h"
#include "mso_device/board/component/clockgen_5p49v6975.h"
#include "mso_device/board/component/dac_8565.h"
#include "mso_device/board/component/eeprom_at24c64d.h"
#include "mso_device/board/component/fancontroller_lm96063.h"
#include "mso_device/board/component/i2c_transfer.h"
#include "mso_device/board/component/ioexpander_tca6416a.h"
#include "mso_device/board/component/mso_fpga.h"
#include "mso_device/board/component/pmic_tps650864.h"
#include "mso_device/board/component/poll_clock.h"
#include "mso_device/board/component/spi_flash.h"
#include "mso_device/board/component/vga_lmh6518.h"
#include "mso_device/board/mso_device_constants.h"
#include "mso_device/board/mso_device_errors.h"
#include "mso_device/board/mso_device_metadata.h"
#include "mso_device/board/mso_firmware_records.h"
#include "usb_device/usb_device.h"
#include "varnel_base/reflected_enum.h"

#include <gsl/span>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel {

class MsoDeviceInterface;

// I2C address word: bits 0-7 the firmware's bus channel, bits 8-14 the 7-bit
// device address (bit 15 ignored). 0x5501 is address 0x55 on channel 1.
namespace MsoI2cAddress {
inline constexpr uint16_t kFpga = 0x5501;
inline constexpr uint16_t kPmic = 0x5E03;
inline constexpr uint16_t kFanController0 = 0x4C01;
inline constexpr uint16_t kFanController1 = 0x4C02;
inline constexpr uint16_t kAfeAttenuationIoExpander = 0x2102;
inline constexpr uint16_t kChipSelectIoExpander = 0x2002;
inline constexpr uint16_t kSmartCableIoExpanderA = 0x2701;
inline constexpr uint16_t kSmartCableIoExpanderB = 0x2702;
inline constexpr uint16_t kEeprom = 0x5003;
inline constexpr uint16_t kClockGenerator = 0x6A02;
inline constexpr uint16_t kLedController = 0x3003;
inline constexpr uint16_t kSpare = 0x2103;
} // namespace MsoI2cAddress

// The pin of smart-cable expander A that is driven high around every
// transfer to expander B.
inline constexpr uint8_t kSmartCableExpanderBSelectPin = 13;

// A component's I2C transfer: TransferI2c to one address word with flags 0,
// with optional hooks run before and after it (the after hook only when the
// transfer returned normally). Must not outlive its interface.
class TransferI2cFn {
public:
    TransferI2cFn(MsoDeviceInterface* device, uint16_t addressWord, std::function<void()> before = {},
                  std::function<void()> after = {});

    void operator()(gsl::span<const uint8_t> write, gsl::span<uint8_t> read) const;

private:
    MsoDeviceInterface* mDevice;
    uint16_t mAddressWord;
    std::function<void()> mBefore;
    std::function<void()> mAfter;
};

// One analog channel's front-end switches, as ConfigureAfe sets them: DC
// coupling (its coupling pin high) and the two latching attenuator relays.
struct AfeChannelConfiguration {
    bool mDcCoupling = true;
    bool mAttenuator1 = true;
    bool mAttenuator2 = true;

    friend bool operator==(const AfeChannelConfiguration&, const AfeChannelConfiguration&) = default;
};
using AfeConfiguration = std::array<AfeChannelConfiguration, 4>;

// The set and reset pins of a channel's attenuator relays on the AFE
// attenuation expander: channel 0 uses pins 12-15, channel 3 pins 0-3. A
// channel of 4 or more is a programming error (assertion).
namespace AfeIoExpanderPorts_Attenuation {
[[nodiscard]] uint8_t Attn1_Ch_Set(uint8_t ch);
[[nodiscard]] uint8_t Attn1_Ch_Reset(uint8_t ch);
[[nodiscard]] uint8_t Attn2_Ch_Set(uint8_t ch);
[[nodiscard]] uint8_t Attn2_Ch_Reset(uint8_t ch);
} // namespace AfeIoExpanderPorts_Attenuation

// The status LED's colour.
struct LedColor {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
};

// Called by the bring-up with (done, fraction completed).
using InitializationProgressCallback = std::function<void(bool done, double progress)>;

// The ADC's register list of the bring-up: the built-in sequence that the pod
// table gives the analog sample rate (FindAdcRegisterSequence; a rate no pod
// has is an assertion), with the options' full-scale range and, when asked,
// without the excluded registers.
[[nodiscard]] std::vector<AdcRegisterValue> GetAdcRegisterConfiguration(const MsoDeviceConstants& constants,
                                                                        AdcConfigurationOptions options);

// A fixed-supply USB-PD power data object, decoded.
struct PdoData {
    uint32_t raw = 0;
    double outputVoltage = 0.0;   // volts
    double maxCurrentAmps = 0.0;  // amperes
};

// Type 0 (fixed supply): voltage in 50 mV units (bits 10-19), current in
// 10 mA units (bits 0-9). Another type logs a warning and gives no value.
[[nodiscard]] std::optional<PdoData> ParsePdoData(uint32_t pdo);
// Exactly 20 V and at least 1.5 A.
[[nodiscard]] bool IsSufficientWallPower(const PdoData& pdo);
// 0x08 ColdOff, 0x04 UnderVoltage, 0x02 PowerFault, 0x01 CriticalTemp, any
// other mask Unknown.
[[nodiscard]] PmicShutdownReason PmicShutdownReasonFromMask(uint8_t mask);

// A smart-cable register number (14 bits). Bit 14 of a message's vendor-use
// bits marks a write.
using SCRegister = uint16_t;
inline constexpr SCRegister SC_PD_UVDM_REGISTER_MASK = 0x3FFF;
inline constexpr uint16_t kScRegisterWriteBit = 0x4000;
inline constexpr uint32_t PDO_SIZE = 4;

// The register after `count` consecutive registers from `reg`: 0x2003 never
// advances; registers 0x3000-0x31FF form a window that wraps to 0x3000.
[[nodiscard]] SCRegister NextRegister(SCRegister reg, uint32_t count);

class MsoDeviceInterface {
public:
    static constexpr uint64_t kCommandTimeoutMs = 2000;
    static constexpr uint32_t kReplyBufferSize = 4096;
    static constexpr uint64_t kCmd2TimeoutMs = 1000;
    static constexpr uint32_t kMaxAssertMessageBytes = 0x100000;
    static constexpr uint32_t kPdUvdmResponseAttempts = 25;
    static constexpr std::chrono::milliseconds kPdUvdmPollInterval{2};
    static constexpr uint16_t kPdUvdmResponseTimeoutMs = 100;

    using SleepFunction = std::function<void(std::chrono::milliseconds)>;

    // Binds the device (may be null: no hardware, nothing is sent) and reads
    // the firmware version. Throws DeviceError "Expected endpoint not found:
    // 0x{:0x}" when endpoint 0x01 or 0x82 is missing, MsoSerializationError
    // "SerializeVersion( &bb, &version )" for an unreadable version reply, and
    // the command channel's errors.
    explicit MsoDeviceInterface(UsbDevice* device);
    ~MsoDeviceInterface();
    MsoDeviceInterface(const MsoDeviceInterface&) = delete;
    MsoDeviceInterface& operator=(const MsoDeviceInterface&) = delete;

    // --- Command channel ----------------------------------------------------

    // Sends one command and returns its reply. `description` is only logged.
    // Throws DeviceError "Forced failure" when the countdown reaches 0 (nothing
    // sent), MsoSerializationError for a malformed reply, FirmwareError for an
    // error reply other than code 14 (returned with its error flag set), and
    // the USB layer's errors.
    CmdResponse SendRequest(uint8_t command, const uint8_t* request, uint32_t length, std::string_view description);
    // Command 224 without reply, countdown or log; the instrument re-enumerates.
    void HardReset();
    // Arms the forced failure: the `countdown`-th request from now throws
    // instead of being sent (0 disarms).
    void SetForcedFailureCountdown(int64_t countdown);

    // Cmd2 code 7. Throws DeviceError "Cmd2 send endpoint not available,
    // cannot force firmware assert" without a device or that endpoint.
    void ForceFirmwareAssert();
    // The firmware's last assert message, or "" (no Cmd2 endpoints, empty or
    // over 1 MiB). A read that delivers nothing ends it with what arrived.
    std::string RequestLastAssertFromCmd2();

    // Queries the version now (1.0.54 with empty texts without a device).
    Version RequestFirmwareVersion();
    [[nodiscard]] const Version& GetFirmwareVersion() const { return mFirmwareVersion; }

    [[nodiscard]] const UsbEndpoint& GetBulkOutEndpoint() const { return mBulkOut; }
    [[nodiscard]] const UsbEndpoint& GetBulkInEndpoint() const { return mBulkIn; }
    [[nodiscard]] UsbDevice* GetUsbDevice() const { return mDevice; }

    // --- Board buses --------------------------------------------------------

    // One I2C write-then-read (command 217). Throws MsoSerializationError
    // "SerializeI2cTransfer( &bb, &transfer )" before sending when the write
    // part is over 512 bytes or the read part over 65535, and DeviceError
    // "TransferI2c returned unexpected number of bytes: expected={}, actual={}"
    // when the reply does not hold exactly read.size() bytes (read untouched).
    void TransferI2c(uint16_t addressWord, gsl::span<const uint8_t> write, gsl::span<uint8_t> read, uint8_t flags);
    // One firmware SPI transfer (command 221); the bytes read are the reply's
    // payload. Throws MsoSerializationError "SerializeSpiTransfer( &bb,
    // &transfer )" before sending when the write part does not fit the
    // 1028-byte request (more than 1023 bytes).
    CmdResponse TransferSpi(WriteProtect target, gsl::span<const uint8_t> write, uint16_t readCount);
    // The LED controller's registers 4, 3 and 2, in that order.
    std::array<uint8_t, 3> GetLedColor();

    // --- Firmware controls --------------------------------------------------

    void SendGpioConfigure(uint8_t pin, uint8_t value);
    // Switch byte: 0 off, 1 query, 2 on. True for any non-zero answer.
    bool SendEventEnable(uint8_t enable);
    // True only for the answer 1.
    bool SendVSysEnable(uint8_t enable);
    void SendLpmEnable(uint8_t enable);
    void SetHeartbeatDetectionTimer(uint32_t timeoutMs);
    // One flag per smart-cable port; disable is the complement of enable.
    void SetEnabledSmartCablePorts(const std::array<bool, kSmartCablePortCount>& ports);

    // --- Status queries -----------------------------------------------------

    // Entries 0-3 come back in reverse order (the wire's 3 is entry 0); 4 stays.
    ScState GetScState();
    // No value for a power data object that is not a fixed supply.
    std::optional<PdoData> GetPdState();
    MsoTemperatures GetTemperatureState();
    uint32_t GetWakeReason();
    std::array<PmicShutdownReason, 2> GetPmicShutdownSource();

    // --- Debug words --------------------------------------------------------
    // A name of 24 characters or more throws std::runtime_error
    // "Debug word '{}' is too long (max 23)" before anything is sent.

    uint32_t GetDebugWord(std::string_view name);
    void SetDebugWord(std::string_view name, uint32_t value);
    // Sets the word to 0xFFFFFFFF.
    void ResetDebugWord(std::string_view name);
    void ResetAllDebugWords();

    // --- USB-PD vendor messages to smart cables -----------------------------

    // Command 213. An error reply with code 14 sets *notReady (when given)
    // and is returned; any other error reply throws FirmwareError.
    CmdResponse TransferPdUvdm(const PdUvdmTransfer& transfer, bool* notReady);
    // Sends one vendor message (type 0) carrying `data` as data objects.
    // Precondition (assertion): data.size() is a multiple of 4, at most 24.
    CmdResponse TransferPdUvdmSendMessage(uint8_t port, uint16_t vendorUse, bool waitForResponse,
                                          uint16_t responseTimeoutMs, gsl::span<const uint8_t> data);
    // Polls (type 1) up to 25 times, 2 ms apart, for the answer to the last
    // message and checks port, type, length, vendor-use bits and
    // waitForResponse, throwing DeviceError "PdUvdmGetResponse: ..." on a
    // mismatch and "PdUvdm timed out waiting for response from port {}".
    // Precondition (assertion): `length` is a multiple of 4.
    CmdResponse TransferPdUvdmGetResponse(uint8_t port, uint16_t vendorUse, uint8_t length, PdUvdmTransfer* out);
    // A read message of `length` zero bytes, then its response.
    CmdResponse TransferPdUvdmSendAndGetResponse(uint8_t port, uint16_t vendorUse, uint8_t length,
                                                 PdUvdmTransfer* out);
    // Decodes a command-213 reply; an error reply of any code throws FirmwareError.
    static void ParsePdUvdmResponse(const CmdResponse& response, PdUvdmTransfer* out);

    // Reads consecutive cable registers into `out`, six per message.
    // Precondition (assertion): `reg` fits SC_PD_UVDM_REGISTER_MASK.
    void SmartCableReadPdUvdm(int port, SCRegister reg, gsl::span<uint8_t> out);
    // Writes consecutive registers, six per message; a last partial register
    // is zero-padded. Returns the last message's response.
    CmdResponse SmartCableWritePdUvdm(int port, SCRegister reg, gsl::span<const uint8_t> data);
    void SmartCableReadRegisters(int port, SCRegister reg, uint32_t count, uint32_t* values);
    CmdResponse SmartCableWriteRegisters(int port, SCRegister reg, uint32_t count, const uint32_t* values);

    // Replaces the sleep of the response polling (tests count the waits).
    void SetSleepFunction(SleepFunction sleep);
    // Replaces the clock and pause of every wait of the interface and its
    // components (relay pulses, flash busy, EEPROM write cycles, clock
    // calibration, FPGA and ADC polls).
    void SetPollClock(const PollClock& clock);
    // The clock and pause that helpers built over the interface wait with.
    [[nodiscard]] const PollClock& GetPollClock() const { return mClock; }

    // --- Bring-up -------------------------------------------------------------
    // The bring-up runs once per interface, on the device core's mailbox
    // thread, before any other use of the hardware. Every DeviceError that
    // leaves a stage switches VSys off (its own failure ignored) and reaches
    // the caller as a DeviceError with the same message; an environment
    // variable that does not parse (VARNEL_MSO_FAIL_AFTER, VARNEL_SC_PORTS,
    // VARNEL_FPGA_IMAGE) is such a DeviceError. A second bring-up is a
    // programming error (assertion "MsoDeviceInterface cannot be initialized
    // more than once", after the power checks). With JESD_ASSERT set, a
    // failed JESD lock attempt ends the process with status 1.

    // Without a device, returns at once. Progress (false, 0.3), (false, 0.4),
    // (false, 0.6), (false, 0.7), (false, 0.9), (true, 1.0).
    void Initialize(MsoDeviceMetadata metadata, AdcConfigurationOptions options,
                    InitializationProgressCallback progress);
    // Power check, rails, smart-cable expanders, FPGA, monitoring, fan,
    // chip-select and attenuation expanders, DDR. Throws DeviceError
    // "MSO not plugged into a fixed power supply" or "Insufficient MSO power
    // supply voltage" before anything is switched on.
    void InitializeStep1(const MsoDeviceConstants& constants, gsl::span<const uint8_t> bitstream,
                         InitializationProgressCallback progress);
    // FPGA registers, clock generator, ADC, JESD, ADC calibration, timestamp,
    // amplifiers, smart-cable ports, LED.
    void InitializeStep2(const MsoDeviceConstants& constants, AdcConfigurationOptions options,
                         InitializationProgressCallback progress);
    // Starts the data path: GPIF with a 5 ms flush timeout, then command 218.
    void GpifStart();

    // FpgaConfigBegin, the bitstream on bulk endpoint 0x01 (whole, or in
    // 1024-byte writes with VARNEL_CHUNKED_FPGA_PROGRAMMING set),
    // FpgaConfigWaitForCompletion, FpgaConfigEnd.
    void ProgramFpgaBitstream(gsl::span<const uint8_t> bitstream);

    // --- Power, LED, fan and monitoring -------------------------------------

    // True for a fixed-supply contract of exactly 20 V and at least 1.5 A.
    bool WallPowerIsAvailable();
    void InitializePowerRails();
    void InitalizeSmartCableExpanderA();
    void InitializeFinalDvtPowerRails();
    void InitalizeSmartCableExpanderB();
    // Firmware switches (commands 16 and 32): 2 to enable, 0 to disable.
    void EnableHardwareMonitoring(bool enable);
    void EnableFanControl(bool enable);
    // Writes {0x02, blue, green, red} to the LED controller.
    void SetLedColor(LedColor color);

    // --- Analog front end -----------------------------------------------------

    // Switches coupling (when any channel's changed) and pulses the relays of
    // the channels whose attenuators changed (all with `force`), then
    // releases every relay pin, also when a step fails part way.
    void ConfigureAfe(AfeConfiguration configuration, bool force);
    // The start state of the chip-select expander: coupling pins high
    // outputs, pins 2 and 3 low outputs, the chip selects released.
    void ResetChipSelectExpander();
    // Every attenuation pin a high-level input, then a forced ConfigureAfe of
    // all channels DC-coupled without attenuation.
    void ResetAfeAttenuationExpander();
    [[nodiscard]] const AfeConfiguration& GetLastAfeConfiguration() const { return mLastAfeConfiguration; }
    [[nodiscard]] const IoExpander_TCA6416A::Directions& GetChipSelectDirections() const
    {
        return mChipSelectDirections;
    }

    // --- AFE metadata in the EEPROM -------------------------------------------

    static constexpr uint32_t kAfeMetadataSize = 8096;

    // The metadata area: 8096 bytes from EEPROM address 0.
    [[nodiscard]] std::vector<uint8_t> ReadAfeEeprom();
    // Throws MetadataError (after the warning "Failed to serialize metadata:
    // {}") for a missing, damaged or unsupported record.
    [[nodiscard]] MsoAfeMetadata ReadAfeMetadata();
    [[nodiscard]] static MsoAfeMetadata ParseAfeMetadataBytes(gsl::span<const uint8_t> bytes);
    // A record that does not encode into 8096 bytes throws MetadataError and
    // leaves the EEPROM untouched.
    void WriteAfeMetadata(const MsoAfeMetadata& metadata);
    // Fills the metadata area with 0xFF.
    void EraseAfeMetadata();

    // --- Board components ---------------------------------------------------

    MsoSpiFlash& GetFlash() { return mFlash; }
    Pmic_Tps650864& GetPmic() { return mPmic; }
    // Reaches I2C address word 0x5501.
    MsoFpga& GetFpga() { return mFpga; }
    Adc_12qj1600& GetAdc() { return mAdc; }
    // Channel 0 to 3; another throws std::out_of_range "invalid array<T, N>
    // subscript".
    Vga_LMH6518& GetVga(uint8_t channel);
    Dac_8565& GetDac() { return mDac; }
    FanController_LM96063& GetFanController0() { return mFanController0; }
    FanController_LM96063& GetFanController1() { return mFanController1; }
    IoExpander_TCA6416A& GetAfeAttenuationIoExpander() { return mAfeAttenuationIoExpander; }
    IoExpander_TCA6416A& GetChipSelectIoExpander() { return mChipSelectIoExpander; }
    IoExpander_TCA6416A& GetSmartCableIoExpanderA() { return mSmartCableIoExpanderA; }
    // Transfers drive pin 13 of expander A high before and low after.
    IoExpander_TCA6416A& GetSmartCableIoExpanderB() { return mSmartCableIoExpanderB; }
    Eeprom_AT24C64D& GetEeprom() { return mEeprom; }
    ClockGen_5P49V6975& GetClockGenerator() { return mClockGen; }
    [[nodiscard]] const I2cTransferFunction& GetLedTransfer() const { return mLedTransfer; }
    [[nodiscard]] const I2cTransferFunction& GetSpareTransfer() const { return mSpareTransfer; }

private:
    // Construction of the converter drivers on the FPGA's SPI master and of
    // the flash on the firmware's SPI transfer, bound to this interface.
    MsoSpiFlash BuildFlash();
    Adc_12qj1600 BuildAdc();
    Dac_8565 BuildDac();
    Vga_LMH6518 BuildVga(uint8_t channel);
    // Drives chip-select pin `pin` low around `transfer`.
    template <typename Transfer>
    auto WithChipSelect(uint8_t pin, Transfer transfer);
    void SetChipSelect(uint8_t pin, bool selected);
    // The relay drive of ConfigureAfe: levels, directions, 20 ms, release,
    // 5 ms.
    void PulseAttenuationRelays(const IoExpander_TCA6416A::Values& levels,
                                const IoExpander_TCA6416A::Directions& directions);
    void ReleaseAttenuationRelays();

    void FindEndpoints();
    // Sends a command without request and decodes its payload with
    // `serialize`; a failure throws MsoSerializationError(failureText).
    template <typename Record>
    Record Query(uint8_t command, std::string_view description, bool (*serialize)(ByteBuffer*, Record*),
                 const char* failureText);
    // Encodes `record` into a 4096-byte request and sends it.
    template <typename Record>
    CmdResponse Send(uint8_t command, Record record, bool (*serialize)(ByteBuffer*, Record*),
                     const char* failureText, std::string_view description);
    std::array<char, kDebugWordNameCapacity> CheckDebugWordName(std::string_view name) const;

    int64_t mForcedFailureCountdown = 0;
    UsbDevice* mDevice;
    UsbEndpoint mBulkOut;  // 0x01: FPGA bitstream
    UsbEndpoint mBulkIn;   // 0x82: acquisition data stream
    std::optional<UsbEndpoint> mCmd2Send;     // 0x03
    std::optional<UsbEndpoint> mCmd2Receive;  // 0x83
    std::optional<UsbEndpoint> mEndpoint84;   // looked up, unused here
    Version mFirmwareVersion;
    SleepFunction mSleep;
    PollClock mClock;

    // Host image of the chip-select expander; the bring-up gives it its start
    // state, the chip-select transfers change the directions and the
    // coupling selection the levels.
    IoExpander_TCA6416A::Directions mChipSelectDirections{};
    IoExpander_TCA6416A::Values mChipSelectLevels{};

    MsoSpiFlash mFlash;
    Pmic_Tps650864 mPmic;
    MsoFpga mFpga;
    Adc_12qj1600 mAdc;
    std::array<Vga_LMH6518, 4> mVgas;
    Dac_8565 mDac;
    FanController_LM96063 mFanController0;
    FanController_LM96063 mFanController1;
    IoExpander_TCA6416A mAfeAttenuationIoExpander;
    IoExpander_TCA6416A mChipSelectIoExpander;
    IoExpander_TCA6416A mSmartCableIoExpanderA;
    IoExpander_TCA6416A mSmartCableIoExpanderB;
    Eeprom_AT24C64D mEeprom;
    ClockGen_5P49V6975 mClockGen;
    I2cTransferFunction mLedTransfer;
    I2cTransferFunction mSpareTransfer;

    AfeConfiguration mLastAfeConfiguration{};
    bool mInitialized = false;
};

} // namespace Varnel
