/*
 * Writes the stored samples of waveform channels that fall in a time range, either one channel as
 * binary records or several side by side as a CSV table. Both writers walk the stored chunks, clip
 * them to the range and take every ratio-th sample, on a stride that runs on across the chunks of
 * one waveform. The binary writer walks each waveform twice, first to count and then to write, and
 * fills in the number of waveforms at the end, so its stream must be seekable. The table writer
 * merges the channels by waveform id and chunk index. Cancelling either one ends the walk early
 * but still runs its closing steps.
 */
#include "export_node/exporter.h"

#include "text_output.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <bit>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace Varnel::Graph {

namespace {

static_assert(std::endian::native == std::endian::little,
              "binary export files are written from memory as little-endian");

using ChunkIterator = WaveformDataCollection::ChunkIterator;
using WaveformIterator = WaveformDataCollection::WaveformIterator;

constexpr char kMagic[8] = {'<', 'V', 'A', 'R', 'N', 'E', 'L', '>'};
// Counts positions in the waveform, not samples taken: at a ratio of 4 a full block yields 262144
// samples. It bounds the conversion buffers and sets how often progress is told within a long
// chunk.
constexpr int64_t kBlockSamples = int64_t{1} << 20;

// Writes the value's bytes as they lie in memory. The argument's type fixes the width of the field
// in the file, which is why callers spell out types such as int32_t{1}; changing a type there
// changes the format.
template <typename T>
void Put(std::ostream& stream, T value)
{
    static_assert(std::is_arithmetic_v<T>);
    stream.write(reinterpret_cast<const char*>(&value), sizeof(value));
}

GraphTime SampleTime(const SamplingConfiguration& configuration, int64_t sample)
{
    return configuration.mSampleZeroTime + static_cast<double>(sample) / configuration.mSampleRate;
}

SampleInterval ToSamples(const GraphInterval& range, const SamplingConfiguration& configuration)
{
    return GraphIntervalToSampleInterval(range, configuration);
}

// The part of the range that lies before the time, 0 for an empty range so that nothing is divided
// by zero. The result is not clamped: a time outside the range gives a value below 0 or above 1.
double Fraction(const GraphTime& time, const GraphInterval& range)
{
    const double total = range.mEnd - range.mBegin;
    return total > 0.0 ? (time - range.mBegin) / total : 0.0;
}

// Every int16_t is exact as a float and the arithmetic runs in double, so precision is lost only
// in the final narrowing to float.
float Volts(int16_t code, const LinearTransform& transform)
{
    return static_cast<float>(static_cast<double>(static_cast<float>(code)) * transform.mScale +
                              transform.mTranslation);
}

// The first sample at or after `from` on the stride that starts at `origin`.
int64_t NextOnStride(int64_t origin, int64_t from, int64_t ratio)
{
    // This also keeps the division below on non-negative numbers, where truncation plus the added
    // ratio - 1 rounds up. With origin 10 and ratio 4, from 15 gives 10 + 8 / 4 * 4 = 18, and from
    // 18 stays 18.
    if (from <= origin) {
        return origin;
    }
    return origin + (from - origin + ratio - 1) / ratio * ratio;
}

// The stored samples of [begin, end) on the stride of `ratio` from `begin`,
// chunk by chunk; `visit(chunk, first, end)` gets the chunk and the chunk's
// part [first, end) whose samples are taken, `first` on the stride.
template <typename Visit>
void ForEachStoredBlock(const WaveformIterator& waveform, SampleInterval samples, int64_t ratio,
                        Visit&& visit)
{
    // The stride is anchored at samples.mBegin for every chunk, so neither a chunk border nor a
    // gap shifts it. With begin 0 and ratio 4, chunks [0, 10) and [10, 20) give 0, 4, 8 and then
    // 12, 16.
    for (ChunkIterator chunk = waveform.ChunksBegin(); chunk != waveform.ChunksEnd(); ++chunk) {
        const SampleInterval stored = chunk->mSampleInterval;
        const int64_t first = NextOnStride(samples.mBegin, std::max(samples.mBegin, stored.mBegin), ratio);
        const int64_t end = std::min(samples.mEnd, stored.mEnd);
        // Fails for a chunk outside the wanted samples and also for one that lies between two
        // stride points: with begin 0 and ratio 10, chunk [11, 19) gets first 20 and is passed
        // over.
        if (first < end) {
            visit(chunk, first, end);
        }
    }
}

// How many of first, first + ratio, ... lie before end, rounded up because first itself counts:
// from 10 to 19 by 4 there are (9 + 3) / 4 = 3, namely 10, 14 and 18. Needs end >= first and a
// positive ratio.
int64_t StrideCount(int64_t first, int64_t end, int64_t ratio)
{
    return (end - first + ratio - 1) / ratio;
}

// The chunks of a channel that the waveform table shows, in stored order.
std::vector<ChunkIterator> TableChunks(const Exporter::WaveformChannelInfo& channel, const GraphInterval& range,
                                       std::optional<uint64_t> maxTriggerId)
{
    const WaveformDataCollection::Reader& reader = *channel.mReader;
    ChunkIterator begin = reader.ChunkBegin();
    ChunkIterator end = reader.ChunkEnd();
    if (channel.mWaveformId) {
        const WaveformIterator waveform = reader.FindWaveformById(*channel.mWaveformId);
        begin = waveform.ChunksBegin();
        end = waveform.ChunksEnd();
    }
    if (maxTriggerId) {
        // Here end stands for "none found". The loop looks at every chunk and keeps the last one
        // within the limit, and the list is then cut just after it, or emptied if there was none.
        ChunkIterator last = end;
        for (ChunkIterator chunk = begin; chunk != end; ++chunk) {
            if (chunk->mTriggerId <= *maxTriggerId) {
                last = chunk;
            }
        }
        end = last == end ? begin : last + 1;
    }
    std::vector<ChunkIterator> chunks;
    for (ChunkIterator chunk = begin; chunk != end; ++chunk) {
        const GraphInterval interval = chunk->GetGraphInterval();
        // Strict on both sides, so a chunk that merely touches the range at one of its ends is not
        // taken.
        if (interval.mEnd > range.mBegin && interval.mBegin < range.mEnd) {
            chunks.push_back(chunk);
        }
    }
    return chunks;
}

} // namespace

