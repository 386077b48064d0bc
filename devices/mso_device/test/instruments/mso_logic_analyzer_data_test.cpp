/*
 * Checks how digital packets become messages and how simulated data takes their place.
 * MsoDigitalStreamDecoder takes one packet at a time with a context holding orientation, enabled
 * channels and timing, keeps the stream state of each channel between packets and collects
 * messages in a batch until it is taken. A start packet must come before the continuations of its
 * channel, as these take over its id and start time. The simulation tests check the square wave by
 * its run lengths, then the per-channel bookkeeping that decides how many samples a poll returns.
 */
#include "mso_device/instruments/mso_logic_analyzer_data.h"

#include "mso_device/board/mso_device_constants.h"
#include "mso_device/board/mso_device_metadata.h"
#include "mso_device_testing/mso_packet_encoder.h"
#include "test_support/log_capture.h"

#include "digital/rle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Bytes = std::vector<uint8_t>;
using MsoTesting::FakeDigitalPacket;
using MsoTesting::FakeDigitalStart;
using Outcome = MsoDigitalStreamDecoder::Outcome;
using Enables = std::array<bool, 4>;

// At this rate one second is 1,200,000,000 samples, the base of the counts expected further down.
constexpr double kRate = 1.2e9;
// Runs of 5 and 3 samples.
const Bytes kRuns = {0x04, 0x02};

std::vector<int64_t> Runs(const Graph::DigitalData& data)
{
    std::vector<int64_t> runs;
    const auto bytes = data.GetRleData();
    // ReadRle moves the offset past the run it has read, so the loop needs no step of its own. A
    // byte holds the length minus one here: 0x04 reads as 5.
    for (uint64_t offset = 0; offset < bytes.size();) {
        runs.push_back(Digital::ReadRle(bytes, offset));
    }
    return runs;
}

Graph::GraphTime TimeZero()
{
    return Graph::GraphTime(1'700'000'000'000, 0.25);
}

// By default all four channels are enabled. Passing nullopt for the enables stands for a device
// that has not been configured yet, which is a different case from having all channels disabled.
MsoDigitalStreamDecoder::Context MakeContext(SmartCableOrientation orientation = SmartCableOrientation::CC1,
                                             std::optional<Enables> enabled = Enables{true, true, true, true})
{
    MsoDigitalStreamDecoder::Context context;
    context.mOrientation = orientation;
    context.mEnabled = enabled;
    context.mTimeOfTimestampZero = TimeZero();
    // Nonzero, so that leaving the offset out of the start time would show.
    context.mSignalOffsets.laOffset = 24;
    context.mSampleRate = kRate;
    return context;
}

// Encodes a packet with a start block. Its timestamp is fixed at 1200, so together with the offset
// of 24 a stream begins 1224 samples, or 1.02 microseconds, after timestamp zero.
Bytes Start(uint8_t channel, uint32_t id, bool startFlag = false, Bytes runs = kRuns)
{
    return MsoTesting::EncodeDigitalPayload(
        FakeDigitalPacket{channel, false, FakeDigitalStart{id, 1200, startFlag}, std::move(runs), std::nullopt});
}

// Encodes a packet without a start block, so id and start time have to come from what the decoder
// remembers. Its second field is true where Start passes false, and the cases accordingly expect
// its data to open High instead of Low.
Bytes Continuation(uint8_t channel, Bytes runs = kRuns)
{
    return MsoTesting::EncodeDigitalPayload(
        FakeDigitalPacket{channel, true, std::nullopt, std::move(runs), std::nullopt});
}

TEST(SmartCableChannelMapTest, Cc2ReversesThePositionsAndIsItsOwnInverse)
{
    for (uint8_t channel = 0; channel < 4; ++channel) {
        SCOPED_TRACE(int{channel});
        EXPECT_EQ(SmartCableHardwarePosition(SmartCableOrientation::CC1, channel), channel);
        const uint8_t position = SmartCableHardwarePosition(SmartCableOrientation::CC2, channel);
        // Channels 0 and 3 swap, as do 1 and 2. Because the mapping is its own inverse, one
        // function serves for writing registers by channel and for reading packets by position.
        EXPECT_EQ(position, 3 - channel);
        EXPECT_EQ(SmartCableHardwarePosition(SmartCableOrientation::CC2, position), channel);
    }
}

