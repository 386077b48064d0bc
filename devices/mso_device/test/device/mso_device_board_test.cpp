// The MSO device object on the real road, against the fake board: the
// connection handler, the start-up checks and the mailbox's initialization
// with and without wall power.

#include "mso_device/board/mso_firmware_files.h"
#include "mso_device/device/mso_device.h"

#include "device/mso_board_device_fixture.h"
#include "device/mso_device_test_support.h"

#include "analytics_event/analytics_event.h"
#include "mso_device_testing/fake_mso_board.h"
#include "mso_device_testing/fake_mso_chips.h"
#include "mso_device_testing/fake_mso_fpga.h"
#include "mso_device_testing/fake_poll_clock.h"
#include "mso_device_testing/fake_smart_cable.h"
#include "mso_device/instruments/mso_logic_analyzer_instrument.h"
#include "test_support/json_test_util.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "usb_device_testing/fake_usb_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace Varnel {

namespace {

using Testing::FakeUsbDevice;
using Testing::UsbCallKind;
using Testing::WaitUntil;

// A USB PD fixed supply object holds the voltage in 50 mV units from bit 10 and the current in 10
// mA units in the low ten bits, so 400 and 149 mean 20 V at 1.49 A. The tests use it as a supply
// that offers the full voltage but still does not count as wall power.
constexpr uint32_t kPdo20V149 = (400U << 10) | 149U;
// The text ring leaves out the last eight bytes of the log area. The word at kAssertRing + 4 gives
// the position where the text starts.
constexpr std::size_t kAssertRing = FlashConstants::AssertLogSize - 8;

// Appends the word with its low byte first, whatever the host's byte order: 0x40000000 becomes 00
// 00 00 40.
void PutWord(std::vector<uint8_t>& bytes, uint32_t word)
{
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
}

TEST_F(MsoBoardDeviceTest, ABootloaderDeviceGetsTheFirmwareAndReenumerates)
{
    // The smallest image with one section: a four-byte header, a length of two words, the load
    // address, the two data words, then a zero length that ends the sections, an address and the
    // checksum. The checksum is the sum of the data words, 0x11111111 + 0x22222222 = 0x33333333,
    // so changing a data word means changing the last word too.
    std::vector<uint8_t> image{'C', 'Y', 0x1C, 0xB0};
    PutWord(image, 2);
    PutWord(image, 0x40000000);
    PutWord(image, 0x11111111);
    PutWord(image, 0x22222222);
    PutWord(image, 0);
    PutWord(image, 0x40000000);
    PutWord(image, 0x33333333);
    WriteFile(mFolder.Path() / kMsoFirmwareImageFile, image);

    // The bootloader is a second fake with an empty endpoint list, so the download can only show
    // up as control requests on this object and not on mUsb.
    auto bootloader = std::make_shared<FakeUsbDevice>(DeviceType::Mso, std::vector<UsbEndpoint>{});
    bootloader->Init();
    const DeviceConnectionResult result = HandleUsbDeviceConnectionForMsoDevice(mInjector, bootloader);
    EXPECT_TRUE(std::holds_alternative<DeviceReenumerationExpected>(result));
    EXPECT_EQ(mAnalytics.Named("msoBootFirmwareDetected").size(), 1U);
    EXPECT_FALSE(bootloader->CallsOf(UsbCallKind::Control).empty());
}

// Either answer alone must be enough for a reset, so each case turns on one and leaves the other
// at 0. The handler returns no device then, only the notice that the hardware will enumerate
// again.
TEST_F(MsoBoardDeviceTest, ADeviceLeftInitializedIsHardReset)
{
    struct Case {
        const char* name;
        uint8_t events;
        uint8_t vsys;
    };
    for (const Case& c : {Case{"events on", 1, 0}, Case{"power rail on", 0, 1}}) {
        SCOPED_TRACE(c.name);
        mBoard.mEventEnableAnswer = c.events;
        mBoard.mVSysEnableAnswer = c.vsys;
        // Both cases share one fake, so the calls of the first must go before the second is
        // counted; otherwise its single reset would be found as two.
        mUsb->ClearCalls();
        const DeviceConnectionResult result = HandleUsbDeviceConnectionForMsoDevice(mInjector, mUsb);
        EXPECT_TRUE(std::holds_alternative<DeviceReenumerationExpected>(result));
        EXPECT_EQ(ControlRequests(MsoCommands::kHardReset), 1U);
    }
}

TEST_F(MsoBoardDeviceTest, AWorkingDeviceWaitsForWallPowerUnderItsBoardId)
{
    // The capture has to exist before the handler runs, because the lines checked at the end are
    // written while the device is being connected.
    Testing::LogCapture log;
    const DeviceConnectionResult result = HandleUsbDeviceConnectionForMsoDevice(mInjector, mUsb);
    ASSERT_TRUE(std::holds_alternative<DeviceConnected>(result));
    auto device = std::dynamic_pointer_cast<MsoDevice>(std::get<DeviceConnected>(result).device);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->IsSimulation());
    EXPECT_EQ(device->GetDeviceId(), (DeviceId{0x77, DeviceType::Mso}));
    EXPECT_EQ(device->GetDeviceMetadata(), mMetadata);
    EXPECT_EQ(device->GetAfeMetadata(), mAfe);
    EXPECT_EQ(device->GetFirmwareVersion().patch, 54);
    // Initialize() has not been called yet: this is the state in which construction alone leaves a
    // healthy device.
    EXPECT_EQ(device->GetDeviceState(), DeviceState(DSInitializing{0.0, "Waiting for wall power"}));
    EXPECT_EQ(ControlRequests(MsoCommands::kHardReset), 0U);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Firmware is up-to-date"), std::string::npos);
    EXPECT_NE(text.find("Read MSO and AFE Metadata"), std::string::npos);
}

