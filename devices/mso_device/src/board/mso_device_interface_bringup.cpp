// MsoDeviceInterface's bring-up: the two stages that take a freshly
// enumerated MSO to a running acquisition path, FPGA programming, the ADC's
// register list, and the start of the data path.

#include "mso_device/board/mso_device_interface.h"

#include "board/firmware_reply.h"
#include "board/timed_scope.h"

#include "mso_device/board/mso_firmware_files.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace Varnel {

namespace {

// Applies to each BulkWrite call: the whole image has 20 seconds in the single-transfer path,
// while every chunk has 20 seconds of its own in the chunked one.
constexpr uint32_t kFpgaBulkTimeoutMs = 20000;
constexpr uint32_t kFpgaChunkBytes = 1024;
// 5,000,000 ns, which is 5 ms.
constexpr uint64_t kGpifFlushTimeoutNs = 5000000;
constexpr FanController_LM96063::CriticalSetpoint kFanCriticalSetpoint{70, 5};
constexpr LedColor kReadyLedColor{0, 30, 0};
constexpr VgaConfig kDefaultVgaConfig{VgaPreampMode::HighGain, VgaPowerMode::FullPower, VgaFilter::MHz_350, -20};

// A capacity without a case ends in VARNEL_FAIL(), so a new DDR size in the device constants needs
// a case here too. The default branch returns nothing and relies on that macro not coming back.
MsoFpga::DdrSize ToDdrSize(uint64_t megabytes)
{
    switch (megabytes) {
    case 1500:
        return MsoFpga::DdrSize::Ddr1500MB;
    case 3000:
        return MsoFpga::DdrSize::Ddr3000MB;
    case 6000:
        return MsoFpga::DdrSize::Ddr6000MB;
    default:
        VARNEL_FAIL();
    }
}

MsoFpga::AdcResolution ToAdcResolution(uint32_t bits)
{
    switch (bits) {
    case 9:
        return MsoFpga::AdcResolution::Bits9;
    case 12:
        return MsoFpga::AdcResolution::Bits12;
    default:
        VARNEL_FAIL();
    }
}

// Only the presence of the variable counts, not its text: a switch set to "0" is still on.
bool IsSet(const char* name)
{
    return Utilities::GetEnvironmentVariable(name).has_value();
}

// Swaps an empty callback for one that does nothing, so both stages can report progress without
// testing the callback each time.
InitializationProgressCallback OrNothing(InitializationProgressCallback progress)
{
    if (!progress) {
        return [](bool, double) {};
    }
    return progress;
}

// Two line feeds, a rule, "!! CRITICAL !!" between empty lines, the message
// lines, `trailingLineFeeds` line feeds, a closing rule.
std::string CriticalBanner(const std::string& message, int trailingLineFeeds)
{
    const std::string rule(76, '=');
    return "\n\n" + rule + "\n\n" + std::string(26, ' ') + "!! CRITICAL !!\n\n" + message +
           std::string(static_cast<std::size_t>(trailingLineFeeds), '\n') + rule + "\n";
}

// The countdown of VARNEL_MSO_FAIL_AFTER (decimal, as std::stoll reads it),
// or none when it is unset. Text that is no number throws DeviceError with
// the parser's message.
std::optional<int64_t> ForcedFailureCountdown()
{
    const std::optional<std::string> text = Utilities::GetEnvironmentVariable("VARNEL_MSO_FAIL_AFTER");
    if (!text) {
        return std::nullopt;
    }
    int64_t countdown = 0;
    try {
        // std::invalid_argument and std::out_of_range both derive from std::logic_error, so text
        // without a number and a number too large for the type reach the same handler.
        Utilities::ParseNumber(countdown, *text);
    } catch (const std::logic_error& error) {
        throw DeviceError(error.what());
    }
    return countdown;
}

// Ports 0 to 4 from VARNEL_SC_PORTS ("bbbbb", character i for port i), all
// enabled when unset. Any other text logs the banner and throws DeviceError.
std::array<bool, kSmartCablePortCount> EnabledSmartCablePorts()
{
    std::array<bool, kSmartCablePortCount> ports{};
    ports.fill(true);
    constexpr const char* kVariable = "VARNEL_SC_PORTS";
    const std::optional<std::string> text = Utilities::GetEnvironmentVariable(kVariable);
    if (!text) {
        return ports;
    }
    // The length test also rejects an empty string, which the character test alone would let
    // through.
    const bool valid = text->size() == ports.size() &&
                       text->find_first_not_of("01") == std::string::npos;
    if (!valid) {
        const std::string message = fmt::format(
            "Invalid format for environment variable`{}`: {}, please use the format `bbbbb` where `b` can be `0` "
            "(disabled) or `1` (enabled).",
            kVariable, *text);
        // The log gets the banner with the example line, while the exception carries only the
        // first sentence.
        VARNEL_LOG_CRITICAL(Loggers::mso, "{}",
                            CriticalBanner(message + "\nExample: 01001 would enable ports 1 and 4", 3));
        throw DeviceError(message);
    }
    // "01001" sets entries 1 and 4 to true and clears 0, 2 and 3.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ports[i] = (*text)[i] == '1';
    }
    return ports;
}

} // namespace

