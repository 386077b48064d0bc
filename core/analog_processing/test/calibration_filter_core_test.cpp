/*
 * Tests a filter core that gathers samples into groups of eight, filters them, holds back the rest
 * for the next call and drops the first samples of the stream up to the impulse length. Identity
 * and gain sets make the expected output easy to work out by hand. Low-pass sets carry state from
 * sample to sample, so for them one core's Filter result serves as the reference for the in-place,
 * write-into and paired forms. Each compared core must get the same blocks in the same order,
 * because every call moves its held-back samples and discard count forward.
 */
#include "analog_processing/calibration_filter_core.h"

#include "analog_processing_testing/analog_streams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::IdentityCalibrationSet;
using Testing::Ramp;

// A low-pass cascade (not the identity) so that block alignment and the
// carried state show in the output.
Kavro2Device::CalibrationSet LowPassSet()
{
    Kavro2Device::CalibrationSet set;
    for (auto& section : set.mDf1SosCoefficients) {
        section = {0.15, 0.3, 0.15, -0.6, 0.2};
    }
    // 21 is not a multiple of eight, so the end of the settling time falls inside a group: two
    // groups go entirely and the third loses five samples.
    set.mImpulseLength = 21;
    set.mGroupDelay = 4;
    return set;
}

// The low-pass cascade with one section and the settling time changed, for
// the second stream of a pair.
Kavro2Device::CalibrationSet OtherLowPassSet()
{
    Kavro2Device::CalibrationSet set = LowPassSet();
    set.mDf1SosCoefficients[2] = {0.5, -0.2, 0.1, -0.3, 0.05};
    // With 5 here against 21 in the first set, the second stream already emits samples while the
    // first still discards.
    set.mImpulseLength = 5;
    return set;
}

// Block sizes that hold samples back and give them to the next block, and
// blocks inside and across the settling time.
const std::vector<std::vector<std::size_t>> kBlockPlans = {
    {64, 64, 64}, {3, 5, 16, 7, 9, 40}, {21, 8, 8, 100}, {1, 1, 1, 1, 1, 1, 1, 1, 24}, {8, 0, 13, 3}};

// Fills `block` with a pseudo-random stream that goes on from `next`.
void FillSamples(std::vector<int16_t>& block, int16_t& next)
{
    for (int16_t& sample : block) {
        // The product is computed as int, so it cannot overflow int16_t. The remainder keeps the
        // sign of its dividend, so samples lie from -2999 to 999: starting at -700, -25689 % 2000
        // is -1689 and the first sample is -2689.
        next = static_cast<int16_t>((next * 37 + 211) % 2000 - 1000);
        sample = next;
    }
}

