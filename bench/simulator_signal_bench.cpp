// Simulated analog signal speed: GenerateSamples of a repeating CSV signal,
// one call of 5,000,000 samples, as the oscilloscope simulator makes for each
// of four channels every 100 ms (2e8 samples per second at its worst). Items
// are samples. Signals: the 4-point triangle of the file format and a
// 1000-point sine, at 1e9 and at an uneven 0.77e9 samples per second.

#include "mso_device/board/mso_device_constants.h"
#include "mso_device/simulation/sim_signal/simulator_signal_csv_repeating.h"
#include "test_support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Varnel::LinearTransform;
using Varnel::SimulatorSignalCsvRepeating;
using Varnel::Graph::GraphTime;

std::string Triangle()
{
    return "0,0\n0.00025,1\n0.0005,0\n0.001,0\n";
}

std::string Sine(int points)
{
    std::string text;
    for (int i = 1; i <= points; ++i) {
        const double time = 1e-3 * i / points;
        text += fmt::format("{},{}\n", time, 1.5 * std::sin(6.283185307179586 * i / points));
    }
    return text;
}

void BM_GenerateSamples(benchmark::State& state)
{
    const Varnel::Testing::TempDir dir;
    const std::filesystem::path path = dir.Path() / "signal.csv";
    std::ofstream(path) << (state.range(0) == 4 ? Triangle() : Sine(static_cast<int>(state.range(0))));
    SimulatorSignalCsvRepeating signal(
        Varnel::GetMsoDeviceConstants(Varnel::MsoPodPartNumber::MsoPod_4ch_100Mhz_12b_1000Ms));
    if (!signal.LoadFile(path)) {
        state.SkipWithError("the signal did not load");
        return;
    }
    const double sampleRate = static_cast<double>(state.range(1)) * 1e6;
    constexpr int64_t kSamples = 5'000'000;
    const LinearTransform transform{0.001, 0.0};
    GraphTime first(1'700'000'000'000, 0.25);
    for (auto _ : state) {
        auto data = signal.GenerateSamples(transform, first, kSamples, sampleRate);
        benchmark::DoNotOptimize(data);
        first += static_cast<double>(kSamples) / sampleRate;
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_GenerateSamples)
    ->Args({4, 1000})
    ->Args({4, 770})
    ->Args({1000, 1000})
    ->Args({1000, 770})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