// Builds the register list from the sequence stored for the device's sample rate. The full-scale
// range is set while the list is still complete, and the excluded registers are dropped last, if
// the options ask for it. A sample rate without a sequence ends in VARNEL_FAIL().
std::vector<AdcRegisterValue> GetAdcRegisterConfiguration(const MsoDeviceConstants& constants,
                                                          AdcConfigurationOptions options)
{
    const std::vector<AdcRegisterValue>* sequence = FindAdcRegisterSequence(constants.mAnalogSampleRate);
    if (sequence == nullptr) {
        VARNEL_FAIL();
    }
    // A copy, because the two edits below must not reach the shared sequence.
    std::vector<AdcRegisterValue> values = *sequence;
    SetAdcFullScaleRange(values, options.mFullScaleRange);
    if (options.mRemoveExcludedRegisters) {
        RemoveExcludedAdcRegisters(values);
    }
    return values;
}

// Runs both stages and switches VSys off again if either throws DeviceError. The constants and the
// FPGA image are looked up before the try block, so an error there leaves the power state alone.
// Without a device the call returns silently and reports no progress.
void MsoDeviceInterface::Initialize(MsoDeviceMetadata metadata, AdcConfigurationOptions options,
                                    InitializationProgressCallback progress)
{
    if (mDevice == nullptr) {
        return;
    }
    const MsoDeviceConstants constants = GetMsoDeviceConstants(metadata.mPodPartNumber);
    TimedScope scope("Initializing MSO");
    const gsl::span<const uint8_t> bitstream = GetFpgaImage(constants.mFpgaImageType);
    try {
        InitializeStep1(constants, bitstream, progress);
        InitializeStep2(constants, options, progress);
    } catch (const DeviceError& error) {
        // Needs its own handler: a failure to switch off is only logged, so that it can't replace
        // the error that stopped the bring-up.
        try {
            SendVSysEnable(0);
        } catch (const DeviceError& vsysError) {
            VARNEL_LOG_ERROR(Loggers::mso, "Failed to switch VSys off: {}", vsysError.message());
        }
        // A new DeviceError is built from the text alone, so callers can't tell a derived error
        // type apart here.
        throw DeviceError(error.message());
    }
}

