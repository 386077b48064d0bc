/*
 * Builds one rendered frame record from fixed formulas, so tests and measurements get a realistic
 * load without running a render. MakeCompleteFrame fills the frame's own members first, then calls
 * one helper per digital, analog, waveform, analyzer and measurement entry and one for the trigger
 * summary. The helpers share only kLeftEdge and their arguments; no clock or random source is
 * read, so a change to any formula changes the record for each caller.
 */
#include "rendering_manager_node_testing/frame_samples.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <utility>

namespace Varnel::Testing {

namespace {

using namespace Varnel::Graph;

// The points in time below are offsets from this one, in seconds, which keeps the intervals of
// different parts of the frame comparable.
const GraphTime kLeftEdge(1'700'000'000'000, 0.125);

std::shared_ptr<DigitalRenderData> MakeDigital(uint64_t renderId, uint32_t channel,
                                               uint32_t widthPx) {
    auto render = std::make_shared<DigitalRenderData>();
    render->mId = renderId;
    // Cycles through 0, 1 and 2, so neighbouring channels do not all start on the same pixel.
    render->mStartingPx = static_cast<int32_t>(channel % 3);
    render->mPreviousTransitionTime = kLeftEdge - 0.001 * (channel + 1);
    render->mNextTransitionTime = kLeftEdge + 1.5;
    render->mMissingDataCountAcrossAllData = channel;
    // Runs of low and high with a transition pixel between them.
    uint32_t pixel = 0;
    // Lengths go through 1 to 9 in a scattered order, since 7 and 9 share no factor. For channel 0
    // and a width of 10 the runs are 1 and 8 pixels long, the count goes 2, 11 and the loop ends
    // with four primitives. The last run is not cut, so the total may pass the width by up to 9
    // pixels; a width of zero gives none.
    for (uint32_t run = 0; pixel < widthPx; ++run) {
        const auto length = static_cast<int32_t>(1 + (run * 7 + channel) % 9);
        render->mDigitalPrimitives.push_back({run % 2 == 0 ? 1 : 2, length});
        render->mDigitalPrimitives.push_back({3, 1});
        pixel += static_cast<uint32_t>(length) + 1;
    }
    return render;
}

std::shared_ptr<AnalogRenderData> MakeAnalog(uint64_t renderId, uint32_t channel,
                                             uint32_t widthPx) {
    auto render = std::make_shared<AnalogRenderData>();
    render->mId = renderId;
    // Two points per pixel: a line strip of a slow sine.
    for (uint32_t pixel = 0; pixel < widthPx; ++pixel) {
        for (uint32_t half = 0; half < 2; ++half) {
            // The two halves give x and x + 0.5, so a strip holds twice as many points as the
            // width has pixels.
            const float x = static_cast<float>(pixel) + 0.5F * static_cast<float>(half);
            const float y = 2048.0F + 1500.0F * std::sin(0.01F * x + static_cast<float>(channel));
            render->mLineStrip.push_back({x, y});
        }
    }
    // The bounds of the sine, 2048 - 1500 and 2048 + 1500. They are not taken from the points, so
    // they must be changed together with the formula for y.
    render->mMin = 548.0F;
    render->mMax = 3548.0F;
    return render;
}

std::shared_ptr<WaveformRenderResult> MakeWaveform(uint64_t renderId, uint32_t channel,
                                                   uint32_t widthPx) {
    auto result = std::make_shared<WaveformRenderResult>();
    result->mId = static_cast<int32_t>(renderId);
    auto render = std::make_shared<PackedWaveformRender>(widthPx);
    for (uint32_t pixel = 0; pixel < widthPx; ++pixel) {
        // The channel shifts the curve sideways: pixel 0 of channel 1 equals pixel 1 of channel 0.
        // With 0.05 on either side the values stay within 1.05 of zero, well inside the rails of
        // 5.
        const float centre = std::sin(0.02F * static_cast<float>(pixel + channel));
        render->SetPixel(pixel, WaveformPixel{centre - 0.05F, centre + 0.05F, -5.0F, 5.0F});
    }
    render->mRailMinVoltage = -5.0F;
    render->mRailMaxVoltage = 5.0F;
    render->mEpsilonVoltage = 0.001F;
    render->mDataAvailableToLeft = true;
    result->mRender = std::move(render);
    return result;
}

std::shared_ptr<const AnalyzerRenderResultData> MakeAnalyzer(uint64_t renderId, uint32_t bubbles) {
    auto result = std::make_shared<AnalyzerRenderResultData>();
    result->mId = renderId;
    auto& channelBubbles = result->mResult.mProtocolBubbles[0];
    for (uint32_t i = 0; i < bubbles; ++i) {
        AnalyzerRender::Render::SingleBubble bubble;
        bubble.mFrameId = i;
        // Each bubble covers 3 pixels of a step of 4. The last of 500 bubbles gets 1996 to 1999,
        // which just fits the default width of 2000; the width is not passed in, so the two
        // defaults belong together.
        bubble.mPixelInterval = PixelInterval{static_cast<int64_t>(i) * 4,
                                              static_cast<int64_t>(i) * 4 + 3};
        bubble.mGraphInterval = GraphInterval{kLeftEdge + 1e-6 * i, kLeftEdge + 1e-6 * (i + 0.75)};
        // The texts go from longest to shortest. Bubble 27 gives the letter B, so its texts are
        // 0x42, then B in quotes, then B alone.
        const char letter = static_cast<char>('A' + i % 26);
        bubble.mDisplayText = {fmt::format("0x{:02X}", static_cast<unsigned>(letter)),
                               fmt::format("'{}'", letter), std::string(1, letter)};
        channelBubbles.emplace_back(std::move(bubble));
    }
    // The neighbours lie outside the frame's 2 ms view: the previous one ends half a second before
    // it, the next one starts 2 s after the left edge.
    result->mResult.mPreviousFrame =
        AnalyzerRender::FrameReference{0, GraphInterval{kLeftEdge - 1.0, kLeftEdge - 0.5}};
    result->mResult.mNextFrame =
        AnalyzerRender::FrameReference{bubbles, GraphInterval{kLeftEdge + 2.0, kLeftEdge + 2.5}};
    result->mResult.mMarkers[0] = AnalyzerRender::Markers{
        {AnalyzerRender::Marker{0, 10, AnalyzerRender::MarkerType::Start},
         AnalyzerRender::Marker{1, 30, AnalyzerRender::MarkerType::Stop}}};
    return result;
}

std::shared_ptr<TriggerSummaryResult> MakeTriggerSummary(uint64_t renderId, uint32_t triggers) {
    auto result = std::make_shared<TriggerSummaryResult>();
    result->mId = static_cast<int32_t>(renderId);
    result->mSummary.mReachedTriggerLimit = triggers >= 999;
    for (uint32_t i = 0; i < triggers; ++i) {
        TriggerSummaryEntry entry;
        entry.mTriggerId = 1000 + i;
        entry.mTriggerTime = kLeftEdge + 0.001 * i;
        // Entries 4, 9, 14 and so on get a status in place of a data interval, so both forms
        // occur; of 999 entries 199 are of this kind. The other intervals are 0.4 ms long at a
        // spacing of 1 ms and never overlap.
        if (i % 5 != 4) {
            entry.mDataInterval =
                GraphInterval{entry.mTriggerTime - 0.0002, entry.mTriggerTime + 0.0002};
        } else {
            entry.mStatus = TriggerSummaryStatus::WaveformUnavailable;
        }
        result->mSummary.mTriggers.push_back(std::move(entry));
    }
    return result;
}

// Only the id and the frequency depend on the index. The two outcomes hold a number and a time
// difference, so both kinds are present.
MeasurementResult MakeMeasurement(uint32_t index) {
    MeasurementResult result;
    result.mId = index;
    result.mExecutionTimeSeconds = 0.0125;
    result.mWaveformTriggerTime = kLeftEdge + 0.5;
    result.mMeasureResults.push_back({"frequency", MeasureOutcome(1e6 + index)});
    result.mMeasureResults.push_back({"period", MeasureOutcome(GraphTimeDelta{0, 0.001})});
    result.mAnnotationResults.push_back(
        {"level", {AnnotationValue(HorizontalRuleAnnotation{1.65})}});
    return result;
}

} // namespace

std::shared_ptr<RenderedFrameData> MakeCompleteFrame(const FrameSampleSize& size) {
    constexpr uint64_t kRenderId = 42;
    auto frame = std::make_shared<RenderedFrameData>();
    frame->mId = kRenderId;
    frame->mViewState = RenderViewState{kLeftEdge, 0.002, size.mWidthPx};
    // Derived from the view state, which therefore has to be set first.
    frame->mInterval = GraphInterval{kLeftEdge, kLeftEdge + frame->mViewState.mTimeScaleSeconds};
    frame->mTriggerOffset = GraphTimeDelta{-3, -0.25};
    frame->mFollowViewMode = FollowViewMode::Disabled;
    frame->mDisplayableInterval = GraphInterval{kLeftEdge - 10.0, kLeftEdge + 10.0};
    frame->mActiveAnimation = ActiveAnimation{7, 0.5, frame->mViewState};
    frame->mCurrentTrigger =
        TriggerInfo{kLeftEdge + 0.001, TriggerInfoType::Real, 11, 2, 1500};
    frame->mImplicitTrigger =
        TriggerInfo{kLeftEdge + 0.0015, TriggerInfoType::Timeout, std::nullopt, std::nullopt, 1501};
    // 1998 is the id of the last summary entry at the default of 999 triggers (1000 + 998). It is
    // fixed and does not follow size.mTriggers.
    frame->mMaxTrigger = MaxTriggerInfo{1998, 2, true};
    frame->mHasNextTrigger = true;
    frame->mHasPreviousTrigger = true;
    frame->mHasPreviousMultiStep = true;
    frame->mHasNextMultiStep = false;
    // Marks the record as a complete frame, the property WaitForCompleteFrame looks for.
    frame->mDeltaFrame = false;
    frame->mDataViewState = frame->mViewState;
    frame->mTriggeringFrameStartEvent = 900;
    frame->mPinnedTriggerId = 1500;
    for (uint32_t channel = 0; channel < size.mDigitalChannels; ++channel) {
        frame->mDigitalRenderers[fmt::format("digital-{}", channel)] =
            MakeDigital(kRenderId, channel, size.mWidthPx);
    }
    for (uint32_t channel = 0; channel < size.mAnalogChannels; ++channel) {
        frame->mAnalogRenderers[fmt::format("analog-{}", channel)] =
            MakeAnalog(kRenderId, channel, size.mWidthPx);
    }
    frame->mTriggerSummary = MakeTriggerSummary(kRenderId, size.mTriggers);
    for (uint32_t channel = 0; channel < size.mWaveformChannels; ++channel) {
        frame->mWaveformRenderers[fmt::format("waveform-{}", channel)] =
            MakeWaveform(kRenderId, channel, size.mWidthPx);
    }
    // The analyzer index is only the map key, so the results under all keys have equal content.
    for (uint32_t analyzer = 0; analyzer < size.mAnalyzers; ++analyzer) {
        frame->mAnalyzerRenderers[analyzer] = MakeAnalyzer(kRenderId, size.mBubblesPerAnalyzer);
    }
    for (uint32_t i = 0; i < size.mMeasurementResults; ++i) {
        frame->mMeasurementResults.push_back(MakeMeasurement(i));
    }
    return frame;
}

} // namespace Varnel::Testing