// The required version is 1.0.54. The same major and minor with an equal or higher patch is
// accepted, anything older asks for an update, and a newer minor or major is unsupported. The
// switches change this: the exact one refuses 1.0.55, the ignoring one accepts 2.0.0, and the
// flash one turns a missing image into an update request even at 1.0.54.
TEST_F(MsoBoardDeviceTest, FirmwareVersionPolicy)
{
    using Required = MsoErrorState::MsoFirmwareUpdateRequired;
    using Unsupported = MsoErrorState::MsoFirmwareVersionUnsupportedError;
    struct Case {
        const char* name;
        MsoFirmwareVersion version;
        // Environment variables as name and value, set for this case only. A value of "0" still
        // turns a switch on; only an empty value counts as unset.
        std::vector<std::pair<const char*, const char*>> switches;
        bool imageInFlash;
        // 0 supported, 1 update required, 2 unsupported
        int outcome;
    };
    const Case cases[] = {
        {"exact", {1, 0, 54}, {}, true, 0},
        {"newer patch", {1, 0, 55}, {}, true, 0},
        {"newer patch, exact required", {1, 0, 55}, {{"VARNEL_REQUIRE_EXACT_MSO_VERSION", "1"}}, true, 2},
        {"older patch", {1, 0, 53}, {}, true, 1},
        {"older major", {0, 9, 99}, {}, true, 1},
        {"newer minor", {1, 1, 0}, {}, true, 2},
        {"newer major", {2, 0, 0}, {}, true, 2},
        {"ignored", {2, 0, 0}, {{"VARNEL_IGNORE_MSO_VERSION", "1"}}, true, 0},
        {"no image in flash", {1, 0, 54}, {}, false, 0},
        {"no image, image required", {1, 0, 54}, {{"VARNEL_REQUIRE_FIRMWARE_IN_FLASH", "1"}}, false, 1},
        {"switch set to 0 counts", {1, 0, 55}, {{"VARNEL_REQUIRE_EXACT_MSO_VERSION", "0"}}, true, 2},
        {"empty switch is unset", {1, 0, 55}, {{"VARNEL_REQUIRE_EXACT_MSO_VERSION", ""}}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings must outlive Make() and end with the round, so that no switch leaks into
        // the next case. The pointers let a list of varying length own them.
        std::vector<std::unique_ptr<Testing::ScopedEnv>> switches;
        for (const auto& [name, value] : c.switches) {
            switches.push_back(std::make_unique<Testing::ScopedEnv>(name, value));
        }
        // Version and flash content have to be in place before Make(), since the verdict is
        // already read from the new device without any Initialize().
        SetVersion(c.version);
        SetFlashImage(c.imageInFlash);
        auto device = Make();
        const MsoDevice::HealthStatus status = device->GetHealthStatus();
        switch (c.outcome) {
        case 0:
            EXPECT_EQ(status.mDeviceState, DeviceState(DSInitializing{0.0, "Waiting for wall power"}));
            break;
        case 1: {
            // An outdated firmware is not an error: the device stays in its initializing state at
            // progress 0.0 and carries the reason in the text. For 1.0.53 that reads "device
            // version=1.0.53, required version=1.0.54".
            EXPECT_EQ(status.mDeviceState,
                      DeviceState(DSInitializing{
                          0.0, fmt::format("Firmware update required. device version={}.{}.{}, required "
                                           "version=1.0.54",
                                           c.version.mMajor, c.version.mMinor, c.version.mPatch)}));
            const auto& initializing = std::get<MsoErrorState::MsoStateInitializing>(status.mMsoState.mValue);
            const Required& required = std::get<Required>(initializing.mValue);
            EXPECT_EQ(required.mCurrentVersion, c.version);
            EXPECT_EQ(required.mRequiredVersion, (MsoFirmwareVersion{1, 0, 54}));
            // The reason tells the two ways into this outcome apart. In the case without an image
            // the version is the required 1.0.54 itself, so only the flash content can be the
            // cause.
            EXPECT_EQ(required.mReason, c.imageInFlash ? MsoFirmwareUpdateReason::UnsupportedVersion
                                                       : MsoFirmwareUpdateReason::FlashContainsBootloader);
            break;
        }
        default:
            // A version that is too new is a real error state, and the error value carries both
            // the found and the required version.
            EXPECT_EQ(status.mDeviceState,
                      DeviceState(DSError{"Unsupported firmware version - please update to the latest version of "
                                          "Kavro 2"}));
            EXPECT_EQ(ErrorOf(*device),
                      (MsoErrorState::MsoStateError{Unsupported{c.version, MsoFirmwareVersion{1, 0, 54}}}));
        }
    }
}

TEST_F(MsoBoardDeviceTest, RefusedCalibrationAndUnknownHardwareFailTheConstructor)
{
    // The round trip through the calibration only provides a full set of entries; the loop then
    // overwrites each of them, so the converted values do not matter.
    mAfe.mConstants = CalibrationToMetadataConstants(MetadataConstantsToCalibration({}));
    for (auto& constant : mAfe.mConstants) {
        constant = {1.0, 0.0, 1.0};  // every setting unity
    }
    // The device reads its metadata from the board, so a change to mAfe or mMetadata has no effect
    // on the next Make() until the records are written.
    WriteRecords();
    EXPECT_EQ(Testing::CaptureFailure([&] { (void)Make(); }),
              Testing::VarnelError("Scope calibration is missing constants for one or more AFE settings"));
    {
        // The scope ends the permission before the next check. The value "yes" is enough to let
        // the same unity constants through.
        Testing::ScopedEnv allow("VARNEL_MSO_ALLOW_UNITY_CALIBRATION", "yes");
        EXPECT_FALSE(IsError(*Make()));
    }

    // A copy with the pod part number removed, so that mMetadata itself stays complete. mAfe still
    // holds the unity constants here, yet the expected failure is the one about the hardware
    // revision.
    MsoDeviceMetadataNullable unknown(mMetadata);
    unknown.mPodPartNumber.reset();  // stored as 0: no pod
    WriteRecords(unknown);
    EXPECT_EQ(Testing::CaptureFailure([&] { (void)Make(); }),
              Testing::VarnelError("Device hardware revision not supported: Unknown"));
}

// The log is handled during construction: one line of the ring becomes an analytics event, the
// flash area is erased, and the device is still usable afterwards.
TEST_F(MsoBoardDeviceTest, TheAssertLogIsReportedAndCleared)
{
    // The unused part of the ring is filled with blanks, so the three lines of text are the only
    // content besides padding.
    std::string log(kAssertRing, ' ');
    // Only the middle line may be reported. The lines before and after it show that the message is
    // cut at the line breaks.
    const std::string text = "boot ok\nASSERT dma.c:42 overrun\nreset";
    std::copy(text.begin(), text.end(), log.begin());
    auto& memory = mBoard.Flash().mMemory;
    std::copy(log.begin(), log.end(), memory.begin() + FlashConstants::AssertLogAddress);
    const uint32_t start = 0;
    // A start position of 0 means the ring has not wrapped: the text is read in order from the
    // first byte of the area.
    std::memcpy(memory.data() + FlashConstants::AssertLogAddress + kAssertRing + 4, &start, 4);

    auto device = Make();
    const auto events = mAnalytics.Named("msoFwAssert");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(std::get<std::string>(events[0].args.at("msg")), "ASSERT dma.c:42 overrun");
    EXPECT_EQ(std::get<uint64_t>(events[0].args.at("deviceId")), 0x77U);
    // The assert event asks for the logs to be uploaded with it.
    EXPECT_TRUE(events[0].shouldUploadLogs);
    // Erased flash reads as 0xFF, so the same assert cannot be found again at the next start.
    EXPECT_EQ(memory[FlashConstants::AssertLogAddress], 0xFF);  // erased
    EXPECT_FALSE(IsError(*device));
}

TEST_F(MsoBoardDeviceTest, WithoutWallPowerOnlyTheEventStreamsStart)
{
    // 1.49 A is too little, so the initialization stops after asking for the power state.
    mBoard.mPdo = kPdo20V149;
    auto device = Make();
    device->Initialize();
    // Initialize() only posts the work, so the test waits for the power query to show up on the
    // board before it looks at the results.
    ASSERT_TRUE(WaitUntil([&] { return !RequestsOf(MsoCommands::kGetPdState).empty(); }));
    // The transfer counters tell two cases apart: 0 is a running stream that has received nothing
    // yet, -1 is a stream that was not started.
    ASSERT_TRUE(WaitUntil([&] { return device->GetStats().mInterruptTransfersReceived == 0; }));
    // Exactly one request with the payload 0, which switches USB link power management off.
    EXPECT_EQ(RequestsOf(MsoCommands::kLpmEnable), (std::vector<std::vector<uint8_t>>{{0}}));
    EXPECT_EQ(RequestsOf(MsoCommands::kEventEnable).back(), std::vector<uint8_t>{2});
    EXPECT_EQ(device->GetStats().mTransfersReceived, -1);  // no bulk stream
    EXPECT_EQ(device->GetDeviceState(), DeviceState(DSInitializing{0.0, "Waiting for wall power"}));
}

// Runs the whole start-up with the fixture's default supply, and checks the order of the progress
// steps, the time origin, the measured offset and the boot health event.
TEST_F(MsoBoardDeviceTest, WithWallPowerTheBoardComesUpAndTheDeviceIsReady)
{
    Testing::LogCapture log;
    std::vector<DeviceState> states;
    // The callback runs on a thread of the device while the test reads the list, so each access to
    // states takes this lock.
    std::mutex statesMutex;
    auto device = Make();
    // Registered before Initialize(), or the first progress steps could be missed. The 0.0 state
    // from construction came earlier and is therefore not in the list.
    auto registration = device->GetDeviceStateCallbacks()->RegisterCallback([&](DeviceState state) {
        std::lock_guard lock(statesMutex);
        states.push_back(std::move(state));
    });
    // Taken before the start, so that the origin can be checked from both sides: not earlier than
    // this moment and not later than the present.
    const Graph::GraphTime before = Graph::GraphTime::Now();
    device->Initialize();
    // Waiting for either end state makes a failed start-up stop here at once, and the next line
    // then prints its error text instead of a mere timeout.
    ASSERT_TRUE(WaitUntil([&] { return IsReady(*device) || IsError(*device); }));
    ASSERT_TRUE(IsReady(*device)) << ErrorText(*device);

    EXPECT_EQ(RequestsOf(MsoCommands::kGpifStart).size(), 1U);
    EXPECT_EQ(device->GetStats().mTransfersReceived, 0);  // the bulk stream runs
    EXPECT_FALSE(device->GetFpgaTimeOrigin() < before);
    EXPECT_FALSE(Graph::GraphTime::Now() < device->GetFpgaTimeOrigin());
    const MsoDevice::HealthStatus status = device->GetHealthStatus();
    EXPECT_EQ(status.mHealth.mFpgaTimeOrigin, device->GetFpgaTimeOrigin());
    EXPECT_TRUE(status.mHealth.mFx3WakeReason.has_value());
    // The third argument is the measured ADC/FPGA offset, the same 5 samples that the log line
    // below reports.
    EXPECT_EQ(device->GetSignalOffsets(),
              MsoDeviceSignalOffsets::GetSignalOffsetsForDevice(mMetadata, mAfe, uint16_t{5}));
    // The callbacks run after the state lock is released.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(statesMutex);
        return !states.empty() && std::holds_alternative<DSReady>(states.back());
    }));
    {
        std::lock_guard lock(statesMutex);
        std::vector<double> progress;
        for (const DeviceState& state : states) {
            if (const auto* initializing = std::get_if<DSInitializing>(&state)) {
                progress.push_back(initializing->mProgress);
            }
        }
        // The list must match exactly, so a repeated, missing or reordered step fails the test.
        // The final ready state carries no progress and is skipped by the loop.
        EXPECT_EQ(progress, (std::vector<double>{0.3, 0.4, 0.6, 0.7, 0.9, 1.0}));
    }
    const auto health = mAnalytics.Named("msoBootHealth");
    ASSERT_EQ(health.size(), 1U);
    EXPECT_EQ(std::get<uint64_t>(health[0].args.at("deviceId")), 0x77U);
    EXPECT_TRUE(health[0].args.contains("pmicShutdownReasonAtBoot"));
    const std::string text = log.Text();
    EXPECT_NE(text.find("Measured ADC/FPGA offset is 5 samples"), std::string::npos);
    EXPECT_NE(text.find("MSO origin time is"), std::string::npos);
    EXPECT_NE(text.find("Starting async read stream for ep 84"), std::string::npos);
}

