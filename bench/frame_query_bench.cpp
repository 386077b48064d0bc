// Frames per second of FrameQueryMatches on three-field frames (an int64
// address, a text payload and a double level), as the analyzer trigger tests
// every decoded frame.

#include "frame_db/frame_query_matcher.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace Varnel::Graph;
namespace Nodes = FrameSearchQueryNodes;
namespace Values = FrameSearchSubstringValues;

// Measures the frame matcher alone, with no database behind it. Each benchmark builds one query
// and hands it to RunQuery(), which prepares 1024 frames before timing and then tests one frame
// per iteration, starting over after the last. The three queries differ in the work per frame: an
// integer comparison joined with a text search, and searches in the decimal text of an integer and
// of a double.
std::vector<FrameV2Data> MakeFrames()
{
    std::vector<FrameV2Data> frames;
    for (int i = 0; i < 1024; ++i) {
        FrameV2Data frame;
        frame.mType = "data";
        // Every second frame passes the address test, so the text search runs too.
        frame.mData.push_back({"address", static_cast<int64_t>(i % 2 == 0 ? 80 : i)});
        frame.mData.push_back({"payload", "frame payload " + std::to_string(i * 7919)});
        frame.mData.push_back({"level", static_cast<double>(i) * 0.37});
        frames.push_back(std::move(frame));
    }
    return frames;
}

FrameSearchQueryNode Leaf(std::string name, FrameSearchSubstringValue value)
{
    Nodes::ColumnSubstring leaf;
    leaf.mField = QueryFieldData{std::move(name)};
    leaf.mValue = std::move(value);
    return leaf;
}

void RunQuery(benchmark::State& state, const FrameSearchQueryNode& query)
{
    const std::vector<FrameV2Data> frames = MakeFrames();
    std::size_t index = 0;
    int64_t matches = 0;
    for (auto _ : state) {
        matches += FrameQueryMatches(query, frames[index]) ? 1 : 0;
        index = (index + 1) % frames.size();
    }
    // Keeps the compiler from dropping the calls because their result is otherwise unused.
    benchmark::DoNotOptimize(matches);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_AndOfInt64EqualityAndTextSubstring(benchmark::State& state)
{
    Nodes::ColumnEquality equality;
    equality.mField = QueryFieldData{"address"};
    equality.mValue = int64_t{80};
    // The needle is upper case and the payloads are lower case, so a hit depends on the matcher
    // ignoring case: frame 8 has address 80 and payload "frame payload 63352".
    const FrameSearchQueryNode query =
        Nodes::And{{equality, Leaf("payload", Values::UnicodeString{"PAYLOAD 6"})}};
    RunQuery(state, query);
}
BENCHMARK(BM_AndOfInt64EqualityAndTextSubstring);

void BM_IntegerDecimalSubstring(benchmark::State& state)
{
    // Only odd frames can match, such as 121 or 125, because even ones hold 80.
    RunQuery(state, Leaf("address", Values::IntegerDecimal{"12"}));
}
BENCHMARK(BM_IntegerDecimalSubstring);

void BM_FloatingDecimalSubstring(benchmark::State& state)
{
    RunQuery(state, Leaf("level", Values::FloatingDecimal{".11"}));
}
BENCHMARK(BM_FloatingDecimalSubstring);

} // namespace

BENCHMARK_MAIN();
