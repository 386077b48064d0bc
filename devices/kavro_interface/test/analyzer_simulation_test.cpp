// Simulated FPGA-model captures whose digital channels follow the simulation
// data of protocol analyzers registered with a simulation provider.

#include "kavro_interface/kavro_graduate_device.h"
#include "kavro_interface/kavro_professional_device.h"

#include "analyzer_library/simulation_channel_descriptor.h"
#include "simulation_provider/simulation_provider.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <mutex>
#include <vector>

namespace Varnel {
namespace {

using Graph::SimulationAnalyzer;
using Graph::SimulationProvider;

// A protocol analyzer's simulation: one channel starting at `initial` that
// toggles every `period` samples from `period / 2` on, generated as far as
// it is asked and no further.
struct SquareAnalyzer {
    SquareAnalyzer(uint32_t channelIndex, BitState initialState, uint64_t periodSamples)
        : channel(channelIndex), initial(initialState), period(periodSamples)
    {
    }

    uint32_t channel;
    BitState initial;
    uint64_t period;
    uint32_t reportedRate = 0;  // 0: the rate it is asked for
    SimulationChannelDescriptor descriptor;
    std::atomic<uint32_t> preparedRate{0};

    SimulationAnalyzer Entry()
    {
        return SimulationAnalyzer{
            [this](uint32_t rate) { preparedRate = rate; },
            [this](uint64_t minimum, uint32_t rate, SimulationChannelDescriptor** out) -> uint32_t {
                if (descriptor.GetSampleRate() == 0) {
                    descriptor.SetChannel(Channel(77, channel, ChannelDataType::Digital));
                    descriptor.SetSampleRate(reportedRate != 0 ? reportedRate : rate);
                    descriptor.SetInitialBitState(initial);
                    descriptor.Advance(static_cast<uint32_t>(period / 2));
                }
                while (descriptor.GetCurrentSampleNumber() < minimum) {
                    descriptor.Transition();
                    descriptor.Advance(static_cast<uint32_t>(period));
                }
                *out = &descriptor;
                return 1;
            }};
    }

    // The level the analyzer gives sample `s`.
    [[nodiscard]] bool LevelAt(uint64_t s) const
    {
        const uint64_t toggles = s < period / 2 ? 0 : (s - period / 2) / period + 1;
        return (initial == BitState::High) != (toggles % 2 == 1);
    }
};

struct Recorder {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    int buffers = 0;
    std::vector<KavroError> errors;

