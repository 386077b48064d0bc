// The exporter's digital and analog CSV tables.

#include "export_node/exporter.h"

#include "sample_time.h"
#include "text_output.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Varnel::Graph {

namespace {

using Detail::TextOutput;

// The digital table tells its progress about this many times over its range
// (and at least at its first transition row).
constexpr int64_t kProgressSteps = 4096;

GraphTime SampleTime(const SamplingConfiguration& configuration, int64_t sample)
{
    return configuration.mSampleZeroTime + static_cast<double>(sample) / configuration.mSampleRate;
}

std::string IntervalText(const GraphInterval& interval)
{
    return "[" + interval.mBegin.ToLogString() + ", " + interval.mEnd.ToLogString() + "]";
}

// One channel's walk over its runs from the range begin to the first run
// boundary after the range end.
class DigitalCursor {
public:
    // `trackTime`: keep NextTransition() up to date on every Advance; without
    // it only NextSample() follows the walk.
    DigitalCursor(const Exporter::DigitalChannelInfo& channel, const GraphInterval& range, bool trackTime)
        : mConfiguration(channel.mSamplingConfiguration), mTrackTime(trackTime)
    {
        const GraphInterval channelRange = Intersect(range, channel.mReader.GetGraphInterval());
        const int64_t beginSample = GraphTimeToSampleNumber(
            channelRange.mBegin, mConfiguration.mSampleZeroTime, mConfiguration.mSampleRate);
        const int64_t endSample = Detail::FirstSampleNotBefore(mConfiguration, channelRange.mEnd);
        mCurrent = channel.mReader.FindEdge(beginSample);
        mEnd = channel.mReader.FindEdge(endSample);
        if (mEnd != channel.mReader.EdgeEnd() && mEnd.GetSampleNumber() != endSample) {
            mEnd.Next();
        }
        if (mEnd.GetSampleNumber() < endSample) {
            throw std::runtime_error("Digital export end lies before the end of the range");
        }
        const bool noData = mCurrent == mEnd || channelRange.mBegin > range.mBegin;
        mState = noData || mCurrent.IsGap() ? 'X' : LevelSymbol();
        mAtEnd = mCurrent.GetSampleNumber() >= mEnd.GetSampleNumber();
        UpdateNextTransition();
    }

    [[nodiscard]] bool AtEnd() const { return mAtEnd; }
    // The sample where the current run ends.
    [[nodiscard]] int64_t NextSample() const { return mCurrent.GetSampleNumber() + mCurrent.GetRunLength(); }
    // NextSample, or the largest sample number once at the end.
    [[nodiscard]] int64_t NextSampleOrNever() const
    {
        return mAtEnd ? std::numeric_limits<int64_t>::max() : NextSample();
    }
    [[nodiscard]] char State() const { return mState; }

    // The end of the current run.
    [[nodiscard]] const GraphTime& NextTransition() const { return mNextTransition; }

    void Advance()
    {
        mCurrent.Next(&mEnd);
        mAtEnd = mCurrent.GetSampleNumber() >= mEnd.GetSampleNumber();
        mState = mAtEnd || mCurrent.IsGap() ? 'X' : LevelSymbol();
        if (mTrackTime) {
            UpdateNextTransition();
        }
    }

private:
    void UpdateNextTransition()
    {
        mNextTransition =
            SampleTime(mConfiguration, mCurrent.GetSampleNumber() + mCurrent.GetRunLength());
    }

    [[nodiscard]] char LevelSymbol() const
    {
        return mCurrent.Bit() == Digital::BitState::High ? '1' : '0';
    }

