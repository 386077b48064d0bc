#include "analyzer_simulation.h"

#include "analyzer_library/simulation_channel_descriptor.h"
#include "simulation_provider/simulation_provider.h"
#include "varnel_base/varnel_log.h"

#include <utility>

namespace Varnel {

AnalyzerSimulation::AnalyzerSimulation(std::shared_ptr<Graph::SimulationProvider> provider, uint32_t digitalRateHz)
    : mProvider(std::move(provider)), mDigitalRateHz(digitalRateHz)
{
}

void AnalyzerSimulation::Attach(std::vector<SimulatedDigitalChannel>& channels, uint64_t samplesPerBuffer)
{
    if (!mProvider || channels.empty() || mDigitalRateHz == 0) {
        return;
    }
    mProvider->PrepareSimulation(mDigitalRateHz);
    mAnalyzers = mProvider->GetAnalyzers();
    if (mAnalyzers.empty()) {
        return;
    }
    mSamplesPerBuffer = samplesPerBuffer;
    mSampleCounter = 0;
    const std::map<uint32_t, ChannelData> generated = Generate(samplesPerBuffer);
    for (SimulatedDigitalChannel& channel : channels) {
        const auto found = generated.find(channel.GetChannel());
        if (found == generated.end()) {
            continue;
        }
        std::vector<uint64_t>& copy = mTransitions[channel.GetChannel()];
        copy = *found->second.transitions;
        channel.SetTransitions(&copy);
        channel.SetLevel(found->second.level ? 1 : 0);
    }
}

void AnalyzerSimulation::BufferDelivered()
{
    if (mTransitions.empty()) {
        return;
    }
    mSampleCounter += mSamplesPerBuffer;
    CopyNewTransitions(Generate(mSampleCounter + mSamplesPerBuffer));
}

std::map<uint32_t, AnalyzerSimulation::ChannelData> AnalyzerSimulation::Generate(uint64_t minimumSample)
{
    std::map<uint32_t, ChannelData> generated;
    for (void* analyzer : mAnalyzers) {
        SimulationChannelDescriptor* first = nullptr;
        const uint32_t count = mProvider->GenerateSimulationData(analyzer, minimumSample, mDigitalRateHz, &first);
        if (first == nullptr) {
            continue;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const SimulationChannelDescriptor& descriptor = first[i];
            // A plug-in that ignores the rate it was prepared with would put
            // its transitions at the wrong times: its channel stays random.
            if (descriptor.GetSampleRate() != mDigitalRateHz) {
                VARNEL_LOG_WARN(Loggers::device,
                                "simulation data of channel {} at {} Hz ignored, the capture runs at {} Hz",
                                descriptor.GetChannel().mChannelIndex, descriptor.GetSampleRate(), mDigitalRateHz);
                continue;
            }
            generated[descriptor.GetChannel().mChannelIndex] =
                ChannelData{descriptor.GetInitialBitState() == BitState::High, &descriptor.GetTransitions()};
        }
    }
    return generated;
}

void AnalyzerSimulation::CopyNewTransitions(const std::map<uint32_t, ChannelData>& generated)
{
    for (auto& [channel, copy] : mTransitions) {
        const auto found = generated.find(channel);
        if (found == generated.end()) {
            continue;
        }
        const std::vector<uint64_t>& source = *found->second.transitions;
        // A descriptor that started over (shorter than what was taken) has
        // nothing new for the stream.
        if (source.size() > copy.size()) {
            copy.insert(copy.end(), source.begin() + static_cast<std::ptrdiff_t>(copy.size()), source.end());
        }
    }
}

} // namespace Varnel
