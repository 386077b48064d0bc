// JSON round trips through the transfer layer: each iteration writes a value
// into a document, prints it, parses the text and reads it back.
// items_per_second counts messages, bytes_per_second the JSON text.

#include "varnel_base/graph_time.h"
#include "varnel_base/serialize_data.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <string>
#include <vector>

namespace Varnel {
namespace BenchRecords {

// A record with one large array, as sample and value records carry them.
struct ArrayRecord {
    std::string mLabel;
    Graph::SamplingConfiguration mSampling;
    std::vector<double> mValues;
};

} // namespace BenchRecords

template <>
void Serialize<BenchRecords::ArrayRecord>(BenchRecords::ArrayRecord& target, SerializeData& data) {
    SerializeField(target.mLabel, "/label", data);
    SerializeField(target.mSampling, "/samplingConfiguration", data);
    SerializeField(target.mValues, "/values", data);
}

namespace {

template <typename T>
std::size_t RoundTrip(T& value, T& back) {
    rapidjson::Document document;
    SerializeData writing(&document.GetAllocator());
    Serialize<T>(value, writing);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writing.GetValue()->Accept(writer);

    rapidjson::Document parsed;
    parsed.Parse(buffer.GetString(), buffer.GetSize());
    SerializeData reading(&static_cast<const rapidjson::Value&>(parsed));
    Serialize<T>(back, reading);
    return buffer.GetSize();
}

template <typename T>
void RunRoundTrips(benchmark::State& state, T& value) {
    T back{};
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes += RoundTrip(value, back);
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_SamplingConfigurationRoundTrip(benchmark::State& state) {
    Graph::SamplingConfiguration config{500e6, Graph::GraphTime(1'700'000'000'123, 0.456789)};
    RunRoundTrips(state, config);
}
BENCHMARK(BM_SamplingConfigurationRoundTrip);

void BM_ArrayRecordRoundTrip(benchmark::State& state) {
    BenchRecords::ArrayRecord record;
    record.mLabel = "1234/analog/0";
    record.mSampling = {12.5e6, Graph::GraphTime(1'700'000'000'000, 0.25)};
    record.mValues.resize(10'000);
    for (std::size_t i = 0; i < record.mValues.size(); ++i) {
        record.mValues[i] = std::sin(static_cast<double>(i) * 0.01) * 3.3;
    }
    RunRoundTrips(state, record);
}
BENCHMARK(BM_ArrayRecordRoundTrip);

} // namespace
} // namespace Varnel

BENCHMARK_MAIN();
