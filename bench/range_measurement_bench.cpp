// Range measurement speed: the built-in minimum and maximum of the range
// measurement over an in-memory analog collection of 100 M samples (a random
// walk plus a sine, in chunks of 65,536 samples), over the whole capture and
// over 1,000 windows that tile it. Counters: measurements per second and the
// growth of resident memory across the run (no measurement copies samples).

#include "measurements/range_measurement.h"
#include "varnel_python/manager.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Varnel::Graph;

constexpr int64_t kSamples = 100'000'000;
constexpr int64_t kChunk = 65'536;
const SamplingConfiguration kConfiguration{100e6, GraphTime(1'700'000'000'000, 0.0)};

double ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atof(line.c_str() + 6) * 1024.0;
        }
    }
    return 0.0;
}

AnalogDataCollection& Capture()
{
    static AnalogDataCollection* collection = [] {
        auto* made = new AnalogDataCollection();
        made->SetSamplingConfiguration(kConfiguration);
        std::mt19937 random(46);
        std::uniform_int_distribution<int> step(-3, 3);
        double walk = 0.0;
        for (int64_t begin = 0; begin < kSamples; begin += kChunk) {
            auto codes = std::make_shared<std::vector<int16_t>>(static_cast<size_t>(std::min(kChunk, kSamples - begin)));
            for (size_t i = 0; i < codes->size(); ++i) {
                walk = std::clamp(walk + step(random), -8000.0, 8000.0);
                const double sine = 20000.0 * std::sin(static_cast<double>(begin + static_cast<int64_t>(i)) * 1e-5);
                (*codes)[i] = static_cast<int16_t>(walk + sine);
            }
            made->PushBack(std::make_shared<const AnalogData>(std::move(codes)));
        }
        return made;
    }();
    return *collection;
}

Varnel::Python::PythonManager& Python()
{
    static auto* manager = [] {
        setenv("VARNEL_PYTHONHOME", VARNEL_BENCH_PYTHONHOME, 0);
        return new Varnel::Python::PythonManager();
    }();
    return *manager;
}

GraphTime AtSample(int64_t sample)
{
    return kConfiguration.mSampleZeroTime.AddMilliseconds(static_cast<double>(sample) / kConfiguration.mSampleRate * 1000.0);
}

// Arg: the number of windows the capture is cut into.
void BM_BuiltInRangeMeasurement(benchmark::State& state)
{
    auto& capture = Capture();
    auto& python = Python();
    const int64_t windows = state.range(0);
    const int64_t width = kSamples / windows;
    std::vector<RangeMeasurementRequestData> requests;
    for (int64_t w = 0; w < windows; ++w) {
        RangeMeasurementRequestData request(static_cast<uint64_t>(w), {AtSample(w * width), AtSample((w + 1) * width)});
        request.mVoltageScale = {0.001, 0.0};
        requests.push_back(request);
    }
    const double residentBefore = ResidentBytes();
    int64_t failures = 0;
    for (auto _ : state) {
        for (const auto& request : requests) {
            const auto answer = MeasureRange(request, capture, python);
            failures += answer->mError.has_value() ? 1 : 0;
            benchmark::DoNotOptimize(answer);
        }
    }
    if (failures != 0) {
        state.SkipWithError("a measurement failed");
    }
    const double measurements = static_cast<double>(state.iterations() * windows);
    state.counters["measurements/s"] = benchmark::Counter(measurements, benchmark::Counter::kIsRate);
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(kSamples),
                           benchmark::Counter::kIsRate);
    state.counters["rss_growth_MB"] = (ResidentBytes() - residentBefore) / 1e6;
}
BENCHMARK(BM_BuiltInRangeMeasurement)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
