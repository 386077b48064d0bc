// Power, heartbeat and firmware events of the MSO device on the fake board:
// wall power by interrupt and by polling, the supply and cable events, the
// heartbeat's temperatures and FPGA health, instrument errors.

#include "device/mso_board_device_fixture.h"

#include "mso_device_testing/fake_mso_streams.h"
#include "test_support/log_capture.h"
#include "test_support/scoped_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Testing::WaitUntil;

constexpr uint32_t kPdo20V149 = (400U << 10) | 149U;  // 20 V, 1.49 A: not enough
constexpr uint32_t kPdo20V300 = 0x0006412C;           // 20 V, 3 A

std::size_t Count(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

class MsoDeviceEventsTest : public MsoBoardDeviceTest {
protected:
    void SetPdo(uint32_t pdo)
    {
        mBoard.Update([pdo](MsoTesting::FakeMsoBoard& board) { board.mPdo = pdo; });
    }

    void SetRegister(uint16_t address, uint32_t value)
    {
        mBoard.Update([=](MsoTesting::FakeMsoBoard& board) { board.Fpga().mRegisters[address] = value; });
    }

    // AFE, hot and critical temperatures; the others fixed.
    void SetTemperatures(float afe, float hot, float critical)
    {
        mBoard.Update([=](MsoTesting::FakeMsoBoard& board) {
            board.mTemperatures.celsius = {41.0F, afe, 43.0F, 44.0F, 45.0F, hot, critical};
        });
    }

    // A device that has started its event streams and waits for wall power,
    // with its periodic tasks stopped.
    std::shared_ptr<MsoDevice> MakeWaiting()
    {
        SetPdo(kPdo20V149);
        auto device = Make();
        MsoDeviceTestAccess::StopPeriodicTasks(*device);
        device->Initialize();
        EXPECT_TRUE(WaitUntil([&] { return RequestsOf(MsoCommands::kGetPdState).size() == 1; }));
        MsoDeviceTestAccess::Send(*device, MsoDevice::PollForInstrumentsMessage{});  // the mailbox is idle
        return device;
    }

    std::shared_ptr<MsoDevice> MakeReady()
    {
        auto device = Make();
        device->Initialize();
        EXPECT_TRUE(WaitUntil([&] { return IsReady(*device) || IsError(*device); }));
        EXPECT_TRUE(IsReady(*device)) << ErrorText(*device);
        MsoDeviceTestAccess::StopPeriodicTasks(*device);
        // Whatever the tasks or readiness posted is handled before this.
        MsoDeviceTestAccess::Send(*device, MsoDevice::PollForInstrumentsMessage{});
        return device;
    }

    static std::optional<MsoPowerState> WaitingPowerState(MsoDevice& device)
    {
        const auto state = device.GetHealthStatus().mMsoState;
        const auto* initializing = std::get_if<MsoErrorState::MsoStateInitializing>(&state.mValue);
        if (initializing == nullptr) {
            return std::nullopt;
        }
        const auto* waiting = std::get_if<MsoErrorState::MsoWaitingForWallPower>(&initializing->mValue);
        return waiting != nullptr ? std::optional(waiting->mPowerState) : std::nullopt;
    }

    MsoTesting::FakeMsoStreams mStreams{*mUsb};
};

// The PD contract event brings a waiting device up; ready, it polls its
// smart-cable ports.
TEST_F(MsoDeviceEventsTest, WallPowerByInterruptInitializesTheDevice)
{
    auto device = MakeWaiting();
    const std::size_t polls = RequestsOf(MsoCommands::kGetScState).size();
    SetPdo(kPdo20V300);
    mStreams.SendInterrupt(MsoTesting::WallPowerEvent(7, 3));
    ASSERT_TRUE(WaitUntil([&] { return IsReady(*device) || IsError(*device); }));
    ASSERT_TRUE(IsReady(*device)) << ErrorText(*device);
    EXPECT_TRUE(WaitUntil([&] { return RequestsOf(MsoCommands::kGetScState).size() == polls + 1; }));
}

// Power on polls 1 and 2, none on 3, then power again: the third poll in a
// row (the sixth) starts the initialization; once ready, polls do nothing.
TEST_F(MsoDeviceEventsTest, ThreePollsInARowWithPowerInitializeTheDevice)
{
    Testing::LogCapture log;
    SetPdo(kPdo20V149);
    auto device = Make();
    MsoDeviceTestAccess::StopPeriodicTasks(*device);
    const bool power[] = {true, true, false, true, true, true};
    for (std::size_t i = 0; i < std::size(power); ++i) {
        SCOPED_TRACE(i + 1);
        SetPdo(power[i] ? kPdo20V300 : kPdo20V149);
        MsoDeviceTestAccess::Send(*device, MsoDevice::PollWallPowerMessage{});
        EXPECT_EQ(IsReady(*device), i + 1 == std::size(power));
    }
    EXPECT_FALSE(IsError(*device)) << ErrorText(*device);
    const auto events = mAnalytics.Named("msoWallPowerAvailableViaPolling");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(std::get<uint64_t>(events[0].args.at("deviceId")), 0x77U);
    EXPECT_TRUE(WaitUntil([&] { return !RequestsOf(MsoCommands::kGetScState).empty(); }));

    const std::size_t queries = RequestsOf(MsoCommands::kGetPdState).size();
    MsoDeviceTestAccess::Send(*device, MsoDevice::PollWallPowerMessage{});
    EXPECT_EQ(RequestsOf(MsoCommands::kGetPdState).size(), queries) << "polling has ended";
    const std::string text = log.Text();
    EXPECT_NE(text.find("Wall power polling, detected 2 times (threshold=3)"), std::string::npos);
    EXPECT_NE(text.find("Wall power polling, detected 0 times (threshold=3)"), std::string::npos);
    EXPECT_NE(text.find("Wall power polling met threshold, beginning initialization"), std::string::npos);
}

TEST_F(MsoDeviceEventsTest, AFailedPollIsACommunicationFailure)
{
    auto device = Make();
    MsoDeviceTestAccess::StopPeriodicTasks(*device);
    mBoard.QueueReply(MsoCommands::kGetPdState, MsoTesting::ErrorReply(9, 3, "bus"));
    MsoDeviceTestAccess::Send(*device, MsoDevice::PollWallPowerMessage{});
    EXPECT_EQ(ErrorText(*device), "MSO Communication Failure");
    EXPECT_EQ(ErrorOf(*device), (MsoErrorState::MsoStateError{MsoErrorState::MsoFirmwareError{9, 3}}));
}

// A weak supply while waiting is recorded in the state; other wall-power
// events and unknown events only log.
TEST_F(MsoDeviceEventsTest, SupplyEventsWhileWaitingForWallPower)
{
    Testing::LogCapture log;
    auto device = MakeWaiting();
    mStreams.SendInterrupt(MsoTesting::WallPowerEvent(6, 2));
    ASSERT_TRUE(WaitUntil([&] { return WaitingPowerState(*device) == MsoPowerState::InsufficientPower; }));
    EXPECT_EQ(device->GetDeviceState(), DeviceState(DSInitializing{0.0, std::nullopt}));

    for (const uint8_t subEvent : {4, 5, 8, 9}) {
        mStreams.SendInterrupt(MsoTesting::WallPowerEvent(subEvent, 5));
    }
    MsoTesting::FakeInterruptRecord unknown;
    unknown.event = 9;
    mStreams.SendInterrupt(unknown);
    mStreams.SendInterrupt(MsoTesting::FirmwareLogLine(5, "end-of-events"));
    ASSERT_TRUE(WaitUntil([&] { return log.Text().find("end-of-events") != std::string::npos; }));
    MsoDeviceTestAccess::Send(*device, MsoDevice::PollForInstrumentsMessage{});  // the events are handled
    const std::string text = log.Text();
    EXPECT_NE(text.find("[fw_thread 1] Wall power: plugged, but PD power is insufficient. Event count 2"),
              std::string::npos);
    EXPECT_NE(text.find("[fw_thread 1] Wall power: unplugged. Event count 5"), std::string::npos);
    EXPECT_NE(text.find("[fw_thread 1] Wall power: plugged, before PD contract. Event count 5"), std::string::npos);
    EXPECT_NE(text.find("[fw_thread 1] Wall power: voltage detected. Event count 5"), std::string::npos);
    EXPECT_NE(text.find("[fw_thread 1] Wall power: Unknown parameter: 2309. Event count 5"), std::string::npos);
    EXPECT_NE(text.find("[fw_thread 1] Received unhandled event 9"), std::string::npos);
    EXPECT_EQ(WaitingPowerState(*device), MsoPowerState::InsufficientPower);
}

// With the interrupt ignored, the PD contract event only warns and the
// polls bring the device up.
TEST_F(MsoDeviceEventsTest, AnIgnoredWallPowerInterruptLeavesItToThePoll)
{
    Testing::ScopedEnv ignore("VARNEL_MSO_IGNORE_WALL_POWER_INTERRUPT", "1");
    Testing::LogCapture log;
    auto device = MakeWaiting();
    SetPdo(kPdo20V300);
    mStreams.SendInterrupt(MsoTesting::WallPowerEvent(7));
    ASSERT_TRUE(WaitUntil([&] { return log.Text().find("Ignoring wall power interrupt message") != std::string::npos; }));
    MsoDeviceTestAccess::Send(*device, MsoDevice::PollForInstrumentsMessage{});
    EXPECT_TRUE(WaitingPowerState(*device).has_value());
    for (int poll = 0; poll < 3; ++poll) {
        MsoDeviceTestAccess::Send(*device, MsoDevice::PollWallPowerMessage{});
    }
    EXPECT_TRUE(IsReady(*device)) << ErrorText(*device);
}

// A plug event for port 7 is logged as invalid and still makes a ready
// device poll its ports.
TEST_F(MsoDeviceEventsTest, ACablePlugOnPortSevenStillPolls)
{
    Testing::LogCapture log;
    auto device = MakeReady();
    const std::size_t polls = RequestsOf(MsoCommands::kGetScState).size();
    mStreams.SendInterrupt(MsoTesting::SmartCableEvent(true, 7));
    ASSERT_TRUE(WaitUntil([&] { return RequestsOf(MsoCommands::kGetScState).size() == polls + 1; }));
    mStreams.SendInterrupt(MsoTesting::SmartCableEvent(false, 2));
    ASSERT_TRUE(WaitUntil([&] { return RequestsOf(MsoCommands::kGetScState).size() == polls + 2; }));
    const std::string text = log.Text();
    EXPECT_NE(text.find("[fw_thread 1] Smart cable plugged in on port 7"), std::string::npos);
    EXPECT_NE(text.find("Invalid port number received for plug/unplug event: 7"), std::string::npos);
    EXPECT_NE(text.find("[fw_thread 1] Smart cable unplugged on port 2"), std::string::npos);
}

// An instrument's error is stored on its port and announced; an error of
// an instrument no longer attached is only logged. Both check the
// communication with the FPGA.
TEST_F(MsoDeviceEventsTest, InstrumentErrorsAreStoredAndAnnounced)
{
    Testing::LogCapture log;
    auto device = MakeReady();
    std::mutex announcedMutex;
    std::vector<uint8_t> announced;
    auto registration = device->GetInstrumentErrorCallbacks()->RegisterCallback([&](uint8_t id) {
        std::lock_guard lock(announcedMutex);
        announced.push_back(id);
    });
    const MsoInstrumentError error{MsoInstrumentErrorType::MalformedData, "bad chunk"};
    MsoDeviceTestAccess::Send(*device, MsoDevice::InstrumentErrorEventMessage{0, error});
    EXPECT_EQ(device->GetInstruments()[0]->mError, error);
    MsoDeviceTestAccess::Send(*device, MsoDevice::InstrumentErrorEventMessage{0x99, error});
    {
        std::lock_guard lock(announcedMutex);
        EXPECT_EQ(announced, std::vector<uint8_t>{0});
    }
    EXPECT_EQ(Count(log.Text(), "Instrument has error! bad chunk"), 2U);
    EXPECT_FALSE(IsError(*device));

    mBoard.Update([](MsoTesting::FakeMsoBoard& board) {
        board.Fpga().mFailingRegisters.insert(200);  // the timestamp's low word
    });
    MsoDeviceTestAccess::Send(*device, MsoDevice::InstrumentErrorEventMessage{0, error});
    EXPECT_EQ(ErrorText(*device), "MSO Communication Failure");
}

TEST_F(MsoDeviceEventsTest, AHealthyHeartbeatPublishesTemperatures)
{
    struct Case {
        const char* name;
        float afe;
        MsoTemperatureHealth health;
        bool critical;  // the next connection is refused for the overheat
    };
    const Case cases[] = {
        {"at the critical threshold", 90.0F, MsoTemperatureHealth::Critical, true},
        {"at the hot threshold", 80.0F, MsoTemperatureHealth::Warning, false},
        {"below both", 79.5F, MsoTemperatureHealth::Good, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MsoDevice::ResetConnectionHistory();
        auto device = MakeReady();
        std::atomic<int> notified{0};
        auto registration = device->GetDeviceStateCallbacks()->RegisterCallback([&](DeviceState) { ++notified; });
        SetTemperatures(c.afe, 80.0F, 90.0F);
        mBoard.ClearTrace();
        MsoDeviceTestAccess::Send(*device, MsoDevice::HeartbeatMessage{});
        const MsoDevice::HealthStatus status = device->GetHealthStatus();
        ASSERT_TRUE(status.mHealth.mTemperatures.has_value());
        EXPECT_EQ(status.mHealth.mTemperatures->mAfeCelsius, c.afe);
        EXPECT_EQ(status.mHealth.mTemperatures->mFpgaCelsius, 41.0F);
        EXPECT_EQ(status.mHealth.mTemperatureHealth, c.health);
        EXPECT_EQ(status.mHealth.mFpgaTimeOrigin, device->GetFpgaTimeOrigin());
        EXPECT_EQ(notified.load(), 1);
        const auto timers = RequestsOf(MsoCommands::kHeartbeatDetectionTimer);
        ASSERT_EQ(timers.size(), 1U);
        EXPECT_EQ(std::vector<uint8_t>(timers[0].end() - 4, timers[0].end()), (std::vector<uint8_t>{0x20, 0x4E, 0, 0}))
            << "20000 ms";
        EXPECT_TRUE(IsReady(*device));
        device->RecordConnection();
        device.reset();
        const bool refused = IsError(*Make());
        EXPECT_EQ(refused, c.critical);
    }
}

// A critical reading followed by a warning keeps the overheat on record; a
// good reading clears it.
TEST_F(MsoDeviceEventsTest, OnlyAGoodReadingClearsTheOverheat)
{
    struct Case {
        const char* name;
        float second;
        bool refused;
    };
    for (const Case& c : {Case{"warning", 85.0F, true}, Case{"good", 20.0F, false}}) {
        SCOPED_TRACE(c.name);
        MsoDevice::ResetConnectionHistory();
        auto device = MakeReady();
        SetTemperatures(95.0F, 80.0F, 90.0F);
        MsoDeviceTestAccess::Send(*device, MsoDevice::HeartbeatMessage{});
        SetTemperatures(c.second, 80.0F, 90.0F);
        MsoDeviceTestAccess::Send(*device, MsoDevice::HeartbeatMessage{});
        device->RecordConnection();
        device.reset();
        EXPECT_EQ(IsError(*Make()), c.refused);
    }
}

TEST_F(MsoDeviceEventsTest, FpgaFaultsEndTheHeartbeatWithTheLastReason)
{
    constexpr uint32_t kJesdLocked = 0x3BU | (0xFFU << 8);
    struct Case {
        const char* name;
        bool jesdSync;
        uint32_t ddr;
        bool ignoreJesd;
        std::optional<MsoFpgaHealthErrorReason> reason;
    };
    using R = MsoFpgaHealthErrorReason;
    const Case cases[] = {
        {"JESD sync error", true, 0, false, R::JesdSyncError},
        {"DDR OCC FIFO underflow", false, 1U << 9, false, R::DdrOccFifoUnderflow},
        {"JESD sync error and DDR ICC FIFO overflow", true, 1U << 8, false, R::DdrIccFifoOverflow},
        {"JESD sync error ignored", true, 0, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Testing::ScopedEnv> ignore;
        if (c.ignoreJesd) {
            ignore.emplace("VARNEL_IGNORE_JESD_SYNC_ERRORS", "1");
        }
        Testing::LogCapture log;
        auto device = MakeReady();
        SetRegister(12, kJesdLocked | (c.jesdSync ? 1U << 2 : 0U));
        SetRegister(108, c.ddr);
        MsoDeviceTestAccess::Send(*device, MsoDevice::HeartbeatMessage{});
        const std::string text = log.Text();
        if (!c.reason) {
            EXPECT_TRUE(IsReady(*device)) << ErrorText(*device);
            EXPECT_TRUE(device->GetHealthStatus().mHealth.mTemperatures.has_value());
            continue;
        }
        EXPECT_EQ(ErrorOf(*device), (MsoErrorState::MsoStateError{MsoErrorState::MsoFpgaHealthError{*c.reason}}));
        EXPECT_EQ(ErrorText(*device), "Failed FPGA health check: " + std::string(EnumToString(*c.reason)));
        EXPECT_EQ(text.find("JESD Sync Error Detected") != std::string::npos, c.jesdSync);
        EXPECT_EQ(text.find("DDR ICC FIFO Overflow Detected") != std::string::npos, (c.ddr & (1U << 8)) != 0);
        EXPECT_NE(text.find("MSO FPGA Register "), std::string::npos) << "the registers are dumped";
        SetRegister(12, kJesdLocked);
        SetRegister(108, 0);
    }
}

// With MSO_DISABLE_HEARTBEAT the firmware's watchdog is never armed, but the
// heartbeat still reads the health; a failed heartbeat is a communication
// failure.
TEST_F(MsoDeviceEventsTest, HeartbeatSwitchAndFailure)
{
    {
        SCOPED_TRACE("watchdog switched off");
        Testing::ScopedEnv off("MSO_DISABLE_HEARTBEAT", "1");
        auto device = MakeReady();
        MsoDeviceTestAccess::Send(*device, MsoDevice::HeartbeatMessage{});
        EXPECT_TRUE(RequestsOf(MsoCommands::kHeartbeatDetectionTimer).empty());
        EXPECT_TRUE(device->GetHealthStatus().mHealth.mTemperatures.has_value());
    }
    {
        SCOPED_TRACE("temperature request fails");
        Testing::LogCapture log;
        auto device = MakeReady();
        mBoard.QueueReply(MsoCommands::kGetTemperatureState, MsoTesting::ErrorReply(4, 0, "busy"));
        MsoDeviceTestAccess::Send(*device, MsoDevice::HeartbeatMessage{});
        EXPECT_EQ(ErrorText(*device), "MSO Communication Failure");
        EXPECT_EQ(ErrorOf(*device), (MsoErrorState::MsoStateError{MsoErrorState::MsoFirmwareError{4, 0}}));
        EXPECT_NE(log.Text().find("Failed to heartbeat device:"), std::string::npos);
    }
}

} // namespace
} // namespace Varnel
