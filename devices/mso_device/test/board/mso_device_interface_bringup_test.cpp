// The two-stage bring-up on the fake board, its power, LED and expander
// steps, FPGA image selection and programming, and the start of the data
// path.

#include "mso_device/board/mso_device_interface.h"
#include "mso_device/board/mso_firmware_files.h"

#include "board/mso_chip_fixture.h"

#include "test_support/log_capture.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "usb_device_testing/expect_assertion.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

namespace Varnel {
namespace {

using Testing::ScopedEnv;
using Testing::UsbCall;
using Testing::UsbCallKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Progress = std::vector<std::pair<bool, double>>;

// Power data objects of USB Power Delivery: bits 10 to 19 hold the voltage in 50 mV steps and bits
// 0 to 9 the current in 10 mA steps. 0x0006412C is 400 and 300, so 20 V and 3 A. The second value
// is 20 V with 1.49 A, one step below the required current. Both top bits are zero, which marks a
// fixed supply.
constexpr uint32_t kPdo20V3A = 0x0006412C;
constexpr uint32_t kPdo20V149 = (400U << 10) | 149U;

std::string Hex(const std::vector<uint8_t>& bytes)
{
    // Each byte brings its own leading space, so the result can be appended directly to an event
    // name and an empty request adds nothing.
    std::string text;
    for (const uint8_t byte : bytes) {
        text += fmt::format(" {:02x}", byte);
    }
    return text;
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // when the function returns.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> Image(std::size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The pattern wraps at 256. Different seeds and sizes tell the images apart, both in their
        // content and in the length of the bulk write.
        bytes[i] = static_cast<uint8_t>(seed + i);
    }
    return bytes;
}

// Every bring-up switch off, the firmware folder with two small synthetic
// bitstreams, and an FPGA whose DDR and JESD link come up at once.
class MsoBringUpTest : public MsoChipTest {
protected:
    MsoBringUpTest()
    {
        // The two lengths serve as identification: a trace with "bulk 1 3000" programmed the 1.6
        // GS/s image and one with "bulk 1 2049" the 1.0 GS/s image.
        WriteFile(mFolder.Path() / kMsoFpgaImageFile_GSa_1_6, Image(3000, 1));
        WriteFile(mFolder.Path() / kMsoFpgaImageFile_GSa_1_0, Image(2049, 2));
        mBoard.Fpga().mRegisters[0] = 0x0203;    // bitstream 2.3
        mBoard.Fpga().mRegisters[512] = 0x18;    // DDR PLL locked, calibration passed
        SetJesdLocked(0xFF);
    }

    // Sets the whole JESD status register, with one bit per synced lane from bit 8. An argument of
    // 0xFF gives 0xFF3B, and 0x00 leaves a link with good power and locked PLLs but no lane in
    // sync.
    void SetJesdLocked(uint8_t syncedLanes)
    {
        // Power good, init done, the three PLLs locked, no sync error.
        mBoard.Fpga().mRegisters[12] = 0x3BU | (static_cast<uint32_t>(syncedLanes) << 8);
    }

    static MsoDeviceMetadata Metadata(MsoPodPartNumber pod = MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms)
    {
        MsoDeviceMetadata metadata;
        metadata.mPodPartNumber = pod;
        return metadata;
    }

    // Runs the bring-up, returning the progress reports; a DeviceError's
    // message goes to `error` when given.
    Progress Initialize(std::string* error = nullptr, MsoPodPartNumber pod = MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms)
    {
        // Reports that arrived before a failure are kept and returned, so an empty result together
        // with an error means the bring-up failed before its first step was reported. Without an
        // error string the exception goes on to the test. On success the string is left as it was.
        Progress progress;
        try {
            mInterface->Initialize(Metadata(pod), AdcConfigurationOptions{0xA000, true},
                                   [&](bool done, double value) { progress.emplace_back(done, value); });
        } catch (const DeviceError& failure) {
            if (error == nullptr) {
                throw;
            }
            *error = failure.message();
        }
        return progress;
    }

    // Bundles both calls into one statement for the assertion check; the first is expected to
    // succeed and the second to assert.
    void InitializeTwice()
    {
        Initialize();
        Initialize();
    }

