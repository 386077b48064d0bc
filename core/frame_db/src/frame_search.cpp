/*
 * Binary searches over frames already sorted in time, for two kinds of reader: one holding
 * graph-time intervals, the other integer sample numbers. The searches express their condition as
 * a predicate that holds for a leading run of frames, let PartitionPoint find where that run
 * stops, and pass the position to a small helper that turns the edge cases into an empty optional.
 * The results are only right when neither the begins nor the ends of the frames decrease along the
 * reader, as nothing here checks the order.
 */
#include "frame_db/frame_search.h"

namespace Varnel::Graph {

namespace {

// The first index of the reader's range at which `holds` fails, when it holds
// for a leading run of the frames (the range's end when it holds for all).
template <typename Reader, typename Predicate>
uint64_t PartitionPoint(const Reader& reader, Predicate holds)
{
    uint64_t position = reader.GetFirstIndex();
    uint64_t count = reader.GetLastIndex() - position;
    // The answer stays within [position, position + count]. With indexes 0 to 4 and a predicate
    // that holds for 0, 1 and 2, the probe at 2 moves position to 3 with count 2, the probe at 4
    // fails and leaves count 1, and the probe at 3 fails, so 3 is returned.
    while (count > 0) {
        const uint64_t half = count / 2;
        if (holds(reader[position + half])) {
            position += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return position;
}

template <typename Reader>
std::optional<uint64_t> LastBefore(const Reader& reader, uint64_t position)
{
    // Also true for an empty range, and keeps the subtraction below from passing the first index.
    if (position == reader.GetFirstIndex()) {
        return std::nullopt;
    }
    return position - 1;
}

template <typename Reader>
std::optional<uint64_t> AtUnlessEnd(const Reader& reader, uint64_t position)
{
    if (position == reader.GetLastIndex()) {
        return std::nullopt;
    }
    return position;
}

template <typename Reader>
std::optional<FrameIndexRange> RangeUnlessEmpty(const Reader& reader, uint64_t first, uint64_t last)
{
    if (first == reader.GetLastIndex() || first == last) {
        return std::nullopt;
    }
    return FrameIndexRange{first, last};
}

} // namespace

std::optional<uint64_t> SortedFramesLastAtOrBefore(const AnalyzerFrameReaderV2& reader, const GraphTime& time)
{
    return LastBefore(reader, PartitionPoint(reader, [&](const FrameV2Data& frame) {
                          return frame.mGraphInterval.mEnd <= time;
                      }));
}

std::optional<uint64_t> SortedFramesFirstNotBefore(const AnalyzerFrameReaderV2& reader, const GraphTime& time)
{
    return AtUnlessEnd(reader, PartitionPoint(reader, [&](const FrameV2Data& frame) {
                           return frame.mGraphInterval.mBegin < time;
                       }));
}

std::optional<FrameIndexRange> SortedFramesOverlapping(const AnalyzerFrameReaderV2& reader,
                                                       const GraphInterval& interval)
{
    // Touching is not overlapping: a frame that ends exactly at the interval's begin is left out
    // here, and one that begins at its end is left out below. An interval that falls in a gap
    // gives first == last, hence no range.
    const uint64_t first = PartitionPoint(
        reader, [&](const FrameV2Data& frame) { return frame.mGraphInterval.mEnd <= interval.mBegin; });
    const uint64_t last = PartitionPoint(
        reader, [&](const FrameV2Data& frame) { return frame.mGraphInterval.mBegin < interval.mEnd; });
    return RangeUnlessEmpty(reader, first, last);
}

GraphInterval SortedFramesCoveredInterval(const AnalyzerFrameReaderV2& reader)
{
    if (reader.Empty()) {
        return {};
    }
    return {reader[reader.GetFirstIndex()].mGraphInterval.mBegin,
            reader[reader.GetLastIndex() - 1].mGraphInterval.mEnd};
}

std::optional<uint64_t> SortedLegacyFramesLastAtOrBefore(const LegacyFrameReader& reader, int64_t sample)
{
    return LastBefore(reader, PartitionPoint(reader, [&](const LegacyFrame& frame) {
                          return frame.mEndingSampleInclusive <= sample;
                      }));
}

std::optional<uint64_t> SortedLegacyFramesFirstNotBefore(const LegacyFrameReader& reader, int64_t sample)
{
    return AtUnlessEnd(reader, PartitionPoint(reader, [&](const LegacyFrame& frame) {
                           return frame.mStartingSampleInclusive < sample;
                       }));
}

std::optional<FrameIndexRange> SortedLegacyFramesOverlapping(const LegacyFrameReader& reader, int64_t begin,
                                                             int64_t end)
{
    const uint64_t first = PartitionPoint(
        reader, [&](const LegacyFrame& frame) { return frame.mEndingSampleInclusive <= begin; });
    const uint64_t last = PartitionPoint(
        reader, [&](const LegacyFrame& frame) { return frame.mStartingSampleInclusive < end; });
    return RangeUnlessEmpty(reader, first, last);
}

} // namespace Varnel::Graph
