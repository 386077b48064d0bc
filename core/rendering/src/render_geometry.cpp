#include "rendering/render_geometry.h"

#include "numeric.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

constexpr double kBoundaryToleranceSeconds = 1e-15;

int64_t SampleAtBoundary(const GraphTime& boundary, const SamplingConfiguration& sampling) {
    const double seconds = (boundary - sampling.mSampleZeroTime) + kBoundaryToleranceSeconds;
    return Detail::SaturatingToInt64(std::floor(seconds * sampling.mSampleRate));
}

} // namespace

PixelInterval PixelRangeForInterval(const GraphInterval& interval, int64_t widthPx,
                                    const GraphInterval& view) {
    const double secondsPerPx = (view.mEnd - view.mBegin) / static_cast<double>(widthPx);
    PixelInterval range;
    range.mBegin =
        Detail::SaturatingToInt64(std::floor((interval.mBegin - view.mBegin) / secondsPerPx));
    range.mEnd = Detail::SaturatingToInt64(std::ceil((interval.mEnd - view.mBegin) / secondsPerPx));
    if (range.mEnd == range.mBegin && range.mBegin != std::numeric_limits<int64_t>::max()) {
        range.mEnd = range.mBegin + 1;
    }
    return range;
}

PixelSampleRanges SampleRangesForPixels(const GraphTime& leftEdge, uint64_t count,
                                        const SamplingConfiguration& sampling,
                                        double secondsPerPx) {
    PixelSampleRanges ranges;
    ranges.reserve(count);
    int64_t first = SampleAtBoundary(leftEdge, sampling);
    GraphTime boundary = leftEdge;
    const double millisecondsPerPx = secondsPerPx * 1000.0;
    for (uint64_t pixel = 0; pixel < count; ++pixel) {
        boundary = boundary.AddMilliseconds(millisecondsPerPx);
        const int64_t next = SampleAtBoundary(boundary, sampling);
        const int64_t end = next > first ? next : first + 1;
        ranges.push_back(SampleInterval{first, end});
        first = next;
    }
    return ranges;
}

int64_t PixelForSample(int64_t sample, const PixelSampleRanges& ranges) {
    if (ranges.empty()) {
        throw std::out_of_range("PixelForSample called with an empty pixel sample table");
    }
    const auto found = std::upper_bound(
        ranges.begin(), ranges.end(), sample,
        [](int64_t value, const SampleInterval& range) { return value < range.mEnd; });
    if (found != ranges.end() && found->mBegin <= sample) {
        return found - ranges.begin();
    }
    const double origin = static_cast<double>(ranges.front().mBegin);
    const double samplesPerPixel = (static_cast<double>(ranges.back().mEnd) - origin) /
                                   static_cast<double>(ranges.size());
    return Detail::SaturatingToInt64(
        std::floor((static_cast<double>(sample) - origin) / samplesPerPixel));
}

} // namespace Varnel::Graph
