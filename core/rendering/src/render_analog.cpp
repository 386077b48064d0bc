#include "rendering/render_analog.h"

#include "rendering/clip_render_interval.h"
#include "rendering/render_geometry.h"
#include "spline.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace Varnel::Graph {

namespace {

constexpr double kMinMaxAbove = 10.0;
constexpr double kSamplesFrom = 1.0;
constexpr double kValueSetUpTo = 0.2;

RenderType ChooseType(double samplesPerPx) {
    if (samplesPerPx > kMinMaxAbove) {
        return RenderType::MinMax;
    }
    if (samplesPerPx >= kSamplesFrom || std::isnan(samplesPerPx)) {
        return RenderType::Samples;
    }
    return RenderType::Interpolated;
}

// The samples of `interval` (rounded to sample numbers), clamped to the
// reader's; none when nothing is left.
std::optional<AnalogSamplesCopy> CopyClamped(const AnalogDataCollection::Reader& reader,
                                             const GraphInterval& interval) {
    SampleInterval samples =
        GraphIntervalToSampleInterval(interval, reader.GetSamplingConfiguration());
    const SampleInterval available = reader.GetSampleInterval();
    samples.mBegin = std::max(samples.mBegin, available.mBegin);
    samples.mEnd = std::min(samples.mEnd, available.mEnd);
    if (samples.mBegin >= samples.mEnd) {
        return std::nullopt;
    }
    return reader.CopySamples(samples);
}

void SetMinMax(AnalogRenderData& result, float lowest, float highest) {
    result.mMin = lowest;
    result.mMax = highest;
}

void DrawSamples(const RenderRequestData& request, const ClippedRenderRequest& clip,
                 AnalogRenderData& result, const AnalogDataCollection::Reader& reader) {
    const std::optional<AnalogSamplesCopy> set = CopyClamped(reader, clip.mPaddedInterval);
    if (!set.has_value() || set->mValues.size() <= 2) {
        return;
    }
    const double rate = reader.GetSamplingConfiguration().mSampleRate;
    const double step = 1.0 / rate / request.mSecondsPerPx;
    const double offset = (set->mFirstSampleTime - request.mLeftEdgeTime) / request.mSecondsPerPx;
    const std::vector<int16_t>& values = set->mValues;
    result.mLineStrip.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        result.mLineStrip[i] = {static_cast<float>(static_cast<double>(i) * step + offset),
                                static_cast<float>(values[i])};
    }
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    SetMinMax(result, static_cast<float>(*lowest), static_cast<float>(*highest));
}

void DrawInterpolated(const RenderRequestData& request, const ClippedRenderRequest& clip,
                      double samplesPerPx, AnalogRenderData& result,
                      const AnalogDataCollection::Reader& reader) {
    std::optional<AnalogSamplesCopy> set = CopyClamped(reader, clip.mPaddedInterval);
    if (!set.has_value() || set->mValues.size() <= 2) {
        return;
    }
    const double rate = reader.GetSamplingConfiguration().mSampleRate;
    const double secondsPerPx = request.mSecondsPerPx;
    const size_t n = set->mValues.size();
    const double firstSeconds = set->mFirstSampleTime - request.mLeftEdgeTime;
    std::vector<double> times(n);
    std::vector<double> values(n);
    for (size_t i = 0; i < n; ++i) {
        times[i] = firstSeconds + static_cast<double>(i) / rate;
        values[i] = set->mValues[i];
    }
    const double lastSamplePx = times.back() / secondsPerPx;
    const Detail::NaturalCubicSpline spline(std::move(times), std::move(values));

    // The centres of the pixel left of the clipped view, of its pixels and of
    // the pixel right of it, up to the last sample.
    const uint64_t count = clip.mClippedWidthPx + 2;
    result.mLineStrip.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const double px = static_cast<double>(i) - 0.5 + static_cast<double>(clip.mStartingPx);
        if (px > lastSamplePx) {
            break;
        }
        result.mLineStrip.push_back(
            {static_cast<float>(px), static_cast<float>(spline(secondsPerPx * px))});
    }
    if (samplesPerPx <= kValueSetUpTo) {
        result.mValueSet = std::move(*set);
    }
    if (result.mLineStrip.empty()) {
        return;
    }
    float lowest = result.mLineStrip.front().mY;
    float highest = lowest;
    for (const AnalogRenderPoint& point : result.mLineStrip) {
        lowest = std::min(lowest, point.mY);
        highest = std::max(highest, point.mY);
    }
    SetMinMax(result, lowest, highest);
}

