/*
 * Tests the results storage and FormatNumber through small result classes. They cover frames added
 * before the sampling configuration, callbacks after a disconnect, marker order across chunks,
 * discarding, and text in several bases. The marker tests use thousands of entries so that lists
 * grow past one chunk and chunks get reused.
 */
#include "analyzer_library/analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The Generate methods do nothing, which is enough for tests that look at frames, markers and
// callbacks alone.
class PlainResults final : public AnalyzerResults {
public:
    void GenerateBubbleText(uint64_t, const Channel&, DisplayBase) override {}
    void GenerateExportFile(const std::string&, DisplayBase, uint32_t) override {}
    void GenerateFrameTabularText(uint64_t, DisplayBase) override {}
};

// Tabular text from the frame's data word, read back from the results.
class TextResults final : public AnalyzerResults {
public:
    void GenerateBubbleText(uint64_t, const Channel&, DisplayBase) override {}
    void GenerateExportFile(const std::string&, DisplayBase, uint32_t) override {}
    void GenerateFrameTabularText(uint64_t frameIndex, DisplayBase base) override
    {
        // Goes through GetFrame on purpose: within ProduceTabularTexts this is the call that may
        // be served from the cached frame.
        const Frame frame = GetFrame(frameIndex);
        // The text carries both the data word and the base, so a wrong frame or a wrong base shows
        // up in the comparison.
        AddTabularText(std::to_string(frame.mData1) + "/" + std::to_string(static_cast<int>(base)));
        AddTabularText("second line");
    }
};

// Both samples are inclusive, so the frames 0 to 9 and 10 to 19 touch without overlapping.
Frame MakeFrame(int64_t begin, int64_t end, uint64_t value)
{
    Frame frame;
    frame.mStartingSampleInclusive = begin;
    frame.mEndingSampleInclusive = end;
    frame.mData1 = value;
    return frame;
}

// Frames added before the host sets the sampling configuration must not be
// lost: they move into the collection in their order.
TEST(AnalyzerResultsTest, FramesAddedBeforeSamplingConfigurationReachTheCollection)
{
    PlainResults results;
    EXPECT_EQ(results.AddFrame(MakeFrame(0, 9, 1)), 0u);
    EXPECT_EQ(results.AddFrame(MakeFrame(10, 19, 2)), 1u);
    // No collection exists yet, so both frames are in the pending list at this point.
    EXPECT_EQ(results.GetAnalyzerResultsData().GetFrames(), nullptr);

    results.GetAnalyzerResultsData().SetSamplingConfiguration({1000.0, {}});
    // Index 2 shows that numbering goes on from the pending frames after the switch to the
    // collection.
    EXPECT_EQ(results.AddFrame(MakeFrame(20, 29, 3)), 2u);
    const auto frames = results.GetAnalyzerResultsData().GetFrames();
    ASSERT_NE(frames, nullptr);
    auto reader = frames->GetReader();
    ASSERT_EQ(reader.Size(), 3u);
    EXPECT_EQ(reader[0].mData1, 1u);
    EXPECT_EQ(reader[2].mData1, 3u);
    EXPECT_EQ(results.GetFrame(1).mData1, 2u);
    EXPECT_THROW((void)results.GetFrame(3), std::out_of_range);
}

