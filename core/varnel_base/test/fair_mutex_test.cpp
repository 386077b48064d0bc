#include "varnel_base/fair_mutex.h"

#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace Varnel {
namespace {

static_assert(std::is_same_v<decltype(FairMutex::Counters::mNextTicket), uint64_t>,
              "ticket counters must not wrap on a long-running server");

// Waits until `count` tickets have been handed out.
bool WaitForTickets(FairMutex& mutex, uint64_t count) {
    return Testing::WaitUntil([&] { return mutex.GetCounters().mNextTicket == count; });
}

TEST(FairMutexTest, WaitersAcquireInTheOrderTheyAsked) {
    FairMutex mutex;
    mutex.lock();  // the holder

    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int id = 0; id < 3; ++id) {
        threads.emplace_back([&, id] {
            std::lock_guard guard(mutex);
            std::lock_guard orderGuard(orderMutex);
            order.push_back(id);
        });
        // The next thread starts only after this one holds its ticket.
        ASSERT_TRUE(WaitForTickets(mutex, static_cast<uint64_t>(id) + 2));
    }
    mutex.unlock();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    const FairMutex::Counters counters = mutex.GetCounters();
    EXPECT_EQ(counters.mNextTicket, 4u);
    EXPECT_EQ(counters.mNowServing, 4u);
}

TEST(FairMutexTest, TryLockFailsWhileAnotherThreadWaits) {
    FairMutex mutex;
    EXPECT_TRUE(mutex.try_lock());
    EXPECT_FALSE(mutex.try_lock());

    std::promise<void> release;
    std::thread waiter([&, released = release.get_future()] {
        mutex.lock();
        released.wait();  // holds the lock until the check below is done
        mutex.unlock();
    });
    ASSERT_TRUE(WaitForTickets(mutex, 2));
    mutex.unlock();
    // The waiter's ticket is now served, whether or not it has woken yet.
    EXPECT_FALSE(mutex.try_lock());
    release.set_value();
    waiter.join();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

} // namespace
} // namespace Varnel