    // The device's traffic as readable events: "cmd <id> <request>", I2C
    // transfers as "<chip> w <bytes>" or "<chip> r <register> x<count>",
    // FPGA registers as "fpga w <addr>=<value>" / "fpga r <addr>", bulk
    // writes as "bulk <endpoint> <size>".
    std::vector<std::string> Events() const
    {
        // The key is the I2C channel and the seven-bit address. The channel is needed because
        // addresses repeat: both smart-cable expanders answer at 0x27 and both fan controllers at
        // 0x4C.
        static const std::map<std::pair<uint8_t, uint8_t>, std::string> kChips{
            {{2, 0x21}, "atten"}, {{2, 0x20}, "cs"},    {{1, 0x27}, "expA"},  {{2, 0x27}, "expB"},
            {{3, 0x5E}, "pmic"},  {{1, 0x4C}, "fan0"},  {{2, 0x4C}, "fan1"},  {{3, 0x50}, "eeprom"},
            {{2, 0x6A}, "clock"}, {{3, 0x30}, "led"},
        };
        std::vector<std::string> events;
        for (const UsbCall& call : mDevice.Calls()) {
            if (call.kind == UsbCallKind::BulkWrite) {
                events.push_back(fmt::format("bulk {} {}", call.endpoint, call.data.size()));
                continue;
            }
            // Bit 7 of the direction marks a transfer from device to host. Those fetch replies and
            // are left out, so an event stands for what the host asked of the board.
            if (call.kind != UsbCallKind::Control || (call.setup.direction & 0x80) != 0) {
                continue;
            }
            if (call.setup.request != MsoCommands::kI2cTransfer) {
                events.push_back(fmt::format("cmd {}{}", call.setup.request, Hex(call.data)));
                continue;
            }
            // The request holds a serialized transfer, and the same function that writes such a
            // record also reads it back. Just the first write_len bytes of the data are
            // meaningful.
            I2cTransfer transfer;
            ByteBuffer bb = ReadByteBuffer(call.data);
            EXPECT_TRUE(SerializeI2cTransfer(&bb, &transfer));
            const std::vector<uint8_t> write(transfer.data.begin(), transfer.data.begin() + transfer.write_len);
            // FPGA registers are addressed with the high byte first, while their value follows
            // with the low byte first. The six bytes 00 40 00 01 00 00 become "fpga w
            // 0040=00000100". A transfer without the four value bytes is a read.
            if (transfer.ch == 1 && transfer.addr == 0xAA) {
                const unsigned address = (write.at(0) << 8) | write.at(1);
                const uint32_t value = write.size() == 6 ? (write[2] | (write[3] << 8) | (write[4] << 16) |
                                                            (static_cast<uint32_t>(write[5]) << 24))
                                                         : 0;
                events.push_back(write.size() == 6 ? fmt::format("fpga w {:04x}={:08x}", address, value)
                                                   : fmt::format("fpga r {:04x}", address));
                continue;
            }
            // The transfer carries the address with the read/write bit below it, so it is shifted
            // down before the lookup. An unlisted chip appears as "i2c?" and does not stop the
            // trace.
            const auto chip = kChips.find({transfer.ch, static_cast<uint8_t>(transfer.addr >> 1)});
            const std::string name = chip == kChips.end() ? "i2c?" : chip->second;
            events.push_back(transfer.read_len == 0
                                 ? name + " w" + Hex(write)
                                 : fmt::format("{} r{} x{}", name, Hex(write), transfer.read_len));
        }
        return events;
    }

    // Checks that `expected` appear in `events` in this order.
    static void ExpectInOrder(const std::vector<std::string>& events, const std::vector<std::string>& expected)
    {
        // Other events may lie between the expected ones. The search resumes behind the last
        // match, so an entry listed twice must also occur twice. A failed ASSERT leaves this
        // helper but not the calling test, which carries on with its next check.
        auto from = events.begin();
        for (const std::string& event : expected) {
            const auto found = std::find(from, events.end(), event);
            ASSERT_NE(found, events.end()) << "\"" << event << "\" missing or out of order";
            from = found + 1;
        }
    }