// Wall power arriving later: the second initialization brings the board up
// without starting the event streams again.
TEST_F(MsoBoardDeviceTest, ASecondInitializationAfterWallPowerStartsNoSecondEventStream)
{
    Testing::LogCapture log;
    mBoard.mPdo = kPdo20V149;
    auto device = Make();
    device->Initialize();
    // The first initialization must have asked for the power state before the supply changes.
    // Otherwise it could already see the stronger supply, and the second run would test nothing.
    ASSERT_TRUE(WaitUntil([&] { return RequestsOf(MsoCommands::kGetPdState).size() == 1; }));
    // 0x64000 is 400 << 10, or 400 times 50 mV, and 0x12C is 300 times 10 mA. Only the current
    // differs from kPdo20V149.
    mBoard.mPdo = 0x0006412C;  // 20 V, 3 A
    device->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return IsReady(*device) || IsError(*device); }));
    ASSERT_TRUE(IsReady(*device)) << ErrorText(*device);
    // Link power management is switched off again by each initialization, while the event enable
    // below is sent just once.
    EXPECT_EQ(RequestsOf(MsoCommands::kLpmEnable).size(), 2U);
    EXPECT_EQ(RequestsOf(MsoCommands::kEventEnable).size(), 1U);  // after the connection probe
    const std::string text = log.Text();
    // Counts the occurrences in the captured text; each search resumes one character after the
    // last hit until find() returns npos.
    const auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("Starting interrupt read stream for ep 81 40"), 1U);
    EXPECT_EQ(count("Starting async read stream for ep 84"), 1U);
}

