#include "automation_app/session.h"

#include "capture_test_support.h"

#include "analog_data/analog_data.h"
#include "digital_data/digital_data_collection2.h"
#include "trigger_data/trigger_data_collection.h"
#include "session/data_collection_manager.h"
#include "session/data_collection_manager_state.h"
#include "session/trigger_api.h"
#include "test_support/wait.h"
#include "waveform_data/waveform_data_collection.h"
#include "waveform_data_testing/waveform_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Automation {
namespace {

using Testing::AppendDigital;
using Testing::kKavro8;
using Testing::kKavroPro8;

constexpr double kRate = 1000.0;
const DataId kChannel("1000003/digital/0");
const DataId kOther("1000003/digital/1");

std::future_status Poll(std::future<Outcome>& future)
{
    return future.wait_for(std::chrono::seconds(0));
}

// Records the searches a session starts and lets the test report a trigger.
class FakeSearchFactory : public DigitalTriggerSearchFactory {
public:
    struct Search : DigitalTriggerSearch {
        void Start() override { mStarted = true; }
        std::optional<GraphTime> Finish() override
        {
            ++mFinishes;
            return mFound;
        }
        bool mStarted = false;
        int mFinishes = 0;
        // What Finish answers: the trigger in the data not searched yet.
        std::optional<GraphTime> mFound;
    };

    std::unique_ptr<DigitalTriggerSearch> CreateSearch(Tasks::TaskExecutor&, DigitalTriggerConfiguration configuration,
                                                       TriggerChannels channels, GraphTime searchStart,
                                                       std::function<void(GraphTime)> handler) override
    {
        auto search = std::make_unique<Search>();
        search->mFound = mNextFound;
        mLast = search.get();
        mConfiguration = std::move(configuration);
        mChannels = std::move(channels);
        mSearchStart = searchStart;
        mHandler = std::move(handler);
        ++mCreated;
        return search;
    }

    int mCreated = 0;
    Search* mLast = nullptr;
    DigitalTriggerConfiguration mConfiguration;
    TriggerChannels mChannels;
    GraphTime mSearchStart;
    std::function<void(GraphTime)> mHandler;
    // What the next search's Finish answers.
    std::optional<GraphTime> mNextFound;
};

class SessionTest : public Testing::CaptureFixture {
protected:
    SessionTest()
    {
        mScript = mSources->Script(kKavro8);
        mScript->mDataSources = {{kChannel, DataSourceType::Digital}, {kOther, DataSourceType::Digital}};
        mId = OnApp([](App::Context& context) { return context.CreateSession().Value(); });
        OnApp([this](App::Context& context) {
            ASSERT_TRUE(context.FindSession(mId)->GetCaptureSystem()->AddDevice(kKavro8).HasValue());
        });
    }

    Outcome Start(CaptureConfiguration configuration)
    {
        return OnApp([&](App::Context& context) { return context.FindSession(mId)->Start(configuration); });
    }

    template <typename F>
    auto WithSession(F&& body)
    {
        return OnApp([&](App::Context& context) { return body(*context.FindSession(mId)); });
    }

    // The capture's start time, which the recorded data is placed after.
    GraphTime T0() const { return mScript->mStartTime; }

    // Appends `bytes` bytes of samples to a channel of the running capture;
    // the first call puts sample 0 `offset` seconds after the start.
    void Record(const DataId& id, std::size_t bytes, bool first, double offset = 0.0)
    {
        OnApp([&](App::Context&) {
            AppendDigital(*mScript->mCollections->Find_Digital(id), bytes, kRate, T0() + offset, first);
        });
    }

    // Raises the data signal and lets the re-evaluation it posts run.
    void Signal()
    {
        mScript->mSignal();
        OnApp([](App::Context&) {});
    }

    std::optional<Graph::GraphInterval> Interval(const DataId& id)
    {
        return WithSession([&](Session& session) -> std::optional<Graph::GraphInterval> {
            auto state = session.DataCollections().GetState();
            auto it = state.mDataIntervals.find(id);
            if (it == state.mDataIntervals.end()) {
                return std::nullopt;
            }
            return it->second.mGraphInterval;
        });
    }

    // The session's searches come from a factory of the test's, on a
    // capture that records `channel` alone.
    std::shared_ptr<FakeSearchFactory> SearchOnly(const DataId& channel)
    {
        auto searches = std::make_shared<FakeSearchFactory>();
        DependencyInjector injector = mApp->GetInjector();
        injector.Add(searches);
        mScript->mDataSources = {{channel, DataSourceType::Digital}};
        return searches;
    }

    SessionId mId = 0;
    std::shared_ptr<Testing::FakeSourceScript> mScript;
};

TEST_F(SessionTest, NewSessionsAreEmpty)
{
    const SessionId loadOnly = OnApp([](App::Context& context) {
        return context.CreateSession(SessionDevices::None).Value();
    });
    OnApp([&](App::Context& context) {
        Session& live = *context.FindSession(mId);
        EXPECT_NE(live.GetCaptureSystem(), nullptr);
        EXPECT_FALSE(live.IsCapturing());
        EXPECT_EQ(live.LastStopReason(), StopReason::None);
        EXPECT_TRUE(live.DataSources().empty());
        EXPECT_FALSE(live.TriggerTime().has_value());
        EXPECT_EQ(live.CaptureZeroTime(), live.CaptureStartTime());
        EXPECT_EQ(live.ShareAnalyzerSystem()->GetDataCollections(), live.ShareDataCollections());
        EXPECT_EQ(live.ShareHlaSystem()->GetDataCollections(), live.ShareDataCollections());

        Session& loaded = *context.FindSession(loadOnly);
        EXPECT_EQ(loaded.GetCaptureSystem(), nullptr);
        EXPECT_FALSE(loaded.IsCapturing());
        const auto start = loaded.Start({});
        ASSERT_FALSE(start.HasValue());
        EXPECT_EQ(start.Error().mMessage, "The session has no devices to capture with.");
    });
}

TEST_F(SessionTest, StartChecksComeFirstInOrder)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* mName;
        CaptureConfiguration mConfiguration;
        const char* mMessage;
    };
    const Case cases[] = {
        {"zero duration", {TimedCaptureMode{0.0}}, "Capture duration must be greater than zero."},
        {"negative duration", {TimedCaptureMode{-1.0}}, "Capture duration must be greater than zero."},
        {"NaN duration", {TimedCaptureMode{nan}}, "Capture duration must be greater than zero."},
        {"both bad", {TimedCaptureMode{0.0}, 1, -1.0}, "Capture duration must be greater than zero."},
        {"negative trim", {ManualCaptureMode{}, 1, -0.5}, "Capture trim duration must be finite and non-negative."},
        {"infinite trim", {ManualCaptureMode{}, 1, inf}, "Capture trim duration must be finite and non-negative."},
        {"NaN trim", {ManualCaptureMode{}, 1, nan}, "Capture trim duration must be finite and non-negative."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const auto started = Start(c.mConfiguration);
        ASSERT_FALSE(started.HasValue());
        EXPECT_EQ(started.Error(), (CaptureError{CaptureError::kInvalidRequest, c.mMessage}));
        EXPECT_EQ(mScript->mStarts, 0);
    }

    ASSERT_TRUE(Start({ManualCaptureMode{}, 1 << 20, 0.0}).HasValue());
    const auto twice = Start({});
    ASSERT_FALSE(twice.HasValue());
    EXPECT_EQ(twice.Error().mMessage, "A capture is already running on this session.");
    EXPECT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }));

    OnApp([&](App::Context& context) { ASSERT_TRUE(context.CloseSession(mId).HasValue()); });
    OnApp([&](App::Context& context) { EXPECT_EQ(context.FindSession(mId), nullptr); });
}

TEST_F(SessionTest, StopResolvesEveryWaiterOnceAndReleasesTheDevice)
{
    ASSERT_TRUE(Start({}).HasValue());
    EXPECT_EQ(WithSession([](Session& s) { return std::vector<DataId>(s.EnabledDataIds().begin(),
                                                                       s.EnabledDataIds().end()); }),
              (std::vector<DataId>{kChannel, kOther}));
    auto first = WithSession([](Session& session) { return session.RegisterWait(); });
    auto second = WithSession([](Session& session) { return session.RegisterWait(); });
    EXPECT_EQ(Poll(first), std::future_status::timeout);

    EXPECT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
    EXPECT_EQ(mScript->mLastSampleTakes, 1) << "a manual capture stopped on request takes its last samples first";
    EXPECT_TRUE(first.get().HasValue());
    EXPECT_TRUE(second.get().HasValue());
    EXPECT_FALSE(mScript->mHandle.has_value());
    WithSession([](Session& session) {
        EXPECT_EQ(session.LastStopReason(), StopReason::Requested);
        EXPECT_TRUE(session.Stop().HasValue());
        auto late = session.RegisterWait();
        EXPECT_EQ(Poll(late), std::future_status::ready);
        EXPECT_TRUE(late.get().HasValue());
    });
}

// A device error reaches the waiters at once, from the source's own thread;
// later waits and the final stop see the same error; a stale report changes
// nothing.
TEST_F(SessionTest, DeviceErrorsBecomeTheCaptureOutcome)
{
    ASSERT_TRUE(Start({}).HasValue());
    auto waiter = WithSession([](Session& session) { return session.RegisterWait(); });
    std::thread([this] { mScript->mOnDeviceError("USB cable pulled"); }).join();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const CaptureError expected{CaptureError::kDeviceError, "USB cable pulled"};
    EXPECT_EQ(waiter.get().Error(), expected);

    mScript->mOnDeviceError("second failure");
    OnApp([](App::Context&) {});
    WithSession([&](Session& session) {
        EXPECT_TRUE(session.IsCapturing());
        auto late = session.RegisterWait();
        EXPECT_EQ(late.get().Error().mMessage, "second failure");
        EXPECT_TRUE(session.Stop().HasValue());
        EXPECT_EQ(session.LastStopReason(), StopReason::DeviceError);
        EXPECT_EQ(session.StopOutcome().Error().mMessage, "second failure");
    });

    // The next capture ignores a report bound to the previous one.
    auto staleReport = mScript->mOnDeviceError;
    ASSERT_TRUE(Start({}).HasValue());
    staleReport("from the old capture");
    OnApp([](App::Context&) {});
    WithSession([](Session& session) { EXPECT_TRUE(session.StopOutcome().HasValue()); });
}

// A device held by one session's capture refuses a second session until the
// first stops.
TEST_F(SessionTest, AHeldDeviceRefusesASecondSession)
{
    ASSERT_TRUE(Start({}).HasValue());
    const SessionId other = OnApp([](App::Context& context) {
        const SessionId id = context.CreateSession().Value();
        EXPECT_TRUE(context.FindSession(id)->GetCaptureSystem()->AddDevice(kKavro8).HasValue());
        return id;
    });
    auto startOther = [&] {
        return OnApp([&](App::Context& context) { return context.FindSession(other)->Start({}); });
    };
    const auto refused = startOther();
    ASSERT_FALSE(refused.HasValue());
    EXPECT_EQ(refused.Error(),
              (CaptureError{CaptureError::kDeviceError, "Device is currently in use by another session."}));

    OnApp([&](App::Context& context) { ASSERT_TRUE(context.CloseSession(mId).HasValue()); });
    EXPECT_TRUE(startOther().HasValue());
}

TEST_F(SessionTest, FailedStartKeepsThePreviousCaptureAndTheDeviceFree)
{
    ASSERT_TRUE(Start({}).HasValue());
    const GraphTime firstStart = WithSession([](Session& session) { return session.CaptureStartTime(); });
    ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());

    mScript->mStartError = CaptureError{CaptureError::kDeviceError, "not ready"};
    const auto failed = Start({});
    ASSERT_FALSE(failed.HasValue());
    EXPECT_EQ(failed.Error().mMessage, "not ready");
    EXPECT_FALSE(mScript->mHandle.has_value());
    WithSession([&](Session& session) {
        EXPECT_EQ(session.CaptureStartTime(), firstStart);
        EXPECT_EQ(session.DataSources().size(), 2u);
        EXPECT_EQ(session.LastStopReason(), StopReason::Requested);
    });

    // A source that throws does not keep the device either.
    mScript->mStartError.reset();
    mScript->mThrowOnStart = true;
    EXPECT_THROW(Start({}), std::runtime_error);
    EXPECT_FALSE(mScript->mHandle.has_value());
    EXPECT_EQ(WithSession([](Session& session) { return session.GetCaptureSystem()->GetState(); }),
              CaptureSystem::State::Idle);
}