// Writes a header, then one record per waveform: its times, sample rate and ratio, for ADC output
// also the transform and code range, then the sample count and the samples themselves. ADC output
// stores the raw int16_t codes, the other type stores floats already converted by each chunk's own
// transform.
void Exporter::WriteWaveformDataBinary(std::ostream& stream, const WaveformChannelInfo& channel,
                                       GraphInterval range, GraphTime zeroTime, int64_t downsampleRatio,
                                       VarnelBinaryDataType type, std::optional<uint64_t> maxTriggerId,
                                       const std::atomic<bool>& cancel, std::function<void(double)> progress)
{
    VARNEL_ASSERT(type == VarnelBinaryDataType::WaveformAdc || type == VarnelBinaryDataType::Analog,
                  "Invalid type");
    VARNEL_LOG_DEBUG(Loggers::node, "Exporting waveform data to binary from {} to {}", range.mBegin.ToLogString(),
                     range.mEnd.ToLogString());
    if (!progress) {
        throw std::invalid_argument("Exporter requires a progress function");
    }
    if (!channel.mReader) {
        throw std::invalid_argument("Waveform channel " + channel.mLabel + " has no reader");
    }
    // StrideCount and NextOnStride divide by the ratio and the block loop steps by it, so zero and
    // negative ratios are raised to 1, which takes every sample.
    const int64_t ratio = std::max<int64_t>(downsampleRatio, 1);
    const bool adc = type == VarnelBinaryDataType::WaveformAdc;
    const WaveformDataCollection::Reader& reader = *channel.mReader;

    stream.write(kMagic, sizeof(kMagic));
    Put(stream, int32_t{1});
    Put(stream, static_cast<int32_t>(type));
    // The number of waveforms is known only after the loop, since cancelling or the trigger limit
    // can end it early. The position is asked from the stream, so the header need not start at
    // offset 0.
    const std::streampos countPosition = stream.tellp();
    Put(stream, uint64_t{0});

    std::vector<WaveformIterator> waveforms;
    if (channel.mWaveformId) {
        const WaveformIterator found = reader.FindWaveformById(*channel.mWaveformId);
        // An id that is not found leaves the list empty, and the result is a header with a count
        // of zero.
        if (!(found == reader.WaveformEnd())) {
            waveforms.push_back(found);
        }
    } else {
        auto [first, last] = reader.FindWaveform(range);
        for (WaveformIterator waveform = first; !(waveform == last); ++waveform) {
            waveforms.push_back(waveform);
        }
    }

    std::vector<float> volts;
    std::vector<int16_t> codes;
    uint64_t written = 0;
    for (const WaveformIterator& waveform : waveforms) {
        // Checked only between waveforms, so a record once begun is written in full and the
        // header's count matches the records that follow.
        if (cancel.load(std::memory_order_acquire)) {
            break;
        }
        const PackedWaveformData& head = *waveform.ChunksBegin();
        // Ends the export at the first waveform whose first chunk exceeds the limit; the waveforms
        // after it are not looked at.
        if (maxTriggerId && head.mTriggerId > *maxTriggerId) {
            break;
        }
        ++written;
        const SamplingConfiguration configuration = head.mSamplingConfiguration;
        const SampleInterval stored = waveform.GetSampleInterval();
        const SampleInterval wanted = ToSamples(range, configuration);
        SampleInterval samples{std::max(wanted.mBegin, stored.mBegin), std::min(wanted.mEnd, stored.mEnd)};
        // A waveform chosen by id may lie wholly outside the range, which would leave the end
        // before the begin. Clamping makes the interval empty, and the waveform still gets its
        // record, with a sample count of 0.
        samples.mEnd = std::max(samples.mEnd, samples.mBegin);

        // Counted from the stored chunks, so that the count always matches
        // the samples that follow, also across a chunk missing in between.
        uint64_t count = 0;
        ForEachStoredBlock(waveform, samples, ratio, [&](const ChunkIterator&, int64_t first, int64_t end) {
            count += static_cast<uint64_t>(StrideCount(first, end, ratio));
        });

        Put(stream, SampleTime(configuration, samples.mBegin) - zeroTime);
        Put(stream, head.GetTimeOfFractionalSample() - zeroTime);
        Put(stream, configuration.mSampleRate);
        Put(stream, ratio);
        if (adc) {
            Put(stream, head.mTransform.mScale);
            Put(stream, head.mTransform.mTranslation);
            // The acquisition's code range: minimum in the low half.
            Put(stream, head.mProducerValue[0]);
            Put(stream, head.mProducerValue[1]);
        }
        Put(stream, count);

        // Must use the same interval and ratio as the counting walk above, or the count just
        // written would not match the samples.
        ForEachStoredBlock(waveform, samples, ratio, [&](const ChunkIterator& chunk, int64_t first, int64_t end) {
            const std::span<const int16_t> data = chunk->mSamples;
            const int64_t chunkBegin = chunk->mSampleInterval.mBegin;
            int64_t block = first;
            while (block < end) {
                progress(Fraction(SampleTime(configuration, block), range));
                // The last sample taken is inside the block, but the next stride point may lie
                // past its border. At ratio 3 a full block takes 349526 samples and the next
                // starts 1048578 positions on, two past the block size.
                const int64_t taken = StrideCount(block, std::min(end, block + kBlockSamples), ratio);
                // The span starts at the chunk's first sample, so waveform sample numbers are
                // shifted by chunkBegin. For k below taken the position stays before end, which is
                // no later than the chunk's end.
                const auto at = [&](int64_t k) {
                    return data[static_cast<std::size_t>(block - chunkBegin + k * ratio)];
                };
                if (adc) {
                    codes.resize(static_cast<std::size_t>(taken));
                    for (int64_t k = 0; k < taken; ++k) {
                        codes[static_cast<std::size_t>(k)] = at(k);
                    }
                    stream.write(reinterpret_cast<const char*>(codes.data()),
                                 static_cast<std::streamsize>(codes.size() * sizeof(int16_t)));
                } else {
                    volts.resize(static_cast<std::size_t>(taken));
                    for (int64_t k = 0; k < taken; ++k) {
                        volts[static_cast<std::size_t>(k)] = Volts(at(k), chunk->mTransform);
                    }
                    stream.write(reinterpret_cast<const char*>(volts.data()),
                                 static_cast<std::streamsize>(volts.size() * sizeof(float)));
                }
                block += taken * ratio;  // the next block continues the stride
            }
        });
    }

    // Goes back to fill in the count, then returns to the end so that anything the caller writes
    // next does not land on the records.
    const std::streampos here = stream.tellp();
    stream.seekp(countPosition);
    Put(stream, written);
    stream.seekp(here);
    progress(1.0);
    progress = nullptr;
}

