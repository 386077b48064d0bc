// Writing one complete rendered frame record as JSON text, as a graph client
// reading frames gets it: the converter writes the record into a document,
// which is printed. The frame holds 16 digital and 4 analog (line strip)
// renders and 1 waveform render of 2,000 px, a 999-entry trigger summary and
// 3 analyzer results of 500 bubbles. Target: at most 2 ms per frame.
// items_per_second counts frames, bytes_per_second the JSON text.
//
// BM_WriteCompleteFrame is a client that keeps its document memory and text
// buffer from frame to frame; BM_WriteCompleteFrameFreshBuffers allocates both
// anew for every frame, so the cost of fresh pages shows.

#include "rendering_manager_node/frame_records.h"

#include "rendering_manager_node_testing/frame_samples.h"

#include "varnel_base/json_converter.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace Varnel {
namespace {

// The document of one frame needs about 7.3 MB of DOM nodes.
constexpr std::size_t kDocumentPoolBytes = 16 << 20;

void WriteFrameText(JsonConverterRegistry& registry, Graph::RenderedFrameData& frame,
                    JsonAllocator& allocator, rapidjson::StringBuffer& text) {
    SerializeConverter<Graph::RenderedFrameData> converter;
    rapidjson::Document document(&allocator);
    SerializeData data(&document.GetAllocator());
    std::unique_ptr<ConvertableObject> holder(&frame);
    converter.Transfer(holder, data, registry);
    (void)holder.release();  // the frame belongs to the caller
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    data.GetValue()->Accept(writer);
    benchmark::DoNotOptimize(text.GetString());
}

void Report(benchmark::State& state, std::size_t bytes) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["json_bytes"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_WriteCompleteFrame(benchmark::State& state) {
    const auto frame = Testing::MakeCompleteFrame(Testing::FrameSampleSize{});
    JsonConverterRegistry registry;
    std::vector<char> pool(kDocumentPoolBytes);
    rapidjson::StringBuffer text;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The pool allocator hands out the kept buffer again; nothing is freed.
        JsonAllocator allocator(pool.data(), pool.size());
        text.Clear();
        WriteFrameText(registry, *frame, allocator, text);
        bytes += text.GetSize();
    }
    Report(state, bytes);
}
BENCHMARK(BM_WriteCompleteFrame)->Unit(benchmark::kMillisecond);

void BM_WriteCompleteFrameFreshBuffers(benchmark::State& state) {
    const auto frame = Testing::MakeCompleteFrame(Testing::FrameSampleSize{});
    JsonConverterRegistry registry;
    std::size_t bytes = 0;
    for (auto _ : state) {
        JsonAllocator allocator;
        rapidjson::StringBuffer text;
        WriteFrameText(registry, *frame, allocator, text);
        bytes += text.GetSize();
    }
    Report(state, bytes);
}
BENCHMARK(BM_WriteCompleteFrameFreshBuffers)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace Varnel

BENCHMARK_MAIN();
