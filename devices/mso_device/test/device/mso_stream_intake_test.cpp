// The bulk-stream intake on its own: transfers pushed, runs processed, and
// what reaches the dispatch function, the flush and the failure.

#include "mso_device/device/mso_stream_intake.h"

#include "mso_device_testing/mso_packet_encoder.h"
#include "test_support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies a byte vector into the shared, owned array that Push takes. At least one byte is
// allocated even for an empty transfer, while size keeps the true count.
Buffer MakeBuffer(const Bytes& bytes)
{
    Buffer buffer;
    buffer.data = std::shared_ptr<uint8_t[]>(new uint8_t[std::max<std::size_t>(bytes.size(), 1)]);
    std::memcpy(buffer.data.get(), bytes.data(), bytes.size());
    buffer.size = bytes.size();
    return buffer;
}

// Little-endian, lowest byte first: 0x0004FF05 becomes 05 ff 04 00, the byte order that the dump
// test searches for.
Bytes Word(uint32_t word)
{
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
            static_cast<uint8_t>(word >> 24)};
}

// A packet of `length` bytes (header included) whose payload bytes count up.
Bytes Packet(uint8_t id, uint8_t type, uint16_t length)
{
    // The counter starts at 4, so a payload byte equals its offset in the packet modulo 256, and a
    // payload cut or joined at the wrong place shows up as a mismatch. A length below 4 would
    // still yield the full header word, so the cases for lengths 0 and 2 build that word directly.
    Bytes bytes = Word(MsoTesting::EncodeMsoDataHeaderWord(id, type, length));
    for (uint16_t i = 4; i < length; ++i) {
        bytes.push_back(static_cast<uint8_t>(i));
    }
    return bytes;
}

// Half-open range: Cut(p, 0, 8) and Cut(p, 8, 12) share no byte and leave no gap.
Bytes Cut(const Bytes& bytes, std::size_t from, std::size_t to)
{
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to)};
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// One call of the dispatch function. The segment count is compared too, so a packet with the right
// bytes but assembled from the wrong number of pieces fails.
struct Delivered {
    MsoDataHeader header;
    Bytes payload;
    std::size_t segments = 0;

    friend bool operator==(const Delivered&, const Delivered&) = default;
};

// Decodes the same header word that Packet encodes, so the expected header compares equal to the
// one the intake hands out. The payload leaves out the 4 header bytes; a length of 4 gives an
// empty one.
Delivered Expect(uint8_t id, uint8_t type, uint16_t length, std::size_t segments)
{
    const Bytes packet = Packet(id, type, length);
    return {DecodeMsoDataHeader(MsoTesting::EncodeMsoDataHeaderWord(id, type, length)), Cut(packet, 4, length),
            segments};
}

// Pushes each run's transfers, then processes once; records what came out.
struct IntakeRun {
    MsoStreamIntake intake;
    Tasks::TaskHandle task;  // empty: disabling it does nothing
    std::vector<Delivered> delivered;
    // Adds up over the runs, as does delivered, whereas failure holds just the outcome of the
    // latest Run.
    int flushes = 0;
    std::optional<MsoStreamIntake::Failure> failure;

    void Run(const std::vector<Bytes>& transfers)
    {
        // Everything is queued before the single Process call, so several transfers can meet in
        // one run. The intake itself lives on between runs and keeps the bytes of an incomplete
        // packet.
        for (const Bytes& transfer : transfers) {
            intake.Push(MakeBuffer(transfer));
        }
        failure = intake.Process(
            task,
            [this](MsoDataHeader header, SharedSpanList payload) {
                // Copy gathers the spans into one contiguous vector. The number of spans is
                // recorded separately, because the flat copy no longer shows it.
                Bytes bytes(payload.Size());
                payload.Copy(bytes.data(), 0, bytes.size());
                delivered.push_back({header, bytes, payload.mSpans.size()});
            },
            [this] { ++flushes; });
    }
};

