/*
 * Computes what a viewer draws for one request: protocol bubbles and markers per channel, and the
 * frames next to the visible window. The window is turned from time into sample numbers, which
 * drive the searches for frames and markers, and what is found is turned back into pixels and
 * times. Channels that were not analyzed get no entry. Bubble texts pass through string storage
 * inside the results object, so a render needs that object to itself. Callers test
 * IsRenderRequestDrawable first, as the render does not repeat its checks.
 */
#include "analyzer_node/render_requests.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

using AnalyzerRender::Render;

// Highest marker value that ToMarkerType passes through; larger ones are drawn as Dot.
constexpr int32_t kLastMarkerType = static_cast<int32_t>(AnalyzerRender::MarkerType::Zero);

// Radixes are converted by number, so the values of both request enumerations have to line up with
// DisplayBase. Zero up to and including AsciiHex pass; -1 or AsciiHex + 1 throws before the cast
// could make an undeclared value.
DisplayBase DisplayBaseOfRadix(int32_t radix)
{
    if (radix < 0 || radix > static_cast<int32_t>(DisplayBase::AsciiHex)) {
        throw std::invalid_argument("Invalid display radix");
    }
    return static_cast<DisplayBase>(radix);
}

// The result is negative for times before sample zero; RenderMarkers deals with that before it
// goes to unsigned numbers.
int64_t TimeToSample(const GraphTime& time, const SamplingConfiguration& sampling)
{
    return GraphTimeToSampleNumber(time, sampling.mSampleZeroTime, sampling.mSampleRate);
}

GraphTime SampleToTime(int64_t sample, const SamplingConfiguration& sampling)
{
    // Sample 500 at a rate of 1,000,000 gives 500 / 1,000,000 * 1000 = 0.5 ms after sample zero.
    // The cast keeps the fraction.
    return sampling.mSampleZeroTime.AddMilliseconds(static_cast<double>(sample) / sampling.mSampleRate * 1000.0);
}

// A frame spans from its starting to its (inclusive) ending sample's time.
GraphInterval FrameInterval(const Frame& frame, const SamplingConfiguration& sampling)
{
    // At a rate of 1,000,000, samples 100 to 199 give 0.100 ms to 0.199 ms. A frame that starts
    // and ends on the same sample has zero length.
    return GraphInterval{SampleToTime(frame.mStartingSampleInclusive, sampling),
                         SampleToTime(frame.mEndingSampleInclusive, sampling)};
}

::Channel DigitalChannel(uint32_t index)
{
    // Lookups are on digital channels only: request channel 3 becomes Channel(0, 3, Digital).
    return ::Channel(0, index, ChannelDataType::Digital);
}

AnalyzerRender::MarkerType ToMarkerType(MarkerType type)
{
    const auto value = static_cast<int32_t>(type);
    return value <= kLastMarkerType ? static_cast<AnalyzerRender::MarkerType>(value) : AnalyzerRender::MarkerType::Dot;
}

bool IsPositiveFinite(double value)
{
    // Infinity would pass the comparison alone; NaN fails both tests.
    return std::isfinite(value) && value > 0.0;
}

std::map<uint64_t, std::vector<Render::Bubble>> RenderProtocolBubbles(const AnalyzerRenderRequestData& request,
                                                                      AnalyzerResults& results,
                                                                      const SamplingConfiguration& sampling,
                                                                      const ChannelAnalyzedFn& channelAnalyzed,
                                                                      const GraphInterval& window,
                                                                      const LegacyFrameReader& reader)
{
    std::map<uint64_t, std::vector<Render::Bubble>> bubbles;
    // Converted before the early return, so a bad radix throws even when no frame is in view.
    const DisplayBase base = ConvertDisplayRadix(request.mDisplayRadix);
    // Frames are not tied to a channel, so one search serves every requested channel.
    const auto range =
        SortedLegacyFramesOverlapping(reader, TimeToSample(window.mBegin, sampling), TimeToSample(window.mEnd, sampling));
    if (!range || request.mChannels.empty()) {
        return bubbles;
    }
    RenderConfig config;
    config.mInterval = window;
    config.mSecondsPerPx = request.mSecondsPerPx;
    config.mMaxPixelsBetweenMergeableFrames = request.mMaxPixelsBetweenMergeableFrames;
    config.mMaxPixelWidthForMergeableFrames = request.mMaxPixelWidthForMergeableFrames;
    for (const uint32_t index : request.mChannels) {
        if (!channelAnalyzed(index)) {
            continue;
        }
        const ::Channel channel = DigitalChannel(index);
        if (!results.DoBubblesAppearOnChannel(channel)) {
            continue;
        }
        // The range is half-open while the last frame is passed inclusive: a range of 5 to 9 is
        // passed as 5 and 8. The range must hold at least one frame, since subtracting from an end
        // of 0 would wrap around.
        bubbles[index] = Detail::GenerateBubblesForFrames(config, results, reader, sampling, request.mWidthPx,
                                                          request.mMaxMultiBubbleStrings, channel, base,
                                                          range->mBegin, range->mEnd - 1);
    }
    return bubbles;
}

