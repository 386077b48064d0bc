/*
 * Tests RenderAnalog on channels built from known sample codes. MakeChannel builds the channel,
 * View expresses a request in samples instead of seconds, and RenderView runs the renderer through
 * a reader. The first group checks fixed views against results worked out by hand. The
 * differential tests at the end draw random views and compare them with slow reference
 * computations, which take their pixel geometry from ClipRenderInterval.
 */
#include "rendering/render_analog.h"

#include "rendering/clip_render_interval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <vector>

namespace Varnel::Graph {

// GoogleTest finds this by argument-dependent lookup, which does not look into an unnamed
// namespace, so it has to stand outside the one below.
void PrintTo(const AnalogRenderLine& line, std::ostream* stream) {
    *stream << "{" << line.mX0 << ", " << line.mY0 << ", " << line.mX1 << ", " << line.mY1 << "}";
}

namespace {

constexpr double kRate = 1000.0;
const GraphTime kZero(1000, 0.0);
const SamplingConfiguration kSampling{kRate, kZero};

// At kRate one sample lasts 1 ms. Fractions and negative positions are allowed, so a view can
// begin between samples or before the data.
GraphTime TimeOfSample(double sample) {
    return kZero.AddMilliseconds(sample / kRate * 1000.0);
}

// Takes the left edge in samples and the scale in samples per pixel: 5 samples per pixel become 5
// / 1000 = 0.005 seconds per pixel. The id 9 is checked again where nothing is drawn.
RenderRequestData View(double leftSample, uint64_t widthPx, double samplesPerPx) {
    return RenderRequestData(9, widthPx, TimeOfSample(leftSample), samplesPerPx / kRate);
}

// Leaves out mId, which is set even when nothing is drawn.
bool IsEmpty(const AnalogRenderData& render) {
    return render.mLines.empty() && render.mLineStrip.empty() && render.mValueSet.mValues.empty() &&
           !render.mMin.has_value() && !render.mMax.has_value();
}

// A channel of the given codes in chunks of irregular sizes.
std::shared_ptr<AnalogDataCollection> MakeChannel(const std::vector<int16_t>& codes,
                                                  std::mt19937_64* random = nullptr) {
    auto collection = std::make_shared<AnalogDataCollection>();
    collection->SetSamplingConfiguration(kSampling);
    std::uniform_int_distribution<size_t> chunkLength(1, 5000);
    size_t offset = 0;
    while (offset < codes.size()) {
        // Without a generator the chunks hold 1000 samples, with one 1 to 5000; the last chunk
        // takes what remains. Each draw advances the caller's generator, so the chunk sizes also
        // influence the random views drawn after them.
        const size_t length =
            std::min(codes.size() - offset, random != nullptr ? chunkLength(*random) : size_t{1000});
        auto chunk = std::make_shared<const AnalogData>(std::make_shared<const std::vector<int16_t>>(
            codes.begin() + static_cast<std::ptrdiff_t>(offset),
            codes.begin() + static_cast<std::ptrdiff_t>(offset + length)));
        EXPECT_TRUE(collection->PushBack(chunk));
        offset += length;
    }
    return collection;
}

// Opens a new reader for each call; the differential tests call RenderAnalog directly and keep one
// reader for all views of a channel.
AnalogRenderData RenderView(AnalogDataCollection& collection, const RenderRequestData& request) {
    AnalogRenderData render;
    render.mId = request.mId;
    const AnalogDataCollection::Reader reader = collection.GetReader();
    RenderAnalog(request, render, reader);
    return render;
}

// Sample i has the code i - 10000. The ramp would start over after 20000 samples, but the channels
// here are shorter, so it is a straight line throughout.
std::vector<int16_t> Ramp(size_t count) {
    std::vector<int16_t> codes(count);
    for (size_t i = 0; i < count; ++i) {
        codes[i] = static_cast<int16_t>(static_cast<int>(i % 20000) - 10000);
    }
    return codes;
}

TEST(RenderAnalogTest, ShapeFollowsSamplesPerPixel) {
    auto channel = MakeChannel(Ramp(10000));
    enum class Shape { Lines, Strip, StripAndValues };
    struct Case {
        double mSamplesPerPx;
        Shape mShape;
    };
    // The cases sit on and next to the limits: 10 samples per pixel still gives a strip and 10.5
    // gives lines; 0.2 and below add the sample values to the strip.
    const Case cases[] = {
        {1.5, Shape::Strip},  {1.0, Shape::Strip},           {0.5, Shape::Strip},
        {0.2, Shape::StripAndValues}, {0.1, Shape::StripAndValues}, {0.99, Shape::Strip},
        {10.0, Shape::Strip}, {10.5, Shape::Lines},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mSamplesPerPx << " samples per pixel");
        // The widest view covers 1050 samples from 3000 on, far from both ends of the data, so no
        // case is clipped and the padding is complete.
        const AnalogRenderData render = RenderView(*channel, View(3000, 100, c.mSamplesPerPx));
        EXPECT_EQ(render.mLines.empty(), c.mShape != Shape::Lines);
        EXPECT_EQ(render.mLineStrip.empty(), c.mShape == Shape::Lines);
        EXPECT_EQ(render.mValueSet.mValues.empty(), c.mShape != Shape::StripAndValues);
        EXPECT_TRUE(render.mMin.has_value() && render.mMax.has_value());
        // One point per sample from 1 sample per pixel on, one per pixel
        // centre (plus the two neighbours) below.
        if (c.mShape != Shape::Lines) {
            // The 20 are the padding of 10 samples on each side: 1.5 samples per pixel gives 150 +
            // 20 = 170 points. At 0.99 the count no longer depends on the scale and is 100 + 2.
            const size_t expected =
                c.mSamplesPerPx >= 1.0 ? static_cast<size_t>(std::llround(100 * c.mSamplesPerPx)) + 20 : 102;
            EXPECT_EQ(render.mLineStrip.size(), expected);
        }
    }
}

TEST(RenderAnalogTest, SamplePointsAtFivePerColumn) {
    std::vector<int16_t> codes = Ramp(1000);
    // Puts the highest and the lowest code inside the view, away from its ends, so the minimum and
    // maximum cannot be taken from the first and last point.
    codes[105] = 5000;
    codes[150] = -12000;
    auto channel = MakeChannel(codes);
    const AnalogRenderData render = RenderView(*channel, View(100, 20, 5));
    // Samples 90 to 209: the view's 100 and 10 on each side.
    ASSERT_EQ(render.mLineStrip.size(), 120u);
    // Sample 90 lies 10 samples before the left edge, at 5 samples per pixel that is x = -2.
    // Sample 100 lies on the edge, at x = 0.
    EXPECT_FLOAT_EQ(render.mLineStrip[0].mX, -2.0F);
    EXPECT_EQ(render.mLineStrip[10].mX, 0.0F);
    EXPECT_FLOAT_EQ(render.mLineStrip[11].mX, 0.2F);
    for (size_t i = 0; i < render.mLineStrip.size(); ++i) {
        EXPECT_EQ(render.mLineStrip[i].mY, static_cast<float>(codes[90 + i]));
    }
    EXPECT_EQ(render.mMin, -12000.0F);
    EXPECT_EQ(render.mMax, 5000.0F);
}

TEST(RenderAnalogTest, InterpolatedCurveAtOneSampleEveryTenColumns) {
    // A straight ramp: the natural spline through it is the ramp itself.
    const std::vector<int16_t> codes = Ramp(10000);
    auto channel = MakeChannel(codes);

    // The view covers samples 100 to 110 in 100 columns. Points sit at the column centres, from
    // -0.5 to 100.5.
    const AnalogRenderData render = RenderView(*channel, View(100, 100, 0.1));
    ASSERT_EQ(render.mLineStrip.size(), 102u);
    for (size_t i = 0; i < render.mLineStrip.size(); ++i) {
        const double px = static_cast<double>(i) - 0.5;
        EXPECT_EQ(render.mLineStrip[i].mX, static_cast<float>(px));
        EXPECT_NEAR(render.mLineStrip[i].mY, -10000.0 + 100.0 + px * 0.1, 1e-2);
    }
    // The samples of the padded view, 90 to 119.
    ASSERT_EQ(render.mValueSet.mValues.size(), 30u);
    EXPECT_EQ(render.mValueSet.mValues.front(), codes[90]);
    EXPECT_EQ(render.mValueSet.mFirstSampleTime, TimeOfSample(90));
    EXPECT_EQ(render.mValueSet.mSampleRate, kRate);
    // The extremes are those of the drawn points, not of the padded samples, whose codes run from
    // -9910 to -9881: x = -0.5 gives -9900 - 0.05, and x = 100.5 gives -9900 + 10.05.
    EXPECT_NEAR(*render.mMin, -9900.05, 1e-2);
    EXPECT_NEAR(*render.mMax, -9889.95, 1e-2);

    // The data ends inside the view: the points stop at the last sample
    // (sample 9999, 40 columns after the left edge).
    const AnalogRenderData atEnd = RenderView(*channel, View(9995, 100, 0.1));
    // The centres from -0.5 to 39.5 make 41 points; the next, 40.5, would lie past the last sample
    // at 40.
    ASSERT_EQ(atEnd.mLineStrip.size(), 41u);
    EXPECT_EQ(atEnd.mLineStrip.back().mX, 39.5F);

    // The left edge 30.5 columns before the data: the first point is the
    // centre of the column left of the one where the data begins.
    const AnalogRenderData atBegin = RenderView(*channel, View(-3.05, 100, 0.1));
    ASSERT_FALSE(atBegin.mLineStrip.empty());
    EXPECT_EQ(atBegin.mLineStrip.front().mX, 29.5F);
    EXPECT_EQ(atBegin.mLineStrip.size(), 71u);  // 69 whole columns and their two neighbours
}

TEST(RenderAnalogTest, MinMaxLinesJoinAcrossEdges) {
    // -100 for samples 0..999, 100 for 1000..1999, -100 again from 2000.
    std::vector<int16_t> codes(3000, -100);
    std::fill(codes.begin() + 1000, codes.begin() + 2000, 100);
    auto channel = MakeChannel(codes);
    // Column k covers the samples from 500 + 100k on, so both edges of the signal fall exactly
    // between two columns. Each column is flat on its own, and without joining the trace would
    // have gaps there.
    const AnalogRenderData render = RenderView(*channel, View(500, 20, 100));
    ASSERT_EQ(render.mLines.size(), 20u);
    // Rising between columns 4 and 5, falling between 14 and 15: the facing
    // ends meet at the mean.
    EXPECT_EQ(render.mLines[4], (AnalogRenderLine{4.0F, -100.0F, 4.0F, 0.0F}));
    EXPECT_EQ(render.mLines[5], (AnalogRenderLine{5.0F, 0.0F, 5.0F, 100.0F}));
    EXPECT_EQ(render.mLines[14], (AnalogRenderLine{14.0F, 0.0F, 14.0F, 100.0F}));
    EXPECT_EQ(render.mLines[15], (AnalogRenderLine{15.0F, -100.0F, 15.0F, 0.0F}));
    // Column 3 has neighbours at its own level and remains a line of no height.
    EXPECT_EQ(render.mLines[3], (AnalogRenderLine{3.0F, -100.0F, 3.0F, -100.0F}));
    EXPECT_EQ(render.mMin, -100.0F);
    EXPECT_EQ(render.mMax, 100.0F);

    // A single column is drawn, but it gives no minimum or maximum.
    const AnalogRenderData single = RenderView(*channel, View(500, 1, 100));
    ASSERT_EQ(single.mLines.size(), 1u);
    EXPECT_FALSE(single.mMin.has_value());
    EXPECT_FALSE(single.mMax.has_value());
}

// None of these may throw or draw: they show no data, too little of it, or
// are not drawable.
TEST(RenderAnalogTest, WritesNothingWithoutDrawableData) {
    auto channel = MakeChannel(Ramp(1000));
    auto twoSamples = MakeChannel({5, 6});
    struct Case {
        const char* mName;
        AnalogDataCollection* mChannel;
        RenderRequestData mRequest;
    };
    // Each view fails for its own reason. 65537 columns at 0.01 samples per pixel span about 655
    // samples, well inside the data, so only the width can rule that view out. Two samples are too
    // few for either strip shape. In the last case 0.3 samples of data follow the left edge, far
    // less than one column of 50.
    const Case cases[] = {
        {"view after the data", channel.get(), View(1500, 100, 1)},
        {"view before the data", channel.get(), View(-5000, 100, 20)},
        {"view ending where the data begins", channel.get(), View(-100, 100, 1)},
        {"zero width", channel.get(), View(100, 0, 1)},
        {"width above 65536", channel.get(), View(0, 65537, 0.01)},
        {"huge width", channel.get(), View(0, std::numeric_limits<uint64_t>::max(), 1)},
        {"zero seconds per pixel", channel.get(), View(0, 100, 0)},
        {"negative seconds per pixel", channel.get(), View(500, 100, -1)},
        {"NaN seconds per pixel", channel.get(), View(0, 100, std::nan(""))},
        {"infinite seconds per pixel", channel.get(),
         RenderRequestData(9, 100, TimeOfSample(0), std::numeric_limits<double>::infinity())},
        {"two samples, Samples shape", twoSamples.get(), View(-1, 4, 1)},
        {"two samples, Interpolated shape", twoSamples.get(), View(-1, 40, 0.1)},
        {"view inside the last half sample, MinMax", channel.get(), View(999.7, 100, 50)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const AnalogRenderData render = RenderView(*c.mChannel, c.mRequest);
        EXPECT_TRUE(IsEmpty(render));
        // The id set before the call must survive a render that draws nothing.
        EXPECT_EQ(render.mId, 9u);
    }
}

TEST(RenderAnalogTest, ViewsPastBothEndsDrawTheDataThere) {
    const std::vector<int16_t> codes = Ramp(50);
    auto channel = MakeChannel(codes);
    // All 50 samples, from 10 columns left of the view's left edge.
    const AnalogRenderData samples = RenderView(*channel, View(-10, 100, 1));
    ASSERT_EQ(samples.mLineStrip.size(), 50u);
    EXPECT_EQ(samples.mLineStrip.front().mX, 10.0F);
    EXPECT_EQ(samples.mLineStrip.back().mY, static_cast<float>(codes.back()));

    const AnalogRenderData lines = RenderView(*channel, View(-105, 10, 25));
    // The data (samples 0 to 49) covers columns 4.2 to 6.2; only whole
    // columns from the first boundary inside the data are drawn: column 5.
    ASSERT_EQ(lines.mLines.size(), 1u);
    EXPECT_EQ(lines.mLines[0].mX0, 5.0F);
}

// ---- Differential tests -----------------------------------------------------

std::vector<int16_t> RandomCodes(std::mt19937_64& random, size_t count) {
    std::vector<int16_t> codes(count);
    std::uniform_int_distribution<int> step(-300, 300);
    std::uniform_int_distribution<int> spike(0, 999);
    std::uniform_int_distribution<int> anyCode(-32768, 32767);
    int value = 0;
    for (int16_t& code : codes) {
        value = std::clamp(value + step(random), -20000, 20000);
        code = static_cast<int16_t>(spike(random) == 0 ? anyCode(random) : value);
    }
    return codes;
}

// Compares 600 random MinMax views with a plain scan of the samples under each column, followed by
// the joining of neighbours. The columns' positions come from ClipRenderInterval, so this test
// checks the extremes and the joining and leaves the clipping to that function's own tests.
TEST(RenderAnalogDifferentialTest, MinMaxLinesMatchPerColumnExtremesWithJoining) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const uint64_t seed : {11u, 12u, 13u}) {
        // Codes, chunk sizes and views all come from this one generator, so an added or reordered
        // draw changes every view that follows.
        std::mt19937_64 random(seed);
        const std::vector<int16_t> codes = RandomCodes(random, 150'000 + seed * 10'000);
        auto channel = MakeChannel(codes, &random);
        const AnalogDataCollection::Reader reader = channel->GetReader();
        const auto count = static_cast<int64_t>(codes.size());
        for (int view = 0; view < 200; ++view) {
            // Spread evenly over the powers of ten. The 1e-9 keeps the value above 10, because at
            // exactly 10 the renderer draws a strip instead of lines.
            const double samplesPerPx = 10.0 * std::pow(1e4, unit(random)) + 1e-9;  // above 10 to 1e5
            const auto widthPx = static_cast<uint64_t>(1 + unit(random) * 2000);
            const double span = samplesPerPx * static_cast<double>(widthPx);
            // The left edge ranges from 1.2 spans before the data to 0.1 spans after its end, so
            // some views miss the data on either side and many cross an end.
            const double left = -1.2 * span + unit(random) * (static_cast<double>(count) + 1.3 * span);
            SCOPED_TRACE(testing::Message() << "seed " << seed << " view " << view << ": left " << left
                                            << ", " << samplesPerPx << " samples/px, " << widthPx << " px");
            const RenderRequestData request = View(left, widthPx, samplesPerPx);
            AnalogRenderData render;
            RenderAnalog(request, render, reader);

            const ClippedRenderRequest clip =
                ClipRenderInterval(request.mLeftEdgeTime, reader.GetGraphInterval(), widthPx,
                                   request.mSecondsPerPx, kSampling, RenderType::MinMax);
            std::vector<AnalogRenderLine> expected;
            if (clip.mClippedInterval.mBegin < clip.mClippedInterval.mEnd) {
                for (uint64_t j = 0; j < clip.mClippedWidthPx; ++j) {
                    const auto boundary = [&](uint64_t k) {
                        const GraphTime time =
                            clip.mClippedInterval.mBegin + static_cast<double>(k) * request.mSecondsPerPx;
                        // Column boundaries round to the nearest sample. At 12.3 samples per pixel
                        // from sample 0 they are 0, 12, 25 and 37, so the columns hold 12, 13 and
                        // 12 samples. Neighbours share a boundary, so no sample is lost or counted
                        // twice.
                        return std::clamp<int64_t>(std::llround((time - kZero) * kRate), 0, count);
                    };
                    const int64_t from = boundary(j);
                    const int64_t to = boundary(j + 1);
                    // With more than 10 samples per pixel a column cannot be empty; for an empty
                    // range minmax_element would return the end, which must not be read.
                    ASSERT_LT(from, to);
                    const auto [low, high] =
                        std::minmax_element(codes.begin() + from, codes.begin() + to);
                    const auto x = static_cast<float>(clip.mStartingPx + j);
                    expected.push_back({x, static_cast<float>(*low), x, static_cast<float>(*high)});
                }
            }
            // Joins from left to right in place, so a column meets its right neighbour with the
            // end its left neighbour has already moved. Flat columns at 0, 10, 0 become 0 to 5 and
            // 5 to 10 first; then 5 and 0 meet at 2.5, so the middle line runs from 2.5 to 10.
            // Another order would give other ends.
            for (size_t j = 1; j < expected.size(); ++j) {
                if (expected[j - 1].mY1 < expected[j].mY0) {
                    expected[j - 1].mY1 = expected[j].mY0 = (expected[j].mY0 + expected[j - 1].mY1) * 0.5F;
                } else if (expected[j - 1].mY0 > expected[j].mY1) {
                    expected[j - 1].mY0 = expected[j].mY1 = (expected[j].mY1 + expected[j - 1].mY0) * 0.5F;
                }
            }
            // Exact comparison without a tolerance: the renderer must take the same float means in
            // the same order.
            ASSERT_EQ(render.mLines, expected);
            // The extremes are taken after joining. With fewer than two columns none are reported,
            // even if one line is drawn.
            if (expected.size() >= 2) {
                float low = expected[0].mY0;
                float high = expected[0].mY1;
                for (const AnalogRenderLine& line : expected) {
                    low = std::min({low, line.mY0, line.mY1});
                    high = std::max({high, line.mY0, line.mY1});
                }
                EXPECT_EQ(render.mMin, low);
                EXPECT_EQ(render.mMax, high);
            } else {
                EXPECT_FALSE(render.mMin.has_value());
            }
        }
    }
}

