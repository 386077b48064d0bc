#pragma once

// Drives the digital channels of a simulated FPGA-model capture from the
// simulation data of the protocol analyzers registered with a simulation
// provider. Each analyzer is asked for its simulated channels at least one
// buffer ahead of the stream; a channel that an analyzer covers takes the
// analyzer's initial level and transitions (a later analyzer covering the
// same channel wins), the others keep their random transitions.
//
// The transitions are copied out of the analyzers' descriptors under the
// provider's lock, during each generation: an analyzer unregistered and
// destroyed right after it generated is never read. Used by the simulation
// thread only.

#include "kavro_interface/simulated_digital_channel.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class SimulationChannelDescriptor;

namespace Varnel {

namespace Graph {
class SimulationProvider;
} // namespace Graph

class AnalyzerSimulation {
public:
    // `provider` may be null: nothing is attached then.
    AnalyzerSimulation(std::shared_ptr<Graph::SimulationProvider> provider, uint32_t digitalRateHz);

    // Prepares the analyzers for the digital rate, generates the first
    // `samplesPerBuffer` samples and attaches what they cover to `channels`.
    // With no channel, no analyzer or no provider it does nothing.
    void Attach(std::vector<SimulatedDigitalChannel>& channels, uint64_t samplesPerBuffer);
    // After each delivered buffer: has the analyzers generate one buffer
    // further and appends their new transitions.
    void BufferDelivered();

    // Channels with analyzer data, for tests and logs.
    [[nodiscard]] std::size_t AttachedChannelCount() const { return mTransitions.size(); }

private:
    struct ChannelData {
        bool level = false;
        // The descriptor's transitions past those already taken for the
        // channel (all of them before attaching).
        std::vector<uint64_t> newTransitions;
    };
    // Calls every analyzer's generator up to `minimumSample` and copies the
    // channel data of the descriptors, by channel index. Once attached, only
    // the attached channels are copied.
    [[nodiscard]] std::map<uint32_t, ChannelData> Generate(uint64_t minimumSample);
    void CopyDescriptors(uint32_t count, const SimulationChannelDescriptor* first,
                         std::map<uint32_t, ChannelData>& generated) const;

    std::shared_ptr<Graph::SimulationProvider> mProvider;
    uint32_t mDigitalRateHz;
    std::vector<void*> mAnalyzers;
    uint64_t mSamplesPerBuffer = 0;
    uint64_t mSampleCounter = 0;
    // Owned copies of the attached channels' transitions; the channels read
    // them through pointers (std::map keeps them in place).
    std::map<uint32_t, std::vector<uint64_t>> mTransitions;
};

} // namespace Varnel
