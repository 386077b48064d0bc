#pragma once

// MsoDevice: the driver object of one mixed-signal oscilloscope, real (over a
// UsbDevice) or simulated. The devices manager owns it through a shared
// pointer to GenericDevice; clients reach it through device handles and the
// device list.
//
// Construction runs the start-up checks (metadata, connection history,
// calibration, firmware version, assert log) and leaves the device waiting
// for wall power; Initialize posts the bring-up to the device's mailbox. All
// device-side work runs on that mailbox, one message at a time, on a worker
// of the general executor ("TaskWorker"); any thread may post.
//
// Two state layers move together under the device-state mutex of
// GenericDevice: the DeviceState clients see and the MsoErrorState:
//   construction          DSInitializing            MsoBringup
//   end of start-up       DSInitializing "Waiting for wall power"
//                                                   MsoWaitingForWallPower
//   firmware too old      DSInitializing "Firmware update required. ..."
//                                                   MsoFirmwareUpdateRequired
//   bring-up running      DSInitializing 0.3 .. 1.0 MsoBringup
//   bring-up finished     DSReady                   MsoReady
//   any failure           DSError <text>            MsoStateError
// The error state is final: the first error wins and stays.
//
// Locks, in this order: mInterfaceLock (fair, not recursive), then the
// device-state mutex; mInstrumentsMutex is never held with either.
// HandleDeviceError takes them one after another and is never called with
// mInterfaceLock held.

#include "mso_device/board/mso_calibration_profile.h"
#include "mso_device/board/mso_device_constants.h"
#include "mso_device/board/mso_device_errors.h"
#include "mso_device/board/mso_device_interface.h"
#include "mso_device/board/mso_device_metadata.h"
#include "mso_device/board/mso_device_signal_offsets.h"
#include "mso_device/board/mso_firmware_records.h"
#include "mso_device/device/mso_dc_calibration_store.h"
#include "mso_device/device/mso_device_state.h"
#include "mso_device/device/mso_stream_intake.h"
#include "mso_device/instruments/mso_instrument_device.h"
#include "mso_device/records/mso_instrument_info.h"

#include "base_device/generic_device.h"
#include "devices_manager/device_driver_factory.h"
#include "devices_manager/simulation_device_config.h"
#include "graph_data/callback_provider.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/mailbox.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_handle.h"
#include "usb_device/usb_device.h"
#include "varnel_base/fair_mutex.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/ring_buffer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace Varnel {

class MsoInstrument;

// One disconnection of a device: steady-clock nanoseconds.
struct PreviousMsoConnection {
    int64_t disconnectTime = 0;
    std::optional<int64_t> criticalTemperatureTime;
};

using MsoConnectionRing = RingBuffer<PreviousMsoConnection, 60>;

VARNEL_REFLECTED_ENUM(MsoRejectionReason, int32_t,
                      None = 0,
                      ResetLoop = 1,
                      CriticalTemperature = 2);

// Newest to oldest: a critical temperature less than 300 s before `nowNs`
// gives CriticalTemperature; else 10 or more disconnections less than 60 s
// before `nowNs` give ResetLoop; else None.
[[nodiscard]] MsoRejectionReason GetRejectionReason(const MsoConnectionRing& connections, int64_t nowNs);

// The FPGA time origin from the wall clock read before the timestamp reset
// (100-ns ticks since 1970) and the steady clock around the reset (ns): the
// reset is taken to land a quarter of the way through the write, so the
// origin is t0 + quarter / 100 ticks, truncated. Returns the origin in
// 100-ns ticks and the quarter in ns.
struct FpgaTimeOrigin {
    int64_t mOriginTicks = 0;
    int64_t mQuarterNs = 0;
};
[[nodiscard]] FpgaTimeOrigin ComputeFpgaTimeOrigin(int64_t wallTicksBefore, int64_t steadyBeforeNs,
                                                   int64_t steadyAfterNs);
// The GraphTime of a count of 100-ns ticks since 1970.
[[nodiscard]] Graph::GraphTime GraphTimeFromTicks(int64_t ticks);