TEST(MsoStreamIntakeTest, PacketsAreCutFramedAndCheckedAcrossTransfers)
{
    const Bytes sixteen = Packet(0, 0, 16);
    const Bytes twelve = Packet(0x21, 1, 12);
    const Bytes big = Packet(0, 0, 65532);
    struct Case {
        const char* name;
        std::vector<std::vector<Bytes>> runs;  // transfers pushed before each run
        std::vector<Delivered> delivered;
        int flushes;
        std::optional<std::string> failure;
        uint64_t packets;
        uint64_t gpif;
    };
    // A header word holds the id in its low byte, the type in the next and the length in the upper
    // 16 bits: 0x0004FFFF is id 0xFF, type 0xFF, length 4. A run that succeeds flushes once even
    // if no packet was completed, and a run that fails does not flush, so 65532 bytes over two
    // runs give one flush. Bad lengths fail before the packet is counted, whereas a malformed GPIF
    // timeout packet has already been counted as received.
    const Case cases[] = {
        {"a packet over three transfers is delivered once, in three segments",
         {{Cut(sixteen, 0, 8)}, {Cut(sixteen, 8, 12)}, {Cut(sixteen, 12, 16)}},
         {Expect(0, 0, 16, 3)}, 3, std::nullopt, 1, 0},
        {"a complete packet is handed on, the next waits for its rest",
         {{Join({twelve, Cut(sixteen, 0, 8)})}, {Cut(sixteen, 8, 16)}},
         {Expect(0x21, 1, 12, 1), Expect(0, 0, 16, 2)}, 2, std::nullopt, 2, 0},
        {"several packets in one transfer, one flush",
         {{Join({sixteen, twelve, sixteen})}},
         {Expect(0, 0, 16, 1), Expect(0x21, 1, 12, 1), Expect(0, 0, 16, 1)}, 1, std::nullopt, 3, 0},
        {"a 4-byte packet of either type has an empty payload",
         {{Join({Packet(3, 0, 4), Packet(4, 1, 4)})}},
         {Expect(3, 0, 4, 0), Expect(4, 1, 4, 0)}, 1, std::nullopt, 2, 0},
        {"16384 bytes are accepted", {{Packet(0, 0, 16384)}}, {Expect(0, 0, 16384, 1)}, 1, std::nullopt, 1, 0},
        {"16388 bytes are refused", {{Packet(0, 0, 16388)}}, {}, 0, "Unexpected MSO packet length: 16388", 0, 0},
        {"65532 announced waits for its bytes, then fails",
         {{Cut(big, 0, 4)}, {Cut(big, 4, 65532)}}, {}, 1, "Unexpected MSO packet length: 65532", 0, 0},
        {"length 2 fails at once", {{Word(MsoTesting::EncodeMsoDataHeaderWord(0, 0, 2))}}, {}, 0,
         "Unexpected MSO packet length: 2", 0, 0},
        {"length 0 fails at once", {{Word(MsoTesting::EncodeMsoDataHeaderWord(0, 0, 0))}}, {}, 0,
         "Unexpected MSO packet length: 0", 0, 0},
        {"length 6 is not a multiple of 4",
         {{Join({Word(MsoTesting::EncodeMsoDataHeaderWord(0, 0, 6)), Word(0)})}}, {}, 0,
         "Unexpected MSO packet length: 6", 0, 0},
        {"type 0x37 fails though incomplete", {{Word(MsoTesting::EncodeMsoDataHeaderWord(0, 0x37, 64))}}, {}, 0,
         "Received invalid MSO data type", 0, 0},
        {"a GPIF timeout packet counts twice and is not handed on", {{Word(0x0004FFFF)}}, {}, 1, std::nullopt, 1, 1},
        {"a GPIF timeout packet of 8 bytes", {{Join({Word(0x0008FFFF), Word(0)})}}, {}, 0,
         "Unexpected packet length for GPIF timeout packet: 8", 1, 0},
        {"a GPIF timeout packet with id 5", {{Word(0x0004FF05)}}, {}, 0,
         "Unexpected instrument id for GPIF timeout packet: 5", 1, 0},
        {"a transfer of 6 bytes stops the intake after the packets before it",
         {{twelve, Bytes(6, 0xAB), sixteen}}, {Expect(0x21, 1, 12, 1)}, 0,
         "Bulk transfer length is not a multiple of 4: 6", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntakeRun run;
        for (const auto& transfers : c.runs) {
            // Checked before each run, so a failure may come from the last run of a case and not
            // earlier.
            ASSERT_FALSE(run.failure) << "failed before the last run: " << run.failure->mMessage;
            run.Run(transfers);
        }
        EXPECT_EQ(run.delivered, c.delivered);
        EXPECT_EQ(run.flushes, c.flushes);
        // Must be an ASSERT: the message comparison below dereferences the failure.
        ASSERT_EQ(run.failure.has_value(), c.failure.has_value());
        if (c.failure) {
            EXPECT_EQ(run.failure->mMessage, *c.failure);
        }
        EXPECT_EQ(run.intake.PacketsReceived(), c.packets);
        EXPECT_EQ(run.intake.GpifTimeoutPacketsReceived(), c.gpif);
    }
}

TEST(MsoStreamIntakeTest, FailuresCarryTheirErrorState)
{
    // A framing error reports MsoUnknownError, while a transfer whose length is not a multiple of
    // 4 reports MsoMalformedData.
    IntakeRun framing;
    framing.Run({Word(0x0008FFFF), Word(0)});
    ASSERT_TRUE(framing.failure);
    EXPECT_EQ(framing.failure->mState, (MsoErrorState::MsoStateError{MsoErrorState::MsoUnknownError{}}));

    IntakeRun refused;
    refused.Run({Bytes(6, 0)});
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->mState, (MsoErrorState::MsoStateError{MsoErrorState::MsoMalformedData{}}));

    // An instrument's DeviceError ends the run without a flush; other
    // exceptions too, and nothing leaves the run.
    IntakeRun thrown;
    // Calls Process directly, because Run installs a dispatch function that records and does not
    // throw.
    thrown.intake.Push(MakeBuffer(Packet(0, 0, 8)));
    auto failure = thrown.intake.Process(
        thrown.task, [](MsoDataHeader, SharedSpanList) { throw DeviceError("instrument refused"); },
        [&] { ++thrown.flushes; });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->mMessage, "instrument refused");
    EXPECT_EQ(thrown.flushes, 0);
    // The same intake is used again without a Stop, so a failed run alone does not keep the next
    // one from dispatching.
    thrown.intake.Push(MakeBuffer(Packet(0, 0, 8)));
    failure = thrown.intake.Process(
        thrown.task, [](MsoDataHeader, SharedSpanList) { throw std::logic_error("broken"); }, [] {});
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->mState, (MsoErrorState::MsoStateError{MsoErrorState::MsoUnknownError{}}));
}

