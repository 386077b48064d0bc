#pragma once

// A registry through which a simulated logic analyzer asks the protocol
// analyzers selected in analyzer nodes for simulated channel data. The
// analyzer node registers each selected analyzer (keyed by the analyzer
// object's address, which the provider never dereferences) with two
// callables; the simulated device prepares them and calls their generators.
//
// One mutex guards the registry and is held for every operation, including
// the calls of the stored callables: generations never overlap, and
// UnregisterAnalyzer returns only when no call into any analyzer runs. So
// the callables must not call back into the provider.

#include "task_executor/dependency_injector.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

// The analyzer library's channel descriptor; only its address passes here.
class SimulationChannelDescriptor;

namespace Varnel::Graph {

struct SimulationAnalyzer {
    // Called with the device's digital sample rate in Hz.
    std::function<void(uint32_t)> mPrepare;
    // (minimum sample index, device sample rate, out: first descriptor)
    // -> number of descriptors made available.
    std::function<uint32_t(uint64_t, uint32_t, SimulationChannelDescriptor**)> mGenerate;
};

// Reads the descriptors a generation made available: (count, first). It
// runs under the provider's lock, so it must copy what it needs and must not
// call back into the provider.
using SimulationDataReader = std::function<void(uint32_t, const SimulationChannelDescriptor*)>;

class SimulationProvider : public virtual DependencyInjectionBase {
public:
    SimulationProvider();
    ~SimulationProvider() override;
    SimulationProvider(const SimulationProvider&) = delete;
    SimulationProvider& operator=(const SimulationProvider&) = delete;

    // Adds the analyzer, or replaces both callables of a registered one.
    void RegisterAnalyzer(void* analyzer, SimulationAnalyzer entry);
    // Removes the analyzer if registered; waits for a running generation.
    void UnregisterAnalyzer(void* analyzer);
    // The registered analyzers in ascending address order.
    [[nodiscard]] std::vector<void*> GetAnalyzers();
    // Calls every mPrepare in ascending address order; stops at the first
    // that throws (the exception propagates).
    void PrepareSimulation(uint32_t deviceSampleRate);
    // The analyzer's generator result, unchanged. For an analyzer that is no
    // longer registered nothing is called, `simulationChannels` is left as
    // it is and 0 is returned. std::bad_function_call for an empty generator.
    [[nodiscard]] uint32_t GenerateSimulationData(void* analyzer, uint64_t minimumSampleIndex,
                                                  uint32_t deviceSampleRate,
                                                  SimulationChannelDescriptor** simulationChannels);
    // Generates like GenerateSimulationData and hands the result to `read`
    // before the lock is released: the descriptors belong to the analyzer,
    // which may be unregistered and destroyed as soon as the lock is free.
    // `read` is called only when the generator made at least one descriptor
    // available (a non-zero count and a non-null first descriptor); nothing
    // is called for an analyzer no longer registered. Returns the count.
    uint32_t GenerateAndReadSimulationData(void* analyzer, uint64_t minimumSampleIndex, uint32_t deviceSampleRate,
                                           const SimulationDataReader& read);

private:
    // Ordered by address, compared as unsigned integers.
    struct AddressLess {
        bool operator()(const void* left, const void* right) const
        {
            return reinterpret_cast<uintptr_t>(left) < reinterpret_cast<uintptr_t>(right);
        }
    };

    std::map<void*, SimulationAnalyzer, AddressLess> mSimulationAnalyzers;
    // Guards mSimulationAnalyzers; held for whole operations.
    std::mutex mMutex;
};

} // namespace Varnel::Graph
