// The oscilloscope's stream data: packets handed to HandleData become
// batches of waveform chunks and digital messages on FlushPendingData, and
// unusable packets are refused without stopping anything.

#include "mso_device/instruments/mso_oscilloscope_instrument.h"

#include "digital/rle.h"
#include "instruments/scope_instrument_fixture.h"
#include "mso_device_testing/mso_packet_encoder.h"

#include "test_support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<uint8_t>;
using namespace MsoTesting::WaveformFlags;

// Each sample takes two bytes in Chunk, so a chunk body is 256 * 2 = 512 bytes long.
constexpr uint32_t kSamples = 256;
// Runs of 5 and 3 samples.
const Bytes kRuns = {0x04, 0x02};

// Channels 0 and 1 acquiring a window of 100 x 256 samples, trigger off.
OscilloscopeConfiguration TwoChannels()
{
    OscilloscopeConfiguration configuration;
    configuration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    configuration.mChannelConfigurations[1].mAnalogSettings.mEnabled = true;
    // Channel 2 gives a derived digital stream without any analog chunks, which lets a test tell
    // the two kinds of data apart by channel.
    configuration.mChannelConfigurations[2].mDigitalSettings.mEnabled = true;
    configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = 0;
    // The window runs from index 0 to 25600. The tests below space their timestamps by this
    // length, so a change here also moves what counts as overlapping.
    configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = 25600;
    return configuration;
}

// Builds one encoded waveform packet. The channel number shares a 16-bit field with the flags and
// is simply OR-ed in, so it must stay clear of the flag bits. It is not limited to the four real
// channels, because one case needs to send channel 4.
Bytes Chunk(uint8_t channel, uint64_t id, uint16_t flags, uint32_t configurationId, uint64_t timestamp)
{
    MsoTesting::FakeWaveformChunk chunk;
    chunk.configurationId = configurationId;
    chunk.id = id;
    chunk.flags = static_cast<uint16_t>(flags | channel);
    chunk.timestamp = timestamp;
    chunk.body.assign(kSamples * 2, 0x11);
    return MsoTesting::EncodeWaveformPayload(chunk);
}

// Builds a packet that opens a stream: it is not marked as a continuation and it has the start
// block with word, timestamp and flag. The last field stays empty so that the encoder states the
// real payload length; the overlong case further down fills it.
Bytes DigitalStart(uint8_t channel, uint32_t startWord, uint64_t timestamp, bool flag = false)
{
    return MsoTesting::EncodeDigitalPayload(
        MsoTesting::FakeDigitalPacket{channel, false, MsoTesting::FakeDigitalStart{startWord, timestamp, flag}, kRuns,
                                      std::nullopt});
}

// A continuation has run-length bytes but no start block, so it says nothing about its
// configuration or time. The receiver has to take both from the channel's last start packet.
Bytes DigitalContinuation(uint8_t channel)
{
    return MsoTesting::EncodeDigitalPayload(
        MsoTesting::FakeDigitalPacket{channel, true, std::nullopt, kRuns, std::nullopt});
}

// The callbacks capture this fixture and append to its vectors, so the registrations must not
// outlive it. Tests that build several instruments in a loop have to clear the vectors themselves.
class ScopeDataTest : public ScopeInstrumentTest {
public:
    // Started with TwoChannels applied (id 2); callbacks collect what is
    // delivered.
    void StartWithChannels()
    {
        // The order matters for the ids: starting uses up id 1 for the default configuration, so
        // the one applied here gets id 2. The 42 is the caller's own number and comes back as
        // mConfigurationCallId in the chunks.
        Start();
        Register();
        mConfigurationId = Apply(TwoChannels(), 42);
    }

    void Register()
    {
        mWaveformHandle = mInstrument->RegisterWaveformCallback(
            [this](std::shared_ptr<Graph::VectorRawWaveformData> batch) { mWaveformBatches.push_back(batch); });
        mDigitalHandle = mInstrument->RegisterDigitalCallback(
            [this](std::shared_ptr<Graph::VectorMsoDigitalMessage> batch) { mDigitalBatches.push_back(batch); });
    }