// The natural cubic spline through (x_i, y_i) from the full n x n system
// (Gaussian elimination with partial pivoting), evaluated as the renderer
// evaluates it.
class DenseSpline {
public:
    DenseSpline(const std::vector<double>& x, const std::vector<double>& y) : mX(x), mY(y) {
        const size_t n = std::clamp<size_t>(x.size(), 3, 100'000);
        // The extra column n holds the right-hand side, so row swaps and eliminations carry it
        // along.
        std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
        // The first and last row say 2 * b = 0, the condition that the second derivative is zero
        // at both ends.
        a[0][0] = 2.0;
        a[n - 1][n - 1] = 2.0;
        for (size_t i = 1; i + 1 < n; ++i) {
            const double h0 = x[i] - x[i - 1];
            const double h1 = x[i + 1] - x[i];
            a[i][i - 1] = h0 / 3.0;
            a[i][i] = 2.0 * (x[i + 1] - x[i - 1]) / 3.0;
            a[i][i + 1] = h1 / 3.0;
            a[i][n] = (y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0;
        }
        for (size_t column = 0; column < n; ++column) {
            // Takes the row with the largest entry in this column, so the division below never
            // uses a needlessly small divisor.
            size_t pivot = column;
            for (size_t row = column + 1; row < n; ++row) {
                if (std::fabs(a[row][column]) > std::fabs(a[pivot][column])) {
                    pivot = row;
                }
            }
            std::swap(a[column], a[pivot]);
            for (size_t row = column + 1; row < n; ++row) {
                const double factor = a[row][column] / a[column][column];
                for (size_t k = column; k <= n; ++k) {
                    a[row][k] -= factor * a[column][k];
                }
            }
        }
        mB.assign(n, 0.0);
        // Solves from the last row up, since each row needs the mB values after it. The test
        // before the decrement lets the unsigned counter reach row 0 and stop.
        for (size_t row = n; row-- > 0;) {
            double sum = a[row][n];
            for (size_t k = row + 1; k < n; ++k) {
                sum -= a[row][k] * mB[k];
            }
            mB[row] = sum / a[row][row];
        }
        mA.assign(n, 0.0);
        mC.assign(n, 0.0);
        for (size_t i = 0; i + 1 < n; ++i) {
            const double h = x[i + 1] - x[i];
            mA[i] = (mB[i + 1] - mB[i]) / (3.0 * h);
            mC[i] = (y[i + 1] - y[i]) / h - (2.0 * mB[i] + mB[i + 1]) * h / 3.0;
        }
        const double h = x[n - 1] - x[n - 2];
        // The slope at the last point, used for x beyond it; mA[n - 1] stays 0 and is not needed
        // there.
        mC[n - 1] = 3.0 * mA[n - 2] * h * h + 2.0 * mB[n - 2] * h + mC[n - 2];
    }

    double operator()(double x) const {
        if (x < mX.front()) {
            const double h = x - mX.front();
            return (mB.front() * h + mC.front()) * h + mY.front();
        }
        if (x > mX.back()) {
            const double h = x - mX.back();
            return (mB.back() * h + mC.back()) * h + mY.back();
        }
        size_t i = 0;
        // Stops at the first segment whose right end is not below x, so an x exactly on an inner
        // point is evaluated in the segment to its left, as the renderer's spline does.
        while (i + 1 < mX.size() && mX[i + 1] < x) {
            ++i;
        }
        const double h = x - mX[i];
        return ((mA[i] * h + mB[i]) * h + mC[i]) * h + mY[i];
    }

private:
    std::vector<double> mX, mY, mA, mB, mC;
};

// Compares 300 random views below 1 sample per pixel with the dense solve. A view spans at most
// about 150 samples plus padding, which keeps the full matrix small.
TEST(RenderAnalogDifferentialTest, SplinePointsMatchADenseSolve) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::mt19937_64 random(21);
    const std::vector<int16_t> codes = RandomCodes(random, 3000);
    auto channel = MakeChannel(codes, &random);
    const AnalogDataCollection::Reader reader = channel->GetReader();
    const auto count = static_cast<int64_t>(codes.size());
    int drawn = 0;
    for (int view = 0; view < 300; ++view) {
        // At most 0.05 * 19.9 = 0.995, since from 1 sample per pixel on the renderer draws the
        // samples themselves.
        const double samplesPerPx = 0.05 * std::pow(19.9, unit(random));  // 0.05 to below 1
        const auto widthPx = static_cast<uint64_t>(1 + unit(random) * 150);
        const double span = samplesPerPx * static_cast<double>(widthPx);
        const double left = -1.2 * span + unit(random) * (static_cast<double>(count) + 1.3 * span);
        SCOPED_TRACE(testing::Message() << "view " << view << ": left " << left << ", "
                                        << samplesPerPx << " samples/px, " << widthPx << " px");
        const RenderRequestData request = View(left, widthPx, samplesPerPx);
        AnalogRenderData render;
        RenderAnalog(request, render, reader);

        const ClippedRenderRequest clip =
            ClipRenderInterval(request.mLeftEdgeTime, reader.GetGraphInterval(), widthPx,
                               request.mSecondsPerPx, kSampling, RenderType::Interpolated);
        // Without data in the view there is no padded interval to take samples from, so this check
        // has to come before it is used.
        if (!(clip.mClippedInterval.mBegin < clip.mClippedInterval.mEnd)) {
            EXPECT_TRUE(IsEmpty(render));
            continue;
        }
        // Turns the padded interval into sample numbers, first inclusive and end exclusive, held
        // inside the channel.
        const int64_t first =
            std::max<int64_t>(std::llround((clip.mPaddedInterval.mBegin - kZero) * kRate), 0);
        const int64_t end =
            std::min<int64_t>(std::llround((clip.mPaddedInterval.mEnd - kZero) * kRate), count);
        // A spline needs 3 points; with 2 or fewer samples the renderer must leave everything
        // empty.
        if (end - first <= 2) {
            EXPECT_TRUE(IsEmpty(render));
            continue;
        }
        std::vector<double> x;
        std::vector<double> y;
        // x counts seconds from the view's left edge, so a pixel position times the seconds per
        // pixel can go straight into the spline. Padding samples left of the edge get negative x.
        const double firstSeconds = TimeOfSample(static_cast<double>(first)) - request.mLeftEdgeTime;
        for (int64_t s = first; s < end; ++s) {
            x.push_back(firstSeconds + static_cast<double>(s - first) / kRate);
            y.push_back(codes[static_cast<size_t>(s)]);
        }
        const DenseSpline spline(x, y);
        std::vector<AnalogRenderPoint> expected;
        // Starts half a pixel left of the first column and ends half a pixel right of the last
        // whole one: from pixel 30 with 69 columns the centres run from 29.5 to 99.5, 71 points.
        for (uint64_t i = 0; i < clip.mClippedWidthPx + 2; ++i) {
            const double px = static_cast<double>(i) - 0.5 + static_cast<double>(clip.mStartingPx);
            // Nothing is drawn past the last sample. There is no such stop on the left, where a
            // point before the first sample lies on the spline's straight continuation.
            if (px > x.back() / request.mSecondsPerPx) {
                break;
            }
            expected.push_back({static_cast<float>(px), static_cast<float>(spline(request.mSecondsPerPx * px))});
        }
        // The loop below indexes both lists, so a different length must end the test here.
        ASSERT_EQ(render.mLineStrip.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(render.mLineStrip[i].mX, expected[i].mX);
            // The two solvers round differently, so y gets a tolerance that grows with its size:
            // 0.001 near 0 and about 10 at 10000. The x values must be equal.
            EXPECT_NEAR(render.mLineStrip[i].mY, expected[i].mY, 1e-3 * (1.0 + std::fabs(expected[i].mY)));
        }
        // The sample values come along only up to 0.2 samples per pixel, that is, from 5 columns
        // per sample on.
        EXPECT_EQ(render.mValueSet.mValues.empty(), samplesPerPx > 0.2);
        drawn += expected.empty() ? 0 : 1;
    }
    // Views without enough data pass through the early exits above; this makes sure that more than
    // 200 of the 300 really compared points.
    EXPECT_GT(drawn, 200);
}

} // namespace
} // namespace Varnel::Graph
