/*
 * Checks how stored waveforms become pixel columns: the merge of one pixel, the statistics
 * renderer for zoomed-out views, the sample renderer for zoomed-in ones, and the execution that
 * refuses bad views and picks a mode. Tests describe waveforms as TestWaveform values, put them
 * into a WaveformStore, take a reader from it and compare pixels with voltages worked out from the
 * codes. Scope mode overlays a run of waveforms on their trigger points, while time mode places
 * them by their time. A last test compares whole renders with a slow direct calculation over
 * random data.
 */
#include "waveform_renderer_node/waveform_render.h"

#include "waveform_data_testing/waveform_test_util.h"

#include "test_support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using WaveformIterator = WaveformDataCollection::WaveformIterator;

// Lies far after GraphTime(), so a default oldest time in a scope config excludes none of the test
// waveforms.
const GraphTime kZeroTime(1700000000000, 0.0);

// One stored waveform as the tests describe it.
struct TestWaveform {
    // With the default transform a code c stands for 0.5 * c + 1 volts, so the default code range
    // gives rails of -1023 V and 1024.5 V. A trigger sample of 0 counts as no trigger point: in
    // scope mode such a waveform is skipped when it follows another in the run. Scope tests that
    // overlay waveforms therefore set it.
    uint64_t mId = 1;
    std::vector<int16_t> mCodes;
    double mRate = 1000.0;
    GraphTime mZeroTime = kZeroTime;
    int64_t mFirstSample = 0;
    int64_t mTriggerSample = 0;
    LinearTransform mTransform{0.5, 1.0};
    std::array<int16_t, 2> mCodeRange{-2048, 2047};
    size_t mChunkSamples = 1000;
};

class WaveformStore {
public:
    void Add(const TestWaveform& wave)
    {
        // Rounds the chunk count up: 2500 codes in chunks of 1000 give (2500 + 999) / 1000 = 3,
        // the last one holding 500. The lower bound of 1 lets a waveform without codes still be
        // stored, as a single empty chunk. A chunk size of 0 would divide by zero.
        const size_t total = std::max<size_t>(1, (wave.mCodes.size() + wave.mChunkSamples - 1) / wave.mChunkSamples);
        auto writer = mCollection.GetWriter();
        for (size_t chunk = 0; chunk < total; ++chunk) {
            const size_t begin = chunk * wave.mChunkSamples;
            const size_t end = std::min(wave.mCodes.size(), begin + wave.mChunkSamples);
            const std::vector<int16_t> codes(wave.mCodes.begin() + static_cast<int64_t>(begin),
                                             wave.mCodes.begin() + static_cast<int64_t>(end));
            // Each chunk's first sample is shifted by the codes before it, so the chunks together
            // form one unbroken waveform. The zero time and the trigger sample belong to the whole
            // waveform and are the same in each chunk.
            RawWaveformData data = Testing::MakeChunk(wave.mId, chunk, total,
                                                      wave.mFirstSample + static_cast<int64_t>(begin),
                                                      codes, wave.mZeroTime, wave.mId);
            data.mSamplingConfiguration.mSampleRate = wave.mRate;
            data.mTransform = wave.mTransform;
            data.mProducerValue = wave.mCodeRange;
            data.mTriggerSample = wave.mTriggerSample;
            writer.PushBack(data);
        }
    }

    [[nodiscard]] WaveformDataCollection::Reader Reader() { return mCollection.GetReader(); }

private:
    WaveformDataCollection mCollection;
};

// The sample may be fractional or negative, which lets a test put a view's edge between samples or
// before the waveform. At 1 kHz, sample 100.25 lies 100.25 ms after the zero time.
GraphTime TimeAt(const TestWaveform& wave, double sample)
{
    return wave.mZeroTime + sample / wave.mRate;
}

// Takes a double so that interpolated codes can be named as well: halfway between codes 0 and 5,
// code 2.5 gives 2.25 V under the default transform. The cast to float comes last, after the
// transform has been applied in double.
float Voltage(const TestWaveform& wave, double code)
{
    return static_cast<float>(wave.mTransform.Apply(code));
}

// Builds the pixel expected where a single waveform was drawn: the given extremes plus the rails
// that come from its code range. Comparing whole pixels this way checks the rails along with the
// extremes.
WaveformPixel Drawn(float minVoltage, float maxVoltage, const TestWaveform& wave)
{
    return {minVoltage, maxVoltage, Voltage(wave, wave.mCodeRange[0]), Voltage(wave, wave.mCodeRange[1])};
}

std::vector<WaveformPixel> Pixels(const PackedWaveformRender& render)
{
    std::vector<WaveformPixel> pixels;
    for (uint64_t i = 0; i < render.mWidthPx; ++i) {
        pixels.push_back(render.GetPixel(i));
    }
    return pixels;
}

// Distinct rising codes make each column's extremes name its first and last sample, so a column
// that is off by one sample shows at once. The last code, first + count - 1, has to fit into 16
// bits.
std::vector<int16_t> Ramp(int16_t first, size_t count)
{
    std::vector<int16_t> codes(count);
    for (size_t i = 0; i < count; ++i) {
        codes[i] = static_cast<int16_t>(first + static_cast<int16_t>(i));
    }
    return codes;
}

// Leaves the scope config empty, which selects time mode; scope tests fill it in afterwards. The
// id 17 is what the execution tests expect back in the result and in the log.
WaveformRenderRequest TimeRequest(uint64_t widthPx, GraphTime left, double secondsPerPx)
{
    WaveformRenderRequest request;
    request.mId = 17;
    request.mWidthPx = widthPx;
    request.mLeftEdgeTime = left;
    request.mSecondsPerPx = secondsPerPx;
    return request;
}

// ---- Pixel merge ------------------------------------------------------------