TEST_F(SessionTest, TriggerChannelsMustBeRecorded)
{
    DigitalTriggerConfiguration trigger;
    trigger.mChannelSource = kChannel;
    trigger.mChannelConditions = {{DataId("missing"), true}};
    auto bad = Start({DigitalTriggerCaptureMode{trigger, 0.1}});
    ASSERT_FALSE(bad.HasValue());
    EXPECT_EQ(bad.Error().mMessage, "The capture does not record a channel the trigger condition names.");
    EXPECT_FALSE(mScript->mCapturing);
    EXPECT_FALSE(mScript->mHandle.has_value());

    trigger.mChannelSource = DataId("missing");
    bad = Start({DigitalTriggerCaptureMode{trigger, 0.1}});
    ASSERT_FALSE(bad.HasValue());
    EXPECT_EQ(bad.Error().mMessage, "The capture does not record the trigger's channel.");

    trigger.mChannelSource = kChannel;
    trigger.mChannelConditions = {{kOther, false}, {kChannel, true}};
    EXPECT_TRUE(Start({DigitalTriggerCaptureMode{trigger, 0.1}}).HasValue());
}

// A timed capture whose channels start at different times anchors its end at
// the later start, completes once every channel reached it, and is trimmed to
// its range.
TEST_F(SessionTest, TimedCaptureCompletesAtTheEndOfItsRange)
{
    ASSERT_TRUE(Start({TimedCaptureMode{0.5}}).HasValue());
    auto waiter = WithSession([](Session& session) { return session.RegisterWait(); });

    Record(kChannel, 100, true);  // 800 samples from the start
    Signal();
    EXPECT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }));
    Record(kOther, 50, true, 0.1);  // 400 samples from 0.1 s
    Signal();
    // Range end: 0.1 s + 0.5 s; kOther ends at 0.5 s.
    EXPECT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }));
    Record(kOther, 50, false);  // now to 0.9 s
    Signal();

    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(waiter.get().HasValue());
    EXPECT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::Completed);
    EXPECT_EQ(mScript->mLastSampleTakes, 0) << "a timed capture keeps what its range holds";
    const auto trimmed = Interval(kOther);
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_NEAR(trimmed->mEnd - T0(), 0.6, 1e-9);
    const auto first = Interval(kChannel);
    ASSERT_TRUE(first.has_value());
    EXPECT_NEAR(first->mEnd - T0(), 0.6, 1e-9);
}

// A capture whose end lies beyond the range of GraphTime (an infinite timed
// duration included) has no end: it runs until it is stopped and keeps its
// data.
TEST_F(SessionTest, CapturesWithoutARepresentableEndRunUntilStopped)
{
    DigitalTriggerConfiguration trigger;
    trigger.mChannelSource = kChannel;
    struct Case {
        const char* mName;
        CaptureMode mMode;
    };
    const Case cases[] = {
        {"infinite duration", TimedCaptureMode{std::numeric_limits<double>::infinity()}},
        {"duration of 2^63 ms", TimedCaptureMode{0x1p63 / 1000.0}},
        {"largest duration", TimedCaptureMode{std::numeric_limits<double>::max()}},
        {"trigger, huge after-trigger time", DigitalTriggerCaptureMode{trigger, 1e300}},
        {"trigger, end sample beyond int64", DigitalTriggerCaptureMode{trigger, 1e17}},
    };
    mScript->mDataSources = {{kChannel, DataSourceType::Digital}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        ASSERT_TRUE(Start({test.mMode}).HasValue());
        auto waiter = WithSession([](Session& session) { return session.RegisterWait(); });
        Record(kChannel, 125, true);  // 1000 samples: 0 s to 1 s
        Signal();
        mScript->mOnTrigger(T0() + 0.3);
        Record(kChannel, 125, false);  // to 2 s
        Signal();
        EXPECT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }));
        EXPECT_EQ(Poll(waiter), std::future_status::timeout);

        ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
        ASSERT_EQ(Poll(waiter), std::future_status::ready);
        EXPECT_TRUE(waiter.get().HasValue());
        EXPECT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::Requested);
        const auto kept = Interval(kChannel);
        ASSERT_TRUE(kept.has_value());
        EXPECT_NEAR(kept->mBegin - T0(), 0.0, 1e-9);
        EXPECT_NEAR(kept->mEnd - T0(), 2.0, 1e-9);
    }
}

TEST_F(SessionTest, ManualCaptureKeepsTheTrimDurationBeforeItsEnd)
{
    mScript->mDataSources = {{kChannel, DataSourceType::Digital}};
    ASSERT_TRUE(Start({ManualCaptureMode{}, 1u << 30, 0.25}).HasValue());
    Record(kChannel, 125, true);  // 1000 samples, 0 s to 1 s
    Signal();
    EXPECT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }));
    ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
    const auto kept = Interval(kChannel);
    ASSERT_TRUE(kept.has_value());
    EXPECT_NEAR(kept->mBegin - T0(), 0.75, 1e-9);
    EXPECT_NEAR(kept->mEnd - T0(), 1.0, 1e-9);
}

// The trigger at sample i ends the range at sample i + llround(rate * A) + 1;
// a second trigger is ignored; a trigger capture keeps the trim duration
// before its trigger.
TEST_F(SessionTest, DigitalTriggerCaptureEndsOnTheSampleGridAfterTheTrigger)
{
    mScript->mDataSources = {{kChannel, DataSourceType::Digital}};
    DigitalTriggerConfiguration trigger;
    trigger.mChannelSource = kChannel;
    ASSERT_TRUE(Start({DigitalTriggerCaptureMode{trigger, 0.1}, 1u << 30, 0.2}).HasValue());
    Record(kChannel, 50, true);  // 400 samples: 0 s to 0.4 s
    Signal();

    mScript->mOnTrigger(T0() + 0.3);  // sample 300
    mScript->mOnTrigger(T0() + 0.35);
    OnApp([](App::Context&) {});
    EXPECT_EQ(WithSession([](Session& session) { return session.TriggerTime(); }), T0() + 0.3);
    EXPECT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }));

    Record(kChannel, 5, false);  // to 0.44 s, past sample 401
    Signal();
    EXPECT_FALSE(WithSession([](Session& session) { return session.IsCapturing(); }));
    EXPECT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::Completed);
    const auto kept = Interval(kChannel);
    ASSERT_TRUE(kept.has_value());
    EXPECT_NEAR(kept->mBegin - T0(), 0.1, 1e-9);
    EXPECT_NEAR(kept->mEnd - T0(), 0.401, 1e-9);
    EXPECT_EQ(WithSession([](Session& session) { return session.CaptureZeroTime(); }), T0() + 0.3);
}

// A timed capture that the user stops takes its last samples up to its end,
// or up to the stop while its end is not known yet.
TEST_F(SessionTest, TimedCaptureStoppedOnRequestTakesLastSamplesUpToItsEnd)
{
    ASSERT_TRUE(Start({TimedCaptureMode{0.5}}).HasValue());
    ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
    EXPECT_EQ(mScript->mLastSampleTakes, 1);
    EXPECT_FALSE(mScript->mLastSampleTakeUntil.has_value()) << "no channel had data: up to the stop";

    ASSERT_TRUE(Start({TimedCaptureMode{0.5}}).HasValue());
    Record(kChannel, 25, true);  // 200 samples from the start
    Record(kOther, 25, true, 0.1);  // from 0.1 s: the end is 0.6 s
    Signal();
    ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
    EXPECT_EQ(mScript->mLastSampleTakes, 2);
    ASSERT_TRUE(mScript->mLastSampleTakeUntil.has_value());
    EXPECT_NEAR(*mScript->mLastSampleTakeUntil - T0(), 0.6, 1e-9);
}

// A timed capture shorter than one step of its source, stopped after its
// end before the session saw data on every channel (before the source's
// first step): the last samples bring the data, and every channel ends at
// the latest first sample plus the duration.
TEST_F(SessionTest, ShortTimedCaptureStoppedBeforeItsFirstDataEndsAtItsDuration)
{
    for (const double duration : {0.02, 0.05}) {
        SCOPED_TRACE(duration);
        ASSERT_TRUE(Start({TimedCaptureMode{duration}}).HasValue());
        mScript->mOnTakeLastSamples = [&] {
            Record(kChannel, 25, true);        // 200 samples from the start
            Record(kOther, 25, true, 0.007);  // from 7 ms: the latest first sample
        };
        ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
        mScript->mOnTakeLastSamples = nullptr;
        EXPECT_FALSE(mScript->mLastSampleTakeUntil.has_value()) << "up to the stop";
        for (const DataId& id : {kChannel, kOther}) {
            SCOPED_TRACE(id.mValue);
            const auto kept = Interval(id);
            ASSERT_TRUE(kept.has_value());
            EXPECT_NEAR(kept->mEnd - T0(), 0.007 + duration, 1e-3 + 1e-9) << "within a sample";
            EXPECT_LE(kept->mEnd - T0(), 0.007 + duration + 1e-9);
        }
    }
}

// A trigger capture stopped on request before its trigger takes its last
// samples up to the stop, as a manual capture does, and keeps everything
// its channels hold; where the source answers that its channels ended
// earlier (a simulation that lags), every channel ends there.
TEST_F(SessionTest, TriggerCaptureStoppedOnRequestKeepsEverything)
{
    mScript->mDataSources = {{kChannel, DataSourceType::Digital}, {kOther, DataSourceType::Digital}};
    DigitalTriggerConfiguration trigger;
    trigger.mChannelSource = kChannel;
    for (const std::optional<double> reached : {std::optional<double>{}, std::optional(0.7)}) {
        SCOPED_TRACE(reached.value_or(-1.0));
        const int takes = mScript->mLastSampleTakes;
        ASSERT_TRUE(Start({DigitalTriggerCaptureMode{trigger, 0.1}, 1u << 30, 0.2}).HasValue());
        Record(kChannel, 125, true);
        Record(kOther, 125, true);
        Signal();
        mScript->mLastSamplesEnd = reached ? std::optional(T0() + *reached) : std::nullopt;
        ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
        mScript->mLastSamplesEnd.reset();
        EXPECT_EQ(mScript->mLastSampleTakes, takes + 1);
        EXPECT_FALSE(mScript->mLastSampleTakeUntil.has_value()) << "no range yet: up to the stop";
        for (const DataId& id : {kChannel, kOther}) {
            SCOPED_TRACE(id.mValue);
            const auto kept = Interval(id);
            ASSERT_TRUE(kept.has_value());
            EXPECT_NEAR(kept->mBegin - T0(), 0.0, 1e-9);
            EXPECT_NEAR(kept->mEnd - T0(), reached.value_or(1.0), 1e-9);
        }
    }
}

TEST_F(SessionTest, MemoryLimitStopsATimedCaptureAndTrimsAManualOne)
{
    mScript->mDataSources = {{kChannel, DataSourceType::Digital}};
    mScript->mMemoryBytes = 100;
    ASSERT_TRUE(Start({TimedCaptureMode{100.0}, 100, 0.0}).HasValue());
    auto waiter = WithSession([](Session& session) { return session.RegisterWait(); });
    Record(kChannel, 125, true);
    Signal();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto outcome = waiter.get();
    ASSERT_FALSE(outcome.HasValue());
    EXPECT_EQ(outcome.Error().mType, CaptureError::kOutOfMemory);
    EXPECT_EQ(outcome.Error().mMessage,
              "The capture buffer filled before the capture finished. The partial capture is still available "
              "to export or save; reduce the sample rates or capture duration, or increase the capture buffer "
              "size.");
    EXPECT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::MemoryLimit);

    // A manual capture over its limit drops its oldest data and goes on.
    mScript->mMemoryBytes = 0;
    ASSERT_TRUE(Start({ManualCaptureMode{}, 1, 0.0}).HasValue());
    Record(kChannel, 1250, true);  // 10 000 samples: 0 s to 10 s
    const auto before = Interval(kChannel);
    ASSERT_TRUE(before.has_value());
    Signal();
    EXPECT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }));
    const auto after = Interval(kChannel);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(before->mBegin < after->mBegin);
}

