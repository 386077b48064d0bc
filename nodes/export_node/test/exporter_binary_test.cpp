/*
 * Checks the binary digital and analog writers byte for byte against files composed field by field
 * with Bytes. In each fixture Set stores the records in a new collection and fills mChannel, which
 * Write dereferences, so Set has to come first. A version 1 digital file holds a chunk count and
 * then chunks, each with its initial level, rate, begin, end, transition count and transition
 * times; gaps separate the chunks. An analog file holds the begin time, whole-number rate, ratio
 * and sample count, followed by float values.
 */
#include "export_node/exporter.h"

#include "digital_data_testing/digital_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace Varnel::Graph {
namespace {

using Digital::BitState;
constexpr BitState L = BitState::Low;
constexpr BitState H = BitState::High;

// 1 kHz with sample 0 at 1 s after the epoch; sample n is n ms after `kZero`.
const GraphTime kZero(1000, 0.0);
const SamplingConfiguration kConfiguration{1000.0, kZero};

// The end is exclusive: samples 0 to 10 cover 0 to 10 ms and hold ten samples.
GraphInterval Samples(int64_t begin, int64_t end)
{
    return SampleIntervalToGraphInterval(SampleInterval{begin, end}, kConfiguration);
}

// The expected file, field by field.
struct Bytes {
    std::string mText;

    // Appends the raw bytes of the value in the machine's byte order, with no padding between
    // fields. The argument's type decides the field width, so the tests spell out int32_t and
    // uint64_t instead of passing plain literals.
    template <typename T>
    Bytes& operator<<(T value)
    {
        char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        mText.append(raw, sizeof(T));
        return *this;
    }
    // The marker is eight characters without a terminator, so with two 4-byte integers the header
    // takes 16 bytes. Type is 0 in the digital tests and 1 in the analog ones.
    Bytes& Header(int32_t version, int32_t type)
    {
        mText.append("<VARNEL>");
        return *this << version << type;
    }
};

// Run lengths in samples; the level starts at mInitial and flips with each following run.
struct Runs {
    std::vector<int64_t> mLengths;
    BitState mInitial;
    uint8_t mGapFlags = 0;  // 1 or 2 files the runs as a gap
};

class DigitalBinaryTest : public ::testing::Test {
protected:
    void Set(const std::vector<Runs>& records)
    {
        mCollection =
            std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
        {
            // The inner scope ends the writer before the reader is taken for mChannel.
            auto writer = mCollection->GetWriter();
            writer.SetSamplingConfiguration(kConfiguration);
            for (const Runs& record : records) {
                writer.PushBack(
                    Testing::MakeDigitalData(record.mLengths, record.mInitial, record.mGapFlags));
            }
        }
        mChannel.emplace(Exporter::DigitalChannelInfo{"A", "a.bin", kConfiguration,
                                                      mCollection->GetReader()});
    }

    std::string Write(VarnelDigitalBinaryVersion version, const GraphInterval& range)
    {
        std::stringstream stream;
        Exporter::WriteDigitalDataBinary(stream, version, *mChannel, range, kZero, mCancel,
                                         [this](double f) { mProgress.push_back(f); });
        return stream.str();
    }

