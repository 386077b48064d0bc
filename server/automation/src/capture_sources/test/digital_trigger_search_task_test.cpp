#include "capture_sources/digital_trigger_search_task.h"

#include "digital_data_testing/digital_test_support.h"

#include "test_support/wait.h"
#include "task_executor/task_executor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Automation {
namespace {

using Graph::DigitalDataCollection2;
using Graph::Testing::MakeCollection;
using Graph::Testing::MakeDigitalData;
using Graph::Testing::TestConfiguration;
constexpr auto L = Digital::BitState::Low;
constexpr auto H = Digital::BitState::High;
using Edge = DigitalTriggerType_Edge::DigitalEdgeType;
using Pulse = DigitalTriggerType_Pulse::DigitalPulseType;

// The test collections sample at TestConfiguration's rate from its zero time.
double Milliseconds(GraphTime time)
{
    const Graph::SamplingConfiguration sampling = TestConfiguration();
    return (time - sampling.mSampleZeroTime) * 1000.0;
}

double SampleMilliseconds(int64_t sample)
{
    return static_cast<double>(sample) * 1000.0 / TestConfiguration().mSampleRate;
}

class DigitalTriggerSearchTaskTest : public ::testing::Test {
protected:
    DigitalTriggerConfiguration Config(DigitalTriggerType type, DigitalTriggerMode mode = DigitalTriggerMode::Normal)
    {
        DigitalTriggerConfiguration config;
        config.mEnabled = true;
        config.mChannelSource = DataId("t");
        config.mType = type;
        config.mMode = mode;
        config.mHoldoffSeconds = 0.0;
        return config;
    }

    std::unique_ptr<DigitalTriggerSearch> MakeSearch(const DigitalTriggerConfiguration& config)
    {
        return MakeSearchOn(mExecutor, config);
    }

    std::unique_ptr<DigitalTriggerSearch> MakeSearchOn(Tasks::TaskExecutor& executor,
                                                       const DigitalTriggerConfiguration& config)
    {
        TriggerChannels channels{{DataId("t"), mTrigger}};
        for (const auto& condition : config.mChannelConditions) {
            channels.emplace(condition.mDataId, mCondition);
        }
        auto search = DefaultDigitalTriggerSearchFactory().CreateSearch(
            executor, config, channels, TestConfiguration().mSampleZeroTime, [this](GraphTime time) {
                std::lock_guard lock(mMutex);
                mReported.push_back(Milliseconds(time));
            });
        search->Start();
        return search;
    }

    static void Append(DigitalDataCollection2& collection, Digital::BitState level, const std::vector<int64_t>& runs)
    {
        auto writer = collection.GetWriter();
        writer.PushBack(MakeDigitalData(runs, level));
        writer.FlushPendingData();
    }

    std::vector<double> Reported()
    {
        std::lock_guard lock(mMutex);
        return mReported;
    }

    bool WaitForReports(std::size_t count)
    {
        return Testing::WaitUntil([&] { return Reported().size() >= count; });
    }

