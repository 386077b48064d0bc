/*
 * Drives the MSO device interface against a fake board behind a fake USB device, so tests can
 * check both what a call returns and which transfers it caused. A test first queues a reply or
 * sets a stored assert message on the board, then calls the interface, then inspects the recorded
 * calls. Ordinary commands travel as control transfers; the assert functions use a separate pair
 * of bulk endpoints. The replies cover the good, the malformed and the randomly damaged, and the
 * expected outcome is either a decoded value or a specific exception type and text.
 */
#include "mso_device/board/mso_device_interface.h"

#include "board/mso_test_fixture.h"

#include "test_support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using MsoTesting::ErrorReply;
using MsoTesting::FakeMsoBoard;
using MsoTesting::OkReply;
using Testing::FakeUsbDevice;
using Testing::UsbCallKind;
using ::testing::HasSubstr;

// Only E is caught. An exception of another type escapes and fails the test, so a comparison on
// the returned text checks the type as well. When nothing is thrown the fixed text below makes the
// mismatch readable.
template <typename E>
std::string MessageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const E& error) {
        return error.message();
    }
    return "no exception";
}

using MsoCommandChannelTest = MsoBoardTest;

// One command is an OUT control transfer with the request as data stage and
// an IN control transfer of up to 4096 bytes, both vendor requests to the
// device with a 2000 ms timeout.
TEST_F(MsoCommandChannelTest, ACommandIsTwoVendorControlTransfers)
{
    const std::vector<uint8_t> request{0x02, 0x10, 0x27, 0x00, 0x00};
    // Replies are queued under the command number, so this 5 has to match the one passed to
    // SendRequest.
    mBoard.QueueReply(5, OkReply({0xAB}));
    const CmdResponse response = mInterface->SendRequest(5, request.data(), 5, "HeartbeatDetectionTimer()");

    const auto calls = mDevice.CallsOf(UsbCallKind::Control);
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].setup.RequestTypeByte(), 0x40);
    EXPECT_EQ(calls[0].setup.request, 5);
    EXPECT_EQ(calls[0].setup.value, 0);
    EXPECT_EQ(calls[0].setup.index, 0);
    EXPECT_EQ(calls[0].data, request);
    EXPECT_EQ(calls[0].length, 5U);
    EXPECT_EQ(calls[0].timeoutMs, 2000U);
    // Bit 7 of the request type is the direction: 0x40 is a vendor request going out, and 0xC0 is
    // the same with the IN bit set.
    EXPECT_EQ(calls[1].setup.RequestTypeByte(), 0xC0);
    // The read uses request 0x01 although the command was 5, so the setup packet of the reply does
    // not tell which command it answers.
    EXPECT_EQ(calls[1].setup.request, 0x01);
    EXPECT_EQ(calls[1].length, 4096U);
    EXPECT_EQ(calls[1].timeoutMs, 2000U);

    EXPECT_EQ(response.error, 0);
    ASSERT_EQ(response.length, 1);
    EXPECT_EQ(response.payload[0], 0xAB);
}

TEST_F(MsoCommandChannelTest, ErrorRepliesBecomeFirmwareErrorsExceptTheNotReadyCode)
{
    // The three arguments come back as the error code, the Cypress code and the text, both in the
    // formatted message and through the accessors below.
    mBoard.QueueReply(17, ErrorReply(5, 200, "bad arg"));
    try {
        mInterface->SendRequest(17, nullptr, 0, "GetTemperatureState()");
        FAIL() << "no exception";
    } catch (const FirmwareError& error) {
        EXPECT_EQ(error.message(), "Firmware error 5 (cypressErrorCode=200): bad arg");
        EXPECT_EQ(error.ErrorCode(), 5);
        EXPECT_EQ(error.CypressErrorCode(), 200);
        EXPECT_EQ(error.Response().Text(), "bad arg");
    }

    // This one code is handed back as a normal response with its error flag set. A caller that
    // relies on exceptions alone would take it for success.
    mBoard.QueueReply(17, ErrorReply(kFirmwareNotReadyErrorCode, 0, "busy"));
    const CmdResponse notReady = mInterface->SendRequest(17, nullptr, 0, "GetTemperatureState()");
    EXPECT_NE(notReady.error, 0) << "the caller sees the flag";
}