// Each case feeds `before` first, then `packet`, and checks what the packet
// did.
TEST(MsoDigitalStreamDecoderTest, PacketCases)
{
    // The channel is the logical one after mapping: under CC2 a packet from position 0 is expected
    // on channel 3.
    struct Expected {
        uint64_t channel = 0;
        bool streamStart = false;
        bool startFlag = false;
        uint64_t configurationId = 0;
        bool initialHigh = false;
    };
    Bytes continuationWithFlag = Continuation(1);
    // The flag counts only together with a start block, so the case using this packet still
    // expects startFlag to be false.
    continuationWithFlag[1] |= 0x04;  // word bit 10 without a start block
    Bytes overlong = Continuation(0);
    overlong[2] = 3;  // payload size 3, two bytes present
    const Bytes start = Start(0, 1);
    // Ends inside the start block, so deserializing has to fail instead of reading past the end.
    const Bytes cutShort(start.begin(), start.begin() + 10);
    // Dropped and Failed are kept apart: a dropped packet leaves the error text empty and at most
    // logs, while a failed one returns an error with the given prefix. Neither adds a message.
    const struct {
        const char* name;
        MsoDigitalStreamDecoder::Context context;
        std::vector<Bytes> before;
        uint8_t type;
        Bytes packet;
        Outcome outcome;
        std::optional<Expected> message;
        std::string errorPrefix;
        const char* log = nullptr;
    } cases[] = {
        {"start packet, CC2", MakeContext(SmartCableOrientation::CC2), {}, 1, Start(0, 0x17), Outcome::Appended,
         Expected{3, true, false, 0x17, false}, ""},
        {"continuation keeps the start's id", MakeContext(SmartCableOrientation::CC2), {Start(0, 0x17)}, 1,
         Continuation(0), Outcome::Appended, Expected{3, false, false, 0x17, true}, ""},
        {"start flag on a start packet", MakeContext(), {}, 1, Start(2, 5, true), Outcome::Appended,
         Expected{2, true, true, 5, false}, ""},
        {"start flag on a continuation", MakeContext(), {Start(1, 6)}, 1, continuationWithFlag, Outcome::Appended,
         Expected{1, false, false, 6, true}, ""},
        {"disabled channel", MakeContext(SmartCableOrientation::CC1, Enables{true, false, true, true}), {}, 1,
         Start(1, 9), Outcome::Dropped, std::nullopt, "", nullptr},
        {"continuation without start", MakeContext(), {}, 1, Continuation(0), Outcome::Dropped, std::nullopt, "",
         "Expected start packet"},
        {"start on another channel does not start this one", MakeContext(), {Start(1, 3)}, 1, Continuation(0),
         Outcome::Dropped, std::nullopt, "", "Expected start packet"},
        {"waveform type", MakeContext(), {}, 0, Start(0, 1), Outcome::Dropped, std::nullopt, "",
         "Received unexpected data type"},
        {"before any configuration", MakeContext(SmartCableOrientation::CC1, std::nullopt), {}, 1, Start(0, 1),
         Outcome::Dropped, std::nullopt, "", "Received digital data before device was configured"},
        {"hardware channel 4", MakeContext(), {}, 1, Start(4, 1), Outcome::Dropped, std::nullopt, "",
         "Received digital data for invalid channel: 4"},
        {"hardware channel 255", MakeContext(), {}, 1, Continuation(255), Outcome::Dropped, std::nullopt, "",
         "Received digital data for invalid channel: 255"},
        {"three bytes", MakeContext(), {}, 1, Bytes{1, 2, 3}, Outcome::Failed, std::nullopt,
         "Error while deserializing digital data: ", "Error while deserializing digital data: "},
        {"start block cut short", MakeContext(), {}, 1, cutShort,
         Outcome::Failed, std::nullopt, "Error while deserializing digital data: "},
        {"payload size beyond the packet", MakeContext(), {Start(0, 1)}, 1, overlong, Outcome::Failed, std::nullopt,
         "Error while deserializing digital data: Digital payload exceeds packet"},
        {"broken run-length data", MakeContext(), {}, 1, Start(0, 1, false, Bytes{0x40}), Outcome::Failed,
         std::nullopt, "Error while deserializing digital data: Invalid run-length data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder for each case, since stream state left over from an earlier one would let
        // a continuation without a start pass.
        MsoDigitalStreamDecoder decoder;
        std::optional<Testing::LogCapture> log;
        for (const Bytes& packet : c.before) {
            const auto header = MsoDataHeader{static_cast<uint16_t>(packet.size() + 4), 0x60, MsoDataType::Digital};
            (void)decoder.HandlePacket(header, MsoTesting::ToSharedSpanList(packet), c.context);
        }
        (void)decoder.TakePendingBatch();
        // Set up only after the preparing packets, so that a matching line must come from the
        // packet under test.
        log.emplace();
        const MsoDataHeader header{static_cast<uint16_t>(c.packet.size() + 4), 0x60,
                                   c.type == 1 ? MsoDataType::Digital : MsoDataType::Waveform};
        const auto result = decoder.HandlePacket(header, MsoTesting::ToSharedSpanList(c.packet, 5), c.context);
        EXPECT_EQ(result.mOutcome, c.outcome) << result.mError;
        EXPECT_THAT(result.mError, ::testing::StartsWith(c.errorPrefix));
        if (c.log != nullptr) {
            EXPECT_THAT(log->Text(), ::testing::HasSubstr(c.log));
        }
        const auto batch = decoder.TakePendingBatch();
        // Dropped and failed packets must not leave an empty batch behind; a null batch means
        // there is nothing to send.
        if (!c.message) {
            EXPECT_EQ(batch, nullptr);
            continue;
        }
        ASSERT_NE(batch, nullptr);
        ASSERT_EQ(batch->mMessages.size(), 1U);
        const MsoDigitalMessage& message = batch->mMessages[0];
        EXPECT_EQ(message.mChannel, c.message->channel);
        EXPECT_EQ(message.mStreamStart, c.message->streamStart);
        EXPECT_EQ(message.mStartPacketFlag, c.message->startFlag);
        EXPECT_EQ(message.mConfigurationId, c.message->configurationId);
        EXPECT_EQ(message.mSampleRate, kRate);
        // This holds for continuations too: they report the start of their stream, not a time of
        // their own.
        EXPECT_EQ(message.mStreamStartTime, TimeZero() + (1200.0 + 24.0) / kRate);
        ASSERT_NE(message.mDigitalData, nullptr);
        // The runs of 5 and 3 samples add up to 8.
        EXPECT_EQ(message.mDigitalData->GetSampleCount(), 8);
        EXPECT_EQ(message.mDigitalData->GetInitialBitState(),
                  c.message->initialHigh ? Digital::BitState::High : Digital::BitState::Low);
        EXPECT_EQ(Runs(*message.mDigitalData), (std::vector<int64_t>{5, 3}));
    }
}

TEST(MsoDigitalStreamDecoderTest, DisabledChannelStartPacketStillStartsTheStream)
{
    MsoDigitalStreamDecoder decoder;
    auto context = MakeContext(SmartCableOrientation::CC1, Enables{true, false, true, true});
    const Bytes start = Start(1, 42);
    const MsoDataHeader header{static_cast<uint16_t>(start.size() + 4), 0x60, MsoDataType::Digital};
    // The packet's data is dropped, but its start block is still evaluated. Without that, the
    // channel would have no stream to continue once it is enabled, and its continuations would be
    // dropped until the next start packet.
    EXPECT_EQ(decoder.HandlePacket(header, MsoTesting::ToSharedSpanList(start), context).mOutcome, Outcome::Dropped);
    EXPECT_TRUE(decoder.GetStreamState(1).mStarted);
    EXPECT_EQ(decoder.GetStreamState(1).mConfigurationId, 42U);

    // Enabled later, a continuation carries the stream's id.
    context.mEnabled = Enables{true, true, true, true};
    const Bytes next = Continuation(1);
    const auto result = decoder.HandlePacket(header, MsoTesting::ToSharedSpanList(next), context);
    EXPECT_EQ(result.mOutcome, Outcome::Appended);
    const auto batch = decoder.TakePendingBatch();
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->mMessages[0].mConfigurationId, 42U);
}

