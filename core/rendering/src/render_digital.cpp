#include "rendering/render_digital.h"

#include "rendering/render_geometry.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace Varnel::Graph {

namespace {

using EdgeIterator = DigitalDataCollection2::EdgeIterator;
using Kind = DigitalPrimitiveKind;

constexpr size_t kPrimitiveReserve = 8096;
constexpr size_t kRebuildReserve = 4094;

bool SameRun(const EdgeIterator& a, const EdgeIterator& b) {
    return a.GetSampleNumber() == b.GetSampleNumber();
}

bool HoldsSample(const EdgeIterator& run, int64_t sample) {
    return run.GetSampleNumber() <= sample && sample < run.GetSampleNumber() + run.GetRunLength();
}

Kind LevelKind(const EdgeIterator& run) {
    return run.Bit() == Digital::BitState::High ? Kind::High : Kind::Low;
}

// Whether the level changes between the start of a's run and the start of b's
// run (b at or after a). Inside a chunk every edge changes the level, so the
// walk stops at the first edge that is not a chunk boundary.
bool LevelChangesBetween(EdgeIterator a, const EdgeIterator& b) {
    const Digital::BitState level = a.Bit();
    while (a.GetSampleNumber() < b.GetSampleNumber()) {
        const bool moved = a.Next(&b);
        if (a.Bit() != level) {
            return true;
        }
        if (!moved) {
            break;
        }
    }
    return false;
}

// The kind of a pixel whose samples run from a's run to b's run; `lastSample`
// is the pixel's last sample before clipping to the data.
Kind ClassifyPixel(const EdgeIterator& a, const EdgeIterator& b, int64_t lastSample) {
    if (a.GetGapKind() == 1 || b.GetGapKind() == 1 ||
        a.GetKind1GapCount() != b.GetKind1GapCount()) {
        return SameRun(a, b) ? Kind::MissingData : Kind::MissingDataTransition;
    }
    if (a.GetGapKind() == 2 || b.GetGapKind() == 2 ||
        a.GetKind2GapCount() != b.GetKind2GapCount()) {
        if (SameRun(a, b)) {
            return Kind::GapData;
        }
        EdgeIterator next = a;
        (void)next.Next();
        return HoldsSample(next, lastSample) ? Kind::GapData : Kind::GapDataTransition;
    }
    if (SameRun(a, b) || !LevelChangesBetween(a, b)) {
        return LevelKind(a);
    }
    return Kind::Transition;
}

void Append(std::vector<DigitalPrimitive>& primitives, Kind kind, int32_t count) {
    if (count <= 0) {
        return;
    }
    if (!primitives.empty() && primitives.back().mKind == static_cast<int32_t>(kind)) {
        primitives.back().mPixelCount += count;
        return;
    }
    primitives.push_back({static_cast<int32_t>(kind), count});
}

bool IsLowHighPair(int32_t a, int32_t b) {
    const auto low = static_cast<int32_t>(Kind::Low);
    const auto high = static_cast<int32_t>(Kind::High);
    return (a == low && b == high) || (a == high && b == low);
}

// Every change between a low and a high pixel (and between the pixel before
// the view and the first one) shows as a one-pixel Transition at the first
// pixel of the new level.
std::vector<DigitalPrimitive> MarkLevelChanges(const std::vector<DigitalPrimitive>& primitives,
                                               std::optional<Kind> leftNeighbour) {
    std::vector<DigitalPrimitive> rebuilt;
    rebuilt.reserve(kRebuildReserve);
    const auto transition = static_cast<int32_t>(Kind::Transition);
    for (size_t i = 0; i < primitives.size(); ++i) {
        const DigitalPrimitive& current = primitives[i];
        bool split = false;
        if (i == 0) {
            split = leftNeighbour.has_value() &&
                    static_cast<int32_t>(*leftNeighbour) != current.mKind &&
                    *leftNeighbour != Kind::Transition && current.mKind != transition;
        } else {
            split = IsLowHighPair(primitives[i - 1].mKind, current.mKind);
        }
        if (split) {
            Append(rebuilt, Kind::Transition, 1);
            Append(rebuilt, static_cast<Kind>(current.mKind), current.mPixelCount - 1);
        } else {
            Append(rebuilt, static_cast<Kind>(current.mKind), current.mPixelCount);
        }
    }
    return rebuilt;
}

// The kind of the pixel just left of the view; chunk flags are not asked.
std::optional<Kind> LeftNeighbour(const RenderRequestData& request,
                                  const DigitalDataCollection2::Reader& reader,
                                  const SamplingConfiguration& sampling,
                                  const SampleInterval& data) {
    const PixelSampleRanges previous =
        SampleRangesForPixels(request.mLeftEdgeTime - request.mSecondsPerPx, 1, sampling,
                              request.mSecondsPerPx);
    const int64_t s0 = std::max(previous[0].mBegin, data.mBegin);
    const int64_t s1 = std::min(previous[0].mEnd, data.mEnd);
    if (s0 >= s1) {
        return std::nullopt;
    }
    const EdgeIterator a = reader.FindEdge(s0);
    const EdgeIterator b = HoldsSample(a, s1 - 1) ? a : reader.FindEdge(s1 - 1);
    return LevelChangesBetween(a, b) ? Kind::Transition : LevelKind(a);
}

GraphTime TimeOfSample(const SamplingConfiguration& sampling, int64_t sample) {
    if (sample == 0) {
        return sampling.mSampleZeroTime;
    }
    return sampling.mSampleZeroTime.AddMilliseconds(static_cast<double>(sample) /
                                                    sampling.mSampleRate * 1000.0);
}

// The start of the last level change at or before the run of `sample`; none
// when that level holds from the reader's first sample.
std::optional<GraphTime> PreviousTransition(const DigitalDataCollection2::Reader& reader,
                                            const SamplingConfiguration& sampling,
                                            const SampleInterval& data, int64_t sample) {
    EdgeIterator run = reader.FindEdge(sample);
    if (run == reader.EdgeEnd()) {
        return std::nullopt;
    }
    // Runs that meet at a chunk boundary with one level are one level.
    while (run.GetSampleNumber() > data.mBegin) {
        const EdgeIterator before = reader.FindEdge(run.GetSampleNumber() - 1);
        if (before.Bit() != run.Bit()) {
            break;
        }
        run = before;
    }
    if (run.GetSampleNumber() == data.mBegin) {
        return std::nullopt;
    }
    return TimeOfSample(sampling, run.GetSampleNumber());
}

// The first level change after the run of `sample`; none when the data ends
// first.
std::optional<GraphTime> NextTransition(const DigitalDataCollection2::Reader& reader,
                                        const SamplingConfiguration& sampling, int64_t sample) {
    EdgeIterator run = reader.FindEdge(sample);
    if (run == reader.EdgeEnd()) {
        return std::nullopt;
    }
    const Digital::BitState level = run.Bit();
    do {
        if (!run.Next()) {
            return std::nullopt;
        }
    } while (run.Bit() == level);
    return TimeOfSample(sampling, run.GetSampleNumber());
}

bool IsUsable(const RenderRequestData& request,
              const std::optional<SamplingConfiguration>& sampling) {
    if (request.mWidthPx > kMaxRenderWidthPx) {
        VARNEL_LOG_ERROR(Loggers::rendering,
                         "digital render {}: width of {} px exceeds {} px; nothing drawn",
                         request.mId, request.mWidthPx, kMaxRenderWidthPx);
        return false;
    }
    if (!std::isfinite(request.mSecondsPerPx) || request.mSecondsPerPx <= 0.0) {
        VARNEL_LOG_ERROR(Loggers::rendering,
                         "digital render {}: {} seconds per pixel is not positive; nothing drawn",
                         request.mId, request.mSecondsPerPx);
        return false;
    }
    if (!sampling.has_value() || !std::isfinite(sampling->mSampleRate) ||
        sampling->mSampleRate <= 0.0) {
        VARNEL_LOG_ERROR(Loggers::rendering,
                         "digital render {}: channel has no usable sampling configuration; "
                         "nothing drawn",
                         request.mId);
        return false;
    }
    return true;
}

} // namespace