TEST(AccumulateWaveformPixelTest, ExtremesGrowAndRailsSurviveOnlyWhileTheyAgree)
{
    struct Step {
        const char* mName;
        float mMin, mMax, mRailMin, mRailMax;
        WaveformPixel mExpected;
    };
    // The steps run in order on one pixel, so each expectation includes what the earlier ones left
    // behind. Once a rail disagrees it becomes unknown, and the last step shows that this is
    // final: returning to -5 and 5 does not bring the old rails back. Reordering the steps would
    // change the results.
    const Step steps[] = {
        {"first drawing takes everything", 1.0F, 2.0F, -5.0F, 5.0F, {1.0F, 2.0F, -5.0F, 5.0F}},
        {"inside changes nothing", 1.5F, 1.5F, -5.0F, 5.0F, {1.0F, 2.0F, -5.0F, 5.0F}},
        {"wider extremes", 0.5F, 3.0F, -5.0F, 5.0F, {0.5F, 3.0F, -5.0F, 5.0F}},
        {"another rail minimum", 1.0F, 1.0F, -6.0F, 5.0F, {0.5F, 3.0F, kRailMinUnknown, 5.0F}},
        {"another rail maximum", 1.0F, 1.0F, -5.0F, 6.0F, {0.5F, 3.0F, kRailMinUnknown, kRailMaxUnknown}},
        {"agreeing again does not restore", 1.0F, 1.0F, -5.0F, 5.0F,
         {0.5F, 3.0F, kRailMinUnknown, kRailMaxUnknown}},
    };
    WaveformPixel pixel;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.mName);
        AccumulateWaveformPixel(pixel, step.mMin, step.mMax, step.mRailMin, step.mRailMax);
        EXPECT_EQ(pixel, step.mExpected);
    }

    // A maximum above 1e20 is unset and takes the new one, even a lower one.
    WaveformPixel unsetMax{0.0F, 5e20F, 1.0F, 2.0F};
    AccumulateWaveformPixel(unsetMax, -1.0F, -0.5F, 1.0F, 2.0F);
    EXPECT_EQ(unsetMax, (WaveformPixel{-1.0F, -0.5F, 1.0F, 2.0F}));
}

TEST(WaveformRenderTest, OverlaidWaveformsMergeTheirRails)
{
    // Two waveforms drawn into the same pixels, in scope mode with a run of 2:
    // equal rails stay, different rails become unknown.
    for (const bool sameRails : {true, false}) {
        SCOPED_TRACE(sameRails ? "same rails" : "different rails");
        WaveformStore store;
        // The waveforms start one second apart but the view is only 10 ms wide. They meet in the
        // same pixels solely because scope mode moves the older one until the trigger samples
        // coincide. Codes 4 and 8 stand for 3 V and 5 V, so pixel 3 must span from the older
        // waveform to the newer.
        TestWaveform older{.mId = 1, .mCodes = std::vector<int16_t>(10, 4), .mTriggerSample = 5};
        TestWaveform newer{.mId = 2, .mCodes = std::vector<int16_t>(10, 8), .mZeroTime = kZeroTime + 1.0,
                           .mTriggerSample = 5};
        if (!sameRails) {
            older.mCodeRange = {-100, 100};
        }
        store.Add(older);
        store.Add(newer);
        auto reader = store.Reader();
        WaveformRenderRequest request = TimeRequest(10, TimeAt(newer, 0), 1.0 / 1000.0);
        // Starts at id 2 with no oldest time and takes two waveforms counting down, so id 1 is the
        // last one reached.
        request.mScopeConfig = WaveformScopeConfig{2, {}, 2};
        const auto result = ExecuteWaveformRender(request, reader);
        ASSERT_NE(result->mRender, nullptr);
        const WaveformPixel pixel = result->mRender->GetPixel(3);
        EXPECT_EQ(pixel.mMinVoltage, Voltage(older, 4));
        EXPECT_EQ(pixel.mMaxVoltage, Voltage(newer, 8));
        EXPECT_EQ(pixel.mRailMinVoltage, sameRails ? Voltage(newer, -2048) : kRailMinUnknown);
        EXPECT_EQ(pixel.mRailMaxVoltage, sameRails ? Voltage(newer, 2047) : kRailMaxUnknown);
        // The render's own rails are those of the last waveform reached.
        EXPECT_EQ(result->mRender->mRailMinVoltage, Voltage(older, older.mCodeRange[0]));
    }
}

// ---- Renderer choice ---------------------------------------------------------

TEST(WaveformRenderTest, SamplesPerPixelChooseTheShape)
{
    // Codes 0, 100, 0, 100, ...: a statistics column spans both codes, while
    // interpolation at a left edge a quarter sample after a sample gives 25
    // or 75 before reaching the next sample.
    const TestWaveform wave{.mCodes = [] {
        std::vector<int16_t> codes(400);
        for (size_t i = 0; i < codes.size(); ++i) {
            codes[i] = static_cast<int16_t>(i % 2 == 0 ? 0 : 100);
        }
        return codes;
    }()};
    struct Case {
        double mSamplesPerPx;
        bool mStats;
        bool mSamplePoints;
    };
    // The cases sit on both sides of two limits. Exactly 1.0 sample per pixel still interpolates,
    // while 1.5 uses statistics. Sample points are listed at 0.2 but no longer at 0.2001. The
    // values 10.0 and 10.5 stay with statistics, so there is no further change of shape there.
    const Case cases[] = {
        {1.5, true, false}, {1.0, false, false}, {0.5, false, false}, {0.2, false, true},
        {0.99, false, false}, {10.0, true, false}, {10.5, true, false}, {0.2001, false, false},
    };
    WaveformStore store;
    store.Add(wave);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mSamplesPerPx);
        auto reader = store.Reader();
        const auto result =
            ExecuteWaveformRender(TimeRequest(20, TimeAt(wave, 100.25), c.mSamplesPerPx / wave.mRate), reader);
        const PackedWaveformRender& render = *result->mRender;
        EXPECT_EQ(render.mSamplePoints.size(), c.mSamplePoints ? 1u : 0u);
        const WaveformPixel first = render.GetPixel(0);
        // Even the narrowest statistics column holds both codes. At 1.5 samples per pixel it runs
        // from llround(100.25) = 100 up to llround(101.75) = 102, which covers samples 100 and
        // 101.
        if (c.mStats) {
            EXPECT_EQ(first, Drawn(Voltage(wave, 0), Voltage(wave, 100), wave));
        } else {
            // Left edge at sample 100.25: a quarter of the way from 0 to 100.
            const float edge = Voltage(wave, 25);
            // The next sample joins the pixel only if it lies before the right edge. From 100.25,
            // a width of 0.99 ends at 101.24 and takes in sample 101 with code 100, while a width
            // of 0.5 ends at 100.75 and stays at the edge value.
            const bool reachesNext = 0.25 + c.mSamplesPerPx > 1.0;
            EXPECT_EQ(first, Drawn(edge, reachesNext ? Voltage(wave, 100) : edge, wave));
        }
        // The render's rails stay at their defaults in time mode.
        EXPECT_EQ(render.mRailMinVoltage, kRailMinUnknown);
        EXPECT_EQ(render.mRailMaxVoltage, kRailMaxUnknown);
        EXPECT_EQ(render.mEpsilonVoltage, 1.0F);
    }
}

