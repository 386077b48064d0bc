/*
 * Turns stored waveform samples into per-pixel voltage ranges for one view. A valid request gets
 * an untouched buffer; then either a downward walk over waveform ids, aligned on triggers, or a
 * search by time picks the waveforms. Each one goes to column statistics or to interpolation,
 * depending on its samples per pixel. Both ways derive their pixel span and voltages from the same
 * geometry and merge through one accumulate step, so overlapping waveforms combine instead of
 * overwriting each other.
 */
#include "waveform_renderer_node/waveform_render.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace Varnel::Graph {
namespace {

using WaveformIterator = WaveformDataCollection::WaveformIterator;
using SampleIterator = WaveformDataCollection::SampleIterator;

// Slack for sample numbers derived from times: added to a start before floor and subtracted from
// an end before ceil, so that small rounding noise does not shift the range by a sample.
constexpr double kTimeToleranceSeconds = GraphTime::kToleranceSeconds;
constexpr double kDoubleEpsilon = std::numeric_limits<double>::epsilon();
// Sample numbers computed from times are held to this range, so that extreme
// views never overflow a conversion.
constexpr double kSampleNumberLimit = 4.0e18;

// Sample n lies n / rate seconds after sample zero: at 1000 samples per second, sample 250 is 250
// ms later. Sample 0 needs no division and returns the stored time unchanged.
GraphTime TimeOfSample(const SamplingConfiguration& configuration, int64_t sample)
{
    if (sample == 0) {
        return configuration.mSampleZeroTime;
    }
    return configuration.mSampleZeroTime.AddMilliseconds(static_cast<double>(sample) /
                                                         configuration.mSampleRate * 1000.0);
}

// floor(quotient) held to [0, limit]; NaN gives 0.
uint64_t ClampedFloor(double quotient, uint64_t limit)
{
    const double value = std::floor(quotient);
    if (!(value > 0.0)) {
        return 0;
    }
    // Tested before the cast, because converting a double beyond the uint64_t range is undefined;
    // positive infinity also ends here as limit.
    if (value >= static_cast<double>(limit)) {
        return limit;
    }
    return static_cast<uint64_t>(value);
}

uint64_t ClampedCeil(double quotient, uint64_t limit)
{
    return ClampedFloor(std::ceil(quotient), limit);
}

// A whole number of samples as int64, held to +-kSampleNumberLimit.
int64_t ToSampleNumber(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<int64_t>(std::clamp(value, -kSampleNumberLimit, kSampleNumberLimit));
}

// What both renderers read of one waveform (an iterator with chunks).
struct WaveformGeometry {
    SamplingConfiguration mSampling;
    SampleInterval mSamples;
    GraphTime mBegin;  // B: time of the first sample
    GraphTime mEnd;    // E: time of the end sample
    LinearTransform mTransform;
    float mRailMin = 0.0F;
    float mRailMax = 0.0F;

    [[nodiscard]] float Voltage(int16_t code) const
    {
        return static_cast<float>(mTransform.Apply(code));
    }
};

// Reads the first chunk without a check, so the waveform must have one; both renderers return
// early when it has none. The first chunk's transform and code range stand for the whole waveform.
WaveformGeometry ReadGeometry(const WaveformIterator& waveform)
{
    const PackedWaveformData& first = *waveform.ChunksBegin();
    WaveformGeometry geometry;
    geometry.mSampling = waveform.GetSamplingConfiguration();
    geometry.mSamples = waveform.GetSampleInterval();
    geometry.mBegin = TimeOfSample(geometry.mSampling, geometry.mSamples.mBegin);
    geometry.mEnd = TimeOfSample(geometry.mSampling, geometry.mSamples.mEnd);
    geometry.mTransform = first.mTransform;
    geometry.mRailMin = geometry.Voltage(first.mProducerValue[0]);
    geometry.mRailMax = geometry.Voltage(first.mProducerValue[1]);
    return geometry;
}

// The candidate pixels [mFirst, mEnd) of a waveform in a view.
struct PixelSpan {
    uint64_t mFirst = 0;
    uint64_t mEnd = 0;
};

// Both ends round outwards, so partly covered columns stay in. With 100 pixels of 1 s, a waveform
// from 2.5 s to 96.5 s after the left edge gives mFirst 2 and mEnd 100 - floor(3.5) = 97.
PixelSpan CandidatePixels(const WaveformRenderView& view, const WaveformGeometry& geometry,
                          const GraphTime& viewEnd)
{
    PixelSpan span{0, view.mWidthPx};
    if (geometry.mBegin > view.mLeftEdgeTime) {
        span.mFirst = ClampedFloor((geometry.mBegin - view.mLeftEdgeTime) / view.mSecondsPerPx,
                                   view.mWidthPx);
    }
    if (geometry.mEnd < viewEnd) {
        span.mEnd = view.mWidthPx - ClampedFloor((viewEnd - geometry.mEnd) / view.mSecondsPerPx,
                                                 view.mWidthPx);
    }
    return span;
}

void MergeIntoPixel(PackedWaveformRender& render, uint64_t index, float minVoltage,
                    float maxVoltage, const WaveformGeometry& geometry)
{
    WaveformPixel pixel = render.GetPixel(index);
    AccumulateWaveformPixel(pixel, minVoltage, maxVoltage, geometry.mRailMin, geometry.mRailMax);
    render.SetPixel(index, pixel);
}

// A position on the samples of one waveform that steps forward cheaply and
// searches the chunks only when it jumps.
class SampleCursor {
public:
    // Keeps a reference, so the waveform must outlive the cursor.
    explicit SampleCursor(const WaveformIterator& waveform) : mWaveform(waveform) {}

