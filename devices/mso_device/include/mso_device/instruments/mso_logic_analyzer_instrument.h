#pragma once

// The instrument of a logic-analyzer smart cable (single-ended or
// differential digital probe, four channels) on one smart-cable port of an
// MSO. The device builds one per port on which it finds such a cable, hands
// it the port's stream packets and, on a simulated device, steps its
// simulation.
//
// Construction identifies the cable on a real device (version check, the
// identity record from the cable's flash, the port's LED colour) and queues
// the default configuration. A refused or unreadable cable leaves a
// constructed instrument in the failed state with its error stored; the
// device attaches it all the same.
//
// Configuration pipeline: Configure numbers a configuration (first id 1) and
// wakes the repeating task "Task (ScopeProcessPending)" on the default task
// executor, which applies the newest one to the FPGA and the cable (inside
// the device's interface lock) or, on a simulated device, to the simulated
// streams. A DeviceError on the way fails the instrument; later
// configurations still get ids but are never applied.
//
// Data: HandleData turns each digital packet into a message of the pending
// batch, FlushPendingData delivers the batch to the data callbacks (both on
// the device's stream-processing thread); Simulate delivers a square wave for
// every enabled channel at once.
//
// Locks: the configuration queue's own pair (pending, then applied) and the
// simulation mutex; Simulate holds the simulation mutex while it reads the
// applied configuration, nothing takes them the other way round. The
// decoder's state is touched by the stream-processing thread only. Data
// callbacks run under the callback registry's lock and must not configure or
// simulate this instrument.

#include "mso_device/board/mso_device_constants.h"
#include "mso_device/board/mso_device_errors.h"
#include "mso_device/board/mso_device_metadata.h"
#include "mso_device/instruments/mso_instrument.h"
#include "mso_device/instruments/mso_instrument_device.h"
#include "mso_device/instruments/mso_logic_analyzer_configuration.h"
#include "mso_device/instruments/mso_logic_analyzer_data.h"
#include "mso_device/instruments/mso_logic_analyzer_device_interface.h"
#include "mso_device/records/digital_probe_configuration.h"
#include "mso_device/records/mso_instrument_info.h"
#include "mso_device/records/vector_mso_digital_message.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_handle.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Varnel {

namespace MsoConstants {
inline constexpr uint8_t MaxSmartCablePortCount = 5;
} // namespace MsoConstants

// The cable the device found on a port.
struct SmartCableMetadata {
    uint8_t mPortNumber = 0;  // firmware smart-cable port, 0 to 4
    SmartCableOrientation mOrientation = SmartCableOrientation::CC1;
    SmartCableType mType = SmartCableType::DigitalProbe;
    MsoFirmwareVersion mVersion;  // 0.0.0 for a fake cable

    friend bool operator==(const SmartCableMetadata&, const SmartCableMetadata&) = default;
};

class MsoLogicAnalyzerInstrument : public MsoInstrument {
public:
    using DataCallback = std::function<void(std::shared_ptr<Graph::VectorMsoDigitalMessage>)>;

    // Set to any value: a real cable on port 2 is refused as unsupported.
    static constexpr const char* kForceUnsupportedOnPort2 = "VARNEL_MSO_FORCE_UNSUPPORTED_SMART_CABLE_ON_PORT_2";

    // `device` must outlive the instrument and hold its constants
    // (std::bad_optional_access otherwise); a missing task-executor provider
    // throws VarnelException "Unable to obtain desired interface". The port
    // must be below 5 and the cable type one of the two probes (assertions).
    MsoLogicAnalyzerInstrument(DependencyInjector injector, MsoInstrumentDevice* device, SmartCableMetadata metadata);
    // Cancels the configuration task (waiting for a running step).
    ~MsoLogicAnalyzerInstrument() override;

    // Queues `configuration` and returns its id. The alternative must match
    // the cable (assertion; callers check the instrument type). Any thread.
    uint64_t Configure(ProbeConfiguration configuration);
    // The newest queued configuration, applied or not.
    [[nodiscard]] ProbeConfiguration GetConfiguration() const;
    // The configuration last applied (or given up on) with its id; none
    // until the first one was applied.
    [[nodiscard]] std::optional<ProbeConfigurationQueue::Entry> GetAppliedConfiguration() const;
    [[nodiscard]] uint64_t GetAppliedConfigurationId() const;

    // Throws std::runtime_error "Cannot register a nullptr function" for an
    // empty callback.
    [[nodiscard]] Graph::RegistrationHandle RegisterDataCallback(DataCallback callback);
    // Runs `function` on the cable under the device's interface lock. A
    // DeviceError fails the instrument ({Unknown, "unknown"}) and is not
    // passed on.
    void WithHardwareInterface(const std::function<void(MsoLogicAnalyzerDeviceInterface&)>& function);

