/*
 * Tests a ring of fixed capacity that drops its oldest element when a push finds it full, and
 * whose reverse iterators run from the newest element to the oldest. Misuse, such as asking an
 * empty ring for its last element, ends the process with the text of the failed check.
 */
#include "varnel_base/ring_buffer.h"

#include "death_test_style.h"

#include <gtest/gtest.h>

#include <vector>

namespace Varnel {
namespace {

std::vector<int> NewestFirst(const RingBuffer<int, 4>& ring)
{
    std::vector<int> values;
    for (auto it = ring.rbegin(); it != ring.rend(); ++it) {
        values.push_back(*it);
    }
    return values;
}

// Pushes 0, 1, ... and checks the ring after each count: it keeps the
// newest four, newest first, across the wrap of its slots.
TEST(RingBufferTest, KeepsTheNewestAcrossTheWrap)
{
    RingBuffer<int, 4> ring;
    EXPECT_TRUE(ring.Empty());
    EXPECT_TRUE(NewestFirst(ring).empty());
    // Row i is the content after pushing i. The push of 4 is the first to drop something: {3, 2,
    // 1, 0} becomes {4, 3, 2, 1}.
    const std::vector<std::vector<int>> expected = {
        {0}, {1, 0}, {2, 1, 0}, {3, 2, 1, 0}, {4, 3, 2, 1}, {5, 4, 3, 2}, {6, 5, 4, 3}, {7, 6, 5, 4}, {8, 7, 6, 5},
    };
    for (int value = 0; value < static_cast<int>(expected.size()); ++value) {
        SCOPED_TRACE(value);
        ring.Push(value);
        EXPECT_FALSE(ring.Empty());
        EXPECT_EQ(ring.Last(), value);
        EXPECT_EQ(ring.Size(), expected[static_cast<std::size_t>(value)].size());
        EXPECT_EQ(NewestFirst(ring), expected[static_cast<std::size_t>(value)]);
    }
}

TEST(RingBufferDeathTest, LastOfAnEmptyRingAndSteppingPastTheOldestAreBrokenInvariants)
{
    UseThreadsafeDeathTests();
    RingBuffer<int, 4> ring;
    // EXPECT_DEATH matches its pattern against stderr, so the log is sent there first, inside the
    // child process.
    EXPECT_DEATH(
        {
            LogToStderr();
            (void)ring.Last();
        },
        "!Empty\\(\\)");
    ring.Push(1);
    // With one element, rend() already stands past the oldest, so a single increment breaks the
    // rule.
    auto it = ring.rend();
    EXPECT_DEATH(
        {
            LogToStderr();
            ++it;
        },
        "mIndex >= mBuffer->mTail");
}

} // namespace
} // namespace Varnel