// The process's record of MSO disconnections, by device serial. Each call
// holds the history's mutex while it works. Any thread.
class MsoConnectionHistory {
public:
    static void AddConnection(const std::string& serial, const PreviousMsoConnection& connection);
    // Runs `visit` on the serial's ring (empty for a serial never seen),
    // with the mutex held.
    static void VisitConnections(const std::string& serial, const std::function<void(const MsoConnectionRing&)>& visit);
    static void Clear();
};

// The connection handler the devices manager calls for an enumerated MSO
// (hot-plug thread): a device in its boot loader (fewer than two endpoints)
// is given the program's firmware; a device left initialized by an earlier
// connection is hard-reset; both answer DeviceReenumerationExpected.
// Otherwise a new MsoDevice. Exceptions of the device pass to the caller.
[[nodiscard]] DeviceConnectionResult HandleUsbDeviceConnectionForMsoDevice(DependencyInjector injector,
                                                                           std::shared_ptr<UsbDevice> usbDevice);

class MsoDevice : public GenericDevice, public MsoInstrumentDevice {
public:
    // --- Mailbox messages ---------------------------------------------------
    // One record of the interrupt stream (little-endian): level (u8),
    // firmware thread (u8), event (u16; 0xFFFF is a log line), parameter
    // (u32; a log line's text length), then the payload.
    struct FirmwareInterruptMessage {
        uint16_t event = 0;
        uint8_t level = 0;
        uint8_t firmwareThread = 0;
        uint32_t parameter = 0;
        std::vector<uint8_t> payload;
    };
    struct InitializeMessage {};
    struct PollForInstrumentsMessage {};
    struct HeartbeatMessage {};
    struct PollWallPowerMessage {};
    struct InstrumentErrorEventMessage {
        uint8_t instrumentId = 0;
        MsoInstrumentError error;
    };
    // Posted waiting; the handler writes the new instrument's id to *result,
    // or the text of a refusal (std::runtime_error) to *failure, which the
    // waiting caller throws again on its own thread.
    struct AddFakeInstrumentMessage {
        uint8_t port = 0;
        MsoInstrumentType type = MsoInstrumentType::DigitalProbe;
        uint8_t* result = nullptr;
        std::optional<std::string>* failure = nullptr;
    };
    // Posted waiting; a refusal as above.
    struct RemoveFakeInstrumentMessage {
        uint8_t instrumentId = 0;
        std::optional<std::string>* failure = nullptr;
    };
    struct StateMessage {
        MsoErrorState::MsoStateError error;
    };
    struct StartFirmwareUpdateMessage {};
    using Message = std::variant<FirmwareInterruptMessage, InitializeMessage, PollForInstrumentsMessage,
                                 HeartbeatMessage, PollWallPowerMessage, InstrumentErrorEventMessage,
                                 AddFakeInstrumentMessage, RemoveFakeInstrumentMessage, StateMessage,
                                 StartFirmwareUpdateMessage>;

    using InstrumentCallbacks = Graph::Detail::CallbackProviderImplementation<std::function<void(uint8_t)>>;

    // One consistent copy, taken under the device-state mutex.
    struct HealthStatus {
        MsoHealth mHealth;
        MsoErrorState mMsoState;
        DeviceState mDeviceState;
    };

    static constexpr std::size_t kInstrumentPortCount = 6;
    static constexpr uint64_t kRealDeviceNumberBeforeMetadata = 1200;
    static constexpr MsoFirmwareVersion kRequiredFirmwareVersion{1, 0, 54};
    static constexpr uint32_t kWallPowerPollThreshold = 3;
    static constexpr uint32_t kHeartbeatDetectionTimeoutMs = 20000;
    static constexpr uint32_t kAsyncToken = 1234567890;

    // The record of one interrupt transfer. Throws SerializationError "Read:
    // Reached end of data, position={}, size={}" for fewer than 8 bytes.
    [[nodiscard]] static FirmwareInterruptMessage ParseFirmwareInterruptMessage(const Buffer& buffer);

