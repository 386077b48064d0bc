// Raw bytes per second that each simulated Kavro model generates at its
// highest sample rate with every channel on, against the bytes per second the
// real device sends at that rate ("realtime" counter: generated / needed; it
// must stay above 1).

#include "kavro_interface/device_settings.h"
#include "kavro_interface/logic_analyzer_device.h"
#include "kavro_interface/simulated_streams.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace Varnel {
namespace {

// The model's settings with every channel on and the option of the highest
// bit rate.
DeviceSettings HighestRateSettings(DeviceType type)
{
    ModelSettingsOptions modelOptions;
    // The speed has to be chosen before the settings are made, since MakeModelDeviceSettings takes
    // it as part of its options: SuperSpeed for the two Pro models, high speed for the others.
    modelOptions.mUsbSpeed = (type == DeviceType::KavroPro8 || type == DeviceType::KavroPro16) ? kUsbSuperSpeed
                                                                                               : kUsbHighSpeed;
    DeviceSettings settings = MakeModelDeviceSettings(type, DeviceId{1, type}, true, modelOptions);
    std::vector<SampleRateOption> options;
    // Each interface type lists its options through its own call. The advanced one fills a list of
    // lists, of which only the first is searched; at(0) throws if there is none.
    switch (settings.GetPerformanceInterfaceType()) {
    case PerformanceInterfaceType::DigitalOnly: settings.GetDigitalOnlyPerforamnceOptions(options); break;
    case PerformanceInterfaceType::AnalogBasic: settings.GetAnalogBasicPerformanceOptions(options); break;
    case PerformanceInterfaceType::AnalogAdvanced: {
        std::vector<std::vector<SampleRateOption>> lists;
        settings.GetAnalogAdvancedPerformanceOptions(lists);
        options = lists.at(0);
        break;
    }
    }
    // Comparing with a strict "greater" keeps the first of several options with an equal bit rate.
    // If no option is accepted with a bit rate above 0, the settings are returned as they were
    // made.
    uint64_t best = 0;
    DeviceSettings chosen = settings;
    for (const SampleRateOption& option : options) {
        // Each option is tried on a fresh copy, so nothing set by an earlier or rejected option
        // carries over into the next attempt. The bit rate is read only once the option has been
        // accepted.
        DeviceSettings candidate = settings;
        if (candidate.TrySetPerformanceOption(option).HasValue() && candidate.GetRequiredBitRate() > best) {
            best = candidate.GetRequiredBitRate();
            chosen = candidate;
        }
    }
    return chosen;
}

// Bytes generated per iteration. The throughput and realtime counters multiply by this size, so
// each iteration must fill exactly one buffer of it.
constexpr std::size_t kTransferSize = 512 * 1024;

void Report(benchmark::State& state, const DeviceSettings& settings)
{
    // Bits to bytes per second. This is the divisor of the realtime counter, so the settings need
    // a nonzero bit rate.
    const double needed = static_cast<double>(settings.GetRequiredBitRate()) / 8.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferSize));
    state.counters["needed_MBps"] = needed / 1e6;
    // Size / needed is the device time one buffer stands for; the flag multiplies it by the
    // iterations and divides by the measured time. At 400 MB/s needed, 524,288 bytes last 1.31 ms,
    // so a fill taking 0.5 ms gives about 2.6.
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(kTransferSize) / needed,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FpgaModel(benchmark::State& state, DeviceType type, uint32_t width)
{
    const DeviceSettings settings = HighestRateSettings(type);
    // Built once before the loop, like the buffer, so that only Fill is timed.
    std::unique_ptr<FpgaSimulatedStream> stream = MakeFpgaSimulatedStream(settings, width);
    std::vector<uint8_t> buffer(kTransferSize);
    for (auto _ : state) {
        stream->Fill(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    Report(state, settings);
    const SampleRateOption option = settings.GetSampleRateOption();
    // 0 marks a kind of sampling that the chosen option does not have.
    state.counters["digital_MHz"] = option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() / 1e6 : 0.0;
    state.counters["analog_MHz"] = option.HasAnalogSampleRate() ? option.AnalogPhysicalSampleRateHz() / 1e6 : 0.0;
}
BENCHMARK_CAPTURE(BM_FpgaModel, Kavro8, DeviceType::Kavro8, 16u);
BENCHMARK_CAPTURE(BM_FpgaModel, KavroPro8, DeviceType::KavroPro8, 32u);
BENCHMARK_CAPTURE(BM_FpgaModel, KavroPro16, DeviceType::KavroPro16, 32u);

// The Pro 16's top digital rate with the most channels it allows (6 at
// 500 MHz, digital only): the capture that kavro_capture_bench times.
void BM_FpgaTopDigitalRate(benchmark::State& state)
{
    constexpr uint32_t kChannels = 6;
    constexpr uint32_t kRate = 500'000'000;
    std::vector<SimulatedDigitalChannel> channels;
    for (uint32_t index = 0; index < kChannels; ++index) {
        channels.emplace_back(index, kRate);
    }
    // The channel list is moved into the stream, so the figures below are worked out from the
    // constants.
    FpgaSimulatedStream stream(32, DeviceCalculateMixRate(kChannels, 0, kRate, 0, 32, 12), std::move(channels), 0,
                               1, 0);
    std::vector<uint8_t> buffer(kTransferSize);
    for (auto _ : state) {
        stream.Fill(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    // 6 x 500,000,000 / 8 = 375 MB/s. Report is not used because this stream is built without a
    // DeviceSettings.
    const double needed = kChannels * static_cast<double>(kRate) / 8.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferSize));
    state.counters["needed_MBps"] = needed / 1e6;
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(kTransferSize) / needed,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FpgaTopDigitalRate);

void BM_Kavro16(benchmark::State& state)
{
    const DeviceSettings settings = HighestRateSettings(DeviceType::Kavro16);
    std::vector<uint32_t> digital;
    // Filled by the same call as the digital list, but not used for this stream.
    std::vector<uint32_t> analog;
    settings.GetEnabledChannels(digital, analog);
    std::vector<SimulatedDigitalChannel> channels;
    for (uint32_t index : digital) {
        channels.emplace_back(index, settings.GetSampleRateOption().DigitalSampleRateHz());
    }
    Kavro16SimulatedStream stream(std::move(channels));
    std::vector<uint8_t> buffer(kTransferSize);
    for (auto _ : state) {
        stream.Fill(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    Report(state, settings);
}
BENCHMARK(BM_Kavro16);

void BM_Kavro(benchmark::State& state)
{
    const DeviceSettings settings = HighestRateSettings(DeviceType::Kavro);
    // Takes nothing from the settings, which here only supply the needed rate.
    KavroSimulatedStream stream;
    std::vector<uint8_t> buffer(kTransferSize);
    for (auto _ : state) {
        stream.Fill(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    Report(state, settings);
}
BENCHMARK(BM_Kavro);

void BM_Kavro4(benchmark::State& state)
{
    const DeviceSettings settings = HighestRateSettings(DeviceType::Kavro4);
    // The analog rate is read only when the chosen option leaves an analog channel enabled;
    // otherwise the stream gets 0.
    Kavro4SimulatedStream stream(settings.EnabledAnalogChannelCount() > 0
                                     ? settings.GetSampleRateOption().AnalogSampleRateHz()
                                     : 0);
    std::vector<uint8_t> buffer(kTransferSize);
    for (auto _ : state) {
        stream.Fill(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    Report(state, settings);
}
BENCHMARK(BM_Kavro4);

} // namespace
} // namespace Varnel
// Stands outside the namespaces because it defines the program's main function.
BENCHMARK_MAIN();
