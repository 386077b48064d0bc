/*
 * Applies logic analyzer probe configurations to the FPGA and the cable, and tracks which one is
 * pending and which is applied. Push stores the newest configuration under a new id, and TakeNext
 * hands it out while that id differs from the applied one. ApplyProbeConfigurationToHardware then
 * writes it and records it as applied, or skips ahead in the queue on a device error. A push
 * replaces the pending configuration, so intermediate ones may never reach the hardware. Pending
 * and applied state have separate mutexes; where both are held, the pending one is taken first.
 */
#include "mso_device/instruments/mso_logic_analyzer_configuration.h"

#include "varnel_base/varnel_log.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>

namespace Varnel {

namespace {

// The result follows the configuration's own channel order, unlike the `enabled` array in
// ApplyChannels.
template <typename Channels>
std::array<bool, kSmartCableChannelCount> EnablesOf(const Channels& channels)
{
    std::array<bool, kSmartCableChannelCount> enabled{};
    for (std::size_t i = 0; i < enabled.size(); ++i) {
        enabled[i] = channels[i].mEnable;
    }
    return enabled;
}

// Writes the enabled channels of either kind and fills `enabled` by
// hardware position.
template <typename Channels>
void ApplyChannels(MsoFpga& fpga, const SmartCableHardwareTarget& target, const Channels& channels,
                   std::array<bool, kSmartCableChannelCount>& enabled)
{
    for (uint8_t i = 0; i < kSmartCableChannelCount; ++i) {
        const auto& channel = channels[i];
        const uint8_t position = SmartCableHardwarePosition(target.mOrientation, i);
        enabled[position] = channel.mEnable;
        // A disabled channel only records false at its position; its other hardware settings are
        // left as they were.
        if (!channel.mEnable) {
            continue;
        }
        const uint32_t pulseWidth = SmartCablePulseWidth(channel.mMinimumPulseWidth, target.mSampleRate);
        const bool patternGenerator = channel.mInternalPatternGeneratorConfiguration.has_value();
        if (patternGenerator) {
            fpga.SetSmartCableDigitalTestPattern(target.mPort, i, *channel.mInternalPatternGeneratorConfiguration);
        }
        // Also called with false, so a generator left on by an earlier configuration is switched
        // off.
        fpga.SetPatternGeneratorEnabled(target.mPort, i, patternGenerator);
        VARNEL_LOG_INFO(Loggers::device, "Updating LA ch {}, invert={} glitch={} pattern_gen_enabled={}", position,
                        channel.mInvert, pulseWidth, patternGenerator);
        fpga.SetSmartCableDigitalConfiguration(target.mPort, position,
                                               DigitalChannelConfiguration{channel.mInvert, pulseWidth});
    }
}

void ApplyThresholds(MsoFpga& fpga, MsoLogicAnalyzerDeviceInterface& cable, const SmartCableHardwareTarget& target,
                     const DigitalProbeConfiguration& configuration, const std::optional<ProbeConfiguration>& applied)
{
    // Null when nothing was applied yet or when the last probe was of the other kind; both cases
    // force a threshold write.
    const auto* previous = applied ? std::get_if<DigitalProbeConfiguration>(&*applied) : nullptr;
    // Compares the requested voltages, before clamping, so an unchanged request skips the DAC
    // write.
    if (previous == nullptr || previous->mThresholdVoltage != configuration.mThresholdVoltage) {
        const double volts = ClampSmartCableThreshold(configuration.mThresholdVoltage, target.mMinThresholdVoltage,
                                                      target.mMaxThresholdVoltage);
        cable.DigitalProbe_SetDacVoltage(target.mCableVariant, volts);
        (void)cable.ReadRegister(MsoSmartCableRegisters::kThreshold);  // read back; the value is not used
    }
    fpga.SetDigitalSmartCableInitialHoldoffSeconds(kSmartCableHoldoffSeconds);
}

// The selectors of all channels go out in one call, so a change in one channel's threshold or
// hysteresis resends the whole set. The initial holdoff is set on both paths, with a different
// constant when the thresholds were rewritten.
void ApplyThresholds(MsoFpga& fpga, MsoLogicAnalyzerDeviceInterface& cable, const SmartCableHardwareTarget&,
                     const DiffDigitalProbeConfiguration& configuration,
                     const std::optional<ProbeConfiguration>& applied)
{
    const auto* previous = applied ? std::get_if<DiffDigitalProbeConfiguration>(&*applied) : nullptr;
    bool changed = previous == nullptr;
    std::array<DiffDigitalProbeSelectors, kSmartCableChannelCount> selectors{};
    for (std::size_t i = 0; i < selectors.size(); ++i) {
        const auto& channel = configuration.mChannelConfigurations[i];
        selectors[i] = {channel.mHysteresis, channel.mThreshold};
        if (previous != nullptr) {
            const auto& before = previous->mChannelConfigurations[i];
            changed = changed || before.mThreshold != channel.mThreshold || before.mHysteresis != channel.mHysteresis;
        }
    }
    if (!changed) {
        fpga.SetDigitalSmartCableInitialHoldoffSeconds(kSmartCableHoldoffSeconds);
        return;
    }
    cable.DiffDigitalProbe_SetConfiguration(selectors);
    (void)cable.ReadRegister(MsoSmartCableRegisters::kThreshold);  // read back; the value is not used
    fpga.SetDigitalSmartCableInitialHoldoffSeconds(kSmartCableThresholdChangeHoldoffSeconds);
}

} // namespace

// Converts a width to a sample count. Picoseconds are scaled by the sample rate and rounded down:
// 7000 ps at 500 million samples per second is 3.5, giving 3.
uint32_t PulseWidthSamples(const PulseWidth& width, double sampleRate)
{
    if (const auto* samples = std::get_if<PulseWidth_Samples>(&width)) {
        return static_cast<uint32_t>(static_cast<uint64_t>(samples->mSamples));
    }
    const double count =
        std::trunc(static_cast<double>(std::get<PulseWidth_Picoseconds>(width).mPicoseconds) / 1e12 * sampleRate);
    constexpr double kMax = std::numeric_limits<uint32_t>::max();
    // The range is checked before the cast because converting an out-of-range double to uint32_t
    // is undefined. Large counts saturate, while negative or NaN counts become 0.
    return count >= kMax ? std::numeric_limits<uint32_t>::max() : count > 0.0 ? static_cast<uint32_t>(count) : 0;
}

uint32_t SmartCablePulseWidth(const PulseWidth& width, double sampleRate)
{
    return QuantizeGlitchFilterLength(PulseWidthSamples(width, sampleRate));
}

// Requires `minimum` not to exceed `maximum`, as std::clamp does. With limits 0 and 5, a request
// for 6 logs a warning and returns 5.
double ClampSmartCableThreshold(double volts, double minimum, double maximum)
{
    const double clamped = std::clamp(volts, minimum, maximum);
    if (clamped != volts) {
        VARNEL_LOG_WARN(Loggers::device, "Requested LASC voltage out of range: {}, clamping to {}", volts, clamped);
    }
    return clamped;
}

std::array<bool, kSmartCableChannelCount> ChannelEnables(const ProbeConfiguration& configuration)
{
    return std::visit([](const auto& probe) { return EnablesOf(probe.mChannelConfigurations); }, configuration);
}

ProbeConfigurationQueue::ProbeConfigurationQueue(ProbeConfiguration initial)
    : mPending(std::move(initial))
{
}

// Replaces whatever is pending. If the last id was 4, two quick pushes return 5 and 6, and a later
// TakeNext yields only 6.
uint64_t ProbeConfigurationQueue::Push(ProbeConfiguration configuration)
{
    std::lock_guard lock(mPendingMutex);
    mPending = std::move(configuration);
    return ++mLastId;
}

ProbeConfiguration ProbeConfigurationQueue::GetPending() const
{
    std::lock_guard lock(mPendingMutex);
    return mPending;
}

uint64_t ProbeConfigurationQueue::GetLastId() const
{
    std::lock_guard lock(mPendingMutex);
    return mLastId;
}

// Returns the newest configuration without marking it applied, so it is returned again until
// SetApplied or SkipToLatest moves the applied id.
std::optional<ProbeConfigurationQueue::Entry> ProbeConfigurationQueue::TakeNext(
    const std::function<void()>& whenCaughtUp)
{
    std::lock_guard lock(mPendingMutex);
    if (mLastId == GetAppliedId()) {
        // Runs with mPendingMutex held, so no Push can slip in between the comparison and the
        // callback. The callback must therefore not call Push, GetPending or GetLastId on this
        // queue.
        whenCaughtUp();
        return std::nullopt;
    }
    return Entry{mLastId, mPending};
}

void ProbeConfigurationQueue::SetApplied(uint64_t id, ProbeConfiguration configuration)
{
    // Id and configuration change under one lock, so GetApplied cannot pair the new id with the
    // old configuration during this update.
    std::lock_guard lock(mAppliedMutex);
    mAppliedId = id;
    mApplied = std::move(configuration);
}

// Moves only the applied id, so TakeNext reports caught up until another Push. Configurations
// pushed before the id is read here are skipped too.
void ProbeConfigurationQueue::SkipToLatest()
{
    // Read before taking mAppliedMutex, so the two locks are not nested in the reverse of
    // TakeNext's order.
    const uint64_t last = GetLastId();
    std::lock_guard lock(mAppliedMutex);
    mAppliedId = last;
}

std::optional<ProbeConfigurationQueue::Entry> ProbeConfigurationQueue::GetApplied() const
{
    std::lock_guard lock(mAppliedMutex);
    if (!mApplied) {
        return std::nullopt;
    }
    return Entry{mAppliedId, *mApplied};
}

uint64_t ProbeConfigurationQueue::GetAppliedId() const
{
    std::lock_guard lock(mAppliedMutex);
    return mAppliedId;
}

std::optional<MsoInstrumentError> ApplyProbeConfigurationToHardware(MsoFpga& fpga,
                                                                    MsoLogicAnalyzerDeviceInterface& cable,
                                                                    const SmartCableHardwareTarget& target,
                                                                    ProbeConfigurationQueue& queue, uint64_t id,
                                                                    const ProbeConfiguration& configuration)
{
    try {
        // Fetched before SetApplied overwrites it, since ApplyThresholds needs the earlier
        // configuration to detect changes.
        const auto applied = queue.GetApplied();
        const std::optional<ProbeConfiguration> previous =
            applied ? std::optional<ProbeConfiguration>(applied->mConfiguration) : std::nullopt;
        // All channels are off while settings change and are enabled again only as the last step.
        // If a DeviceError interrupts the sequence, that last step is not reached.
        fpga.SetEnabledSmartCableDigitalChannels(target.mPort, {false, false, false, false});
        VARNEL_LOG_INFO(Loggers::device, "Setting smart cable configuration id port={} id={}", target.mPort, id);
        fpga.SetSmartCableConfigurationId(target.mPort, static_cast<uint32_t>(id));
        std::array<bool, kSmartCableChannelCount> enabled{};
        std::visit(
            [&](const auto& probe) {
                ApplyChannels(fpga, target, probe.mChannelConfigurations, enabled);
                ApplyThresholds(fpga, cable, target, probe, previous);
            },
            configuration);
        // Recorded before the channels are enabled, so GetApplied already returns this
        // configuration when they start.
        queue.SetApplied(id, configuration);
        fpga.SetEnabledSmartCableDigitalChannels(target.mPort, enabled);
    } catch (const DeviceError& error) {
        return SmartCableConfigurationFailed(queue, error.message());
    }
    return std::nullopt;
}

// Skips the queue forward so the failed configuration is not retried. The error is only returned,
// so passing it on is up to the caller.
MsoInstrumentError SmartCableConfigurationFailed(ProbeConfigurationQueue& queue, std::string_view reason)
{
    VARNEL_LOG_ERROR(Loggers::device, "Received error while attempting to update LA cable settings");
    queue.SkipToLatest();
    return {MsoInstrumentErrorType::Unknown, fmt::format("Error while updating configuration: {}", reason)};
}

} // namespace Varnel
