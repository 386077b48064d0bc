/*
 * Walks one DigitalChannelData over captures built from run lengths and checks where it stops,
 * which level it reads, how many transitions it counts and how it ends. ChannelHarness owns the
 * collection and gives the channel its three callbacks: make a reader, wait for a sample, and tell
 * whether the run must exit. Data reaches the channel through readers of that collection, either
 * pushed before the channel exists or from inside a wait. Finished captures are covered by a table
 * of small cases, a growing one by a callback that pushes a chunk per wait.
 */
#include "analyzer_node/digital_channel_data.h"

#include "analyzer_library/analyzer.h"

#include "digital_data_testing/digital_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Varnel::Graph {
namespace {

using Digital::BitState;
using std::chrono::milliseconds;
using Testing::MakeRawDigitalData;
using Testing::TestConfiguration;

// Run lengths in samples; the level flips after each run, so only the first level is stored.
struct Chunk {
    std::vector<int64_t> mRuns;
    BitState mInitial;
};

// One channel over a collection of raw chunks. The wait callback records its
// calls, runs `mOnWait` (a writer delivering more data) and, like the run's
// callback, ends the analyzer's work when an unbounded wait asks beyond a
// finished capture.
class ChannelHarness {
public:
    explicit ChannelHarness(const std::vector<Chunk>& chunks, bool done = true)
        : mCollection(Testing::MakeCollection())
    {
        for (const Chunk& chunk : chunks) {
            Push(chunk);
        }
        if (done) {
            mCollection->GetWriter().SetDone();
        }
        // The callbacks capture `this`, so a harness must stay where it was constructed; moving it
        // would leave the channel calling into the old object.
        mChannel = std::make_unique<DigitalChannelData>(
            TestConfiguration(),
            [this] {
                ++mReadersMade;
                return mCollection->GetReader();
            },
            [this](int64_t sample, milliseconds timeout) { Wait(sample, timeout); },
            [this] { return mMustExit; }, 0);
    }

    void Push(const Chunk& chunk)
    {
        // mEnd is still the start of this chunk here and moves on only afterwards: the second
        // chunk of kTwoChunks is made with start 25, and mEnd then becomes 40.
        mCollection->GetWriter().PushBack(MakeRawDigitalData(chunk.mRuns, chunk.mInitial, mEnd, TestConfiguration()));
        for (int64_t run : chunk.mRuns) {
            mEnd += run;
        }
    }

    void Wait(int64_t sample, milliseconds timeout)
    {
        // Recorded before anything can throw, so a test can still inspect the wait that ended the
        // work.
        mWaits.emplace_back(sample, timeout);
        if (mOnWait) {
            mOnWait(sample);
        }
        // A timeout of zero stands for an unbounded wait. mEnd is exclusive, so with data in [0,
        // 40) a request for 40 is already beyond it. Bounded waits return normally, which lets the
        // caller report that nothing came. The check follows mOnWait because a delivery there
        // moves mEnd.
        if (timeout.count() == 0 && mCollection->IsDone() && sample >= mEnd) {
            throw DeviceCollection::WorkerThreadExitException();
        }
    }

    DigitalChannelData& operator*() { return *mChannel; }
    DigitalChannelData* operator->() { return mChannel.get(); }