    std::shared_ptr<DigitalDataCollection2> mCollection;
    std::optional<Exporter::DigitalChannelInfo> mChannel;
    std::atomic<bool> mCancel{false};
    std::vector<double> mProgress;
};

constexpr auto V0 = VarnelDigitalBinaryVersion::Initial;
constexpr auto V1 = VarnelDigitalBinaryVersion::GapSupport;

TEST_F(DigitalBinaryTest, TransitionsOfBothVersions)
{
    // Low for samples 0 to 2, high for 3 and 4, low from 5: two transitions, at 3 and 5 ms, with
    // the data ending at 10 ms.
    Set({{{3, 2, 5}, L}});
    EXPECT_EQ(Write(V1, Samples(0, 10)),
              (Bytes().Header(1, 0) << uint64_t{1} << int32_t{0} << 1000.0 << 0.0 << 0.010
                                    << uint64_t{2} << 0.003 << 0.005)
                  .mText);
    EXPECT_EQ(mProgress.back(), 1.0);
    // Version 0 has neither the chunk count nor the sample rate; the remaining fields keep their
    // order.
    EXPECT_EQ(Write(V0, Samples(0, 10)),
              (Bytes().Header(0, 0) << int32_t{0} << 0.0 << 0.010 << uint64_t{2} << 0.003
                                    << 0.005)
                  .mText);
    // Starting inside a run: the chunk begins at the range; it ends where the
    // run after the range begins (here the end of the data).
    EXPECT_EQ(Write(V1, Samples(4, 8)),
              (Bytes().Header(1, 0) << uint64_t{1} << int32_t{1} << 1000.0 << 0.004 << 0.010
                                    << uint64_t{1} << 0.005)
                  .mText);
}

TEST_F(DigitalBinaryTest, NoTransitionGivesOneEmptyChunk)
{
    Set({{{10}, H}});
    EXPECT_EQ(Write(V1, Samples(0, 10)),
              (Bytes().Header(1, 0) << uint64_t{1} << int32_t{1} << 1000.0 << 0.0 << 0.010
                                    << uint64_t{0})
                  .mText);
}

TEST_F(DigitalBinaryTest, TwoGapsGiveThreeChunks)
{
    // High 0 to 1, low at 2, gap 3 to 4, high 5 to 6, gap at 7, low at 8, high at 9. The chunks
    // are therefore 0 to 3, 5 to 7 and 8 to 10 ms. A level difference across a gap is no
    // transition; the next chunk's initial level carries it.
    Set({{{2, 1}, H}, {{2}, L, 1}, {{2}, H}, {{1}, L, 2}, {{1, 1}, L}});
    EXPECT_EQ(Write(V1, Samples(0, 10)),
              (Bytes().Header(1, 0) << uint64_t{3}
                                    << int32_t{1} << 1000.0 << 0.0 << 0.003 << uint64_t{1} << 0.002
                                    << int32_t{1} << 1000.0 << 0.005 << 0.007 << uint64_t{0}
                                    << int32_t{0} << 1000.0 << 0.008 << 0.010 << uint64_t{1}
                                    << 0.009)
                  .mText);
    // Caught by hand because the message matters as well as the type: it is the text an export
    // reports as its error.
    try {
        Write(V0, Samples(0, 10));
        ADD_FAILURE() << "a gap in a version 0 file must fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Exporter does not support gaps in legacy mode");
    }
}

TEST_F(DigitalBinaryTest, CancelledFileHasConsistentCounts)
{
    Set({{{3, 2, 5}, L}});
    mCancel = true;
    // The chunk count is 0 rather than 1, so a reader of the file does not expect a chunk that was
    // not written. Progress still ends with a single 1.0.
    EXPECT_EQ(Write(V1, Samples(0, 10)), (Bytes().Header(1, 0) << uint64_t{0}).mText);
    EXPECT_EQ(mProgress, std::vector<double>{1.0});
}