    // Passes a payload to the instrument as one packet of the given type. The size in the header
    // counts four bytes more than the payload and is narrowed to 16 bits, so payloads must stay at
    // or below 65531 bytes. Nothing reaches the callbacks until a flush.
    void Send(const Bytes& payload, MsoDataType type = MsoDataType::Waveform)
    {
        mInstrument->HandleData(MsoDataHeader{static_cast<uint16_t>(payload.size() + 4), 0, type},
                                MsoTesting::ToSharedSpanList(payload, 10));
    }

    // Flushes, then joins the batches received so far into one list in order of arrival. The
    // batches are not cleared, so a second call returns the earlier chunks again plus any new
    // ones; expected counts after repeated calls are totals.
    std::vector<Graph::RawWaveformData> FlushedChunks()
    {
        mInstrument->FlushPendingData();
        std::vector<Graph::RawWaveformData> chunks;
        for (const auto& batch : mWaveformBatches) {
            chunks.insert(chunks.end(), batch->mWaveforms.begin(), batch->mWaveforms.end());
        }
        return chunks;
    }

    // Works like FlushedChunks for digital messages. One flush hands out both kinds, so when
    // FlushedChunks has run first, the messages are already in mDigitalBatches and this flush has
    // nothing left to add.
    std::vector<MsoDigitalMessage> FlushedMessages()
    {
        mInstrument->FlushPendingData();
        std::vector<MsoDigitalMessage> messages;
        for (const auto& batch : mDigitalBatches) {
            messages.insert(messages.end(), batch->mMessages.begin(), batch->mMessages.end());
        }
        return messages;
    }

    // The id returned for TwoChannels in StartWithChannels. It is not updated when a test applies
    // further configurations, so such a test has to keep the newer ids itself.
    uint32_t mConfigurationId = 0;
    std::vector<std::shared_ptr<Graph::VectorRawWaveformData>> mWaveformBatches;
    std::vector<std::shared_ptr<Graph::VectorMsoDigitalMessage>> mDigitalBatches;
    // Both handles are declared after the vectors that their callbacks fill, so they are destroyed
    // before those vectors.
    Graph::RegistrationHandle mWaveformHandle;
    Graph::RegistrationHandle mDigitalHandle;
};

// Nothing is delivered before the flush; a flush hands out one batch per
// kind and the next packet starts a new one. Chunks reference the packets'
// bytes.
TEST_F(ScopeDataTest, BatchesAreDeliveredOnFlush)
{
    StartWithChannels();
    // The packet is built here instead of through Send because the test needs the address of its
    // memory. If the delivered chunk points to the same address, the samples were passed on by
    // reference.
    const SharedSpanList packet = MsoTesting::ToSharedSpanList(Chunk(0, 10, kFirstChunk, mConfigurationId, 800));
    const uint8_t* bytes = packet.mSpans[0].mSpan.data();
    mInstrument->HandleData(MsoDataHeader{0, 0, MsoDataType::Waveform}, packet);
    // Channel 1 uses the same chunk id 10 as channel 0. Both are accepted, since each channel's
    // sequence is followed separately.
    Send(Chunk(1, 10, kFirstChunk, mConfigurationId, 800));
    Send(DigitalStart(2, mConfigurationId, 1600), MsoDataType::Digital);
    EXPECT_TRUE(mWaveformBatches.empty());
    EXPECT_TRUE(mDigitalBatches.empty());

    mInstrument->FlushPendingData();
    ASSERT_EQ(mWaveformBatches.size(), 1U);
    ASSERT_EQ(mDigitalBatches.size(), 1U);
    const auto& first = mWaveformBatches[0]->mWaveforms;
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0].mChannelIndex, 0);
    EXPECT_EQ(first[1].mChannelIndex, 1);
    EXPECT_EQ(first[0].mSampleBuffers.mSpans[0].mSpan.data(), bytes) << "no sample byte copied";
    EXPECT_EQ(first[0].mProducerTag, mConfigurationId);
    EXPECT_EQ(first[0].mConfigurationCallId, 42U);
    EXPECT_FALSE(first[0].mTriggerId.has_value()) << "hardware-triggered";

    mInstrument->FlushPendingData();
    EXPECT_EQ(mWaveformBatches.size(), 1U) << "nothing pending, nothing delivered";
    // Id 11 follows channel 0's first chunk with id 10, so the chunk gets index 1. The waveform
    // therefore continues across the two flushes in between; a flush empties the batch but does
    // not reset the sequence.
    Send(Chunk(0, 11, 0, mConfigurationId, 800));
    mInstrument->FlushPendingData();
    ASSERT_EQ(mWaveformBatches.size(), 2U);
    ASSERT_EQ(mWaveformBatches[1]->mWaveforms.size(), 1U);
    EXPECT_EQ(mWaveformBatches[1]->mWaveforms[0].mWaveformChunkIndex, 1U);
}

