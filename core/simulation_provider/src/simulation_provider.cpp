/*
 * Keeps the callables of registered analyzers in a map and runs them while holding the one mutex
 * that guards it. Each operation takes the lock on entry and keeps it until it returns or throws,
 * so a removal cannot overlap a running callable. As std::mutex is not recursive, a callable that
 * called back in would lock it twice on one thread.
 */
#include "simulation_provider/simulation_provider.h"

namespace Varnel::Graph {

SimulationProvider::SimulationProvider() = default;
SimulationProvider::~SimulationProvider() = default;

void SimulationProvider::RegisterAnalyzer(void* analyzer, SimulationAnalyzer entry)
{
    std::lock_guard lock(mMutex);
    // Finds the entry or creates an empty one, so adding and replacing take the same path.
    SimulationAnalyzer& stored = mSimulationAnalyzers[analyzer];
    stored.mPrepare = std::move(entry.mPrepare);
    stored.mGenerate = std::move(entry.mGenerate);
}

void SimulationProvider::UnregisterAnalyzer(void* analyzer)
{
    std::lock_guard lock(mMutex);
    mSimulationAnalyzers.erase(analyzer);
}

std::vector<void*> SimulationProvider::GetAnalyzers()
{
    std::lock_guard lock(mMutex);
    std::vector<void*> analyzers;
    analyzers.reserve(mSimulationAnalyzers.size());
    for (const auto& [analyzer, entry] : mSimulationAnalyzers) {
        analyzers.push_back(analyzer);
    }
    return analyzers;
}

void SimulationProvider::PrepareSimulation(uint32_t deviceSampleRate)
{
    std::lock_guard lock(mMutex);
    for (auto& [analyzer, entry] : mSimulationAnalyzers) {
        // An empty mPrepare throws std::bad_function_call here, and analyzers at higher addresses
        // are then not prepared.
        entry.mPrepare(deviceSampleRate);
    }
}

uint32_t SimulationProvider::GenerateSimulationData(void* analyzer, uint64_t minimumSampleIndex,
                                                    uint32_t deviceSampleRate,
                                                    SimulationChannelDescriptor** simulationChannels)
{
    std::lock_guard lock(mMutex);
    auto it = mSimulationAnalyzers.find(analyzer);
    if (it == mSimulationAnalyzers.end()) {
        // Unregistered while a simulated capture that listed it still runs.
        return 0;
    }
    return it->second.mGenerate(minimumSampleIndex, deviceSampleRate, simulationChannels);
}

uint32_t SimulationProvider::GenerateAndReadSimulationData(void* analyzer, uint64_t minimumSampleIndex,
                                                           uint32_t deviceSampleRate, const SimulationDataReader& read)
{
    std::lock_guard lock(mMutex);
    auto it = mSimulationAnalyzers.find(analyzer);
    if (it == mSimulationAnalyzers.end()) {
        return 0;
    }
    // Starts as null, so a generator that reports a count but sets no descriptor is recognized
    // below.
    SimulationChannelDescriptor* first = nullptr;
    const uint32_t count = it->second.mGenerate(minimumSampleIndex, deviceSampleRate, &first);
    if (count != 0 && first != nullptr) {
        read(count, first);
    }
    // The count is returned even if `read` was skipped: 3 with a null descriptor still gives 3.
    return count;
}

} // namespace Varnel::Graph
