#include "async_serial/async_serial_analyzer.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* kSimulationText = "Async Serial simulation\r\n";

} // namespace

AsyncSerialAnalyzer::AsyncSerialAnalyzer()
{
    SetAnalyzerSettings(&mSettings);
}

AsyncSerialAnalyzer::~AsyncSerialAnalyzer()
{
    // The results announce their end to the host before the settings they
    // refer to go away.
    mResults.reset();
}

std::string AsyncSerialAnalyzer::GetAnalyzerName() const
{
    return kAsyncSerialName;
}

uint32_t AsyncSerialAnalyzer::GetMinimumSampleRateHz()
{
    return mSettings.mBitRate * 4;
}

void AsyncSerialAnalyzer::SetupResults()
{
    mResults = std::make_unique<AsyncSerialResults>(mSettings);
    SetAnalyzerResults(mResults.get());
    mResults->AddChannelBubblesWillAppearOn(mSettings.mInputChannel);
}

void AsyncSerialAnalyzer::WorkerThread()
{
    if (!mResults) {
        SetupResults();
    }
    const uint32_t sampleRate = GetSampleRate();
    if (sampleRate == 0 || mSettings.mBitRate == 0) {
        return;
    }
    const double samplesPerBit = static_cast<double>(sampleRate) / mSettings.mBitRate;
    const uint32_t bits = mSettings.mBitsPerFrame;
    const BitState idle = mSettings.mInverted ? BitState::Low : BitState::High;
    const Channel& channel = mSettings.mInputChannel;
    AnalyzerChannelData* serial = GetAnalyzerChannelData(channel);

    const auto offset = [&](double bitTimes) { return static_cast<uint64_t>(std::llround(bitTimes * samplesPerBit)); };

    if (serial->GetBitState() != idle) {
        serial->AdvanceToNextEdge();
    }
    for (;;) {
        // At idle: the next edge may begin a start bit. It does only when the
        // line is still away from idle at the start bit's middle; otherwise
        // the edge was a glitch, the line is back at idle, and the next edge
        // is looked at instead.
        serial->AdvanceToNextEdge();
        const uint64_t start = serial->GetSampleNumber();
        serial->AdvanceToAbsPosition(start + offset(0.5));
        if (serial->GetBitState() == idle) {
            CheckIfThreadShouldExit();
            continue;
        }

        uint64_t value = 0;
        for (uint32_t bit = 0; bit < bits; ++bit) {
            const uint64_t middle = start + offset(1.5 + bit);
            serial->AdvanceToAbsPosition(middle);
            // The idle level is a 1 (so an inverted line's low is a 1).
            if (serial->GetBitState() == idle) {
                value |= uint64_t{1} << bit;
            }
            mResults->AddMarker(middle, MarkerType::Dot, channel);
        }

        const uint64_t stopMiddle = start + offset(1.5 + bits);
        serial->AdvanceToAbsPosition(stopMiddle);
        const bool framingError = serial->GetBitState() != idle;
        if (framingError) {
            mResults->AddMarker(stopMiddle, MarkerType::ErrorX, channel);
        }

        Frame frame;
        frame.mStartingSampleInclusive = static_cast<int64_t>(start);
        frame.mEndingSampleInclusive = static_cast<int64_t>(start + offset(2.0 + bits)) - 1;
        frame.mData1 = value;
        frame.mFlags = framingError ? static_cast<uint8_t>(kFramingErrorFlag | kDisplayAsErrorFlag) : 0;
        mResults->AddFrame(frame);
        mResults->CommitResults();
        ReportProgress(static_cast<uint64_t>(frame.mEndingSampleInclusive));

        if (framingError) {
            // Wait for the line to return to idle before looking for the
            // next start bit.
            serial->AdvanceToNextEdge();
        }
        CheckIfThreadShouldExit();
    }
}

uint32_t AsyncSerialAnalyzer::GenerateSimulationData(uint64_t minimumSampleIndex, uint32_t deviceSampleRate,
                                                     SimulationChannelDescriptor** simulationChannels)
{
    if (simulationChannels == nullptr || deviceSampleRate == 0 || mSettings.mBitRate == 0) {
        return 0;
    }
    const BitState idle = mSettings.mInverted ? BitState::Low : BitState::High;
    if (mSimulation.GetSampleRate() != deviceSampleRate) {
        mSimulation = SimulationChannelDescriptor();
        mSimulation.SetChannel(mSettings.mInputChannel);
        mSimulation.SetSampleRate(deviceSampleRate);
        mSimulation.SetInitialBitState(idle);
        mSimulationTextIndex = 0;
    }
    const uint32_t samplesPerBit = std::max<uint32_t>(1, deviceSampleRate / mSettings.mBitRate);
    const std::string text = kSimulationText;
    while (mSimulation.GetCurrentSampleNumber() < minimumSampleIndex) {
        const uint64_t character = static_cast<uint8_t>(text[mSimulationTextIndex]);
        mSimulationTextIndex = (mSimulationTextIndex + 1) % text.size();
        mSimulation.Advance(samplesPerBit * 2);  // idle gap between characters
        mSimulation.TransitionIfNeeded(Invert(idle));  // start bit
        mSimulation.Advance(samplesPerBit);
        for (uint32_t bit = 0; bit < mSettings.mBitsPerFrame; ++bit) {
            const bool one = ((character >> bit) & 1) != 0;
            mSimulation.TransitionIfNeeded(one ? idle : Invert(idle));
            mSimulation.Advance(samplesPerBit);
        }
        mSimulation.TransitionIfNeeded(idle);  // stop bit
        mSimulation.Advance(samplesPerBit);
    }
    *simulationChannels = &mSimulation;
    return 1;
}