// Waveforms of two channels that interleave, the next trigger's first chunk
// arriving on one channel before the other finished: every chunk passes the
// ordering checks and keeps its waveform's id.
TEST_F(ScopeDataTest, InterleavedWaveformsOfTwoChannelsKeepTheirOrder)
{
    StartWithChannels();
    // The first four fields are what is sent; the last two are the waveform id and chunk index
    // expected for that packet after assembly.
    struct Packet {
        uint8_t mChannel;
        uint64_t mId;
        uint16_t mFlags;
        uint64_t mTimestamp;
        uint64_t mWaveformId;
        uint64_t mChunkIndex;
    };
    // This gives 800 + 51200 = 52000, two window lengths after the first trigger, so the second
    // waveform starts after the first has ended and passes the overlap check.
    const uint64_t later = 800 + 25600 * 2;
    // The critical spot is channel 0's id 200, which opens waveform 2 before channel 1 has sent id
    // 102. That last chunk must still be counted as index 2 of waveform 1, which works only if the
    // current waveform is tracked per channel.
    const Packet packets[] = {
        {0, 100, kFirstChunk, 800, 1, 0},       {1, 100, kFirstChunk, 800, 1, 0},
        {0, 101, 0, 800, 1, 1},                 {1, 101, 0, 800, 1, 1},
        {0, 102, kLastChunk, 800, 1, 2},        {0, 200, kFirstChunk, later, 2, 0},
        {1, 102, kLastChunk, 800, 1, 2},        {1, 200, kFirstChunk, later, 2, 0},
        {0, 201, kLastChunk, later, 2, 1},      {1, 201, kLastChunk, later, 2, 1},
    };
    for (const Packet& p : packets) {
        Send(Chunk(p.mChannel, p.mId, p.mFlags, mConfigurationId, p.mTimestamp));
    }
    const auto chunks = FlushedChunks();
    // The counts must match before the loop, which compares by position and would otherwise read
    // past the end of the table.
    ASSERT_EQ(chunks.size(), std::size(packets));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chunks[i].mChannelIndex, packets[i].mChannel);
        EXPECT_EQ(chunks[i].mWaveformId, packets[i].mWaveformId);
        EXPECT_EQ(chunks[i].mWaveformChunkIndex, packets[i].mChunkIndex);
    }
}

