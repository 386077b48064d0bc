// The MSO device's three streams on the fake board: bulk packets through the
// intake to the instruments, malformed bulk data stopping it, firmware log
// lines and short records of the interrupt stream, async messages.

#include "device/mso_board_device_fixture.h"

#include "mso_device_testing/fake_mso_streams.h"
#include "mso_device_testing/mso_packet_encoder.h"
#include "test_support/log_capture.h"
#include "varnel_base/varnel_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel {
namespace {

using MsoTesting::FakeInterruptRecord;
using Testing::WaitUntil;
using Bytes = std::vector<uint8_t>;

Bytes Word(uint32_t word)
{
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
            static_cast<uint8_t>(word >> 24)};
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Each case's expected text is in the log and its absent text is not (an
// empty text checks nothing).
template <typename Case, std::size_t N>
void ExpectLogged(const std::string& text, const Case (&cases)[N])
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.expected.empty()) {
            EXPECT_NE(text.find(c.expected), std::string::npos);
        }
        if (!c.absent.empty()) {
            EXPECT_EQ(text.find(c.absent), std::string::npos);
        }
    }
}

// Debug output of the device's categories while alive.
class DebugLogging {
public:
    DebugLogging() { ApplyLoggerSettings({{"mso", LogLevels::Debug}, {"mso.firmware", LogLevels::Debug}}); }
    ~DebugLogging() { ApplyLoggerSettings({{"mso", LogLevels::Info}, {"mso.firmware", LogLevels::Info}}); }
};

class MsoDeviceStreamsTest : public MsoBoardDeviceTest {
protected:
    std::shared_ptr<MsoDevice> MakeReady()
    {
        auto device = Make();
        device->Initialize();
        EXPECT_TRUE(WaitUntil([&] { return IsReady(*device) || IsError(*device); }));
        EXPECT_TRUE(IsReady(*device)) << ErrorText(*device);
        return device;
    }

    MsoTesting::FakeMsoStreams mStreams{*mUsb};
};

// Packets for the oscilloscope, for no instrument and GPIF timeouts are
// counted as they are taken off the queue.
TEST_F(MsoDeviceStreamsTest, BulkPacketsAreCountedAsTheyAreCut)
{
    auto device = MakeReady();
    const Bytes scope = MsoTesting::EncodeMsoPacket(0, 1, Bytes(8, 0));
    const Bytes nobody = MsoTesting::EncodeMsoPacket(0x55, 0, Bytes(4, 0));
    const Bytes packets = Join({scope, Word(0x0004FFFF), nobody});
    mStreams.SendBulk(Bytes(packets.begin(), packets.begin() + 8));  // the scope's packet cut in two
    mStreams.SendBulk(Bytes(packets.begin() + 8, packets.end()));
    ASSERT_TRUE(WaitUntil([&] { return device->GetStats().mPacketsReceived == 3; }));
    EXPECT_EQ(device->GetStats().mGpifTimeoutPacketsReceived, 1);
    EXPECT_EQ(device->GetStats().mTransfersReceived, 2);
    EXPECT_FALSE(IsError(*device));
}

