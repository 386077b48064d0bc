// High-level analyzer frame processing: ProcessFrames in 15 ms batches over
// 1 M input frames of three fields each, with an analyzer whose decode()
// returns its frame (every frame crosses into Python and back) and one whose
// decode() returns None (the way in only), beside an empty module-space entry
// alone, one whose results are converted and checked but refused (the way
// back without appending), and the appending of 1 M frames to an output
// collection without Python. Counters: frames per second and nanoseconds per
// frame. None = frame object + decode call (+ one entry per 2 ms slice);
// refused - None = conversion and checks; pass-through - refused = appending.
//
// Appending 1 M frames writes about 500 MB of new memory; where first writes
// to fresh pages are dear (virtual machines), that dominates the first run.
// With the freed memory kept by the allocator (MALLOC_TRIM_THRESHOLD_,
// MALLOC_MMAP_THRESHOLD_ and MALLOC_TOP_PAD_ set high, and
// --benchmark_min_time long enough for several iterations) the figures show
// the processing alone.

#include "frame_db/frame_collections.h"
#include "hla_node/high_level_analyzer.h"
#include "varnel_python/manager.h"
#include "varnel_python/module_space.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace Varnel::Graph;

constexpr uint64_t kFrames = 1'000'000;

Varnel::Python::PythonManager& Python()
{
    static auto* manager = [] {
        setenv("VARNEL_PYTHONHOME", VARNEL_BENCH_PYTHONHOME, 0);
        return new Varnel::Python::PythonManager();
    }();
    return *manager;
}

// The analyzers, written once into a directory of the process's own.
const std::filesystem::path& ExtensionRoot()
{
    static const std::filesystem::path root = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("hla_processing_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        std::ofstream(path / "bench_hlas.py")
            << "from varnel.analyzers.high_level_analyzer import HighLevelAnalyzer\n"
               "class PassThrough(HighLevelAnalyzer):\n"
               "    def decode(self, frame):\n"
               "        return frame\n"
               "class Silent(HighLevelAnalyzer):\n"
               "    def decode(self, frame):\n"
               "        return None\n"
               "class Repeating(HighLevelAnalyzer):\n"
               "    first = None\n"
               "    def decode(self, frame):\n"
               "        if self.first is None:\n"
               "            self.first = frame\n"
               "        return self.first\n";
        return path;
    }();
    return root;
}

// 1 M back-to-back frames of 1 us with an int, a float and a short text.
const std::shared_ptr<AnalyzerDataCollection>& Input()
{
    static const auto input = [] {
        auto collection = std::make_shared<AnalyzerDataCollection>();
        const GraphTime zero(1'700'000'000'000, 0.0);
        for (uint64_t index = 0; index < kFrames; ++index) {
            FrameV2Data frame;
            frame.mType = "data";
            frame.mGraphInterval = {zero.AddMilliseconds(static_cast<double>(index) * 1e-3),
                                    zero.AddMilliseconds(static_cast<double>(index + 1) * 1e-3)};
            frame.mData.push_back({"value", static_cast<int64_t>(index & 0xff)});
            frame.mData.push_back({"level", static_cast<double>(index) * 0.5});
            frame.mData.push_back({"name", std::string("byte")});
            collection->PushBack(frame);
        }
        return collection;
    }();
    return input;
}

// Runs the analyzer over the whole input in 15 ms batches, or in one batch
// when `oneBatch` (a batch goes on after a refused result, a new one would not).
void ProcessAll(benchmark::State& state, const char* entryPoint, uint64_t expectedOutput,
                bool oneBatch = false)
{
    const auto& input = Input();
    auto& python = Python();
    for (auto _ : state) {
        state.PauseTiming();
        auto host = std::make_unique<HighLevelAnalyzer>(python, ExtensionRoot(), entryPoint,
                                                        nullptr);
        host->SetAnalyzerDataCollection(input);
        host->SetSettings({});
        if (!host->IsReady()) {
            state.SkipWithError(host->GetErrorText().c_str());
            return;
        }
        state.ResumeTiming();
        bool more = true;
        while (more) {
            if (!host->ProcessFrames(oneBatch ? std::numeric_limits<int64_t>::max() : 15,
                                     &more)) {
                state.SkipWithError(host->GetErrorText().c_str());
                return;
            }
        }
        state.PauseTiming();
        const bool expectedError = host->GetError() != HighLevelAnalyzer::ErrorType::None;
        if (expectedError != oneBatch ||
            host->GetProgress()->mFramesAnalyzed != expectedOutput) {
            state.SkipWithError("the analysis did not produce the expected frames");
            return;
        }
        host.reset();
        state.ResumeTiming();
    }
    const double frames = static_cast<double>(state.iterations() * kFrames);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["ns/frame"] = benchmark::Counter(
        frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ProcessFramesPassThrough(benchmark::State& state)
{
    ProcessAll(state, "bench_hlas.PassThrough", kFrames);
}
BENCHMARK(BM_ProcessFramesPassThrough)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessFramesReturningNone(benchmark::State& state)
{
    ProcessAll(state, "bench_hlas.Silent", 0);
}
BENCHMARK(BM_ProcessFramesReturningNone)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every result converted and checked but, after the first, refused for its
// time: the way back without appending.
void BM_ProcessFramesConvertedNotAppended(benchmark::State& state)
{
    ProcessAll(state, "bench_hlas.Repeating", 1, true);
}
BENCHMARK(BM_ProcessFramesConvertedNotAppended)->Unit(benchmark::kMillisecond)->UseRealTime();

// The output side alone: the same 1 M frames, each copied once (as the host
// converts a result into a new record) and moved into a fresh collection, as
// the host appends each accepted result.
void BM_AppendOnly(benchmark::State& state)
{
    const auto& input = Input();
    for (auto _ : state) {
        auto output = std::make_shared<AnalyzerDataCollection>();
        auto reader = input->GetReader();
        for (uint64_t index = 0; index < kFrames; ++index) {
            FrameV2Data frame = reader[index];
            output->PushBack(std::move(frame));
        }
        state.PauseTiming();
        output.reset();
        state.ResumeTiming();
    }
    const double frames = static_cast<double>(state.iterations() * kFrames);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["ns/frame"] = benchmark::Counter(
        frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AppendOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// ModuleSpace::Enter with nothing to run: the fixed cost of one entry into
// a space (interpreter lock, __enter__, __exit__).
void BM_ModuleSpaceEnterEmpty(benchmark::State& state)
{
    Varnel::Python::ModuleSpace space = Python().CreateModuleSpace({});
    std::optional<Varnel::Python::ExceptionInfo> failure;
    for (auto _ : state) {
        space.Enter(&failure, [](Varnel::Python::ModuleSpace::Active&) {});
    }
    if (failure) {
        state.SkipWithError(failure->value.c_str());
    }
    state.counters["entries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["ns/entry"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ModuleSpaceEnterEmpty)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