// Each round picks the lowest chunk any channel has next, writes its rows for the channels that
// hold it and moves just those channels on. The table ends as soon as one channel has no chunk
// left, so a channel with none in the range leaves only the heading line.
void Exporter::WriteWaveformDataText(std::ostream& stream, std::span<const WaveformChannelInfo> channels,
                                     GraphInterval range, int64_t downsampleRatio, const std::atomic<bool>& cancel,
                                     bool wallClock, GraphTime zeroTime, std::optional<uint64_t> maxTriggerId,
                                     std::function<void(double)> progress)
{
    VARNEL_LOG_DEBUG(Loggers::node, "Exporting waveform data to CSV from {} to {}", range.mBegin.ToLogString(),
                     range.mEnd.ToLogString());
    if (!progress) {
        throw std::invalid_argument("Exporter requires a progress function");
    }
    for (const WaveformChannelInfo& channel : channels) {
        if (!channel.mReader) {
            throw std::invalid_argument("Waveform channel " + channel.mLabel + " has no reader");
        }
    }
    const int64_t ratio = std::max<int64_t>(downsampleRatio, 1);

    Detail::TextOutput output(stream);
    output.Append("Trigger [s],Time [s]");
    for (const WaveformChannelInfo& channel : channels) {
        output.Append(',');
        output.Append(channel.mLabel);
    }
    output.EndLine();

    // One channel's place in its list of chunks. Current() may be called only while UsedUp() is
    // false, which the main loop's condition ensures for all cursors.
    struct Cursor {
        std::vector<ChunkIterator> mChunks;
        std::size_t mNext = 0;
        [[nodiscard]] bool UsedUp() const { return mNext >= mChunks.size(); }
        [[nodiscard]] const PackedWaveformData& Current() const { return *mChunks[mNext]; }
    };
    std::vector<Cursor> cursors;
    cursors.reserve(channels.size());
    for (const WaveformChannelInfo& channel : channels) {
        cursors.push_back({TableChunks(channel, range, maxTriggerId)});
    }
    const auto anyUsedUp = [&cursors] {
        return std::any_of(cursors.begin(), cursors.end(), [](const Cursor& cursor) { return cursor.UsedUp(); });
    };

    // For each channel, the chunk it contributes in this round, or null if its next chunk is a
    // later one.
    std::vector<const PackedWaveformData*> taking(cursors.size());
    std::optional<uint64_t> previousWaveform;
    int64_t sample = 0;
    while (!cursors.empty() && !cancel.load(std::memory_order_acquire) && !anyUsedUp()) {
        const PackedWaveformData* lead = nullptr;
        for (const Cursor& cursor : cursors) {
            const PackedWaveformData& chunk = cursor.Current();
            // Order is by waveform id first and chunk index second, so a channel that lacks a
            // chunk waits while the others catch up.
            if (lead == nullptr || chunk.mWaveformId < lead->mWaveformId ||
                (chunk.mWaveformId == lead->mWaveformId && chunk.mWaveformChunkIndex < lead->mWaveformChunkIndex)) {
                lead = &chunk;
            }
        }
        bool sameSamples = true;
        for (std::size_t i = 0; i < cursors.size(); ++i) {
            const PackedWaveformData& chunk = cursors[i].Current();
            const bool takes = chunk.mWaveformId == lead->mWaveformId &&
                               chunk.mWaveformChunkIndex == lead->mWaveformChunkIndex;
            taking[i] = takes ? &chunk : nullptr;
            // The rows use one sample number and one time for all columns, taken from the lead
            // chunk, so the contributing chunks must cover the same samples.
            sameSamples = sameSamples && (!takes || chunk.mSampleInterval == lead->mSampleInterval);
        }
        const SamplingConfiguration& configuration = lead->mSamplingConfiguration;
        const GraphInterval chunkRange = Intersect(lead->GetGraphInterval(), range);
        SampleInterval samples = ToSamples(chunkRange, configuration);
        // Keeps the sample numbers inside the lead chunk, because they become indexes into
        // mSamples below.
        samples.mBegin = std::max(samples.mBegin, lead->mSampleInterval.mBegin);
        samples.mEnd = std::min(samples.mEnd, lead->mSampleInterval.mEnd);

        // Chunks whose channels disagree on their samples, or whose overlap
        // with the range holds no whole sample, are left out.
        if (sameSamples && samples.mBegin < samples.mEnd) {
            if (!previousWaveform || *previousWaveform != lead->mWaveformId) {
                sample = samples.mBegin;
            } else {
                // After a chunk, sample already holds the next stride point, possibly inside the
                // following chunk. At ratio 4, rows 0, 4, 8 of [0, 10) leave it at 12: a next
                // chunk from 10 starts at 12, and one from 20 starts at 20.
                sample = NextOnStride(sample, samples.mBegin, ratio);
            }
            previousWaveform = lead->mWaveformId;
            const GraphTime triggerTime = lead->GetTimeOfFractionalSample();
            for (; sample < samples.mEnd && !cancel.load(std::memory_order_acquire); sample += ratio) {
                const GraphTime time = SampleTime(configuration, sample);
                output.AppendFixed(time - triggerTime, 12);
                output.Append(',');
                output.AppendTime(time, zeroTime, wallClock, 12);
                for (const PackedWaveformData* chunk : taking) {
                    output.Append(',');
                    // The comma is written before this test, so a channel without the chunk gets
                    // an empty cell and later columns stay in place.
                    if (chunk != nullptr) {
                        const int16_t code =
                            chunk->mSamples[static_cast<std::size_t>(sample - chunk->mSampleInterval.mBegin)];
                        output.AppendFixed(static_cast<double>(code) * chunk->mTransform.mScale +
                                               chunk->mTransform.mTranslation,
                                           6);
                    }
                }
                output.EndLine();
            }
        }
        // Runs for left-out chunks too. The lead's own channel always takes part, so each round
        // moves at least one cursor and the loop cannot pick the same chunk forever.
        for (std::size_t i = 0; i < cursors.size(); ++i) {
            if (taking[i] != nullptr) {
                ++cursors[i].mNext;
            }
        }
        progress(Fraction(chunkRange.mEnd, range));
    }
    output.Flush();
    progress(1.0);
    progress = nullptr;
}

} // namespace Varnel::Graph
