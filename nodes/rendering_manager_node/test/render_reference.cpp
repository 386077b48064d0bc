/*
 * Works out expected pixel columns by walking samples one at a time. ReferenceViewOf turns a view
 * given in CSS pixels into a left edge, a column duration and a column count, which feed both the
 * digital and the analog side. DigitalTruth fills three parallel per-sample vectors in Append, so
 * that RenderView can classify columns and find nearby transitions by indexing. ReferenceAnalog
 * picks vertical min/max lines or a line strip from the number of samples per column.
 */
#include "render_reference.h"

#include "rendering/clip_render_interval.h"
#include "rendering/render_geometry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Varnel::Graph::Testing {

namespace {

constexpr int32_t kLow = 1;
constexpr int32_t kHigh = 2;
constexpr int32_t kTransition = 3;

} // namespace

ReferenceView ReferenceViewOf(const GraphTime& leftEdge, double timeScaleSeconds, double cssWidth,
                              double pixelRatio, const GraphTime& renderableEnd)
{
    ReferenceView view;
    view.mLeftEdge = leftEdge;
    view.mSecondsPerPx = timeScaleSeconds / (pixelRatio * cssWidth);
    const GraphTime right = leftEdge + timeScaleSeconds;
    double physical = cssWidth * pixelRatio;
    if (right > renderableEnd) {
        // For 10 s over 100 CSS pixels at ratio 2, with data ending 4 s after the left edge, 6 s /
        // 0.1 s = 60 CSS pixels are cut, leaving 40 * 2 = 80 columns of 0.05 s.
        const double cssPastEnd = (right - renderableEnd) / (timeScaleSeconds / cssWidth);
        physical = std::max(1.0, cssWidth - cssPastEnd) * pixelRatio;
    }
    view.mWidthPx = static_cast<uint64_t>(physical);
    return view;
}

DigitalTruth::DigitalTruth(const std::vector<int64_t>& runs, int firstLevel, SamplingConfiguration sampling)
    : mSampling(sampling), mNextLevel(firstLevel != 0 ? 1 : 0)
{
    Append(runs);
}

void DigitalTruth::Append(const std::vector<int64_t>& runs)
{
    for (const int64_t run : runs) {
        const auto start = static_cast<int64_t>(mLevel.size());
        for (int64_t i = 0; i < run; ++i) {
            // Runs of 3 and 2 starting low give levels 0 0 0 1 1, change counts 0 0 0 1 1 and run
            // starts 0 0 0 3 3. Sample 0 is no change because nothing precedes it.
            const bool change = i == 0 && start > 0;
            mChanges.push_back(mChanges.empty() ? 0 : mChanges.back() + (change ? 1 : 0));
            mLevel.push_back(mNextLevel);
            mRunStart.push_back(start);
        }
        mNextLevel = static_cast<uint8_t>(1 - mNextLevel);
    }
}

GraphTime DigitalTruth::TimeOf(int64_t sample) const
{
    if (sample == 0) {
        return mSampling.mSampleZeroTime;
    }
    return mSampling.mSampleZeroTime.AddMilliseconds(static_cast<double>(sample) / mSampling.mSampleRate * 1000.0);
}

// Takes a half-open range within the data. The change counts never decrease, so differing ends
// reveal even a pulse that returns to its first level. A change at s0 itself is already in both
// counts and does not show here; RenderView finds it by comparing columns.
std::optional<int32_t> DigitalTruth::Kind(int64_t s0, int64_t s1) const
{
    if (s0 >= s1) {
        return std::nullopt;
    }
    if (mChanges[static_cast<size_t>(s1 - 1)] != mChanges[static_cast<size_t>(s0)]) {
        return kTransition;
    }
    return mLevel[static_cast<size_t>(s0)] != 0 ? kHigh : kLow;
}

DigitalTruth::Render DigitalTruth::RenderView(const ReferenceView& view) const
{
    Render render;
    if (view.mWidthPx == 0) {
        return render;
    }
    const int64_t dataEnd = Size();
    const PixelSampleRanges ranges = SampleRangesForPixels(view.mLeftEdge, view.mWidthPx, mSampling, view.mSecondsPerPx);
    std::vector<int32_t> columns;
    for (const auto& range : ranges) {
        if (range.mEnd <= 0) {
            ++render.mStartingPx;
            continue;
        }
        if (range.mBegin >= dataEnd) {
            break;
        }
        columns.push_back(*Kind(std::max<int64_t>(range.mBegin, 0), std::min(range.mEnd, dataEnd)));
    }
    // The column just left of the view lets column 0 show a change at its left border. Outside the
    // data its clipped range is empty and Kind gives nullopt, so nothing is marked.
    const auto left = SampleRangesForPixels(view.mLeftEdge - view.mSecondsPerPx, 1, mSampling, view.mSecondsPerPx)[0];
    const std::optional<int32_t> neighbour = Kind(std::max<int64_t>(left.mBegin, 0), std::min(left.mEnd, dataEnd));
    // A column whose level differs from the solid column before it shows the
    // change.
    render.mColumns = columns;
    for (size_t p = 0; p < columns.size(); ++p) {
        // Compares the unmodified kinds: low, high, low becomes low, transition, transition.
        // Reading render.mColumns instead would see the marked second column and leave the third
        // low.
        const std::optional<int32_t> before = p == 0 ? neighbour : std::optional<int32_t>(columns[p - 1]);
        if (before && *before != kTransition && columns[p] != kTransition && *before != columns[p]) {
            render.mColumns[p] = kTransition;
        }
    }

    // With runs of 3, 2 and 4 and a view beginning at sample 5, sample 4 lies in the run starting
    // at 3, so the time of sample 3 is reported. A run starting at 0 has no transition before it.
    const int64_t previous = ranges.front().mBegin - 1;
    if (previous >= 0 && previous < dataEnd && mRunStart[static_cast<size_t>(previous)] > 0) {
        render.mPreviousTransitionTime = TimeOf(mRunStart[static_cast<size_t>(previous)]);
    }
    const int64_t last = ranges.back().mEnd - 1;
    if (last >= 0 && last < dataEnd) {
        const int64_t changes = mChanges[static_cast<size_t>(last)];
        // The counts are sorted, so the first larger one sits at the first sample of the next run,
        // and its index is the sample number.
        const auto next = std::upper_bound(mChanges.begin(), mChanges.end(), changes);
        if (next != mChanges.end()) {
            render.mNextTransitionTime = TimeOf(next - mChanges.begin());
        }
    }
    return render;
}