// ---- Statistics renderer ----------------------------------------------------

TEST(RenderWaveformStatsTest, ColumnsStartAtTheColumnHoldingTheFirstSample)
{
    // 100 samples at 1 kHz from t0 + 5.3 ms; 4 samples per pixel from t0.
    TestWaveform wave{.mCodes = Ramp(0, 100), .mFirstSample = 0};
    wave.mZeroTime = kZeroTime + 0.0053;
    WaveformStore store;
    store.Add(wave);
    auto reader = store.Reader();
    const WaveformRenderView view{40, kZeroTime, 0.004};
    PackedWaveformRender render(40);
    RenderWaveformStats(view, render, reader.FindWaveformById(1));
    const auto pixels = Pixels(render);
    // Pixel 1 ([4, 8) ms) holds the first sample; its column is samples
    // [llround(-1.3), llround(2.7)) clamped: 0 to 2.
    EXPECT_EQ(pixels[0], WaveformPixel{});
    EXPECT_EQ(pixels[1], Drawn(Voltage(wave, 0), Voltage(wave, 2), wave));
    // Neighbouring columns share a boundary, so no sample is lost or counted twice. The boundary
    // at 8 ms is 2.7 samples after the first one and rounds to 3, and the one at 12 ms gives 6.7
    // and rounds to 7. Pixel 2 therefore covers samples 3 to 6.
    EXPECT_EQ(pixels[2], Drawn(Voltage(wave, 3), Voltage(wave, 6), wave));
    // The waveform ends at 105.3 ms, inside pixel 26: [llround(98.7), 100).
    EXPECT_EQ(pixels[26], Drawn(Voltage(wave, 99), Voltage(wave, 99), wave));
    EXPECT_EQ(pixels[27], WaveformPixel{});
}

TEST(RenderWaveformStatsTest, WaveformsOutsideTheViewOrWithoutLength)
{
    Varnel::Testing::LogCapture log;
    const TestWaveform wave{.mId = 1, .mCodes = Ramp(0, 10)};
    // A waveform without samples that starts on a pixel boundary covers no
    // pixel column.
    const TestWaveform empty{.mId = 2, .mCodes = {}, .mZeroTime = kZeroTime + 0.25};
    WaveformStore store;
    store.Add(wave);
    store.Add(empty);
    auto reader = store.Reader();
    PackedWaveformRender render(10);
    // Entirely left and entirely right of the view: nothing, silently.
    RenderWaveformStats({10, TimeAt(wave, 20), 0.002}, render, reader.FindWaveformById(1));
    // Ten pixels of two samples each cover samples -40 to -20, which end before the waveform
    // begins. The view above starts at sample 20, beyond the last of the ten samples. Neither may
    // leave a log entry.
    RenderWaveformStats({10, TimeAt(wave, -40), 0.002}, render, reader.FindWaveformById(1));
    EXPECT_EQ(log.Text().find("empty pixel range for render"), std::string::npos);
    // The division 0.25 / 0.0625 is exactly 4, so the start and the end of the zero-length
    // waveform both fall on the left edge of pixel 4. The resulting range is empty although the
    // waveform lies inside the view, and that case is logged.
    RenderWaveformStats({10, kZeroTime, 0.0625}, render, reader.FindWaveformById(2));
    EXPECT_NE(log.Text().find("empty pixel range for render"), std::string::npos);
    EXPECT_EQ(Pixels(render), std::vector<WaveformPixel>(10));
}

TEST(RenderWaveformStatsTest, FirstSampleOnAPixelBoundaryStartsThatPixel)
{
    // The view starts 15 pixels of 2 ms before the waveform. As doubles,
    // 0.03 / 0.002 gives 15 while fmod(0.03, 0.002) is almost a whole pixel.
    const TestWaveform wave{.mId = 8, .mCodes = Ramp(0, 100), .mZeroTime = kZeroTime + 8.0};
    WaveformStore store;
    store.Add(wave);
    auto reader = store.Reader();
    const GraphTime left = (kZeroTime + 8.02) - 0.05;
    // Makes sure the chosen numbers still show the rounding trouble. The remainder is nearly a
    // full pixel where exact arithmetic would give 0, so a start derived from it would be off by a
    // pixel. If the time arithmetic changed, the test would otherwise pass without proving
    // anything.
    ASSERT_GT(std::fmod(TimeAt(wave, 0) - left, 0.002), 0.0019);
    PackedWaveformRender render(100);
    RenderWaveformStats({100, left, 0.002}, render, reader.FindWaveformById(8));
    const auto pixels = Pixels(render);
    EXPECT_EQ(pixels[14], WaveformPixel{});
    // At two samples per pixel the 100 samples fill exactly 50 columns, 15 to 64. Checking both
    // ends and the untouched pixel on either side catches a shift in either direction.
    EXPECT_EQ(pixels[15], Drawn(Voltage(wave, 0), Voltage(wave, 1), wave));
    EXPECT_EQ(pixels[64], Drawn(Voltage(wave, 98), Voltage(wave, 99), wave));
    EXPECT_EQ(pixels[65], WaveformPixel{});
}

// ---- Sample renderer ----------------------------------------------------------