    int Buffers()
    {
        std::lock_guard lock(mutex);
        return buffers;
    }
};

// Digital channels `enabled` only, at the lowest offered rate.
DeviceSettings DigitalOnly(const LogicAnalyzerDevice& device, const std::vector<uint32_t>& enabled)
{
    DeviceSettings settings = device.GetDeviceSettings();
    for (uint32_t i = 0; i < settings.ChannelCount(); ++i) {
        const bool on = std::find(enabled.begin(), enabled.end(), i) != enabled.end();
        EXPECT_TRUE(settings.ChannelConfigByIndex(i).TryEnableDigital(on).HasValue());
        EXPECT_TRUE(settings.ChannelConfigByIndex(i).TryEnableAnalog(false).HasValue());
    }
    std::vector<std::vector<SampleRateOption>> lists;
    settings.GetAnalogAdvancedPerformanceOptions(lists);
    EXPECT_FALSE(lists.empty() || lists[0].empty());
    SampleRateOption lowest = lists.at(0).front();
    for (const SampleRateOption& option : lists[0]) {
        if (option.DigitalSampleRateHz() < lowest.DigitalSampleRateHz()) {
            lowest = option;
        }
    }
    EXPECT_TRUE(settings.TrySetPerformanceOption(lowest).HasValue());
    return settings;
}

// Captures at least `buffers` buffers.
std::vector<uint8_t> Capture(LogicAnalyzerDevice& device, DeviceSettings settings, int buffers,
                             std::vector<KavroError>* errors = nullptr)
{
    Recorder recorder;
    auto data = device.RegisterDataCallback([&](DeviceId, Buffer buffer) {
        std::lock_guard lock(recorder.mutex);
        recorder.bytes.insert(recorder.bytes.end(), buffer.data.get(), buffer.data.get() + buffer.size);
        ++recorder.buffers;
    });
    auto failures = device.RegisterErrorCallback([&](DeviceId, const KavroError& error) {
        std::lock_guard lock(recorder.mutex);
        recorder.errors.push_back(error);
    });
    device.StartSampling(settings);
    EXPECT_TRUE(Testing::WaitUntil([&] { return recorder.Buffers() >= buffers; }));
    device.Stop();
    std::lock_guard lock(recorder.mutex);
    if (errors != nullptr) {
        *errors = recorder.errors;
    }
    return recorder.bytes;
}

// The samples of the digital channel at `position` among `channelCount`
// enabled ones, from a digital-only stream of 16-bit bus words (one word
// per channel per slot, 16 samples each, the earliest in bit 15).
std::vector<bool> Samples16(const std::vector<uint8_t>& bytes, std::size_t position, std::size_t channelCount)
{
    std::vector<bool> samples;
    for (std::size_t word = position; 2 * word + 1 < bytes.size(); word += channelCount) {
        const uint32_t value = bytes[2 * word] | (bytes[2 * word + 1] << 8);
        for (int bit = 15; bit >= 0; --bit) {
            samples.push_back(((value >> bit) & 1u) != 0);
        }
    }
    return samples;
}

// The first sample at which `samples` differs from the analyzer; -1 if none.
int64_t FirstMismatch(const std::vector<bool>& samples, const SquareAnalyzer& analyzer)
{
    for (std::size_t s = 0; s < samples.size(); ++s) {
        if (samples[s] != analyzer.LevelAt(s)) {
            return static_cast<int64_t>(s);
        }
    }
    return -1;
}

TEST(AnalyzerSimulationTest, CoveredChannelFollowsTheAnalyzerAcrossBuffers)
{
    auto provider = std::make_shared<SimulationProvider>();
    // Channel 1 from one analyzer; channel 5 is not enabled and is ignored.
    SquareAnalyzer covered{1, BitState::High, 1000};
    SquareAnalyzer absent{5, BitState::Low, 10};
    provider->RegisterAnalyzer(&covered, covered.Entry());
    provider->RegisterAnalyzer(&absent, absent.Entry());

    KavroGraduateDevice device(DependencyInjector{}, 21);
    device.SetSimulationProvider(provider);
    const DeviceSettings settings = DigitalOnly(device, {0, 1});
    const std::vector<uint8_t> bytes = Capture(device, settings, 3);

    EXPECT_EQ(covered.preparedRate.load(), settings.GetSampleRateOption().DigitalSampleRateHz());
    const std::vector<bool> channel1 = Samples16(bytes, 1, 2);
    // Three buffers: the transitions generated after each delivery arrive
    // in time for the next buffer.
    ASSERT_GT(channel1.size(), 3u * 16384u);
    EXPECT_EQ(FirstMismatch(channel1, covered), -1);
    // Channel 0 keeps its own random transitions.
    EXPECT_NE(FirstMismatch(Samples16(bytes, 0, 2), covered), -1);
}

TEST(AnalyzerSimulationTest, ProviderAndDescriptorCasesThatLeaveChannelsRandom)
{
    struct Case {
        const char* name;
        bool install;
        uint32_t reportedRate;
    };
    const Case cases[] = {
        {"no provider", false, 0},
        {"descriptor at another rate", true, 12345},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = std::make_shared<SimulationProvider>();
        SquareAnalyzer analyzer{0, BitState::High, 1u << 20};
        analyzer.reportedRate = c.reportedRate;
        provider->RegisterAnalyzer(&analyzer, analyzer.Entry());
        KavroGraduateDevice device(DependencyInjector{}, 22);
        if (c.install) {
            device.SetSimulationProvider(provider);
        }
        std::vector<KavroError> errors;
        const std::vector<uint8_t> bytes = Capture(device, DigitalOnly(device, {0}), 1, &errors);
        EXPECT_TRUE(errors.empty());
        // The analyzer holds the line high for half a million samples; the
        // random channel starts low.
        EXPECT_EQ(FirstMismatch(Samples16(bytes, 0, 1), analyzer), 0);
    }
}

TEST(AnalyzerSimulationTest, ProModelTakesTheAnalyzerOnItsWideBus)
{
    auto provider = std::make_shared<SimulationProvider>();
    SquareAnalyzer analyzer{0, BitState::Low, 20};
    provider->RegisterAnalyzer(&analyzer, analyzer.Entry());
    KavroProfessional8Device device(DependencyInjector{}, 23);
    device.SetSimulationProvider(provider);
    const std::vector<uint8_t> bytes = Capture(device, DigitalOnly(device, {0}), 2);
    // A 32-bit slot carries the channel's second 16-sample word first.
    std::vector<uint8_t> ordered(bytes.size() - bytes.size() % 4);
    for (std::size_t i = 0; i < ordered.size(); i += 4) {
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i) + 2, 2, ordered.begin() + static_cast<std::ptrdiff_t>(i));
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i), 2, ordered.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
    const std::vector<bool> samples = Samples16(ordered, 0, 1);
    ASSERT_GT(samples.size(), 1000u);
    EXPECT_EQ(FirstMismatch(samples, analyzer), -1);
}