    [[nodiscard]] const SmartCableMetadata& GetMetadata() const { return mMetadata; }
    // Read from the cable at construction; none on a simulated device or
    // when the cable was refused.
    [[nodiscard]] const std::optional<MsoLaSmartCableMetadata>& GetCableMetadata() const { return mCableMetadata; }

    [[nodiscard]] MsoInstrumentType GetType() const override;
    // Delivers the samples each enabled simulated channel has due now, at
    // most two seconds' worth per channel and call, in slices of at most
    // MsoSimulation::kSliceSeconds, each slice to every channel in one batch;
    // gives way between slices to a thread waiting for the simulation
    // (HoldSimulation, a configuration, a reset). A stream more than
    // MsoSimulation::kLagLogSeconds behind the clock (the time the step
    // began plus the steady time it has taken), before a slice or after the
    // last, is logged, once a configuration.
    void Simulate() override;
    // Holds the simulation: a running step gives way at its next slice, and
    // no step runs until the lock is released.
    [[nodiscard]] std::unique_lock<std::mutex> HoldSimulation();
    // The last step before a capture stops: the samples due at `until`, at
    // most a second of a channel that lags, starting no slice it expects to
    // end after `budget` of the steady clock (MsoSimulation::
    // LastStepDeadline; the first slice is expected to take as long as the
    // last whole slice of a step under the configuration applied, and is
    // always started when there was none), and whatever the time, at least
    // up to `atLeast` (no further than `until`). Then no step produces
    // anything until the next configuration is applied. The time every
    // enabled simulated channel has reached; none when none runs. REQUIRES:
    // `held` from HoldSimulation.
    std::optional<Graph::GraphTime> SimulateLastStep(Graph::GraphTime until, MsoSimulation::SteadyDuration budget,
                                                     const std::unique_lock<std::mutex>& held,
                                                     std::optional<Graph::GraphTime> atLeast = std::nullopt);
    // Replaces the steady clock that times the slices and bounds the last
    // step (tests).
    void SetSteadyClock(MsoSimulation::SteadyClock clock);
    // Queues the default configuration of the cable's kind and stops every
    // simulated stream.
    void ResetToDefault() override;
    // Never throws: an undecodable packet fails the instrument ({Unknown,
    // "Error while deserializing digital data: ..."}); the packets the
    // decoder drops leave it healthy. Nothing once failed.
    void HandleData(MsoDataHeader header, SharedSpanList data) override;
    [[nodiscard]] MsoInstrumentDataSources GetDataSources() override;
    void FlushPendingData() override;
    // Cancels its configuration task (and waits for a run in progress).
    void EndBackgroundWork() override;

protected:
    // Logs and disables the configuration task.
    void HandleError() override;

private:
    using DataCallbacks = Graph::Detail::CallbackProviderImplementation<DataCallback>;

    // The steps of construction that touch the cable; false when the
    // instrument failed on the way.
    [[nodiscard]] bool IdentifyCable();
    [[nodiscard]] bool SetLedColor();
    void ProcessPendingConfiguration(Tasks::TaskHandle& handle);
    void ApplyToSimulation(const ProbeConfiguration& configuration);
    // Simulate up to `now`, at most `mostSeconds` of samples per channel, in
    // slices, ending early when `done` says so before one (it is given the
    // time every enabled channel has reached so far); the time every
    // enabled channel has reached after it. REQUIRES: mSimulationMutex held.
    std::optional<Graph::GraphTime> SimulateUpTo(
        Graph::GraphTime now, double mostSeconds, const std::function<bool(std::optional<Graph::GraphTime>)>& done);
    [[nodiscard]] SmartCableHardwareTarget HardwareTarget() const;

    std::shared_ptr<DataCallbacks> mDataCallbacks;
    MsoInstrumentDevice* mDevice;
    MsoDeviceConstants mDeviceConstants;
    SmartCableMetadata mMetadata;
    // Written during construction only.
    std::optional<MsoLaSmartCableMetadata> mCableMetadata;
    ProbeConfigurationQueue mQueue;
    Tasks::TaskHandle mConfigurationTask;
    // Stream-processing thread only.
    MsoDigitalStreamDecoder mDecoder;
    MsoInstrumentDataSources mDataSources;
    // Guards mSimulation, mSteadyClock, mSliceTook, mLagLogged and mPaused.
    SteppedSimulationMutex mSimulationMutex;
    MsoDigitalSimulation mSimulation;
    MsoSimulation::SteadyClock mSteadyClock;
    // How long the last whole slice under the configuration applied took;
    // none before the first: the last step before a stop starts no slice it
    // expects to end after its time.
    std::optional<MsoSimulation::SteadyDuration> mSliceTook;
    // A channel behind the clock has been logged since the last
    // configuration.
    bool mLagLogged = false;
    // Set by the last step before a stop, cleared by the next configuration
    // applied and by a reset.
    bool mPaused = false;
};

} // namespace Varnel