    // Real device. Throws what start-up throws (see SharedCtor in the source),
    // and VarnelException "Unable to obtain desired interface" without a
    // task-executor provider.
    MsoDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice);
    // Simulated device of the configuration's pod, numbered by `deviceId`.
    MsoDevice(DependencyInjector injector, DeviceId deviceId, SimulationDeviceConfig::Mso config);
    // Cancels the tasks (waiting for running bodies), stops the streams and
    // releases the instruments.
    ~MsoDevice() override;

    // Posts InitializeMessage; no wait.
    void Initialize() override;
    // Resets every attached instrument, in port order.
    void ResetToDefault() override;
    [[nodiscard]] bool IsSimulation() const override;
    // The devices manager's disconnection hook: records the disconnection in
    // the connection history of the device's serial.
    void RecordConnection() override;
    [[nodiscard]] DeviceId GetDeviceId() const override;

    // Copies without a lock: set during construction or bring-up only.
    [[nodiscard]] std::optional<MsoDeviceConstants> GetDeviceConstants() const override { return mDeviceConstants; }
    [[nodiscard]] std::optional<MsoDeviceMetadata> GetDeviceMetadata() const { return mDeviceMetadata; }
    [[nodiscard]] std::optional<MsoAfeMetadata> GetAfeMetadata() const { return mAfeMetadata; }
    [[nodiscard]] Version GetFirmwareVersion() const { return mFirmwareVersion; }
    // Only after bring-up (assertion "mSignalOffsets.has_value()").
    [[nodiscard]] MsoDeviceSignalOffsets GetSignalOffsets() const override;
    // The wall-clock time of FPGA tick 0 (zero before bring-up).
    [[nodiscard]] Graph::GraphTime GetFpgaTimeOrigin() const { return mFpgaTimeOrigin; }
    [[nodiscard]] Graph::GraphTime GetTimeOfTimestampZero() const override { return mFpgaTimeOrigin; }
    // The origin plus ticks / mClockRateHz.
    [[nodiscard]] Graph::GraphTime FpgaTicksToGraphTime(uint64_t ticks) const;
    [[nodiscard]] Graph::GraphTime TimestampToGraphTime(uint64_t ticks) const { return FpgaTicksToGraphTime(ticks); }
    // Empty for a time before the origin.
    [[nodiscard]] std::optional<uint64_t> GraphTimeToFpgaTicks(const Graph::GraphTime& time) const;
    [[nodiscard]] std::optional<uint64_t> GraphTimeToTimestamp(const Graph::GraphTime& time) const override
    {
        return GraphTimeToFpgaTicks(time);
    }

    // Under mInstrumentsMutex: the instrument whose id is `instrumentId`, or
    // empty.
    [[nodiscard]] std::shared_ptr<MsoInstrument> GetInstrument(uint8_t instrumentId) const;
    [[nodiscard]] std::array<std::optional<MsoInstrumentInfo>, kInstrumentPortCount> GetInstruments() const;
    // Stream statistics: -1 / 0 / 0.0 for a stream that does not run.
    [[nodiscard]] MsoStreamStatistics GetStats() const;
    [[nodiscard]] HealthStatus GetHealthStatus() const;
    [[nodiscard]] MsoDcCalibrationState GetDcCalibrationState() const;
    // The DC calibration store's store and clear for this device's serial and
    // channel count (effective at the next connection); they throw what the
    // store throws ("No MSO DC calibration offsets were provided", "MSO
    // device serial is empty", ...). Any thread.
    void StoreMsoDcCalibrationOffsets(const std::vector<MsoDcCalibrationOffset>& offsets);
    void ClearMsoDcCalibrationOffsets();
    // A USB device is held and it is slower than SuperSpeed.
    [[nodiscard]] bool HasUsb2Connection() const;
    // Posts StartFirmwareUpdateMessage; no wait.
    void StartFirmwareUpdate();

    // A simulated logic-analyzer instrument of `type` (DigitalProbe or
    // DiffDigitalProbe) on instrument port 1 to 5; returns its id. Waits for
    // the mailbox (not to be called on it). Throws std::invalid_argument
    // "fake instruments only supported on instrument indexes >= 1." or
    // "Unknown or unsupported fake device type" before posting, and what
    // attaching throws: "Instrument index is already occupied", or "Cannot
    // add an instrument, MsoDevice is in error state.". On a real device the
    // instrument carries the cable version 0.0.0 and so its refusal.
    uint8_t AddFakeInstrument(uint8_t port, MsoInstrumentType type);
    // Detaches the instrument of that id (not a port number); throws
    // "Tried to remove instrument that does not exist". Waits as above.
    void RemoveFakeInstrument(uint8_t instrumentId);

    // Runs `fn` under mInterfaceLock. In DSError throws DeviceError "Cannot
    // use interface, MsoDevice is in error state." without calling it. A
    // DeviceError from `fn` is logged, posted as a StateMessage and rethrown;
    // other exceptions pass unchanged. Must not be nested.
    void WithInterface(const std::function<void(MsoDeviceInterface&)>& fn) override;
    // The same without the error handling: exceptions of `fn` pass unchanged.
    void WithInterfaceUnguarded(const std::function<void(MsoDeviceInterface&)>& fn) override;
    // Mailbox thread only (assertion). Enters the error state unless an error
    // is already there; then tells every instrument (ReportError, kind
    // MsoDeviceError) and, on a real device, asks the firmware to assert
    // (a failure there is logged).
    void HandleDeviceError(MsoErrorState::MsoStateError error, std::string_view message);

    // Fired on the mailbox thread with the instrument's id.
    [[nodiscard]] const std::shared_ptr<InstrumentCallbacks>& GetInstrumentAddedCallbacks() const
    {
        return mInstrumentAddedCallbacks;
    }
    [[nodiscard]] const std::shared_ptr<InstrumentCallbacks>& GetInstrumentRemovedCallbacks() const
    {
        return mInstrumentRemovedCallbacks;
    }
    [[nodiscard]] const std::shared_ptr<InstrumentCallbacks>& GetInstrumentErrorCallbacks() const
    {
        return mInstrumentErrorCallbacks;
    }

    // Clears the connection history of every serial.
    static void ResetConnectionHistory();

