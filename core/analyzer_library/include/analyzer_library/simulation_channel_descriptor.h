/*
 * Acts as a write cursor: a generator steps the current sample forward, records level changes
 * there, and the finished list is read back through the getters.
 */
#pragma once

// A simulated digital channel built by a plug-in's simulation generator: an
// initial state and the sample numbers of its transitions, in order.

#include "analyzer_library/analyzer_types.h"

#include <cstdint>
#include <vector>

class SimulationChannelDescriptor {
public:
    void SetChannel(const Channel& channel) { mChannel = channel; }
    void SetSampleRate(uint32_t sampleRateHz) { mSampleRate = sampleRateHz; }
    void SetInitialBitState(BitState state);

    // Moves the position only; level and transition list stay as they are. The 64-bit sum passes
    // the 32-bit range: 4294967000 plus 1000 gives 4294968000.
    void Advance(uint32_t sampleCount) { mCurrentSample += sampleCount; }
    void Transition();
    void TransitionIfNeeded(BitState state);

    [[nodiscard]] const Channel& GetChannel() const { return mChannel; }
    [[nodiscard]] uint32_t GetSampleRate() const { return mSampleRate; }
    [[nodiscard]] BitState GetInitialBitState() const { return mInitialState; }
    [[nodiscard]] BitState GetCurrentBitState() const { return mCurrentState; }
    [[nodiscard]] uint64_t GetCurrentSampleNumber() const { return mCurrentSample; }
    // Refers to the live list, so recording further transitions can invalidate iterators taken
    // from it.
    [[nodiscard]] const std::vector<uint64_t>& GetTransitions() const { return mTransitions; }

private:
    Channel mChannel;
    uint32_t mSampleRate = 0;
    BitState mInitialState = BitState::Low;
    BitState mCurrentState = BitState::Low;
    uint64_t mCurrentSample = 0;
    std::vector<uint64_t> mTransitions;
};