TEST(RenderWaveformSamplesTest, InterpolatesExtrapolatesAndStopsAfterTheLastSample)
{
    // Codes 0, 10, 20, 30 at 1 kHz; 0.5 samples per pixel; the view starts
    // 0.75 samples before sample 0.
    const TestWaveform wave{.mCodes = {0, 10, 20, 30}};
    WaveformStore store;
    store.Add(wave);
    auto reader = store.Reader();
    PackedWaveformRender render(10);
    RenderWaveformSamples({10, TimeAt(wave, -0.75), 0.0005}, render, reader.FindWaveformById(1), false);
    const auto pixels = Pixels(render);
    // Pixel 0 (position -0.75) lies before the column of sample 0; pixel 1
    // (position -0.25) takes a value extrapolated from samples 0 and 1.
    EXPECT_EQ(pixels[0], WaveformPixel{});
    // The slope from 0 to 10 continued back to position -0.25 gives code -2.5. Sample 0 also lies
    // inside this pixel but is not merged into it: the value at the left edge is taken between
    // samples 0 and 1, and only sample 1 would be considered as the next one.
    EXPECT_EQ(pixels[1], Drawn(Voltage(wave, -2.5), Voltage(wave, -2.5), wave));
    // Half-sample pixels: a pixel whose left edge lies in the second half of
    // a sample period also reaches the next sample.
    EXPECT_EQ(pixels[2], Drawn(Voltage(wave, 2.5), Voltage(wave, 2.5), wave));
    EXPECT_EQ(pixels[3], Drawn(Voltage(wave, 7.5), Voltage(wave, 10), wave));
    // Pixel 6 stands at -0.75 + 6 * 0.5 = 2.25 and ends at 2.75, short of sample 3. Pixel 7 runs
    // from 2.75 to 3.25, so it takes code 30 in as its maximum.
    EXPECT_EQ(pixels[6], Drawn(Voltage(wave, 22.5), Voltage(wave, 22.5), wave));
    EXPECT_EQ(pixels[7], Drawn(Voltage(wave, 27.5), Voltage(wave, 30), wave));
    // Position 3.25 stands on the last sample: the loop ends there.
    EXPECT_EQ(pixels[8], WaveformPixel{});
    EXPECT_EQ(pixels[9], WaveformPixel{});
    EXPECT_TRUE(render.mSamplePoints.empty());
}

// There is no second sample to interpolate towards, so a single sample is painted flat over its
// whole period. That period runs from 0 to 1 while the view starts at -0.5, hence from pixel 0.5 /
// 0.125 = 4 up to, but not including, 1.5 / 0.125 = 12.
TEST(RenderWaveformSamplesTest, OneSampleWaveformPaintsItsSpan)
{
    const TestWaveform wave{.mCodes = {42}};
    WaveformStore store;
    store.Add(wave);
    auto reader = store.Reader();
    PackedWaveformRender render(20);
    // 0.125 samples per pixel: the sample's period spans pixels 4 to 11.
    RenderWaveformSamples({20, TimeAt(wave, -0.5), 0.000125}, render, reader.FindWaveformById(1), true);
    const auto pixels = Pixels(render);
    for (uint64_t i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pixels[i], i >= 4 && i < 12 ? Drawn(Voltage(wave, 42), Voltage(wave, 42), wave)
                                              : WaveformPixel{});
    }
    // Sample points were asked for in the call above, yet a waveform with a single sample adds
    // none.
    EXPECT_TRUE(render.mSamplePoints.empty());
}