// A capture that ends before the end it asked for (its buffer filled, or
// it was stopped) keeps the last trim duration of what it holds, counted
// back from where its data ends; a trigger capture counts it back from its
// trigger once it has one. Once, a timed capture counted it back from its
// requested end, where it held no data, and kept nothing.
TEST_F(SessionTest, ATrimCountsBackFromWhereTheDataEnds)
{
    DigitalTriggerConfiguration trigger;
    trigger.mChannelSource = kChannel;
    const struct {
        const char* mWhat;
        CaptureMode mMode;
        bool mFull;                       // the buffer fills, else a stop on request
        std::optional<double> mTrigger;   // s after the start
        double mKeptBegin;
    } cases[] = {
        {"timed, full", TimedCaptureMode{100.0}, true, std::nullopt, 0.75},
        {"timed, stopped before its end", TimedCaptureMode{100.0}, false, std::nullopt, 0.75},
        {"digital trigger, full before its trigger", DigitalTriggerCaptureMode{trigger, 50.0}, true, std::nullopt,
         0.75},
        {"digital trigger, full after its trigger", DigitalTriggerCaptureMode{trigger, 50.0}, true, 0.5, 0.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        mScript->mMemoryBytes = 0;
        ASSERT_TRUE(Start({c.mMode, 1u << 20, 0.25}).HasValue());
        Record(kChannel, 125, true);  // 1000 samples: 0 s to 1 s
        Record(kOther, 125, true);
        if (c.mTrigger) {
            mScript->mOnTrigger(T0() + *c.mTrigger);
        }
        Signal();
        ASSERT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }));
        if (c.mFull) {
            // Device data waiting as large as the buffer, at the next check
            // of its memory (at most one in 100 ms).
            mScript->mMemoryBytes = 1u << 20;
            std::this_thread::sleep_for(std::chrono::milliseconds(110));
            Signal();
        } else {
            ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
        }
        ASSERT_FALSE(WithSession([](Session& session) { return session.IsCapturing(); }));
        EXPECT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }),
                  c.mFull ? StopReason::MemoryLimit : StopReason::Requested);
        for (const DataId& id : {kChannel, kOther}) {
            SCOPED_TRACE(id.mValue);
            const auto kept = Interval(id);
            ASSERT_TRUE(kept.has_value());
            EXPECT_NEAR(kept->mBegin - T0(), c.mKeptBegin, 1e-9);
            EXPECT_NEAR(kept->mEnd - T0(), 1.0, 1e-9);
        }
    }
}

// A full capture keeps what its buffer held when it filled, with or
// without a trim: its channels caught up with the data that filled it and
// hold more, so every one is cut back to its buffer, and a trim then keeps
// the last trim duration before that end (one longer than what the buffer
// holds keeps all of it). Once, the trim counted back from where the
// channels had caught up to, and its window lay past the buffer's end.
TEST_F(SessionTest, AFullCaptureKeepsTheTrimBeforeWhereItsBufferFilled)
{
    constexpr uint64_t kBuffer = 20'000;
    const auto capture = [&](double trim) {
        mScript->mMemoryBytes = 0;
        EXPECT_TRUE(Start({TimedCaptureMode{1000.0}, kBuffer, trim}).HasValue());
        auto waiter = WithSession([](Session& session) { return session.RegisterWait(); });
        Record(kChannel, 12'500, true);  // [0, 100) s, far past the buffer
        Record(kOther, 12'500, true);
        OnApp([&](App::Context&) { mScript->mCollections->CheckCapacity(); });
        Signal();
        EXPECT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const Outcome outcome = waiter.get();
        EXPECT_FALSE(outcome.HasValue());
        EXPECT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::MemoryLimit);
        std::vector<Graph::GraphInterval> kept;
        for (const DataId& id : {kChannel, kOther}) {
            const auto interval = Interval(id);
            EXPECT_TRUE(interval.has_value());
            kept.push_back(interval.value_or(Graph::GraphInterval{}));
        }
        return kept;
    };
    const auto untrimmed = capture(0.0);
    ASSERT_EQ(untrimmed.size(), 2u);
    const double end = untrimmed[0].mEnd - T0();
    EXPECT_LT(end, 50.0) << "the buffer holds a part of what was recorded";
    EXPECT_NEAR(untrimmed[1].mEnd - T0(), end, 1e-9) << "every channel ends together";
    for (const double share : {0.25, 0.9, 1.5}) {
        SCOPED_TRACE(share);
        const double trim = share * end;
        const auto trimmed = capture(trim);
        for (const Graph::GraphInterval& interval : trimmed) {
            EXPECT_NEAR(interval.mEnd - T0(), end, 1.0 / kRate) << "where the untrimmed capture ends";
            EXPECT_NEAR(interval.mBegin - T0(), std::max(0.0, end - trim), 1.0 / kRate);
        }
    }
}

// A digital trigger capture whose buffer fills before the session saw data
// on every channel (the device data waiting counted) holds its trigger in
// the data its source hands over as it stops: the search starts there and
// the capture counts its times from what it finds. Once, the stop looked
// for the trigger before that data came, and the capture counted from its
// start.
TEST_F(SessionTest, AFullTriggerCaptureFindsItsTriggerInTheDataOfItsStop)
{
    const auto searches = SearchOnly(kChannel);
    DigitalTriggerConfiguration trigger;
    trigger.mChannelSource = kChannel;
    for (const double trim : {0.0, 0.05}) {
        SCOPED_TRACE(trim);
        mScript->mMemoryBytes = 0;
        ASSERT_TRUE(Start({DigitalTriggerCaptureMode{trigger, 1.0}, 4096, trim}).HasValue());
        auto waiter = WithSession([](Session& session) { return session.RegisterWait(); });
        const int created = searches->mCreated;
        searches->mNextFound = T0() + 0.2;
        mScript->mOnStop = [&] {
            AppendDigital(*mScript->mCollections->Find_Digital(kChannel), 125, kRate, T0() + 0.1, true);
        };
        // The waiting data alone fills the buffer, at the first check.
        mScript->mMemoryBytes = 8192;
        Signal();
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        mScript->mOnStop = nullptr;
        const Outcome outcome = waiter.get();
        ASSERT_FALSE(outcome.HasValue());
        EXPECT_EQ(outcome.Error().mType, CaptureError::kOutOfMemory);
        ASSERT_EQ(searches->mCreated, created + 1) << "a search of the stop's data";
        const auto time = WithSession([](Session& session) { return session.TriggerTime(); });
        ASSERT_TRUE(time.has_value());
        EXPECT_NEAR(*time - T0(), 0.2, 1e-9);
        const auto kept = Interval(kChannel);
        ASSERT_TRUE(kept.has_value());
        EXPECT_NEAR(kept->mBegin - T0(), trim > 0.0 ? 0.2 - trim : 0.1, 1e-9) << "the trim counts from the trigger";
    }
}

// A full capture whose channels share only a short span at its end, which
// its buffer cannot hold with the data of the channel that began long
// before: the cut to the buffer leaves no sample of every channel, and the
// capture ends with a text that says so, not with the one that promises a
// partial capture to export.
TEST_F(SessionTest, AFullCaptureWhoseBufferCannotHoldASampleOfEveryChannelSaysSo)
{
    ASSERT_TRUE(Start({TimedCaptureMode{1000.0}, 1000, 0.0}).HasValue());
    auto waiter = WithSession([](Session& session) { return session.RegisterWait(); });
    Record(kChannel, 20'000, true);      // [0, 160) s, a change every 4 samples
    Record(kOther, 10, true, 150.0);     // [150, 150.08) s
    OnApp([&](App::Context&) { mScript->mCollections->CheckCapacity(); });
    Signal();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto outcome = waiter.get();
    ASSERT_FALSE(outcome.HasValue());
    EXPECT_EQ(outcome.Error().mType, CaptureError::kOutOfMemory);
    EXPECT_EQ(outcome.Error().mMessage,
              "The capture buffer filled before every channel held a sample. The capture holds no data to export "
              "or save; increase the capture buffer size or record fewer channels.");
    EXPECT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::MemoryLimit);
    // WaitCapture answers the same once the capture has ended.
    const Outcome again = WithSession([](Session& session) { return session.RegisterWait(); }).get();
    ASSERT_FALSE(again.HasValue());
    EXPECT_EQ(again.Error().mMessage, outcome.Error().mMessage);
}

// A manual capture whose device data waiting takes nearly all of its
// buffer, one channel's processing behind the other's: the buffer's trim
// does not cut past the last sample of the channel that lags, so it keeps
// that and what it takes up to the stop; one that holds nothing ends full
// with the text that says it holds nothing to export, never OK without
// data. Once, a channel that held nothing yet when the buffer trimmed the
// others was left out of that check: the capture answered OK with the
// channel empty, and its export answered "No exportable raw data". Once,
// the trim cut at the lagging channel's end, leaving it nothing, and the
// capture ended saying its data was still available.
TEST_F(SessionTest, AManualCaptureThatEndsOkHoldsDataOnEveryChannel)
{
    const DataId ahead("1000003/analog/0");
    const DataId behind("1000003/analog/1");
    mScript->mDataSources = {{ahead, DataSourceType::Analog}, {behind, DataSourceType::Analog}};
    const auto push = [&](const DataId& id, std::size_t samples, bool first) {
        OnApp([&](App::Context&) {
            auto analog = mScript->mCollections->Find_Analog(id);
            if (first) {
                analog->SetSamplingConfiguration({kRate, T0()});
            }
            if (samples > 0) {
                auto codes = std::make_shared<std::vector<int16_t>>(samples, int16_t{3});
                analog->PushBack(std::make_shared<const Graph::AnalogData>(std::move(codes)));
            }
        });
    };
    const struct {
        const char* mWhat;
        std::size_t mBehind;    // samples the lagging channel holds at the trim
        std::size_t mCaughtUp;  // samples the lagging channel takes at the stop
        bool mOk;
    } cases[] = {
        {"the lagging channel takes data up to the stop", 50'000, 30'000, true},
        {"the lagging channel takes nothing more", 50'000, 0, true},
        {"the lagging channel holds nothing at the trim or after it", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        // 90% of the buffer less the waiting data leaves 1000 bytes.
        mScript->mMemoryBytes = 899'000;
        ASSERT_TRUE(Start({ManualCaptureMode{}, 1'000'000, 0.0}).HasValue());
        push(ahead, 100'000, true);      // 0 s to 100 s
        push(behind, c.mBehind, true);   // 0 s to 50 s, or started with nothing yet
        Signal();
        ASSERT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }));
        const auto trimmed = Interval(ahead);
        ASSERT_TRUE(trimmed.has_value());
        const double lastSample = 50.0 - 1.0 / kRate;
        if (c.mBehind > 0) {
            EXPECT_NEAR(trimmed->mBegin - T0(), lastSample, 1e-9)
                << "the trim stops at the lagging channel's last sample";
            const auto kept = Interval(behind);
            ASSERT_TRUE(kept.has_value());
            EXPECT_NEAR(kept->mBegin - T0(), lastSample, 1e-9);
        } else {
            EXPECT_LT(T0(), trimmed->mBegin) << "the buffer was trimmed";
        }
        mScript->mOnTakeLastSamples = [&] {
            mScript->mMemoryBytes = 0;
            if (c.mCaughtUp > 0) {
                push(behind, c.mCaughtUp, false);
            }
        };
        ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
        mScript->mOnTakeLastSamples = nullptr;
        const Outcome outcome = WithSession([](Session& session) { return session.StopOutcome(); });
        ASSERT_EQ(outcome.HasValue(), c.mOk);
        if (!c.mOk) {
            EXPECT_EQ(outcome.Error().mType, CaptureError::kOutOfMemory);
            EXPECT_NE(outcome.Error().mMessage.find("holds no data to export"), std::string::npos)
                << outcome.Error().mMessage;
            continue;
        }
        const auto lagging = Interval(behind);
        ASSERT_TRUE(lagging.has_value());
        EXPECT_NEAR(lagging->mBegin - T0(), lastSample, 1e-9);
        EXPECT_NEAR(lagging->mEnd - T0(), 50.0 + static_cast<double>(c.mCaughtUp) / kRate, 1e-9);
    }
}

// A manual capture of analog channels that passed its buffer after the
// last check, stopped with a trim the buffer holds: the chunks the trim
// releases leave the count before the buffer's own trim looks at it, so
// the capture keeps the whole trim. Once, those chunks still counted and
// the buffer's trim cut the trimmed span again, as if it held all of them.
TEST_F(SessionTest, AManualTrimOfAnalogChannelsPastTheBufferKeepsTheWholeTrim)
{
    const DataId first("1000003/analog/0");
    const DataId second("1000003/analog/1");
    mScript->mDataSources = {{first, DataSourceType::Analog}, {second, DataSourceType::Analog}};
    mScript->mMemoryBytes = 0;
    ASSERT_TRUE(Start({ManualCaptureMode{}, 1'000'000, 40.0}).HasValue());
    // Two channels of 250 s in chunks of 10 s: about 1.25 MB, past the
    // buffer, which has not been checked since.
    OnApp([&](App::Context&) {
        for (const DataId& id : {first, second}) {
            auto analog = mScript->mCollections->Find_Analog(id);
            analog->SetSamplingConfiguration({kRate, T0()});
            for (int chunk = 0; chunk < 25; ++chunk) {
                auto codes = std::make_shared<std::vector<int16_t>>(10'000, int16_t{3});
                analog->PushBack(std::make_shared<const Graph::AnalogData>(std::move(codes)));
            }
        }
    });
    ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
    EXPECT_TRUE(WithSession([](Session& session) { return session.StopOutcome(); }).HasValue());
    for (const DataId& id : {first, second}) {
        SCOPED_TRACE(id.mValue);
        const auto kept = Interval(id);
        ASSERT_TRUE(kept.has_value());
        EXPECT_NEAR(kept->mEnd - T0(), 250.0, 1e-9);
        EXPECT_NEAR(kept->mBegin - T0(), 210.0, 10.0) << "the trim keeps its 40 s, to a chunk";
        EXPECT_LE(kept->mBegin - T0(), 210.0 + 1e-9);
    }
}

// A capture on the MSO's analog trigger whose buffer fills before its
// window is whole holds the window's trigger, never reported: the capture
// counts its times from it all the same, as a whole one does, and keeps its
// window from the trigger - pre. Data that passes the buffer with the
// window's last chunk ends the capture as full, not complete.
TEST_F(SessionTest, AFilledTriggerCaptureCountsFromTheTriggerItHolds)
{
    const DataId waveformId("1000003/analog/0");
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole);
        mScript->mDataSources = {{waveformId, DataSourceType::Analog}};
        mScript->mAnalogAsWaveforms = true;
        MsoTriggerCaptureMode mso;
        mso.mPreTriggerSeconds = 0.2;
        mso.mPostTriggerSeconds = 0.1;
        ASSERT_TRUE(Start({mso, 4096, 0.0}).HasValue());
        auto waiter = WithSession([](Session& session) { return session.RegisterWait(); });
        const GraphTime trigger = T0() + 0.4;
        OnApp([&](App::Context&) {
            const auto triggerId = mScript->mTriggerApi->PushTrigger(
                Graph::TriggerSourceGeneration{0}, trigger, Graph::TriggerSourceType::Oscilloscope, true, 1);
            ASSERT_TRUE(triggerId.has_value());
            // 4,000 samples at 10 kHz from the trigger - pre: 8 KB, past
            // the buffer.
            auto writer = mScript->mCollections->Find_Waveform(waveformId)->GetWriter();
            Graph::RawWaveformData chunk = Graph::Testing::MakeChunk(1, 0, whole ? 1 : 2, 0,
                                                                     std::vector<int16_t>(4000, 5), T0() + 0.2,
                                                                     *triggerId);
            chunk.mSamplingConfiguration.mSampleRate = 10'000.0;
            chunk.mTriggerSample = 2000;
            writer.PushBack(chunk);
        });
        if (whole) {
            mScript->mOnTrigger(trigger);
        }
        Signal();
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const Outcome outcome = waiter.get();
        ASSERT_FALSE(outcome.HasValue());
        EXPECT_EQ(outcome.Error().mType, CaptureError::kOutOfMemory);
        EXPECT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::MemoryLimit);
        const auto seconds = WithSession([](Session& session) { return session.TriggerSeconds(); });
        ASSERT_TRUE(seconds.has_value());
        EXPECT_NEAR(*seconds, 0.4, 1e-9);
        EXPECT_TRUE(WithSession([](Session& session) { return session.CaptureZeroTime(); }) == trigger);
        const auto waveform = Interval(waveformId);
        ASSERT_TRUE(waveform.has_value());
        EXPECT_NEAR(waveform->mBegin - T0(), 0.2, 1e-9);
    }

    // Without a trigger held the capture counts from its start.
    MsoTriggerCaptureMode mso;
    mso.mPreTriggerSeconds = 0.2;
    mso.mPostTriggerSeconds = 0.1;
    ASSERT_TRUE(Start({mso, 4096, 0.0}).HasValue());
    OnApp([&](App::Context&) {
        auto writer = mScript->mCollections->Find_Waveform(waveformId)->GetWriter();
        writer.PushBack(Graph::Testing::MakeChunk(1, 0, 2, 0, std::vector<int16_t>(4000, 5), T0() + 0.1));
    });
    Signal();
    EXPECT_FALSE(WithSession([](Session& session) { return session.IsCapturing(); }));
    EXPECT_FALSE(WithSession([](Session& session) { return session.TriggerSeconds(); }).has_value());
    EXPECT_TRUE(WithSession([](Session& session) { return session.CaptureZeroTime(); }) == T0());
}

