#pragma once

// The sample source of one digital channel as the analyzer library sees it.
// ChannelData is implemented by the host (or a test) over its own sample
// store; AnalyzerChannelData wraps it for the plug-ins, which walk a channel
// from transition to transition. Used by the analysis thread only.

#include "analyzer_library/analyzer_types.h"

#include <atomic>
#include <cstdint>
#include <memory>

class ChannelData {
public:
    ChannelData() = default;
    virtual ~ChannelData();
    ChannelData(const ChannelData&) = delete;
    ChannelData& operator=(const ChannelData&) = delete;

    // Each returns the number of transitions crossed.
    virtual uint32_t AdvanceBy(uint32_t sampleCount) = 0;
    virtual uint32_t AdvanceTo(uint64_t sample) = 0;
    // Moves onto the next transition; waits for it when it is not there yet.
    virtual void AdvanceToNextTransition() = 0;
    virtual bool MoreTransitionsAvailable() = 0;
    // 1 or 0.
    virtual uint32_t CurrentState() = 0;
    virtual uint64_t MinimumPulseWidth() = 0;
    virtual uint64_t CurrentSample() = 0;
    virtual uint64_t NextTransitionSample() = 0;
    virtual void EnableMinimumPulseWidth() = 0;
    virtual bool TransitionWithin(uint32_t sampleCount) = 0;
    virtual bool TransitionBefore(uint64_t sample) = 0;
    virtual uint64_t StartOffset() = 0;
};

class AnalyzerChannelData {
public:
    // `stopFlag`, when given, makes every walk throw
    // DeviceCollection::WorkerThreadExitException once it is set.
    explicit AnalyzerChannelData(std::unique_ptr<ChannelData> data,
                                 const std::atomic<bool>* stopFlag = nullptr);
    ~AnalyzerChannelData();
    AnalyzerChannelData(const AnalyzerChannelData&) = delete;
    AnalyzerChannelData& operator=(const AnalyzerChannelData&) = delete;

    void SetStopFlag(const std::atomic<bool>* stopFlag) { mStopFlag = stopFlag; }

    [[nodiscard]] uint64_t GetSampleNumber();
    [[nodiscard]] BitState GetBitState();
    // Each returns the number of transitions crossed.
    uint32_t Advance(uint32_t sampleCount);
    uint32_t AdvanceToAbsPosition(uint64_t sample);
    void AdvanceToNextEdge();
    [[nodiscard]] uint64_t GetSampleOfNextEdge();
    [[nodiscard]] bool WouldAdvancingCauseTransition(uint32_t sampleCount);
    [[nodiscard]] bool WouldAdvancingToAbsPositionCauseTransition(uint64_t sample);
    [[nodiscard]] bool DoMoreTransitionsExistInCurrentData();
    [[nodiscard]] uint64_t GetMinimumPulseWidthSoFar();

    [[nodiscard]] ChannelData& GetChannelData() { return *mData; }

private:
    void CheckStop() const;

    std::unique_ptr<ChannelData> mData;
    const std::atomic<bool>* mStopFlag;
};