TEST_F(MsoCommandChannelTest, MalformedRepliesGiveTheSerializationText)
{
    // Bytes 2 and 3 hold the payload length, low byte first: 0xFD + 3 * 256 = 1021. The buffer
    // really gets 4 + 1021 bytes, so the refusal comes from the length itself and not from missing
    // data.
    std::vector<uint8_t> overLength{0, 0, 0xFD, 0x03};  // length 1021
    overLength.resize(4 + 1021, 0);
    // Builds an error record whose text has no terminating zero: 4 header bytes, 10 record bytes,
    // then 128 times 'x'. The length is set to 138 to match, so the missing terminator is the only
    // thing left to refuse.
    std::vector<uint8_t> unterminatedError = ErrorReply(5, 0, "");
    unterminatedError.resize(4 + 10);
    unterminatedError.insert(unterminatedError.end(), 128, 'x');
    unterminatedError[2] = static_cast<uint8_t>(10 + 128);
    unterminatedError[3] = 0;

    // The expected text names the decoding step that gave up. The first four replies fail on the
    // outer response; the last two pass it with the error flag set and fail on the error record
    // inside.
    const struct {
        const char* name;
        std::vector<uint8_t> reply;
        const char* text;
    } cases[] = {
        {"empty reply", {}, "SerializeCmdResponse( &bb, &response )"},
        {"three bytes", {0, 0, 0}, "SerializeCmdResponse( &bb, &response )"},
        {"length 1021", overLength, "SerializeCmdResponse( &bb, &response )"},
        {"length past the bytes", {0, 0, 8, 0, 1, 2}, "SerializeCmdResponse( &bb, &response )"},
        {"error flag, short record", {0, 1, 2, 0, 5, 0}, "SerializeErrorResponse( &bb, &fwerror )"},
        {"error flag, unterminated text", unterminatedError, "SerializeErrorResponse( &bb, &fwerror )"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mBoard.QueueReply(17, c.reply);
        EXPECT_EQ(MessageOf<MsoSerializationError>([&] { mInterface->SendRequest(17, nullptr, 0, "x"); }), c.text);
    }
    // The response itself is well formed here, but its two payload bytes are too short for a
    // version. The error therefore comes from the version decoder, one layer above the channel.
    mBoard.QueueReply(222, OkReply({1, 0}));
    EXPECT_EQ(MessageOf<MsoSerializationError>([&] { mInterface->RequestFirmwareVersion(); }),
              "SerializeVersion( &bb, &version )");
}

// VARNEL_MSO_FAIL_AFTER = 3: two requests go out, the third fails without
// USB traffic, the fourth goes out again.
TEST_F(MsoCommandChannelTest, ForcedFailureCountsDownOnce)
{
    // The count includes the failing request: 3 lets two through and stops the third.
    mInterface->SetForcedFailureCountdown(3);
    mInterface->SendRequest(218, nullptr, 0, "GpifStart()");
    mInterface->SendRequest(218, nullptr, 0, "GpifStart()");
    EXPECT_EQ(mBoard.Commands().size(), 2U);
    EXPECT_EQ(MessageOf<DeviceError>([&] { mInterface->SendRequest(218, nullptr, 0, "GpifStart()"); }),
              "Forced failure");
    // Two completed requests of two transfers each give 4 calls, and the forced failure adds none.
    EXPECT_EQ(mDevice.Calls().size(), 4U) << "the failing request touches no transfer";
    mInterface->SendRequest(218, nullptr, 0, "GpifStart()");
    // The countdown disarms itself once it has fired, so this request reaches the board as the
    // third recorded command.
    EXPECT_EQ(mBoard.Commands().size(), 3U);
}

TEST_F(MsoCommandChannelTest, ForcedFailureLogsEveryHundredRequests)
{
    Testing::LogCapture log;
    // The first request lowers 201 to 200, which is logged. The next hundred run from 199 down to
    // 100, and only the last of those is logged again.
    mInterface->SetForcedFailureCountdown(201);
    mInterface->SendRequest(218, nullptr, 0, "GpifStart()");
    EXPECT_THAT(log.Text(), HasSubstr("MSO will fail after 200 more requests"));
    for (int i = 0; i < 100; ++i) {
        mInterface->SendRequest(218, nullptr, 0, "GpifStart()");
    }
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("MSO will fail after 100 more requests"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("MSO will fail after 199")));
}

TEST_F(MsoCommandChannelTest, UsbFailuresPropagate)
{
    // Queued on the device and not on the board, so the transfer itself throws. The channel passes
    // the exception on with its type and text unchanged.
    mDevice.QueueReply(UsbCallKind::Control, Testing::UsbReply::Throw(UsbUnknownError("control failed")));
    EXPECT_EQ(MessageOf<UsbUnknownError>([&] { mInterface->SendRequest(218, nullptr, 0, "GpifStart()"); }),
              "control failed");
}