TEST(MsoDigitalStreamDecoderTest, PacketsCollectInOneBatchUntilTaken)
{
    MsoDigitalStreamDecoder decoder;
    const auto context = MakeContext();
    const std::vector<Bytes> packets = {Start(0, 1), Start(2, 1), Continuation(0)};
    for (const Bytes& packet : packets) {
        const MsoDataHeader header{static_cast<uint16_t>(packet.size() + 4), 0x60, MsoDataType::Digital};
        EXPECT_EQ(decoder.HandlePacket(header, MsoTesting::ToSharedSpanList(packet), context).mOutcome,
                  Outcome::Appended);
    }
    const auto batch = decoder.TakePendingBatch();
    ASSERT_NE(batch, nullptr);
    // Messages of different channels share the batch in order of arrival.
    ASSERT_EQ(batch->mMessages.size(), 3U);
    EXPECT_EQ(batch->mMessages[0].mChannel, 0U);
    EXPECT_EQ(batch->mMessages[1].mChannel, 2U);
    EXPECT_FALSE(batch->mMessages[2].mStreamStart);
    // Taking the batch also empties the decoder's own, so a message is delivered once.
    EXPECT_EQ(decoder.TakePendingBatch(), nullptr);
}

TEST(MsoDigitalSimulationTest, SquareWaveChunks)
{
    // The level changes at each multiple of 1024 samples, Low from 0 to 1023. Sample 3000 lies in
    // the Low stretch from 2048 to 3071, so 72 samples remain before the first change; of 5000
    // samples, 72 and four full runs leave 832. The count of 72 ends exactly on a change and must
    // not add an empty run. At -10 the wave is High for 10 samples, so the division by 1024 has to
    // round down rather than toward zero.
    const struct {
        int64_t first;
        int64_t count;
        bool high;
        std::vector<int64_t> runs;
    } cases[] = {
        {3000, 5000, false, {72, 1024, 1024, 1024, 1024, 832}},
        {3000, 50, false, {50}},
        {3000, 72, false, {72}},
        {3000, 73, false, {72, 1}},
        {1034, 2000, true, {1014, 986}},
        {0, 1024, false, {1024}},
        {-10, 20, true, {10, 10}},
        {2048, 1, false, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first << " + " << c.count);
        const auto data = GenerateSquareWave(c.first, c.count, kRate);
        EXPECT_EQ(data->GetSampleCount(), c.count);
        EXPECT_EQ(data->GetInitialBitState(), c.high ? Digital::BitState::High : Digital::BitState::Low);
        EXPECT_EQ(Runs(*data), c.runs);
        // The rate is stored as a fraction, here a whole number over 1.
        EXPECT_EQ(data->GetDigital().GetInternals()->GetRateNumerator(), 1'200'000'000);
        EXPECT_EQ(data->GetDigital().GetInternals()->GetRateDenominator(), 1);
    }
}

TEST(MsoDigitalSimulationTest, SimulatedChunkEndsAtNow)
{
    // 4000 samples after timestamp zero at 1e9: the chunk of 1000 starts at 3000.
    const auto data = GenerateSimulatedDigitalData(TimeZero(), TimeZero() + 4000e-9, {1e9, TimeZero()}, 1000);
    EXPECT_EQ(data->GetInitialBitState(), Digital::BitState::Low);
    // The chunk covers samples 3000 to 3999: 72 are left of the Low stretch and the other 928 are
    // High.
    EXPECT_EQ(Runs(*data), (std::vector<int64_t>{72, 928}));
    EXPECT_EQ(data->GetDigital().GetInternals()->GetRateNumerator(), 1'000'000'000);
}

// The cable rate comes from the pod's constants; a channel polled three
// seconds late catches up two seconds at a time.
TEST(MsoDigitalSimulationTest, LatePollCatchesUpInTwoSecondSteps)
{
    // Taken from the constants of a default pod, then asserted, since the sample counts below are
    // worked out for 1.2e9.
    const double rate = GetMsoDeviceConstants(MsoDeviceMetadata{}.mPodPartNumber).mLascSampleRateHz;
    ASSERT_EQ(rate, 1.2e9);
    MsoDigitalSimulation simulation;
    const Graph::GraphTime enabledAt = TimeZero() + 10.0;
    const Enables enabled{false, true, false, false};
    simulation.Apply(enabled, enabledAt, rate);

    const Graph::GraphTime now = enabledAt + 3.0;
    // Three seconds are due, 3.6e9 samples, but one poll returns at most two seconds, 2.4e9. That
    // count no longer fits a signed 32-bit integer.
    std::vector<MsoDigitalMessage> first = simulation.Poll(enabled, 7, now, TimeZero());
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].mChannel, 1U);
    EXPECT_EQ(first[0].mConfigurationId, 7U);
    EXPECT_TRUE(first[0].mStreamStart);
    EXPECT_EQ(first[0].mSampleRate, rate);
    // The simulated stream starts when its channel was enabled, ten seconds after timestamp zero.
    EXPECT_EQ(first[0].mStreamStartTime, enabledAt);
    EXPECT_EQ(first[0].mDigitalData->GetSampleCount(), 2'400'000'000);
    EXPECT_EQ(first[0].mDigitalData->GetDigital().GetInternals()->GetRateNumerator(), 1'200'000'000);

    // The same instant again: the remaining 1.2e9 samples follow as part of the same stream, so no
    // new start is marked.
    std::vector<MsoDigitalMessage> second = simulation.Poll(enabled, 7, now, TimeZero());
    ASSERT_EQ(second.size(), 1U);
    EXPECT_FALSE(second[0].mStreamStart);
    EXPECT_EQ(second[0].mDigitalData->GetSampleCount(), 1'200'000'000);
    EXPECT_EQ(simulation.GetChannelState(1).mSamplesGenerated, 3'600'000'000);

    EXPECT_TRUE(simulation.Poll(enabled, 7, now, TimeZero()).empty()) << "nothing new in the same instant";
    // A second of data would be due here, but the enables passed to Poll decide, even though Apply
    // had activated the channel.
    EXPECT_TRUE(simulation.Poll(Enables{}, 7, now + 1.0, TimeZero()).empty()) << "a disabled channel sends nothing";
}

// A capture's last step catches up at most a second of a lagging channel; a
// channel that does not lag gets everything due.
TEST(MsoDigitalSimulationTest, ALastStepCatchesUpASecondAtMost)
{
    const double rate = 1.2e9;
    MsoDigitalSimulation simulation;
    const Graph::GraphTime enabledAt = TimeZero() + 10.0;
    const Enables enabled{true, false, false, false};
    simulation.Apply(enabled, enabledAt, rate);
    // Passes the shorter limit for a last step; the plain Poll call further down keeps the
    // default.
    const auto last = [&](Graph::GraphTime now) {
        return simulation.Poll(enabled, 7, now, TimeZero(), MsoSimulation::kLongestLastStepSeconds);
    };
    const auto lagging = last(enabledAt + 1.5);
    ASSERT_EQ(lagging.size(), 1U);
    // 1.5 seconds are due, 1.8e9 samples, and the limit of one second cuts this to 1.2e9.
    EXPECT_EQ(lagging[0].mDigitalData->GetSampleCount(), 1'200'000'000);
    const auto caughtUp = simulation.Poll(enabled, 7, enabledAt + 1.55, TimeZero());
    ASSERT_EQ(caughtUp.size(), 1U);
    // The part held back is not lost: 1.55 seconds less the one already sent leave 0.55 seconds,
    // or 660,000,000 samples.
    EXPECT_EQ(caughtUp[0].mDigitalData->GetSampleCount(), 660'000'000);
    const auto due = last(enabledAt + 1.6);
    ASSERT_EQ(due.size(), 1U);
    // Just 0.05 seconds are due, well below the limit, so all 60,000,000 samples come at once.
    EXPECT_EQ(due[0].mDigitalData->GetSampleCount(), 60'000'000);
}

TEST(MsoDigitalSimulationTest, ApplyKeepsRunningChannelsAndResetsStoppedOnes)
{
    MsoDigitalSimulation simulation;
    const Graph::GraphTime t0 = TimeZero();
    simulation.Apply({true, true, false, false}, t0, 1e6);
    (void)simulation.Poll({true, true, false, false}, 1, t0 + 0.5, t0);
    // Half a second at 1e6 samples per second.
    EXPECT_EQ(simulation.GetChannelState(0).mSamplesGenerated, 500'000);

    // Channel 0 stays enabled and ignores the new time and rate: changing them in mid-stream would
    // no longer match the samples already counted. Channel 1 stops, which sets its count back to
    // 0.
    simulation.Apply({true, false, false, false}, t0 + 1.0, 2e6);
    EXPECT_TRUE(simulation.GetChannelState(0).mActive);
    EXPECT_EQ(simulation.GetChannelState(0).mSampling.mSampleZeroTime, t0) << "enabled twice: the first zero time";
    EXPECT_EQ(simulation.GetChannelState(0).mSampling.mSampleRate, 1e6);
    EXPECT_EQ(simulation.GetChannelState(0).mSamplesGenerated, 500'000);
    EXPECT_FALSE(simulation.GetChannelState(1).mActive);
    EXPECT_EQ(simulation.GetChannelState(1).mSamplesGenerated, 0);
    EXPECT_EQ(simulation.GetChannelState(1).mSampling.mSampleZeroTime, t0) << "kept while stopped";

    // Unlike stopping a channel through Apply, Reset also clears the sampling, so the rate goes
    // back to 0.
    simulation.Reset();
    for (uint8_t channel = 0; channel < 4; ++channel) {
        EXPECT_FALSE(simulation.GetChannelState(channel).mActive);
        EXPECT_EQ(simulation.GetChannelState(channel).mSampling.mSampleRate, 0.0);
    }
}

} // namespace
} // namespace Varnel