    SamplingConfiguration mConfiguration;
    DigitalDataCollection2::EdgeIterator mCurrent;
    DigitalDataCollection2::EdgeIterator mEnd;
    GraphTime mNextTransition;
    char mState = 'X';
    bool mAtEnd = false;
    bool mTrackTime = true;
};

bool SameSampling(const std::vector<Exporter::DigitalChannelInfo>& channels)
{
    const SamplingConfiguration& first = channels.front().mSamplingConfiguration;
    return std::all_of(channels.begin(), channels.end(), [&first](const Exporter::DigitalChannelInfo& channel) {
        const SamplingConfiguration& configuration = channel.mSamplingConfiguration;
        return configuration.mSampleRate == first.mSampleRate &&
               configuration.mSampleZeroTime.mUnixTimeMilliseconds == first.mSampleZeroTime.mUnixTimeMilliseconds &&
               configuration.mSampleZeroTime.mFractionalMilliseconds ==
                   first.mSampleZeroTime.mFractionalMilliseconds;
    });
}

// The channels' states after the time column, and the line end.
void WriteStates(TextOutput& output, const std::vector<DigitalCursor>& cursors)
{
    for (const DigitalCursor& cursor : cursors) {
        output.Append(',');
        output.Append(cursor.State());
    }
    output.EndLine();
}

void WriteDigitalRow(TextOutput& output, const std::vector<DigitalCursor>& cursors,
                     const GraphTime& time, const GraphTime& zeroTime, bool wallClock)
{
    output.AppendTime(time, zeroTime, wallClock, 9);
    WriteStates(output, cursors);
}

// The fraction of `range` before `time`; 0 for an empty range.
double Fraction(const GraphTime& time, const GraphInterval& range)
{
    const double length = range.mEnd - range.mBegin;
    return length > 0.0 ? (time - range.mBegin) / length : 0.0;
}

constexpr size_t kCopyBlock = sizeof(uint64_t);

// Copies `size` bytes, a multiple of kCopyBlock, block by block: short
// copies of a size known only at run time, without a library call.
void CopyBlocks(char* to, const char* from, size_t size)
{
    for (size_t offset = 0; offset < size; offset += kCopyBlock) {
        std::memcpy(to + offset, from + offset, kCopyBlock);
    }
}

// The smallest value; four running minima, so the comparisons of one do
// not wait for another's.
int64_t Smallest(const std::vector<int64_t>& values)
{
    constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
    int64_t a = kNever;
    int64_t b = kNever;
    int64_t c = kNever;
    int64_t d = kNever;
    const int64_t* value = values.data();
    const int64_t* end = value + values.size();
    for (; end - value >= 4; value += 4) {
        a = std::min(a, value[0]);
        b = std::min(b, value[1]);
        c = std::min(c, value[2]);
        d = std::min(d, value[3]);
    }
    for (; value != end; ++value) {
        a = std::min(a, *value);
    }
    return std::min(std::min(a, b), std::min(c, d));
}

// Byte `index` of the text held in `words` (in memory order) becomes `c`.
void SetStateByte(std::vector<uint64_t>& words, size_t index, char c)
{
    static_assert(std::endian::native == std::endian::little, "state bytes are placed in words by shifts");
    uint64_t& word = words[index / sizeof(uint64_t)];
    const unsigned shift = 8 * static_cast<unsigned>(index % sizeof(uint64_t));
    word = (word & ~(uint64_t{0xFF} << shift)) | (uint64_t{static_cast<unsigned char>(c)} << shift);
}

// The transition rows of channels sampled alike, in batches: the cursors'
// walk first gives a batch of row samples and states, then their times are
// computed in one tight loop (the divisions of one row need not wait for
// another's), then the rows are written.
void WriteRowsBySample(TextOutput& output, std::vector<DigitalCursor>& cursors,
                       const SamplingConfiguration& configuration, const GraphInterval& range,
                       const std::atomic<bool>& cancel, bool wallClock, const GraphTime& zeroTime,
                       const std::function<void(double)>& progress)
{
    constexpr size_t kBatchRows = 256;
    const int64_t endLimit = Detail::FirstSampleNotBefore(configuration, range.mEnd);
    const double length = range.mEnd - range.mBegin;
    // The states part of a row (",s" per channel and the line end), changed
    // only where a cursor moves.
    std::string states;
    for (const DigitalCursor& cursor : cursors) {
        states += ',';
        states += cursor.State();
    }
    states += '\n';
    const size_t stateSize = states.size();
    // Rows' states are copied in whole blocks of kCopyBlock bytes (the few
    // bytes past a row's end are overwritten by the next row or never
    // committed), so the stride and the room include a block of slack.
    // The current states are kept as words and changed a word at a time, so
    // the block copies read what whole-word stores wrote.
    const size_t stride = (stateSize + kCopyBlock - 1) / kCopyBlock * kCopyBlock;
    states.resize(stride);
    std::vector<uint64_t> stateWords(stride / sizeof(uint64_t));
    std::memcpy(stateWords.data(), states.data(), stride);
    std::vector<char> batchStates(kBatchRows * stride);
    std::array<int64_t, kBatchRows> samples{};
    std::array<double, kBatchRows> seconds{};
    std::array<GraphTime, kBatchRows> times{};
    // Progress is told about every kProgressSteps-th of the range.
    const int64_t beginSample =
        GraphTimeToSampleNumber(range.mBegin, configuration.mSampleZeroTime, configuration.mSampleRate);
    const int64_t progressStep = std::max<int64_t>((endLimit - beginSample) / kProgressSteps, 1);
    int64_t nextProgress = std::numeric_limits<int64_t>::min();
    // Where each cursor's run ends; the largest sample number once a cursor
    // is at its end, so the smallest is the next row's and a row exists
    // while it lies before the range end.
    std::vector<int64_t> nextSamples;
    for (const DigitalCursor& cursor : cursors) {
        nextSamples.push_back(cursor.NextSampleOrNever());
    }
    bool finished = false;
    while (!finished) {
        size_t rows = 0;
        while (rows < kBatchRows) {
            if (cancel.load(std::memory_order_acquire)) {
                finished = true;
                break;
            }
            const int64_t next = Smallest(nextSamples);
            if (next >= endLimit) {
                finished = true;
                break;
            }
            for (size_t k = 0; k < nextSamples.size(); ++k) {
                if (nextSamples[k] == next) {
                    DigitalCursor& cursor = cursors[k];
                    cursor.Advance();
                    nextSamples[k] = cursor.NextSampleOrNever();
                    SetStateByte(stateWords, 2 * k + 1, cursor.State());
                }
            }
            samples[rows] = next;
            CopyBlocks(batchStates.data() + rows * stride, reinterpret_cast<const char*>(stateWords.data()), stride);
            ++rows;
        }
        if (wallClock) {
            for (size_t i = 0; i < rows; ++i) {
                times[i] = Detail::SampleTimeAt(configuration, samples[i]);
            }
        } else {
            Detail::WriteSecondsAfter(configuration, samples.data(), rows, zeroTime,
                                      reinterpret_cast<char*>(seconds.data()));
        }
        for (size_t i = 0; i < rows; ++i) {
            const char* rowStates = batchStates.data() + i * stride;
            char* row = output.Room(TextOutput::kMaxTimeSize + stride);
            char* end = wallClock ? output.WriteIso(row, times[i]) : TextOutput::WriteFixed(row, seconds[i], 9);
            if (end == nullptr) {
                // Times the fast writers leave to the general path.
                if (wallClock) {
                    output.AppendTime(times[i], zeroTime, true, 9);
                } else {
                    output.AppendFixed(seconds[i], 9);
                }
                end = output.Room(stride);
            }
            CopyBlocks(end, rowStates, stride);
            output.Commit(end + stateSize);
            output.EndRow();
            if (samples[i] >= nextProgress) {
                nextProgress = samples[i] + progressStep;
                progress(length > 0.0 ? Detail::SampleSecondsAfter(configuration, samples[i], range.mBegin) / length
                                      : 0.0);
            }
        }
    }
}

} // namespace

