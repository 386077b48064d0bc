/*
 * Tests GenerateBubbles, which walks a range of frames and merges narrow neighbours into one
 * bubble, and PixelRangeForInterval. The frames live in a plain FrameStore that answers the lookup
 * and find callbacks, and Generate collects what the emit callback receives, converted back to
 * milliseconds after kBase. Nearly all configurations use 0.001 seconds per pixel, so 1 ms is 1 px
 * and frame lengths can be read as pixel widths.
 */
#include "rendering/bubble_generation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <vector>

namespace Varnel::Graph::Detail {
namespace {

const GraphTime kBase(1'700'000'000'000, 0.0);

GraphTime AtMs(double milliseconds) {
    return kBase.AddMilliseconds(milliseconds);
}

struct Bubble {
    uint64_t mFirst;
    uint64_t mLast;
    double mBeginMs;
    double mEndMs;

    bool operator==(const Bubble& other) const {
        // Frame numbers must match exactly; the times went through a subtraction and a scaling by
        // 1000, so they get a tolerance of 1e-9 ms.
        return mFirst == other.mFirst && mLast == other.mLast &&
               std::fabs(mBeginMs - other.mBeginMs) < 1e-9 &&
               std::fabs(mEndMs - other.mEndMs) < 1e-9;
    }
};

// GoogleTest calls this to show a bubble in a failure message.
void PrintTo(const Bubble& bubble, std::ostream* stream) {
    *stream << "frames " << bubble.mFirst << ".." << bubble.mLast << " [" << bubble.mBeginMs
            << " ms, " << bubble.mEndMs << " ms]";
}

// Frames as [begin, end] in milliseconds after kBase, in time order.
struct FrameStore {
    std::vector<std::pair<double, double>> mFramesMs;

    GraphInterval Interval(uint64_t frame) const {
        // at() throws for a frame outside the store, so a walk that runs past the last frame fails
        // the test instead of reading stray memory.
        return GraphInterval{AtMs(mFramesMs.at(frame).first), AtMs(mFramesMs.at(frame).second)};
    }