// Packets that cannot be used are logged and dropped; the instrument stays
// healthy and delivers what is sound.
TEST_F(ScopeDataTest, UnusablePacketsAreLoggedAndDropped)
{
    // The sender receives the current configuration id as an argument because the table is built
    // before any instrument is started. The two counts say what must still be delivered in spite
    // of the logged problem.
    struct Case {
        const char* mName;
        std::function<void(ScopeDataTest&, uint32_t)> mSend;
        const char* mLogged;
        std::size_t mChunks;
        std::size_t mMessages;
    };
    // Returns a sender for one chunk. Without an explicit configuration id it uses the current
    // one; the case with id 99 passes its own. The inner lambda copies its captures because it is
    // called long after these parameters are gone.
    const auto waveform = [](uint8_t channel, uint64_t id, uint16_t flags, uint64_t timestamp,
                             std::optional<uint32_t> configurationId = std::nullopt) {
        return [=](ScopeDataTest& t, uint32_t current) {
            t.Send(Chunk(channel, id, flags, configurationId.value_or(current), timestamp));
        };
    };
    // Runs two senders one after the other against the same instrument, for problems that show
    // only in relation to an earlier packet.
    const auto both = [](auto first, auto second) {
        return [=](ScopeDataTest& t, uint32_t id) {
            first(t, id);
            second(t, id);
        };
    };
    // Both flags on one packet make a complete waveform of a single chunk, so a case can send a
    // second waveform without leaving the first one open.
    const uint16_t whole = kFirstChunk | kLastChunk;
    // The chunks of a waveform of TwoChannels without statistics.
    const auto total = static_cast<std::size_t>(
        CalculateChunksInWaveform(*mFake.mConstants, TwoChannels().mAnalogSamplingConfiguration, false));
    // With at least two chunks, the case for the chunk count also shows a following chunk being
    // accepted before one is refused.
    ASSERT_GE(total, 2U);
    // Two of the cases look alike but end differently. Going from 8000 to 800 on different
    // channels is only logged, and both chunks arrive. Going from 80000 to 79992 on the same
    // channel makes two waveforms of that channel overlap, so the second is dropped and one chunk
    // remains.
    const Case cases[] = {
        {"an analog channel above 3", waveform(4, 1, whole, 800), "Received waveform with invalid channel: 4", 0, 0},
        {"a configuration id never applied", waveform(0, 1, whole, 800, 99), "Ignoring configuration id 99, expected 2",
         0, 0},
        {"a software trigger without a request", waveform(0, 1, whole | kSoftwareTrigger, 800),
         "Received a software trigger, but there was no pending request", 0, 0},
        {"another packet type",
         [](ScopeDataTest& t, uint32_t id) { t.Send(Chunk(0, 1, kFirstChunk, id, 800), MsoDataType::Invalid); },
         "Received unexpected data type", 0, 0},
        {"overflow flags only warn", waveform(0, 1, whole | kPreviousDdrOverflow | kCurrentDdrOverflow, 800),
         "Current waveform caused a DDR overflow event", 1, 0},
        {"a timestamp back in time logs the JESD health, the packet is used",
         both(waveform(0, 1, whole, 8000), waveform(1, 2, whole, 800)), "Waveform timestamp jumped back in time, 8000 -> 800",
         2, 0},
        {"a chunk beyond the waveform's chunk count",
         [total](ScopeDataTest& t, uint32_t id) {
             t.Send(Chunk(0, 10, kFirstChunk, id, 800));
             // The loop includes k == total on purpose. If total were 3, ids 10 to 13 would get
             // the indices 0 to 3; the check 3 < 3 fails for the last one and three chunks are
             // delivered.
             for (uint64_t k = 1; k <= total; ++k) {
                 t.Send(Chunk(0, 10 + k, 0, id, 800));
             }
         },
         "expected raw_waveform_data->mWaveformChunkIndex < raw_waveform_data->mTotalChunksInWaveform", total, 0},
        {"a waveform that begins before the channel's previous one ended",
         both(waveform(0, 1, whole, 80000), waveform(0, 2, whole, 79992)),
         "expected raw_waveform_data->GetGraphInterval().mBegin >= last_chunk.GetGraphInterval().mEnd", 1, 0},
        {"a derived digital channel above 3",
         [](ScopeDataTest& t, uint32_t id) { t.Send(DigitalStart(5, id, 1600), MsoDataType::Digital); },
         "Received digital data for invalid channel: 5", 0, 0},
        {"a digital continuation before any start packet",
         [](ScopeDataTest& t, uint32_t) { t.Send(DigitalContinuation(1), MsoDataType::Digital); },
         "Received digital data without ever receiving a start packet", 0, 0},
    };
    // Each case gets a new instrument, so timestamps and open waveforms of one case cannot affect
    // the next, and the configuration id is 2 again, as the expected text says. The log capture
    // starts after the setup and so holds just the case's own messages.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        mWaveformBatches.clear();
        mDigitalBatches.clear();
        StartWithChannels();
        Testing::LogCapture log;
        c.mSend(*this, mConfigurationId);
        EXPECT_EQ(FlushedChunks().size(), c.mChunks);
        EXPECT_EQ(FlushedMessages().size(), c.mMessages);
        EXPECT_THAT(log.Text(), HasSubstr(c.mLogged));
        EXPECT_FALSE(mInstrument->HasError());
        WaitForIdle();
        // The registrations are given up while the instrument they belong to still exists, and the
        // instrument is destroyed only once it is idle.
        mWaveformHandle = {};
        mDigitalHandle = {};
        mInstrument.reset();
    }
}