TEST_F(MsoCommandChannelTest, HardResetSendsCommand224WithoutReadingAReply)
{
    // A count of 1 would make the next SendRequest throw. The reset still goes out, which shows
    // that it does not pass through the countdown.
    mInterface->SetForcedFailureCountdown(1);
    mInterface->HardReset();
    const auto calls = mDevice.Calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].setup.RequestTypeByte(), 0x40);
    EXPECT_EQ(calls[0].setup.request, 224);
    EXPECT_EQ(calls[0].length, 0U);
}

// Uses its own board and device instead of the fixture, because the constructor is what is being
// tested. The device has to be initialised and attached first, since construction already sends
// command 222.
TEST(MsoDeviceInterfaceTest, ConstructionReadsTheVersionAndNeedsTheDataEndpoints)
{
    FakeMsoBoard board;
    FakeUsbDevice device(DeviceType::Mso, FakeMsoBoard::Endpoints());
    device.Init();
    board.Attach(device);
    const MsoDeviceInterface mso(&device);
    EXPECT_EQ(board.CommandIds(), std::vector<uint8_t>{222});
    EXPECT_EQ(mso.GetFirmwareVersion().patch, 54);
    EXPECT_EQ(mso.GetFirmwareVersion().Info(), "fake-mso");
    EXPECT_EQ(mso.GetFirmwareVersion().BuildDate(), "Jan  1 2024");
    EXPECT_EQ(mso.GetBulkInEndpoint().Address(), 0x82);

    // Removes one endpoint at a time. Each is required on its own, and construction throws when it
    // is absent.
    for (const uint8_t missing : {0x01, 0x82}) {
        SCOPED_TRACE(static_cast<int>(missing));
        std::vector<UsbEndpoint> endpoints = FakeMsoBoard::Endpoints();
        std::erase_if(endpoints, [missing](const UsbEndpoint& e) { return e.Address() == missing; });
        FakeUsbDevice partial(DeviceType::Mso, endpoints);
        partial.Init();
        board.Attach(partial);
        // The 0 in the format is a flag without a width, so endpoint 0x01 appears as 0x1 in the
        // text and 0x82 as 0x82.
        EXPECT_EQ(MessageOf<DeviceError>([&] { MsoDeviceInterface failing(&partial); }),
                  fmt::format("Expected endpoint not found: 0x{:0x}", missing));
    }
}

TEST(MsoDeviceInterfaceTest, WithoutADeviceNothingIsSent)
{
    MsoDeviceInterface mso(nullptr);
    // With no device to ask, the version is a fixed 1.0.54 with an empty info text.
    EXPECT_EQ(mso.GetFirmwareVersion().major, 1);
    EXPECT_EQ(mso.GetFirmwareVersion().minor, 0);
    EXPECT_EQ(mso.GetFirmwareVersion().patch, 54);
    EXPECT_EQ(mso.GetFirmwareVersion().Info(), "");
    EXPECT_EQ(mso.GetBulkOutEndpoint().Address(), 0);
    EXPECT_EQ(mso.RequestLastAssertFromCmd2(), "");
    EXPECT_EQ(MessageOf<DeviceError>([&] { mso.ForceFirmwareAssert(); }),
              "Cmd2 send endpoint not available, cannot force firmware assert");
    EXPECT_THROW(mso.SendRequest(218, nullptr, 0, "GpifStart()"), DeviceError);
    // Unlike SendRequest, the reset is allowed without a device. The test passes simply because
    // this call does not throw.
    mso.HardReset();
}

using MsoCmd2Test = MsoBoardTest;

TEST_F(MsoCmd2Test, ForceFirmwareAssertWritesCode7)
{
    // The code leaves as a single bulk write on endpoint 0x03 with a 1000 ms timeout, half that of
    // the control transfers.
    mInterface->ForceFirmwareAssert();
    const auto writes = mDevice.CallsOf(UsbCallKind::BulkWrite);
    ASSERT_EQ(writes.size(), 1U);
    EXPECT_EQ(writes[0].endpoint, 0x03);
    EXPECT_EQ(writes[0].data, (std::vector<uint8_t>{7, 0, 0, 0, 0}));
    EXPECT_EQ(writes[0].timeoutMs, 1000U);
}