// The interrupt stream starts for each version listed, the async one only for 1.0.x from patch 40
// on: 1.0.39, 1.1.0 and 2.0.0 go without it. Each of the two switches turns off its own stream and
// leaves the other running.
TEST_F(MsoBoardDeviceTest, EventStreamsFollowTheFirmwareVersionAndTheSwitches)
{
    struct Case {
        const char* name;
        MsoFirmwareVersion version;
        const char* disable;
        bool interrupt;
        bool async;
    };
    const Case cases[] = {
        {"1.0.39", {1, 0, 39}, nullptr, true, false},  {"1.0.40", {1, 0, 40}, nullptr, true, true},
        {"1.0.255", {1, 0, 255}, nullptr, true, true}, {"1.1.0", {1, 1, 0}, nullptr, true, false},
        {"2.0.0", {2, 0, 0}, nullptr, true, false},
        {"interrupt off", {1, 0, 54}, "VARNEL_MSO_DISABLE_INTERRUPT_EP", false, true},
        {"async off", {1, 0, 54}, "VARNEL_MSO_DISABLE_ASYNC_EP", true, false},
    };
    // Without this, versions such as 1.0.39 or 2.0.0 would be turned away by the version policy
    // before a stream could start.
    Testing::ScopedEnv ignore("VARNEL_IGNORE_MSO_VERSION", "1");
    // With the weak supply each round ends after the event streams, so the board is not brought up
    // seven times.
    mBoard.mPdo = kPdo20V149;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Testing::ScopedEnv> disable;
        if (c.disable != nullptr) {
            disable.emplace(c.disable, "1");
        }
        SetVersion(c.version);
        Testing::LogCapture log;
        auto device = Make();
        // Cleared after Make() and before Initialize(), so the requests counted below come from
        // the initialization and not from construction.
        mBoard.ClearTrace();
        device->Initialize();
        // The power state is asked for after the event streams have been started. Once the request
        // is there, the log can be read without a further wait.
        ASSERT_TRUE(WaitUntil([&] { return RequestsOf(MsoCommands::kGetPdState).size() == 1; }));
        const std::string text = log.Text();
        EXPECT_EQ(text.find("Starting interrupt read stream") != std::string::npos, c.interrupt);
        // The board is told to send events only when the interrupt stream that receives them is
        // running.
        EXPECT_EQ(RequestsOf(MsoCommands::kEventEnable).size(), c.interrupt ? 1U : 0U);
        EXPECT_EQ(text.find("Starting async read stream") != std::string::npos, c.async);
    }
}