// A range that ends between two samples (the shared end of channels
// sampled on other grids): a change before the range's end is in the file
// however close to the end it lies, and the chunk ends at or after the
// range's end. The change at sample 5 (5 ms) is the last one.
TEST_F(DigitalBinaryTest, AChangeJustBeforeAnOffGridEndIsKept)
{
    Set({{{3, 2, 5}, L}});
    // The ends 5.3 and 5.7 lie on either side of the half sample: rounding to the nearest sample
    // would turn 5.3 into 5 and lose the change at 5 ms. An end exactly on the change excludes it.
    // With 4.7 the chunk still runs to 5 ms, where the run containing the end stops.
    const struct {
        const char* mWhat;
        double mEndMs;
        std::vector<double> mTransitions;
        double mChunkEnd;
    } cases[] = {
        {"a third of a sample after the change", 5.3, {0.003, 0.005}, 0.010},
        {"two thirds of a sample after the change", 5.7, {0.003, 0.005}, 0.010},
        {"on the change", 5.0, {0.003}, 0.005},
        {"a third of a sample before the change", 4.7, {0.003}, 0.005},
        {"at the data's end", 10.0, {0.003, 0.005}, 0.010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        Bytes expected = Bytes().Header(1, 0) << uint64_t{1} << int32_t{0} << 1000.0 << 0.0 << c.mChunkEnd
                                              << uint64_t{c.mTransitions.size()};
        for (const double time : c.mTransitions) {
            expected << time;
        }
        EXPECT_EQ(Write(V1, {kZero, kZero + c.mEndMs / 1000.0}), expected.mText);
    }
}

TEST_F(DigitalBinaryTest, ChunksLargerThanTheOutputBufferArePatchedInPlace)
{
    // 200,000 transitions: 1.6 MB of times, more than one output block.
    constexpr int64_t kRuns = 200'001;
    Set({{std::vector<int64_t>(kRuns, 1), L}});
    const std::string file = Write(V1, Samples(0, kRuns));
    // Marker, version, type and chunk count make 24 bytes; level, rate, begin, end and transition
    // count make 36. With 200,000 times of 8 bytes the file has 1,600,060 bytes.
    const size_t header = 8 + 4 + 4 + 8;
    const size_t chunk = 4 + 8 + 8 + 8 + 8;
    ASSERT_EQ(file.size(), header + chunk + 8 * (kRuns - 1));
    // The value argument only selects the type to read. Copying the bytes avoids unaligned access,
    // since the 4-byte level puts the chunk's later fields off 8-byte boundaries.
    const auto field = [&](size_t offset, auto value) {
        std::memcpy(&value, file.data() + offset, sizeof(value));
        return value;
    };
    EXPECT_EQ(field(16, uint64_t{}), 1u);
    // The end time and the transition count precede the times in the file, so they must be right
    // even though the times fill more than one output block.
    EXPECT_EQ(field(header + 4 + 8 + 8, double{}), kRuns / 1000.0);  // end time
    EXPECT_EQ(field(header + 4 + 8 + 8 + 8, uint64_t{}), uint64_t{kRuns - 1});
    // The last change is at sample 200,000, which is 200 s; the data ends one sample later.
    EXPECT_EQ(field(file.size() - 8, double{}), (kRuns - 1) / 1000.0);
    EXPECT_GT(mProgress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(mProgress.begin(), mProgress.end()));
}

class AnalogBinaryTest : public ::testing::Test {
protected:
    void Set(const std::vector<std::vector<int16_t>>& chunks, double scale, double offset,
             const SamplingConfiguration& configuration = kConfiguration)
    {
        mCollection = std::make_shared<AnalogDataCollection>();
        mCollection->SetSamplingConfiguration(configuration);
        // Each element is pushed as a separate block, so a test can make the stepping cross block
        // borders.
        for (const auto& codes : chunks) {
            ASSERT_TRUE(mCollection->PushBack(std::make_shared<const AnalogData>(
                std::make_shared<const std::vector<int16_t>>(codes))));
        }
        mChannel.emplace(Exporter::AnalogChannelInfo{"A", "a.bin", scale, offset, configuration,
                                                     mCollection->GetReader()});
    }

    std::string Write(const GraphInterval& range, int64_t ratio)
    {
        std::stringstream stream;
        Exporter::WriteAnalogDataBinary(stream, *mChannel, range, kZero, ratio, mCancel,
                                        [](double) {});
        return stream.str();
    }

    std::shared_ptr<AnalogDataCollection> mCollection;
    std::optional<Exporter::AnalogChannelInfo> mChannel;
    std::atomic<bool> mCancel{false};
};

TEST_F(AnalogBinaryTest, EveryRatioThSampleAcrossChunks)
{
    // Ratio 3 picks codes 0, 3, 6 and 9: one from the first block, one from the second, two from
    // the third. Code 6 becomes 6 * 0.5 + 0.25 = 3.25. The step must carry on over a border
    // instead of starting again in each block.
    Set({{0, 1, 2}, {3, 4}, {5, 6, 7, 8, 9}}, 0.5, 0.25);
    // operator<< appends in place, so each use below works on a copy and leaves this shared prefix
    // unchanged.
    const Bytes header = Bytes().Header(0, 1) << 0.0 << int64_t{1000};
    EXPECT_EQ(Write(Samples(0, 10), 3),
              (Bytes(header) << int64_t{3} << uint64_t{4} << 0.25f << 1.75f << 3.25f << 4.75f)
                  .mText);
    // A ratio of 0 is exported, and recorded in the file, as 1.
    EXPECT_EQ(Write(Samples(0, 3), 0),
              (Bytes(header) << int64_t{1} << uint64_t{3} << 0.25f << 0.75f << 1.25f).mText);
}

TEST_F(AnalogBinaryTest, RangeIsClippedToTheStoredSamples)
{
    Set({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, 1.0, 0.0);
    // Samples 8 to 20 reach past the ten stored ones, so the count is 2. An empty range still
    // gives a complete header, with its begin time and a count of 0.
    const struct {
        GraphInterval mRange;
        std::string mExpected;
    } cases[] = {
        {Samples(8, 20),
         (Bytes().Header(0, 1) << 0.008 << int64_t{1000} << int64_t{1} << uint64_t{2} << 8.0f
                               << 9.0f)
             .mText},
        {Samples(4, 4),
         (Bytes().Header(0, 1) << 0.004 << int64_t{1000} << int64_t{1} << uint64_t{0}).mText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mRange.mEnd - c.mRange.mBegin);
        EXPECT_EQ(Write(c.mRange, 1), c.mExpected);
    }
}

TEST_F(AnalogBinaryTest, SampleRateIsTruncated)
{
    // The fraction .7 tells truncation from rounding, which would give 12500001. The range below
    // is computed from the full rate, so that it spans two samples.
    const SamplingConfiguration configuration{12500000.7, kZero};
    Set({{-2, 2}}, 0.1, 0.0, configuration);
    const GraphInterval range{kZero, kZero + 2.0 / 12500000.7};
    EXPECT_EQ(Write(range, 1), (Bytes().Header(0, 1) << 0.0 << int64_t{12500000} << int64_t{1}
                                                     << uint64_t{2} << static_cast<float>(-0.2)
                                                     << static_cast<float>(0.2))
                                   .mText);
}

} // namespace
} // namespace Varnel::Graph