TEST_F(MsoCmd2Test, LastAssertIsReadInChunksUpToOneMebibyte)
{
    // The explicit length 16 keeps the zero byte inside the text; a plain literal would stop after
    // "assert". The result must be built from the announced length and not from a terminator. The
    // last argument is the chunk size of the fake board.
    mBoard.SetLastAssert(std::string("assert\0at line 7", 16), 1234, 5);
    EXPECT_EQ(mInterface->RequestLastAssertFromCmd2(), std::string("assert\0at line 7", 16));
    EXPECT_EQ(mBoard.Cmd2Codes(), std::vector<uint32_t>{2});
    const auto reads = mDevice.CallsOf(UsbCallKind::BulkRead);
    ASSERT_EQ(reads.size(), 1U + 4U);  // header, then 5 + 5 + 5 + 1
    EXPECT_EQ(reads[0].length, 12U);
    EXPECT_EQ(reads[1].length, 16U);
    // After the first 5 of 16 bytes have arrived, 11 are left to request.
    EXPECT_EQ(reads[2].length, 11U) << "each read asks for the bytes still missing";

    // The limit is inclusive: exactly 1048576 bytes are still delivered, here in 64 KiB chunks.
    const std::string largest(MsoDeviceInterface::kMaxAssertMessageBytes, 'a');
    mBoard.SetLastAssert(largest, 1, 64 * 1024);
    EXPECT_EQ(mInterface->RequestLastAssertFromCmd2(), largest);

    Testing::LogCapture log;
    // One byte over the limit gives an empty result and a log line, not an exception.
    mBoard.SetLastAssertLength(MsoDeviceInterface::kMaxAssertMessageBytes + 1);
    EXPECT_EQ(mInterface->RequestLastAssertFromCmd2(), "");
    EXPECT_THAT(log.Text(), HasSubstr("Last assert message is too long: 1048577 bytes"));
    // A length of zero also returns an empty text. Callers cannot tell it from a refused length or
    // missing endpoints by the return value.
    mBoard.SetLastAssertLength(0);
    EXPECT_EQ(mInterface->RequestLastAssertFromCmd2(), "");
}

// A firmware that stops sending part way ends the read with what arrived.
TEST_F(MsoCmd2Test, ASilentReadEndsTheAssertMessage)
{
    // The board announces 100 bytes and goes silent after 40. The partial text is returned without
    // any mark that it was cut short.
    mBoard.SetLastAssert(std::string(100, 'm'), 1, 16, 40);
    EXPECT_EQ(mInterface->RequestLastAssertFromCmd2(), std::string(40, 'm'));
}

TEST(MsoCmd2WithoutEndpointsTest, MissingEndpointsAreReported)
{
    FakeMsoBoard board;
    // Passing false leaves out the endpoints used by the assert functions. Construction below
    // still succeeds, so unlike 0x01 and 0x82 they are optional.
    FakeUsbDevice device(DeviceType::Mso, FakeMsoBoard::Endpoints(false));
    device.Init();
    board.Attach(device);
    MsoDeviceInterface mso(&device);
    EXPECT_EQ(mso.RequestLastAssertFromCmd2(), "");
    EXPECT_THROW(mso.ForceFirmwareAssert(), DeviceError);
    // Covers both calls above: neither may write anything before noticing that the endpoint is
    // absent.
    EXPECT_TRUE(device.CallsOf(UsbCallKind::BulkWrite).empty());
}

// Flipped and truncated replies end in the channel's own errors, never in a
// crash or a read past the reply.
TEST_F(MsoCommandChannelTest, FlippedAndTruncatedRepliesFailCleanly)
{
    // Three version bytes are followed by two zero-terminated texts, so a cut or a flipped
    // terminator leaves a text without its end.
    const std::vector<uint8_t> versionReply = OkReply({1, 0, 54, 'i', 'n', 'f', 'o', 0, 'd', 'a', 't', 'e', 0});
    const std::vector<uint8_t> errorReply = ErrorReply(9, 1, "fault");
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(54);
    int decoded = 0;
    int refused = 0;
    for (const auto& original : {versionReply, errorReply}) {
        for (int round = 0; round < 400; ++round) {
            std::vector<uint8_t> reply = original;
            if (round % 2 == 0) {
                // The + 1 makes the full length possible too, so an intact reply can turn up among
                // the shortened ones.
                reply.resize(random() % (reply.size() + 1));
            } else {
                // Flips one to three bits. Two flips can hit the same bit and cancel out, so a
                // reply may still decode. The check for an empty reply keeps the modulus below
                // from being zero.
                for (int flips = 1 + static_cast<int>(random() % 3); flips > 0 && !reply.empty(); --flips) {
                    reply[random() % reply.size()] ^= static_cast<uint8_t>(1U << (random() % 8));
                }
            }
            mBoard.QueueReply(222, reply);
            try {
                const Version version = mInterface->RequestFirmwareVersion();
                // Strictly less than the array size means that a terminator was found inside the
                // array.
                EXPECT_LT(version.Info().size(), version.info.size());
                EXPECT_LT(version.BuildDate().size(), version.buildDate.size());
                ++decoded;
            } catch (const MsoSerializationError&) {
                ++refused;
            } catch (const FirmwareError&) {
                ++refused;
            }
        }
    }
    // Both outcomes must occur; otherwise the loop would have exercised only one side of the
    // decoder.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
} // namespace Varnel