// A capture on the MSO's analog trigger holds the window's trigger from the
// window's first chunk on, but it is reported only with the last: a capture
// that ends inside its window (stopped, or after a device error) counts its
// times from that trigger all the same, every channel from the trigger -
// pre, and ends where its last samples end. A trigger past them is not in
// the data: that capture was stopped before its trigger.
TEST_F(SessionTest, AnMsoAnalogTriggerCaptureEndedInsideItsWindowKeepsItsTrigger)
{
    const DataId waveformId("1000003/analog/0");
    enum class Chunk { BeforeTheStop, WithTheLastSamples };
    struct Case {
        const char* mWhat;
        Chunk mChunk;
        bool mDeviceError;
        double mLastSamplesEnd;  // seconds after the start
        bool mKept;
    };
    const Case cases[] = {
        {"stopped after the first chunk", Chunk::BeforeTheStop, false, 0.6, true},
        {"the first chunk with the last samples", Chunk::WithTheLastSamples, false, 0.6, true},
        {"a device error after the first chunk", Chunk::BeforeTheStop, true, 0.6, true},
        {"last samples ending before the trigger", Chunk::WithTheLastSamples, false, 0.3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mWhat);
        mScript->mDataSources = {{kChannel, DataSourceType::Digital}, {waveformId, DataSourceType::Analog}};
        mScript->mAnalogAsWaveforms = true;
        mScript->mMso = true;
        MsoTriggerCaptureMode mso;
        mso.mPreTriggerSeconds = 0.2;
        mso.mPostTriggerSeconds = 1.0;
        ASSERT_TRUE(Start({mso}).HasValue());
        Record(kChannel, 125, true);  // 1000 samples from the start
        Signal();
        // The window's first chunk of two, as the MSO source records it: its
        // trigger at 0.4 s, 500 samples from 0.2 s.
        const GraphTime trigger = T0() + 0.4;
        const auto firstChunk = [&] {
            const auto triggerId = mScript->mTriggerApi->PushTrigger(
                Graph::TriggerSourceGeneration{0}, trigger, Graph::TriggerSourceType::Oscilloscope, true, 1);
            ASSERT_TRUE(triggerId.has_value());
            Graph::RawWaveformData chunk =
                Graph::Testing::MakeChunk(1, 0, 2, 0, std::vector<int16_t>(500, 5), T0() + 0.2, *triggerId);
            chunk.mSamplingConfiguration.mSampleRate = kRate;
            chunk.mTriggerSample = 200;
            mScript->mCollections->Find_Waveform(waveformId)->GetWriter().PushBack(chunk);
        };
        if (c.mChunk == Chunk::BeforeTheStop) {
            OnApp([&](App::Context&) { firstChunk(); });
            Signal();
        } else {
            mScript->mOnTakeLastSamples = firstChunk;
        }
        if (c.mDeviceError) {
            mScript->mOnDeviceError("lost");
            OnApp([](App::Context&) {});
        }
        ASSERT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }));
        mScript->mLastSamplesEnd = T0() + c.mLastSamplesEnd;
        (void)WithSession([](Session& session) { return session.Stop(); });
        mScript->mLastSamplesEnd.reset();
        mScript->mOnTakeLastSamples = nullptr;

        const auto seconds = WithSession([](Session& session) { return session.TriggerSeconds(); });
        const auto digital = Interval(kChannel);
        const auto waveform = Interval(waveformId);
        ASSERT_TRUE(digital.has_value());
        ASSERT_TRUE(waveform.has_value());
        if (!c.mKept) {
            EXPECT_FALSE(seconds.has_value());
            EXPECT_TRUE(WithSession([](Session& session) { return session.CaptureZeroTime(); }) == T0());
            EXPECT_NEAR(digital->mBegin - T0(), 0.0, 1e-9);
            EXPECT_NEAR(digital->mEnd - T0(), 0.3, 1e-9);
            EXPECT_NEAR(waveform->mEnd - T0(), 0.3, 1e-9);
            continue;
        }
        ASSERT_TRUE(seconds.has_value());
        EXPECT_NEAR(*seconds, 0.4, 1e-9);
        EXPECT_TRUE(WithSession([](Session& session) { return session.CaptureZeroTime(); }) == trigger);
        EXPECT_NEAR(digital->mBegin - T0(), 0.2, 1e-9);
        EXPECT_NEAR(waveform->mBegin - T0(), 0.2, 1e-9);
        // A device error takes no last samples: the data ends where it is.
        EXPECT_NEAR(digital->mEnd - T0(), c.mDeviceError ? 1.0 : 0.6, 1e-9);
        EXPECT_NEAR(waveform->mEnd - T0(), c.mDeviceError ? 0.7 : 0.6, 1e-9);
    }
}

TEST_F(SessionTest, AdoptingALoadedCapture)
{
    const SessionId loadId = OnApp([](App::Context& context) {
        return context.CreateSession(SessionDevices::None).Value();
    });
    const GraphTime start(5000, 0.0);
    auto loaded = [&](std::optional<double> trigger) {
        Session::LoadedCapture capture;
        capture.mDataSources = {{DataId("loaded-analog-0"), DataSourceType::Analog},
                                {DataId("loaded-digital-0"), DataSourceType::Digital}};
        capture.mStartTime = start;
        capture.mTriggerSeconds = trigger;
        capture.mSourceMetadata = MsoCaptureSourceMetadata{};
        return capture;
    };
    OnApp([&](App::Context& context) {
        Session& session = *context.FindSession(loadId);
        const uint64_t changes = session.ShareAnalyzerSystem()->GetCaptureGeneration();
        ASSERT_TRUE(session.AdoptLoadedCapture(loaded(1.5)).HasValue());
        EXPECT_EQ(session.CaptureStartTime(), start);
        EXPECT_EQ(session.CaptureZeroTime(), start + 1.5);
        EXPECT_EQ(session.LastStopReason(), StopReason::Completed);
        // Analyzers decode the digital channels only.
        auto analyzers = session.ShareAnalyzerSystem();
        EXPECT_EQ(analyzers->GetChannelDataIds(), std::vector<DataId>{DataId("loaded-digital-0")});
        EXPECT_FALSE(analyzers->ResolvesChannelIndexes());
        EXPECT_EQ(analyzers->GetCaptureGeneration(), changes + 1);

        ASSERT_TRUE(session.AdoptLoadedCapture(loaded(std::nullopt)).HasValue());
        EXPECT_EQ(session.CaptureZeroTime(), start);

        ASSERT_TRUE(session.Close().HasValue());
        const auto closed = session.AdoptLoadedCapture(loaded(0.0));
        ASSERT_FALSE(closed.HasValue());
        EXPECT_EQ(closed.Error().mMessage, "The session has been closed.");
        EXPECT_EQ(session.CaptureZeroTime(), start);
        EXPECT_TRUE(session.Close().HasValue());
    });

    ASSERT_TRUE(Start({}).HasValue());
    WithSession([&](Session& session) {
        const auto capturing = session.AdoptLoadedCapture(loaded(0.0));
        ASSERT_FALSE(capturing.HasValue());
        EXPECT_EQ(capturing.Error().mMessage, "A capture is already running on this session.");
        EXPECT_TRUE(session.IsCapturing());
    });
}

