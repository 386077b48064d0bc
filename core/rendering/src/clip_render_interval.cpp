#include "rendering/clip_render_interval.h"

#include "numeric.h"
#include "varnel_base/assertions.h"

#include <cmath>
#include <limits>

namespace Varnel::Graph {

namespace {

constexpr double kPaddingSamples = 10.0;

void SetPixelGeometry(ClippedRenderRequest& clip, double secondsPerPx) {
    clip.mClippedWidthPx = Detail::SaturatingToUint64(
        (clip.mClippedInterval.mEnd - clip.mClippedInterval.mBegin) / secondsPerPx);
    clip.mStartingPx = Detail::SaturatingToUint64(
        (clip.mClippedInterval.mBegin - clip.mRequestedInterval.mBegin) / secondsPerPx);
}

} // namespace

ClippedRenderRequest ClipRenderInterval(const GraphTime& leftEdge, const GraphInterval& available,
                                        uint64_t widthPx, double secondsPerPx,
                                        const SamplingConfiguration& sampling, RenderType type) {
    ClippedRenderRequest clip;
    clip.mRequestedInterval = {leftEdge,
                               leftEdge + static_cast<double>(widthPx) * secondsPerPx};
    clip.mClippedInterval = Intersect(clip.mRequestedInterval, available);
    if (!(clip.mClippedInterval.mBegin < clip.mClippedInterval.mEnd)) {
        clip.mStartingPx = widthPx;
        return clip;
    }

    const double paddingSeconds = kPaddingSamples / sampling.mSampleRate;
    GraphTime padBegin = clip.mRequestedInterval.mBegin - paddingSeconds;
    if (padBegin < available.mBegin) {
        padBegin = available.mBegin;
    }
    GraphTime padEnd = clip.mRequestedInterval.mEnd + paddingSeconds;
    if (available.mEnd < padEnd) {
        padEnd = available.mEnd;
    }

    switch (type) {
    case RenderType::Interpolated:
        SetPixelGeometry(clip, secondsPerPx);
        clip.mPaddedInterval = {padBegin, padEnd};
        break;
    case RenderType::Samples:
        clip.mPaddedInterval = {padBegin, padEnd};
        break;
    case RenderType::MinMax: {
        if (clip.mClippedInterval.mBegin != clip.mRequestedInterval.mBegin) {
            const double remainder = std::fmod(
                clip.mClippedInterval.mBegin - clip.mRequestedInterval.mBegin, secondsPerPx);
            if (remainder >= std::numeric_limits<double>::epsilon()) {
                clip.mClippedInterval.mBegin += secondsPerPx - remainder;
            }
        }
        SetPixelGeometry(clip, secondsPerPx);
        break;
    }
    default:
        VARNEL_ASSERT(false, "Unreachable");
    }
    return clip;
}

} // namespace Varnel::Graph