TEST(RenderWaveformSamplesTest, SamplePointsListTheVisibleSamples)
{
    const TestWaveform wave{.mCodes = Ramp(0, 100)};
    WaveformStore store;
    store.Add(wave);
    auto reader = store.Reader();
    struct Case {
        const char* mName;
        double mLeftSample;
        int64_t mFirst;
        int64_t mEnd;
    };
    // The listed range starts at the sample at or before the left edge, stops before the first
    // sample at or after the right edge, and is cut to the waveform. From 10.5 the view ends at
    // 15.5, which gives samples 10 to 15. From 20.0 it ends at 25, and sample 25 itself is left
    // out.
    const Case cases[] = {
        // 0.1 samples per pixel, 50 pixels: 5 samples wide.
        {"inside", 10.5, 10, 16},
        {"waveform starts inside", -2.0, 0, 3},
        {"waveform ends inside", 97.5, 97, 100},
        {"on a sample", 20.0, 20, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // A new render for each case, because the points are collected per render and the test
        // expects exactly one entry.
        PackedWaveformRender render(50);
        RenderWaveformSamples({50, TimeAt(wave, c.mLeftSample), 0.0001}, render, reader.FindWaveformById(1),
                              true);
        ASSERT_EQ(render.mSamplePoints.size(), 1u);
        const WaveformSamplePoints& points = render.mSamplePoints[0];
        EXPECT_EQ(points.mSamplingConfig.mSampleRate, wave.mRate);
        // The zero time of the listed points is the time of the first listed sample, not the
        // waveform's own zero time. Value k of the list therefore lies k / rate after it.
        EXPECT_EQ(points.mSamplingConfig.mSampleZeroTime, TimeAt(wave, static_cast<double>(c.mFirst)));
        std::vector<float> expected;
        for (int64_t s = c.mFirst; s < c.mEnd; ++s) {
            expected.push_back(Voltage(wave, static_cast<double>(s)));
        }
        EXPECT_EQ(points.mValueList, expected);
    }
}

// ---- Execution: refusals -------------------------------------------------------

TEST(ExecuteWaveformRenderTest, UnusableViewsGiveTheIdOnly)
{
    Varnel::Testing::LogCapture log;
    WaveformStore store;
    store.Add({.mCodes = Ramp(0, 10)});
    struct Case {
        const char* mName;
        uint64_t mWidthPx;
        double mSecondsPerPx;
        bool mRefused;
    };
    // The width limit is tested on both sides, 65536 and 65537. The largest 64-bit width would
    // wrap a byte count of 8 + 16 * width, so it has to be refused before a buffer is sized from
    // it. NaN has an entry of its own since comparisons such as x <= 0 are false for it and would
    // let it pass.
    const Case cases[] = {
        {"widest accepted", 65536, 1e-3, false},
        {"too wide", 65537, 1e-3, true},
        {"huge width", UINT64_MAX, 1e-3, true},
        {"zero seconds", 10, 0.0, true},
        {"negative seconds", 10, -1.0, true},
        {"not a number", 10, std::nan(""), true},
        {"infinite", 10, INFINITY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        auto reader = store.Reader();
        // Both modes go through the same checks, so a refusal must not depend on the scope config.
        // A refused request still gets a result carrying its id, only without a render, and so the
        // reply can be matched to the request.
        for (const bool scope : {false, true}) {
            WaveformRenderRequest request = TimeRequest(c.mWidthPx, kZeroTime, c.mSecondsPerPx);
            if (scope) {
                request.mScopeConfig = WaveformScopeConfig{1, {}, 1};
            }
            const auto result = ExecuteWaveformRender(request, reader);
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result->mId, 17);
            EXPECT_EQ(result->mRender == nullptr, c.mRefused);
            if (!c.mRefused) {
                EXPECT_EQ(result->mRender->mWidthPx, c.mWidthPx);
            }
        }
    }
    EXPECT_NE(log.Text().find("waveform render 17 refused: 65537 px at 0.001 seconds per pixel"),
              std::string::npos);
}

// ---- Execution: scope mode ------------------------------------------------------

// Waveforms 7, 8 and 9, 100 samples at 1 kHz each, one second apart, with
// constant codes 70, 80 and 90 and transforms of their own.
class ScopeModeTest : public ::testing::Test {
protected:
    // Has to run once before Render or Wave is used. The waveforms are stored in the order 7, 8,
    // 9, on which the index in Wave depends. With an offset equal to the id, their voltages are
    // 42, 48 and 54 V and their rails differ too. The trigger sample of waveform 7 is a parameter
    // because one test needs it to be 0, which keeps that waveform from being drawn.
    void Store(int64_t triggerSample7)
    {
        for (const uint64_t id : {7, 8, 9}) {
            TestWaveform wave{.mId = id,
                              .mCodes = std::vector<int16_t>(100, static_cast<int16_t>(10 * id)),
                              .mZeroTime = kZeroTime + static_cast<double>(id),
                              .mTriggerSample = id == 7 ? triggerSample7 : (id == 8 ? 20 : 40),
                              .mTransform = {0.5, static_cast<double>(id)}};
            mWaves.push_back(wave);
            mStore.Add(wave);
        }
    }

    std::shared_ptr<WaveformRenderResult> Render(uint64_t waveformId, int32_t count,
                                                 GraphTime oldest = GraphTime())
    {
        // 2 samples per pixel; the first waveform of the run (9 when the id
        // is not stored) starts at pixel 5.
        const uint64_t first = waveformId >= 7 && waveformId <= 9 ? waveformId : 9;
        WaveformRenderRequest request = TimeRequest(100, TimeAt(Wave(first), -10), 0.002);
        request.mScopeConfig = WaveformScopeConfig{waveformId, oldest, count};
        auto reader = mStore.Reader();
        return ExecuteWaveformRender(request, reader);
    }

    // Valid for ids 7 to 9 only; a smaller id would wrap below zero and index out of range.
    const TestWaveform& Wave(uint64_t id) const { return mWaves[id - 7]; }

    // The pixels drawn when the run starts with `first` and `drawn` are the
    // waveforms drawn: each one's trigger point lands on the first one's.
    std::vector<WaveformPixel> Expected(uint64_t first, const std::vector<uint64_t>& drawn) const
    {
        std::vector<WaveformPixel> pixels(100);
        // The first waveform starts at pixel 5, so its trigger sample lands half its index further
        // on. When the run starts with 9 that is pixel 5 + 40 / 2 = 25. Waveform 8 then begins at
        // 25 - 20 / 2 = 15 and waveform 7, with trigger sample 10, at 20. The halves are exact
        // because the trigger samples are even.
        const int64_t triggerPixel = 5 + Wave(first).mTriggerSample / 2;
        for (const uint64_t id : drawn) {
            const TestWaveform& wave = Wave(id);
            const float v = Voltage(wave, static_cast<double>(10 * id));
            const int64_t begin = triggerPixel - wave.mTriggerSample / 2;
            // Each waveform has 100 samples at two per pixel and so covers 50 pixels. The lower
            // bound cuts off what would lie left of the view; with these trigger samples the right
            // end stays within the 100 pixels.
            for (int64_t p = std::max<int64_t>(0, begin); p < begin + 50; ++p) {
                AccumulateWaveformPixel(pixels[static_cast<size_t>(p)], v, v, Voltage(wave, -2048),
                                        Voltage(wave, 2047));
            }
        }
        return pixels;
    }

    std::vector<TestWaveform> mWaves;
    WaveformStore mStore;
};

TEST_F(ScopeModeTest, RunIsDrawnNewestFirstAlignedOnTheTriggerPoint)
{
    Store(10);
    const auto result = Render(9, 3);
    const PackedWaveformRender& render = *result->mRender;
    EXPECT_EQ(Pixels(render), Expected(9, {9, 8, 7}));
    // Rails and epsilon of waveform 7, the last drawn.
    EXPECT_EQ(render.mRailMinVoltage, Voltage(Wave(7), -2048));
    EXPECT_EQ(render.mRailMaxVoltage, Voltage(Wave(7), 2047));
    // Epsilon is the rail span divided by the 4095 code steps between -2048 and 2047, that is, the
    // voltage of one step. For waveform 7 the rails are -1017 V and 1030.5 V, which gives 0.5 V.
    // The subtraction is done in float and the division in double, as the exact comparison
    // requires.
    EXPECT_EQ(render.mEpsilonVoltage,
              static_cast<float>(static_cast<double>(Voltage(Wave(7), 2047) - Voltage(Wave(7), -2048)) / 4095.0));
    EXPECT_FALSE(render.mDataAvailableToLeft);
    EXPECT_FALSE(render.mDataAvailableToRight);
}

TEST_F(ScopeModeTest, WaveformsWithoutTriggerPointAreSkippedButSetTheRails)
{
    Store(0);
    const auto result = Render(9, 3);
    EXPECT_EQ(Pixels(*result->mRender), Expected(9, {9, 8}));
    // Waveform 7 touches no pixel here, yet the render's own rails are taken from it as the last
    // one reached. These rails therefore do not tell which waveforms are visible.
    EXPECT_EQ(result->mRender->mRailMaxVoltage, Voltage(Wave(7), 2047));
}

TEST_F(ScopeModeTest, RunEndsAtAMissingIdAnOldWaveformOrAnEmptyCount)
{
    Store(10);
    struct Case {
        const char* mName;
        uint64_t mWaveformId;
        int32_t mCount;
        std::optional<double> mOldestAfterZeroSeconds;
        std::vector<uint64_t> mDrawn;
    };
    const Case cases[] = {
        {"only the newest", 9, 1, std::nullopt, {9}},
        {"missing id", 12, 3, std::nullopt, {}},
        {"missing id below", 8, 5, std::nullopt, {8, 7}},
        {"count zero", 9, 0, std::nullopt, {}},
        {"negative count", 9, -3, std::nullopt, {}},
        // Waveform 8 ends at 8.1 s, 7 at 7.1 s: the run stops at the first
        // that ends at or before the oldest time.
        {"oldest at 8.1 s", 9, 3, 8.1, {9}},
        {"oldest at 8.05 s", 9, 3, 8.05, {9, 8}},
        {"oldest at 7 s", 9, 3, 7.0, {9, 8, 7}},
    };
    // Each run counts down from the requested id. Starting at 8 with a count of 5 draws 8 and 7
    // and ends at the missing 6. An oldest time of 8.1 s equals the end of waveform 8 and already
    // shuts it out, while 8.05 s still lets it through. In the empty cases there is still a
    // render, with untouched pixels and default rails, unlike the null render of a refused
    // request.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const GraphTime oldest = c.mOldestAfterZeroSeconds ? kZeroTime + *c.mOldestAfterZeroSeconds : GraphTime();
        const auto result = Render(c.mWaveformId, c.mCount, oldest);
        ASSERT_NE(result->mRender, nullptr);
        EXPECT_EQ(result->mId, 17);
        const uint64_t first = c.mWaveformId >= 7 && c.mWaveformId <= 9 ? c.mWaveformId : 9;
        EXPECT_EQ(Pixels(*result->mRender), Expected(first, c.mDrawn));
        if (c.mDrawn.empty()) {
            EXPECT_EQ(result->mRender->mRailMinVoltage, kRailMinUnknown);
            EXPECT_EQ(result->mRender->mRailMaxVoltage, kRailMaxUnknown);
            EXPECT_EQ(result->mRender->mEpsilonVoltage, 1.0F);
        }
        EXPECT_FALSE(result->mRender->mDataAvailableToLeft);
        EXPECT_FALSE(result->mRender->mDataAvailableToRight);
    }
}