// The analog end release is one sample lower than the digital one because
// the analog release keeps the sample it is given: both channels keep the
// same samples.
TEST_F(SessionTest, AnalogAndDigitalKeepTheSameWindowEnd)
{
    const DataId analogId("1000003/analog/0");
    mScript->mDataSources = {{kChannel, DataSourceType::Digital}, {analogId, DataSourceType::Analog}};
    ASSERT_TRUE(Start({TimedCaptureMode{0.5}}).HasValue());
    Record(kChannel, 125, true);  // 1000 samples from the start
    OnApp([&](App::Context&) {
        auto analog = mScript->mCollections->Find_Analog(analogId);
        analog->SetSamplingConfiguration({kRate, T0()});
        auto codes = std::make_shared<std::vector<int16_t>>(1000, int16_t{3});
        analog->PushBack(std::make_shared<const Graph::AnalogData>(std::move(codes)));
    });
    Signal();
    ASSERT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::Completed);
    const auto digital = Interval(kChannel);
    const auto analog = Interval(analogId);
    ASSERT_TRUE(digital.has_value());
    ASSERT_TRUE(analog.has_value());
    EXPECT_NEAR(digital->mEnd - T0(), 0.5, 1e-9);
    EXPECT_NEAR(analog->mEnd - T0(), digital->mEnd - T0(), 1e-9);
}

// A Kavro's analog samples are taken a converter delay before the digital
// ones that come with them: the channel's sample zero lies before the
// capture's start, and its data ends that much before theirs.
class AnalogDelaySessionTest : public SessionTest {
protected:
    static constexpr double kDelay = 0.003;  // 3 samples at kRate

    // 1000 analog samples whose sample zero is kDelay before the start:
    // -3 ms to 997 ms.
    void RecordDelayedAnalog()
    {
        OnApp([&](App::Context&) {
            auto analog = mScript->mCollections->Find_Analog(kAnalog);
            analog->SetSamplingConfiguration({kRate, T0() - kDelay});
            auto codes = std::make_shared<std::vector<int16_t>>(1000, int16_t{3});
            analog->PushBack(std::make_shared<const Graph::AnalogData>(std::move(codes)));
        });
    }

    const DataId kAnalog{"1000003/analog/0"};
};

// The range begins at the start, so the duration counts from there: an
// analog channel alone holds the whole duration, not the duration less the
// delay.
TEST_F(AnalogDelaySessionTest, ATimedCaptureHoldsItsDurationFromItsStart)
{
    const struct {
        const char* mWhat;
        bool mDigital;
    } cases[] = {{"analog alone", false}, {"analog beside a digital channel", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        mScript->mDataSources = {{kAnalog, DataSourceType::Analog}};
        if (c.mDigital) {
            mScript->mDataSources.push_back({kChannel, DataSourceType::Digital});
        }
        ASSERT_TRUE(Start({TimedCaptureMode{0.5}}).HasValue());
        RecordDelayedAnalog();
        if (c.mDigital) {
            Record(kChannel, 125, true);  // 1000 samples from the start
        }
        Signal();
        ASSERT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::Completed);
        const auto analog = Interval(kAnalog);
        ASSERT_TRUE(analog.has_value());
        EXPECT_NEAR(analog->mBegin - T0(), 0.0, 1e-9);
        EXPECT_NEAR(analog->mEnd - T0(), 0.5, 1e-9) << "500 samples";
        if (c.mDigital) {
            const auto digital = Interval(kChannel);
            ASSERT_TRUE(digital.has_value());
            EXPECT_NEAR(digital->mEnd - T0(), 0.5, 1e-9);
        }
    }
}

// A stopped capture ends every channel where the analog data ends, and its
// trim counts back from there: both kinds keep the whole trim. Twice, with
// and without a trim.
TEST_F(AnalogDelaySessionTest, AStoppedCaptureEndsAnalogAndDigitalTogether)
{
    mScript->mDataSources = {{kChannel, DataSourceType::Digital}, {kAnalog, DataSourceType::Analog}};
    for (const double trim : {0.25, 0.0}) {
        SCOPED_TRACE(trim);
        ASSERT_TRUE(Start({ManualCaptureMode{}, 1u << 30, trim}).HasValue());
        Record(kChannel, 125, true);  // 1000 samples: 0 s to 1 s
        RecordDelayedAnalog();        // to 0.997 s
        Signal();
        ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
        const double end = 1.0 - kDelay;
        for (const DataId& id : {kChannel, kAnalog}) {
            SCOPED_TRACE(id.mValue);
            const auto kept = Interval(id);
            ASSERT_TRUE(kept.has_value());
            EXPECT_NEAR(kept->mEnd - T0(), end, 1e-9);
            EXPECT_NEAR(kept->mBegin - T0(), trim > 0.0 ? end - trim : (id == kAnalog ? -kDelay : 0.0), 1e-9);
        }
    }
}

MsoTriggerCaptureMode MsoDigitalOn(const DataId& channel, double pre, double post)
{
    DigitalTriggerConfiguration trigger;
    trigger.mChannelSource = channel;
    MsoTriggerCaptureMode mso;
    mso.mDigitalTrigger = trigger;
    mso.mPreTriggerSeconds = pre;
    mso.mPostTriggerSeconds = post;
    return mso;
}

// The search starts in the pass that sets the data origin, from the origin
// plus the pre-trigger time, and its answer completes an MSO capture. The
// pushed trigger stays in the trigger collection after the session looked it
// up.
TEST_F(SessionTest, TriggerSearchStartsAtTheDataOriginAndReportsBack)
{
    const auto searches = SearchOnly(kChannel);
    const MsoTriggerCaptureMode mso = MsoDigitalOn(kChannel, 0.05, 0.01);
    ASSERT_TRUE(Start({mso}).HasValue());
    Signal();
    EXPECT_EQ(searches->mCreated, 0);

    Record(kChannel, 50, true, 0.02);  // 400 samples from 0.02 s
    Signal();
    ASSERT_EQ(searches->mCreated, 1);
    EXPECT_TRUE(searches->mLast->mStarted);
    EXPECT_EQ(searches->mConfiguration.mChannelSource, kChannel);
    EXPECT_EQ(searches->mChannels.count(kChannel), 1u);
    EXPECT_NEAR(searches->mSearchStart - T0(), 0.07, 1e-9);
    Signal();
    EXPECT_EQ(searches->mCreated, 1);

    std::thread([&] { searches->mHandler(T0() + 0.2); }).join();
    OnApp([](App::Context&) {});
    WithSession([&](Session& session) {
        EXPECT_EQ(session.TriggerTime(), T0() + 0.2);
        EXPECT_FALSE(session.IsCapturing());
        EXPECT_EQ(session.LastStopReason(), StopReason::Completed);
        auto triggers = session.DataCollections().GetTriggerDataCollection();
        EXPECT_EQ(triggers->GetReader().Size(), 1u);
    });
    const auto kept = Interval(kChannel);
    ASSERT_TRUE(kept.has_value());
    // Pre-trigger time before the trigger, up to one sample past trigger + 10 ms.
    EXPECT_NEAR(kept->mBegin - T0(), 0.15, 1e-9);
    EXPECT_NEAR(kept->mEnd - T0(), 0.211, 1e-9);
}

// A digital trigger search that lags (a loaded machine) has not reported a
// trigger that lies in the data, nor looked at the stop's last samples: the
// stop lets it search everything recorded and keeps the trigger it finds
// there, every channel from the trigger - pre to the stop. One it finds past
// where the last samples end, or none, leaves the capture stopped before its
// trigger, with everything it recorded. A capture whose channels all hold
// data only with the last samples (a simulation behind the clock) starts
// its search at the stop.
TEST_F(SessionTest, AStopLetsTheTriggerSearchLookAtEverythingUpToIt)
{
    const auto searches = SearchOnly(kChannel);
    const MsoTriggerCaptureMode mso = MsoDigitalOn(kChannel, 0.05, 1.0);
    struct Case {
        const char* mWhat;
        bool mDataBeforeTheStop;
        std::optional<double> mFound;  // seconds after the start
        bool mKept;
    };
    const Case cases[] = {
        {"found in the data", true, 0.2, true},
        {"none in the data", true, std::nullopt, false},
        {"found past the last samples", true, 0.8, false},
        {"every channel's data with the last samples", false, 0.3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mWhat);
        const int created = searches->mCreated;
        ASSERT_TRUE(Start({mso}).HasValue());
        searches->mNextFound = c.mFound ? std::optional(T0() + *c.mFound) : std::nullopt;
        // 1000 samples from 0.02 s, the data origin.
        const auto record = [&] {
            AppendDigital(*mScript->mCollections->Find_Digital(kChannel), 125, kRate, T0() + 0.02, true);
        };
        if (c.mDataBeforeTheStop) {
            OnApp([&](App::Context&) { record(); });
            Signal();
            ASSERT_EQ(searches->mCreated, created + 1);
        } else {
            mScript->mOnTakeLastSamples = record;
        }
        mScript->mLastSamplesEnd = T0() + 0.7;
        ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
        mScript->mLastSamplesEnd.reset();
        mScript->mOnTakeLastSamples = nullptr;
        searches->mNextFound.reset();
        ASSERT_EQ(searches->mCreated, created + 1);
        EXPECT_NEAR(searches->mSearchStart - T0(), 0.07, 1e-9);
        EXPECT_EQ(searches->mLast->mFinishes, 1);

        const auto time = WithSession([](Session& session) { return session.TriggerTime(); });
        const auto kept = Interval(kChannel);
        ASSERT_TRUE(kept.has_value());
        EXPECT_NEAR(kept->mEnd - T0(), 0.7, 1e-9);
        if (c.mKept) {
            ASSERT_TRUE(time.has_value());
            EXPECT_NEAR(*time - T0(), *c.mFound, 1e-9);
            EXPECT_NEAR(kept->mBegin - T0(), *c.mFound - 0.05, 1e-9);
        } else {
            EXPECT_FALSE(time.has_value());
            EXPECT_NEAR(kept->mBegin - T0(), 0.02, 1e-9);
        }
        // A trigger reported after the stop changes nothing.
        std::thread([&] { searches->mHandler(T0() + 0.25); }).join();
        OnApp([](App::Context&) {});
        EXPECT_EQ(WithSession([](Session& session) { return session.TriggerTime(); }), time);
    }
}

// In MSO analog trigger mode the data origin comes from the digital channels
// alone, so the triggered waveform may lie wholly before it, as when the
// scope finds its trigger just after the digital streams started. Its front
// is trimmed to the pre-trigger time only, however the capture ended: a
// waveform within it is kept, one before it is released.
TEST_F(SessionTest, MsoAnalogWaveformsBeforeTheDataOriginKeepTheirPreTriggerTime)
{
    const DataId waveformId("1000003/analog/0");
    struct Case {
        const char* mWhat;
        bool mStopOnRequest;
        double mKeptBegin;  // seconds after the start
    };
    const Case cases[] = {
        {"completed", false, 0.25},
        {"stopped on request", true, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mWhat);
        mScript->mDataSources = {{kChannel, DataSourceType::Digital}, {waveformId, DataSourceType::Analog}};
        mScript->mAnalogAsWaveforms = true;
        MsoTriggerCaptureMode mso;
        mso.mPreTriggerSeconds = 0.2;
        mso.mPostTriggerSeconds = 0.1;
        ASSERT_TRUE(Start({mso}).HasValue());
        // Digital data from 0.3 s, the data origin: up to 1.3 s, past the
        // range end of 0.5 s, or up to 0.35 s.
        Record(kChannel, c.mStopOnRequest ? 6 : 125, true, 0.3);
        Signal();
        OnApp([&](App::Context&) {
            auto writer = mScript->mCollections->Find_Waveform(waveformId)->GetWriter();
            // Waveform 1 ends before the pre-trigger time, waveform 2 after
            // it; both end before the data origin.
            writer.PushBack(Graph::Testing::MakeChunk(1, 0, 1, 0, std::vector<int16_t>(1000, 5), T0() + 0.05));
            writer.PushBack(Graph::Testing::MakeChunk(2, 0, 1, 0, std::vector<int16_t>(1000, 7), T0() + 0.25));
        });
        mScript->mOnTrigger(T0() + 0.4);
        OnApp([](App::Context&) {});
        if (c.mStopOnRequest) {
            ASSERT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }));
            ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
        }
        ASSERT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }),
                  c.mStopOnRequest ? StopReason::Requested : StopReason::Completed);

        const auto waveform = Interval(waveformId);
        ASSERT_TRUE(waveform.has_value());
        EXPECT_NEAR(waveform->mBegin - T0(), c.mKeptBegin, 1e-9);
        EXPECT_NEAR(waveform->mEnd - T0(), 0.251, 1e-9);
        const auto digital = Interval(kChannel);
        ASSERT_TRUE(digital.has_value());
        EXPECT_NEAR(digital->mBegin - T0(), 0.3, 1e-9);
    }
}

