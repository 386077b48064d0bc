#pragma once

// The analyzer a plug-in implements, and the device collection through which
// the host hands it channel data and learns about its results.
//
// A plug-in library exports, with C linkage:
//   const char* GetAnalyzerName();
//   Analyzer* CreateAnalyzer();
//   void DestroyAnalyzer(Analyzer* analyzer);
//
// The host calls Init, then SetupResults (Analyzer2), then runs
// InitialWorkerThread on its analysis thread; StopWorkerThread, from any
// thread, makes the channel data walks throw WorkerThreadExitException so
// that InitialWorkerThread returns.

#include "analyzer_library/analyzer_channel_data.h"
#include "analyzer_library/analyzer_results.h"
#include "analyzer_library/analyzer_settings.h"
#include "analyzer_library/simulation_channel_descriptor.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

class AnalyzerResults;

class DeviceCollection {
public:
    // Thrown out of channel data walks once the analysis must stop.
    class WorkerThreadExitException : public std::runtime_error {
    public:
        WorkerThreadExitException();
    };

    // Implemented by the host; called on the analysis thread.
    class Callbacks {
    public:
        virtual ~Callbacks();
        // New results (also null when they go away).
        virtual void ResultsChanged(AnalyzerResults* results) = 0;
        virtual void ReportProgress(uint64_t sample) = 0;
    };

    explicit DeviceCollection(Callbacks* callbacks);
    ~DeviceCollection();
    DeviceCollection(const DeviceCollection&) = delete;
    DeviceCollection& operator=(const DeviceCollection&) = delete;

    void SetChannelData(uint32_t channelIndex, std::unique_ptr<AnalyzerChannelData> data);
    void ClearChannelData();
    // Null when the channel has no data.
    [[nodiscard]] AnalyzerChannelData* GetChannelData(uint32_t channelIndex);
    void SetSampleRate(uint32_t sampleRateHz) { mSampleRate = sampleRateHz; }
    [[nodiscard]] uint32_t GetSampleRate() const { return mSampleRate; }
    void SetUseFrameV2(bool use) { mUseFrameV2.store(use, std::memory_order_release); }
    [[nodiscard]] bool GetUseFrameV2() const { return mUseFrameV2.load(std::memory_order_acquire); }
    void SetTriggerSample(uint64_t sample) { mTriggerSample = sample; }
    [[nodiscard]] uint64_t GetTriggerSample() const { return mTriggerSample; }

    void RequestStop();
    void ClearStop();
    [[nodiscard]] bool StopRequested() const { return mStop.load(std::memory_order_acquire); }

    void ResultsChanged(AnalyzerResults* results);
    void ReportProgress(uint64_t sample);

private:
    Callbacks* mCallbacks;
    std::map<uint32_t, std::unique_ptr<AnalyzerChannelData>> mChannelData;
    uint32_t mSampleRate = 0;
    uint64_t mTriggerSample = 0;
    std::atomic<bool> mUseFrameV2{false};
    std::atomic<bool> mStop{false};
};

class Analyzer {
public:
    Analyzer();
    virtual ~Analyzer();
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    // Null when the plug-in provided none.
    [[nodiscard]] AnalyzerSettings* GetAnalyzerSettings() const { return mSettings; }
    void Init(DeviceCollection* devices, void* reserved1, void* reserved2);
    // Runs WorkerThread on the calling thread until it returns or is stopped.
    void InitialWorkerThread();
    void StopWorkerThread();
    [[nodiscard]] bool DoesAnalyzerUseDevice(uint64_t deviceId) const;

    [[nodiscard]] virtual std::string GetAnalyzerName() const = 0;
    [[nodiscard]] virtual uint32_t GetMinimumSampleRateHz() = 0;
    // Fills the simulated channels; returns how many `simulationChannels`
    // now points to.
    virtual uint32_t GenerateSimulationData(uint64_t minimumSampleIndex, uint32_t deviceSampleRate,
                                            SimulationChannelDescriptor** simulationChannels) = 0;

protected:
    virtual void WorkerThread() = 0;

    void SetAnalyzerSettings(AnalyzerSettings* settings) { mSettings = settings; }
    // Announces the results object to the host; the plug-in keeps owning it.
    void SetAnalyzerResults(AnalyzerResults* results);
    // Throws std::runtime_error when the channel has no data.
    [[nodiscard]] AnalyzerChannelData* GetAnalyzerChannelData(const Channel& channel);
    [[nodiscard]] uint32_t GetSampleRate() const;
    void ReportProgress(uint64_t sample);
    // Throws WorkerThreadExitException once StopWorkerThread was called.
    void CheckIfThreadShouldExit() const;
    [[nodiscard]] DeviceCollection* GetDeviceCollection() const { return mDevices; }

private:
    AnalyzerSettings* mSettings = nullptr;
    DeviceCollection* mDevices = nullptr;
};

// An analyzer that makes its results in SetupResults, before the analysis.
class Analyzer2 : public Analyzer {
public:
    virtual void SetupResults() = 0;
};