TEST(ScopeModeIdsTest, OldestIdIsComputedInSixtyFourBits)
{
    // Ids around 2^40: 32-bit arithmetic of the oldest id would wrap.
    const uint64_t base = uint64_t{1} << 40;
    WaveformStore store;
    for (uint64_t id = base - 3; id <= base; ++id) {
        // The codes come out as 7, 8, 9 and 10. For the lowest id, id - base wraps below zero in
        // unsigned arithmetic, and adding 10 brings it back to 7. The equal trigger samples put
        // sample 5 of each waveform at the same pixel.
        store.Add({.mId = id, .mCodes = std::vector<int16_t>(10, static_cast<int16_t>(id - base + 10)),
                   .mZeroTime = kZeroTime + static_cast<double>(id - base + 3), .mTriggerSample = 5});
    }
    WaveformRenderRequest request = TimeRequest(10, kZeroTime + 3.0, 0.001);
    request.mScopeConfig = WaveformScopeConfig{base, {}, 3};
    auto reader = store.Reader();
    const auto result = ExecuteWaveformRender(request, reader);
    // Codes 10, 9 and 8 drawn; 7 (id base - 3) is beyond the run.
    const WaveformPixel pixel = result->mRender->GetPixel(5);
    // Code 8 gives 5 V and code 10 gives 6 V. Had the waveform with code 7 been drawn too, the
    // minimum would be 4.5 V.
    EXPECT_EQ(pixel.mMinVoltage, 0.5F * 8 + 1.0F);
    EXPECT_EQ(pixel.mMaxVoltage, 0.5F * 10 + 1.0F);

    // Id 1 with a run of 3: the run counts down to 0 and stops at the first
    // missing id.
    WaveformStore small;
    // This waveform keeps the default trigger sample 0 and is still drawn, because it is the first
    // of the run and has no other trigger point to be aligned to.
    small.Add({.mId = 1, .mCodes = std::vector<int16_t>(10, 3)});
    auto smallReader = small.Reader();
    request = TimeRequest(10, kZeroTime, 0.001);
    request.mScopeConfig = WaveformScopeConfig{1, {}, 3};
    const auto one = ExecuteWaveformRender(request, smallReader);
    EXPECT_EQ(one->mRender->GetPixel(0).mMinVoltage, 0.5F * 3 + 1.0F);
}

// ---- Execution: time mode ------------------------------------------------------