TEST(AnalyzerResultsTest, NoCallbackAfterDisconnectAndDestroyReportedOnce)
{
    int64_t memory = 0;
    std::vector<uint32_t> markerChannels;
    int destroyed = 0;
    {
        PlainResults results;
        AnalyzerResultsData& data = results.GetAnalyzerResultsData();
        data.SetMemoryChangeCallback([&](int64_t delta) { memory += delta; });
        data.SetAddMarkerChannelCallback([&](const Channel& channel) { markerChannels.push_back(channel.mChannelIndex); });
        // This callback is removed by the DisconnectCallbacks call below, before the results are
        // destroyed.
        data.SetDestroyCallback([&] {
            ++destroyed;
            // The host drops its callbacks from inside this one.
            data.DisconnectCallbacks();
        });
        results.AddFrame(MakeFrame(0, 1, 0));
        results.AddMarker(5, MarkerType::Dot, Channel(0, 2, ChannelDataType::Digital));
        // A second marker on channel 2 must not notify again, so the list below holds a single
        // entry.
        results.AddMarker(7, MarkerType::Dot, Channel(0, 2, ChannelDataType::Digital));
        // The memory of one frame and two markers is still gathered below the report step; the
        // commit sends it, and only then do the two totals agree.
        results.CommitResults();
        EXPECT_EQ(memory, data.GetMemoryBytes());
        EXPECT_GT(memory, 0);
        EXPECT_EQ(markerChannels, std::vector<uint32_t>{2});

        data.DisconnectCallbacks();
        // Channel 4 has had no marker before, so a callback still connected would have recorded
        // it.
        results.AddMarker(6, MarkerType::Dot, Channel(0, 4, ChannelDataType::Digital));
        EXPECT_EQ(markerChannels, std::vector<uint32_t>{2});
        // Set after the disconnect, so this is the one callback the destructor finds and the count
        // ends at 1.
        data.SetDestroyCallback([&] { ++destroyed; });
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(AnalyzerResultsTest, MarkersInRangeAreFoundInSampleOrder)
{
    PlainResults results;
    const Channel channel(0, 1, ChannelDataType::Digital);
    // 10 and 20 both arrive behind 30 and have to be moved into place.
    for (uint64_t sample : {30u, 10u, 20u}) {
        results.AddMarker(sample, MarkerType::X, channel);
    }
    uint64_t first = 0;
    uint64_t last = 0;
    // The range ends between two markers: 10 and 20 match, 30 does not, which gives the indexes 0
    // and 1.
    ASSERT_TRUE(results.GetMarkersInRange(channel, 10, 25, first, last));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 1u);
    EXPECT_EQ(results.GetMarker(channel, last).mSample, 20u);
    // One range lies past the last marker, the other asks for a channel without markers; both must
    // return false.
    EXPECT_FALSE(results.GetMarkersInRange(channel, 31, 40, first, last));
    EXPECT_FALSE(results.GetMarkersInRange(Channel(0, 2, ChannelDataType::Digital), 0, 40, first, last));
}

// Many markers, mostly in order, some behind the newest (equal samples
// included): they stay in sample order, later ones after earlier ones of the
// same sample, across the storage's chunks.
TEST(AnalyzerResultsTest, LateMarkersAreSortedInAcrossChunks)
{
    PlainResults results;
    const Channel channel(0, 3, ChannelDataType::Digital);
    // A plain vector kept sorted with std::upper_bound serves as the model: it puts equal samples
    // behind existing ones, the same rule as MarkerList::Insert.
    std::vector<Marker> expected;
    const auto add = [&](uint64_t sample, MarkerType type) {
        results.AddMarker(sample, type, channel);
        const auto at = std::upper_bound(expected.begin(), expected.end(), sample,
                                         [](uint64_t value, const Marker& marker) { return value < marker.mSample; });
        expected.insert(at, Marker{sample, type});
    };
    for (uint64_t i = 0; i < 20000; ++i) {
        add(i * 2, MarkerType::Dot);
        // Happens 20 times, for i from 997 to 19940. Zero is left out because i - 1 would wrap
        // around.
        if (i % 997 == 0 && i > 0) {
            add(i - 1, MarkerType::X);        // far behind, odd
            add((i / 2) * 2, MarkerType::Square);  // behind, on an existing sample
        }
    }
    uint64_t first = 0;
    uint64_t last = 0;
    // The range covers every sample, so the indexes must run from 0 to the last entry of the
    // model.
    ASSERT_TRUE(results.GetMarkersInRange(channel, 0, expected.back().mSample, first, last));
    ASSERT_EQ(first, 0u);
    ASSERT_EQ(last + 1, expected.size());
    for (uint64_t index = 0; index < expected.size(); ++index) {
        const Marker marker = results.GetMarker(channel, index);
        ASSERT_EQ(marker.mSample, expected[index].mSample) << index;
        ASSERT_EQ(marker.mType, expected[index].mType) << index;
    }
    // Sample 996: in order, then twice late.
    ASSERT_TRUE(results.GetMarkersInRange(channel, 996, 996, first, last));
    ASSERT_EQ(last - first, 2u);
    EXPECT_EQ(results.GetMarker(channel, first).mType, MarkerType::Dot);
    EXPECT_EQ(results.GetMarker(channel, first + 1).mType, MarkerType::X);
    EXPECT_EQ(results.GetMarker(channel, last).mType, MarkerType::Square);
    EXPECT_THROW((void)results.GetMarker(channel, expected.size()), std::out_of_range);
}

TEST(AnalyzerResultsTest, DiscardReleasesFramesOutsideTheSampleBounds)
{
    PlainResults results;
    results.GetAnalyzerResultsData().SetSamplingConfiguration({1000.0, {}});
    for (int64_t i = 0; i < 5; ++i) {
        results.AddFrame(MakeFrame(i * 10, i * 10 + 9, static_cast<uint64_t>(i)));
    }
    // Frames 0 and 1 end at 9 and 19 and are released; frame 2 ends at 29 and stays.
    results.GetAnalyzerResultsData().DiscardFramesOlderThan(20);
    // Frame 4 starts exactly at 40 and is released, since the bound itself counts as newer.
    results.GetAnalyzerResultsData().DiscardFramesNewerThan(40);
    auto reader = results.GetAnalyzerResultsData().GetFrames()->GetReader();
    // Indexes do not restart after a release: frames 2 and 3 remain, and the last index is one
    // past them.
    EXPECT_EQ(reader.GetFirstIndex(), 2u);
    EXPECT_EQ(reader.GetLastIndex(), 4u);
}

TEST(FormatNumberTest, WritesEachDisplayBase)
{
    const struct {
        uint64_t mNumber;
        DisplayBase mBase;
        uint32_t mBits;
        const char* mText;
    } cases[] = {
        {0x55, DisplayBase::Binary, 7, "1010101"},
        {0x1FF, DisplayBase::Hexadecimal, 9, "0x1FF"},
        {0x05, DisplayBase::Hexadecimal, 8, "0x05"},
        {255, DisplayBase::Decimal, 8, "255"},
        {0x141, DisplayBase::Decimal, 8, "65"},  // bits above the width are dropped
        {'A', DisplayBase::Ascii, 8, "A"},
        {0x0D, DisplayBase::Ascii, 8, "0x0D"},
        {'A', DisplayBase::AsciiHex, 8, "'A' (0x41)"},
    };
    for (const auto& test : cases) {
        // Names the failing case by its expected text, since the checks share one line.
        SCOPED_TRACE(test.mText);
        EXPECT_EQ(FormatNumber(test.mNumber, test.mBase, test.mBits), test.mText);
    }
}

// Marker chunks of destroyed results are handed to the next results
// uninitialized: only the markers the new results added may be seen, in
// order, late ones sorted in, across the reused chunks.
TEST(AnalyzerResultsTest, ReusedMarkerChunksShowOnlyTheNewMarkers)
{
    const Channel channel(0, 1, ChannelDataType::Digital);
    {
        // Lives in its own scope so that its chunks go back to the store, full of ErrorX markers,
        // before the next results ask for memory.
        PlainResults earlier;
        for (uint64_t i = 0; i < 30000; ++i) {
            earlier.AddMarker(i, MarkerType::ErrorX, channel);
        }
    }
    PlainResults results;
    for (uint64_t i = 0; i < 10000; ++i) {
        results.AddMarker(100 + i * 3, MarkerType::Dot, channel);
    }
    results.AddMarker(101, MarkerType::Square, channel);  // late: sorted in
    uint64_t first = 0;
    uint64_t last = 0;
    ASSERT_TRUE(results.GetMarkersInRange(channel, 0, 1'000'000, first, last));
    EXPECT_EQ(first, 0u);
    // 10000 markers in order and one late one make 10001, so the last index is 10000. A larger
    // value would mean old markers are visible.
    ASSERT_EQ(last, 10000u);
    // The first new marker is at 100. Markers of the earlier results had samples below that, so a
    // hit here would be a leftover.
    EXPECT_FALSE(results.GetMarkersInRange(channel, 0, 99, first, last));
    EXPECT_EQ(results.GetMarker(channel, 1).mSample, 101u);
    EXPECT_EQ(results.GetMarker(channel, 1).mType, MarkerType::Square);
    for (uint64_t index = 2; index <= 10000; ++index) {
        const Marker marker = results.GetMarker(channel, index);
        // The late marker at index 1 moves the rest up by one: index 2 holds 100 + 1 * 3 = 103.
        ASSERT_EQ(marker.mSample, 100 + (index - 1) * 3) << index;
        ASSERT_EQ(marker.mType, MarkerType::Dot) << index;
    }
    EXPECT_THROW((void)results.GetMarker(channel, 10001), std::out_of_range);
}

} // namespace