// Feeds numbered samples through an identity filter, so both the count per call and the values
// show which samples were dropped or held back.
TEST(CalibrationFilterCoreTest, GathersEightsAndDiscardsTheImpulse)
{
    struct Case {
        const char* name;
        int64_t impulseLength;
        std::vector<std::size_t> blocks;
        std::vector<std::size_t> emitted;
    };
    // With impulse 20, two blocks of 8 vanish, the third loses 4 and gives 4. With blocks of 3, 4,
    // 1, 9 and 7, seven samples wait until the eighth arrives, then 9 gives 8 and leaves 1, which
    // joins the last 7. With impulse 5, blocks of 3 and 10 make 13 samples: 8 are filtered, 5 of
    // them dropped, and 5 wait.
    const Case cases[] = {
        {"impulse 20, blocks of 8", 20, {8, 8, 8, 8}, {0, 0, 4, 8}},
        {"below eight is held back", 0, {3, 4, 1, 9, 7}, {0, 0, 8, 8, 8}},
        {"block equal to the rest of the impulse", 16, {8, 8, 8}, {0, 0, 8}},
        {"boundary inside a gathered block", 5, {3, 10}, {0, 3}},
        {"empty blocks", 0, {0, 8, 0}, {0, 8, 0}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CalibrationFilterCore core(IdentityCalibrationSet(testCase.impulseLength, 0));
        std::vector<int16_t> stream;
        std::vector<int16_t> output;
        int16_t next = 1;
        for (std::size_t i = 0; i < testCase.blocks.size(); ++i) {
            const std::vector<int16_t> block = Ramp(testCase.blocks[i], next);
            next = static_cast<int16_t>(next + testCase.blocks[i]);
            stream.insert(stream.end(), block.begin(), block.end());
            const std::vector<int16_t> result = core.Filter(block);
            EXPECT_EQ(result.size(), testCase.emitted[i]) << "block " << i;
            output.insert(output.end(), result.begin(), result.end());
            // Whatever the block size, a full group of eight must not stay behind after a call.
            EXPECT_LT(core.GetLeftoverSampleCount(), 8u);
            EXPECT_LE(core.GetSamplesDiscarded(), testCase.impulseLength);
        }
        // The samples that leave are the stream's, from the impulse length on.
        ASSERT_LE(testCase.impulseLength + output.size(), stream.size());
        // The size check above keeps this comparison inside the stream, as std::equal takes its
        // length from output alone. Samples still held back at the end are not compared.
        EXPECT_TRUE(std::equal(output.begin(), output.end(), stream.begin() + testCase.impulseLength));
    }
}

// The first sample that leaves is number impulseLength of the input, while the filter delays the
// signal by groupDelay, so the time of sample zero must move by their difference divided by the
// rate.
TEST(CalibrationFilterCoreTest, MovesSampleZeroByImpulseLengthMinusGroupDelay)
{
    struct Case {
        const char* name;
        int64_t impulseLength;
        int64_t groupDelay;
        double rate;
        double shiftSeconds;
    };
    // In the third case (20 - 4) / 1000 gives 0.016 s. The first gives (0 - 5) / 1e6, a shift to
    // an earlier time, so the result must be allowed to be negative.
    const Case cases[] = {
        {"impulse 0 moves earlier by the delay", 0, 5, 1e6, -5e-6},
        {"impulse equal to the delay", 7, 7, 1e6, 0.0},
        {"impulse beyond the delay", 20, 4, 1000.0, 0.016},
        {"fraction of a millisecond", 3, 0, 3e6, 1e-6},
    };
    // A single double near 1'700'000'000'123 moves in steps of about 0.00024, so a large start
    // shows whether tiny shifts survive the addition and the subtraction below.
    const GraphTime start(1'700'000'000'123, 0.25);
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const CalibrationFilterCore core(IdentityCalibrationSet(testCase.impulseLength, testCase.groupDelay));
        const SamplingConfiguration adjusted = core.AdjustSamplingConfiguration({testCase.rate, start});
        EXPECT_EQ(adjusted.mSampleRate, testCase.rate);
        EXPECT_NEAR(adjusted.mSampleZeroTime - start, testCase.shiftSeconds, 1e-12);
    }
}

