/*
 * Feeds hand-built waveform packets to ProcessMsoWaveformData and checks the chunk record, the
 * waveform numbering and the log text that result. Payload encodes a packet, Process parses it and
 * passes it on with the fixture's configuration, and Run plays a list of packets in order. They
 * share mState, which carries a waveform from one packet to the next, so call order matters and
 * the table-driven tests reset it before each case. The tests cover packet sequences on one and
 * several channels, the contents of a record, and the interpolated trigger position.
 */
#include "mso_device/instruments/mso_waveform_assembly.h"

#include "mso_device/board/mso_part_numbers.h"
#include "mso_device_testing/mso_packet_encoder.h"

#include "test_support/log_capture.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace MsoTesting::WaveformFlags;

// Samples in each packet that Payload builds. At two bytes each they take 128 body bytes, and
// consecutive chunks of a waveform begin at 0, 64 and 128.
constexpr uint32_t kSamples = 64;

// One packet of a sequence and what assembly should make of it.
struct Step {
    uint8_t mChannel = 0;
    uint64_t mId = 0;
    uint16_t mFlags = 0;  // first / last chunk
    // Empty: refused.
    std::optional<uint64_t> mWaveformId;
    // Position of the chunk in its waveform, counted from 0. Like mBegin, it is ignored when the
    // packet is expected to be refused.
    uint64_t mChunkIndex = 0;
    int64_t mBegin = 0;
};

class WaveformAssemblyTest : public ::testing::Test {
protected:
    // One code is 0.01 V on both the packet's channel and the trigger channel, so code 15 is 0.15
    // V and expected fractions can be worked out by hand.
    WaveformAssemblyTest()
    {
        mHardware.mAdcToVoltageTransform = {0.01, 0.0};
        mTriggerHardware.mAdcToVoltageTransform = {0.01, 0.0};
    }

    // The channel is OR-ed into the same 16-bit word as the flags, so the flags passed in must
    // leave the channel's bits clear.
    static std::vector<uint8_t> Payload(uint8_t channel, uint64_t id, uint16_t flags, uint64_t timestamp = 800,
                                        std::array<int16_t, 8> triggerSamples = {})
    {
        MsoTesting::FakeWaveformChunk chunk;
        chunk.configurationId = 7;
        chunk.id = id;
        chunk.flags = static_cast<uint16_t>(flags | channel);
        chunk.timestamp = timestamp;
        chunk.triggerSamples = triggerSamples;
        chunk.body.assign(kSamples * 2, 0);
        return MsoTesting::EncodeWaveformPayload(chunk);
    }

    // Parsing and processing take the same span list, because the record refers to the packet's
    // bytes. Each call advances mState, so the same payload can give a different result the second
    // time: a repeated continuation is refused.
    std::optional<Graph::RawWaveformData> Process(const std::vector<uint8_t>& payload, bool interpolate = true)
    {
        const SharedSpanList data = MsoTesting::ToSharedSpanList(payload, 24);
        const MsoWaveformData packet = ParseMsoWaveformData(data);
        return ProcessMsoWaveformData(&mState, packet, mCallId, mTrigger, mTriggerParameters, mSampling,
                                      mTriggerHardware, mHardware, mConstants, mZero, mOffsets, data, interpolate);
    }

    // A refused packet can change mState too, so later steps depend on it. ASSERT_EQ returns from
    // Run alone: a wrong accept or refuse decision skips the rest of this sequence, while the
    // calling test goes on to its next case.
    void Run(const std::vector<Step>& steps)
    {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            SCOPED_TRACE(testing::Message() << "packet " << i << " (channel " << int(step.mChannel) << ", id "
                                            << step.mId << ")");
            const auto chunk = Process(Payload(step.mChannel, step.mId, step.mFlags), false);
            ASSERT_EQ(chunk.has_value(), step.mWaveformId.has_value());
            if (chunk) {
                EXPECT_EQ(chunk->mWaveformId, *step.mWaveformId);
                EXPECT_EQ(chunk->mWaveformChunkIndex, step.mChunkIndex);
                EXPECT_EQ(chunk->mSampleInterval.mBegin, step.mBegin);
                // The end is exclusive and equals the begin of the next chunk: chunk 1 covers 64
                // up to 128.
                EXPECT_EQ(chunk->mSampleInterval.mEnd, step.mBegin + kSamples);
                EXPECT_EQ(chunk->mChannelIndex, step.mChannel);
            }
        }
    }

    // Remembers the progress on each channel and the waveform numbering between packets. A fresh
    // value starts both over.
    ProcessMsoWaveformDataState mState;
    uint64_t mCallId = 99;
    TriggerConfiguration mTrigger;
    // Threshold code 15 and its voltage, 0.15, which have to agree under the 0.01 V transform.
    TriggerParameters mTriggerParameters{15, 20, 10, 0.15};
    AnalogSamplingConfiguration mSampling;
    ChannelHardwareConfiguration mHardware;
    ChannelHardwareConfiguration mTriggerHardware;
    MsoDeviceConstants mConstants = GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
    Graph::GraphTime mZero = Graph::GraphTime::Now();
    MsoDeviceSignalOffsets mOffsets;
};

