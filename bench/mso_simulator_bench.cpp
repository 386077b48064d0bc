// Oscilloscope simulator speed: one Simulate call of a simulated MSO with all
// four analog channels triggered into 5,000,192-sample waveforms (a 1 kHz
// sine CSV signal each) and the four derived digital channels running, as
// the device's simulation task makes every 100 ms. Time per call in ms; the
// goal is at most half the period, 50 ms. The calls advance a synthetic clock
// by 0.1 s, so every call triggers once (Auto, no time-out) and delivers 0.1 s
// of digital samples per channel.

#include "mso_device/board/mso_calibration_profile.h"
#include "mso_device/board/mso_device_constants.h"
#include "mso_device/instruments/mso_oscilloscope_instrument.h"
#include "mso_device/simulation/oscilloscope_simulator.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <string>

namespace {

using Varnel::OscilloscopeConfiguration;
using Varnel::OscilloscopeSimulator;
using Varnel::Graph::GraphTime;

std::string Sine(int points)
{
    std::string text;
    for (int i = 1; i <= points; ++i) {
        text += fmt::format("{},{}\n", 1e-3 * i / points, std::sin(6.283185307179586 * i / points));
    }
    return text;
}

// A simulator of the 200 MHz pod with the sine on every channel, counting
// the samples it hands out.
struct CountingSimulator {
    CountingSimulator()
        : env("VARNEL_MSO_SIMULATOR_SIGNALS", dir.Path().string())
        , simulator(
              constants, start,
              [this](std::shared_ptr<Varnel::Graph::VectorRawWaveformData> data) {
                  for (const auto& waveform : data->mWaveforms) {
                      analogSamples += waveform.mSampleInterval.Length();
                  }
                  benchmark::DoNotOptimize(data);
              },
              [this](std::shared_ptr<Varnel::Graph::VectorMsoDigitalMessage> data) {
                  for (const auto& message : data->mMessages) {
                      digitalSamples += message.mDigitalData->GetSampleCount();
                  }
                  benchmark::DoNotOptimize(data);
              })
    {
        std::ofstream(dir.Path() / "sine.csv") << Sine(200);
        for (int channel = 0; channel < 4; ++channel) {
            simulator.SetChannelSimulatorConfiguration(channel, {std::filesystem::path("sine.csv")});
        }
    }

    // Applies `configuration` at the start, preprocessed as the instrument
    // does; the processed configuration.
    OscilloscopeConfiguration Configure(const OscilloscopeConfiguration& configuration)
    {
        auto [processed, hardware, trigger] = Varnel::MsoOscilloscopeInstrument::PreprocessConfiguration(
            constants, Varnel::GetReferenceCalibrationProfile(), configuration, std::nullopt);
        simulator.UpdateConfiguration(processed, hardware, 1, 0, start);
        return processed;
    }

    // Simulates every 0.1 s of the synthetic clock, once an iteration.
    void Run(benchmark::State& state)
    {
        GraphTime now = start;
        for (auto _ : state) {
            now += 0.1;
            simulator.Simulate(now);
        }
    }

    const Varnel::Testing::TempDir dir;
    const Varnel::Testing::ScopedEnv env;
    const Varnel::MsoDeviceConstants constants =
        Varnel::GetMsoDeviceConstants(Varnel::MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
    const GraphTime start{1'700'000'000'000, 0.0};
    int64_t analogSamples = 0;
    int64_t digitalSamples = 0;
    OscilloscopeSimulator simulator;
};

void BM_SimulateFourWaveformsFourDigital(benchmark::State& state)
{
    CountingSimulator bench;
    OscilloscopeConfiguration configuration;
    for (auto& settings : configuration.mChannelConfigurations) {
        settings.mAnalogSettings.mEnabled = state.range(0) != 0;
        settings.mDigitalSettings.mEnabled = state.range(1) != 0;
    }
    configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = 0;
    configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = 5'000'000;
    configuration.mTriggerConfiguration.mEnabled = true;
    configuration.mTriggerConfiguration.mThreshold = 5.0;  // never crossed: auto triggers
    configuration.mTriggerConfiguration.mRealTriggerTimeoutSamples = 0;
    configuration.mTriggerConfiguration.mAutoTriggerTimeoutSamples = 0;
    configuration.mTriggerConfiguration.mTriggerHoldoffSamples = 0;
    const OscilloscopeConfiguration processed = bench.Configure(configuration);
    bench.Run(state);

    // The FPGA pads the window to whole 256-sample steps: 5,000,192 samples,
    // handed out as two chunks.
    const int64_t window = processed.mAnalogSamplingConfiguration.mPostTriggerIndex -
                           processed.mAnalogSamplingConfiguration.mPreTriggerIndex;
    if (state.range(0) != 0 && bench.analogSamples != static_cast<int64_t>(state.iterations()) * 4 * window) {
        state.SkipWithError("not every call made four full waveforms");
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["analog_samples_per_call"] = static_cast<double>(bench.analogSamples) / iterations;
    state.counters["digital_samples_per_call"] = static_cast<double>(bench.digitalSamples) / iterations;
}
// Arguments: analog channels on, digital channels on. {1, 1} is the goal's
// case; the others show the two parts.
BENCHMARK(BM_SimulateFourWaveformsFourDigital)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond);

// Free-running, as a capture without an analog trigger runs: all four analog
// channels at 25 MHz, each call 0.1 s later than the one before, so every
// call hands out 0.1 s (2,500,000 samples) of each channel.
void BM_SimulateFreeRunningFourChannels(benchmark::State& state)
{
    CountingSimulator bench;
    OscilloscopeConfiguration configuration;
    for (auto& settings : configuration.mChannelConfigurations) {
        settings.mAnalogSettings.mEnabled = true;
    }
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 64;  // 25 MHz
    configuration.mTriggerConfiguration.mEnabled = true;
    configuration.mTriggerConfiguration.mMode = Varnel::TriggerConfiguration::TriggerMode::Continuous;
    (void)bench.Configure(configuration);
    bench.Run(state);

    const double perCall = static_cast<double>(bench.analogSamples) / static_cast<double>(state.iterations());
    if (perCall < 4 * 2'499'999.0) {
        state.SkipWithError("a call handed out less than 0.1 s of every channel");
    }
    state.counters["analog_samples_per_call"] = perCall;
}
BENCHMARK(BM_SimulateFreeRunningFourChannels)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