    // Declared before mChannel and so destroyed after it; the channel's readers come from this
    // collection.
    std::shared_ptr<DigitalDataCollection2> mCollection;
    std::unique_ptr<DigitalChannelData> mChannel;
    // First sample after all data pushed so far; releasing data from the collection does not
    // change it.
    int64_t mEnd = 0;
    int mReadersMade = 0;
    bool mMustExit = false;
    // May be empty or replaced between walks; it receives the sample waited for.
    std::function<void(int64_t)> mOnWait;
    std::vector<std::pair<int64_t, milliseconds>> mWaits;
};

// Levels: low [0, 10), high [10, 15), low [15, 18), high [18, 25) | high
// [25, 30), low [30, 40). Transitions at 10, 15, 18 and 30; the chunks meet at
// 25 on one level.
const std::vector<Chunk> kTwoChunks{{{10, 5, 3, 7}, BitState::Low}, {{5, 10}, BitState::High}};

TEST(DigitalChannelDataTest, WalkCases)
{
    struct Case {
        const char* mName;
        std::function<void(ChannelHarness&)> mCheck;
    };
    const std::vector<Case> cases{
        {"advancing to the current sample crosses nothing",
         [](ChannelHarness& channel) {
             EXPECT_EQ(channel->AdvanceTo(0), 0u);
             EXPECT_EQ(channel->CurrentSample(), 0u);
             EXPECT_EQ(channel->CurrentState(), 0u);
             // The maximum value means that no pulse has been measured yet.
             EXPECT_EQ(channel->MinimumPulseWidth(), UINT64_MAX);
         }},
        {"advancing inside a run moves the sample, not the edge",
         [](ChannelHarness& channel) {
             EXPECT_EQ(channel->AdvanceTo(7), 0u);
             EXPECT_EQ(channel->CurrentSample(), 7u);
             EXPECT_EQ(channel->NextTransitionSample(), 10u);
             EXPECT_EQ(channel->AdvanceBy(2), 0u);
             EXPECT_EQ(channel->CurrentSample(), 9u);
         }},
        {"advancing across three transitions counts them and measures pulses from sample 0",
         [](ChannelHarness& channel) {
             EXPECT_EQ(channel->AdvanceTo(20), 3u);
             EXPECT_EQ(channel->CurrentSample(), 20u);
             EXPECT_EQ(channel->CurrentState(), 1u);
             // Transitions at 10, 15 and 18 close pulses of 10, 5 and 3 samples, so the minimum is
             // 3.
             EXPECT_EQ(channel->MinimumPulseWidth(), 3u);
         }},
        {"landing on a transition stops there",
         [](ChannelHarness& channel) {
             // The transition at 15 itself counts: 10 and 15 make two, and the channel already
             // reads the low level that starts there. The pulse [10, 15) gives the width 5 until
             // the step to 18 closes one of 3.
             EXPECT_EQ(channel->AdvanceTo(15), 2u);
             EXPECT_EQ(channel->CurrentState(), 0u);
             EXPECT_EQ(channel->MinimumPulseWidth(), 5u);
             EXPECT_EQ(channel->AdvanceBy(3), 1u);
             EXPECT_EQ(channel->MinimumPulseWidth(), 3u);
         }},
        {"equal runs on both sides of a chunk boundary are no transition",
         [](ChannelHarness& channel) {
             EXPECT_EQ(channel->AdvanceTo(20), 3u);
             // Passes 25, where the second chunk starts on the same high level, so nothing is
             // counted and the run goes on to 30.
             EXPECT_EQ(channel->AdvanceTo(29), 0u);
             EXPECT_EQ(channel->CurrentState(), 1u);
             EXPECT_EQ(channel->NextTransitionSample(), 30u);
             channel->AdvanceToNextTransition();
             EXPECT_EQ(channel->CurrentSample(), 30u);
             EXPECT_EQ(channel->CurrentState(), 0u);
             // The joined high run [18, 30) is 12 samples long. The minimum stays 3; a run split
             // at 25 would not show here, but it would in the transition count above.
             EXPECT_EQ(channel->MinimumPulseWidth(), 3u);
         }},
        {"a transition exactly at the limit counts; one sample earlier it does not",
         [](ChannelHarness& channel) {
             EXPECT_TRUE(channel->TransitionBefore(10));
             EXPECT_FALSE(channel->TransitionBefore(9));
             EXPECT_TRUE(channel->TransitionWithin(10));
             EXPECT_FALSE(channel->TransitionWithin(9));
             // Starts as true so that the call has to clear it; the returned 0 alone could be
             // mistaken for a sample.
             bool found = true;
             EXPECT_EQ(channel->FindNextTransition(9, found), 0);
             EXPECT_FALSE(found);
             EXPECT_EQ(channel->CurrentSample(), 0u);
         }},
        {"the next transition at the end of a finished capture ends the work",
         [](ChannelHarness& channel) {
             // Crosses 10, 15, 18 and 30 and leaves the channel in the last run [30, 40), whose
             // end is the end of the data and not a transition.
             EXPECT_EQ(channel->AdvanceTo(31), 4u);
             EXPECT_THROW(channel->AdvanceToNextTransition(), DeviceCollection::WorkerThreadExitException);
             ASSERT_FALSE(channel.mWaits.empty());
             EXPECT_EQ(channel.mWaits.back(), std::make_pair(int64_t{40}, milliseconds{0}));
         }},
        {"advancing beyond a finished capture ends the work",
         [](ChannelHarness& channel) {
             // The last sample held is 39, so 40 is the smallest target that fails.
             EXPECT_THROW(channel->AdvanceTo(40), DeviceCollection::WorkerThreadExitException);
         }},
        {"more transitions: found in the data held, or not after a bounded wait",
         [](ChannelHarness& channel) {
             EXPECT_TRUE(channel->MoreTransitionsAvailable());
             EXPECT_TRUE(channel.mWaits.empty());
             (void)channel->AdvanceTo(31);
             // The wait is bounded, so the harness returns without throwing although the capture
             // is finished, and the answer is false.
             EXPECT_FALSE(channel->MoreTransitionsAvailable());
             ASSERT_EQ(channel.mWaits.size(), 1u);
             EXPECT_EQ(channel.mWaits[0], std::make_pair(int64_t{40}, DigitalChannelData::kMoreTransitionsWait));
             // The query does not move the channel.
             EXPECT_EQ(channel->CurrentSample(), 31u);
         }},
        {"a cancelled run throws before touching the data",
         [](ChannelHarness& channel) {
             // Taken after construction, so readers made while setting up do not count against the
             // query.
             const int readers = channel.mReadersMade;
             channel.mMustExit = true;
             EXPECT_THROW((void)channel->MoreTransitionsAvailable(), DeviceCollection::WorkerThreadExitException);
             EXPECT_EQ(channel.mReadersMade, readers);
             EXPECT_TRUE(channel.mWaits.empty());
         }},
        {"data released in front of the current sample: fell behind",
         [](ChannelHarness& channel) {
             (void)channel->AdvanceTo(5);
             // The channel stands at 5, inside the part that is let go.
             channel.mCollection->ReleaseBeforeThisSampleNumber(12);
             // The held reader still covers the channel until it is refreshed.
             EXPECT_EQ(channel->NextTransitionSample(), 10u);
             // Caught by hand because the reason and the message are checked as well as the type.
             try {
                 channel->RefreshReader();
                 ADD_FAILURE() << "no error";
             } catch (const AnalyzerDataNoLongerAvailableError& error) {
                 EXPECT_EQ(error.Reason(), AnalyzerDataNoLongerAvailableError::kFellBehind);
                 EXPECT_EQ(error.message(), "Analyzer data no longer available");
             }
         }},
        {"data trimmed at the current sample: ahead of the data",
         [](ChannelHarness& channel) {
             (void)channel->AdvanceTo(22);
             // The data now ends at 20 while the channel stands at 22, so this time it is the end
             // that has moved past the channel, which needs its own reason.
             channel.mCollection->ReleaseAtAndAfterThisSampleNumber(20);
             try {
                 channel->RefreshReader();
                 ADD_FAILURE() << "no error";
             } catch (const AnalyzerDataNoLongerAvailableError& error) {
                 EXPECT_EQ(error.Reason(), AnalyzerDataNoLongerAvailableError::kTrimmedAhead);
             }
         }},
        {"a refresh inside the data held keeps the edge",
         [](ChannelHarness& channel) {
             (void)channel->AdvanceTo(12);
             // Sample 12 lies in the high run [10, 15); the new reader must find the same level
             // and the same end of the run.
             channel->RefreshReader();
             EXPECT_EQ(channel->CurrentState(), 1u);
             EXPECT_EQ(channel->NextTransitionSample(), 15u);
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        // A new harness per case, since walks only move forward and some cases release data. A
        // failed ASSERT inside a case leaves only its lambda, so the remaining cases still run.
        ChannelHarness channel(kTwoChunks);
        test.mCheck(channel);
    }
}

// The capture grows while the analyzer walks: each unbounded wait delivers
// the next chunk, and walks continue across it without losing runs.
TEST(DigitalChannelDataTest, WaitsForDataOfAGrowingCapture)
{
    // Not marked done, so Wait never ends the work here and progress depends on mOnWait pushing
    // data.
    ChannelHarness channel({{{4, 4}, BitState::Low}}, /*done=*/false);
    std::vector<Chunk> pending{{{3, 6}, BitState::High}, {{2}, BitState::Low}, {{9, 1}, BitState::Low}};
    channel.mOnWait = [&channel, &pending](int64_t sample) {
        // A waiter never asks for a sample that is already there.
        EXPECT_EQ(sample, channel.mEnd);
        if (!pending.empty()) {
            channel.Push(pending.front());
            pending.erase(pending.begin());
        }
    };
    // Held: low [0, 4), high [4, 8); next: high [8, 11), low [11, 17).
    EXPECT_EQ(channel->AdvanceTo(5), 1u);
    // The high run [4, 8) touches the end of the held data, so its end is known only once the next
    // chunk arrives; joined with [8, 11) it ends at 11. One delivery is enough for both calls.
    EXPECT_EQ(channel->NextTransitionSample(), 11u);
    EXPECT_EQ(channel.mWaits.size(), 1u);
    channel->AdvanceToNextTransition();
    EXPECT_EQ(channel->CurrentSample(), 11u);
    // Low [17, 19), low [19, 28), high [28, 29): the next transition is 28,
    // two deliveries away.
    channel->AdvanceToNextTransition();
    EXPECT_EQ(channel->CurrentSample(), 28u);
    EXPECT_EQ(channel->CurrentState(), 1u);
    // The pulses are 4, 7 and 17 samples long: [0, 4), [4, 11) and [11, 28). The last two each
    // span a chunk boundary.
    EXPECT_EQ(channel->MinimumPulseWidth(), 4u);
    // One wait for the first chunk and two for the walk to 28; landing there asks for no further
    // data.
    EXPECT_EQ(channel.mWaits.size(), 3u);
    // Beyond the data: advancing waits too.
    channel.mOnWait = [&channel](int64_t) { channel.Push({{20}, BitState::Low}); };
    // The wait delivers low [29, 49), so the one transition crossed is at 29.
    EXPECT_EQ(channel->AdvanceTo(40), 1u);
    EXPECT_EQ(channel->CurrentSample(), 40u);
    EXPECT_EQ(channel->CurrentState(), 0u);
}

TEST(DigitalChannelDataTest, ConvertsWithItsOwnSamplingConfiguration)
{
    ChannelHarness channel(kTwoChunks);
    // 1 kHz from 1000 ms: sample 3 at 1003 ms.
    EXPECT_EQ(channel->TimeOfSample(3), GraphTime(1003, 0.0));
    // Times between samples round to the nearest one: 3.4 samples after the start gives 3, and 3.6
    // gives 4.
    EXPECT_EQ(channel->SampleNumberOf(GraphTime(1003, 0.4)), 3);
    EXPECT_EQ(channel->SampleNumberOf(GraphTime(1003, 0.6)), 4);
    EXPECT_EQ(channel->TimeOfSamples({2, 5}), (GraphInterval{GraphTime(1002, 0.0), GraphTime(1005, 0.0)}));
    EXPECT_EQ(channel->SampleIntervalOf({GraphTime(1002, 0.0), GraphTime(1005, 0.0)}), (SampleInterval{2, 5}));
    EXPECT_EQ(channel->StartOffset(), 0u);
}

} // namespace
} // namespace Varnel::Graph