    // Compares whole events; a prefix such as "cmd 214" would not match a request that carries
    // bytes.
    bool Contains(const std::string& event) const
    {
        const std::vector<std::string> events = Events();
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    // The number must be followed by a space or the end of the event. A bare prefix test for
    // command 3 would also pick up "cmd 32 02".
    std::vector<std::string> CommandsWith(uint8_t command) const
    {
        std::vector<std::string> found;
        for (const std::string& event : Events()) {
            if (event.rfind(fmt::format("cmd {}", command), 0) == 0 &&
                (event.size() == fmt::format("cmd {}", command).size() ||
                 event[fmt::format("cmd {}", command).size()] == ' ')) {
                found.push_back(event);
            }
        }
        return found;
    }

    // The folder is declared before the variable that takes its path, since members are
    // initialised in this order. In reverse order on destruction, the variable is restored before
    // the folder goes away.
    Testing::TempDir mFolder;
    ScopedEnv mFirmwarePath{"VARNEL_FIRMWARE_PATH", mFolder.Path().string()};
    // The switches are cleared for the length of a test, so settings in the developer's shell
    // cannot steer the bring-up. Tests that need one set it on top with a ScopedEnv of their own,
    // which gives way to this state again when it ends.
    ScopedEnv mEnv[13]{
        {"VARNEL_FPGA_IMAGE", std::nullopt},          {"VARNEL_SKIP_MSO_INIT", std::nullopt},
        {"VARNEL_SKIP_PROGRAM_FPGA", std::nullopt},   {"VARNEL_MSO_DISABLE_HARDWARE_MONITORING", std::nullopt},
        {"VARNEL_MSO_ADC_CONFIG", std::nullopt},      {"JESD_ASSERT", std::nullopt},
        {"VARNEL_SC_PORTS", std::nullopt},            {"VARNEL_MSO_DISABLE_LED", std::nullopt},
        {"VARNEL_CHUNKED_FPGA_PROGRAMMING", std::nullopt}, {"VARNEL_MSO_FAIL_AFTER", std::nullopt},
        {"VARNEL_MSO_ADC_1V", std::nullopt},          {"VARNEL_IGNORE_JESD_SYNC_ERRORS", std::nullopt},
        {"VARNEL_MSO_POD_PN_OVERRIDE", std::nullopt},
    };
};

TEST_F(MsoBringUpTest, ReportsTheSixProgressSteps)
{
    // The done flag comes with the last report alone, and the values rise throughout.
    EXPECT_EQ(Initialize(), (Progress{{false, 0.3}, {false, 0.4}, {false, 0.6}, {false, 0.7}, {false, 0.9},
                                      {true, 1.0}}));
}

// The hardware order of both stages, with the key writes of each step.
TEST_F(MsoBringUpTest, BothStagesRunInOrderOnTheBoard)
{
    Testing::LogCapture log;
    Initialize();
    const std::vector<std::string> events = Events();
    // Writes to an expander or the power chip carry the whole register image, so the bytes
    // accumulate. Register a0 of the power chip gains one enable bit per buck, 01, 03, 0b, 0f, 1f
    // and 3f, where buck 4 (bit 3) comes before buck 3 (bit 2). On expander A the second data byte
    // covers pins 8 to 15: 08 is pin 11 and 0a adds pin 9. A step that moves changes the bytes of
    // its neighbours, so the list has to be reworked from that point on.
    ExpectInOrder(events, {
        "cmd 227",                                   // power contract
        "cmd 226 02",                                // VSys on
        "pmic r 00 x1", "pmic w a0 00", "pmic w 29 0c",  // status, set-up
        "pmic w a0 01", "pmic w a0 03", "pmic w a0 0b", "pmic w a0 0f", "pmic w a0 1f",  // bucks 1, 2, 4, 3, 5
        "expA w 02 00 08", "expA w 06 ff 00",        // expander A: pin 11 high, 8-15 outputs
        "expA w 02 00 0a",                           // VCCO 3.3 V
        "pmic w a0 3f", "pmic w a1 08",              // buck 6, VTT
        "pmic r b6 x1",                              // over-current flags
        "expA w 02 00 4a", "expA w 02 00 4b", "expA w 02 00 cb", "expA w 02 00 db",  // pins 14, 8, 15, 12
        "cmd 214", "bulk 1 3000", "cmd 216", "cmd 215",  // FPGA
        "expA w 02 00 d3", "expA w 02 00 d7",        // pin 11 low, pin 10 high
        "cmd 16 02", "cmd 32 02",                    // monitoring, fan control
        "fan0 w 03 06", "fan0 w 21 05", "fan0 w 19 46", "fan0 w 03 04",
        "expA w 02 00 f7", "expB w 02 00 00", "expA w 02 00 d7",  // expander B, framed by pin 13
        "expA w 02 00 f7", "expB w 06 00 fc", "expA w 02 00 d7",
        "cs w 02 e0 55", "cs w 06 f3 aa",            // chip selects released, coupling high
        "atten w 02 ff ff", "atten w 06 ff ff",      // relays released
        "atten w 02 55 56", "atten w 06 00 00", "atten w 06 ff ff", "atten w 02 ff ff",
        "fpga r 0000", "fpga r 0200",                // revision, DDR
        "fpga w 01c0=00000000", "fpga w 0040=00000100", "fpga w 0204=0000003c", "fpga w 00c0=00000034",
        "clock r 00 x1", "clock w 1c 9f", "clock r 99 x1", "clock w 69 64",
        "cs w 06 f2 aa", "fpga w 0004=00800c00", "cs w 06 f3 aa",  // ADC vendor id, selected
        "fpga w 0008=00010012",                      // JESD reset, 4 channels, 12 bits
        "fpga w 0004=00806a00",                      // ADC calibration status
        "fpga w 0104=00000001",                      // timestamp reset
        "cs w 06 f3 a8", "fpga w 0004=0100011a", "cs w 06 f3 aa",  // amplifier 0
        "cs w 06 f3 2a", "fpga w 0004=0100011a", "cs w 06 f3 aa",  // amplifier 2 (pin 15)
        "cmd 3 1f 00 e0 ff",                         // smart-cable ports
        "led w 02 00 1e 00",
    });
    EXPECT_EQ(events.back(), "led w 02 00 1e 00") << "the LED is the last write";
    // "cmd 226 00" switches VSys off and belongs to the failure path, so a successful run must not
    // contain it.
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const std::string& e) { return e == "cmd 226 00"; }));
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("MSO power supply: output=20V, max_current: 3A"));
    EXPECT_THAT(text, HasSubstr("FPGA HW Revision: 2.3"));
}