void DrawMinMax(const RenderRequestData& request, const ClippedRenderRequest& clip,
                AnalogRenderData& result, const AnalogDataCollection::Reader& reader) {
    if (clip.mClippedWidthPx == 0) {
        return;
    }
    const SamplingConfiguration& sampling = reader.GetSamplingConfiguration();
    const int64_t first = GraphTimeToSampleNumber(clip.mClippedInterval.mBegin,
                                                  sampling.mSampleZeroTime, sampling.mSampleRate);
    if (!reader.GetSampleInterval().Contains(first)) {
        VARNEL_LOG_ERROR(Loggers::rendering,
                         "analog render {}: first pixel begins at sample {}, outside the data",
                         request.mId, first);
        return;
    }
    const std::vector<AcquisitionInfo> buckets = reader.GetMinMaxBuckets(
        clip.mClippedInterval.mBegin, clip.mClippedWidthPx, request.mSecondsPerPx);
    std::vector<AnalogRenderLine>& lines = result.mLines;
    lines.resize(buckets.size());
    for (size_t j = 0; j < buckets.size(); ++j) {
        const auto x = static_cast<float>(clip.mStartingPx + j);
        lines[j] = {x, static_cast<float>(buckets[j].mMinAdcCode), x,
                    static_cast<float>(buckets[j].mMaxAdcCode)};
    }
    // Close the vertical gap between neighbouring columns so the lines form
    // one trace.
    for (size_t j = 1; j < lines.size(); ++j) {
        AnalogRenderLine& previous = lines[j - 1];
        AnalogRenderLine& current = lines[j];
        if (previous.mY1 < current.mY0) {
            const float middle = (current.mY0 + previous.mY1) * 0.5F;
            previous.mY1 = middle;
            current.mY0 = middle;
        } else if (previous.mY0 > current.mY1) {
            const float middle = (current.mY1 + previous.mY0) * 0.5F;
            previous.mY0 = middle;
            current.mY1 = middle;
        }
    }
    if (lines.size() < 2) {
        return;
    }
    float lowest = lines.front().mY0;
    float highest = lines.front().mY1;
    for (const AnalogRenderLine& line : lines) {
        lowest = std::min({lowest, line.mY0, line.mY1});
        highest = std::max({highest, line.mY0, line.mY1});
    }
    SetMinMax(result, lowest, highest);
}

} // namespace

void RenderAnalog(const RenderRequestData& request, AnalogRenderData& result,
                  const AnalogDataCollection::Reader& reader) {
    if (request.mWidthPx > kMaxRenderWidthPx) {
        VARNEL_LOG_ERROR(Loggers::rendering,
                         "analog render {}: width of {} px exceeds {} px; nothing drawn",
                         request.mId, request.mWidthPx, kMaxRenderWidthPx);
        return;
    }
    if (!std::isfinite(request.mSecondsPerPx) || request.mSecondsPerPx <= 0.0) {
        VARNEL_LOG_ERROR(Loggers::rendering,
                         "analog render {}: {} seconds per pixel is not positive; nothing drawn",
                         request.mId, request.mSecondsPerPx);
        return;
    }
    const SamplingConfiguration& sampling = reader.GetSamplingConfiguration();
    if (!std::isfinite(sampling.mSampleRate) || sampling.mSampleRate <= 0.0) {
        VARNEL_LOG_ERROR(Loggers::rendering,
                         "analog render {}: channel sample rate {} is not positive; nothing drawn",
                         request.mId, sampling.mSampleRate);
        return;
    }
    const double samplesPerPx = request.mSecondsPerPx * sampling.mSampleRate;
    const RenderType type = ChooseType(samplesPerPx);
    const ClippedRenderRequest clip =
        ClipRenderInterval(request.mLeftEdgeTime, reader.GetGraphInterval(), request.mWidthPx,
                           request.mSecondsPerPx, sampling, type);
    if (!(clip.mClippedInterval.mBegin < clip.mClippedInterval.mEnd)) {
        return;
    }
    switch (type) {
    case RenderType::Samples:
        DrawSamples(request, clip, result, reader);
        break;
    case RenderType::Interpolated:
        DrawInterpolated(request, clip, samplesPerPx, result, reader);
        break;
    case RenderType::MinMax:
        DrawMinMax(request, clip, result, reader);
        break;
    }
}

} // namespace Varnel::Graph
