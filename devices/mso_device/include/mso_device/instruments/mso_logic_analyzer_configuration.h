#pragma once

// The configuration side of a logic-analyzer smart cable: the numbered queue
// of probe configurations with the applied one, the conversions of a channel
// setting to FPGA values, and the application of a configuration to the
// FPGA's smart-cable registers and to the cable.
//
// Owned and driven by the cable's instrument: Configure pushes on the queue
// from any thread, and the instrument's configuration task takes the newest
// entry and applies it (inside the device core's interface lock for the
// hardware, under the instrument's simulation mutex for a simulation).

#include "mso_device/board/component/mso_fpga.h"
#include "mso_device/instruments/mso_logic_analyzer_data.h"
#include "mso_device/instruments/mso_logic_analyzer_device_interface.h"
#include "mso_device/records/digital_probe_configuration.h"
#include "mso_device/records/mso_instrument_info.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace Varnel {

// The FPGA initial holdoff of the smart-cable channels after a configuration:
// the longer one when a differential probe's thresholds changed.
inline constexpr double kSmartCableHoldoffSeconds = 0.002;
inline constexpr double kSmartCableThresholdChangeHoldoffSeconds = 0.01;

// A minimum pulse width in samples at `sampleRate`: a sample count keeps its
// low 32 bits; picoseconds convert toward zero, saturated at 2^32 - 1.
[[nodiscard]] uint32_t PulseWidthSamples(const PulseWidth& width, double sampleRate);
// The FPGA glitch filter length of a pulse width: the sample count rounded
// down to a multiple of 10 and clamped to 5..250000.
[[nodiscard]] uint32_t SmartCablePulseWidth(const PulseWidth& width, double sampleRate);
// `volts` clamped to [minimum, maximum]; a change logs the warning
// "Requested LASC voltage out of range: {}, clamping to {}".
[[nodiscard]] double ClampSmartCableThreshold(double volts, double minimum, double maximum);
// mEnable of each logical channel.
[[nodiscard]] std::array<bool, kSmartCableChannelCount> ChannelEnables(const ProbeConfiguration& configuration);

// The newest queued configuration, numbered from 1, and the configuration
// last applied with its id. The instrument is caught up when the last id is
// the applied id. Thread-safe; lock order: pending mutex, then applied mutex.
class ProbeConfigurationQueue {
public:
    struct Entry {
        uint64_t mId = 0;
        ProbeConfiguration mConfiguration;
    };

    // `initial` is pending under id 0 (never taken); nothing is applied.
    explicit ProbeConfigurationQueue(ProbeConfiguration initial);

    // Replaces the pending configuration and returns its new id.
    uint64_t Push(ProbeConfiguration configuration);
    [[nodiscard]] ProbeConfiguration GetPending() const;
    [[nodiscard]] uint64_t GetLastId() const;

    // The newest configuration when it has not been applied; when caught
    // up, runs `whenCaughtUp` under the pending mutex (so that a concurrent
    // Push waits for it) and returns none. `whenCaughtUp` must not call back.
    [[nodiscard]] std::optional<Entry> TakeNext(const std::function<void()>& whenCaughtUp);

    void SetApplied(uint64_t id, ProbeConfiguration configuration);
    // Gives up on what is queued: the applied id becomes the last id, the
    // applied configuration stays.
    void SkipToLatest();
    [[nodiscard]] std::optional<Entry> GetApplied() const;
    [[nodiscard]] uint64_t GetAppliedId() const;

private:
    // Guards mLastId and mPending.
    mutable std::mutex mPendingMutex;
    uint64_t mLastId = 0;
    ProbeConfiguration mPending;
    // Guards mAppliedId and mApplied.
    mutable std::mutex mAppliedMutex;
    uint64_t mAppliedId = 0;
    std::optional<ProbeConfiguration> mApplied;
};

// What the hardware application needs to know about the cable.
struct SmartCableHardwareTarget {
    uint8_t mPort = 0;  // 0 to 4
    SmartCableOrientation mOrientation = SmartCableOrientation::CC1;
    double mSampleRate = 0.0;  // the pod's smart-cable sample rate
    double mMinThresholdVoltage = 0.0;
    double mMaxThresholdVoltage = 0.0;
    uint32_t mCableVariant = 0;  // the cable record's board revision
};

// Applies configuration `id` to the port's FPGA registers and to the cable:
// the port's channels off, the configuration id, each enabled channel's
// pattern generator and glitch filter at its hardware position, the cable
// threshold (only when it changed from the applied configuration) and the
// holdoff, then records the configuration as applied in `queue` and enables
// the port's channels. An applied configuration of the other kind counts as
// a changed threshold. A DeviceError on the way is handled by
// SmartCableConfigurationFailed and its record returned; the port's channels
// then stay off.
[[nodiscard]] std::optional<MsoInstrumentError> ApplyProbeConfigurationToHardware(
    MsoFpga& fpga, MsoLogicAnalyzerDeviceInterface& cable, const SmartCableHardwareTarget& target,
    ProbeConfigurationQueue& queue, uint64_t id, const ProbeConfiguration& configuration);

// A configuration that could not be applied: logs "Received error while
// attempting to update LA cable settings", gives up on the queue's entries
// and returns {Unknown, "Error while updating configuration: {reason}"}.
[[nodiscard]] MsoInstrumentError SmartCableConfigurationFailed(ProbeConfigurationQueue& queue,
                                                               std::string_view reason);

} // namespace Varnel
