/*
 * Checks how analyzer frames are searched by time and how their kept range shrinks. Frames come
 * from TestFrameCollection, whose callback counts release signals. Readers are created over a
 * shared collection but do not keep it alive, so the last test covers both a reader's end and a
 * collection that goes first.
 */
#include "session/analyzer_frame_collection.h"

#include "test_frame_collection.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Varnel::Graph {
namespace {

using Testing::TestFrameCollection;

TEST(AnalyzerFrameCollectionTest, SearchesFindFramesByEndAndStart) {
    // Frames [0,1) [1,2) [2,3) [3,4) seconds after t0.
    auto frames = TestFrameCollection::MakeConsecutive(4);
    AnalyzerFrameReader reader(frames);
    const GraphTime t0 = TestFrameCollection::kTimeZero;

    struct Case {
        const char* mName;
        double mSeconds;
        std::optional<uint64_t> mLastEnding;
        std::optional<uint64_t> mFirstStarting;
    };
    // Both searches include equality: at 2.0, frame 1 ends and frame 2 starts, so both match. At
    // 2.5, frame 2 is still open and has already started, which leaves 1 and 3.
    const Case cases[] = {
        {"before all", -0.5, std::nullopt, 0},
        {"exactly at an end", 2.0, 1, 2},
        {"inside a frame", 2.5, 1, 3},
        {"after all", 4.5, 3, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(FindLastFrameEndingNotAfter(reader, t0 + c.mSeconds), c.mLastEnding);
        EXPECT_EQ(FindFirstFrameStartingNotBefore(reader, t0 + c.mSeconds), c.mFirstStarting);
    }
}

TEST(AnalyzerFrameCollectionTest, ReleasesMoveBoundsInwardOnly) {
    int releases = 0;
    auto frames = TestFrameCollection::MakeConsecutive(5, [&releases](auto&) { ++releases; });
    frames->ReleaseBefore(2);
    EXPECT_EQ(frames->GetKeptRange(), (FrameIndexRange{2, 5}));
    frames->ReleaseBefore(1);  // would bring data back
    EXPECT_EQ(frames->GetKeptRange(), (FrameIndexRange{2, 5}));
    frames->ReleaseAtAndAfter(4);
    frames->ReleaseAtAndAfter(5);  // keeps more: ignored
    EXPECT_EQ(frames->GetKeptRange(), (FrameIndexRange{2, 4}));
    // Only the calls that moved a bound signalled, namely those with 2 and 4.
    EXPECT_EQ(releases, 2);
    EXPECT_THROW(frames->ReleaseBefore(6), std::runtime_error);
    // An end below the kept beginning pulls the beginning down with it, giving {0, 0} and not an
    // inverted {2, 0}.
    frames->ReleaseAtAndAfter(0);
    EXPECT_EQ(frames->GetKeptRange(), (FrameIndexRange{0, 0}));
}

TEST(AnalyzerFrameCollectionTest, ReaderUnregistersAndSignalsWhenItHeldAnEdge) {
    int releases = 0;
    auto frames = TestFrameCollection::MakeConsecutive(3, [&releases](auto&) { ++releases; });
    {
        AnalyzerFrameReader reader(frames);
        EXPECT_EQ(reader.GetRange(), (FrameIndexRange{0, 3}));
    }
    // Nothing was released explicitly, so the one signal comes from the reader's destruction.
    EXPECT_EQ(releases, 1);

    auto gone = TestFrameCollection::MakeConsecutive(2);
    AnalyzerFrameReader orphan(gone);
    gone.reset();  // the reader only holds a weak reference
    // With the collection alive, frame 1 would have been the answer here.
    EXPECT_EQ(FindLastFrameEndingNotAfter(orphan, TestFrameCollection::kTimeZero + 10.0),
              std::nullopt);
}

} // namespace
} // namespace Varnel::Graph