// Boards before revision 0D have no ADC timestamp: no switching, no offset
// reading, so mismatched offset registers do not matter; a 2-channel pod
// compares only its own two.
TEST_F(MsoBoardDeviceTest, TimestampOffsetsAreReadOnlyWhereTheBoardHasThem)
{
    // Only the first two values agree. A four-channel board that reads them would fail its
    // initialization, so becoming ready shows which values were looked at.
    SetTimestampOffsets({5, 5, 7, 9});
    {
        SCOPED_TRACE("revision 0A");
        mAfe.mBoardRevision = MsoAfeBoardRevision::Rev0A;
        WriteRecords();
        auto device = Make();
        device->Initialize();
        ASSERT_TRUE(WaitUntil([&] { return IsReady(*device) || IsError(*device); }));
        ASSERT_TRUE(IsReady(*device)) << ErrorText(*device);
        // No offset is passed on at all, which is different from an offset of 0.
        EXPECT_EQ(device->GetSignalOffsets(),
                  MsoDeviceSignalOffsets::GetSignalOffsetsForDevice(mMetadata, mAfe, std::nullopt));
    }
    {
        SCOPED_TRACE("2 channels");
        mMetadata.mPodPartNumber = MsoPodPartNumber::MsoPod_2ch_100Mhz_9b_1000Ms;
        mBoard.Fpga().mRegisters[12] = 0x3BU | (0x5AU << 8);  // the two-channel image's lanes
        // The pair holds the main board's part number first and the AFE's second; both must fit
        // the new pod.
        mMetadata.mBoardPartNumber = GetPodBoardPartNumbers(mMetadata.mPodPartNumber).first;
        mAfe.mBoardPartNumber = GetPodBoardPartNumbers(mMetadata.mPodPartNumber).second;
        // The first block left mAfe at revision 0A, so a revision that has the timestamps must be
        // set again. Then 5 and 5 are compared, and 7 and 9 are ignored.
        mAfe.mBoardRevision = MsoAfeBoardRevision::Rev0F;
        WriteRecords();
        Testing::LogCapture log;
        auto device = Make();
        device->Initialize();
        ASSERT_TRUE(WaitUntil([&] { return IsReady(*device) || IsError(*device); }));
        ASSERT_TRUE(IsReady(*device)) << ErrorText(*device);
        EXPECT_NE(log.Text().find("Measured ADC/FPGA offset is 5 samples"), std::string::npos);
    }
}

TEST_F(MsoBoardDeviceTest, AReadStreamErrorPutsTheDeviceInItsErrorState)
{
    // Without wall power the bulk stream is not started, so the failure has to come from an event
    // stream.
    mBoard.mPdo = kPdo20V149;
    // Installed before Initialize(), so that already the first read of a stream fails.
    mUsb->SetStreamSource([](uint64_t, std::span<uint8_t>) {
        return Testing::FakeRead{Testing::FakeRead::Kind::TransferFailed, 0};
    });
    auto device = Make();
    device->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return IsError(*device); }));
    // A stream error has no text of its own; only its error type tells what happened.
    EXPECT_EQ(ErrorText(*device), "");
    EXPECT_EQ(ErrorOf(*device), (MsoErrorState::MsoStateError{MsoErrorState::MsoInterruptReadStreamError{}}));
}

