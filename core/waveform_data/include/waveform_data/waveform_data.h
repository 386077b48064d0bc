#pragma once

// The records of oscilloscope waveforms: RawWaveformData, one chunk of a
// waveform as the capture source produces it; VectorRawWaveformData, several
// of them; PackedWaveformData, the compact record a WaveformDataCollection
// files per chunk; AnalogStats, a {min, max} pair of ADC codes.
//
// The min/max summary of a chunk of N samples covers its G = floor(N / 256)
// whole 256-sample groups (the samples after them have none): five levels,
// level L (0 to 4) of blocks of 16 x 2^L samples, G x 16 / 2^L blocks each,
// one {int16 min, int16 max} pair (4 bytes) per block. Levels follow each
// other, level 0 first, blocks in sample order: level L starts at byte
// G x {0, 64, 96, 112, 120}[L]. G x 124 bytes in all. Chunks of fewer than 256
// samples have no summary.

#include "graph_data/data.h"
#include "graph_data/linear_transform.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/shared_span.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Varnel::Graph {

struct AnalogStats {
    int16_t mMin = 32767;
    int16_t mMax = -32768;

    [[nodiscard]] static AnalogStats MakeEmpty() { return {}; }
    [[nodiscard]] bool IsEmpty() const { return mMin > mMax; }
    // Smaller minimum, larger maximum: the empty value is neutral.
    void Combine(const AnalogStats& other);
    void Add(int16_t code);
    [[nodiscard]] bool operator==(const AnalogStats& other) const = default;
};

// Byte offset of summary level L (0 to 4) for G groups.
[[nodiscard]] uint64_t SummaryLevelOffset(int level, uint64_t groups);
inline constexpr uint64_t kSummaryBytesPerGroup = 124;
inline constexpr uint64_t kSamplesPerGroup = 256;

class RawWaveformData : public Data {
public:
    static TypeId TypeName();
    RawWaveformData();
    RawWaveformData(const RawWaveformData&) = default;
    RawWaveformData& operator=(const RawWaveformData&) = default;
    RawWaveformData(RawWaveformData&&) noexcept = default;
    RawWaveformData& operator=(RawWaveformData&&) noexcept = default;
    ~RawWaveformData() override;

    // The sample interval's length, truncated to 32 bits.
    [[nodiscard]] uint32_t GetSampleCount() const;
    // GetSampleCount() x 2 bytes from mSamplesOffset.
    [[nodiscard]] SharedSpanList GetSamples() const;
    // mStatsSize bytes from mStatsOffset when mHasStats.
    [[nodiscard]] std::optional<SharedSpanList> GetAnalogStats() const;
    [[nodiscard]] GraphInterval GetGraphInterval() const;
    [[nodiscard]] GraphTime GetTimeOfFractionalSample() const;

    SharedSpanList mSampleBuffers;
    // Set by the producer; the collection ignores them.
    uint64_t mProducerTag = 0;
    uint8_t mChannelIndex = 0;
    uint8_t mProducerByte = 255;
    uint32_t mSamplesOffset = 0;
    uint32_t mStatsOffset = 0;
    bool mHasStats = false;
    uint32_t mStatsSize = 0;
    uint64_t mWaveformId = 0;
    std::optional<uint64_t> mTriggerId;
    uint64_t mWaveformChunkIndex = 0;
    uint64_t mTotalChunksInWaveform = 0;
    SampleInterval mSampleInterval;
    // The producer's 32-bit value, carried unchanged.
    std::array<int16_t, 2> mProducerValue{};
    LinearTransform mTransform;
    int64_t mTriggerSample = 0;
    float mTriggerSampleFraction = 0.0F;
    bool mTriggerFlag = false;
    SamplingConfiguration mSamplingConfiguration;
    uint64_t mGeneration = 0;
    uint64_t mConfigurationCallId = 0;
};

class VectorRawWaveformData : public Data {
public:
    static TypeId TypeName();
    VectorRawWaveformData();
    ~VectorRawWaveformData() override;

    std::vector<RawWaveformData> mWaveforms;
};

// Trivially copyable; the spans point into the collection's arenas.
struct PackedWaveformData {
    uint64_t mWaveformId = 0;
    uint64_t mWaveformChunkIndex = 0;
    uint64_t mTotalChunksInWaveform = 0;
    SampleInterval mSampleInterval;
    LinearTransform mTransform;
    std::span<const int16_t> mSamples;
    // Empty when the chunk has no summary.
    std::span<const int16_t> mAnalogStats;
    int64_t mTriggerSample = 0;
    float mTriggerSampleFraction = 0.0F;
    uint8_t mTriggerFlag = 0;
    uint64_t mTriggerId = 0;
    SamplingConfiguration mSamplingConfiguration;
    uint64_t mConfigurationCallId = 0;
    std::array<int16_t, 2> mProducerValue{};

    [[nodiscard]] GraphInterval GetGraphInterval() const;
    [[nodiscard]] GraphTime GetTimeOfFractionalSample() const;
};

// Min/max of `data`'s samples in `interval` within block `block` of summary
// level `level` (blocks of 16 x 2^level samples; level -1: blocks of 8 raw
// samples) of a summary of `groups` groups. Whole blocks inside the interval
// read one summary pair; partly covered ones descend a level.
[[nodiscard]] AnalogStats PackedWaveformGetStats(const PackedWaveformData& data,
                                                 SampleInterval interval, int level, int block,
                                                 int groups);

// The end of a chunk on the time axis, for the collection's time map.
[[nodiscard]] GraphTime PackedRecordEnd(const PackedWaveformData& data);

} // namespace Varnel::Graph