TEST_F(MsoBringUpTest, PowerContractsOutsideTwentyVoltsFailBeforeAnythingIsSwitchedOn)
{
    const struct {
        const char* name;
        uint32_t pdo;
        const char* error;
    } cases[] = {
        {"20 V, 1.49 A", kPdo20V149, "Insufficient MSO power supply voltage"},
        {"15 V, 3 A", (300U << 10) | 300U, "Insufficient MSO power supply voltage"},
        {"not a fixed supply", 0xC0000000, "MSO not plugged into a fixed power supply"},
    };
    // The same interface is used for all cases, which works because a rejected contract leaves it
    // uninitialised. The call trace is cleared for each case, as the events are compared as a
    // complete list.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mBoard.mPdo = c.pdo;
        mDevice.ClearCalls();
        Testing::LogCapture log;
        std::string error;
        // No progress is reported, because the contract is checked before the first step
        // completes.
        EXPECT_TRUE(Initialize(&error).empty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(Events(), (std::vector<std::string>{"cmd 227", "cmd 226 00"})) << "only VSys off follows";
        if (c.pdo == kPdo20V149) {
            const std::string rule(76, '=');
            EXPECT_THAT(log.Text(), HasSubstr("\n\n" + rule + "\n\n" + std::string(26, ' ') +
                                              "!! CRITICAL !!\n\nUH OH, MSO power suppply DOES NOT meet required "
                                              "voltage: actual=20V, required=20V\n\n\n\n" + rule + "\n"));
        }
    }
    // The failed attempts did not count as a bring-up.
    mBoard.mPdo = kPdo20V3A;
    EXPECT_EQ(Initialize().size(), 6U);
}

TEST_F(MsoBringUpTest, ASecondBringUpIsAnAssertionAfterThePowerChecks)
{
    // The first bring-up succeeds and sets the flag that the second one trips over.
    EXPECT_ASSERTION(InitializeTwice(), "MsoDeviceInterface cannot be initialized more than once : !mInitialized");
}

// A FirmwareError in a step reaches the caller as a DeviceError with its
// message, after VSys was switched off.
TEST_F(MsoBringUpTest, AFirmwareErrorFailsTheBringUpAndSwitchesVSysOff)
{
    // Two requests from different parts of the sequence, FPGA programming and fan control, take
    // the same way out. A new interface per round starts uninitialised, and the queued reply makes
    // the chosen request fail with code 7 and detail code 3.
    for (const uint8_t command : {MsoCommands::kFpgaConfigBegin, MsoCommands::kFanControlState}) {
        SCOPED_TRACE(static_cast<int>(command));
        MsoDeviceInterface fresh(&mDevice);
        fresh.SetPollClock(mClock.Clock());
        mBoard.QueueReply(command, MsoTesting::ErrorReply(7, 3, "no luck"));
        mDevice.ClearCalls();
        try {
            fresh.Initialize(Metadata(), {0xA000, true}, {});
            ADD_FAILURE() << "no exception";
        } catch (const FirmwareError&) {
            ADD_FAILURE() << "the firmware error's own class reached the caller";
        } catch (const DeviceError& error) {
            EXPECT_EQ(error.message(), "Firmware error 7 (cypressErrorCode=3): no luck");
        }
        const std::vector<std::string> events = Events();
        // Switching VSys off is the last thing sent, and the LED step, which ends a successful
        // run, is not reached.
        EXPECT_EQ(events.back(), "cmd 226 00");
        EXPECT_FALSE(Contains("led w 02 00 1e 00"));
    }
}

// With JESD_ASSERT set, the first failed JESD lock attempt ends the process.
TEST_F(MsoBringUpTest, JesdAssertEndsTheProcessAtTheFirstFailedLock)
{
    // The thread-safe style runs the test again in a new process, so the lock state and the
    // variable are set up there as well before the statement executes.
    Testing::UseThreadsafeDeathTests();
    SetJesdLocked(0x00);
    ScopedEnv jesdAssert("JESD_ASSERT", "1");
    // The expected text is searched in the child's standard error, which is why the log is
    // directed there inside the statement. The exit code must be 1; a crash or an escaped
    // exception does not count.
    EXPECT_EXIT(
        {
            Testing::LogToStderr();
            Initialize();
        },
        ::testing::ExitedWithCode(1), "JESD lock failed. Exiting.");
}