// Two ways for the timestamp check to fail: values that differ between the channels, and values
// that agree but are all zero. Both messages get the prefix "Failed during initialization: ", and
// the error type is the general one.
TEST_F(MsoBoardDeviceTest, AFailedStepEndsTheInitializationInTheErrorState)
{
    struct Case {
        const char* name;
        std::array<uint16_t, 4> offsets;
        std::string expected;
    };
    const Case cases[] = {
        {"mismatched", {5, 5, 7, 9},
         "Failed during initialization: The FPGA/ADC timestamp offsets do not all match! 4 channel device. "
         "Timestamps: 5; 5; 7; 9"},
        {"zero", {0, 0, 0, 0}, "Failed during initialization: The FPGA/ADC timestamp offsets must not be zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetTimestampOffsets(c.offsets);
        auto device = Make();
        device->Initialize();
        // The error arrives from the device's own thread, so it has to be waited for after
        // Initialize() returns.
        ASSERT_TRUE(WaitUntil([&] { return IsError(*device); }));
        EXPECT_EQ(ErrorText(*device), c.expected);
        EXPECT_EQ(ErrorOf(*device), (MsoErrorState::MsoStateError{MsoErrorState::MsoUnknownError{}}));
        // The failed device is asked to assert (Cmd2 code 7).
        EXPECT_TRUE(WaitUntil([&] {
            const auto codes = mBoard.Cmd2Codes();
            return std::find(codes.begin(), codes.end(), 7U) != codes.end();
        }));
    }
}

// Asking a failed device to assert is best effort: without the debug
// endpoints the request fails, is logged, and the device stays in its first
// error with its mailbox working.
TEST_F(MsoBoardDeviceTest, TheFirmwareAssertOfAFailedDeviceIsBestEffort)
{
    // The lambda is called on the spot to build the endpoint list. The interrupt endpoint is added
    // by hand, so that the initialization gets past the event stream and fails only at the
    // timestamp offsets.
    auto bare = std::make_shared<FakeUsbDevice>(DeviceType::Mso, [] {
        std::vector<UsbEndpoint> endpoints = MsoTesting::FakeMsoBoard::Endpoints(false);
        endpoints.emplace_back(0x81, 64, UsbEndpoint::kInterrupt);
        return endpoints;
    }());
    bare->Init();
    // The board must answer on the new fake, and mUsb must point to it before Make(), so that the
    // device is built on the connection without debug endpoints.
    mBoard.Attach(*bare);
    mUsb = bare;
    SetTimestampOffsets({0, 0, 0, 0});
    Testing::LogCapture log;
    auto device = Make();
    device->Initialize();
    // The failed assert request does not change the device's state, so the log is the only place
    // to wait for it.
    ASSERT_TRUE(WaitUntil([&] {
        return log.Text().find("Failed to force a firmware assert: Cmd2 send endpoint not available") !=
               std::string::npos;
    }));
    // The text is still that of the timestamp check: the later failure has not replaced the first
    // error.
    EXPECT_EQ(ErrorText(*device), "Failed during initialization: The FPGA/ADC timestamp offsets must not be zero");
    // A second request shows that the mailbox still takes messages. It is answered with a log line
    // and starts nothing, because the device has left its initializing state.
    device->Initialize();  // still handled
    EXPECT_TRUE(WaitUntil([&] {
        return log.Text().find("Attempting to initialize, but device is no longer initializing") != std::string::npos;
    }));
}

TEST_F(MsoBoardDeviceTest, LinkPowerManagementFailures)
{
    {
        SCOPED_TRACE("firmware refuses");
        // The refusal is queued for this one command, so the other requests made during
        // construction are answered as usual.
        mBoard.QueueReply(MsoCommands::kLpmEnable, MsoTesting::ErrorReply(5, 0, "nope"));
        auto device = Make();
        device->Initialize();
        ASSERT_TRUE(WaitUntil([&] { return IsError(*device); }));
        EXPECT_EQ(ErrorText(*device), "Failed to disable USB LPM");
        // -1 means that not even the interrupt stream was started: switching off link power
        // management comes before the streams, and its failure ends the run.
        EXPECT_EQ(device->GetStats().mInterruptTransfersReceived, -1);  // nothing more ran
    }
    {
        // An exception that is no device error must not leave a handler
        // whose poster does not wait: the device enters MsoUnknownError.
        SCOPED_TRACE("not a device error");
        auto device = Make();
        // This reply applies to the next control request of whatever kind. It must therefore be
        // queued after Make(), whose own requests would otherwise use it up.
        mUsb->QueueReply(UsbCallKind::Control, Testing::UsbReply::Throw(std::logic_error("transport broke")));
        device->Initialize();
        ASSERT_TRUE(WaitUntil([&] { return IsError(*device); }));
        EXPECT_EQ(ErrorText(*device), "transport broke");
        EXPECT_EQ(ErrorOf(*device), (MsoErrorState::MsoStateError{MsoErrorState::MsoUnknownError{}}));
    }
}

TEST_F(MsoBoardDeviceTest, DisconnectionsOfTheSerialAreJudgedAtTheNextStartUp)
{
    for (int i = 0; i < 10; ++i) {
        // The temporary device is destroyed at the end of the statement, so each pass is one
        // recorded connection followed by a disconnection.
        Make()->RecordConnection();
    }
    // The eleventh device is refused during construction: the error is there without a call to
    // Initialize().
    auto refused = Make();
    EXPECT_EQ(ErrorText(*refused), "Reset loop detected");
    EXPECT_EQ(ErrorOf(*refused), (MsoErrorState::MsoStateError{MsoErrorState::MsoResetLoopDetectedError{}}));
}

// The poll attaches and detaches after the firmware's smart-cable state,
// one step after the other on one device.
TEST_F(MsoBoardDeviceTest, PollingFollowsTheSmartCableState)
{
    using MsoTesting::FakeSmartCablePlug;
    // Each of the five ports gets a cable with its own board id, so any port can be used by the
    // steps below.
    for (uint8_t port = 0; port < 5; ++port) {
        auto cable = std::make_shared<MsoTesting::FakeSmartCable>();
        MsoLaSmartCableMetadata record;
        record.mBoardId = port;
        cable->SetManufacturingRecord(record);
        mBoard.Cable(port).mSmartCable = cable;
    }
    Testing::LogCapture log;
    auto device = Make();
    device->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return IsReady(*device) || IsError(*device); }));
    ASSERT_TRUE(IsReady(*device)) << ErrorText(*device);
    // The heartbeat would keep the executor from ever being idle: without it,
    // idle means that every message and task the steps left has been handled.
    MsoDeviceTestAccess::StopPeriodicTasks(*device);
    MsoDeviceTestAccess::Poll(*device);  // after the poll that readiness posts

    // The defaults describe an acceptable cable, so each step names only the values that matter to
    // it.
    const auto plug = [](uint32_t count, uint8_t version = 6, uint8_t orientation = 1,
                         uint16_t vendor = MsoSmartCableUsbIds::kVendorId) {
        return FakeSmartCablePlug{count, orientation, vendor, MsoSmartCableUsbIds::kDigitalProbeProductId, version};
    };
    // The steps build on each other: a cable stays plugged in until a later step replaces or
    // removes it, so their order matters.
    struct Step {
        const char* mName;
        uint8_t mFirmwarePort;
        std::optional<FakeSmartCablePlug> mPlug;  // none: unplugged
        // The id has the port number counted from 1 in its upper three bits and the low five bits
        // of the plug count below. Port 2 with count 7 gives 3 << 5 | 7 = 0x67; port 0 with count
        // 33 gives 1 << 5 | 1 = 0x21.
        std::optional<uint8_t> mId;               // the port's id afterwards
        std::optional<MsoInstrumentError> mError;
    };
    using E = MsoInstrumentErrorType;
    std::vector<std::pair<uint8_t, uint8_t>> registered;  // firmware port, id
    const Step steps[] = {
        {"plug count 7 on port 2", 2, plug(7), 0x67, std::nullopt},
        {"re-plugged", 2, plug(8), 0x68, std::nullopt},
        {"only five bits enter the id", 0, plug(33), 0x21, std::nullopt},
        {"count 44", 1, plug(44, 5), 0x4C, std::nullopt},
        {"300 is the stored 44", 1, plug(300, 5), 0x4C, std::nullopt},
        {"no orientation", 3, plug(1, 6, 0), std::nullopt, std::nullopt},
        {"unknown ids", 4, plug(1, 6, 1, 0x1234), std::nullopt, std::nullopt},
        {"version 0.7.0", 3, plug(2, 7), 0x82,
         MsoInstrumentError{E::UnsupportedSmartCableVersion, "Unsupported Logic Analyzer Version: 0.7.0"}},
        {"unplugged", 2, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.mName);
        if (step.mPlug) {
            MsoTesting::PlugSmartCable(mBoard, step.mFirmwarePort, *step.mPlug);
        } else {
            MsoTesting::UnplugSmartCable(mBoard, step.mFirmwarePort);
        }
        // With the periodic tasks stopped, this call is the only poll in a step, so the result
        // belongs to the change just made.
        MsoDeviceTestAccess::Poll(*device);
        // Slots are counted from 1 while firmware ports start at 0, so port 2 is found in slot 3.
        const auto info = device->GetInstruments()[step.mFirmwarePort + 1];
        ASSERT_EQ(info.has_value(), step.mId.has_value());
        if (!info) {
            continue;
        }
        EXPECT_EQ(info->mId, *step.mId);
        // The plug count is kept in one byte. 300 becomes 300 - 256 = 44, the count of the step
        // before, so the poll sees no new cable and the id stays 0x4C.
        EXPECT_EQ(info->mFirmwarePlugCount, static_cast<uint8_t>(step.mPlug->mPlugCount));
        // An unsupported version does not keep the cable out: it gets an instrument with an id,
        // and the error is attached to that instrument.
        EXPECT_EQ(device->GetInstrument(info->mId)->GetError(), step.mError);
        registered.emplace_back(step.mFirmwarePort, info->mId);
    }
    EXPECT_FALSE(IsError(*device));
    EXPECT_EQ(device->GetInstrument(0x67), nullptr) << "the re-plugged cable has a new id";
    // The five are counts 7, 8, 33 and 44 and the unsupported 0.7.0. The step with 300 is no new
    // connection, and the two cables without orientation or with unknown ids were not attached.
    EXPECT_EQ(mAnalytics.Named("msoSmartCableConnected").size(), 5U);
    EXPECT_EQ(mAnalytics.Named("msoSmartCableDisconnected").size(), 2U) << "the re-plug and the unplug";
    // Work on the executor may still be writing log lines; the text is complete only once it is
    // idle.
    mExecutors->GetGeneralExecutor()->WaitForIdle();
    const std::string text = log.Text();
    EXPECT_NE(text.find("smart cable plugged in without orientation information"), std::string::npos);
    // The ids are logged in decimal: 4660 is the 0x1234 passed in by the step.
    EXPECT_NE(text.find("smart cable plugged in with unknown VID/PID: 4660/257"), std::string::npos);
    const std::string event = "Instrument has error! Unsupported Logic Analyzer Version: 0.7.0";
    const auto first = text.find(event);
    EXPECT_NE(first, std::string::npos);
    // Searching on from just after the first hit proves that the event appears once and not again
    // with later polls.
    EXPECT_EQ(text.find(event, first + 1), std::string::npos) << "one error event";

    // The FPGA tags each port's packets with the id (read once the device
    // and its tasks are gone).
    device.reset();
    mExecutors->GetGeneralExecutor()->WaitForIdle();
    for (const auto& [firmwarePort, id] : registered) {
        SCOPED_TRACE(static_cast<int>(id));
        // Each port has its own register, four bytes apart: port 3 is written at offset 12.
        const auto writes = mBoard.Fpga().WritesTo(FpgaRegisters::kSmartCableInstrumentIds + 4 * firmwarePort);
        // A port may have been written several times, as port 2 was with 0x67 and 0x68, so the id
        // is looked for among all its writes.
        EXPECT_NE(std::find(writes.begin(), writes.end(), id), writes.end());
    }
}