// The analyzer node unregisters an analyzer and destroys it at once, from
// its own thread. The capture asks for the removal while it generates from
// the analyzer (on its first generation after a delivered buffer) and lets
// the remover free the analyzer's descriptor, with thousands of transitions
// to copy, as soon as the provider allows: the capture must have copied
// them by then (a read of the freed descriptor shows in an ASan build) and
// must never ask the analyzer again.
TEST(AnalyzerSimulationTest, AnalyzerRemovedWhileGeneratingIsNeverReadAgain)
{
    auto provider = std::make_shared<SimulationProvider>();
    auto analyzer = std::make_unique<SquareAnalyzer>(0, BitState::High, 2);
    void* const key = analyzer.get();
    std::promise<void> removalAsked;
    std::promise<void> removing;
    std::shared_future<void> removingFuture = removing.get_future().share();
    std::atomic<int> generations{0};
    SimulationAnalyzer entry = analyzer->Entry();
    entry.mGenerate = [&, generate = entry.mGenerate](uint64_t minimum, uint32_t rate,
                                                      SimulationChannelDescriptor** out) {
        const uint32_t count = generate(minimum, rate, out);
        if (++generations == 2) {
            removalAsked.set_value();
            EXPECT_EQ(removingFuture.wait_for(Testing::kDefaultWaitDeadline), std::future_status::ready);
        }
        return count;
    };
    provider->RegisterAnalyzer(key, std::move(entry));

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        if (removalAsked.get_future().wait_for(Testing::kDefaultWaitDeadline) != std::future_status::ready) {
            return;
        }
        removing.set_value();
        provider->UnregisterAnalyzer(key);
        analyzer.reset();
        removed = true;
    });

    KavroGraduateDevice device(DependencyInjector{}, 24);
    device.SetSimulationProvider(provider);
    // The next generation follows the second buffer's delivery: holding that
    // delivery until the remover is done orders the removal before it.
    std::atomic<int> delivered{0};
    auto hold = device.RegisterDataCallback([&](DeviceId, Buffer) {
        if (++delivered == 2) {
            EXPECT_TRUE(Testing::WaitUntil([&] { return removed.load(); }));
        }
    });
    std::vector<KavroError> errors;
    const std::vector<uint8_t> bytes = Capture(device, DigitalOnly(device, {0}), 4, &errors);
    remover.join();

    EXPECT_TRUE(removed.load());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(generations.load(), 2);
    EXPECT_FALSE(bytes.empty());
}

} // namespace
} // namespace Varnel