namespace {

// The texts of one frame in several bases are what one text at a time gives,
// frame after frame (the frame read once per call is the right one); a
// frame released meanwhile is not served from an earlier call's copy.
TEST(AnalyzerResultsTest, TabularTextsInSeveralBasesMatchOneAtATime)
{
    TextResults results;
    results.GetAnalyzerResultsData().SetSamplingConfiguration({1000.0, {}});
    for (uint64_t i = 0; i < 3; ++i) {
        results.AddFrame(MakeFrame(static_cast<int64_t>(10 * i), static_cast<int64_t>(10 * i + 9), 100 + i));
    }
    const std::vector<DisplayBase> bases{DisplayBase::Hexadecimal, DisplayBase::Binary, DisplayBase::Ascii};
    // Filled with old text to show that the targets are replaced and not appended to.
    std::vector<std::string> texts(bases.size(), "old text");
    std::vector<std::string*> targets;
    for (std::string& text : texts) {
        // The targets point into `texts`, so that vector must not grow from here on.
        targets.push_back(&text);
    }
    // Jumps between frames instead of going in order, so a cached frame kept from the previous
    // call would give the wrong data word.
    for (uint64_t index : {uint64_t{0}, uint64_t{2}, uint64_t{1}}) {
        SCOPED_TRACE(index);
        results.ProduceTabularTexts(index, bases, targets);
        for (std::size_t i = 0; i < bases.size(); ++i) {
            results.ProduceTabularText(index, bases[i]);
            EXPECT_EQ(texts[i], results.GetTabularText());
        }
    }
    // The last round used index 1, so the data word is 101, and both added lines are joined by one
    // newline.
    EXPECT_EQ(texts[0], "101/2\nsecond line");

    // Frames 0 and 1 end before sample 20 and are released, while frame 2 stays at its index.
    results.GetAnalyzerResultsData().DiscardFramesOlderThan(20);
    EXPECT_THROW((void)results.GetFrame(1), std::out_of_range);
    // Frame 1 was the last one produced above, so a copy surviving that call would hide the
    // release. The exception also has to end the caching, or the next call could not be trusted to
    // read storage.
    EXPECT_THROW(results.ProduceTabularTexts(1, bases, targets), std::out_of_range);
    results.ProduceTabularTexts(2, bases, targets);
    EXPECT_EQ(texts[1], "102/0\nsecond line");
}

} // namespace