private:
    // Lets the device tests post what the periodic tasks and streams post.
    friend class MsoDeviceTestAccess;

    struct InstrumentPort {
        MsoInstrumentInfo info;
        std::shared_ptr<MsoInstrument> instrument;
        Graph::RegistrationHandle errorRegistration;
        Tasks::TaskHandle simulationTask;
    };

    // Common start-up, the last step of both constructors.
    void SharedCtor();
    void ReadRealMetadata();
    void BuildSimulatedMetadata();
    [[nodiscard]] MsoCalibrationProfile LoadCalibration();
    void CreateOscilloscope(const MsoCalibrationProfile& calibration);
    // False when the policy stopped start-up.
    [[nodiscard]] bool ApplyFirmwareVersionPolicy();
    // False when start-up stopped.
    [[nodiscard]] bool ReportAssertLog();
    void CreatePeriodicTasks();
    // Sets both state layers; DSError whatever the state, the others only
    // while DSInitializing.
    void SetError(MsoErrorState::MsoStateError error, std::string message);
    void SetInitializing(MsoErrorState::MsoStateInitializing state, double progress,
                         std::optional<std::string> message);

    void Post(Message message);
    void HandleMailbox(Message& message);
    void Dispatch(Message& message);
    void Mailbox_Initialize();
    [[nodiscard]] bool Mailbox_Initialize_PostWallPowerDetected(const InitializationProgressCallback& progress);
    void InitializeSimulation();
    void StartInterruptStreams();
    void MeasureFpgaTimeOrigin(bool switchAdcTimestamp);
    [[nodiscard]] std::optional<uint16_t> ReadAdcTimestampOffset();
    void ApplyWaitingForWallPower();
    void ApplyProgress(bool complete, double progress);
    void ApplyReady();
    void OnReadStreamError(UsbDevice::ReadStreamError error, std::string_view text,
                           MsoErrorState::MsoStateError state);
    // Stops the bulk stream (joining it when blocking) and cancels the
    // processing task, waiting for a running pass unless called from it.
    void StopBulkStream(bool blockUntilStopped);

    // Stream intake. The three handlers run on their streams' threads;
    // ProcessStreamData is the body of "MsoProcessUsbData". None throws.
    void HandleStreamData(Buffer buffer);
    void ProcessStreamData(Tasks::TaskHandle& task);
    // Posts firmware events to the mailbox, logs firmware log lines.
    void HandleInterruptData(Buffer buffer);
    // Logs the firmware's text messages.
    void HandleAsyncData(Buffer buffer);

    // Power, heartbeat, firmware events, instrument errors and the firmware
    // upgrade: mailbox thread only. Device I/O under mInterfaceLock, which
    // is released before HandleDeviceError.
    void Mailbox_HandleMessage(const FirmwareInterruptMessage& message);
    void Mailbox_HandleMessage(const PollWallPowerMessage& message);
    void Mailbox_HandleMessage(const HeartbeatMessage& message);
    void Mailbox_HandleMessage(const InstrumentErrorEventMessage& message);
    void Mailbox_HandleMessage(const StartFirmwareUpdateMessage& message);
    // True while the MSO state is MsoWaitingForWallPower (mailbox thread).
    [[nodiscard]] bool IsWaitingForWallPower() const;

    // Instrument ports, mailbox thread only (assertion). Attaching throws
    // std::runtime_error "Invalid instrument index" (port outside 1 to 5)
    // or "Instrument index is already occupied", and returns none, attaching
    // nothing, while the device is in its error state. The observers run
    // after the table was changed, without its lock.
    [[nodiscard]] std::optional<uint8_t> AddInstrumentInternal(uint8_t index, uint32_t plugCount,
                                                               std::shared_ptr<MsoInstrument> instrument);
    // Ports 1 to 5 only; throws "Tried to remove instrument that does not
    // exist".
    void RemoveInstrumentInternal(uint8_t instrumentId);
    // Real devices: attaches and detaches logic-analyzer instruments after
    // the firmware's smart-cable state; an unreadable state does nothing.
    void PollForInstruments();
    void Mailbox_AddFakeInstrument(const AddFakeInstrumentMessage& message);
    void Mailbox_RemoveFakeInstrument(const RemoveFakeInstrumentMessage& message);

    std::shared_ptr<InstrumentCallbacks> mInstrumentAddedCallbacks;
    std::shared_ptr<InstrumentCallbacks> mInstrumentRemovedCallbacks;
    std::shared_ptr<InstrumentCallbacks> mInstrumentErrorCallbacks;
    Tasks::TaskHandle mProcessUsbDataTask;
    DependencyInjector mDependencyInjector;
    std::shared_ptr<Tasks::TaskExecutor> mTaskExecutor;
    Mailbox<Message> mMailbox;
    Tasks::TaskHandle mHeartbeatTask;
    Tasks::TaskHandle mPollWallPowerTask;
    // Guarded by the device-state mutex (written only inside UseState).
    MsoErrorState mMsoState;
    MsoHealth mMsoHealth;
    mutable std::mutex mInstrumentsMutex;  // guards mInstruments
    std::array<std::optional<InstrumentPort>, kInstrumentPortCount> mInstruments;
    std::shared_ptr<UsbDevice> mUsbDevice;
    FairMutex mInterfaceLock;  // serializes every use of mInterface
    MsoDeviceInterface mInterface;
    std::optional<MsoDeviceMetadata> mDeviceMetadata;
    std::optional<MsoAfeMetadata> mAfeMetadata;
    std::optional<MsoDeviceConstants> mDeviceConstants;
    Version mFirmwareVersion;
    MsoDcCalibrationStore mDcCalibration;
    mutable std::mutex mStreamIdsMutex;  // guards the three stream ids
    std::optional<unsigned long long> mBulkReadStream;
    std::optional<unsigned long long> mInterruptReadStream;
    std::optional<unsigned long long> mAsyncReadStream;
    UsbEndpoint mBulkEndpoint;
    UsbEndpoint mInterruptEndpoint;
    std::optional<UsbEndpoint> mAsyncEndpoint;
    MsoStreamIntake mIntake;
    // Consecutive wall-power polls that found power; mailbox thread only.
    uint32_t mWallPowerPollCount = 0;
    DeviceId mDeviceId;
    Graph::GraphTime mFpgaTimeOrigin;
    std::optional<MsoDeviceSignalOffsets> mSignalOffsets;
    std::optional<std::chrono::steady_clock::time_point> mLastCriticalTemperatureTime;
    std::optional<MsoPodPartNumber> mPodPartNumberOverride;
    std::optional<std::string> mCalibrationPath;
    bool mRequireExactFirmwareVersion = false;
    bool mIgnoreFirmwareVersion = false;
    bool mRequireFirmwareInFlash = false;
    bool mAllowUnityCalibration = false;
    bool mIgnoreWallPowerInterrupt = false;
    bool mDisableInterruptEndpoint = false;
    bool mDisableAsyncEndpoint = false;
    SimulationDeviceConfig::Mso mSimulationConfig;
};

} // namespace Varnel