// A packet carries the id of the configuration it was taken with; one still
// in the history is assembled with that configuration, one that left it is
// ignored like an id never applied.
TEST_F(ScopeDataTest, PacketsUseTheConfigurationTheyCarry)
{
    StartWithChannels();
    const uint32_t older = mConfigurationId;
    const uint32_t newer = Apply(TwoChannels(), 43);
    // This packet is sent after the newer configuration was applied, yet it carries the older id.
    // The call ids 42 and 43 checked below show which configuration each chunk was assembled with.
    Send(Chunk(0, 1, kFirstChunk | kLastChunk, older, 800));
    Send(Chunk(0, 2, kFirstChunk | kLastChunk, newer, 800 + 25600 * 2));
    auto chunks = FlushedChunks();
    ASSERT_EQ(chunks.size(), 2U);
    EXPECT_EQ(chunks[0].mConfigurationCallId, 42U);
    EXPECT_EQ(chunks[1].mConfigurationCallId, 43U);

    uint32_t newest = newer;
    // Ids 4 to 19 are applied here. Together with id 3 that makes seventeen configurations after
    // id 2, enough to push it out of the history.
    for (int i = 0; i < 16; ++i) {
        newest = Apply(TwoChannels(), 50 + i);
    }
    Testing::LogCapture log;
    Send(Chunk(0, 3, kFirstChunk | kLastChunk, older, 800 + 25600 * 4));
    // The count is still 2 because FlushedChunks returns the two earlier chunks again; the late
    // packet has added nothing.
    EXPECT_EQ(FlushedChunks().size(), 2U);
    EXPECT_THAT(log.Text(), HasSubstr(fmt::format("Ignoring configuration id {}, expected {}", older, newest)));
}

TEST_F(ScopeDataTest, NothingIsUsedBeforeTheFirstConfiguration)
{
    // The instrument is created but Initialize is not called, so not even the default
    // configuration with id 1 exists. The packets below carry id 1 and still find nothing to
    // match.
    mInstrument = std::make_unique<MsoOscilloscopeInstrument>(mInjector, &mFake, GetReferenceCalibrationProfile());
    Register();
    Testing::LogCapture log;
    Send(Chunk(0, 1, kFirstChunk | kLastChunk, 1, 800));
    Send(DigitalStart(0, 1, 1600), MsoDataType::Digital);
    EXPECT_TRUE(FlushedChunks().empty());
    EXPECT_TRUE(FlushedMessages().empty());
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("Received waveform data before instrument was configured"));
    EXPECT_THAT(text, HasSubstr("Digital data received before instrument was configured"));
}

