/*
 * Tests the summary that lists the triggers around a time span together with their waveform
 * intervals and statuses. BuildTriggerSummary gets the span, one reader per channel, a trigger
 * range that may be cut, and extra trigger ids to add. Most results are compared as JSON text,
 * which also checks the order of the entries and which fields are left out; the test of the entry
 * limit looks at the summary itself.
 */
#include "rendering_manager_node/trigger_summary.h"

#include "capture_store.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace Varnel::Graph {
namespace {

using Testing::CaptureStore;
using Testing::Seconds;

// Each channel gets a reader, in channel order, even if it holds no chunks. Waveform 2 is on the
// second channel alone, so it is found only if the search goes past the first reader.
std::vector<std::shared_ptr<WaveformDataCollection::Reader>> Readers(CaptureStore& store)
{
    std::vector<std::shared_ptr<WaveformDataCollection::Reader>> readers;
    for (const auto& channel : store.mChannels) {
        readers.push_back(std::make_shared<WaveformDataCollection::Reader>(channel->GetReader()));
    }
    return readers;
}

std::string SummaryJson(TriggerSummary summary)
{
    TriggerSummaryResult result;
    // The golden texts contain this same id.
    result.mId = 7;
    result.mSummary = std::move(summary);
    return Varnel::Testing::WriteJson(result);
}

// The JSON of a time at whole milliseconds.
std::string T(int64_t milliseconds)
{
    return R"({"unixTimeMilliseconds":)" + std::to_string(milliseconds) +
           R"(,"fractionalMilliseconds":0.0})";
}

// Triggers 1-5 at 1-5 s: 1 without a waveform, 2 with waveform 2 (1.8 s to
// 2.6 s, on the second channel only), 3 whose request failed, 4 whose
// waveform is unavailable, 5 with waveform 5 that no channel holds.
class TriggerSummaryTest : public ::testing::Test {
protected:
    TriggerSummaryTest() : mStore(2)
    {
        mStore.AddTrigger(1.0, Waveform_NotEnabled{});
        mStore.AddTrigger(2.0, Waveform_DataAvailable{2});
        mStore.AddTrigger(3.0, Waveform_UnableToRequest{});
        mStore.AddTrigger(4.0, Waveform_DataUnavailable{});
        mStore.AddTrigger(5.0, Waveform_DataAvailable{5});
        mStore.AddWaveform(1, 2, 2, {{1.8, 2.2}, {2.2, 2.6}}, 2.0);
    }

    CaptureStore mStore;
};

TEST_F(TriggerSummaryTest, ListsTheTriggersAroundTheSpanWithTheirWaveforms)
{
    const std::string e1 = R"({"triggerId":1,"triggerTime":)" + T(1000) + R"(,"status":"Default"})";
    // The two chunks of waveform 2 are reported as one interval, from the begin of the first, 1.8
    // s, to the end of the second, 2.6 s.
    const std::string e2 = R"({"triggerId":2,"triggerTime":)" + T(2000) +
                           R"(,"dataInterval":{"begin":)" + T(1800) + R"(,"end":)" + T(2600) +
                           R"(},"status":"Default"})";
    const std::string e3 =
        R"({"triggerId":3,"triggerTime":)" + T(3000) + R"(,"status":"WaveformUnableToRequest"})";
    const std::string e4 =
        R"({"triggerId":4,"triggerTime":)" + T(4000) + R"(,"status":"WaveformUnavailable"})";
    // Trigger 5 claims available data, but no reader holds waveform 5. It is listed without an
    // interval and its status stays Default, just as for trigger 1.
    const std::string e5 = R"({"triggerId":5,"triggerTime":)" + T(5000) + R"(,"status":"Default"})";
    const auto golden = [](const std::string& entries) {
        return R"({"id":7,"summary":{"reachedTriggerLimit":false,"triggers":[)" + entries + "]}}";
    };
    struct Case {
        const char* mName;
        double mBegin;
        double mEnd;
        std::optional<uint64_t> mMaxId;
        std::vector<uint64_t> mExtraIds;
        std::string mExpected;
    };
    // The list reaches out to the triggers enclosing the span: [2.5 s, 3.5 s] starts at trigger 2
    // and ends at trigger 4. A span beyond either end of the range still gives the closest
    // trigger. Triggers with failed requests are listed too, unlike in the stepping searches. In
    // the last row the walk yields 2 and 3; of the extra ids, 3 is already there, 1 is appended
    // once, 9 is not stored and 5 is hidden by the cut.
    const Case cases[] = {
        {"span [2 s, 4 s]", 2.0, 4.0, {}, {}, golden(e2 + "," + e3 + "," + e4)},
        {"span [2.5 s, 3.5 s]", 2.5, 3.5, {}, {}, golden(e2 + "," + e3 + "," + e4)},
        {"span before the first trigger", 0.0, 0.5, {}, {}, golden(e1)},
        {"span after the last trigger", 9.0, 10.0, {}, {}, golden(e5)},
        {"span after the max trigger", 9.0, 10.0, 3, {}, golden(e3)},
        {"empty range", 1.0, 5.0, 0, {3}, golden("")},
        {"extra ids: listed, outside the span, not stored, hidden by the cut", 2.0, 3.0, 4,
         {3, 1, 9, 5, 1}, golden(e2 + "," + e3 + "," + e1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(SummaryJson(BuildTriggerSummary({Seconds(c.mBegin), Seconds(c.mEnd)},
                                                  Readers(mStore), mStore.Range(c.mMaxId),
                                                  c.mExtraIds)),
                  c.mExpected);
    }
    // A waveform held by no given reader has no span.
    EXPECT_EQ(SummaryJson(BuildTriggerSummary({Seconds(2.0), Seconds(2.0)}, {}, mStore.Range(), {})),
              golden(R"({"triggerId":2,"triggerTime":)" + T(2000) + R"(,"status":"Default"},)" + e3));
}

TEST(TriggerSummaryLimitTest, TheWalkStopsAt999EntriesButExtraIdsAreStillAppended)
{
    // The two counts sit on either side of the limit: 999 triggers fit exactly and must not set
    // the flag, while one more does.
    for (const uint64_t count : {999u, 1000u}) {
        SCOPED_TRACE(count);
        CaptureStore store;
        for (uint64_t i = 1; i <= count; ++i) {
            store.AddTrigger(static_cast<double>(i));
        }
        // 1 s is the last trigger at or before the span's begin and the last
        // trigger the first at or after its end.
        const TriggerSummary summary =
            BuildTriggerSummary({Seconds(1.0), Seconds(static_cast<double>(count))}, {},
                                store.Range(), {count, count - 1});
        EXPECT_EQ(summary.mReachedTriggerLimit, count == 1000);
        // With 1000 triggers the walk stops at id 999. Of the extra ids, 1000 is new and is
        // appended past the limit, and 999 is already listed, which gives 1000 entries. With 999
        // triggers both extra ids are duplicates and add nothing. The fatal check protects the
        // index 998 below.
        ASSERT_EQ(summary.mTriggers.size(), 999u + (count == 1000 ? 1 : 0));
        EXPECT_EQ(summary.mTriggers[998].mTriggerId, 999u);
        EXPECT_EQ(summary.mTriggers.back().mTriggerId, count);
    }
}

} // namespace
} // namespace Varnel::Graph