    // Places the cursor on `sample`; false when the waveform does not hold it.
    bool MoveTo(int64_t sample)
    {
        if (mPlaced && sample == mSample) {
            return true;
        }
        if (mPlaced && sample == mSample + 1) {
            ++mPosition;
            // mPosition has already moved here, so a gap or the end of the samples falls through
            // to the search.
            if (!mPosition.AtEnd() && mPosition.GetSampleNumber() == sample) {
                mSample = sample;
                return true;
            }
        }
        // Cleared before the search: after a failed one mPosition and mSample may no longer match,
        // and the next call must not step on from them.
        mPlaced = false;
        if (mWaveform.FindChunk(sample) == mWaveform.ChunksBegin().mReader->ChunkEnd()) {
            return false;
        }
        mPosition = mWaveform.SampleAt(sample);
        mSample = sample;
        mPlaced = true;
        return true;
    }

    [[nodiscard]] int16_t Code() const { return *mPosition; }

    // The code of the sample after the current one, when the waveform holds it.
    [[nodiscard]] std::optional<int16_t> NextCode() const
    {
        SampleIterator next = mPosition;
        ++next;
        // The number check catches a gap, where the next stored sample is not the next sample
        // number.
        if (next.AtEnd() || next.GetSampleNumber() != mSample + 1) {
            return std::nullopt;
        }
        return *next;
    }

private:
    const WaveformIterator& mWaveform;
    SampleIterator mPosition;
    int64_t mSample = 0;
    bool mPlaced = false;
};

// endSample must lie above startSample, which the caller has checked; a negative difference would
// become a huge size in reserve. The list ends at the first gap, because one start time and one
// rate can describe only consecutive samples.
WaveformSamplePoints ListSamples(const WaveformIterator& waveform, const WaveformGeometry& geometry,
                                 int64_t startSample, int64_t endSample)
{
    WaveformSamplePoints points;
    points.mSamplingConfig.mSampleRate = geometry.mSampling.mSampleRate;
    points.mSamplingConfig.mSampleZeroTime = TimeOfSample(geometry.mSampling, startSample);
    if (waveform.FindChunk(startSample) == waveform.ChunksBegin().mReader->ChunkEnd()) {
        return points;
    }
    // The list never holds more than the waveform, whatever the view.
    const int64_t held = geometry.mSamples.mEnd - startSample;
    points.mValueList.reserve(static_cast<size_t>(std::min(endSample - startSample, held)));
    SampleIterator position = waveform.SampleAt(startSample);
    for (int64_t sample = startSample;
         sample < endSample && !position.AtEnd() && position.GetSampleNumber() == sample;
         ++sample, ++position) {
        points.mValueList.push_back(geometry.Voltage(*position));
    }
    return points;
}

bool IsZeroTime(const GraphTime& time)
{
    return time.mUnixTimeMilliseconds == 0 && time.mFractionalMilliseconds == 0.0;
}

// Draws one waveform with the renderer its samples per pixel call for.
void DrawWaveform(const WaveformRenderView& view, PackedWaveformRender& render,
                  const WaveformIterator& waveform)
{
    const double rate = waveform.GetSamplingConfiguration().mSampleRate;
    if (!(std::isfinite(rate) && rate > 0.0)) {
        VARNEL_LOG_ERROR(Loggers::rendering, "waveform {} has an unusable sample rate {}",
                         waveform.GetWaveformId(), rate);
        return;
    }
    // At 1,000,000 samples per second, 2 us per pixel is 2 samples per pixel and goes to the
    // statistics; 0.1 us is 0.1 and is interpolated with its samples listed. Exactly 1.0 still
    // interpolates, and listing starts at five pixels per sample.
    const double samplesPerPx = rate * view.mSecondsPerPx;
    if (samplesPerPx > 1.0) {
        RenderWaveformStats(view, render, waveform);
    } else {
        RenderWaveformSamples(view, render, waveform, samplesPerPx <= 0.2);
    }
}

// The voltages of a waveform's ADC code range, kept only when finite.
void SetRails(PackedWaveformRender& render, const WaveformIterator& waveform)
{
    // The epsilon is the voltage step of one code: codes 0 to 1000 across -5 V to 5 V give 10 /
    // 1000 = 0.01. Equal codes give 0 / 0, a NaN that leaves the member alone. Only RenderScope
    // calls this, so a time render keeps the members' defaults.
    const PackedWaveformData& first = *waveform.ChunksBegin();
    const float railMin = static_cast<float>(first.mTransform.Apply(first.mProducerValue[0]));
    const float railMax = static_cast<float>(first.mTransform.Apply(first.mProducerValue[1]));
    const double codeSpan =
        static_cast<double>(first.mProducerValue[1]) - static_cast<double>(first.mProducerValue[0]);
    const auto epsilon = static_cast<float>(static_cast<double>(railMax - railMin) / codeSpan);
    // Stored data with a code range or transform that yields no finite voltage
    // leaves the member as it was: the render's JSON form carries only finite
    // numbers.
    if (std::isfinite(railMin)) {
        render.mRailMinVoltage = railMin;
    }
    if (std::isfinite(railMax)) {
        render.mRailMaxVoltage = railMax;
    }
    if (std::isfinite(epsilon)) {
        render.mEpsilonVoltage = epsilon;
    }
}

// Walks from the newest waveform to older ones and stops at the first id that is not found.
// SetRails runs for each waveform reached, drawn or not, so a later one's finite values replace
// those of the one before.
void RenderScope(const WaveformRenderRequest& request, const WaveformScopeConfig& scope,
                 WaveformDataCollection::Reader& reader, PackedWaveformRender& render)
{
    render.mDataAvailableToLeft = false;
    render.mDataAvailableToRight = false;
    if (scope.mMaxWaveformCount < 1) {
        return;
    }
    const uint64_t firstId = scope.mWaveformId;
    const auto count = static_cast<uint64_t>(scope.mMaxWaveformCount);
    // First id 5 with a count of 3 gives last id 3, so 5, 4 and 3 are visited; first id 2 with a
    // count of 5 is held at 0.
    const uint64_t lastId = firstId < count ? 0 : firstId - count + 1;
    VARNEL_ASSERT(firstId >= lastId, "first_waveform_id >= last_waveform_id");

    WaveformRenderView view{request.mWidthPx, request.mLeftEdgeTime, request.mSecondsPerPx};
    double triggerOffsetSeconds = 0.0;
    // There is no loop condition because id is unsigned and id >= 0 would always hold. The test
    // against lastId at the end returns before the decrement could wrap below 0.
    for (uint64_t id = firstId;; --id) {
        const WaveformIterator waveform = reader.FindWaveformById(id);
        if (waveform == reader.WaveformEnd()) {
            return;
        }
        const SamplingConfiguration sampling = waveform.GetSamplingConfiguration();
        const GraphTime endTime = TimeOfSample(sampling, waveform.GetSampleInterval().mEnd);
        if (!IsZeroTime(scope.mOldestWaveformTime) && endTime <= scope.mOldestWaveformTime) {
            return;
        }
        SetRails(render, waveform);
        const int64_t triggerSample = waveform.ChunksBegin()->mTriggerSample;
        const GraphTime triggerTime = TimeOfSample(sampling, triggerSample);
        bool draw = true;
        if (id == firstId) {
            // If the newest trigger lies 0.3 s right of the left edge, each older view starts 0.3
            // s before its own trigger, so the triggers share a pixel column. The offset has to be
            // set on this first pass, before the later ones use it.
            triggerOffsetSeconds = triggerTime - request.mLeftEdgeTime;
        } else if (triggerSample == 0) {
            // An older waveform with trigger sample 0 is passed over but still uses up one of the
            // counted ids; the first waveform is drawn whatever its trigger sample.
            draw = false;
        } else {
            view.mLeftEdgeTime = triggerTime - triggerOffsetSeconds;
        }
        if (draw) {
            DrawWaveform(view, render, waveform);
        }
        if (id == lastId) {
            return;
        }
    }
}

void RenderTime(const WaveformRenderRequest& request, WaveformDataCollection::Reader& reader,
                PackedWaveformRender& render)
{
    const WaveformRenderView view{request.mWidthPx, request.mLeftEdgeTime, request.mSecondsPerPx};
    const GraphTime viewEnd =
        request.mLeftEdgeTime + static_cast<double>(request.mWidthPx) * request.mSecondsPerPx;
    const auto [first, last] = reader.FindWaveform({request.mLeftEdgeTime, viewEnd});

    // A reader without chunks has no data on either side.
    if (reader.ChunkBegin() != reader.ChunkEnd()) {
        const GraphTime dataBegin = reader.ChunkBegin()->GetGraphInterval().mBegin;
        const GraphTime dataEnd = (reader.ChunkEnd() - 1)->GetGraphInterval().mEnd;
        render.mDataAvailableToLeft = dataBegin < request.mLeftEdgeTime;
        // std::max keeps the interval from running backwards when the data ends before the view
        // does.
        const auto right = reader.FindWaveform({viewEnd, std::max(viewEnd, dataEnd)});
        render.mDataAvailableToRight =
            right.first != right.second &&
            !(request.mMaxWaveformId.has_value() &&
              right.first.GetWaveformId() > *request.mMaxWaveformId);
    }

    for (WaveformIterator waveform = first; waveform != last; ++waveform) {
        // Stopping here relies on ids rising along the iteration: everything after the first id
        // above the limit is passed over.
        if (request.mMaxWaveformId.has_value() && waveform.GetWaveformId() > *request.mMaxWaveformId) {
            break;
        }
        DrawWaveform(view, render, waveform);
    }
}

} // namespace

