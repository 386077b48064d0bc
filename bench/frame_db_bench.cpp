// Frame database: batched writes of three-field frames into a fresh database
// (frames per second, bytes on disk per frame, the flushes and compactions
// RocksDB ran) and column-equality lookups over a million frames.

#include "frame_db/frame_db.h"
#include "process_usage.h"

#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {

using Varnel::Bench::ProcessCpuSeconds;
using Varnel::FrameDB::FrameDB;
using Varnel::Graph::FrameV2Data;

// Measures FrameDB writing through its own interface, and lookups through a plain read-only
// RocksDB handle on the same files. MakeFrame() derives each frame from its index alone, so runs
// store identical data, and WriteFrames() commits them in batches for both benchmarks. Each
// benchmark works in its own temporary directory and has to close the database before deleting it.
// The write benchmark also reads its job counts only after that close.
std::filesystem::path MakeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "frame_db_bench_XXXXXX").string();
    // mkdtemp replaces the six X characters in place and creates the directory, so pattern holds
    // the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}

FrameV2Data MakeFrame(uint64_t index) {
    FrameV2Data frame;
    frame.mType = "packet";
    // A thousand frames share each step of the first argument, and the second spreads them within
    // it: index 2500 gives 1,700,000,000,002 and 0.5. Start times therefore rise with the index.
    const Varnel::Graph::GraphTime start(1'700'000'000'000 + static_cast<int64_t>(index / 1000),
                                         static_cast<double>(index % 1000) / 1000.0);
    frame.mGraphInterval = {start, start};
    // Addresses repeat every 4096 frames, so 100,000 frames hold each one 24 or 25 times. The
    // lookup benchmark draws from this same range.
    frame.mData.push_back({"addr", static_cast<int64_t>(index % 4096)});
    frame.mData.push_back({"name", std::string("dev") + std::to_string(index % 100)});
    frame.mData.push_back({"data", Varnel::Graph::ByteString{uint8_t(index), uint8_t(index >> 8), 0x5A}});
    return frame;
}

// Writes `count` frames in batches of at most 2 MiB, as the writer node does.
void WriteFrames(FrameDB& db, uint64_t count) {
    uint64_t index = 0;
    while (index < count) {
        auto writer = db.BeginWrite();
        // The size is tested before each frame, so a batch ends with the frame that brings it to
        // 2,097,152 bytes or beyond. The last batch is usually smaller and is committed all the
        // same.
        while (index < count && writer.DataSize() < 2 * 1024 * 1024) {
            db.WriteFrame(writer, index, MakeFrame(index));
            ++index;
        }
        db.Commit(writer);
    }
}

// Counts the flushes and compactions RocksDB completes in one database.
class JobCounter final : public rocksdb::EventListener {
public:
    void OnFlushCompleted(rocksdb::DB* /*db*/, const rocksdb::FlushJobInfo& /*info*/) override {
        mFlushes.fetch_add(1, std::memory_order_relaxed);
    }
    void OnCompactionCompleted(rocksdb::DB* /*db*/, const rocksdb::CompactionJobInfo& /*info*/) override {
        mCompactions.fetch_add(1, std::memory_order_relaxed);
    }

    // Atomic because RocksDB calls listeners from its background threads. Relaxed order is enough
    // for plain counts that are read after the database has closed.
    std::atomic<int> mFlushes{0};
    std::atomic<int> mCompactions{0};
};

// Sums all regular files below the path, so logs and other files the database keeps count as well
// as its tables.
uint64_t DirectoryBytes(const std::filesystem::path& path) {
    uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) {
            bytes += entry.file_size();
        }
    }
    return bytes;
}

void BM_WriteFramesBatched(benchmark::State& state) {
    const auto frames = static_cast<uint64_t>(state.range(0));
    double diskBytes = 0;
    double cpuSeconds = 0;
    double flushes = 0;
    double compactions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto dir = MakeTempDir();
        // The listener is the only change to the database's own options.
        const auto counter = std::make_shared<JobCounter>();
        // The options keep their own shared pointer to the counter, and the local one keeps the
        // counts readable after db.reset().
        auto db = std::make_shared<FrameDB>(dir / "db", false,
                                            [&](rocksdb::Options& options) { options.listeners.push_back(counter); });
        state.ResumeTiming();
        const double start = ProcessCpuSeconds();
        WriteFrames(*db, frames);
        state.PauseTiming();
        // Runs with the timer paused, so it is left out of the frame rate in real time, but it
        // comes before the CPU reading and counts there.
        db->Flush();
        cpuSeconds += ProcessCpuSeconds() - start;
        // Overwritten in each pass, so the figure reported is that of the last one, while flushes
        // and compactions are summed and averaged.
        diskBytes = static_cast<double>(DirectoryBytes(dir));
        // Closing waits for the background jobs, so their counts are complete.
        db.reset();
        flushes += counter->mFlushes.load(std::memory_order_relaxed);
        compactions += counter->mCompactions.load(std::memory_order_relaxed);
        std::filesystem::remove_all(dir);
        // The next pass opens with PauseTiming(), which expects a running timer.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames));
    state.counters["disk_bytes_per_frame"] = diskBytes / static_cast<double>(frames);
    state.counters["flushes"] = flushes / static_cast<double>(state.iterations());
    state.counters["compactions"] = compactions / static_cast<double>(state.iterations());
    // Through the flush of the last memtable.
    state.counters["frames/cpu-s"] = static_cast<double>(frames) * static_cast<double>(state.iterations()) / cpuSeconds;
}
BENCHMARK(BM_WriteFramesBatched)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Seeks the column-index range (2, "addr", value) and reads its first entry.
void BM_ColumnEqualityLookup(benchmark::State& state) {
    const auto frames = static_cast<uint64_t>(state.range(0));
    // The library may call this function several times while it settles the iteration count; each
    // call builds its own database before the timed loop.
    const auto dir = MakeTempDir();
    {
        // The block closes the FrameDB, so the read-only handle below opens a database that is no
        // longer being written.
        auto db = std::make_shared<FrameDB>(dir / "db", false);
        WriteFrames(*db, frames);
        db->Flush();
    }
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::OpenForReadOnly(rocksdb::Options(), (dir / "db").string(), &raw).ok()) {
        state.SkipWithError("open failed");
        return;
    }
    std::unique_ptr<rocksdb::DB> db(raw);
    // A fixed seed gives the same sequence of addresses in each run.
    std::mt19937 random(1);
    Varnel::FrameDB::KeyBytes prefix;
    std::string upper;
    uint64_t found = 0;
    for (auto _ : state) {
        prefix.clear();
        Varnel::FrameDB::AppendKeyUint8(2, prefix);
        Varnel::FrameDB::AppendKeyString("addr", prefix);
        Varnel::FrameDB::AppendKeyInt64(static_cast<int64_t>(random() % 4096), prefix);
        upper.assign(prefix.begin(), prefix.end());
        // The bound is exclusive. Prefix plus 0xFF lies above the keys that continue the prefix
        // with a smaller byte, so the iterator stops before the next address. The slice points
        // into this string, which must stay unchanged while the iterator lives.
        upper.push_back('\xFF');
        const rocksdb::Slice upperSlice(upper);
        rocksdb::ReadOptions options;
        options.iterate_upper_bound = &upperSlice;
        std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(options));
        it->Seek(rocksdb::Slice(reinterpret_cast<const char*>(prefix.data()), prefix.size()));
        // Seek() lands on the first key at or after the prefix; the iterator is not valid if that
        // key lies past the bound. A "found" value of 1 means each lookup hit.
        found += it->Valid() ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
    db.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ColumnEqualityLookup)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
