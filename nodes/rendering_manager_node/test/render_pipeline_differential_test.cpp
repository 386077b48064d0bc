#include "render_reference.h"

#include "rendering_manager_node_testing/render_pipeline_graph.h"

#include "rendering_manager_node/action_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::kPipelineCaptureStart;

const DataId kDigital("digital");
const DataId kAnalog("analog");
const SamplingConfiguration kDigitalSampling{1'000'000.0, kPipelineCaptureStart};
const SamplingConfiguration kAnalogSampling{100'000.0, kPipelineCaptureStart};

// One second of a digital channel (runs of 1 to 5,000 samples, log-uniform)
// and of an analog one (a random walk with spikes), seeded, written into the
// session before the first frame.
class RenderPipelineDifferentialTest : public ::testing::TestWithParam<uint64_t> {
protected:
    RenderPipelineDifferentialTest() : mRandom(GetParam())
    {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<int64_t> runs;
        int64_t total = 0;
        const auto samples = static_cast<int64_t>(kDigitalSampling.mSampleRate);
        while (total < samples) {
            const auto run = std::min<int64_t>(samples - total, std::llround(std::pow(5000.0, unit(mRandom))));
            runs.push_back(std::max<int64_t>(run, 1));
            total += runs.back();
        }
        {
            // Released before the next collection lookup: the session's
            // lookups take a channel's writer lock under their own.
            auto writer = mPipeline.Digital(kDigital)->GetWriter();
            writer.SetSamplingConfiguration(kDigitalSampling);
            (void)Testing::AppendRuns(writer, runs, Digital::BitState::Low);
        }
        mDigitalTruth = std::make_unique<Testing::DigitalTruth>(runs, 0, kDigitalSampling);

        std::uniform_int_distribution<int> step(-300, 300);
        std::uniform_int_distribution<int> spike(0, 499);
        std::uniform_int_distribution<int> anyCode(-32768, 32767);
        int value = 0;
        mCodes.resize(static_cast<size_t>(kAnalogSampling.mSampleRate));
        for (int16_t& code : mCodes) {
            value = std::clamp(value + step(mRandom), -20000, 20000);
            code = static_cast<int16_t>(spike(mRandom) == 0 ? anyCode(mRandom) : value);
        }
        auto analog = mPipeline.Analog(kAnalog);
        analog->SetSamplingConfiguration(kAnalogSampling);
        Testing::AppendCodes(*analog, mCodes, 7919);
    }

    std::mt19937_64 mRandom;
    Testing::RenderPipelineGraph mPipeline;
    std::unique_ptr<Testing::DigitalTruth> mDigitalTruth;
    std::vector<int16_t> mCodes;
};

// Random views (left edge from before the data to past its end, 1 to 10,000
// analog samples per column, CSS widths of 40 to 1,200 px at five pixel
// ratios) rendered through the graph: the digital primitives, startingPx and
// transition times, and the analog lines or line strip of each complete
// frame, equal a per-column computation from the written samples over the
// columns up to the renderable end.
TEST_P(RenderPipelineDifferentialTest, FrameResultsEqualPerPixelComputation)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double ratios[] = {1.0, 1.25, 1.5, 2.0, 3.0};
    FrameStartEvent event;
    event.mFrameConfiguration.mDigitalChannelsToRender = {kDigital};
    event.mFrameConfiguration.mAnalogChannelsToRender = {kAnalog};
    const GraphInterval available = mPipeline.Analog(kAnalog)->GetReader().GetGraphInterval();
    int dataEndInView = 0;
    for (int view = 0; view < 40; ++view) {
        event.mCSSPixelWidth = std::floor(40.0 + unit(mRandom) * 1160.0);
        event.mPhysicalPixelRatio = ratios[static_cast<size_t>(unit(mRandom) * 5.0)];
        const double columns = event.mCSSPixelWidth * event.mPhysicalPixelRatio;
        const double timeScale =
            std::min(2.0, columns / kAnalogSampling.mSampleRate * std::pow(1e4, unit(mRandom)) * 1.0001);
        // From 0.3 view widths before the data to its end lying 0.9 view
        // widths into the view.
        const double left = -0.3 * timeScale + unit(mRandom) * (1.0 - 0.6 * timeScale);
        SetRenderViewState action;
        action.mLeftEdge = LeftEdgeTime{kPipelineCaptureStart + left};
        action.mTimeScaleSeconds = timeScale;
        SCOPED_TRACE(::testing::Message() << "view " << view << ": left " << left << " s, " << timeScale << " s over "
                                          << event.mCSSPixelWidth << " px x " << event.mPhysicalPixelRatio);

        const size_t seen = mPipeline.FrameCount();
        mPipeline.PushAction(std::make_shared<SetRenderViewState>(action));
        (void)mPipeline.StartFrame(event);
        const auto frame = mPipeline.WaitForCompleteFrame(seen);
        ASSERT_NE(frame, nullptr) << "no complete frame";
        ASSERT_TRUE(frame->mDataViewState.has_value());
        const RenderViewState& rendered = *frame->mDataViewState;
        ASSERT_EQ(rendered.mLeftEdgeTime, kPipelineCaptureStart + left);
        ASSERT_EQ(rendered.mTimeScaleSeconds, timeScale);
        dataEndInView += left + timeScale > 1.0 ? 1 : 0;

        const Testing::ReferenceView reference =
            Testing::ReferenceViewOf(rendered.mLeftEdgeTime, rendered.mTimeScaleSeconds, rendered.mCSSPixelWidth,
                                     event.mPhysicalPixelRatio, frame->mDisplayableInterval.mEnd);
        ASSERT_EQ(frame->mDigitalRenderers.count(kDigital.mValue), 1u);
        const auto& digital = frame->mDigitalRenderers.at(kDigital.mValue);
        ASSERT_NE(digital, nullptr);
        const Testing::DigitalTruth::Render expected = mDigitalTruth->RenderView(reference);
        EXPECT_EQ(digital->mStartingPx, expected.mStartingPx);
        EXPECT_EQ(Testing::ExpandPrimitives(digital->mDigitalPrimitives), expected.mColumns);
        EXPECT_EQ(digital->mPreviousTransitionTime, expected.mPreviousTransitionTime);
        EXPECT_EQ(digital->mNextTransitionTime, expected.mNextTransitionTime);
        EXPECT_EQ(digital->mMissingDataCountAcrossAllData, 0u);

        ASSERT_EQ(frame->mAnalogRenderers.count(kAnalog.mValue), 1u);
        const auto& analog = frame->mAnalogRenderers.at(kAnalog.mValue);
        ASSERT_NE(analog, nullptr);
        EXPECT_EQ(analog->mId, digital->mId);
        const AnalogRenderData expectedAnalog = Testing::ReferenceAnalog(mCodes, kAnalogSampling, available, reference);
        EXPECT_EQ(analog->mLines, expectedAnalog.mLines);
        EXPECT_EQ(analog->mLineStrip, expectedAnalog.mLineStrip);
        EXPECT_EQ(analog->mMin, expectedAnalog.mMin);
        EXPECT_EQ(analog->mMax, expectedAnalog.mMax);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    // Both sides of the data end were drawn.
    EXPECT_GT(dataEndInView, 0);
    EXPECT_LT(dataEndInView, 40);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RenderPipelineDifferentialTest, ::testing::Values(1u, 2u, 3u));

} // namespace
} // namespace Varnel::Graph