// A start packet begins a stream: its configuration word, rate and start
// time go with every later packet until the next start packet.
TEST_F(ScopeDataTest, DigitalStreamsStartAndRestart)
{
    mFake.mSignalOffsets.scopeDigitalOffset = 40;
    StartWithChannels();
    const double rate = mInstrument->GetDeviceConstants().mScopeDigitalSampleRate;
    // Timestamp and offset are added as sample counts before the division by the rate, so the
    // first stream starts 1640 samples after the device's time zero.
    const Graph::GraphTime firstStart = mFake.mTimestampZero + (1600.0 + 40.0) / rate;

    Send(DigitalStart(2, 7, 1600, true), MsoDataType::Digital);
    Send(DigitalContinuation(2), MsoDataType::Digital);
    Testing::LogCapture log;
    // The first stream covers two packets of 5 + 3 samples from 1600 on, so it ends well after
    // 800. The restart is logged as a jump back in time, but its data is used all the same.
    Send(DigitalStart(2, 9, 800), MsoDataType::Digital);
    Send(DigitalContinuation(2), MsoDataType::Digital);
    EXPECT_THAT(log.Text(), HasSubstr("Jumped back in time - New start time starts before old end time."));

    const auto messages = FlushedMessages();
    ASSERT_EQ(messages.size(), 4U);
    struct Expected {
        uint64_t mConfigurationId;
        bool mStreamStart;
        bool mStartFlag;
        Graph::GraphTime mStart;
    };
    const Graph::GraphTime secondStart = mFake.mTimestampZero + (800.0 + 40.0) / rate;
    // A continuation repeats the id and start time of its stream, while mStreamStart and
    // mStartFlag are set on the start packet alone. The time is that of the stream, not of the
    // single message, so it does not advance from one packet to the next.
    const Expected expected[] = {
        {7, true, true, firstStart}, {7, false, false, firstStart},
        {9, true, false, secondStart}, {9, false, false, secondStart}};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].mChannel, 2U);
        EXPECT_EQ(messages[i].mConfigurationId, expected[i].mConfigurationId);
        EXPECT_EQ(messages[i].mStreamStart, expected[i].mStreamStart);
        EXPECT_EQ(messages[i].mStartPacketFlag, expected[i].mStartFlag);
        EXPECT_EQ(messages[i].mSampleRate, rate);
        EXPECT_EQ(messages[i].mStreamStartTime, expected[i].mStart);
        ASSERT_NE(messages[i].mDigitalData, nullptr);
        const auto rle = messages[i].mDigitalData->GetRleData();
        EXPECT_EQ(std::vector<uint8_t>(rle.begin(), rle.end()), kRuns) << "the packet's run-length bytes as they are";
    }
}

// A packet that does not decode fails the instrument with MalformedData;
// everything after it is ignored.
TEST_F(ScopeDataTest, UndecodablePacketsFailTheInstrument)
{
    struct Case {
        const char* mName;
        Bytes mPayload;
        MsoDataType mType;
        const char* mReason;
    };
    // The last field overrides the stated payload length: the packet claims 64 while kRuns
    // supplies two bytes, so decoding would have to read past its end.
    MsoTesting::FakeDigitalPacket overlong{0, false, std::nullopt, kRuns, uint16_t{64}};
    const Case cases[] = {
        {"a waveform header cut short", Bytes(8, 0), MsoDataType::Waveform,
         "Error while deserializing waveform data: Read: "},
        {"a digital payload that passes its packet", MsoTesting::EncodeDigitalPayload(overlong), MsoDataType::Digital,
         "Error while deserializing digital data: Digital payload exceeds packet"},
        {"a digital header cut short", Bytes(2, 0), MsoDataType::Digital,
         "Error while deserializing digital data: Read: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        mWaveformBatches.clear();
        StartWithChannels();
        std::vector<MsoInstrumentError> errors;
        // The callback writes to a local vector by reference, so the handle is released at the end
        // of each round, before that vector goes away.
        auto handle = mInstrument->RegisterErrorCallback([&](MsoInstrumentError error) { errors.push_back(error); });
        Send(c.mPayload, c.mType);
        // The error is expected as soon as Send returns, without waiting for idle. The count must
        // be exactly one, which also protects the access to errors[0] below.
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(errors[0].mType, MsoInstrumentErrorType::MalformedData);
        EXPECT_THAT(errors[0].mReason, HasSubstr(c.mReason));

        // This chunk is sound and carries the current id, so a working instrument would deliver
        // it. An empty result shows that the failure persists after the bad packet.
        Send(Chunk(0, 1, kFirstChunk | kLastChunk, mConfigurationId, 800));
        EXPECT_TRUE(FlushedChunks().empty()) << "a failed instrument ignores further packets";
        handle = {};
        WaitForIdle();
        mWaveformHandle = {};
        mDigitalHandle = {};
        mInstrument.reset();
    }
}

} // namespace
} // namespace Varnel