// A real device: the FPGA id write failing puts the device in its error
// state and attaches all the same; the port-2 switch and a fake
// instrument's version 0.0.0 refuse the cable.
TEST_F(MsoBoardDeviceTest, RefusedCablesAndAFailedIdWriteStillAttach)
{
    auto cable = std::make_shared<MsoTesting::FakeSmartCable>();
    cable->SetManufacturingRecord(MsoLaSmartCableMetadata{});
    mBoard.Cable(2).mSmartCable = cable;
    // Firmware port 0's id register; set before the device's threads run.
    mBoard.Fpga().mFailingRegisters.insert(FpgaRegisters::kSmartCableInstrumentIds);
    auto device = Make();
    device->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return IsReady(*device) || IsError(*device); }));
    ASSERT_TRUE(IsReady(*device)) << ErrorText(*device);
    MsoDeviceTestAccess::Poll(*device);  // after the poll that readiness posts

    {
        // The switch must still be set while Poll() attaches the cable; the scope removes it
        // before the later steps.
        Testing::ScopedEnv force(MsoLogicAnalyzerInstrument::kForceUnsupportedOnPort2, "1");
        MsoTesting::PlugSmartCable(mBoard, 2, MsoTesting::FakeSmartCablePlug{});
        MsoDeviceTestAccess::Poll(*device);
    }
    const uint8_t forced = device->GetInstruments()[3]->mId;
    EXPECT_EQ(device->GetInstrument(forced)->GetError(),
              (MsoInstrumentError{MsoInstrumentErrorType::UnsupportedSmartCableVersion,
                                  "Forced unsupported smart cable via envvar (port 2)"}));

    // This call counts ports from 1: port 5 with a plug count of 0 gives 5 << 5 = 0xA0.
    const uint8_t fake = device->AddFakeInstrument(5, MsoInstrumentType::DigitalProbe);
    EXPECT_EQ(fake, 0xA0);
    EXPECT_EQ(device->GetInstrument(fake)->GetError(),
              (MsoInstrumentError{MsoInstrumentErrorType::UnsupportedSmartCableVersion,
                                  "Unsupported Logic Analyzer Version: 0.0.0"}));

    // The failing port comes last, because its write error ends the device's ready state and the
    // checks above need a working device.
    MsoTesting::PlugSmartCable(mBoard, 0, MsoTesting::FakeSmartCablePlug{});
    MsoDeviceTestAccess::Poll(*device);
    EXPECT_TRUE(device->GetInstruments()[1].has_value()) << "attached all the same";
    ASSERT_TRUE(WaitUntil([&] { return IsError(*device); }));
    // Only part of the text is compared, as the message holds more than this phrase.
    EXPECT_NE(ErrorText(*device).find("MSO Communication Failure"), std::string::npos) << ErrorText(*device);
}

} // namespace
} // namespace Varnel