std::shared_ptr<DigitalRenderData> Render(const RenderRequestData& request,
                                          const DigitalDataCollection2::Reader& reader) {
    auto result = std::make_shared<DigitalRenderData>();
    result->mId = request.mId;
    result->mDigitalPrimitives.reserve(kPrimitiveReserve);
    if (request.mWidthPx == 0 || !IsUsable(request, reader.GetSamplingConfiguration())) {
        return result;
    }
    const SamplingConfiguration& sampling = *reader.GetSamplingConfiguration();
    const PixelSampleRanges ranges = SampleRangesForPixels(
        request.mLeftEdgeTime, request.mWidthPx, sampling, request.mSecondsPerPx);
    const SampleInterval data = reader.GetSampleInterval();
    const std::optional<Kind> leftNeighbour = LeftNeighbour(request, reader, sampling, data);

    std::vector<DigitalPrimitive>& primitives = result->mDigitalPrimitives;
    int32_t startingPx = 0;
    // The run found for the previous pixel's last sample: the next pixel
    // usually starts in it.
    std::optional<EdgeIterator> previous;
    for (const SampleInterval& range : ranges) {
        if (range.mEnd <= data.mBegin) {
            ++startingPx;
            continue;
        }
        if (range.mBegin >= data.mEnd) {
            break;
        }
        const int64_t s0 = std::max(range.mBegin, data.mBegin);
        const int64_t s1 = std::min(range.mEnd, data.mEnd);
        const EdgeIterator a =
            previous.has_value() && HoldsSample(*previous, s0) ? *previous : reader.FindEdge(s0);
        const EdgeIterator b = HoldsSample(a, s1 - 1) ? a : reader.FindEdge(s1 - 1);
        Append(primitives, ClassifyPixel(a, b, range.mEnd - 1), 1);
        previous = b;
    }
    result->mStartingPx = startingPx;

    if (!primitives.empty()) {
        primitives = MarkLevelChanges(primitives, leftNeighbour);
    }

    if (request.mFindNeighbourTransitions &&
        ranges.front().mBegin != std::numeric_limits<int64_t>::min()) {
        result->mPreviousTransitionTime =
            PreviousTransition(reader, sampling, data, ranges.front().mBegin - 1);
    }
    if (request.mFindNeighbourTransitions) {
        result->mNextTransitionTime = NextTransition(reader, sampling, ranges.back().mEnd - 1);
    }

    const EdgeIterator first = reader.EdgeBegin();
    const EdgeIterator last = reader.FindEdge(data.mEnd - 1);
    if (last != reader.EdgeEnd() && !SameRun(first, last)) {
        result->mMissingDataCountAcrossAllData =
            static_cast<uint64_t>(last.GetKind1GapCount() - first.GetKind1GapCount());
    }
    return result;
}

} // namespace Varnel::Graph
