/*
 * Turns packets of analog samples into raw waveform chunks, one chunk for each accepted packet.
 * The caller's state object carries what must last between packets: a waveform counter shared by
 * the channels and, per channel, the progress of the current waveform. A first chunk fixes the
 * waveform's number, sample rate, start time and trigger fraction; later chunks reuse them and
 * move the sample position on. Packets of one channel must therefore arrive in order with
 * consecutive ids, and one that breaks the sequence yields no chunk.
 */
#include "mso_device/instruments/mso_waveform_assembly.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <array>
#include <utility>
#include <variant>

namespace Varnel {

namespace {

constexpr std::size_t kTriggerSampleCount = 8;

// The fraction of the crossing between trigger samples 3 and 4, in [-1, 0),
// or 0 when the samples do not cross the threshold.
float InterpolateTrigger(const MsoWaveformData& packet, const SharedSpanList& data,
                         const TriggerParameters& triggerParameters, const LinearTransform& toVolts)
{
    std::array<int16_t, kTriggerSampleCount> codes{};
    data.Copy(codes.data(), packet.mTriggerSamplesOffset, sizeof(codes));
    std::array<double, kTriggerSampleCount> volts{};
    for (std::size_t i = 0; i < kTriggerSampleCount; ++i) {
        volts[i] = toVolts.Apply(codes[i]);
    }
    const int16_t h = triggerParameters.mThresholdCode;
    const int16_t before = codes[3];
    const int16_t after = codes[4];
    // The sample before may equal the threshold but the sample after may not, so a crossing
    // implies two different codes. With a threshold of 100, the codes 100 then 101 cross, while 99
    // then 100 do not.
    const bool rising = before <= h && h < after;
    const bool falling = after < h && h <= before;
    const double threshold = triggerParameters.mThresholdVolts;
    if (!rising && !falling) {
        VARNEL_LOG_CRITICAL(Loggers::mso__scope,
                            "Trigger before/after samples do not cross threshold, trigger-crossing samples (v): "
                            "ch={}, requested_threshold={}, {} {} {} [{} {}] {} {} {}, threshold={}",
                            packet.mChannel, threshold, volts[0], volts[1], volts[2], volts[3], volts[4], volts[5],
                            volts[6], volts[7], threshold);
        VARNEL_LOG_CRITICAL(Loggers::mso__scope,
                            "Trigger before/after samples do not cross threshold, trigger-crossing samples (adc): "
                            "ch={}, threshold={}, {} {} {} [{} {}] {} {} {}",
                            packet.mChannel, h, codes[0], codes[1], codes[2], codes[3], codes[4], codes[5], codes[6],
                            codes[7]);
        return 0.0F;
    }
    const double trigger_sample_before_voltage = volts[3];
    const double trigger_sample_after_voltage = volts[4];
    if (trigger_sample_before_voltage == trigger_sample_after_voltage) {
        // The codes differ; only a calibration of zero gain maps them to one
        // voltage, and then the crossing cannot be placed.
        return 0.0F;
    }
    // Linear interpolation, counted back from the sample after the crossing. With 1.0 V before,
    // 3.0 V after and a threshold of 1.5 V this gives 0.25 - 1 = -0.75.
    return static_cast<float>((threshold - trigger_sample_before_voltage) /
                                  (trigger_sample_after_voltage - trigger_sample_before_voltage) -
                              1.0);
}

} // namespace

std::optional<Graph::RawWaveformData>
ProcessMsoWaveformData(ProcessMsoWaveformDataState* state, const MsoWaveformData& packet, const uint64_t& callId,
                       const TriggerConfiguration& trigger, const TriggerParameters& triggerParameters,
                       const AnalogSamplingConfiguration& sampling,
                       const ChannelHardwareConfiguration& triggerChannelHardware,
                       const ChannelHardwareConfiguration& packetChannelHardware, const MsoDeviceConstants& constants,
                       Graph::GraphTime timeOfTimestampZero, const MsoDeviceSignalOffsets& signalOffsets,
                       SharedSpanList data, bool allowTriggerInterpolation)
{
    VARNEL_ASSERT(packet.mChannel < MsoConstants::MaxScopeChannels);
    ChannelAssemblyState& channel = state->mChannels[packet.mChannel];

    // Without clearing the flag, this first chunk would be taken below for a continuation of the
    // abandoned waveform.
    if (packet.mFirstChunk && channel.mInProgress) {
        VARNEL_LOG_INFO(Loggers::mso__scope, "Did not receive all of previous waveform");
        channel.mInProgress = false;
    }
    // First chunks that carry the same packet id share one waveform number, which ties the
    // channels of one capture together. First-chunk ids 7, 7, 9 move the counter once, at 9; the
    // very first id leaves it as it was.
    if (packet.mFirstChunk && state->mLastFirstChunkId != packet.mId) {
        if (state->mLastFirstChunkId.has_value()) {
            ++state->mWaveformCounter;
        }
        state->mLastFirstChunkId = packet.mId;
    }

    uint64_t chunkIndex = 0;
    if (channel.mInProgress) {
        if (packet.mId <= channel.mLastPacketId) {
            VARNEL_LOG_CRITICAL(Loggers::mso__scope, "Received old or duplicate waveform: this={} previous={}",
                                packet.mId, channel.mLastPacketId);
            return std::nullopt;
        }
        // The state stays untouched, so after a gap the following chunks are refused too, until a
        // first chunk restarts the channel. With 10 as the last id, both 12 and 13 are dropped.
        if (packet.mId > channel.mLastPacketId + 1) {
            VARNEL_LOG_CRITICAL(Loggers::mso__scope, "A waveform chunk was lost");
            return std::nullopt;
        }
        chunkIndex = channel.mChunkIndex + 1;
    } else {
        if (!packet.mFirstChunk) {
            VARNEL_LOG_CRITICAL(Loggers::mso__scope, "Missing beginning of waveform");
            return std::nullopt;
        }
        channel = ChannelAssemblyState{};
        channel.mInProgress = true;
        // Kept per channel because another channel's first chunk may advance the shared counter
        // while this waveform is still arriving.
        channel.mWaveformId = state->mWaveformCounter;

        const uint32_t ratio = sampling.mDownsampleRatio;
        channel.mSampleRate = constants.mAnalogSampleRate / static_cast<double>(ratio);
        // The low bits count downsampled steps, so they are scaled by the ratio before being
        // added. A timestamp of 1000, low bits of 3 and a ratio of 4 give 1012; a pre-trigger
        // index of -100 then puts the first sample at 612.
        const uint64_t triggerTimestamp = packet.mTimestamp + packet.mTimestampLowBits * ratio;
        // Device timestamps stay far below 2^63.
        const int64_t firstSample =
            static_cast<int64_t>(triggerTimestamp) + sampling.mPreTriggerIndex * static_cast<int64_t>(ratio);
        channel.mSampleZeroTime =
            signalOffsets.AnalogSampleTime(firstSample, ratio, timeOfTimestampZero, constants.mAnalogSampleRate);

        const bool triggerTypeHeld = trigger.mType.index() != std::variant_npos;
        // When interpolation is skipped, the fraction keeps the value the reset above gave it.
        // Otherwise the samples are converted with the trigger channel's transform, not the one of
        // the packet's channel.
        if (allowTriggerInterpolation && triggerTypeHeld && !packet.mStatusBit11 && !packet.mStatusBit13) {
            channel.mTriggerFraction = InterpolateTrigger(packet, data, triggerParameters,
                                                          triggerChannelHardware.mAdcToVoltageTransform);
        }
    }

    Graph::RawWaveformData chunk;
    chunk.mWaveformId = channel.mWaveformId;
    chunk.mProducerTag = packet.mConfigurationId;
    chunk.mConfigurationCallId = callId;
    chunk.mChannelIndex = packet.mChannel;
    // A disabled trigger is marked by 255, the value of -1 in eight bits.
    chunk.mProducerByte = trigger.mEnabled ? trigger.mChannelSource : static_cast<uint8_t>(-1);
    chunk.mSamplesOffset = packet.mSamplesOffset;
    chunk.mHasStats = packet.mStatsSize != 0;
    if (chunk.mHasStats) {
        chunk.mStatsOffset = packet.mStatsOffset;
        chunk.mStatsSize = packet.mStatsSize;
    }
    chunk.mTriggerSampleFraction = channel.mTriggerFraction;
    chunk.mTransform = packetChannelHardware.mAdcToVoltageTransform;
    // The end is exclusive and becomes the start of the next chunk, so two chunks of 7680 samples
    // cover 0 to 7680 and 7680 to 15360.
    chunk.mSampleInterval = {channel.mNextSample, channel.mNextSample + packet.mSampleCount};
    chunk.mTriggerSample = -sampling.mPreTriggerIndex;
    chunk.mSamplingConfiguration = {channel.mSampleRate, channel.mSampleZeroTime};
    chunk.mProducerValue = {constants.mMinAdcCode, constants.mMaxAdcCode};
    chunk.mWaveformChunkIndex = chunkIndex;
    // Derived from the configuration rather than counted, so the total is already known at the
    // first chunk.
    chunk.mTotalChunksInWaveform =
        static_cast<uint64_t>(CalculateChunksInWaveform(constants, sampling, packet.mStatsSize != 0));
    chunk.mTriggerFlag = !packet.mStatusBit13;

    if (packet.mLastChunk) {
        channel.mInProgress = false;
    } else {
        channel.mNextSample = chunk.mSampleInterval.mEnd;
        channel.mLastPacketId = packet.mId;
        channel.mChunkIndex = chunkIndex;
    }
    // The buffers are given away last, since the trigger interpolation above still reads from
    // them.
    chunk.mSampleBuffers = std::move(data);
    return chunk;
}

} // namespace Varnel