// Goes from the supply check to a programmed FPGA with its DDR ready. The supply is checked before
// any rail is switched, and the rails and expander A are set up before the FPGA is programmed.
void MsoDeviceInterface::InitializeStep1(const MsoDeviceConstants& /*constants*/, gsl::span<const uint8_t> bitstream,
                                         InitializationProgressCallback progress)
{
    progress = OrNothing(std::move(progress));

    const std::optional<int64_t> countdown = ForcedFailureCountdown();
    // An unset variable and "0" both store 0; only the log line below tells them apart.
    mForcedFailureCountdown = countdown.value_or(0);
    if (countdown) {
        VARNEL_LOG_INFO(Loggers::mso, "MSO will fail after {} requests", *countdown);
    }

    const std::optional<PdoData> pdo = GetPdState();
    if (!pdo) {
        VARNEL_LOG_CRITICAL(Loggers::mso, "MSO not plugged into a fixed power supply");
        throw DeviceError("MSO not plugged into a fixed power supply");
    }
    VARNEL_LOG_INFO(Loggers::mso, "MSO power supply: output={}V, max_current: {}A", pdo->outputVoltage,
                    pdo->maxCurrentAmps);
    // IsSufficientWallPower makes the decision. The 20 in the banner is display text, so a changed
    // limit has to be changed here as well.
    if (!IsSufficientWallPower(*pdo)) {
        VARNEL_LOG_CRITICAL(
            Loggers::mso, "{}",
            CriticalBanner(fmt::format("UH OH, MSO power suppply DOES NOT meet required voltage: actual={}V, "
                                       "required={}V",
                                       pdo->outputVoltage, 20),
                           4));
        throw DeviceError("Insufficient MSO power supply voltage");
    }

    // The flag is set before the hardware work and this stage doesn't clear it if a later step
    // fails, so another attempt on the same object trips the assertion. A failed supply check
    // above leaves it unset, and the call can be repeated.
    VARNEL_ASSERT(!mInitialized, "MsoDeviceInterface cannot be initialized more than once");
    mInitialized = true;

    // In this stage the variable only suppresses FPGA programming; rails, expanders and fan setup
    // still run. Stage 2 reads it again to leave out the clock and the ADC configuration.
    const bool skip = IsSet("VARNEL_SKIP_MSO_INIT");
    if (skip) {
        VARNEL_LOG_WARN(Loggers::mso, "SKIPPING MSO INITIALIZATION");
    }

    // The order matters: InitializeFinalDvtPowerRails drives a pin of expander A, which must
    // already be configured as an output by then.
    InitializePowerRails();
    InitalizeSmartCableExpanderA();
    InitializeFinalDvtPowerRails();
    // These pins were set up as outputs at a low level by InitalizeSmartCableExpanderA and are
    // raised one at a time, in the listed order.
    for (const uint8_t pin : {14, 8, 15, 12}) {
        mSmartCableIoExpanderA.SetValue(pin, true);
    }

    // Either variable is enough. The stage still reads the bitstream version and waits for the DDR
    // below, so the FPGA must already hold a working image when programming is skipped.
    if (skip || IsSet("VARNEL_SKIP_PROGRAM_FPGA")) {
        VARNEL_LOG_INFO(Loggers::mso, "Skipping FPGA programming");
    } else {
        ProgramFpgaBitstream(bitstream);
    }

    // Pin 11 has been high since expander A was set up and falls only after the programming step;
    // pin 10 rises after it.
    mSmartCableIoExpanderA.SetValue(11, false);
    mSmartCableIoExpanderA.SetValue(10, true);

    if (!IsSet("VARNEL_MSO_DISABLE_HARDWARE_MONITORING")) {
        EnableHardwareMonitoring(true);
        EnableFanControl(true);
    }
    // Written even when monitoring and fan control are left out above.
    mFanController0.SetRemoteTemperatureCriticalSetpoint(kFanCriticalSetpoint);
    InitalizeSmartCableExpanderB();
    progress(false, 0.3);

    VARNEL_LOG_INFO(Loggers::mso, "Configuring IO Expander for Dc/Vga/Adc/Dac");
    ResetChipSelectExpander();
    ResetAfeAttenuationExpander();
    progress(false, 0.4);

    const FpgaBitstreamVersion version = mFpga.GetFpgaBitstreamVersion();
    VARNEL_LOG_INFO(Loggers::mso, "FPGA HW Revision: {}.{}", version.mMajor, version.mMinor);
    // Comes last so that stage 2 can set up the FPGA registers with the DDR ready.
    mFpga.WaitForDdrReady();
}

