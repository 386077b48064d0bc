#include "handler_threads.h"

#include "task_executor/wake_flag.h"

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
    Tasks::WakeFlag* wake = nullptr;
    {
        std::lock_guard lock(mMutex);
        if (mStopping) {
            return false;
        }
        JoinRetiredLocked(retired);
        mJobs.push_back(std::move(job));
        if (!mIdle.empty()) {
            wake = mIdle.back();
            mIdle.pop_back();
        } else {
            mThreads.emplace_front();
            auto self = mThreads.begin();
            *self = std::thread([this, self] { Serve(self); });
        }
    }
    // Woken after the lock is let go, so the idle thread does not wake up
    // only to block on it; it cannot leave before its flag is set. The owner
    // destroys this object only after the completion-queue threads that call
    // Run have ended.
    if (wake != nullptr) {
        wake->Set();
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
    std::vector<Tasks::WakeFlag*> idle;
    {
        std::unique_lock lock(mMutex);
        mStopping = true;
        idle.swap(mIdle);
        // A thread still running its job is joined below; one that is retiring
        // is already in mRetired and so in mThreads.
        mRetired.clear();
        threads.swap(mThreads);
    }
    for (Tasks::WakeFlag* flag : idle) {
        flag->Set();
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
    Tasks::WakeFlag wake;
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
        if (mIdle.size() >= mMaxIdleThreads) {
            mRetired.push_back(self);
            return;
        }
        mIdle.push_back(&wake);
        lock.unlock();
        // Set by Run (with a job queued) or by Stop, once, by whoever took
        // the flag off mIdle.
        wake.Wait();
        wake.Reset();
        lock.lock();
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