TEST_F(MsoBringUpTest, WithoutADeviceNothingHappens)
{
    // An interface with a null device returns without reporting progress, so a caller cannot wait
    // for the final report to learn that it is finished.
    MsoDeviceInterface simulated(nullptr);
    bool called = false;
    simulated.Initialize(Metadata(), {}, [&](bool, double) { called = true; });
    EXPECT_FALSE(called);
}

TEST_F(MsoBringUpTest, AnEmptyProgressCallbackIsAccepted)
{
    // No report may be attempted through the empty callback. The LED write shows that the run got
    // to its end and did not stop at the first report.
    mInterface->Initialize(Metadata(), {0xA000, false}, {});
    EXPECT_TRUE(Contains("led w 02 00 1e 00"));
}

TEST_F(MsoBringUpTest, SkipMsoInitLeavesFpgaClockAndAdcAlone)
{
    ScopedEnv skip("VARNEL_SKIP_MSO_INIT", "1");
    // The ADC is not configured here, but its calibration status is still read. The fake has to
    // show it as done beforehand for the bring-up to get past that check.
    mBoard.Adc().mRegisters[0x06A] = 1;  // calibrated by an earlier bring-up
    Testing::LogCapture log;
    EXPECT_EQ(Initialize().size(), 6U);
    EXPECT_THAT(log.Text(), HasSubstr("SKIPPING MSO INITIALIZATION"));
    const std::vector<std::string> events = Events();
    // Matches by prefix, so "clock" covers reads and writes of the clock generator with whatever
    // bytes they carry.
    const auto any = [&](const std::string& prefix) {
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    };
    EXPECT_FALSE(any("cmd 214")) << "no FPGA programming";
    EXPECT_FALSE(any("clock")) << "no clock generator";
    // Reads of the ADC are still allowed and do occur; what must be absent is a write.
    EXPECT_TRUE(mBoard.Adc().mWrites.empty()) << "no ADC configuration";
    // Power, expanders, the DDR check, the JESD reset, the smart-cable ports and the LED remain
    // part of the sequence when initialization is skipped.
    ExpectInOrder(events, {"cmd 226 02", "pmic w a0 1f", "expA w 06 ff 00", "cs w 06 f3 aa", "fpga r 0200",
                           "fpga w 01c0=00000000", "fpga w 0008=00010012", "fpga w 0004=00806a00",
                           "cmd 3 1f 00 e0 ff", "led w 02 00 1e 00"});
}

