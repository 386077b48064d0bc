#include "handler_threads.h"

#include "varnel_base/utilities.h"

#include <utility>

namespace Varnel::Automation {

HandlerThreads::HandlerThreads(std::string threadName, size_t maxIdleThreads)
    : mThreadName(std::move(threadName))
    , mMaxIdleThreads(maxIdleThreads)
{
}

HandlerThreads::~HandlerThreads() { Stop(); }

bool HandlerThreads::Run(std::function<void()> job)
{
    std::vector<std::thread> retired;
    bool wake = false;
    {
        std::lock_guard lock(mMutex);
        if (mStopping) {
            return false;
        }
        JoinRetiredLocked(retired);
        mJobs.push_back(std::move(job));
        if (mIdleThreads >= mJobs.size()) {
            wake = true;
        } else {
            mThreads.emplace_front();
            auto self = mThreads.begin();
            *self = std::thread([this, self] { Serve(self); });
        }
    }
    // Woken after the lock is let go, so the idle thread does not wake up
    // only to block on it. The owner destroys this object only after the
    // completion-queue threads that call Run have ended.
    if (wake) {
        mWake.notify_one();
    }
    // Retired threads have left their loop; joining them takes no wait.
    for (std::thread& thread : retired) {
        thread.join();
    }
    return true;
}

void HandlerThreads::Stop()
{
    std::list<std::thread> threads;
    {
        std::unique_lock lock(mMutex);
        mStopping = true;
        mWake.notify_all();
        // A thread still running its job is joined below; one that is retiring
        // is already in mRetired and so in mThreads.
        mRetired.clear();
        threads.swap(mThreads);
    }
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void HandlerThreads::Serve(std::list<std::thread>::iterator self)
{
    Utilities::SetCurrentThreadName(mThreadName);
    std::unique_lock lock(mMutex);
    for (;;) {
        if (!mJobs.empty()) {
            std::function<void()> job = std::move(mJobs.front());
            mJobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            continue;
        }
        if (mStopping) {
            return;
        }
        if (mIdleThreads >= mMaxIdleThreads) {
            mRetired.push_back(self);
            return;
        }
        ++mIdleThreads;
        // Stop and Run both notify; a wake without a job just loops.
        mWake.wait(lock);
        --mIdleThreads;
    }
}

void HandlerThreads::JoinRetiredLocked(std::vector<std::thread>& joinable)
{
    for (auto retired : mRetired) {
        joinable.push_back(std::move(*retired));
        mThreads.erase(retired);
    }
    mRetired.clear();
}

} // namespace Varnel::Automation