TEST(MsoStreamIntakeTest, AStoppedIntakeHandsOnNothingMore)
{
    IntakeRun run;
    run.Run({Word(0x0004FF05)});
    ASSERT_TRUE(run.failure);
    run.intake.Stop();
    // Both packets are well formed and would be delivered by a running intake. Run overwrites
    // failure, so the check below reads the outcome after Stop and not the earlier error.
    run.Run({Packet(0, 0, 8), Packet(0, 0, 8)});
    EXPECT_FALSE(run.failure);
    EXPECT_TRUE(run.delivered.empty());
    EXPECT_EQ(run.flushes, 0);
}

TEST(MsoStreamIntakeTest, TheDumpShowsTheKeptPacketsAndThePendingBytes)
{
    {
        SCOPED_TRACE("failure on the first packet");
        Testing::LogCapture log;
        IntakeRun run;
        // The first word has an unexpected id and fails before it is consumed, so both words, 8
        // bytes, are still pending.
        run.Run({Join({Word(0x0004FF05), Word(0x11223344)})});
        ASSERT_TRUE(run.failure);
        run.intake.DumpAfterFailure();
        const std::string text = log.Text();
        EXPECT_NE(text.find("No prior packet"), std::string::npos);
        const auto pending = text.find("Pending data (8 bytes out of 8 total bytes):");
        ASSERT_NE(pending, std::string::npos);
        // The search starts at the pending heading, so a matching row in an earlier section does
        // not count.
        EXPECT_NE(text.find("[   0]  05 ff 04 00", pending), std::string::npos) << "the failing header first";
    }
    {
        SCOPED_TRACE("failure after two packets");
        Testing::LogCapture log;
        IntakeRun run;
        // An 8-byte packet, a valid 4-byte timeout packet, then a header that fails. The previous
        // packet is thus the 8-byte one, and just the failing 4 bytes remain pending.
        run.Run({Join({Packet(1, 0, 8), Word(0x0004FFFF), Word(0x0004FF05)})});
        ASSERT_TRUE(run.failure);
        run.intake.DumpAfterFailure();
        const std::string text = log.Text();
        EXPECT_NE(text.find("Previous packet (8 bytes):"), std::string::npos);
        EXPECT_NE(text.find("Current packet (4 bytes):"), std::string::npos);
        EXPECT_NE(text.find("Pending data (4 bytes out of 4 total bytes):"), std::string::npos);
    }
}

} // namespace
} // namespace Varnel