TEST_F(MsoBringUpTest, SwitchesLeaveOutTheirSteps)
{
    const struct {
        const char* variable;
        const char* absent;
    } cases[] = {
        {"VARNEL_SKIP_PROGRAM_FPGA", "cmd 214"},
        {"VARNEL_MSO_DISABLE_HARDWARE_MONITORING", "cmd 16 02"},
        {"VARNEL_MSO_DISABLE_LED", "led w 02 00 1e 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        MsoDeviceInterface fresh(&mDevice);
        fresh.SetPollClock(mClock.Clock());
        mDevice.ClearCalls();
        // The value is "0" and the step is left out all the same: these switches act on the
        // variable's presence, not on its content.
        ScopedEnv set(c.variable, "0");
        fresh.Initialize(Metadata(), {0xA000, true}, {});
        EXPECT_FALSE(Contains(c.absent));
        // The smart-cable step comes late in the sequence, so its request shows that leaving out
        // one step did not end the bring-up early.
        EXPECT_TRUE(Contains("cmd 3 1f 00 e0 ff"));
    }
}

TEST_F(MsoBringUpTest, SmartCablePortsFollowTheVariable)
{
    // The characters count from the left, starting with port 0. "01001" selects ports 1 and 4,
    // which is the mask 0x12. The request sends the mask and then its complement, both as 16 bits
    // with the low byte first: 12 00 and ed ff. A string that is too short or has another digit
    // than 0 or 1 is refused.
    const struct {
        const char* value;
        const char* request;  // empty: the bring-up fails
    } cases[] = {
        {"01001", "cmd 3 12 00 ed ff"},
        {"11111", "cmd 3 1f 00 e0 ff"},
        {"0100", ""},
        {"01002", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        MsoDeviceInterface fresh(&mDevice);
        fresh.SetPollClock(mClock.Clock());
        mDevice.ClearCalls();
        ScopedEnv ports("VARNEL_SC_PORTS", c.value);
        Testing::LogCapture log;
        std::string error;
        try {
            fresh.Initialize(Metadata(), {0xA000, true}, {});
        } catch (const DeviceError& failure) {
            error = failure.message();
        }
        // A valid value sends the request exactly once; the rest of the loop body deals with the
        // refused ones.
        if (*c.request != '\0') {
            EXPECT_EQ(error, "");
            EXPECT_EQ(CommandsWith(MsoCommands::kScPdProcessingEnable), std::vector<std::string>{c.request});
            continue;
        }
        // The exception and the log share this text, and the log adds an example and a closing
        // rule. Changing the wording therefore affects both checks.
        const std::string message = fmt::format(
            "Invalid format for environment variable`VARNEL_SC_PORTS`: {}, please use the format `bbbbb` where "
            "`b` can be `0` (disabled) or `1` (enabled).",
            c.value);
        EXPECT_EQ(error, message);
        EXPECT_THAT(log.Text(), HasSubstr(message + "\nExample: 01001 would enable ports 1 and 4\n\n\n" +
                                          std::string(76, '=') + "\n"));
        // The bad value is not sent in part or replaced by a default: no port request goes out,
        // and VSys is switched off last.
        EXPECT_TRUE(CommandsWith(MsoCommands::kScPdProcessingEnable).empty());
        EXPECT_EQ(Events().back(), "cmd 226 00");
    }
}

TEST_F(MsoBringUpTest, FailAfterArmsTheCountdownOrFailsTheBringUp)
{
    {
        // The number is read from the front of the text and the letters behind it are ignored, so
        // this arms a countdown of 12.
        ScopedEnv failAfter("VARNEL_MSO_FAIL_AFTER", "12abc");
        Testing::LogCapture log;
        std::string error;
        Initialize(&error);
        EXPECT_EQ(error, "Forced failure");
        EXPECT_THAT(log.Text(), HasSubstr("MSO will fail after 12 requests"));
        // Eleven requests went out, then VSys off.
        EXPECT_EQ(CommandsWith(MsoCommands::kVSysEnable).back(), "cmd 226 00");
    }
    MsoDeviceInterface fresh(&mDevice);
    mDevice.ClearCalls();
    // Without a leading digit there is no number to read. The variable is evaluated before the
    // power contract is requested, so the trace holds nothing but the VSys switch-off.
    ScopedEnv failAfter("VARNEL_MSO_FAIL_AFTER", "abc");
    try {
        fresh.Initialize(Metadata(), {}, {});
        FAIL() << "no exception";
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.message(), "invalid stoll argument");
    }
    EXPECT_EQ(Events(), std::vector<std::string>{"cmd 226 00"}) << "nothing was switched on";
}

// A two-channel pod: 1 GS/s image and ADC sequence, 3000 MB, and the same
// amplifier defaults for all four channels.
TEST_F(MsoBringUpTest, TwoChannelPodsUseTheirImageLanesAndAllFourAmplifiers)
{
    // 0x5A reports sync on lanes 1, 3, 4 and 6 alone. The bring-up has to accept this for a
    // two-channel pod and must not wait for all eight lanes.
    SetJesdLocked(0x5A);
    Initialize(nullptr, MsoPodPartNumber::MsoPod_2ch_100Mhz_9b_1000Ms);
    ExpectInOrder(Events(), {"bulk 1 2049", "fpga w 0040=00000000", "fpga w 0204=0000001e",
                             "fpga w 0008=00010022"});
    MsoTesting::FakeMsoFpga& fpga = mBoard.Fpga();
    // Picks out the words that carry the amplifier default and notes which select pin was low for
    // each. The order is channel 0 to 3, with pin 15 ahead of pin 13 because channels 2 and 3 are
    // crossed. A two-channel pod still sets up all four.
    std::vector<uint16_t> amplifierSelects;
    for (std::size_t i = 0; i < fpga.mSpiWords.size(); ++i) {
        if (fpga.mSpiWords[i] == 0x0100011A) {
            amplifierSelects.push_back(fpga.mSpiSelects[i] & 0xAA11);
        }
    }
    EXPECT_THAT(amplifierSelects, ElementsAre(1 << 9, 1 << 11, 1 << 15, 1 << 13));
}

// --- Power, LED and the smart-cable expanders ------------------------------------------------

TEST_F(MsoChipTest, WallPowerNeedsTwentyVoltsAndOneAndAHalfAmperes)
{
    // The limits are tested one step to either side. 400 and 150 are exactly 20 V and 1.5 A and
    // pass, 399 is 19.95 V and fails even with 3 A, and 149 is 1.49 A and fails at the full
    // voltage. The last value is not a fixed supply and is turned down without an exception,
    // unlike in the bring-up.
    const struct {
        uint32_t pdo;
        bool available;
    } cases[] = {
        {kPdo20V3A, true},
        {(400U << 10) | 150U, true},
        {(399U << 10) | 300U, false},
        {kPdo20V149, false},
        {0xC0000000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pdo);
        mBoard.mPdo = c.pdo;
        EXPECT_EQ(mInterface->WallPowerIsAvailable(), c.available);
    }
}

TEST_F(MsoChipTest, LedColourIsWrittenBlueGreenRed)
{
    // The first byte written is the register, 2, and the colour follows in reverse. The getter
    // returns the colour in the order it was given, not in the order of the bus.
    mInterface->SetLedColor(LedColor{1, 2, 3});
    EXPECT_THAT(WritesTo(3, 0x30), ElementsAre(Bytes{0x02, 0x03, 0x02, 0x01}));
    EXPECT_THAT(mInterface->GetLedColor(), ElementsAre(1, 2, 3));
}

TEST_F(MsoChipTest, SmartCableExpandersStartStates)
{
    // Expander A comes first because its pin 13 frames the writes to expander B. A ends with pin
    // 11 high and pins 8 to 15 as outputs. B ends with pins 0 to 9 as low outputs and pins 10 to
    // 15 as inputs. Reading A's outputs again at the end shows that the framing changed no other
    // pin.
    mInterface->InitalizeSmartCableExpanderA();
    EXPECT_EQ(mBoard.SmartCableExpanderA().Outputs(), 0x0800);
    EXPECT_EQ(mBoard.SmartCableExpanderA().Configuration(), 0x00FF);
    mInterface->InitalizeSmartCableExpanderB();
    EXPECT_EQ(mBoard.SmartCableExpanderB().Outputs(), 0x0000);
    EXPECT_EQ(mBoard.SmartCableExpanderB().Configuration(), 0xFC00);
    EXPECT_EQ(mBoard.SmartCableExpanderA().Outputs(), 0x0800) << "pin 13 back low after the framing";
}

TEST_F(MsoChipTest, MonitoringAndFanSwitchesSendTheirByte)
{
    Testing::LogCapture log;
    ApplyLoggerSettings({{"mso", LogLevels::Debug}});
    // Off is sent as 0 and on as 2, not 1, and both requests use the same encoding.
    mInterface->EnableFanControl(false);
    mInterface->EnableHardwareMonitoring(true);
    EXPECT_THAT(RequestsOf(MsoCommands::kFanControlState), ElementsAre(Bytes{0}));
    EXPECT_THAT(RequestsOf(MsoCommands::kSystemMonitorState), ElementsAre(Bytes{2}));
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("Enabling fan control in firmware."));
    EXPECT_THAT(text, HasSubstr("[MSO Request] FanControlState(enable=false)"));
    EXPECT_THAT(text, HasSubstr("[MSO Request] SystemMonitorState(enable=true)"));
    ApplyLoggerSettings({{"mso", LogLevels::Info}});
}