TEST(TimeModeTest, DataFlagsAndWaveformLimit)
{
    // Waveforms 1, 2, 3 of 10 ms each at 0, 1 and 2 s.
    std::vector<TestWaveform> waves;
    WaveformStore store;
    for (const uint64_t id : {1, 2, 3}) {
        // The code equals the id, so a drawn pixel tells which waveform it came from. Ten samples
        // last 10 ms and fit into a single pixel of 0.1 s.
        waves.push_back({.mId = id, .mCodes = std::vector<int16_t>(10, static_cast<int16_t>(id)),
                         .mZeroTime = kZeroTime + static_cast<double>(id - 1)});
        store.Add(waves.back());
    }
    struct Case {
        const char* mName;
        double mLeftSeconds;
        std::optional<uint64_t> mMaxWaveformId;
        std::vector<uint64_t> mDrawn;
        bool mLeft;
        bool mRight;
    };
    // Views of 20 px at 0.1 s per pixel: 2 s wide.
    const Case cases[] = {
        {"first two", -0.5, std::nullopt, {1, 2}, false, true},
        {"last two", 0.5, std::nullopt, {2, 3}, true, false},
        {"only data before", 2.5, std::nullopt, {}, true, false},
        {"only data after", -3.0, std::nullopt, {}, false, true},
        {"limit stops drawing", 0.5, 2, {2}, true, false},
        {"limit hides the right", -0.5, 2, {1, 2}, false, false},
        {"limit allows the right", -0.5, 3, {1, 2}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        WaveformRenderRequest request = TimeRequest(20, kZeroTime + c.mLeftSeconds, 0.1);
        // An empty limit lets every stored waveform take part. With a limit of 2, waveform 3 is
        // neither drawn nor counted as data to the right, while a limit of 3 brings the right flag
        // back.
        request.mMaxWaveformId = c.mMaxWaveformId;
        auto reader = store.Reader();
        const auto result = ExecuteWaveformRender(request, reader);
        const PackedWaveformRender& render = *result->mRender;
        std::vector<uint64_t> drawn;
        for (const WaveformPixel& pixel : Pixels(render)) {
            if (pixel.mMinVoltage != kUntouchedPixelValue) {
                // Reverses the default transform: 2 V gives (2 - 1) / 0.5 = 2, the waveform's id.
                // Each waveform fills one pixel, so the list names each visible one once, from
                // left to right.
                drawn.push_back(static_cast<uint64_t>(std::lround((pixel.mMinVoltage - 1.0F) / 0.5F)));
            }
        }
        EXPECT_EQ(drawn, c.mDrawn);
        EXPECT_EQ(render.mDataAvailableToLeft, c.mLeft);
        EXPECT_EQ(render.mDataAvailableToRight, c.mRight);
    }
}

TEST(TimeModeTest, ReaderWithoutChunksHasNoDataOnEitherSide)
{
    WaveformStore store;
    auto reader = store.Reader();
    const auto result = ExecuteWaveformRender(TimeRequest(10, kZeroTime, 0.001), reader);
    ASSERT_NE(result->mRender, nullptr);
    EXPECT_FALSE(result->mRender->mDataAvailableToLeft);
    EXPECT_FALSE(result->mRender->mDataAvailableToRight);
    EXPECT_EQ(Pixels(*result->mRender), std::vector<WaveformPixel>(10));
}

// ---- Differential test --------------------------------------------------------

// The envelope of one waveform in pixel i, computed from its codes directly:
// zoomed out, min and max of the codes whose rounded positions fall in the
// pixel's column; zoomed in, the polyline at the pixel's left edge and the
// sample inside the pixel.
std::vector<std::optional<std::pair<float, float>>> BruteForce(const TestWaveform& wave,
                                                               const WaveformRenderView& view)
{
    // An empty optional stands for a pixel the waveform does not touch, which the caller leaves
    // out of the merge.
    std::vector<std::optional<std::pair<float, float>>> pixels(view.mWidthPx);
    const auto n = static_cast<int64_t>(wave.mCodes.size());
    const double leftPosition = (view.mLeftEdgeTime - wave.mZeroTime) * wave.mRate;
    const double samplesPerPx = view.mSecondsPerPx * wave.mRate;
    const auto code = [&](int64_t s) { return Voltage(wave, wave.mCodes[static_cast<size_t>(s)]); };
    // Splits at the same point as the renderer choice: exactly one sample per pixel already counts
    // as zoomed in.
    if (samplesPerPx > 1.0) {
        // Turns the left edge of pixel i into a sample index. The end of a column is this same
        // function for i + 1, so adjacent columns meet without gap or overlap. The clamp keeps
        // indices within 0 to n, and a pixel outside the waveform gets begin equal to end and is
        // skipped.
        const auto boundary = [&](uint64_t i) {
            const int64_t s = std::llround(((view.mLeftEdgeTime - wave.mZeroTime) +
                                            static_cast<double>(i) * view.mSecondsPerPx) *
                                           wave.mRate);
            return std::clamp<int64_t>(s, 0, n);
        };
        for (uint64_t i = 0; i < view.mWidthPx; ++i) {
            const int64_t begin = boundary(i);
            const int64_t end = boundary(i + 1);
            if (begin >= end) {
                continue;
            }
            float lo = code(begin);
            float hi = lo;
            for (int64_t s = begin; s < end; ++s) {
                lo = std::min(lo, code(s));
                hi = std::max(hi, code(s));
            }
            pixels[i] = std::make_pair(lo, hi);
        }
        return pixels;
    }
    // The pixel that holds the first sample, when the view starts before it.
    const uint64_t firstPixel =
        leftPosition < 0 ? static_cast<uint64_t>(std::floor(-leftPosition / samplesPerPx)) : 0;
    if (n == 1) {
        // The right end of the sample's period is rounded up to a whole pixel and cut to the view.
        // The bound of 0.0 is applied before the conversion, since turning a negative double into
        // an unsigned integer is undefined.
        const uint64_t endPixel = std::min<uint64_t>(
            view.mWidthPx, static_cast<uint64_t>(std::max(0.0, std::ceil((1.0 - leftPosition) / samplesPerPx))));
        for (uint64_t i = firstPixel; i < endPixel; ++i) {
            pixels[i] = std::make_pair(code(0), code(0));
        }
        return pixels;
    }
    for (uint64_t i = firstPixel; i < view.mWidthPx; ++i) {
        const double position = static_cast<double>(i) * samplesPerPx + leftPosition;
        // Truncation goes towards zero, so a position such as -0.25 gives sample 0, not -1. The
        // pixel holding the first sample thereby gets a value extrapolated back from samples 0 and
        // 1.
        const auto k = static_cast<int64_t>(std::trunc(position));
        if (k < 0 || k >= n) {
            continue;
        }
        // The last sample has no successor to interpolate towards, so drawing ends here and later
        // pixels stay empty.
        if (k == n - 1) {
            break;
        }
        // The fraction is negative when the position lies before sample 0. At -0.25 the weights
        // are 1.25 and -0.25, which carries the first segment's line on to the left.
        const double f = position - static_cast<double>(k);
        const float a = code(k);
        const float b = code(k + 1);
        const auto value = static_cast<float>((1.0 - f) * a + f * b);
        // The comparison is strict, so a sample exactly on the right edge belongs to the next
        // pixel.
        if (static_cast<double>(k + 1) < position + samplesPerPx) {
            pixels[i] = std::make_pair(std::min(value, b), std::max(value, b));
        } else {
            pixels[i] = std::make_pair(value, value);
        }
    }
    return pixels;
}

TEST(WaveformRenderDifferentialTest, EnvelopesEqualBruteForceOverRandomDataAndViews)
{
    // A fixed seed repeats the engine's sequence on each run, so a failing trial can be looked at
    // again. All draws share this one engine: adding, removing or moving a draw changes the data
    // of every later trial.
    std::mt19937_64 random(0x5eed71);
    const auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    const auto integer = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(random);
    };
    int compared = 0;
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        const double rate = std::array<double, 4>{1e3, 1e6, 3.3e6, 1.25e9}[static_cast<size_t>(integer(0, 3))];
        // One to three waveforms with gaps, in chunks of 1 to 3000 samples.
        std::vector<TestWaveform> waves;
        WaveformStore store;
        GraphTime zero = kZeroTime + uniform(0.0, 1.0);
        const int64_t count = integer(1, 3);
        for (int64_t w = 0; w < count; ++w) {
            TestWaveform wave;
            wave.mId = static_cast<uint64_t>(w + 1);
            wave.mRate = rate;
            wave.mZeroTime = zero;
            // About one waveform in five gets only 1 to 4 samples, so that the one-sample case and
            // very short polylines turn up among the long ones.
            const int64_t length = integer(0, 4) == 0 ? integer(1, 4) : integer(5, 60000);
            wave.mCodes.resize(static_cast<size_t>(length));
            // The codes follow a random walk with an occasional large jump. Neighbouring samples
            // are therefore related, and single steep steps test whether an extreme is assigned to
            // the right column.
            int32_t level = static_cast<int32_t>(integer(-2000, 2000));
            for (int16_t& c : wave.mCodes) {
                level = std::clamp<int32_t>(level + static_cast<int32_t>(integer(-40, 40)) +
                                                (integer(0, 500) == 0 ? static_cast<int32_t>(integer(-1500, 1500)) : 0),
                                            -2048, 2047);
                c = static_cast<int16_t>(level);
            }
            // The lower bound limits the number of chunks of long waveforms: 60000 samples get at
            // least 1500 per chunk, which makes 40 at most. That bound never exceeds 3000, so the
            // range stays valid.
            wave.mChunkSamples = static_cast<size_t>(integer(std::max<int64_t>(1, length / 40), 3000));
            wave.mTransform = {uniform(1e-4, 1e-2), uniform(-1.0, 1.0)};
            // The codes are not cut to the narrower range. It enters the expectation through the
            // rails only, so extremes beyond the rails can occur.
            wave.mCodeRange = integer(0, 1) == 0 ? std::array<int16_t, 2>{-2048, 2047}
                                                 : std::array<int16_t, 2>{-512, 511};
            waves.push_back(wave);
            store.Add(wave);
            // The next waveform starts 0 to 2000 samples after the end of this one. Their times do
            // not overlap, yet in a zoomed-out view two of them can fall into the same pixel and
            // have to be merged.
            zero = zero + (static_cast<double>(length) + static_cast<double>(integer(0, 2000))) / rate;
        }
        const double totalSamples = (zero - waves.front().mZeroTime) * rate;
        // 0.05 to 10^5 samples per pixel; left edges with a fraction, from
        // before the first waveform to past the last.
        const double samplesPerPx = std::pow(10.0, uniform(std::log10(0.05), 5.0));
        const auto widthPx = static_cast<uint64_t>(integer(1, 400));
        const double viewSamples = samplesPerPx * static_cast<double>(widthPx);
        // The range lets a view end before the data or begin after it. At -1.2 view widths, the
        // right edge is still 0.2 widths short of the first waveform, so untouched renders are
        // compared as well.
        const double leftSample = uniform(-1.2 * viewSamples, totalSamples + 0.2 * viewSamples);
        const WaveformRenderView view{widthPx, waves.front().mZeroTime + leftSample / rate, samplesPerPx / rate};

        auto reader = store.Reader();
        const auto result = ExecuteWaveformRender(TimeRequest(view.mWidthPx, view.mLeftEdgeTime, view.mSecondsPerPx),
                                                  reader);
        ASSERT_NE(result->mRender, nullptr);
        std::vector<WaveformPixel> expected(widthPx);
        for (const TestWaveform& wave : waves) {
            const auto envelope = BruteForce(wave, view);
            for (uint64_t i = 0; i < widthPx; ++i) {
                if (envelope[i]) {
                    // The expected pixels are merged by the same function the first test checks by
                    // hand. What is compared here is therefore which samples fall into which pixel
                    // and how they are interpolated, not the merge rule itself.
                    AccumulateWaveformPixel(expected[i], envelope[i]->first, envelope[i]->second,
                                            Voltage(wave, wave.mCodeRange[0]), Voltage(wave, wave.mCodeRange[1]));
                }
            }
        }
        const auto actual = Pixels(*result->mRender);
        for (uint64_t i = 0; i < widthPx; ++i) {
            // Pixels are compared for exact equality, without a tolerance. The direct calculation
            // must round at the same points as the renderers, so rewriting its formulas into
            // equivalent ones can make the test fail.
            if (actual[i] != expected[i]) {
                ADD_FAILURE() << "pixel " << i << " of " << widthPx << " at " << samplesPerPx
                              << " samples per pixel, left sample " << leftSample << ": min "
                              << actual[i].mMinVoltage << " vs " << expected[i].mMinVoltage << ", max "
                              << actual[i].mMaxVoltage << " vs " << expected[i].mMaxVoltage;
                // One differing pixel is enough to describe a bad trial; the rest of its pixels
                // are neither reported nor counted.
                break;
            }
            // Counts the matching pixels that show data. Without the minimum demanded at the end,
            // the test could pass on views that are nearly all empty.
            compared += expected[i].mMinVoltage != kUntouchedPixelValue ? 1 : 0;
        }
    }
    // Most views show data.
    EXPECT_GT(compared, 10000);
}

} // namespace
} // namespace Varnel::Graph
