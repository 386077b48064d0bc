#pragma once

// Threads that run call handlers which may block (devices, captures, exports,
// Python). Each job gets a thread at once: an idle one, else a new one, so a
// blocked handler never delays another call. Up to a given number of idle
// threads stay for the next calls; the others end. An idle thread sleeps on
// a wake flag of its own, and a job wakes exactly the thread that went idle
// last (no shared condition variable, whose woken thread would re-take the
// mutex marked as contended and pay one more system call to let go of it).
// The completion-queue threads call Run; the owner calls Stop once, after the
// server stopped taking calls.

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Tasks {
class WakeFlag;
} // namespace Varnel::Tasks

namespace Varnel::Automation {

class HandlerThreads {
public:
    HandlerThreads(std::string threadName, size_t maxIdleThreads);
    // Stops (see Stop).
    ~HandlerThreads();
    HandlerThreads(const HandlerThreads&) = delete;
    HandlerThreads& operator=(const HandlerThreads&) = delete;

    // Starts the job on a thread of its own. The job must not throw. Refused
    // (returns false, the job is dropped) once Stop has begun.
    bool Run(std::function<void()> job);
    // Lets queued and running jobs end, then joins every thread. Repeatable.
    void Stop();

private:
    void Serve(std::list<std::thread>::iterator self);
    // REQUIRES: mMutex held.
    void JoinRetiredLocked(std::vector<std::thread>& joinable);

    const std::string mThreadName;
    const size_t mMaxIdleThreads;
    // Guards every member below.
    std::mutex mMutex;
    std::deque<std::function<void()>> mJobs;
    // The wake flags of idle threads, the latest idle last. A thread's flag
    // lives on its stack and is set only by whoever took it off this list.
    std::vector<Tasks::WakeFlag*> mIdle;
    bool mStopping = false;
    std::list<std::thread> mThreads;
    // Threads that ended their loop and wait to be joined.
    std::vector<std::list<std::thread>::iterator> mRetired;
};

} // namespace Varnel::Automation