std::map<uint64_t, Render::MarkerAnswer> RenderMarkers(const AnalyzerRenderRequestData& request,
                                                       AnalyzerResults& results,
                                                       const ChannelAnalyzedFn& channelAnalyzed, int64_t firstSample,
                                                       int64_t lastSample, const PixelSampleRanges& pixels)
{
    std::map<uint64_t, Render::MarkerAnswer> answers;
    // Markers sit at sample numbers from 0 on; a window before sample 0 has
    // none there.
    if (lastSample < 0) {
        return answers;
    }
    // A window from sample -50 to 200 is searched from 0 to 200; without the clamp, -50 would turn
    // into a huge unsigned number.
    const auto first = static_cast<uint64_t>(std::max<int64_t>(firstSample, 0));
    const auto last = static_cast<uint64_t>(lastSample);
    for (const uint32_t index : request.mChannels) {
        if (!channelAnalyzed(index)) {
            continue;
        }
        const ::Channel channel = DigitalChannel(index);
        uint64_t firstMarker = 0;
        uint64_t lastMarker = 0;
        if (!results.GetMarkersInRange(channel, first, last, firstMarker, lastMarker)) {
            continue;
        }
        // Both ids are inclusive, so the difference is one less than the count. With a limit of
        // 100, ids 0 to 99 differ by 99 and pass, while ids 0 to 100 differ by 100 and exceed it.
        // Testing here avoids reading a long run of markers just to drop it.
        if (lastMarker - firstMarker >= request.mMaximumMarkerResults) {
            answers[index] = AnalyzerRender::MaximumMarkerResultsExceeded{};
            continue;
        }
        AnalyzerRender::Markers markers;
        std::optional<int64_t> lastKeptX;
        for (uint64_t m = firstMarker; m <= lastMarker; ++m) {
            const Marker marker = results.GetMarker(channel, m);
            const int64_t x = PixelForSample(static_cast<int64_t>(marker.mSample), pixels);
            if (x < 0 || x >= static_cast<int64_t>(request.mWidthPx)) {
                continue;
            }
            // One pair that is too close empties the whole channel. With a minimum gap of 5,
            // markers at x 10 and 20 are kept, but one at 23 is only 3 away from 20, so all are
            // cleared and the rest is not read. Markers off the view take no part, as lastKeptX
            // moves only for kept ones.
            if (lastKeptX && x - *lastKeptX < request.mMinimumMarkerGap) {
                markers.mMarkers.clear();
                break;
            }
            markers.mMarkers.push_back(AnalyzerRender::Marker{m, x, ToMarkerType(marker.mType)});
            lastKeptX = x;
        }
        // The entry is stored even when it is empty, which tells a channel with markers too dense
        // to draw from one without an entry.
        answers[index] = std::move(markers);
    }
    return answers;
}

} // namespace

DisplayBase ConvertDisplayRadix(AnalyzerRenderRequestData::DisplayRadix radix)
{
    return DisplayBaseOfRadix(static_cast<int32_t>(radix));
}

DisplayBase ConvertDisplayRadix(LegacyAnalyzer::DisplayRadix radix)
{
    return DisplayBaseOfRadix(static_cast<int32_t>(radix));
}

// Each of these conditions is needed on its own: a width of 0, a scale of 0 or infinity, or a
// merge limit of 0 refuses the request.
bool IsRenderRequestDrawable(const AnalyzerRenderRequestData& request)
{
    return request.mWidthPx > 0 && IsPositiveFinite(request.mSecondsPerPx) &&
           request.mMaxPixelsBetweenMergeableFrames > 0 && request.mMaxPixelWidthForMergeableFrames > 0;
}

