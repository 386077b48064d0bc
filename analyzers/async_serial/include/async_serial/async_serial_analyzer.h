#pragma once

// The "Async Serial" analyzer: asynchronous serial frames, LSB first, one
// start and one stop bit, optionally inverted. It walks the channel from
// transition to transition; an edge that leaves the line back at idle by the
// middle of its start bit is a glitch and begins no frame.

#include "async_serial/async_serial_results.h"
#include "async_serial/async_serial_settings.h"

#include "analyzer_library/analyzer.h"

#include <memory>

inline constexpr const char* kAsyncSerialName = "Async Serial";

class AsyncSerialAnalyzer : public Analyzer2 {
public:
    AsyncSerialAnalyzer();
    ~AsyncSerialAnalyzer() override;

    void SetupResults() override;
    [[nodiscard]] std::string GetAnalyzerName() const override;
    [[nodiscard]] uint32_t GetMinimumSampleRateHz() override;
    uint32_t GenerateSimulationData(uint64_t minimumSampleIndex, uint32_t deviceSampleRate,
                                    SimulationChannelDescriptor** simulationChannels) override;

    [[nodiscard]] AsyncSerialResults* GetResults() const { return mResults.get(); }
    [[nodiscard]] AsyncSerialSettings& GetSettings() { return mSettings; }

protected:
    void WorkerThread() override;

private:
    AsyncSerialSettings mSettings;
    std::unique_ptr<AsyncSerialResults> mResults;
    SimulationChannelDescriptor mSimulation;
    size_t mSimulationTextIndex = 0;
};