// MSO waveforms that run free, as without an analog trigger: 1 MS/s
// waveforms of 0.1 s, back to back from 10 ms after the start.
class FreeRunningSessionTest : public SessionTest {
protected:
    static constexpr int64_t kWaveformSamples = 100'000;

    FreeRunningSessionTest()
    {
        mScript->mDataSources = {{kChannel, DataSourceType::Digital}, {kWaveformId, DataSourceType::Analog}};
        mScript->mAnalogAsWaveforms = true;
    }

    // Waveforms [first, first + count) of the running capture.
    void PushWaveforms(uint64_t first, uint64_t count)
    {
        OnApp([&](App::Context&) {
            auto writer = mScript->mCollections->Find_Waveform(kWaveformId)->GetWriter();
            for (uint64_t id = first; id < first + count; ++id) {
                std::vector<int16_t> codes(kWaveformSamples);
                for (int64_t i = 0; i < kWaveformSamples; ++i) {
                    codes[i] = static_cast<int16_t>((i * 7 + static_cast<int64_t>(id)) % 1000);
                }
                writer.PushBack(Graph::Testing::MakeChunk(id, 0, 1, 0, codes, T0() + 0.01 + 0.1 * double(id - 1)));
            }
        });
    }

    // The waveform channel's chunks as {first sample's time after the start,
    // sample count}, and its bytes.
    std::vector<std::pair<double, int64_t>> Waveforms()
    {
        return WithSession([&](Session& session) {
            std::vector<std::pair<double, int64_t>> chunks;
            auto reader = session.DataCollections().Find_Waveform(kWaveformId)->GetReader();
            for (auto chunk = reader.ChunkBegin(); chunk != reader.ChunkEnd(); ++chunk) {
                chunks.emplace_back(chunk->GetGraphInterval().mBegin - T0(), chunk->mSampleInterval.Length());
            }
            return chunks;
        });
    }
    uint64_t WaveformBytes()
    {
        return WithSession([&](Session& session) {
            return session.DataCollections().GetState().mDataIntervals.at(kWaveformId).mMemoryUsageBytes;
        });
    }

    const DataId kWaveformId{"1000003/analog/0"};
};

