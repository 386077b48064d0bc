// The exporter's digital and analog CSV tables.

#include "export_node/exporter.h"

#include "sample_time.h"
#include "text_output.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Varnel::Graph {

namespace {

using Detail::TextOutput;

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
        : mConfiguration(channel.mSamplingConfiguration),
          mReaderEnd(channel.mReader.EdgeEnd()),
          mTrackTime(trackTime)
    {
        const GraphInterval channelRange = Intersect(range, channel.mReader.GetGraphInterval());
        const int64_t beginSample = GraphTimeToSampleNumber(
            channelRange.mBegin, mConfiguration.mSampleZeroTime, mConfiguration.mSampleRate);
        const int64_t endSample = GraphTimeToSampleNumber(
            channelRange.mEnd, mConfiguration.mSampleZeroTime, mConfiguration.mSampleRate);
        mCurrent = channel.mReader.FindEdge(beginSample);
        mEnd = channel.mReader.FindEdge(endSample);
        if (mEnd != mReaderEnd && mEnd.GetSampleNumber() != endSample) {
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
    DigitalDataCollection2::EdgeIterator mReaderEnd;
    DigitalDataCollection2::EdgeIterator mCurrent;
    DigitalDataCollection2::EdgeIterator mEnd;
    GraphTime mNextTransition;
    char mState = 'X';
    bool mAtEnd = false;
    bool mTrackTime = true;
};

// The first sample whose time is not before `time`.
int64_t FirstSampleNotBefore(const SamplingConfiguration& configuration, const GraphTime& time)
{
    int64_t sample = GraphTimeToSampleNumber(time, configuration.mSampleZeroTime, configuration.mSampleRate);
    while (SampleTime(configuration, sample) < time) {
        ++sample;
    }
    while (!(SampleTime(configuration, sample - 1) < time)) {
        --sample;
    }
    return sample;
}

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
        const SamplingConfiguration& configuration = channels.front().mSamplingConfiguration;
        const int64_t endLimit = FirstSampleNotBefore(configuration, range.mEnd);
        const double length = range.mEnd - range.mBegin;
        while (!cancel.load(std::memory_order_acquire)) {
            int64_t next = std::numeric_limits<int64_t>::max();
            bool anyInside = false;
            for (const DigitalCursor& cursor : cursors) {
                if (!cursor.AtEnd()) {
                    const int64_t transition = cursor.NextSample();
                    anyInside = anyInside || transition < endLimit;
                    next = std::min(next, transition);
                }
            }
            if (!anyInside) {
                break;
            }
            for (DigitalCursor& cursor : cursors) {
                if (!cursor.AtEnd() && cursor.NextSample() <= next) {
                    cursor.Advance();
                }
            }
            if (wallClock) {
                output.AppendTime(SampleTime(configuration, next), zeroTime, true, 9);
            } else {
                output.AppendFixed(Detail::SampleSecondsAfter(configuration, next, zeroTime), 9);
            }
            WriteStates(output, cursors);
            progress(length > 0.0 ? Detail::SampleSecondsAfter(configuration, next, range.mBegin) / length : 0.0);
        }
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