// An untouched pixel given -1 to 2 V with rails -5 and 5 takes all four values. A second drawing
// of 0 to 3 V with rails -10 and 10 leaves -1 to 3 V and both rails unknown, and a later drawing
// does not bring them back.
void AccumulateWaveformPixel(WaveformPixel& pixel, float minVoltage, float maxVoltage,
                             float railMin, float railMax)
{
    // Read before the minimum is overwritten, since both rail lines below depend on it.
    const bool wasEmpty = pixel.mMinVoltage == kUntouchedPixelValue;
    pixel.mMinVoltage = std::min(pixel.mMinVoltage, minVoltage);
    pixel.mMaxVoltage = pixel.mMaxVoltage > kUnsetMaximumThreshold
                            ? maxVoltage
                            : std::max(pixel.mMaxVoltage, maxVoltage);
    pixel.mRailMinVoltage = wasEmpty || pixel.mRailMinVoltage == railMin ? railMin : kRailMinUnknown;
    pixel.mRailMaxVoltage = wasEmpty || pixel.mRailMaxVoltage == railMax ? railMax : kRailMaxUnknown;
}

void RenderWaveformStats(const WaveformRenderView& view, PackedWaveformRender& render,
                         const WaveformIterator& waveform)
{
    VARNEL_ASSERT(render.mWidthPx == view.mWidthPx);
    if (waveform.ChunksBegin() == waveform.ChunksEnd()) {
        return;
    }
    const WaveformGeometry geometry = ReadGeometry(waveform);
    const GraphTime& left = view.mLeftEdgeTime;
    const double secondsPerPx = view.mSecondsPerPx;
    const GraphTime viewEnd = left + static_cast<double>(view.mWidthPx) * secondsPerPx;
    const PixelSpan pixels = CandidatePixels(view, geometry, viewEnd);

    // The left edge of the pixel column that holds the first sample. The
    // division that placed the first pixel may round up onto the next pixel
    // boundary where the exact remainder is a whole pixel short of it: the
    // first sample then lies on that boundary, and starting a pixel earlier
    // would draw every column one pixel to the right.
    GraphTime start = left;
    if (geometry.mBegin > left) {
        const double offset = geometry.mBegin - left;
        const double remainder = std::fmod(offset, secondsPerPx);
        // With 0.1 s pixels and an offset of 1.0 s, the division gives 10 but fmod leaves just
        // under 0.1; 10 * 0.1 >= 1.0 - 0.1 + 0.05 holds, so start is the first sample's time. An
        // offset of 0.25 s gives mFirst 2 and remainder 0.05, and start moves back to 0.2 s.
        const bool onBoundary =
            remainder < kDoubleEpsilon ||
            static_cast<double>(pixels.mFirst) * secondsPerPx >= offset - remainder + 0.5 * secondsPerPx;
        start = onBoundary ? geometry.mBegin : geometry.mBegin - remainder;
    }
    const GraphTime renderEnd = geometry.mEnd < viewEnd ? geometry.mEnd : viewEnd;

    if (pixels.mFirst >= pixels.mEnd) {
        // A view that misses the waveform returns silently; an empty span despite overlapping
        // times is logged.
        if (left > geometry.mEnd || viewEnd < geometry.mBegin) {
            return;
        }
        VARNEL_LOG_ERROR(Loggers::rendering, "empty pixel range for render");
        return;
    }

    const uint64_t count =
        ClampedCeil((geometry.mEnd - start) / secondsPerPx, pixels.mEnd - pixels.mFirst);
    if (count > 0) {
        const std::vector<AnalogStats> stats = waveform.GetStatsOverTime(start, count, secondsPerPx);
        if (stats.empty()) {
            VARNEL_LOG_ERROR(Loggers::rendering, "empty stats in waveform render");
            return;
        }
        uint64_t pixel = pixels.mFirst;
        // stats[j] belongs to pixel mFirst + j because start is the left edge of column mFirst.
        // Both bounds are tested, so a list longer than the span cannot write past it.
        for (size_t j = 0; j < stats.size() && pixel < pixels.mEnd; ++j, ++pixel) {
            if (stats[j].IsEmpty()) {
                continue;
            }
            MergeIntoPixel(render, pixel, geometry.Voltage(stats[j].mMin),
                           geometry.Voltage(stats[j].mMax), geometry);
        }
        return;
    }

    // The waveform ends where its first column starts: draw its samples in
    // that column, held to the samples it stores.
    const double rate = geometry.mSampling.mSampleRate;
    const GraphTime& zero = geometry.mSampling.mSampleZeroTime;
    int64_t startSample = ToSampleNumber(std::floor(rate * ((start - zero) + kTimeToleranceSeconds)));
    int64_t endSample = ToSampleNumber(std::ceil(rate * ((renderEnd - zero) - kTimeToleranceSeconds)));
    // The tolerance and the rounding can carry the numbers past the stored range, so they are held
    // to it before GetStats.
    startSample = std::max(startSample, geometry.mSamples.mBegin);
    endSample = std::min(endSample, geometry.mSamples.mEnd);
    if (startSample >= endSample) {
        VARNEL_LOG_ERROR(Loggers::rendering, "sample interval empty in waveform render (from {} to {})",
                         startSample, endSample);
        return;
    }
    const AnalogStats stats = waveform.GetStats({startSample, endSample});
    if (!stats.IsEmpty()) {
        MergeIntoPixel(render, pixels.mFirst, geometry.Voltage(stats.mMin),
                       geometry.Voltage(stats.mMax), geometry);
    }
}

