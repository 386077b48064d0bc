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
        copy = found->second.newTransitions;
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
    const std::map<uint32_t, ChannelData> generated = Generate(mSampleCounter + mSamplesPerBuffer);
    for (const auto& [channel, data] : generated) {
        std::vector<uint64_t>& copy = mTransitions.at(channel);
        copy.insert(copy.end(), data.newTransitions.begin(), data.newTransitions.end());
    }
}

std::map<uint32_t, AnalyzerSimulation::ChannelData> AnalyzerSimulation::Generate(uint64_t minimumSample)
{
    std::map<uint32_t, ChannelData> generated;
    for (void* analyzer : mAnalyzers) {
        (void)mProvider->GenerateAndReadSimulationData(
            analyzer, minimumSample, mDigitalRateHz,
            [&](uint32_t count, const SimulationChannelDescriptor* first) { CopyDescriptors(count, first, generated); });
    }
    return generated;
}

void AnalyzerSimulation::CopyDescriptors(uint32_t count, const SimulationChannelDescriptor* first,
                                         std::map<uint32_t, ChannelData>& generated) const
{
    for (uint32_t i = 0; i < count; ++i) {
        const SimulationChannelDescriptor& descriptor = first[i];
        const uint32_t channel = descriptor.GetChannel().mChannelIndex;
        // A plug-in that ignores the rate it was prepared with would put its
        // transitions at the wrong times: its channel stays random.
        if (descriptor.GetSampleRate() != mDigitalRateHz) {
            VARNEL_LOG_WARN(Loggers::device, "simulation data of channel {} at {} Hz ignored, the capture runs at {} Hz",
                            channel, descriptor.GetSampleRate(), mDigitalRateHz);
            continue;
        }
        std::size_t taken = 0;
        if (!mTransitions.empty()) {
            const auto attached = mTransitions.find(channel);
            if (attached == mTransitions.end()) {
                continue;
            }
            taken = attached->second.size();
        }
        const std::vector<uint64_t>& source = descriptor.GetTransitions();
        ChannelData& data = generated[channel];
        data.level = descriptor.GetInitialBitState() == BitState::High;
        // A descriptor that started over (shorter than what was taken) has
        // nothing new for the stream.
        data.newTransitions.clear();
        if (source.size() > taken) {
            data.newTransitions.assign(source.begin() + static_cast<std::ptrdiff_t>(taken), source.end());
        }
    }
}

} // namespace Varnel
