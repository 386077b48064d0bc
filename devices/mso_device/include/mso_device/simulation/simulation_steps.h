#pragma once

// How the simulated instruments of an MSO step: the bounds of one step and
// of the last step before a capture stops, and the mutex a step works under.
//
// A step hands out its samples in slices (a free-running waveform with the
// scope's digital streams up to its end, a chunk of a trigger window, at
// most kScopeDigitalSliceSeconds of the scope's digital streams beside a
// trigger or alone, at most kSliceSeconds of a probe's channels), each
// slice to every channel of the instrument in one callback round, so that a
// capture that stops between two slices ends with every channel at one
// sample. Between slices a step gives way to a thread that waits for its
// mutex (a stop, a new configuration): the rest of a backlog waits for the
// next step. The scope's last step before a stop hands out slices a tenth as
// long as a periodic step's, so that it ends close to where its time does.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace Varnel {

namespace MsoSimulation {
// The most samples of one stream (a digital channel, the free-running
// analog) a simulation step hands out: a backlog is worked off in later
// steps.
inline constexpr double kLongestCatchUpSeconds = 2.0;
// The last step before a capture stops catches up at most this much of a
// stream that lags, so that the stop never waits for a long backlog.
inline constexpr double kLongestLastStepSeconds = 1.0;
// ... and the stop's last steps work at most this long from the moment the
// stop began: a simulation too slow for its channels ends a stopped capture
// where it has got to.
inline constexpr double kLastStepWallSeconds = 0.4;
using SteadyDuration = std::chrono::steady_clock::duration;
// The part of kLastStepWallSeconds left `spent` after the stop began.
[[nodiscard]] inline SteadyDuration LastStepBudget(SteadyDuration spent)
{
    const auto whole = std::chrono::duration_cast<SteadyDuration>(std::chrono::duration<double>(kLastStepWallSeconds));
    return spent < whole ? whole - spent : SteadyDuration::zero();
}
// The samples of one slice of a probe's step, per channel: short enough
// that a stop waits little for the slice in progress also where a slice
// takes ten times its time to make (a sanitizer build).
inline constexpr double kSliceSeconds = 0.01;
// The samples of one slice of the scope's digital streams where no
// free-running waveform sets it, per stream: one simulation period.
inline constexpr double kScopeDigitalSliceSeconds = 0.1;
// A stream further behind the clock than this at the end of a step (the
// clock read when the step began, plus the time the step took) is logged,
// once a configuration; after the last step before a stop, one further
// behind than kLastStepLagLogSeconds (more than a sample period of the
// slowest analog rate, so a stream that reached the stop is never logged).
inline constexpr double kLagLogSeconds = 1.0;
inline constexpr double kLastStepLagLogSeconds = 0.001;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Whether a last step working for `budget` from its construction should
// start no further slice: once the time is up, and already once what is
// left of it is shorter than the slice before took, so that the step ends
// within its time rather than a slice after it (on a loaded machine or in a
// sanitizer build a slice takes a tenth of a second). Asked before each
// slice. Before the first, what the step did since its start counts as a
// slice, or `expectedSlice` (the last whole slice of a step of the same
// capture) when that is longer; with none (the capture has timed no slice
// yet) the first slice is always started, so that a stop early in a capture
// hands out what it sampled, whatever a capture before it took a slice.
class LastStepDeadline {
public:
    LastStepDeadline(SteadyClock clock, SteadyDuration budget, std::optional<SteadyDuration> expectedSlice)
        : mClock(std::move(clock))
        , mLastLook(mClock())
        , mDeadline(mLastLook + budget)
        , mExpectedSlice(expectedSlice)
    {
    }

    [[nodiscard]] bool operator()()
    {
        const auto now = mClock();
        auto slice = now - mLastLook;
        mLastLook = now;
        if (!mLooked) {
            mLooked = true;
            if (!mExpectedSlice) {
                return false;
            }
            slice = std::max(slice, *mExpectedSlice);
        }
        return !(now + slice < mDeadline);
    }

private:
    SteadyClock mClock;
    std::chrono::steady_clock::time_point mLastLook;
    std::chrono::steady_clock::time_point mDeadline;
    std::optional<SteadyDuration> mExpectedSlice;
    bool mLooked = false;
};
} // namespace MsoSimulation

// The mutex of a stepped simulation. A step takes it with LockForStep and
// asks ShouldYield between its slices; every other thread takes it with
// Lock, which makes a running step give way at its next slice.
class SteppedSimulationMutex {
public:
    [[nodiscard]] std::unique_lock<std::mutex> Lock()
    {
        mWaiting.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock lock(mMutex);
        mWaiting.fetch_sub(1, std::memory_order_relaxed);
        return lock;
    }
    [[nodiscard]] std::unique_lock<std::mutex> LockForStep() { return std::unique_lock(mMutex); }
    // While it lives, a running step gives way at its next slice as it does
    // to a thread waiting in Lock: for a thread that waits for other locks
    // before it takes this one, so that the steps in progress end together.
    class Notice {
    public:
        explicit Notice(std::atomic<int>& waiting) : mWaiting(&waiting)
        {
            mWaiting->fetch_add(1, std::memory_order_relaxed);
        }
        Notice(Notice&& other) noexcept : mWaiting(std::exchange(other.mWaiting, nullptr)) {}
        Notice(const Notice&) = delete;
        Notice& operator=(const Notice&) = delete;
        Notice& operator=(Notice&&) = delete;
        ~Notice()
        {
            if (mWaiting != nullptr) {
                mWaiting->fetch_sub(1, std::memory_order_relaxed);
            }
        }

    private:
        std::atomic<int>* mWaiting;
    };
    [[nodiscard]] Notice Announce() { return Notice(mWaiting); }
    // True while another thread waits in Lock.
    [[nodiscard]] bool ShouldYield() const { return mWaiting.load(std::memory_order_relaxed) > 0; }
    [[nodiscard]] bool Owns(const std::unique_lock<std::mutex>& lock) const
    {
        return lock.owns_lock() && lock.mutex() == &mMutex;
    }

private:
    std::mutex mMutex;
    std::atomic<int> mWaiting{0};
};

} // namespace Varnel