void RenderWaveformSamples(const WaveformRenderView& view, PackedWaveformRender& render,
                           const WaveformIterator& waveform, bool emitSamplePoints)
{
    VARNEL_ASSERT(render.mWidthPx == view.mWidthPx);
    if (waveform.ChunksBegin() == waveform.ChunksEnd()) {
        return;
    }
    const WaveformGeometry geometry = ReadGeometry(waveform);
    const GraphTime& left = view.mLeftEdgeTime;
    const double secondsPerPx = view.mSecondsPerPx;
    const GraphTime viewEnd = left + static_cast<double>(view.mWidthPx) * secondsPerPx;
    const PixelSpan pixels = CandidatePixels(view, geometry, viewEnd);
    const double rate = geometry.mSampling.mSampleRate;
    const GraphTime& zero = geometry.mSampling.mSampleZeroTime;

    // These sample bounds decide whether anything is drawn and what ListSamples lists; the pixel
    // loop works from its own positions.
    const double leftSample = std::floor(((left - zero) + kTimeToleranceSeconds) * rate);
    const double viewEndSample = std::ceil(((viewEnd - zero) - kTimeToleranceSeconds) * rate);
    const int64_t startSample = geometry.mBegin > left
                                    ? geometry.mSamples.mBegin
                                    : std::max<int64_t>(0, ToSampleNumber(leftSample));
    const int64_t endSample = geometry.mEnd < viewEnd
                                  ? geometry.mSamples.mEnd
                                  : std::max<int64_t>(0, ToSampleNumber(viewEndSample));
    if (startSample >= endSample || geometry.mSamples.Length() <= 0) {
        return;
    }

    // A lone sample has no neighbour to interpolate towards, so its voltage fills every candidate
    // pixel.
    if (geometry.mSamples.Length() == 1) {
        const float voltage = geometry.Voltage(*waveform.SamplesBegin());
        for (uint64_t pixel = pixels.mFirst; pixel < pixels.mEnd; ++pixel) {
            MergeIntoPixel(render, pixel, voltage, voltage, geometry);
        }
        return;
    }

    const double samplesPerPx = secondsPerPx * rate;
    const double leftPosition = (left - zero) * rate;
    SampleCursor cursor(waveform);
    for (uint64_t pixel = pixels.mFirst; pixel < pixels.mEnd; ++pixel) {
        // Worked out from the pixel index each time, so rounding errors do not add up across the
        // width. Position 12.25 splits into sample 12 and fraction 0.25; voltages 1 and 2 then
        // give 1.25.
        const double position = static_cast<double>(pixel) * samplesPerPx + leftPosition;
        double whole = 0.0;
        const double fraction = std::modf(position, &whole);
        if (!cursor.MoveTo(ToSampleNumber(whole))) {
            // The loop goes on because later pixels may still fall on stored samples, as after a
            // gap.
            continue;
        }
        const std::optional<int16_t> nextCode = cursor.NextCode();
        // Without a direct successor there is nothing to interpolate towards. Drawing stops, but
        // the sample list below is still made.
        if (!nextCode.has_value()) {
            break;
        }
        const float a = geometry.Voltage(cursor.Code());
        const float b = geometry.Voltage(*nextCode);
        const auto value = static_cast<float>((1.0 - fraction) * static_cast<double>(a) +
                                              fraction * static_cast<double>(b));
        // The pixel reaches past the next sample, so that sample's voltage joins the range.
        // Fraction 0.75 plus 0.5 samples per pixel gives 1.25; between 0 V and 4 V the pixel then
        // spans 3 V to 4 V. DrawWaveform comes here with at most one sample per pixel, so a second
        // later sample cannot fall inside.
        if (fraction + samplesPerPx > 1.0) {
            MergeIntoPixel(render, pixel, std::min(b, value), std::max(b, value), geometry);
        } else {
            MergeIntoPixel(render, pixel, value, value, geometry);
        }
    }

    if (emitSamplePoints) {
        render.mSamplePoints.push_back(ListSamples(waveform, geometry, startSample, endSample));
    }
}