void Exporter::WriteDigitalDataText(std::ostream& stream,
                                    const std::vector<DigitalChannelInfo>& channels,
                                    GraphInterval range, const std::atomic<bool>& cancel,
                                    bool wallClock, GraphTime zeroTime,
                                    std::function<void(double)> progress)
{
    VARNEL_LOG_DEBUG(Loggers::node, "Exporting digital data to CSV from {} to {}",
                     range.mBegin.ToLogString(), range.mEnd.ToLogString());
    if (channels.empty()) {
        throw std::invalid_argument("Exporter requires at least one channel");
    }
    if (!progress) {
        throw std::invalid_argument("Exporter requires a progress function");
    }
    for (const DigitalChannelInfo& channel : channels) {
        if (!(channel.mSamplingConfiguration.mSampleRate > 0.0)) {
            throw std::invalid_argument("Digital channel " + channel.mLabel +
                                        " has no sample rate");
        }
    }

    std::optional<GraphInterval> available;
    for (const DigitalChannelInfo& channel : channels) {
        const GraphInterval interval = channel.mReader.GetGraphInterval();
        available = available ? Union(*available, interval) : interval;
    }
    VARNEL_LOG_INFO(Loggers::node, "Digital export available time range: {}, original time range: {}",
                    IntervalText(*available), IntervalText(range));
    range = Intersect(range, *available);

    TextOutput output(stream);
    output.Append("Time [s]");
    for (const DigitalChannelInfo& channel : channels) {
        output.Append(',');
        output.Append(channel.mLabel);
    }
    output.EndLine();

    // Channels sampled alike are walked by sample number, which orders the
    // transitions exactly as their times do, without time arithmetic.
    const bool bySample = SameSampling(channels);
    std::vector<DigitalCursor> cursors;
    cursors.reserve(channels.size());
    for (const DigitalChannelInfo& channel : channels) {
        cursors.emplace_back(channel, range, !bySample);
    }

    WriteDigitalRow(output, cursors, range.mBegin, zeroTime, wallClock);
    for (DigitalCursor& cursor : cursors) {
        if (!cursor.AtEnd() && cursor.NextTransition() <= range.mBegin) {
            cursor.Advance();
        }
    }

    if (bySample) {
        WriteRowsBySample(output, cursors, channels.front().mSamplingConfiguration, range, cancel, wallClock,
                          zeroTime, progress);
    }
    while (!bySample && !cancel.load(std::memory_order_acquire)) {
        std::optional<GraphTime> next;
        bool anyInside = false;
        for (const DigitalCursor& cursor : cursors) {
            if (cursor.AtEnd()) {
                continue;
            }
            const GraphTime transition = cursor.NextTransition();
            anyInside = anyInside || transition < range.mEnd;
            if (!next || transition < *next) {
                next = transition;
            }
        }
        if (!anyInside) {
            break;
        }
        const GraphTime time = *next;
        for (DigitalCursor& cursor : cursors) {
            if (!cursor.AtEnd() && cursor.NextTransition() <= time) {
                cursor.Advance();
            }
        }
        WriteDigitalRow(output, cursors, time, zeroTime, wallClock);
        progress(Fraction(time, range));
    }

    WriteDigitalRow(output, cursors, range.mEnd, zeroTime, wallClock);
    output.Flush();
    progress = nullptr;
}