// --- FPGA image ------------------------------------------------------------------------------

class FpgaImageTest : public MsoBringUpTest {
protected:
    // Copies the span into a vector so that images are compared by content. Inside this fixture
    // the name means this function and hides the byte-vector type that other tests use.
    static std::vector<uint8_t> Bytes(gsl::span<const uint8_t> span) { return {span.begin(), span.end()}; }
};

TEST_F(FpgaImageTest, BuiltInImagesFollowTheTypeAndAnOverrideReplacesBoth)
{
    // The variable is not set here, so the type picks the file from the firmware folder.
    MsoFpgaImages builtIn;
    EXPECT_EQ(Bytes(builtIn.Get(FpgaImageType::GSa_1_6)), Image(3000, 1));
    EXPECT_EQ(Bytes(builtIn.Get(FpgaImageType::GSa_1_0)), Image(2049, 2));

    WriteFile(mFolder.Path() / "custom.bit", Image(77, 9));
    ScopedEnv image("VARNEL_FPGA_IMAGE", (mFolder.Path() / "custom.bit").string());
    Testing::LogCapture log;
    // A new object is needed, since one that has already settled on the built-in files would not
    // look at the variable again.
    MsoFpgaImages overridden;
    EXPECT_EQ(Bytes(overridden.Get(FpgaImageType::GSa_1_6)), Image(77, 9));
    EXPECT_EQ(Bytes(overridden.Get(FpgaImageType::GSa_1_0)), Image(77, 9));
    const std::string text = log.Text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') > 0, true);
    const auto occurrences = [&](const std::string& needle) {
        std::size_t count = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++count;
        }
        return count;
    };
    // Two images were requested but the variable was reported once and the file loaded once, so
    // the second request was served from memory.
    EXPECT_EQ(occurrences("Found VARNEL_FPGA_IMAGE set to"), 1U);
    EXPECT_EQ(occurrences("Loading \""), 1U);

    // Decided once: a later change of the variable has no effect.
    ScopedEnv other("VARNEL_FPGA_IMAGE", "/nowhere.bit");
    // The new path does not exist, so another look at the variable would throw here.
    EXPECT_EQ(Bytes(overridden.Get(FpgaImageType::GSa_1_6)), Image(77, 9));
}