// A timed capture ends at its duration on every channel: the waveform that
// straddles the end is cut there, within a sample; its front stays where
// the data began.
TEST_F(FreeRunningSessionTest, TimedCaptureCutsTheWaveformThatStraddlesItsEnd)
{
    struct Case {
        const char* mWhat;
        double mDuration;
        std::vector<int64_t> mKept;  // the samples of each waveform kept
    };
    const Case cases[] = {
        {"inside the third waveform", 0.25, {kWaveformSamples, kWaveformSamples, 50'000}},
        {"just past a sample", 0.2500005, {kWaveformSamples, kWaveformSamples, 50'001}},
        {"at the third waveform's start", 0.2, {kWaveformSamples, kWaveformSamples}},
        {"within the first waveform's first sample", 1e-7, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mWhat);
        ASSERT_TRUE(Start({TimedCaptureMode{c.mDuration}}).HasValue());
        Record(kChannel, 125, true);  // from the start: the waveforms begin later
        PushWaveforms(1, 4);
        Signal();
        ASSERT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::Completed);
        const auto waveforms = Waveforms();
        ASSERT_EQ(waveforms.size(), c.mKept.size());
        for (std::size_t k = 0; k < waveforms.size(); ++k) {
            EXPECT_NEAR(waveforms[k].first, 0.01 + 0.1 * double(k), 1e-9) << k;
            EXPECT_EQ(waveforms[k].second, c.mKept[k]) << k;
        }
        const auto waveform = Interval(kWaveformId);
        const auto digital = Interval(kChannel);
        ASSERT_TRUE(waveform && digital);
        const double end = 0.01 + c.mDuration;
        EXPECT_GE(waveform->mEnd - T0(), end - 1e-9);
        EXPECT_LT(waveform->mEnd - T0(), end + 1e-6);
        EXPECT_GE(digital->mEnd - T0(), end - 1e-9);
    }
}

// The last samples of a stopped manual capture come after its last check:
// the stop holds it to its buffer once more, cutting inside the waveform at
// the front (whole waveforms would keep up to one more), to 90% of it.
TEST_F(FreeRunningSessionTest, StoppedManualCaptureEndsWithinItsBuffer)
{
    // One waveform takes about 248 kB: 200 kB of samples and their summary.
    struct Case {
        const char* mWhat;
        uint64_t mBufferBytes;
        uint64_t mRecorded;  // waveforms before the stop
        uint64_t mLast;      // waveforms the stop takes
    };
    const Case cases[] = {
        {"1 MB, 3 waveforms, then 3 at the stop", 1'000'000, 3, 3},
        {"1 MB, 5 (trimmed while recording), then 3 at the stop", 1'000'000, 5, 3},
        {"200 kB: less than a waveform", 200'000, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mWhat);
        ASSERT_TRUE(Start({ManualCaptureMode{}, c.mBufferBytes, 0.0}).HasValue());
        PushWaveforms(1, c.mRecorded);
        Signal();
        EXPECT_LE(WaveformBytes(), c.mBufferBytes);
        mScript->mOnTakeLastSamples = [&] { PushWaveforms(c.mRecorded + 1, c.mLast); };
        ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
        mScript->mOnTakeLastSamples = nullptr;
        EXPECT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::Requested);

        const uint64_t bytes = WaveformBytes();
        EXPECT_LE(bytes, c.mBufferBytes * 9 / 10 + 1000) << "a group of samples and the records over 90%";
        EXPECT_GE(bytes, c.mBufferBytes * 9 / 10 - 1000);
        const auto waveforms = Waveforms();
        ASSERT_FALSE(waveforms.empty());
        EXPECT_LT(waveforms.front().second, kWaveformSamples) << "the front waveform is cut";
        const auto kept = Interval(kWaveformId);
        ASSERT_TRUE(kept.has_value());
        EXPECT_NEAR(kept->mEnd - T0(), 0.01 + 0.1 * double(c.mRecorded + c.mLast), 1e-9) << "up to the last sample";
    }
}

// A manual capture whose source says its channels ended before the stop
// (a simulation that lags, its slowest stream behind the waveforms) ends
// every channel there: the waveform that straddles that end is cut inside,
// not kept whole. Without such an end the last waveform stays whole.
TEST_F(FreeRunningSessionTest, ManualCaptureEndingBehindTheClockCutsInsideItsLastWaveform)
{
    const struct {
        const char* mWhat;
        std::optional<double> mReached;  // s after the start
        std::vector<int64_t> mKept;      // the samples of each waveform kept
        double mEnd;
    } cases[] = {
        {"inside the third waveform", 0.26, {kWaveformSamples, kWaveformSamples, 50'000}, 0.26},
        {"at the third waveform's start", 0.21, {kWaveformSamples, kWaveformSamples}, 0.21},
        {"no end from the source", std::nullopt, {kWaveformSamples, kWaveformSamples, kWaveformSamples}, 0.31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        ASSERT_TRUE(Start({ManualCaptureMode{}}).HasValue());
        Record(kChannel, 125, true);
        PushWaveforms(1, 3);
        Signal();
        mScript->mLastSamplesEnd = c.mReached ? std::optional(T0() + *c.mReached) : std::nullopt;
        ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
        mScript->mLastSamplesEnd.reset();
        const auto waveforms = Waveforms();
        ASSERT_EQ(waveforms.size(), c.mKept.size());
        for (std::size_t k = 0; k < waveforms.size(); ++k) {
            EXPECT_EQ(waveforms[k].second, c.mKept[k]) << k;
        }
        const auto waveform = Interval(kWaveformId);
        const auto digital = Interval(kChannel);
        ASSERT_TRUE(waveform && digital);
        EXPECT_NEAR(waveform->mEnd - T0(), c.mEnd, 1e-9);
        if (c.mReached) {
            EXPECT_NEAR(digital->mEnd - T0(), c.mEnd, 1e-9) << "every channel ends together";
        }
    }
}

// A full MSO capture whose digital channel is behind the waveform that
// passed its buffer (a trigger window comes before the digital slices of
// its step) waits for it to catch up, then ends every channel together
// where their data takes the buffer: the waveforms keep what fitted rather
// than being cut back to where the digital channel was at the fill.
TEST_F(FreeRunningSessionTest, AFullMsoCaptureKeepsItsWaveformsToTheBufferWhenTheDigitalDataComesLater)
{
    mScript->mMso = true;
    constexpr uint64_t kBuffer = 600'000;  // two waveforms and 42% of a third
    ASSERT_TRUE(Start({TimedCaptureMode{100.0}, kBuffer, 0.0}).HasValue());
    auto waiter = WithSession([](Session& session) { return session.RegisterWait(); });
    Record(kChannel, 25, true);  // [0, 0.2) s
    PushWaveforms(1, 3);         // [0.01, 0.31) s
    OnApp([&](App::Context&) { mScript->mCollections->CheckCapacity(); });
    Signal();
    EXPECT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }))
        << "the digital channel is still behind the fill";
    OnApp([&](App::Context&) {
        AppendDigital(*mScript->mCollections->Find_Digital(kChannel), 25, kRate, T0(), false);  // to 0.4 s
        mScript->mCollections->CheckCapacity();
    });
    Signal();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Outcome outcome = waiter.get();
    ASSERT_FALSE(outcome.HasValue());
    EXPECT_EQ(outcome.Error().mType, CaptureError::kOutOfMemory);
    ASSERT_TRUE(mScript->mLastSampleTakeUntil.has_value()) << "the last samples up to the fill";
    EXPECT_NEAR(*mScript->mLastSampleTakeUntil - T0(), 0.31, 1e-9);

    const auto waveform = Interval(kWaveformId);
    const auto digital = Interval(kChannel);
    ASSERT_TRUE(waveform && digital);
    EXPECT_NEAR(digital->mEnd - waveform->mEnd, 0.0, 1.0 / kRate) << "every channel ends together";
    const uint64_t held = WithSession([](Session& session) { return session.DataCollections().CapacityUsed(); });
    const uint64_t group = 2 * 256 + 124;
    EXPECT_LE(held, kBuffer + group);
    EXPECT_GE(WaveformBytes(), kBuffer - group - (held - WaveformBytes())) << "the waveforms keep what fitted";
    EXPECT_GT(waveform->mEnd - T0(), 0.25);
}

// A full MSO capture with a trim keeps the last trim duration of what it
// holds on every channel, all ending together where the capture without a
// trim ends; a trim longer than that keeps all of it. Once, it counted the
// trim back from its requested end and kept nothing.
TEST_F(FreeRunningSessionTest, AFullMsoCaptureKeepsTheLastTrimOfWhatItHolds)
{
    mScript->mMso = true;
    constexpr uint64_t kBuffer = 600'000;  // two waveforms and 42% of a third
    for (const double trim : {0.0, 0.1, 5.0}) {
        SCOPED_TRACE(trim);
        ASSERT_TRUE(Start({TimedCaptureMode{100.0}, kBuffer, trim}).HasValue());
        auto waiter = WithSession([](Session& session) { return session.RegisterWait(); });
        Record(kChannel, 25, true);  // [0, 0.2) s
        PushWaveforms(1, 3);         // [0.01, 0.31) s: past the buffer
        OnApp([&](App::Context&) { mScript->mCollections->CheckCapacity(); });
        Signal();
        OnApp([&](App::Context&) {
            AppendDigital(*mScript->mCollections->Find_Digital(kChannel), 25, kRate, T0(), false);  // to 0.4 s
            mScript->mCollections->CheckCapacity();
        });
        Signal();
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const Outcome outcome = waiter.get();
        ASSERT_FALSE(outcome.HasValue());
        EXPECT_EQ(outcome.Error().mType, CaptureError::kOutOfMemory);

        const auto waveform = Interval(kWaveformId);
        const auto digital = Interval(kChannel);
        ASSERT_TRUE(waveform && digital);
        EXPECT_NEAR(digital->mEnd - waveform->mEnd, 0.0, 1.0 / kRate) << "every channel ends together";
        EXPECT_GT(waveform->mEnd - T0(), 0.25) << "where the capture without a trim ends";
        EXPECT_LE(WithSession([](Session& session) { return session.DataCollections().CapacityUsed(); }),
                  kBuffer + 2 * 256 + 124);
        if (trim == 0.1) {
            EXPECT_NEAR(waveform->mBegin - (waveform->mEnd - trim), 0.0, 1e-6);
            EXPECT_NEAR(digital->mBegin - (digital->mEnd - trim), 0.0, 1.0 / kRate);
        } else {
            EXPECT_NEAR(waveform->mBegin - T0(), 0.01, 1e-9) << "all it holds";
            EXPECT_NEAR(digital->mBegin - T0(), 0.0, 1e-9);
        }
    }
}

// A full MSO capture whose channel behind the fill creeps on, never still
// for long (a loaded machine's lagging stream), ends all the same a few
// seconds after the fill, every channel where that channel got: the wait
// for it is bounded in all, not only while it stands still. Once, it kept
// the capture open for as long as the channel moved.
TEST_F(FreeRunningSessionTest, AFullMsoCaptureEndsThoughAChannelBehindTheFillCreepsOn)
{
    mScript->mMso = true;
    // 100 kHz: a byte of level changes is 80 us of the channel.
    constexpr double kFineRate = 100'000.0;
    ASSERT_TRUE(Start({TimedCaptureMode{100.0}, 600'000, 0.0}).HasValue());
    auto waiter = WithSession([](Session& session) { return session.RegisterWait(); });
    OnApp([&](App::Context&) {
        AppendDigital(*mScript->mCollections->Find_Digital(kChannel), 2500, kFineRate, T0(), true);  // to 0.2 s
    });
    PushWaveforms(1, 3);  // to 0.31 s, past the buffer
    OnApp([&](App::Context&) { mScript->mCollections->CheckCapacity(); });
    Signal();
    // Moving on every 50 ms, the channel would take 69 s to reach the fill.
    for (int step = 0; step < 400 && waiter.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
         ++step) {
        OnApp([&](App::Context&) {
            if (mScript->mCapturing) {
                AppendDigital(*mScript->mCollections->Find_Digital(kChannel), 1, kFineRate, T0(), false);
                mScript->mCollections->CheckCapacity();
            }
        });
        Signal();
    }
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "still open 20 s after the fill";
    const Outcome outcome = waiter.get();
    ASSERT_FALSE(outcome.HasValue());
    EXPECT_EQ(outcome.Error().mType, CaptureError::kOutOfMemory);
    const auto waveform = Interval(kWaveformId);
    const auto digital = Interval(kChannel);
    ASSERT_TRUE(waveform && digital);
    EXPECT_LT(digital->mEnd - T0(), 0.3) << "it ended before the channel reached the fill";
    EXPECT_NEAR(waveform->mEnd - digital->mEnd, 0.0, 1e-6) << "every channel ends together";
}

// A full MSO capture whose buffer filled only past its end, while one
// channel lagged behind that end (a loaded machine's stream), ends complete
// once the stop has taken that channel's last samples up to the fill: what
// passed the buffer past the end takes no part in it. Once, it ended full
// holding half its buffer, its whole duration on every channel.
TEST_F(FreeRunningSessionTest, AFullMsoCaptureWhoseBufferFilledPastItsEndEndsComplete)
{
    mScript->mMso = true;
    ASSERT_TRUE(Start({TimedCaptureMode{0.25}, 700'000, 0.0}).HasValue());
    auto waiter = WithSession([](Session& session) { return session.RegisterWait(); });
    Record(kChannel, 25, true);  // [0, 0.2) s: behind the end
    PushWaveforms(1, 4);         // [0.01, 0.41) s: past the buffer past the end
    OnApp([&](App::Context&) { mScript->mCollections->CheckCapacity(); });
    mScript->mOnTakeLastSamples = [&] {
        AppendDigital(*mScript->mCollections->Find_Digital(kChannel), 25, kRate, T0(), false);  // to 0.4 s
    };
    // The channel behind stands still: the buffer waits for it a second.
    for (int step = 0; step < 100 && waiter.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
         ++step) {
        Signal();
    }
    mScript->mOnTakeLastSamples = nullptr;
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(waiter.get().HasValue()) << "complete, not full";
    EXPECT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::Completed);
    const auto waveform = Interval(kWaveformId);
    const auto digital = Interval(kChannel);
    ASSERT_TRUE(waveform && digital);
    EXPECT_NEAR(waveform->mEnd - T0(), 0.26, 1e-6) << "the whole duration";
    EXPECT_NEAR(digital->mEnd - T0(), 0.26, 1.0 / kRate);
}

// What a timed capture holds past its end (the waveform or digital slice
// that crosses it) is not counted against its buffer: only what it keeps
// makes it full, on a Kavro as on an MSO.
TEST_F(FreeRunningSessionTest, DataPastACapturesEndIsNotCountedAgainstItsBuffer)
{
    const struct {
        const char* mWhat;
        uint64_t mBuffer;
        bool mFull;
    } cases[] = {
        {"what it keeps fits", 700'000, false},
        {"what it keeps does not fit", 500'000, true},
    };
    for (const bool mso : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.mWhat << (mso ? ", MSO" : ", Kavro"));
            mScript->mMso = mso;
            ASSERT_TRUE(Start({TimedCaptureMode{0.25}, c.mBuffer, 0.0}).HasValue());
            auto waiter = WithSession([](Session& session) { return session.RegisterWait(); });
            Record(kChannel, 125, true);  // [0, 1) s
            PushWaveforms(1, 4);          // [0.01, 0.41) s: past the buffer
            OnApp([&](App::Context&) { mScript->mCollections->CheckCapacity(); });
            Signal();
            ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            const Outcome outcome = waiter.get();
            EXPECT_EQ(outcome.HasValue(), !c.mFull);
            const auto waveform = Interval(kWaveformId);
            ASSERT_TRUE(waveform.has_value());
            EXPECT_LE(waveform->mEnd - T0(), 0.26 + 1e-6);
            if (!c.mFull) {
                EXPECT_NEAR(waveform->mEnd - T0(), 0.26, 1e-6) << "the whole duration";
            }
            EXPECT_LE(WithSession([](Session& session) { return session.DataCollections().CapacityUsed(); }),
                      c.mBuffer + (mso ? 2 * 256 + 124 : 250'000));
        }
    }
}

// The stops that pass the buffer as they end: a timed MSO capture of 100 s
// into 700 kB holding [0, 0.2) s of its digital channel and
// [0.01, 0.21) s of waveforms, then past its buffer.
class StopPastTheBufferTest : public FreeRunningSessionTest {
protected:
    void StartBelowItsBuffer()
    {
        mScript->mMso = true;
        ASSERT_TRUE(Start({TimedCaptureMode{100.0}, 700'000, 0.0}).HasValue());
        Record(kChannel, 25, true);  // [0, 0.2) s
        PushWaveforms(1, 2);         // [0.01, 0.21) s
        Signal();
        ASSERT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }));
    }
    // Waveforms to 0.41 s, past the buffer, and the digital channel to 0.248 s.
    void PassTheBuffer()
    {
        PushWaveforms(3, 2);
        AppendDigitalTo248Ms();
    }
    void AppendDigitalTo248Ms()
    {
        AppendDigital(*mScript->mCollections->Find_Digital(kChannel), 6, kRate, T0(), false);
    }
    // Every channel ends `end` s after the start: `first`, whose end that is,
    // to the rounding, the other within a sample.
    void ExpectEveryChannelEndsAt(double end, const DataId& first)
    {
        const auto waveform = Interval(kWaveformId);
        const auto digital = Interval(kChannel);
        ASSERT_TRUE(waveform && digital);
        const bool digitalFirst = first == kChannel;
        const char* const together = "every channel ends where the first does";
        EXPECT_NEAR(digital->mEnd - T0(), end, digitalFirst ? 1e-9 : 1e-6) << together;
        EXPECT_NEAR(waveform->mEnd - T0(), end, digitalFirst ? 1e-6 : 1e-9) << together;
    }
};

// A requested stop whose last samples pass the buffer ends as a full
// capture: every channel where the first of them ends, and 52.
TEST_F(StopPastTheBufferTest, ARequestedStopThatRacesTheFillEndsFullAtTheSharedEnd)
{
    ASSERT_NO_FATAL_FAILURE(StartBelowItsBuffer());
    mScript->mOnTakeLastSamples = [&] {
        PassTheBuffer();
        mScript->mCollections->CheckCapacity();
    };
    ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
    mScript->mOnTakeLastSamples = nullptr;
    EXPECT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::MemoryLimit);
    const Outcome outcome = WithSession([](Session& session) { return session.StopOutcome(); });
    ASSERT_FALSE(outcome.HasValue());
    EXPECT_EQ(outcome.Error().mType, CaptureError::kOutOfMemory);
    ASSERT_NO_FATAL_FAILURE(ExpectEveryChannelEndsAt(0.248, kChannel));
}

// A stop whose source's own end passes the buffer (its last data written
// as it stops) ends as a full capture too, every channel where the first
// ends. Once, it was found full only after its channels' ends had been
// cut, and ended with its waveforms past the digital data.
TEST_F(StopPastTheBufferTest, AStopWhoseSourcePassesTheBufferAsItEndsEndsFullAtTheSharedEnd)
{
    ASSERT_NO_FATAL_FAILURE(StartBelowItsBuffer());
    mScript->mOnStop = [&] {
        PassTheBuffer();
    };
    ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
    mScript->mOnStop = nullptr;
    EXPECT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::MemoryLimit);
    ASSERT_NO_FATAL_FAILURE(ExpectEveryChannelEndsAt(0.248, kChannel));
    EXPECT_LE(WithSession([](Session& session) { return session.DataCollections().CapacityUsed(); }), 700'000u);
}

// A full capture whose waveforms have a gap where its channels' shared end
// falls (a trigger window's chunk cut where the buffer filled, the next one
// taken after it): the cut there leaves the waveforms ending before the gap,
// and every channel ends there with them. Once, the digital channel kept its
// data up to the cut, 0.038 s past the waveforms.
TEST_F(StopPastTheBufferTest, AFullCaptureWhoseWaveformsHaveAGapAtTheCutEndsEveryChannelBeforeIt)
{
    ASSERT_NO_FATAL_FAILURE(StartBelowItsBuffer());
    mScript->mOnStop = [&] {
        PushWaveforms(4, 1);  // [0.31, 0.41) s: nothing from 0.21 s to 0.31 s
        AppendDigitalTo248Ms();
    };
    ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
    mScript->mOnStop = nullptr;
    EXPECT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::MemoryLimit);
    ASSERT_NO_FATAL_FAILURE(ExpectEveryChannelEndsAt(0.21, kWaveformId));
}

// A stopped manual MSO capture keeps its trim duration on every channel,
// counted back from where its data ends once the stop has taken its last
// samples (and cut them to where the source says its streams reached),
// also after the buffer's own trims: the waveform the trim falls in is cut
// there, not kept whole.
TEST_F(FreeRunningSessionTest, AStoppedManualMsoCaptureKeepsItsTrimOnEveryChannel)
{
    mScript->mMso = true;
    constexpr double kTrim = 0.15;
    const struct {
        const char* mWhat;
        uint64_t mBuffer;
        uint64_t mWaveforms;           // recorded before the stop; one more at it
        std::optional<double> mReached;  // what the source answers, s after the start
        double mDigitalEnd;
        double mWaveformEnd;
    } cases[] = {
        {"the source's streams reached the stop", 1u << 30, 2, 0.28, 0.28, 0.28},
        {"no end from the source", 1u << 30, 2, std::nullopt, 0.28, 0.31},
        {"after the buffer's trims", 700'000, 4, 0.48, 0.48, 0.48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        ASSERT_TRUE(Start({ManualCaptureMode{}, c.mBuffer, kTrim}).HasValue());
        Record(kChannel, 25 * c.mWaveforms / 2, true);  // 0.1 s a waveform
        PushWaveforms(1, c.mWaveforms);
        Signal();
        ASSERT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }));
        if (c.mBuffer < (1u << 30)) {
            const auto trimmed = Interval(kWaveformId);
            ASSERT_TRUE(trimmed.has_value());
            EXPECT_GT(trimmed->mBegin - T0(), 0.02) << "the buffer's trim came first";
        }
        mScript->mOnTakeLastSamples = [&] {
            AppendDigital(*mScript->mCollections->Find_Digital(kChannel), 10, kRate, T0(), false);  // 80 ms more
            PushWaveforms(c.mWaveforms + 1, 1);
        };
        mScript->mLastSamplesEnd = c.mReached ? std::optional(T0() + *c.mReached) : std::nullopt;
        ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
        mScript->mOnTakeLastSamples = nullptr;
        mScript->mLastSamplesEnd.reset();
        ASSERT_EQ(WithSession([](Session& session) { return session.LastStopReason(); }), StopReason::Requested);

        const auto digital = Interval(kChannel);
        const auto waveform = Interval(kWaveformId);
        ASSERT_TRUE(digital && waveform);
        const double latest = std::max(c.mDigitalEnd, c.mWaveformEnd);
        EXPECT_NEAR(digital->mEnd - T0(), c.mDigitalEnd, 1e-9);
        EXPECT_NEAR(waveform->mEnd - T0(), c.mWaveformEnd, 1e-6);
        EXPECT_NEAR(digital->mBegin - T0(), latest - kTrim, 1.0 / kRate);
        EXPECT_NEAR(waveform->mBegin - T0(), latest - kTrim, 1e-6);
    }
}

// A stopped manual MSO capture whose trim its buffer holds keeps it
// exactly, its waveforms short chunks (a fast scope's stream) that share
// their slabs: the stop's check of its buffer counts what it keeps. Once,
// the chunks the trim released still counted with their slab, and the
// check cut the trim short (to 0.006 s of 0.01 s).
TEST_F(FreeRunningSessionTest, AManualMsoTrimThatTheBufferHoldsIsKeptExactly)
{
    mScript->mMso = true;
    mScript->mDataSources = {{kWaveformId, DataSourceType::Analog}};
    // 5,000 samples a waveform (5 ms at 1 MS/s): 10 kB and its summary,
    // about a hundred to a slab.
    constexpr int64_t kSamples = 5000;
    constexpr double kTrim = 0.2;  // 40 waveforms: about half the buffer
    const auto push = [&](uint64_t first, uint64_t count) {
        OnApp([&](App::Context&) {
            auto writer = mScript->mCollections->Find_Waveform(kWaveformId)->GetWriter();
            for (uint64_t id = first; id < first + count; ++id) {
                writer.PushBack(Graph::Testing::MakeChunk(id, 0, 1, 0, std::vector<int16_t>(kSamples, 7),
                                                          T0() + 0.005 * double(id)));
            }
        });
    };
    // The trim falls at waveforms 288, 392 and 500: at 80, 80 and 84 of
    // their slab's waveforms.
    for (const uint64_t last : {327u, 431u, 539u}) {
        SCOPED_TRACE(last);
        ASSERT_TRUE(Start({ManualCaptureMode{}, 1'000'000, kTrim}).HasValue());
        push(1, last - 30);
        Signal();
        ASSERT_TRUE(WithSession([](Session& session) { return session.IsCapturing(); }));
        mScript->mOnTakeLastSamples = [&] { push(last - 29, 30); };
        ASSERT_TRUE(WithSession([](Session& session) { return session.Stop(); }).HasValue());
        mScript->mOnTakeLastSamples = nullptr;
        EXPECT_TRUE(WithSession([](Session& session) { return session.StopOutcome(); }).HasValue());
        const auto kept = Interval(kWaveformId);
        ASSERT_TRUE(kept.has_value());
        const double end = 0.005 * double(last + 1);
        EXPECT_NEAR(kept->mEnd - T0(), end, 1e-9);
        EXPECT_NEAR(kept->mBegin - T0(), end - kTrim, 1e-6) << "the trim, to a sample";
        EXPECT_LE(WaveformBytes(), 1'000'000u);
    }
}

TEST_F(SessionTest, SignalsRaisedWhileTheAppThreadIsBusyMergeIntoOneRun)
{
    std::atomic<int> runs{0};
    SessionSignal signal(*mApp, mId, [&runs](Session&) { runs.fetch_add(1); });
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    mApp->Post([released](App::Context&) { released.wait_for(std::chrono::seconds(30)); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                signal.Signal();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    release.set_value();
    OnApp([](App::Context&) {});
    EXPECT_EQ(runs.load(), 1);
    signal.Signal();
    OnApp([](App::Context&) {});
    EXPECT_EQ(runs.load(), 2);
}

// The window a stopped capture keeps, by how it ended.
TEST(KeepWindowTest, FollowsTheModeTheTrimTheTriggerAndWhereTheDataEnds)
{
    const GraphTime t0(1'000'000, 0.0);
    const auto at = [&](double seconds) { return std::optional<GraphTime>(t0 + seconds); };
    DigitalTriggerConfiguration digital;
    digital.mChannelSource = kChannel;
    const DigitalTriggerCaptureMode digitalTrigger{digital, 1.0};
    MsoTriggerCaptureMode analogWindow;
    analogWindow.mPreTriggerSeconds = 0.1;
    analogWindow.mPostTriggerSeconds = 0.5;
    const CaptureRange timedRange{t0, t0 + 2.0};
    const CaptureRange triggerRange{t0 + 0.01, t0 + 1.3};
    const std::optional<GraphTime> none;
    const struct {
        const char* mWhat;
        CaptureMode mMode;
        double mTrim;
        std::optional<GraphTime> mTrigger;
        std::optional<CaptureRange> mRange;
        std::optional<StopEnd> mStopped;
        bool mFull;
        std::optional<GraphTime> mDataEnd;
        // What it keeps.
        std::optional<GraphTime> mBegin;
        std::optional<GraphTime> mWaveformBegin;
        std::optional<GraphTime> mEnd;
        bool mTrimsFromDataEnd;
        bool mCutAtEnd;
        bool mCutAtBegin;
    } cases[] = {
        {"manual, stopped", ManualCaptureMode{}, 0.0, none, std::nullopt, StopEnd{}, false, at(5.0), none, none,
         none, false, false, true},
        {"manual, stopped with a trim, its data end not known yet", ManualCaptureMode{}, 0.5, none, std::nullopt,
         StopEnd{}, false, none, none, none, none, true, false, true},
        {"manual, stopped with a trim", ManualCaptureMode{}, 0.5, none, std::nullopt, StopEnd{}, false, at(5.0),
         at(4.5), at(4.5), none, false, false, true},
        {"timed, reached its end", TimedCaptureMode{2.0}, 0.0, none, timedRange, std::nullopt, false, at(2.0),
         at(0.0), at(0.0), at(2.0), false, true, true},
        {"timed, reached its end, with a trim", TimedCaptureMode{2.0}, 0.5, none, timedRange, std::nullopt, false,
         at(2.0), at(1.5), at(1.5), at(2.0), false, true, true},
        {"timed, stopped before its end", TimedCaptureMode{2.0}, 0.5, none, timedRange, StopEnd{at(1.2), true},
         false, at(1.2), at(0.7), at(0.7), at(1.2), false, true, true},
        {"timed, full", TimedCaptureMode{2.0}, 0.5, none, timedRange, std::nullopt, true, at(0.8), at(0.3),
         at(0.3), at(2.0), false, true, true},
        {"timed, full, a trim longer than it holds", TimedCaptureMode{2.0}, 5.0, none, timedRange, std::nullopt,
         true, at(0.8), at(0.0), at(0.0), at(2.0), false, true, true},
        {"digital trigger, held", digitalTrigger, 0.0, at(0.3), triggerRange, std::nullopt, false, at(1.3),
         at(0.01), at(0.01), at(1.3), false, false, false},
        {"digital trigger, held, with a trim", digitalTrigger, 0.1, at(0.3), triggerRange, std::nullopt, false,
         at(1.3), at(0.2), at(0.2), at(1.3), false, false, false},
        {"digital trigger, held, a trim past its start", digitalTrigger, 0.5, at(0.3), triggerRange, std::nullopt,
         false, at(1.3), at(0.01), at(0.01), at(1.3), false, false, false},
        {"digital trigger, full before its trigger, with a trim", digitalTrigger, 0.1, none, std::nullopt,
         std::nullopt, true, at(0.6), at(0.5), at(0.5), none, false, true, false},
        {"digital trigger, stopped before its trigger, with a trim", digitalTrigger, 0.1, none, std::nullopt,
         StopEnd{at(0.6), false}, false, at(0.6), none, none, at(0.6), false, false, false},
        {"digital trigger, stopped inside its range, with a trim", digitalTrigger, 0.1, at(0.3), triggerRange,
         StopEnd{at(0.6), true}, false, at(0.6), at(0.01), at(0.01), at(0.6), false, true, false},
        {"analog window, held", analogWindow, 0.0, at(0.3), triggerRange, std::nullopt, false, at(0.8), at(0.2),
         at(0.2), at(1.3), false, false, false},
        {"analog window, stopped inside it, with a trim", analogWindow, 0.05, at(0.3), triggerRange,
         StopEnd{at(0.35), false}, false, at(0.35), at(0.2), at(0.2), at(0.35), false, false, false},
        {"analog window, stopped before its trigger", analogWindow, 0.05, none, std::nullopt,
         StopEnd{at(0.25), false}, false, at(0.25), none, none, at(0.25), false, false, false},
        {"analog window, its trigger before the data origin", analogWindow, 0.0, at(0.05),
         CaptureRange{t0 + 0.1, t0 + 1.3}, std::nullopt, false, at(0.6), none, at(-0.05), at(1.3), false, false,
         false},
    };
    const auto same = [](std::optional<GraphTime> actual, std::optional<GraphTime> expected) {
        return actual.has_value() == expected.has_value() && (!actual || std::fabs(*actual - *expected) < 1e-9);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        const KeepWindow window =
            ComputeKeepWindow({c.mMode, c.mTrim, c.mTrigger, c.mRange, c.mStopped, c.mFull, c.mDataEnd});
        EXPECT_TRUE(same(window.mBegin, c.mBegin)) << "begin";
        EXPECT_TRUE(same(window.mWaveformBegin, c.mWaveformBegin)) << "waveform begin";
        EXPECT_TRUE(same(window.mEnd, c.mEnd)) << "end";
        EXPECT_EQ(window.mTrimsFromDataEnd, c.mTrimsFromDataEnd);
        EXPECT_EQ(window.mCutWaveformsAtEnd, c.mCutAtEnd);
        EXPECT_EQ(window.mCutWaveformsAtBegin, c.mCutAtBegin);
    }
}

TEST(SessionMathTest, EstimatedBytesAfterACut)
{
    DataCollectionManagerState state;
    const GraphTime zero(0, 0.0);
    state.mDataIntervals[DataId("a")] = {{zero, zero + 10.0}, 1'000'000, std::nullopt};
    state.mDataIntervals[DataId("triggers")] = {{zero, zero + 10.0}, 500, std::nullopt};
    state.mDataIntervals[DataId("empty")] = {{zero, zero}, 700, std::nullopt};
    struct Case {
        double mCut;
        uint64_t mBytes;
    };
    for (const Case c : {Case{4.0, 600'000}, Case{10.0, 0}, Case{12.0, 0}, Case{0.0, 1'000'000}, Case{-1.0, 1'000'000}}) {
        SCOPED_TRACE(c.mCut);
        EXPECT_EQ(EstimateBytesAfter(state, zero + c.mCut), c.mBytes);
    }
    // The cut that leaves 300 000 bytes lies at 7 s.
    EXPECT_NEAR(FindTrimTime(zero, zero + 10.0, state, 300'000) - zero, 7.0, 1e-4);
}

} // namespace
} // namespace Varnel::Automation