void Exporter::WriteAnalogDataText(std::ostream& stream,
                                   const std::vector<AnalogChannelInfo>& channels,
                                   GraphInterval range, int64_t downsampleRatio,
                                   const std::atomic<bool>& cancel, bool wallClock,
                                   GraphTime zeroTime, std::function<void(double)> progress)
{
    VARNEL_LOG_DEBUG(Loggers::node, "Exporting analog data to CSV from {} to {}",
                     range.mBegin.ToLogString(), range.mEnd.ToLogString());
    if (!progress) {
        throw std::invalid_argument("Exporter requires a progress function");
    }
    for (const AnalogChannelInfo& channel : channels) {
        if (!(channel.mSamplingConfiguration.mSampleRate > 0.0)) {
            throw std::invalid_argument("Analog channel " + channel.mLabel +
                                        " has no sample rate");
        }
    }
    const int64_t ratio = std::max<int64_t>(downsampleRatio, 1);

    TextOutput output(stream);
    output.Append("Time [s]");
    for (const AnalogChannelInfo& channel : channels) {
        output.Append(',');
        output.Append(channel.mLabel);
    }
    output.EndLine();

    struct Cursor {
        AnalogDataCollection::Reader::Iterator mCurrent;
        AnalogDataCollection::Reader::Iterator mEnd;
        double mScale;
        double mOffset;
    };
    std::vector<Cursor> cursors;
    cursors.reserve(channels.size());
    for (const AnalogChannelInfo& channel : channels) {
        const SamplingConfiguration& configuration = channel.mSamplingConfiguration;
        const int64_t beginSample = GraphTimeToSampleNumber(
            range.mBegin, configuration.mSampleZeroTime, configuration.mSampleRate);
        const int64_t endSample = GraphTimeToSampleNumber(
            range.mEnd, configuration.mSampleZeroTime, configuration.mSampleRate);
        cursors.push_back({channel.mReader.IteratorAt(beginSample),
                           channel.mReader.IteratorAt(endSample), channel.mScale,
                           channel.mOffset});
    }
    const auto anyAtEnd = [&cursors] {
        return std::any_of(cursors.begin(), cursors.end(), [](const Cursor& cursor) {
            return cursor.mCurrent.AtEnd() || cursor.mCurrent >= cursor.mEnd;
        });
    };

    while (!cursors.empty() && !cancel.load(std::memory_order_acquire) && !anyAtEnd()) {
        const GraphTime time =
            SampleTime(channels.front().mSamplingConfiguration,
                       cursors.front().mCurrent.GetSampleNumber());
        output.AppendTime(time, zeroTime, wallClock, 9);
        for (Cursor& cursor : cursors) {
            output.Append(',');
            output.AppendFixed(static_cast<double>(*cursor.mCurrent) * cursor.mScale +
                                   cursor.mOffset,
                               3);
            if (cursor.mEnd - cursor.mCurrent <= ratio) {
                cursor.mCurrent = cursor.mEnd;
            } else {
                cursor.mCurrent += ratio;
            }
        }
        output.EndLine();
        progress(Fraction(time, range));
    }
    output.Flush();
    progress = nullptr;
}

} // namespace Varnel::Graph
