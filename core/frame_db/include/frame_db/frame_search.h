#pragma once

// Binary searches over the frames of a frame collection reader, which are in
// time order. Results are collection indexes within the reader's range
// [GetFirstIndex(), GetLastIndex()). FrameV2 frames compare their
// GraphTimes with the GraphTime tolerance; legacy frames compare sample
// numbers exactly, the ending sample inclusive.
//
// Each search reads at most about log2(size) + 1 frames (twice that for the
// overlap searches) and allocates nothing. They throw only what the reader's
// element access throws, which needs a reader whose collection is gone: the
// caller keeps the collection alive while it searches. On frames that are not
// sorted they still end, at an unspecified position.

#include "frame_db/frame_collections.h"

#include <cstdint>
#include <optional>

namespace Varnel::Graph {

using AnalyzerFrameReaderV2 = FrameCollection<FrameV2Data>::Reader;
using LegacyFrameReader = FrameCollection<LegacyFrame>::Reader;

// The last frame whose end is at or before `time`.
[[nodiscard]] std::optional<uint64_t> SortedFramesLastAtOrBefore(const AnalyzerFrameReaderV2& reader,
                                                                 const GraphTime& time);
// The first frame whose begin is not before `time`.
[[nodiscard]] std::optional<uint64_t> SortedFramesFirstNotBefore(const AnalyzerFrameReaderV2& reader,
                                                                 const GraphTime& time);
// [first frame whose end is after interval.mBegin, first frame whose begin is
// not before interval.mEnd); empty when that range is.
[[nodiscard]] std::optional<FrameIndexRange> SortedFramesOverlapping(const AnalyzerFrameReaderV2& reader,
                                                                     const GraphInterval& interval);
// From the first frame's begin to the last frame's end; both times zero for
// an empty reader.
[[nodiscard]] GraphInterval SortedFramesCoveredInterval(const AnalyzerFrameReaderV2& reader);

// The last frame whose ending sample is at or before `sample`.
[[nodiscard]] std::optional<uint64_t> SortedLegacyFramesLastAtOrBefore(const LegacyFrameReader& reader,
                                                                       int64_t sample);
// The first frame whose starting sample is at or after `sample`.
[[nodiscard]] std::optional<uint64_t> SortedLegacyFramesFirstNotBefore(const LegacyFrameReader& reader,
                                                                       int64_t sample);
// [first frame whose ending sample is after `begin`, first frame whose
// starting sample is at or after `end`); empty when that range is.
[[nodiscard]] std::optional<FrameIndexRange> SortedLegacyFramesOverlapping(const LegacyFrameReader& reader,
                                                                           int64_t begin, int64_t end);

} // namespace Varnel::Graph