    // The frames that end after the window's begin and begin before its end.
    bool Find(const GraphInterval& window, uint64_t& first, uint64_t& last) const {
        bool found = false;
        for (uint64_t i = 0; i < mFramesMs.size(); ++i) {
            const GraphInterval frame = Interval(i);
            // Both comparisons are strict, so a frame that only touches the window is not found:
            // frame [0, 1] is outside a window that begins at 1. first and last are inclusive and
            // stay untouched when nothing is found.
            if (window.mBegin < frame.mEnd && frame.mBegin < window.mEnd) {
                if (!found) {
                    first = i;
                }
                last = i;
                found = true;
            }
        }
        return found;
    }
};

// Config(0.001, 10, 5) means steps of 10 px, or 10 ms, and frames of up to 5 px, or 5 ms, that may
// be merged.
RenderConfig Config(double secondsPerPx, int32_t stepPx, int32_t maxWidthPx) {
    RenderConfig config;
    config.mSecondsPerPx = secondsPerPx;
    config.mMaxPixelsBetweenMergeableFrames = stepPx;
    config.mMaxPixelWidthForMergeableFrames = maxWidthPx;
    return config;
}

// The store must hold at least one frame: the last frame number is size() - 1, which would wrap
// around for an empty store.
std::vector<Bubble> Generate(const RenderConfig& config, const FrameStore& store) {
    std::vector<Bubble> bubbles;
    GenerateBubbles(
        config, 0, store.mFramesMs.size() - 1,
        [&](uint64_t first, uint64_t last, const GraphInterval& interval) {
            bubbles.push_back(
                {first, last, (interval.mBegin - kBase) * 1000.0, (interval.mEnd - kBase) * 1000.0});
        },
        [&](uint64_t frame) { return store.Interval(frame); },
        [&](const GraphInterval& window, uint64_t& first, uint64_t& last) {
            return store.Find(window, first, last);
        });
    return bubbles;
}

// Ten frames of 1 ms back to back, then a frame of 20 ms that begins where the tenth ends.
FrameStore TenNarrowThenOneWide() {
    FrameStore store;
    for (int i = 0; i < 10; ++i) {
        store.mFramesMs.push_back({i * 1.0, i + 1.0});
    }
    store.mFramesMs.push_back({10.0, 30.0});
    return store;
}

TEST(BubbleGenerationTest, MergesNarrowFramesAndEmitsWideFramesAlone) {
    FrameStore thirtyNarrow;
    for (int i = 0; i < 30; ++i) {
        thirtyNarrow.mFramesMs.push_back({i * 1.0, i + 1.0});
    }
    struct Case {
        const char* mName;
        RenderConfig mConfig;
        FrameStore mStore;
        std::vector<Bubble> mExpected;
    };
    // In the case without merge width, frames 0 to 8 are wider than 0 px too, yet they come out as
    // one bubble: only the last frame of the step, frame 9, is held against the width. The two
    // cases around the merge width use frames of 5 ms and 5.5 ms against 5 px.
    const Case cases[] = {
        {"a wide frame ends the run before it and stands alone",
         Config(0.001, 10, 5),
         TenNarrowThenOneWide(),
         {{0, 9, 0.0, 10.0}, {10, 10, 10.0, 30.0}}},
        {"with no merge width every step's last frame is wide",
         Config(0.001, 10, 0),
         TenNarrowThenOneWide(),
         {{0, 8, 0.0, 9.0}, {9, 9, 9.0, 10.0}, {10, 10, 10.0, 30.0}}},
        {"a run stays open across steps", Config(0.001, 10, 5), thirtyNarrow, {{0, 29, 0.0, 30.0}}},
        {"a frame exactly the merge width is merged",
         Config(0.001, 10, 5),
         FrameStore{{{0.0, 1.0}, {1.0, 6.0}}},
         {{0, 1, 0.0, 6.0}}},
        {"a frame a little wider than the merge width stands alone",
         Config(0.001, 10, 5),
         FrameStore{{{0.0, 1.0}, {1.0, 6.5}}},
         {{0, 0, 0.0, 1.0}, {1, 1, 1.0, 6.5}}},
        {"an empty window longer than the step closes the run",
         Config(0.001, 10, 5),
         FrameStore{{{0.0, 1.0}, {25.0, 26.0}}},
         {{0, 0, 0.0, 1.0}, {1, 1, 25.0, 26.0}}},
        {"one wide frame", Config(0.001, 10, 5), FrameStore{{{0.0, 50.0}}}, {{0, 0, 0.0, 50.0}}},
        {"one narrow frame", Config(0.001, 10, 5), FrameStore{{{2.0, 3.0}}}, {{0, 0, 2.0, 3.0}}},
        {"a frame of no length", Config(0.001, 10, 5), FrameStore{{{2.0, 2.0}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // Compares number and order of the bubbles too, so an extra or a swapped one fails.
        EXPECT_THAT(Generate(c.mConfig, c.mStore), ::testing::ElementsAreArray(c.mExpected));
    }
}

// A step of zero seconds never moves the walk; such configurations must end
// at once instead of looping.
TEST(BubbleGenerationTest, AStepThatIsNotPositiveAndFiniteEmitsNothing) {
    struct Case {
        const char* mName;
        RenderConfig mConfig;
    };
    const Case cases[] = {
        {"zero pixels per step", Config(0.001, 0, 5)},
        {"negative pixels per step", Config(0.001, -3, 5)},
        {"zero seconds per pixel", Config(0.0, 10, 5)},
        {"seconds per pixel not a number", Config(std::nan(""), 10, 5)},
        {"infinite seconds per pixel", Config(std::numeric_limits<double>::infinity(), 10, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // The same frames give bubbles under a valid configuration, as the test above shows, so
        // the empty result comes from the step alone.
        EXPECT_THAT(Generate(c.mConfig, TenNarrowThenOneWide()), ::testing::IsEmpty());
    }
}

// A find callback that keeps answering a frame behind the walk must not hold
// the caller forever.
TEST(BubbleGenerationTest, AFindCallbackThatDoesNotAdvanceEndsTheWalk) {
    // Frame 1 overlaps frame 0 and is never reported by the find callback below, although the walk
    // is asked to go up to it.
    const FrameStore store{{{0.0, 1.0}, {0.0, 100.0}}};
    std::vector<Bubble> bubbles;
    GenerateBubbles(
        Config(0.001, 10, 5), 0, 1,
        [&](uint64_t first, uint64_t last, const GraphInterval& interval) {
            bubbles.push_back(
                {first, last, (interval.mBegin - kBase) * 1000.0, (interval.mEnd - kBase) * 1000.0});
        },
        [&](uint64_t frame) { return store.Interval(frame); },
        [](const GraphInterval&, uint64_t& first, uint64_t& last) {
            first = 0;
            last = 0;
            return true;
        });
    // The run found before the walk gave up is still emitted; frame 1 is not.
    EXPECT_THAT(bubbles, ::testing::ElementsAre(Bubble{0, 0, 0.0, 1.0}));
}

TEST(BubbleGenerationTest, AnEmptyCallbackThrows) {
    const FrameStore store = TenNarrowThenOneWide();
    // Only the emit callback is empty; the other two work, so the exception comes from the attempt
    // to emit.
    EXPECT_THROW(GenerateBubbles(
                     Config(0.001, 10, 5), 0, 10, BubbleEmitFn{},
                     [&](uint64_t frame) { return store.Interval(frame); },
                     [&](const GraphInterval& window, uint64_t& first, uint64_t& last) {
                         return store.Find(window, first, last);
                     }),
                 std::bad_function_call);
}

TEST(BubbleGenerationTest, PixelRangeUsesTheConfigsView) {
    RenderConfig config = Config(0.001, 10, 5);
    config.mInterval = GraphInterval{AtMs(0.0), AtMs(10.0)};
    // At 1 px per ms the interval runs from pixel 4.2 to 6.3; the begin rounds down to 4 and the
    // end up to 7, so partly covered pixels are included.
    const PixelInterval range =
        PixelRangeForInterval(GraphInterval{AtMs(4.2), AtMs(6.3)}, 10, config);
    EXPECT_EQ(range.mBegin, 4);
    EXPECT_EQ(range.mEnd, 7);
}

} // namespace
} // namespace Varnel::Graph::Detail