// A file that cannot be read fails the step with a DeviceError, never the
// program; a failed read decides nothing.
TEST_F(FpgaImageTest, UnreadableImagesFailWithADeviceError)
{
    // An empty string stands for a call that did not throw.
    const auto errorOf = [](MsoFpgaImages& images, FpgaImageType type) {
        try {
            (void)images.Get(type);
        } catch (const DeviceError& error) {
            return error.message();
        }
        return std::string();
    };
    MsoFpgaImages images;
    {
        // A missing file fails on opening, while a folder can be opened but not read, so the two
        // cases give different messages. Both variables end with the block, and the one set last
        // is undone first.
        ScopedEnv image("VARNEL_FPGA_IMAGE", (mFolder.Path() / "missing.bit").string());
        EXPECT_EQ(errorOf(images, FpgaImageType::GSa_1_6), "Could not open FPGA image");
        ScopedEnv folder("VARNEL_FPGA_IMAGE", mFolder.Path().string());
        EXPECT_THAT(errorOf(images, FpgaImageType::GSa_1_6), HasSubstr("Failed to read FPGA image at \""));
    }
    // The same object now delivers the built-in image, so neither failed attempt has tied it to
    // the override.
    EXPECT_EQ(Bytes(images.Get(FpgaImageType::GSa_1_6)), Image(3000, 1));

    // The 1.6 GS/s image is loaded by now, but the other one has not been asked for. Its file is
    // read at the first request, so removing it here still causes a failure.
    std::filesystem::remove(mFolder.Path() / kMsoFpgaImageFile_GSa_1_0);
    EXPECT_THAT(errorOf(images, FpgaImageType::GSa_1_0), HasSubstr("could not be read"));
}

TEST_F(FpgaImageTest, ProgrammingIsBeginDataWaitEnd)
{
    // Chunked mode splits the image into pieces of 1024 bytes: 2049 gives 1024, 1024 and 1. A
    // length of exactly 2048 gives two pieces and no empty third one, and an empty image sends no
    // bulk write at all, while begin, wait and end still go out. Without the variable the image
    // goes in a single transfer.
    const struct {
        std::optional<std::string> chunked;
        std::size_t size;
        std::vector<std::string> events;
    } cases[] = {
        {std::nullopt, 2049, {"cmd 214", "bulk 1 2049", "cmd 216", "cmd 215"}},
        {"yes", 2049, {"cmd 214", "bulk 1 1024", "bulk 1 1024", "bulk 1 1", "cmd 216", "cmd 215"}},
        {"1", 2048, {"cmd 214", "bulk 1 1024", "bulk 1 1024", "cmd 216", "cmd 215"}},
        {"1", 0, {"cmd 214", "cmd 216", "cmd 215"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ScopedEnv chunked("VARNEL_CHUNKED_FPGA_PROGRAMMING", c.chunked);
        mDevice.ClearCalls();
        const std::vector<uint8_t> image = Image(c.size, 5);
        mInterface->ProgramFpgaBitstream(image);
        EXPECT_EQ(Events(), c.events);
        // The pieces are joined in the order they were sent, so a lost, repeated or swapped chunk
        // fails the comparison even when the sizes are right.
        std::vector<uint8_t> sent;
        for (const UsbCall& call : mDevice.Calls()) {
            if (call.kind == UsbCallKind::BulkWrite) {
                EXPECT_EQ(call.timeoutMs, 20000U);
                sent.insert(sent.end(), call.data.begin(), call.data.end());
            }
        }
        EXPECT_EQ(sent, image) << "sent exactly as stored";
    }

    // A refused start sends nothing else.
    mDevice.ClearCalls();
    mBoard.QueueReply(MsoCommands::kFpgaConfigBegin, MsoTesting::ErrorReply(5, 0, "busy"));
    // The error comes out as a FirmwareError here, since the conversion to a plain DeviceError
    // belongs to the bring-up and not to this step. No data, wait or end request follows the
    // refused begin.
    EXPECT_THROW(mInterface->ProgramFpgaBitstream(Image(10, 0)), FirmwareError);
    EXPECT_EQ(Events(), std::vector<std::string>{"cmd 214"});
}

TEST_F(MsoBringUpTest, GpifStartEnablesTheFpgaThenTheFirmware)
{
    mInterface->GpifStart();
    // The list is compared as a whole: both FPGA registers are written, 0x0024 before 0x0020, and
    // the firmware command comes last, when the FPGA side is already enabled.
    EXPECT_EQ(Events(), (std::vector<std::string>{"fpga w 0024=8007a120", "fpga w 0020=00010000", "cmd 218"}));
}

} // namespace
} // namespace Varnel