std::shared_ptr<WaveformRenderResult> ExecuteWaveformRender(const WaveformRenderRequest& request,
                                                            WaveformDataCollection::Reader& reader)
{
    auto result = std::make_shared<WaveformRenderResult>();
    result->mId = request.mId;
    // Checked before the buffer is made, which at 65536 pixels takes 8 + 16 * 65536 = 1048584
    // bytes. The negated test refuses NaN too, and a refused result still carries the id.
    if (request.mWidthPx > kMaxWaveformRenderWidthPx ||
        !(std::isfinite(request.mSecondsPerPx) && request.mSecondsPerPx > 0.0)) {
        VARNEL_LOG_ERROR(Loggers::rendering,
                         "waveform render {} refused: {} px at {} seconds per pixel", request.mId,
                         request.mWidthPx, request.mSecondsPerPx);
        return result;
    }
    result->mRender = std::make_shared<PackedWaveformRender>(request.mWidthPx);
    // The scope path does not read mMaxWaveformId; its range of ids comes from the scope
    // configuration alone.
    if (request.mScopeConfig.has_value()) {
        RenderScope(request, *request.mScopeConfig, reader, *result->mRender);
    } else {
        RenderTime(request, reader, *result->mRender);
    }
    return result;
}

} // namespace Varnel::Graph