std::vector<int32_t> ExpandPrimitives(const std::vector<DigitalPrimitive>& primitives)
{
    std::vector<int32_t> columns;
    for (const DigitalPrimitive& primitive : primitives) {
        if (primitive.mPixelCount <= 0) {
            throw std::invalid_argument("a primitive without columns");
        }
        columns.insert(columns.end(), static_cast<size_t>(primitive.mPixelCount), primitive.mKind);
    }
    return columns;
}

AnalogRenderData ReferenceAnalog(const std::vector<int16_t>& codes, const SamplingConfiguration& sampling,
                                 const GraphInterval& available, const ReferenceView& view)
{
    AnalogRenderData render;
    const double rate = sampling.mSampleRate;
    const double samplesPerPx = view.mSecondsPerPx * rate;
    if (samplesPerPx < 1.0) {
        throw std::invalid_argument("interpolated views are not covered");
    }
    const bool minMax = samplesPerPx > 10.0;
    const ClippedRenderRequest clip = ClipRenderInterval(view.mLeftEdge, available, view.mWidthPx, view.mSecondsPerPx,
                                                         sampling, minMax ? RenderType::MinMax : RenderType::Samples);
    if (!(clip.mClippedInterval.mBegin < clip.mClippedInterval.mEnd)) {
        return render;
    }
    const auto count = static_cast<int64_t>(codes.size());
    // Rounds to the nearest sample index; count is allowed as the exclusive end of a range.
    const auto sampleAt = [&](const GraphTime& time) {
        return std::clamp<int64_t>(std::llround((time - sampling.mSampleZeroTime) * rate), 0, count);
    };
    if (minMax) {
        for (uint64_t j = 0; j < clip.mClippedWidthPx; ++j) {
            // Column j ends with the same expression that column j + 1 begins with, so
            // neighbouring columns neither share nor skip a sample.
            const int64_t from = sampleAt(clip.mClippedInterval.mBegin + static_cast<double>(j) * view.mSecondsPerPx);
            const int64_t to = sampleAt(clip.mClippedInterval.mBegin + static_cast<double>(j + 1) * view.mSecondsPerPx);
            if (from >= to) {
                break;
            }
            int16_t low = codes[static_cast<size_t>(from)];
            int16_t high = low;
            for (int64_t s = from; s < to; ++s) {
                low = std::min(low, codes[static_cast<size_t>(s)]);
                high = std::max(high, codes[static_cast<size_t>(s)]);
            }
            const auto x = static_cast<float>(clip.mStartingPx + j);
            render.mLines.push_back({x, static_cast<float>(low), x, static_cast<float>(high)});
        }
        for (size_t j = 1; j < render.mLines.size(); ++j) {
            AnalogRenderLine& previous = render.mLines[j - 1];
            AnalogRenderLine& current = render.mLines[j];
            // Lines that do not overlap are stretched to meet halfway: 0..10 followed by 20..30
            // become 0..15 and 15..30. The next step then compares against the stretched line.
            if (previous.mY1 < current.mY0) {
                previous.mY1 = current.mY0 = (current.mY0 + previous.mY1) * 0.5F;
            } else if (previous.mY0 > current.mY1) {
                previous.mY0 = current.mY1 = (current.mY1 + previous.mY0) * 0.5F;
            }
        }
        if (render.mLines.size() >= 2) {
            float low = render.mLines[0].mY0;
            float high = render.mLines[0].mY1;
            for (const AnalogRenderLine& line : render.mLines) {
                low = std::min({low, line.mY0, line.mY1});
                high = std::max({high, line.mY0, line.mY1});
            }
            render.mMin = low;
            render.mMax = high;
        }
        return render;
    }
    const int64_t from = sampleAt(clip.mPaddedInterval.mBegin);
    const int64_t to = sampleAt(clip.mPaddedInterval.mEnd);
    if (to - from <= 2) {
        return render;
    }
    const GraphTime first = sampling.mSampleZeroTime.AddMilliseconds(static_cast<double>(from) / rate * 1000.0);
    // Horizontal positions count columns from the left edge: at 4 samples per column step is 0.25,
    // and a first sample two columns before the edge gives offset -2, then -1.75.
    const double step = 1.0 / rate / view.mSecondsPerPx;
    const double offset = (first - view.mLeftEdge) / view.mSecondsPerPx;
    int16_t low = codes[static_cast<size_t>(from)];
    int16_t high = low;
    for (int64_t s = from; s < to; ++s) {
        const int16_t code = codes[static_cast<size_t>(s)];
        render.mLineStrip.push_back(
            {static_cast<float>(static_cast<double>(s - from) * step + offset), static_cast<float>(code)});
        low = std::min(low, code);
        high = std::max(high, code);
    }
    render.mMin = static_cast<float>(low);
    render.mMax = static_cast<float>(high);
    return render;
}

} // namespace Varnel::Graph::Testing
