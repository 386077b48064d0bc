// Frame search through a query slot over a large frame database (10 million
// frames by default; VARNEL_FRAME_SEARCH_BENCH_FRAMES sets another count):
// frames scanned per second by a query that walks every row, and the time to
// the first 100 results and to the end for a rare (1 frame in 10^4) and a
// common (1 in 10) substring through the n-gram indexes, beside the same
// queries forced to walk every row (And with True).
//
// The database is built once under the temporary directory and kept for later
// runs ("varnel_frame_search_bench_<count>"); a stopped build resumes; delete
// the folder to rebuild.

#include "frame_db/frame_db.h"
#include "frame_db/query_slot.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>

namespace {

using Varnel::FrameDB::FrameDB;
using namespace Varnel::Graph;
namespace Nodes = FrameSearchQueryNodes;
namespace Values = FrameSearchSubstringValues;
using Clock = std::chrono::steady_clock;

uint64_t FrameCount() {
    if (const char* text = std::getenv("VARNEL_FRAME_SEARCH_BENCH_FRAMES")) {
        return std::strtoull(text, nullptr, 10);
    }
    return 10'000'000;
}

// Text "w" + the index in base 26 letters, with "rare" in one frame of 10^4
// and "common" in one of 10; an integer and three bytes beside it.
FrameV2Data MakeFrame(uint64_t index) {
    FrameV2Data frame;
    frame.mType = "packet";
    const GraphTime start(1'700'000'000'000 + static_cast<int64_t>(index / 1000),
                          static_cast<double>(index % 1000) / 1000.0);
    frame.mGraphInterval = {start, start};
    std::string text = "w";
    for (uint64_t rest = index; rest > 0; rest /= 26) {
        text.push_back(static_cast<char>('a' + rest % 26));
    }
    if (index % 10'000 == 5) {
        text += "rare";
    } else if (index % 10 == 3) {
        text += "common";
    }
    frame.mData.push_back({"name", std::move(text)});
    frame.mData.push_back({"addr", static_cast<int64_t>(index % 4096)});
    frame.mData.push_back({"data", ByteString{uint8_t(index), uint8_t(index >> 8), 0x5A}});
    return frame;
}

// Frames in the database, at least FrameCount(): a resumed build may hold more.
uint64_t gStoredFrames = 0;

std::shared_ptr<FrameDB> Database() {
    static std::shared_ptr<FrameDB> database = [] {
        const uint64_t count = FrameCount();
        const auto path = std::filesystem::temp_directory_path() /
                          ("varnel_frame_search_bench_" + std::to_string(count));
        const auto marker = path / "complete";
        if (!std::filesystem::exists(marker)) {
            // A build that was stopped resumes after its last stored frame:
            // batches reach the disk whole and in order.
            std::filesystem::create_directories(path);
            auto db = std::make_shared<FrameDB>(path / "db", false);
            uint64_t index = 0;
            const FrameDB::Iterator last = FrameDB::Iterator::Last(db, db->GetSnapshot());
            if (!last.HasEnded()) {
                index = std::get<1>(last.CurrentPrimaryKey()) + 1;
            }
            while (index < count) {
                auto writer = db->BeginWrite();
                while (index < count && writer.DataSize() < 2 * 1024 * 1024) {
                    db->WriteFrame(writer, index, MakeFrame(index));
                    ++index;
                }
                db->Commit(writer);
            }
            db->Flush();
            std::ofstream(marker) << index << "\n";
        }
        std::ifstream(marker) >> gStoredFrames;
        return std::make_shared<FrameDB>(path / "db", false);
    }();
    return database;
}

FrameSearchQueryNode Text(const char* needle) {
    return Nodes::ColumnSubstring{QueryFieldAny{}, Values::UnicodeString{needle}, std::nullopt};
}

FrameSearchQueryNode ForcedScan(FrameSearchQueryNode query) { return Nodes::And{{std::move(query), Nodes::True{}}}; }

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Pages to the end with the frame query node's budget per call.
void RunQuery(benchmark::State& state, const FrameSearchQueryNode& query) {
    auto database = Database();
    double first100 = 0;
    double end = 0;
    uint64_t results = 0;
    bool fullScan = false;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto slot = CreateQuerySlot(database, query);
        fullScan = slot->IsFullScan();
        results = 0;
        first100 = 0;
        for (;;) {
            unsigned int budget = 32;
            const auto result = slot->Next(&budget);
            if (result.mFrame) {
                if (++results == 100) {
                    first100 = Milliseconds(Clock::now() - start);
                }
            } else if (result.mEndReached) {
                break;
            }
        }
        end = Milliseconds(Clock::now() - start);
    }
    state.counters["results"] = static_cast<double>(results);
    state.counters["first_100_ms"] = first100;
    state.counters["end_ms"] = end;
    state.counters["full_scan"] = fullScan ? 1 : 0;
    state.counters["frames"] = static_cast<double>(gStoredFrames);
    state.counters["frames_per_s"] = static_cast<double>(gStoredFrames) / (end / 1000.0);
}

void BM_FullScan(benchmark::State& state) { RunQuery(state, ForcedScan(Text("nowhere"))); }
void BM_RareIndexed(benchmark::State& state) { RunQuery(state, Text("rare")); }
void BM_RareScanned(benchmark::State& state) { RunQuery(state, ForcedScan(Text("rare"))); }
void BM_CommonIndexed(benchmark::State& state) { RunQuery(state, Text("common")); }
void BM_CommonScanned(benchmark::State& state) { RunQuery(state, ForcedScan(Text("common"))); }

BENCHMARK(BM_FullScan)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RareIndexed)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RareScanned)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommonIndexed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommonScanned)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
BENCHMARK_MAIN();