    Tasks::TaskExecutor mExecutor{2, "trigger search test"};
    std::shared_ptr<DigitalDataCollection2> mTrigger = MakeCollection(1 << 16);
    std::shared_ptr<DigitalDataCollection2> mCondition = MakeCollection(1 << 16);
    std::mutex mMutex;
    std::vector<double> mReported;
};

// Data recorded after the search started wakes it; of two rising edges only
// the first is reported, and later data never reports again.
TEST_F(DigitalTriggerSearchTaskTest, ReportsTheFirstEdgeOnceFromDataRecordedLater)
{
    auto search = MakeSearch(Config(DigitalTriggerType_Edge{Edge::Rising}));
    Append(*mTrigger, L, {100});
    Append(*mTrigger, L, {20, 30, 50, 100});
    ASSERT_TRUE(WaitForReports(1));
    Append(*mTrigger, L, {40, 40});
    // The destructor waits for a running step, so nothing can arrive later.
    search.reset();
    ASSERT_EQ(Reported().size(), 1u);
    EXPECT_NEAR(Reported()[0], SampleMilliseconds(120), 1e-6);
}

// Conditions hold the edge back until the condition channel has its level;
// the search waits for the condition channel's samples too.
TEST_F(DigitalTriggerSearchTaskTest, WaitsForConditionChannels)
{
    DigitalTriggerConfiguration config = Config(DigitalTriggerType_Edge{Edge::Rising});
    config.mChannelConditions.push_back({DataId("c"), true});
    auto search = MakeSearch(config);
    Append(*mTrigger, L, {10, 10, 10, 10, 10, 10});
    Append(*mCondition, L, {35, 25});
    ASSERT_TRUE(WaitForReports(1));
    search.reset();
    ASSERT_EQ(Reported().size(), 1u);
    EXPECT_NEAR(Reported()[0], SampleMilliseconds(50), 1e-6);
}

// Auto mode forces triggers after its time-out; those never reach the
// handler, the edge found in the signal does.
TEST_F(DigitalTriggerSearchTaskTest, IgnoresTriggersForcedByAutoTimeouts)
{
    DigitalTriggerConfiguration config = Config(DigitalTriggerType_Edge{Edge::Rising}, DigitalTriggerMode::Auto);
    const double period = 1.0 / TestConfiguration().mSampleRate;
    config.mAutoTimeoutSeconds = 10 * period;
    config.mRealTimeoutSeconds = 10 * period;
    auto search = MakeSearch(config);
    Append(*mTrigger, L, {500, 100});
    ASSERT_TRUE(WaitForReports(1));
    search.reset();
    ASSERT_EQ(Reported().size(), 1u);
    EXPECT_NEAR(Reported()[0], SampleMilliseconds(500), 1e-6);
}

// A pulse is reported where it began, not where the closing edge ends it.
TEST_F(DigitalTriggerSearchTaskTest, ReportsAPulseAtItsFirstSample)
{
    auto search = MakeSearch(Config(DigitalTriggerType_Pulse{Pulse::PositivePulse, std::nullopt, std::nullopt}));
    Append(*mTrigger, L, {30, 25, 45});
    ASSERT_TRUE(WaitForReports(1));
    search.reset();
    ASSERT_EQ(Reported().size(), 1u);
    EXPECT_NEAR(Reported()[0], SampleMilliseconds(30), 1e-6);
}

// A search whose channel never receives samples stays silent and is torn
// down cleanly; one destroyed before the data arrives reports nothing.
TEST_F(DigitalTriggerSearchTaskTest, ReportsNothingWithoutDataOrAfterDestruction)
{
    auto search = MakeSearch(Config(DigitalTriggerType_Edge{Edge::Rising}));
    search.reset();
    Append(*mTrigger, L, {10, 10});
    EXPECT_TRUE(Reported().empty());
}

// A search that lags (here: its executor's one worker busy) has not looked
// at the samples when its owner finishes it, as a stop does: Finish searches
// them on the caller's thread and returns the first trigger in them, and the
// handler hears of none, then or later; without one in the data (a pulse not
// closed yet) it returns none. A search that has reported its trigger
// returns that one.
TEST_F(DigitalTriggerSearchTaskTest, FinishSearchesWhatTheTaskHasNotReached)
{
    const DigitalTriggerConfiguration edge = Config(DigitalTriggerType_Edge{Edge::Rising});
    const DigitalTriggerConfiguration pulse =
        Config(DigitalTriggerType_Pulse{Pulse::PositivePulse, std::nullopt, std::nullopt});
    struct Case {
        const char* mWhat;
        const DigitalTriggerConfiguration& mConfig;
        std::vector<int64_t> mRuns;  // from low
        std::optional<int64_t> mTrigger;  // sample
    };
    const Case cases[] = {
        {"an edge", edge, {100, 20, 30, 50}, 100},
        {"a pulse", pulse, {30, 25, 45}, 30},
        {"a pulse not closed", pulse, {30, 70}, std::nullopt},
        {"no edge", edge, {70}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mWhat);
        mTrigger = MakeCollection(1 << 16);
        Tasks::TaskExecutor busy{1, "busy trigger search"};
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> blocking;
        busy.RunAsync([&blocking, released] {
            blocking.set_value();
            released.wait();
        }, "blocker", 0);
        blocking.get_future().wait();
        auto search = MakeSearchOn(busy, c.mConfig);
        Append(*mTrigger, L, c.mRuns);
        const std::optional<GraphTime> found = search->Finish();
        release.set_value();
        busy.WaitForIdle();
        ASSERT_EQ(found.has_value(), c.mTrigger.has_value());
        if (found) {
            EXPECT_NEAR(Milliseconds(*found), SampleMilliseconds(*c.mTrigger), 1e-6);
        }
        search.reset();
        EXPECT_TRUE(Reported().empty());
    }

    mTrigger = MakeCollection(1 << 16);
    auto search = MakeSearch(edge);
    Append(*mTrigger, L, {40, 40});
    ASSERT_TRUE(WaitForReports(1));
    const std::optional<GraphTime> found = search->Finish();
    ASSERT_TRUE(found.has_value());
    EXPECT_NEAR(Milliseconds(*found), SampleMilliseconds(40), 1e-6);
    EXPECT_EQ(Reported().size(), 1u);
}

} // namespace
} // namespace Varnel::Automation