// Malformed bulk data stops the intake for good: a dump, "msoBadData" with
// the logs, and the error state; the data after it is never cut.
TEST_F(MsoDeviceStreamsTest, MalformedBulkDataStopsTheIntake)
{
    struct Case {
        const char* name;
        std::vector<Bytes> transfers;
        std::string message;
        MsoErrorState::MsoStateError state;
        int64_t packets;
    };
    const Case cases[] = {
        {"GPIF timeout packet of 8 bytes", {Join({Word(0x0008FFFF), Word(0), Word(0x0004FFFF)})},
         "Unexpected packet length for GPIF timeout packet: 8", {MsoErrorState::MsoUnknownError{}}, 1},
        {"transfer of 6 bytes", {Bytes(6, 0x11), Word(0x0004FFFF)},
         "Bulk transfer length is not a multiple of 4: 6", {MsoErrorState::MsoMalformedData{}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture log;
        auto device = MakeReady();
        for (const Bytes& transfer : c.transfers) {
            mStreams.SendBulk(transfer);
        }
        ASSERT_TRUE(WaitUntil([&] { return IsError(*device); }));
        EXPECT_EQ(ErrorOf(*device), c.state);
        EXPECT_EQ(device->GetStats().mPacketsReceived, c.packets);
        EXPECT_EQ(device->GetStats().mGpifTimeoutPacketsReceived, 0) << "nothing after the failure";
        ASSERT_TRUE(WaitUntil([&] { return !mAnalytics.Named("msoBadData").empty(); }));
        const auto events = mAnalytics.Named("msoBadData");
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(std::get<std::string>(events[0].args.at("msg")), c.message);
        EXPECT_EQ(std::get<uint64_t>(events[0].args.at("deviceId")), 0x77U);
        EXPECT_TRUE(events[0].shouldUploadLogs);
        const std::string text = log.Text();
        EXPECT_NE(text.find("Error while processing MSO data: " + c.message), std::string::npos);
        EXPECT_NE(text.find("FPGA JESD lock=0x0 synced=0xff error=0x0 power_good=true"), std::string::npos);
        EXPECT_NE(text.find("Pending data ("), std::string::npos);
        device.reset();
        mAnalytics.Clear();
    }
}

TEST_F(MsoDeviceStreamsTest, FirmwareLogLinesAndShortRecordsOfTheInterruptStream)
{
    // Logging is set up before its levels change.
    Testing::LogCapture log;
    DebugLogging debug;
    auto device = Make();
    device->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return IsReady(*device) || IsError(*device); }));

    struct Case {
        const char* name;
        Bytes transfer;
        std::string expected;  // empty: only that nothing breaks
        std::string absent;
    };
    const auto line = [](uint8_t level, std::string_view text, std::optional<uint32_t> parameter = std::nullopt) {
        return MsoTesting::EncodeInterruptRecord(MsoTesting::FirmwareLogLine(level, text, parameter));
    };
    const Case cases[] = {
        {"level 1", line(1, "one"), "[fw_thread 1] [FatalLog] one", ""},
        {"level 2", line(2, "two"), "[fw_thread 1] [Log] two", ""},
        {"level 3", line(3, "three"), "[fw_thread 1] [Log] three", ""},
        {"level 4", line(4, "four"), "[fw_thread 1] [Log] four", ""},
        {"level 5", line(5, "five"), "[fw_thread 1] [Log] five", ""},
        {"level 7", line(7, "seven"), "[fw_thread 1] [Log] seven", ""},
        {"level 6 is invalid", line(6, "six"), "[fw_thread 1] [Log] Invalid log level 6. six", ""},
        {"level 8 is dropped", line(8, "eight-dropped"), "", "eight-dropped"},
        {"parameter 0 prints two bytes", line(5, "abcdefghij", 0), "[fw_thread 1] [Log] ab\n", "abc"},
        {"parameter beyond the payload", line(5, "klmnopqrst", 20),
         "Received data with size that is larger than size of buffer: parameter=20, msg_size=10", "klmno"},
        {"5 bytes", Bytes(5, 1), "Received invalid interrupt data of length 5", ""},
        {"0 bytes", Bytes{}, "", ""},
    };
    for (const Case& c : cases) {
        mStreams.SendInterruptBytes(c.transfer);
    }
    mStreams.SendInterrupt(MsoTesting::FirmwareLogLine(5, "end-of-records"));
    ASSERT_TRUE(WaitUntil([&] { return log.Text().find("end-of-records") != std::string::npos; }));
    ExpectLogged(log.Text(), cases);
    EXPECT_FALSE(IsError(*device));
}

TEST_F(MsoDeviceStreamsTest, AsyncMessagesAreLoggedOrDropped)
{
    // Logging is set up before its levels change.
    Testing::LogCapture log;
    DebugLogging debug;
    auto device = Make();
    device->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return IsReady(*device) || IsError(*device); }));

    using MsoTesting::EncodeAsyncMessage;
    constexpr uint32_t kToken = MsoTesting::kAsyncMessageToken;
    struct Case {
        const char* name;
        Bytes transfer;
        std::string expected;
        std::string absent;
    };
    const Case cases[] = {
        {"wrong token", EncodeAsyncMessage(42, 2, "token-text"), "Received MSO async message with invalid token: 42",
         "token-text"},
        {"wrong token before a wrong type", EncodeAsyncMessage(43, 9, ""),
         "Received MSO async message with invalid token: 43", "invalid type: 9"},
        {"wrong type", EncodeAsyncMessage(kToken, 7, "x"), "Received MSO async message with invalid type: 7", ""},
        {"text with one line feed", EncodeAsyncMessage(kToken, 2, "abc\n"), "] abc\n", "abc\n\n"},
        {"text with two line feeds", EncodeAsyncMessage(kToken, 2, "xyz\n\n"), "] xyz\n\n", ""},
        {"binary message", EncodeAsyncMessage(kToken, 1, "binary-payload"), "", "binary-payload"},
        {"8 bytes", Bytes{0xD2, 0x02, 0x96, 0x49, 2, 0, 0, 0},
         "Serialization error while parsing async data: Read: Reached end of data, position=5, size=8", ""},
        {"payload cut short", EncodeAsyncMessage(kToken, 2, "hi", 100),
         "Serialization error while parsing async data: ReadSpan: Reached end of data, count=100, position=9, "
         "size=11",
         ""},
    };
    for (const Case& c : cases) {
        mStreams.SendAsync(c.transfer);
    }
    mStreams.SendAsync(EncodeAsyncMessage(kToken, 2, "end-of-messages"));
    ASSERT_TRUE(WaitUntil([&] { return log.Text().find("end-of-messages") != std::string::npos; }));
    ExpectLogged(log.Text(), cases);
    EXPECT_FALSE(IsError(*device));
}

} // namespace
} // namespace Varnel
