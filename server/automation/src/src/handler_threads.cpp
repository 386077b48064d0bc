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
    {
        std::lock_guard lock(mMutex);
        if (mStopping) {
            return false;
        }
        JoinRetiredLocked(retired);
        mJobs.push_back(std::move(job));
        if (mIdleThreads >= mJobs.size()) {
            mWake.notify_one();
        } else {
            mThreads.emplace_front();
            auto self = mThreads.begin();
            *self = std::thread([this, self] { Serve(self); });
        }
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