AnalyzerRender::Render RenderAnalyzerResults(const AnalyzerRenderRequestData& request, AnalyzerResults& results,
                                             const SamplingConfiguration& sampling,
                                             const ChannelAnalyzedFn& channelAnalyzed)
{
    Render render;
    const std::shared_ptr<LegacyAnalyzerDataCollection> frames = results.GetAnalyzerResultsData().GetFrames();
    // Without a frame collection the answer is an empty render, not an error.
    if (!frames) {
        return render;
    }
    const LegacyFrameReader reader(frames);
    // The width in time is pixels times seconds per pixel: 1000 px at 0.000001 s each make a
    // window of 1 ms.
    const GraphInterval window{
        request.mLeftEdgeTime,
        request.mLeftEdgeTime.AddMilliseconds(static_cast<double>(request.mWidthPx) * request.mSecondsPerPx * 1000.0)};
    const int64_t firstSample = TimeToSample(window.mBegin, sampling);
    const int64_t lastSample = TimeToSample(window.mEnd, sampling);
    const PixelSampleRanges pixels =
        SampleRangesForPixels(window.mBegin, request.mWidthPx, sampling, request.mSecondsPerPx);

    render.mProtocolBubbles = RenderProtocolBubbles(request, results, sampling, channelAnalyzed, window, reader);
    render.mMarkers = RenderMarkers(request, results, channelAnalyzed, firstSample, lastSample, pixels);
    // The neighbouring frames do not depend on the requested channels, so they are looked up even
    // for an empty channel list. Each stays unset if its search finds nothing.
    if (const auto previous = SortedLegacyFramesLastAtOrBefore(reader, firstSample)) {
        render.mPreviousFrame = AnalyzerRender::FrameReference{*previous, FrameInterval(reader[*previous], sampling)};
    }
    if (const auto next = SortedLegacyFramesFirstNotBefore(reader, lastSample)) {
        render.mNextFrame = AnalyzerRender::FrameReference{*next, FrameInterval(reader[*next], sampling)};
    }
    return render;
}

namespace Detail {

std::vector<std::string> GetResultStringsForFrame(AnalyzerResults& results, DisplayBase base, uint64_t frameIndex,
                                                  const ::Channel& channel)
{
    // The results object keeps the strings between calls. Clearing keeps texts of an earlier frame
    // out, and the list has to be read before the next frame is produced.
    results.ClearResultStrings();
    results.ProduceResultStrings(frameIndex, channel, base);
    return results.GetResultStrings();
}

// Supplies GenerateBubbles with three callbacks: one looks up a frame's time span, one finds the
// frames in a time window, and one stores a finished bubble. firstFrame and lastFrame are both
// inclusive. The callbacks refer to local variables, so they must not be kept after this call.
std::vector<Render::Bubble> GenerateBubblesForFrames(const RenderConfig& config, AnalyzerResults& results,
                                                     const LegacyFrameReader& reader,
                                                     const SamplingConfiguration& sampling, int64_t widthPx,
                                                     uint32_t maxMultiBubbleStrings, const ::Channel& channel,
                                                     DisplayBase base, uint64_t firstFrame, uint64_t lastFrame)
{
    std::vector<Render::Bubble> bubbles;
    const auto frameInterval = [&](uint64_t index) {
        // An index outside the reader makes its access throw.
        if (index < reader.GetFirstIndex() || index >= reader.GetLastIndex()) {
            // GetLastIndex is one past the last frame, so an index that is too low or too high is
            // moved to a place without a frame.
            index = reader.GetLastIndex();
        }
        return FrameInterval(reader[index], sampling);
    };
    const auto findFrames = [&](const GraphInterval& window, uint64_t& first, uint64_t& last) {
        const auto range = SortedLegacyFramesOverlapping(reader, TimeToSample(window.mBegin, sampling),
                                                         TimeToSample(window.mEnd, sampling));
        // On false, first and last keep their old values.
        if (!range) {
            return false;
        }
        first = range->mBegin;
        last = range->mEnd - 1;
        return true;
    };
    const auto emit = [&](uint64_t first, uint64_t last, const GraphInterval& interval) {
        const PixelInterval pixels = PixelRangeForInterval(interval, widthPx, config);
        // A bubble for one frame carries all of its strings; a merged one gets a single short text
        // per frame.
        if (first == last) {
            bubbles.emplace_back(
                Render::SingleBubble{first, pixels, interval, GetResultStringsForFrame(results, base, first, channel)});
            return;
        }
        // The id interval is half-open, so frames 4 to 9 are stored as 4 and 10.
        Render::MultiBubble bubble{AnalyzerRender::FrameIdInterval{first, last + 1}, pixels, interval, {}};
        // Frames 4 to 9 are six; with a limit of 3, only frames 4, 5 and 6 give a text.
        const uint64_t texts = std::min<uint64_t>(maxMultiBubbleStrings, last - first + 1);
        for (uint64_t k = 0; k < texts; ++k) {
            const std::vector<std::string> strings = GetResultStringsForFrame(results, base, first + k, channel);
            const auto shortest = std::min_element(strings.begin(), strings.end(),
                                                   [](const std::string& a, const std::string& b) {
                                                       return a.size() < b.size();
                                                   });
            // Of "0x41", "A" and "[A]" this takes "A"; on equal length the first one wins. A frame
            // without strings adds an empty text, so text k still belongs to frame first + k.
            bubble.mDisplayText.push_back(shortest == strings.end() ? std::string() : *shortest);
        }
        bubbles.emplace_back(std::move(bubble));
    };
    GenerateBubbles(config, firstFrame, lastFrame, emit, frameInterval, findFrames);
    return bubbles;
}

} // namespace Detail
} // namespace Varnel::Graph