// Brings up the signal path from its source: clock, ADC registers, JESD transceivers, then the ADC
// calibration wait. The timestamp, VGAs, smart ports and LED follow once that chain is up.
void MsoDeviceInterface::InitializeStep2(const MsoDeviceConstants& constants, AdcConfigurationOptions options,
                                         InitializationProgressCallback progress)
{
    progress = OrNothing(std::move(progress));
    const bool skip = IsSet("VARNEL_SKIP_MSO_INIT");
    const auto channelCount = static_cast<uint8_t>(constants.mAnalogChannelCount);

    mFpga.InitializeRegisters(ToDdrSize(constants.mDdrMemoryCapacityMegabytes), channelCount);
    if (!skip) {
        TimedScope scope("Initializing Clock");
        mClockGen.Initialize();
    }
    progress(false, 0.6);

    if (!skip) {
        TimedScope scope("Configuring ADC");
        // An override replaces the computed list completely, so the options passed in have no
        // effect when one is present.
        std::optional<std::vector<AdcRegisterValue>> values = GetAdcConfigurationOverride();
        if (!values) {
            values = GetAdcRegisterConfiguration(constants, options);
        }
        mAdc.Configure(*values, 0);
    }
    progress(false, 0.7);

    {
        TimedScope scope("Resetting JESD Transceivers");
        // The callback logs the ADC's JESD status. With JESD_ASSERT set it ends the process
        // through std::exit, which doesn't unwind the stack, so the VSys switch-off in Initialize
        // doesn't run.
        mFpga.ResetJesdPhyTransceivers(static_cast<int32_t>(constants.mAnalogChannelCount),
                                       ToAdcResolution(constants.mAdcResolutionBits), [this] {
                                           VARNEL_LOG_INFO(Loggers::mso, "ADC {}", FormatJesdStatus(mAdc.GetJesdStatus()));
                                           if (IsSet("JESD_ASSERT")) {
                                               VARNEL_LOG_INFO(Loggers::mso, "JESD lock failed. Exiting.");
                                               std::exit(1);
                                           }
                                       });
    }
    VARNEL_LOG_INFO(Loggers::mso, "ADC {}", FormatJesdStatus(mAdc.GetJesdStatus()));
    progress(false, 0.9);

    {
        TimedScope scope("Waiting for ADC calibration to finish");
        mAdc.WaitForForegroundCalibration();
    }
    mPmic.LogStatus();
    // The only report with true as its first argument. The timestamp, VGA, port and LED steps
    // still follow, so it arrives before Initialize returns.
    progress(true, 1.0);

    VARNEL_LOG_INFO(Loggers::mso, "Resetting FPGA timestamp");
    mFpga.ResetTimestamp();

    VARNEL_LOG_INFO(Loggers::mso, "Enabling smart ports");
    // Every VGA gets its gain and filter setting before the ports are enabled.
    for (Vga_LMH6518& vga : mVgas) {
        vga.WriteConfig(kDefaultVgaConfig);
    }
    // The variable is parsed before the call is made, so malformed text throws without changing
    // any port.
    SetEnabledSmartCablePorts(EnabledSmartCablePorts());

    if (!IsSet("VARNEL_MSO_DISABLE_LED")) {
        SetLedColor(kReadyLedColor);
    }
}

// The FPGA side is enabled first, and only then is the firmware told to start.
void MsoDeviceInterface::GpifStart()
{
    mFpga.EnableGpif(kGpifFlushTimeoutNs);
    FirmwareReply::RequireResult(SendRequest(MsoCommands::kGpifStart, nullptr, 0, "GpifStart()"));
}

// The firmware is put into configuration mode, the image goes over the bulk pipe outside the
// command protocol, and two more commands wait for completion and close the session. The sequence
// must stay intact, as the bulk data carries no header of its own.
void MsoDeviceInterface::ProgramFpgaBitstream(gsl::span<const uint8_t> bitstream)
{
    TimedScope scope("Programming FPGA ");
    FirmwareReply::RequireResult(SendRequest(MsoCommands::kFpgaConfigBegin, nullptr, 0, "FpgaConfigBegin()"));
    VARNEL_LOG_INFO(Loggers::mso, "Programming FPGA bitstream, {} bytes", bitstream.size());
    // The USB layer only reads the bytes it is given.
    auto* data = const_cast<uint8_t*>(bitstream.data());
    const auto size = static_cast<uint32_t>(bitstream.size());
    if (IsSet("VARNEL_CHUNKED_FPGA_PROGRAMMING")) {
        // With 2500 bytes the writes are 1024, 1024 and 452. The loop condition keeps offset below
        // size, so the unsigned subtraction can't wrap.
        for (uint32_t offset = 0; offset < size;) {
            const uint32_t count = std::min(size - offset, kFpgaChunkBytes);
            mDevice->BulkWrite(mBulkOut, data + offset, count, kFpgaBulkTimeoutMs);
            offset += count;
        }
    } else {
        mDevice->BulkWrite(mBulkOut, data, size, kFpgaBulkTimeoutMs);
    }
    FirmwareReply::RequireResult(
        SendRequest(MsoCommands::kFpgaConfigWaitForCompletion, nullptr, 0, "FpgaConfigWaitForCompletion()"));
    FirmwareReply::RequireResult(SendRequest(MsoCommands::kFpgaConfigEnd, nullptr, 0, "FpgaConfigEnd()"));
}

} // namespace Varnel