// A continuation needs an open waveform on its channel and the packet id right after the previous
// one. In the gap case, 12 after 10 ends waveform 1, so 13 is refused although it follows 12. The
// first chunk with id 20 then opens waveform 2, because the broken waveform has used up number 1.
TEST_F(WaveformAssemblyTest, SequencesOfChunks)
{
    const std::optional<uint64_t> refused;
    struct Case {
        const char* mName;
        std::vector<Step> mSteps;
        // Text that must appear somewhere in the case's log. Null means the log is not checked,
        // not that it must be empty.
        const char* mLogged;
    };
    // Waveform ids go with the trigger, chunk progress with the channel. In the interleaved case
    // both channels get id 1 from first packet 100. Channel 0 opens waveform 2 with packet 200
    // while channel 1 still finishes waveform 1 with packet 102, and channel 1's own packet 200
    // then joins id 2 instead of taking 3.
    const Case cases[] = {
        {"first, middle, last: one waveform, contiguous; the first waveform with a non-zero id is 1",
         {{0, 10, kFirstChunk, 1, 0, 0}, {0, 11, 0, 1, 1, kSamples}, {0, 12, kLastChunk, 1, 2, 2 * kSamples},
          {0, 13, 0, refused}},
         "Missing beginning of waveform"},
        {"the first waveform gets id 0 when its first packet id is 0",
         {{0, 0, kFirstChunk | kLastChunk, 0, 0, 0}, {0, 1, kFirstChunk | kLastChunk, 1, 0, 0}},
         nullptr},
        {"a duplicate continuation is refused, the waveform goes on",
         {{0, 10, kFirstChunk, 1, 0, 0}, {0, 10, 0, refused}, {0, 11, kLastChunk, 1, 1, kSamples}},
         "Received old or duplicate waveform: this=10 previous=10"},
        {"a gap refuses the rest of the waveform until a new first chunk",
         {{1, 10, kFirstChunk, 1, 0, 0}, {1, 12, 0, refused}, {1, 13, kLastChunk, refused},
          {1, 20, kFirstChunk, 2, 0, 0}},
         "A waveform chunk was lost"},
        {"a continuation on an idle channel", {{2, 5, 0, refused}}, "Missing beginning of waveform"},
        {"a new first chunk abandons the waveform in progress",
         {{0, 10, kFirstChunk, 1, 0, 0}, {0, 11, 0, 1, 1, kSamples}, {0, 30, kFirstChunk, 2, 0, 0},
          {0, 31, kLastChunk, 2, 1, kSamples}},
         "Did not receive all of previous waveform"},
        // Two channels of one trigger share the first packet id; the next
        // trigger's first chunk on channel 0 arrives while channel 1 is still
        // sending the previous waveform, whose chunks keep their id.
        {"interleaved waveforms on two channels",
         {{0, 100, kFirstChunk, 1, 0, 0}, {1, 100, kFirstChunk, 1, 0, 0}, {0, 101, 0, 1, 1, kSamples},
          {1, 101, 0, 1, 1, kSamples}, {0, 102, kLastChunk, 1, 2, 2 * kSamples}, {0, 200, kFirstChunk, 2, 0, 0},
          {1, 102, kLastChunk, 1, 2, 2 * kSamples}, {1, 200, kFirstChunk, 2, 0, 0},
          {0, 201, kLastChunk, 2, 1, kSamples}, {1, 201, kLastChunk, 2, 1, kSamples}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // Without the reset, an open waveform and the numbering of the previous case would carry
        // over, and the expected ids would no longer match.
        mState = ProcessMsoWaveformDataState{};
        Testing::LogCapture log;
        Run(c.mSteps);
        if (c.mLogged != nullptr) {
            EXPECT_THAT(log.Text(), HasSubstr(c.mLogged));
        }
    }
}

// The chunk's record: timing, references into the packet, the
// configuration's values.
TEST_F(WaveformAssemblyTest, ChunkCarriesTimingAndReferencesThePacketBytes)
{
    // A ratio other than 1 makes decimated and full-rate counts differ, so a mix-up of the two
    // shows in the checks below.
    mSampling.mDownsampleRatio = 4;
    mSampling.mPreTriggerIndex = -64;
    mSampling.mPostTriggerIndex = 20000;
    mOffsets.waveformOffset = 12;
    mOffsets.factor = 1.5;
    mTrigger.mEnabled = true;
    mTrigger.mChannelSource = 2;
    mHardware.mAdcToVoltageTransform = {0.5, -3.0};

    // Timestamp 1003: coarse 1000, fine 3 (decimated samples).
    const std::vector<uint8_t> first = Payload(1, 40, kFirstChunk, 1003);
    // Processing is called directly instead of through Process, because the test needs the address
    // of the very bytes the record should refer to.
    const SharedSpanList data = MsoTesting::ToSharedSpanList(first);
    const uint8_t* bytes = data.mSpans[0].mSpan.data();
    const MsoWaveformData packet = ParseMsoWaveformData(data);
    const auto chunk = ProcessMsoWaveformData(&mState, packet, mCallId, mTrigger, mTriggerParameters, mSampling,
                                              mTriggerHardware, mHardware, mConstants, mZero, mOffsets, data, false);
    ASSERT_TRUE(chunk.has_value());

    const double rate = mConstants.mAnalogSampleRate / 4;
    // 1000 + 3 x 4, then pre x ratio, the offset and trunc(1.5 x 4).
    const int64_t n = 1012 - 256 + 12 + 6;
    EXPECT_EQ(chunk->mSamplingConfiguration.mSampleRate, rate);
    // n counts full-rate ADC samples, 774 in all, so it is divided by the undecimated rate and not
    // by rate.
    EXPECT_EQ(chunk->mSamplingConfiguration.mSampleZeroTime, mZero + n / mConstants.mAnalogSampleRate);
    // The pre-trigger index negated and left in decimated samples: 64, not 64 x 4 = 256.
    EXPECT_EQ(chunk->mTriggerSample, 64);
    EXPECT_EQ(chunk->mProducerByte, 2) << "the trigger channel";
    EXPECT_EQ(chunk->mProducerTag, 7U) << "the configuration id";
    EXPECT_EQ(chunk->mConfigurationCallId, 99U);
    EXPECT_EQ(chunk->mTransform, (LinearTransform{0.5, -3.0})) << "the packet channel's transform";
    EXPECT_EQ(chunk->mProducerValue, (std::array<int16_t, 2>{mConstants.mMinAdcCode, mConstants.mMaxAdcCode}));
    EXPECT_EQ(chunk->mTotalChunksInWaveform,
              static_cast<uint64_t>(CalculateChunksInWaveform(mConstants, mSampling, false)));
    EXPECT_FALSE(chunk->mHasStats);
    EXPECT_FALSE(chunk->mTriggerId.has_value()) << "set by the instrument";
    EXPECT_EQ(chunk->mSamplesOffset, 36U) << "header, then the eight trigger samples";
    ASSERT_EQ(chunk->mSampleBuffers.mSpans.size(), 1U);
    EXPECT_EQ(chunk->mSampleBuffers.mSpans[0].mSpan.data(), bytes) << "no sample is copied";
    // The buffers cover the whole packet, header included, so a reader has to start at
    // mSamplesOffset and not at the first byte.
    EXPECT_EQ(chunk->mSampleBuffers.Size(), first.size());

    // Trigger disabled: no trigger channel. Statistics: their place in the
    // packet, and the chunk count with statistics.
    mTrigger.mEnabled = false;
    mSampling.mPostTriggerIndex = 19904;  // a window of 78 x 256 samples
    // Built here because Payload fixes the body at 64 samples, while this packet needs two whole
    // statistics blocks.
    MsoTesting::FakeWaveformChunk stats;
    stats.configurationId = 7;
    stats.id = 50;
    stats.flags = kFirstChunk | kStats | 3;
    stats.body.assign(2 * MsoConstants::MsoWaveformStatsBlockBytes, 0);
    const auto withStats = Process(MsoTesting::EncodeWaveformPayload(stats), false);
    ASSERT_TRUE(withStats.has_value());
    EXPECT_EQ(withStats->mProducerByte, 255) << "-1";
    EXPECT_TRUE(withStats->mHasStats);
    // Counted from the start of the packet: 36 bytes come before the samples, then 512 samples of
    // two bytes take 1024.
    EXPECT_EQ(withStats->mStatsOffset, 36U + 1024U);
    EXPECT_EQ(withStats->mStatsSize, 248U);
    EXPECT_EQ(withStats->GetSampleCount(), 512U);
    EXPECT_EQ(withStats->mTotalChunksInWaveform,
              static_cast<uint64_t>(CalculateChunksInWaveform(mConstants, mSampling, true)));
}

// With zero-based samples s3 and s4, the expected fraction is (threshold - s3) / (s4 - s3) - 1.
// Rising at 15 gives (0.15 - 0.05) / 0.15 - 1 = -1/3, a third of a sample before s4. A threshold
// equal to s3 gives -1, and a case without interpolation gives 0.
TEST_F(WaveformAssemblyTest, TriggerCrossingIsInterpolatedBetweenSamplesThreeAndFour)
{
    const std::array<int16_t, 8> rising{-10, -5, 0, 5, 20, 25, 30, 35};
    const std::array<int16_t, 8> falling{35, 30, 25, 20, 5, 0, -5, -10};
    struct Case {
        const char* mName;
        std::array<int16_t, 8> mSamples;
        int16_t mThreshold;
        uint16_t mFlags;
        bool mInterpolate;
        float mFraction;
        // Separate from the interpolation: it stays set when the samples miss the threshold or bit
        // 11 is on. In this table only bit 13 clears it.
        bool mCrossing;  // the chunk's crossing-triggered flag
        // True when interpolation was allowed but s3 and s4 lie on the same side of the threshold,
        // as 5 and 20 do for 25. The cases that rule interpolation out beforehand give 0 without
        // this message.
        bool mRefusalLogged;
    };
    const Case cases[] = {
        {"rising at 15", rising, 15, 0, true, (0.15F - 0.05F) / 0.15F - 1.0F, true, false},
        {"rising at 5, on the lower sample", rising, 5, 0, true, -1.0F, true, false},
        {"rising at 25: no crossing", rising, 25, 0, true, 0.0F, true, true},
        {"falling at 10", falling, 10, 0, true, (0.10F - 0.20F) / -0.15F - 1.0F, true, false},
        {"falling at 20", falling, 20, 0, true, -1.0F, true, false},
        {"falling at 5: no crossing", falling, 5, 0, true, 0.0F, true, true},
        {"not allowed (software trigger)", rising, 15, 0, false, 0.0F, true, false},
        {"flag bit 11", rising, 15, kStatusBit11, true, 0.0F, true, false},
        {"flag bit 13", rising, 15, kStatusBit13, true, 0.0F, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        mState = ProcessMsoWaveformDataState{};
        mTriggerParameters.mThresholdCode = c.mThreshold;
        // Code and volts describe one threshold and must change together; 25 becomes 0.25 V.
        mTriggerParameters.mThresholdVolts = c.mThreshold * 0.01;
        Testing::LogCapture log;
        const auto chunk =
            Process(Payload(0, 1, kFirstChunk | c.mFlags, 800, c.mSamples), c.mInterpolate);
        ASSERT_TRUE(chunk.has_value());
        EXPECT_NEAR(chunk->mTriggerSampleFraction, c.mFraction, 1e-5);
        EXPECT_EQ(chunk->mTriggerFlag, c.mCrossing);
        // Read before the continuation is processed, so the log checks concern the first packet
        // alone.
        const std::string text = log.Text();
        if (c.mRefusalLogged) {
            EXPECT_THAT(text, HasSubstr("trigger-crossing samples (v): ch=0"));
            EXPECT_THAT(text, HasSubstr(fmt::format("trigger-crossing samples (adc): ch=0, threshold={}, {} {} {} "
                                                    "[{} {}] {} {} {}",
                                                    c.mThreshold, c.mSamples[0], c.mSamples[1], c.mSamples[2],
                                                    c.mSamples[3], c.mSamples[4], c.mSamples[5], c.mSamples[6],
                                                    c.mSamples[7])));
        } else {
            EXPECT_THAT(text, Not(HasSubstr("do not cross threshold")));
        }

        // The fraction belongs to the waveform: a continuation carries it.
        const auto next = Process(Payload(0, 2, kLastChunk));
        ASSERT_TRUE(next.has_value());
        // The continuation's own trigger samples are all zero, so a fraction such as -1/3 has to
        // come from mState.
        EXPECT_EQ(next->mTriggerSampleFraction, chunk->mTriggerSampleFraction);
    }
}

} // namespace
} // namespace Varnel
