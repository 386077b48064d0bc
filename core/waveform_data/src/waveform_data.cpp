/*
 * Gives raw and packed waveform records their times, and their byte ranges within shared buffers.
 * A sample number becomes a time through the sampling configuration: the time of sample zero plus
 * the number divided by the rate. Both record kinds use the same two helpers, so a chunk has the
 * same bounds before and after it is packed. SummaryLevelOffset fixes the layout of the min/max
 * summary for the code that writes it and the code that reads it.
 */
#include "waveform_data/waveform_data.h"

#include "varnel_base/assertions.h"
#include "varnel_base/type_name.h"

#include <algorithm>
#include <string>

namespace Varnel::Graph {
namespace {

GraphTime TimeOfSample(const SamplingConfiguration& configuration, int64_t sample)
{
    // Sample zero needs no division, so its time is exact whatever the rate is.
    if (sample == 0) {
        return configuration.mSampleZeroTime;
    }
    return configuration.mSampleZeroTime.AddMilliseconds(static_cast<double>(sample) /
                                                         configuration.mSampleRate * 1000.0);
}

// The fraction is a part of one sample period and is added in seconds: 0.5 at a rate of 1000 adds
// 0.0005.
GraphTime TimeOfFractionalSample(const SamplingConfiguration& configuration, int64_t sample,
                                 float fraction)
{
    return TimeOfSample(configuration, sample) +
           static_cast<double>(fraction) / configuration.mSampleRate;
}

} // namespace

void AnalogStats::Combine(const AnalogStats& other)
{
    mMin = std::min(mMin, other.mMin);
    mMax = std::max(mMax, other.mMax);
}

void AnalogStats::Add(int16_t code)
{
    mMin = std::min(mMin, code);
    mMax = std::max(mMax, code);
}

// Byte offset of a level in a summary laid out level by level, at 4 bytes a pair. A group has 16,
// 8, 4, 2 and 1 pairs in levels 0 to 4, hence the running sums 0, 64, 96, 112 and 120. With 3
// groups, level 2 starts at byte 288.
uint64_t SummaryLevelOffset(int level, uint64_t groups)
{
    static constexpr uint64_t kOffsets[] = {0, 64, 96, 112, 120};
    VARNEL_ASSERT(level >= 0 && level < 5);
    return groups * kOffsets[level];
}

// ---- RawWaveformData -----------------------------------------------------

VARNEL_DEFINE_TYPE_NAME(RawWaveformData, "Varnel::Graph::RawWaveformData")

RawWaveformData::RawWaveformData() : Data(TypeName()) {}

RawWaveformData::~RawWaveformData() = default;

uint32_t RawWaveformData::GetSampleCount() const
{
    return static_cast<uint32_t>(mSampleInterval.Length());
}

SharedSpanList RawWaveformData::GetSamples() const
{
    return mSampleBuffers.SharedSubSpan(mSamplesOffset, uint64_t{GetSampleCount()} * 2);
}

std::optional<SharedSpanList> RawWaveformData::GetAnalogStats() const
{
    if (!mHasStats) {
        return std::nullopt;
    }
    return mSampleBuffers.SharedSubSpan(mStatsOffset, mStatsSize);
}

// The end is the time of the first sample after the chunk, so adjoining chunks share a boundary,
// which the time order check in PushBack accepts.
GraphInterval RawWaveformData::GetGraphInterval() const
{
    return {TimeOfSample(mSamplingConfiguration, mSampleInterval.mBegin),
            TimeOfSample(mSamplingConfiguration, mSampleInterval.mEnd)};
}

GraphTime RawWaveformData::GetTimeOfFractionalSample() const
{
    return TimeOfFractionalSample(mSamplingConfiguration, mTriggerSample, mTriggerSampleFraction);
}

VARNEL_DEFINE_TYPE_NAME(VectorRawWaveformData, "Varnel::Graph::VectorRawWaveformData")

VectorRawWaveformData::VectorRawWaveformData() : Data(TypeName()) {}

VectorRawWaveformData::~VectorRawWaveformData() = default;

// ---- PackedWaveformData --------------------------------------------------

GraphInterval PackedWaveformData::GetGraphInterval() const
{
    return {TimeOfSample(mSamplingConfiguration, mSampleInterval.mBegin),
            TimeOfSample(mSamplingConfiguration, mSampleInterval.mEnd)};
}

GraphTime PackedWaveformData::GetTimeOfFractionalSample() const
{
    return TimeOfFractionalSample(mSamplingConfiguration, mTriggerSample, mTriggerSampleFraction);
}

GraphTime PackedRecordEnd(const PackedWaveformData& data)
{
    return data.GetGraphInterval().mEnd;
}

} // namespace Varnel::Graph