// Bad sets must be reported in two ways with the same text: as the return value of
// FindCalibrationSetError and as the exception from the constructor.
TEST(CalibrationFilterCoreTest, RefusesSetsThatCannotBuildAFilter)
{
    struct Case {
        const char* name;
        Kavro2Device::CalibrationSet set;
        const char* text;
    };
    Kavro2Device::CalibrationSet notFinite = IdentityCalibrationSet(0, 0);
    // The bad values sit in different sections and different coefficients, so a check of the first
    // section alone would miss this one.
    notFinite.mDf1SosCoefficients[3].mA2 = std::numeric_limits<double>::infinity();
    Kavro2Device::CalibrationSet nan = IdentityCalibrationSet(0, 0);
    nan.mDf1SosCoefficients[0].mB1 = std::nan("");
    const Case cases[] = {
        {"negative impulse length", IdentityCalibrationSet(-1, 0), "Calibration set has a negative impulse length: -1"},
        {"negative group delay", IdentityCalibrationSet(0, -3), "Calibration set has a negative group delay: -3"},
        {"infinite coefficient", notFinite, "Calibration set has a filter coefficient that is not a finite number"},
        {"NaN coefficient", nan, "Calibration set has a filter coefficient that is not a finite number"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(FindCalibrationSetError(testCase.set), std::optional<std::string>(testCase.text));
        try {
            CalibrationFilterCore core(testCase.set);
            ADD_FAILURE() << "built a filter";
        } catch (const std::invalid_argument& error) {
            // The handler takes only std::invalid_argument; another exception type would leave the
            // test body and fail it.
            EXPECT_STREQ(error.what(), testCase.text);
        }
    }
    // The unchanged identity set is accepted, so the refusals above come from the one value
    // altered in each set.
    EXPECT_EQ(FindCalibrationSetError(IdentityCalibrationSet(0, 0)), std::nullopt);
}

// The engine calibrates through the IIR filter while it gathers and discards
// (a gain of 2 doubles every sample).
TEST(CalibrationFilterCoreTest, CalibratesAcrossBuffersOfOneChannel)
{
    CalibrationFilterCore filter(Testing::GainCalibrationSet(2.0, 20, 4));
    const std::vector<int16_t> input = Ramp(32, 0);
    std::vector<std::size_t> sizes;
    std::vector<int16_t> output;
    for (std::size_t offset = 0; offset < input.size(); offset += 8) {
        // The span covers eight samples of the larger buffer without a copy. The input has 32
        // samples, a multiple of eight, so each offset leaves a full block.
        const auto result = filter.Filter(gsl::span<const int16_t>(input.data() + offset, 8));
        sizes.push_back(result.size());
        output.insert(output.end(), result.begin(), result.end());
    }
    // The same counts as for the identity filter with impulse 20: the gain changes the values, not
    // which samples leave.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 0, 4, 8}));
    std::vector<int16_t> expected;
    // The first 20 inputs are discarded, so the output runs from 2 * 20 = 40 to 2 * 31 = 62,
    // twelve samples.
    for (int16_t value = 20; value < 32; ++value) {
        expected.push_back(static_cast<int16_t>(2 * value));
    }
    EXPECT_EQ(output, expected);

    const GraphTime start(5000, 0.0);
    const SamplingConfiguration adjusted = filter.AdjustSamplingConfiguration({1e6, start});
    // Impulse 20 less delay 4 is 16 samples, which is 16 microseconds at 1 MHz.
    EXPECT_NEAR(adjusted.mSampleZeroTime - start, 16e-6, 1e-12);
}

TEST(CalibrationFilterCoreTest, FilterInPlaceGivesWhatFilterGives)
{
    const Kavro2Device::CalibrationSet set = LowPassSet();
    // The plans of blocks, with no spare capacity (held-back samples go to a
    // new buffer) and with room for them in front (moved in ahead of the
    // block, in its own buffer).
    for (const std::size_t spare : {std::size_t{0}, std::size_t{7}}) {
        // New cores and a restarted sample sequence for each plan keep the plans independent,
        // while within a plan the blocks form one continuous stream.
        for (const auto& plan : kBlockPlans) {
            SCOPED_TRACE(::testing::PrintToString(plan));
            SCOPED_TRACE(spare);
            CalibrationFilterCore copying(set);
            CalibrationFilterCore inPlace(set);
            int16_t next = -700;
            for (std::size_t size : plan) {
                std::vector<int16_t> block;
                // Reserving before the resize gives room beyond the block's end. Seven is enough
                // for any held-back samples, since fewer than eight can wait between calls.
                block.reserve(size + spare);
                block.resize(size);
                FillSamples(block, next);
                // The reference must be taken first, because FilterInPlace replaces the contents
                // of block.
                const std::vector<int16_t> expected = copying.Filter(block);
                inPlace.FilterInPlace(block);
                EXPECT_EQ(block, expected);
                // Equal counts show that both cores stand at the same point in the stream, which a
                // call with empty output would not reveal by itself.
                EXPECT_EQ(inPlace.GetLeftoverSampleCount(), copying.GetLeftoverSampleCount());
                EXPECT_EQ(inPlace.GetSamplesDiscarded(), copying.GetSamplesDiscarded());
            }
        }
    }
}

// FilterInto writes exactly what Filter returns, OutputCount of them and no
// more, through the settling time and with samples held back.
TEST(CalibrationFilterCoreTest, FilterIntoWritesWhatFilterGives)
{
    const Kavro2Device::CalibrationSet set = LowPassSet();
    constexpr int16_t kUntouched = 12345;
    for (const auto& plan : kBlockPlans) {
        SCOPED_TRACE(::testing::PrintToString(plan));
        CalibrationFilterCore copying(set);
        CalibrationFilterCore writing(set);
        int16_t next = -700;
        for (std::size_t size : plan) {
            std::vector<int16_t> block(size);
            FillSamples(block, next);
            // OutputCount depends on the held-back and discarded counts, so it must be asked
            // before FilterInto changes them.
            const std::size_t count = writing.OutputCount(size);
            const std::vector<int16_t> expected = copying.Filter(block);
            // A fatal check, because count sizes the output buffer and a wrong value would make
            // the comparisons below meaningless.
            ASSERT_EQ(count, expected.size());
            // Eight extra elements with a marker value follow the expected output, room for one
            // whole group written too far to show up.
            std::vector<int16_t> output(count + 8, kUntouched);
            writing.FilterInto(block, output.data());
            EXPECT_EQ(std::vector<int16_t>(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(count)),
                      expected);
            // The tail must still hold the marker, even when count is 0 and nothing at all should
            // be written.
            EXPECT_EQ(std::vector<int16_t>(output.begin() + static_cast<std::ptrdiff_t>(count), output.end()),
                      std::vector<int16_t>(8, kUntouched));
            EXPECT_EQ(writing.GetLeftoverSampleCount(), copying.GetLeftoverSampleCount());
            EXPECT_EQ(writing.GetSamplesDiscarded(), copying.GetSamplesDiscarded());
        }
    }
}

// Two streams written as a pair each get what Filter gives them alone, from
// the settling times (different for the two) on, with samples held back;
// blocks of different sizes or held-back counts, or one core twice, are not
// taken as a pair.
TEST(CalibrationFilterCoreTest, PairIntoGivesEachStreamWhatFilterGives)
{
    const Kavro2Device::CalibrationSet lowPass = LowPassSet();
    const Kavro2Device::CalibrationSet other = OtherLowPassSet();
    CalibrationFilterCore firstAlone(lowPass);
    CalibrationFilterCore secondAlone(other);
    CalibrationFilterCore firstPaired(lowPass);
    CalibrationFilterCore secondPaired(other);
    // One core cannot be both halves of a pair, as both streams would advance the same state.
    EXPECT_FALSE(CalibrationFilterCore::CanFilterPair(firstPaired, 8, firstPaired, 8));
    EXPECT_FALSE(CalibrationFilterCore::CanFilterPair(firstPaired, 8, secondPaired, 16));
    int16_t next = 300;
    // The lambda carries next on by reference, so the two blocks of a round hold different samples
    // and a mix-up of the streams would show. From 300 the first sample is 8801 % 3000 - 1500 =
    // 1301.
    const auto block = [&](std::size_t size) {
        std::vector<int16_t> samples(size);
        for (int16_t& sample : samples) {
            next = static_cast<int16_t>((next * 29 + 101) % 3000 - 1500);
            sample = next;
        }
        return samples;
    };
    // After these sizes 3, 0, 0, 0, 5 and 1 samples are held back. In the second round 16 samples
    // are filtered: the first stream discards them all, while the second discards 5 and gives 11.
    for (const std::size_t size : {std::size_t{3}, std::size_t{13}, std::size_t{64}, std::size_t{0},
                                   std::size_t{45}, std::size_t{100}}) {
        SCOPED_TRACE(size);
        const std::vector<int16_t> first = block(size);
        const std::vector<int16_t> second = block(size);
        const std::vector<int16_t> firstExpected = firstAlone.Filter(first);
        const std::vector<int16_t> secondExpected = secondAlone.Filter(second);
        // Must hold before FilterIntoPair is called. Both cores have had blocks of the same sizes,
        // so their held-back counts agree although their discard counts differ.
        ASSERT_TRUE(CalibrationFilterCore::CanFilterPair(firstPaired, size, secondPaired, size));
        // Each output is sized from its own core, because different settling times give different
        // counts for equal blocks.
        std::vector<int16_t> firstOutput(firstPaired.OutputCount(size));
        std::vector<int16_t> secondOutput(secondPaired.OutputCount(size));
        CalibrationFilterCore::FilterIntoPair(firstPaired, first, firstOutput.data(), secondPaired, second,
                                              secondOutput.data());
        EXPECT_EQ(firstOutput, firstExpected);
        EXPECT_EQ(secondOutput, secondExpected);
        EXPECT_EQ(firstPaired.GetLeftoverSampleCount(), firstAlone.GetLeftoverSampleCount());
        EXPECT_EQ(secondPaired.GetSamplesDiscarded(), secondAlone.GetSamplesDiscarded());
    }
    // Held back: 3 + 13 + 64 + 45 + 100 = 225, one sample.
    ASSERT_EQ(firstPaired.GetLeftoverSampleCount(), 1u);
    (void)secondPaired.Filter(block(1));
    // The block sizes are equal, but the first core now holds one sample and the second two, so
    // their groups of eight no longer line up.
    EXPECT_FALSE(CalibrationFilterCore::CanFilterPair(firstPaired, 8, secondPaired, 8));
}

// Two streams calibrated as a pair must each get what FilterInPlace gives
// them alone, block after block: blocks of equal sizes (through the engine
// together, with held-back samples and settling times that differ between
// the two sets), blocks of different sizes and blocks without room for the
// held-back samples (one after the other).
TEST(CalibrationFilterCoreTest, PairGivesEachStreamWhatFilterInPlaceGives)
{
    const Kavro2Device::CalibrationSet lowPass = LowPassSet();
    const Kavro2Device::CalibrationSet other = OtherLowPassSet();
    struct Case {
        const char* name;
        std::vector<std::size_t> first;
        std::vector<std::size_t> second;
        std::size_t spare;
    };
    // With different sizes the cores also drift apart: before the last round the first holds 5
    // samples and the second 1, so even two blocks of 7 give 8 samples from one and 8 from the
    // other with 4 and 0 left over.
    const Case cases[] = {
        {"equal sizes", {64, 3, 13, 40, 0, 100}, {64, 3, 13, 40, 0, 100}, 7},
        {"equal sizes, no room in front", {64, 3, 13, 40}, {64, 3, 13, 40}, 0},
        {"different sizes", {16, 5, 24, 7}, {16, 9, 8, 7}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationFilterCore firstAlone(lowPass);
        CalibrationFilterCore secondAlone(other);
        CalibrationFilterCore firstPaired(lowPass);
        CalibrationFilterCore secondPaired(other);
        int16_t next = 300;
        const auto block = [&](std::size_t size) {
            std::vector<int16_t> samples;
            // The spare room decides whether held-back samples fit in the block's own buffer; a
            // spare of 0 requests none.
            samples.reserve(size + c.spare);
            samples.resize(size);
            for (int16_t& sample : samples) {
                next = static_cast<int16_t>((next * 29 + 101) % 3000 - 1500);
                sample = next;
            }
            return samples;
        };
        for (std::size_t i = 0; i < c.first.size(); ++i) {
            SCOPED_TRACE(i);
            std::vector<int16_t> first = block(c.first[i]);
            std::vector<int16_t> second = block(c.second[i]);
            // The references work on copies, since both forms overwrite their blocks. A copied
            // vector need not keep the spare capacity, so the results must not depend on it.
            std::vector<int16_t> firstExpected = first;
            std::vector<int16_t> secondExpected = second;
            firstAlone.FilterInPlace(firstExpected);
            secondAlone.FilterInPlace(secondExpected);
            // Unlike FilterIntoPair above, this is called without asking CanFilterPair first, and
            // it must give the right result for pairs that do not line up too.
            CalibrationFilterCore::FilterInPlacePair(firstPaired, first, secondPaired, second);
            EXPECT_EQ(first, firstExpected);
            EXPECT_EQ(second, secondExpected);
            EXPECT_EQ(firstPaired.GetLeftoverSampleCount(), firstAlone.GetLeftoverSampleCount());
            EXPECT_EQ(secondPaired.GetLeftoverSampleCount(), secondAlone.GetLeftoverSampleCount());
            // The discard counts are compared for each stream on its own, because the settling
            // times of 21 and 5 end in different rounds.
            EXPECT_EQ(firstPaired.GetSamplesDiscarded(), firstAlone.GetSamplesDiscarded());
            EXPECT_EQ(secondPaired.GetSamplesDiscarded(), secondAlone.GetSamplesDiscarded());
        }
    }
}

} // namespace
} // namespace Varnel::Graph
