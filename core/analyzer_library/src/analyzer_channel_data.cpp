/*
 * Wraps the host's sample source and tests the stop flag before each call that moves or looks
 * ahead, so a plug-in's loop ends by exception. Reads of the present position, level and minimum
 * pulse width skip that test and still work after a stop.
 */
#include "analyzer_library/analyzer_channel_data.h"
#include "analyzer_library/analyzer.h"

ChannelData::~ChannelData() = default;

AnalyzerChannelData::AnalyzerChannelData(std::unique_ptr<ChannelData> data,
                                         const std::atomic<bool>* stopFlag)
    : mData(std::move(data)), mStopFlag(stopFlag)
{
    // Rejecting null here lets the other methods use mData without a check.
    if (!mData) {
        throw std::invalid_argument("AnalyzerChannelData needs channel data");
    }
}

AnalyzerChannelData::~AnalyzerChannelData() = default;

void AnalyzerChannelData::CheckStop() const
{
    // The acquire load pairs with the release store in RequestStop. With no flag set, the walks
    // are never interrupted from here.
    if (mStopFlag != nullptr && mStopFlag->load(std::memory_order_acquire)) {
        throw DeviceCollection::WorkerThreadExitException();
    }
}

uint64_t AnalyzerChannelData::GetSampleNumber()
{
    return mData->CurrentSample();
}

BitState AnalyzerChannelData::GetBitState()
{
    // Any non-zero state counts as High, so 2 would read the same as 1.
    return mData->CurrentState() != 0 ? BitState::High : BitState::Low;
}

uint32_t AnalyzerChannelData::Advance(uint32_t sampleCount)
{
    CheckStop();
    return mData->AdvanceBy(sampleCount);
}

uint32_t AnalyzerChannelData::AdvanceToAbsPosition(uint64_t sample)
{
    CheckStop();
    return mData->AdvanceTo(sample);
}

void AnalyzerChannelData::AdvanceToNextEdge()
{
    // The flag is tested once, before the call, and not again while the source waits for a
    // transition.
    CheckStop();
    mData->AdvanceToNextTransition();
}

uint64_t AnalyzerChannelData::GetSampleOfNextEdge()
{
    CheckStop();
    return mData->NextTransitionSample();
}

bool AnalyzerChannelData::WouldAdvancingCauseTransition(uint32_t sampleCount)
{
    CheckStop();
    return mData->TransitionWithin(sampleCount);
}

bool AnalyzerChannelData::WouldAdvancingToAbsPositionCauseTransition(uint64_t sample)
{
    CheckStop();
    return mData->TransitionBefore(sample);
}

bool AnalyzerChannelData::DoMoreTransitionsExistInCurrentData()
{
    CheckStop();
    return mData->MoreTransitionsAvailable();
}

uint64_t AnalyzerChannelData::GetMinimumPulseWidthSoFar()
{
    return mData->MinimumPulseWidth();
}
