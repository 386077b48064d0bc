/*
 * Runs one MSO device, real over USB or simulated, from construction to teardown, and keeps a
 * history of earlier connections by serial that outlives the device objects. Initialization,
 * firmware updates and errors from guarded interface calls are posted to a mailbox, while
 * accessors read shared data under separate locks for the hardware interface, the instrument
 * table, the stream ids and the device state. The first device error wins: HandleDeviceError marks
 * the instruments, publishes the error state, stops the bulk stream and then reports to the
 * instruments.
 */
#include "mso_device/device/mso_device.h"

#include "mso_device/instruments/mso_instrument.h"

#include "task_executor/task_executor_provider.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <utility>

namespace Varnel {

namespace {

struct ConnectionHistoryStore {
    std::mutex mMutex;  // guards mRings
    std::unordered_map<std::string, MsoConnectionRing> mRings;
};

ConnectionHistoryStore& History()
{
    // Built on first use and shared by the whole process, so the rings are still there when the
    // same serial connects again through a new MsoDevice.
    static ConnectionHistoryStore store;
    return store;
}

// Both windows are in nanoseconds: 60 s for counting disconnects and 300 s for a critical
// temperature.
constexpr int64_t kResetLoopWindowNs = 60'000'000'000;
constexpr int64_t kCriticalTemperatureWindowNs = 300'000'000'000;
constexpr std::size_t kResetLoopCount = 10;

// Steady clock values have no meaning as wall time, so the time given to GetRejectionReason must
// come from the same clock as the recorded ones.
int64_t SteadyNanoseconds(std::chrono::steady_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

} // namespace

// A critical temperature returns at once, while the disconnect count is judged after the whole
// ring is read, so temperature takes precedence. Ten disconnects in the last 60 s give ResetLoop
// and nine give None, but a critical temperature 200 s ago gives CriticalTemperature in both
// cases. An age of exactly 60 s or 300 s is already outside its window.
MsoRejectionReason GetRejectionReason(const MsoConnectionRing& connections, int64_t nowNs)
{
    std::size_t recent = 0;
    for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
        if (nowNs - it->disconnectTime < kResetLoopWindowNs) {
            ++recent;
        }
        if (it->criticalTemperatureTime && nowNs - *it->criticalTemperatureTime < kCriticalTemperatureWindowNs) {
            return MsoRejectionReason::CriticalTemperature;
        }
    }
    return recent >= kResetLoopCount ? MsoRejectionReason::ResetLoop : MsoRejectionReason::None;
}

void MsoConnectionHistory::AddConnection(const std::string& serial, const PreviousMsoConnection& connection)
{
    auto& history = History();
    std::lock_guard lock(history.mMutex);
    history.mRings[serial].Push(connection);
}

// The visitor runs with the history mutex held, so it must not call back into
// MsoConnectionHistory, which would lock the same mutex again. A serial without history gets an
// empty ring here, so the visitor is called for it too.
void MsoConnectionHistory::VisitConnections(const std::string& serial,
                                            const std::function<void(const MsoConnectionRing&)>& visit)
{
    auto& history = History();
    std::lock_guard lock(history.mMutex);
    visit(history.mRings[serial]);
}

void MsoConnectionHistory::Clear()
{
    auto& history = History();
    std::lock_guard lock(history.mMutex);
    history.mRings.clear();
}

// The parameters are moved away early in the list, so later initializers read the members instead:
// the executor comes from mDependencyInjector and the interface from mUsbDevice. The class must
// declare those members first.
MsoDevice::MsoDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usbDevice)
    : mInstrumentAddedCallbacks(std::make_shared<InstrumentCallbacks>()),
      mInstrumentRemovedCallbacks(std::make_shared<InstrumentCallbacks>()),
      mInstrumentErrorCallbacks(std::make_shared<InstrumentCallbacks>()),
      mDependencyInjector(std::move(injector)),
      mTaskExecutor(mDependencyInjector.Get<Graph::TaskExecutorProvider>()->GetGeneralExecutor()),
      mMailbox(*mTaskExecutor, [this](Message message) { HandleMailbox(message); }),
      mMsoState{MsoErrorState::MsoStateInitializing{MsoErrorState::MsoBringup{}}},
      mUsbDevice(std::move(usbDevice)),
      mInterface(mUsbDevice.get()),
      mDcCalibration(mDependencyInjector),
      mDeviceId{kRealDeviceNumberBeforeMetadata, DeviceType::Mso}
{
    SharedCtor();
}

// mUsbDevice stays null here, which is what IsSimulation tests and what makes the stream code skip
// its USB calls.
MsoDevice::MsoDevice(DependencyInjector injector, DeviceId deviceId, SimulationDeviceConfig::Mso config)
    : mInstrumentAddedCallbacks(std::make_shared<InstrumentCallbacks>()),
      mInstrumentRemovedCallbacks(std::make_shared<InstrumentCallbacks>()),
      mInstrumentErrorCallbacks(std::make_shared<InstrumentCallbacks>()),
      mDependencyInjector(std::move(injector)),
      mTaskExecutor(mDependencyInjector.Get<Graph::TaskExecutorProvider>()->GetGeneralExecutor()),
      mMailbox(*mTaskExecutor, [this](Message message) { HandleMailbox(message); }),
      mMsoState{MsoErrorState::MsoStateInitializing{MsoErrorState::MsoBringup{}}},
      mInterface(nullptr),
      mDcCalibration(mDependencyInjector),
      mDeviceId(deviceId),
      mSimulationConfig(config)
{
    SharedCtor();
}

MsoDevice::~MsoDevice()
{
    VARNEL_LOG_DEBUG(Loggers::mso, "Destroying MsoDevice");
    // Sources of new work end first: the timed tasks, then the mailbox, whose handler captures
    // this. Only then are the streams and instruments that the handlers use taken apart.
    mHeartbeatTask.CancelTask();
    mPollWallPowerTask.CancelTask();
    mMailbox.Stop();
    mProcessUsbDataTask.CancelTask();
    StopBulkStream(true);

    std::optional<unsigned long long> interruptStream;
    std::optional<unsigned long long> asyncStream;
    {
        std::lock_guard lock(mStreamIdsMutex);
        // The ids are taken out under the lock and the streams stopped after it is released, so
        // GetStats is not held up by a blocking stop and no longer finds the ids.
        interruptStream = std::exchange(mInterruptReadStream, std::nullopt);
        asyncStream = std::exchange(mAsyncReadStream, std::nullopt);
    }
    VARNEL_LOG_INFO(Loggers::mso, "Stopping Interrupt Read Stream");
    if (interruptStream && mUsbDevice) {
        mUsbDevice->StopBulkReadStream(*interruptStream, true);
    }
    VARNEL_LOG_INFO(Loggers::mso, "Stopping Async Read Stream");
    if (asyncStream && mUsbDevice) {
        mUsbDevice->StopBulkReadStream(*asyncStream, true);
    }

    // The simulation tasks are cancelled outside the lock: a running
    // Simulate may read the instrument table.
    std::array<std::optional<InstrumentPort>, kInstrumentPortCount> ports;
    {
        std::lock_guard lock(mInstrumentsMutex);
        ports.swap(mInstruments);
    }
    // An instrument a capture still holds outlives the device: its own work,
    // which reads the device, ends here.
    for (auto& port : ports) {
        if (port) {
            port->simulationTask.CancelTask();
            // Dropped before the background work ends, so an error raised while it winds down is
            // not delivered through this registration to a device being destroyed.
            port->errorRegistration.Reset();
            if (port->instrument) {
                port->instrument->EndBackgroundWork();
                port->instrument.reset();
            }
        }
    }
}

// A blocking stop forgets the stream id; a non-blocking one keeps it. After HandleDeviceError has
// asked for a stop without waiting, the destructor can therefore still find the stream and wait
// for it.
void MsoDevice::StopBulkStream(bool blockUntilStopped)
{
    VARNEL_LOG_INFO(Loggers::mso, "Stopping Bulk Read Stream");
    std::optional<unsigned long long> stream;
    {
        std::lock_guard lock(mStreamIdsMutex);
        stream = mBulkReadStream;
        if (blockUntilStopped) {
            mBulkReadStream.reset();
        }
    }
    if (!stream || !mUsbDevice) {
        return;
    }
    mUsbDevice->StopBulkReadStream(*stream, blockUntilStopped);
    // Cancelled after the stop request. The early return above skips this, which is why the
    // destructor also cancels the task itself.
    mProcessUsbDataTask.CancelTask();
}

void MsoDevice::Post(Message message)
{
    // The dispatcher keeps every exception of the handlers inside the
    // mailbox, so nothing needs a completion.
    mMailbox.Post(std::move(message));
}

void MsoDevice::Initialize()
{
    Post(InitializeMessage{});
}

void MsoDevice::StartFirmwareUpdate()
{
    Post(StartFirmwareUpdateMessage{});
}

void MsoDevice::ResetToDefault()
{
    VARNEL_LOG_INFO(Loggers::mso, "Resetting MsoDevice to default configuration");
    std::lock_guard lock(mInstrumentsMutex);
    for (auto& port : mInstruments) {
        if (port) {
            port->instrument->ResetToDefault();
        }
    }
}

bool MsoDevice::IsSimulation() const
{
    return !mUsbDevice;
}

// Takes the current time as the disconnect time, so it has to be called when the connection ends.
// A critical temperature is included if a heartbeat saw one and no later heartbeat judged the
// temperature Good.
void MsoDevice::RecordConnection()
{
    PreviousMsoConnection connection;
    connection.disconnectTime = SteadyNanoseconds(std::chrono::steady_clock::now());
    if (mLastCriticalTemperatureTime) {
        connection.criticalTemperatureTime = SteadyNanoseconds(*mLastCriticalTemperatureTime);
    }
    MsoConnectionHistory::AddConnection(mDeviceMetadata ? mDeviceMetadata->mSerial : std::string(), connection);
}

void MsoDevice::ResetConnectionHistory()
{
    VARNEL_LOG_INFO(Loggers::mso, "Reset device connection history");
    MsoConnectionHistory::Clear();
}

DeviceId MsoDevice::GetDeviceId() const
{
    return mDeviceId;
}

MsoDeviceSignalOffsets MsoDevice::GetSignalOffsets() const
{
    // The offsets must have been set before anyone asks for them.
    VARNEL_ASSERT(mSignalOffsets.has_value());
    return *mSignalOffsets;
}

// At a clock rate of 100 MHz, 250,000,000 ticks lie 2.5 s after the origin. The device constants
// must be known by then, here and in the reverse conversion.
Graph::GraphTime MsoDevice::FpgaTicksToGraphTime(uint64_t ticks) const
{
    return mFpgaTimeOrigin + static_cast<double>(ticks) / mDeviceConstants->mClockRateHz;
}

std::optional<uint64_t> MsoDevice::GraphTimeToFpgaTicks(const Graph::GraphTime& time) const
{
    const double seconds = time - mFpgaTimeOrigin;
    // A time before the origin has no tick count, and casting a negative double to an unsigned
    // integer is undefined.
    if (seconds < 0.0) {
        return std::nullopt;
    }
    // The cast drops the fraction: 15 ns at 100 MHz is 1.5 ticks and gives 1.
    return static_cast<uint64_t>(mDeviceConstants->mClockRateHz * seconds);
}

std::shared_ptr<MsoInstrument> MsoDevice::GetInstrument(uint8_t instrumentId) const
{
    std::lock_guard lock(mInstrumentsMutex);
    for (const auto& port : mInstruments) {
        if (port && port->info.mId == instrumentId) {
            // The shared pointer lets the caller go on using the instrument after the lock is
            // released, even if the port is emptied meanwhile.
            return port->instrument;
        }
    }
    return nullptr;
}

std::array<std::optional<MsoInstrumentInfo>, MsoDevice::kInstrumentPortCount> MsoDevice::GetInstruments() const
{
    std::array<std::optional<MsoInstrumentInfo>, kInstrumentPortCount> infos;
    std::lock_guard lock(mInstrumentsMutex);
    for (std::size_t i = 0; i < kInstrumentPortCount; ++i) {
        if (mInstruments[i]) {
            infos[i] = mInstruments[i]->info;
        }
    }
    return infos;
}

MsoStreamStatistics MsoDevice::GetStats() const
{
    MsoStreamStatistics stats;
    // -1 means that no statistics were available, as in a simulation or before a stream starts,
    // and differs from a stream that has received 0 transfers.
    stats.mTransfersReceived = -1;
    stats.mInterruptTransfersReceived = -1;
    std::optional<unsigned long long> bulk;
    std::optional<unsigned long long> interrupt;
    {
        std::lock_guard lock(mStreamIdsMutex);
        bulk = mBulkReadStream;
        interrupt = mInterruptReadStream;
    }
    if (mUsbDevice && bulk) {
        if (const auto statistics = mUsbDevice->GetReadStreamStatistics(*bulk)) {
            stats.mTransfersReceived = static_cast<int64_t>(statistics->transfersCompleted);
            stats.mBytesReceived = static_cast<int64_t>(statistics->bytesReceived);
            stats.mSecondsBlockedWaitingForUsbBuffer = statistics->waitSeconds;
        }
    }
    if (mUsbDevice && interrupt) {
        if (const auto statistics = mUsbDevice->GetReadStreamStatistics(*interrupt)) {
            stats.mInterruptTransfersReceived = static_cast<int64_t>(statistics->transfersCompleted);
        }
    }
    stats.mPacketsReceived = static_cast<int64_t>(mIntake.PacketsReceived());
    stats.mGpifTimeoutPacketsReceived = static_cast<int64_t>(mIntake.GpifTimeoutPacketsReceived());
    return stats;
}

MsoDevice::HealthStatus MsoDevice::GetHealthStatus() const
{
    HealthStatus status;
    // UseState is the only way to the device-state mutex; a const_cast keeps
    // the copy consistent without a state change.
    const_cast<MsoDevice*>(this)->UseState([&](DeviceState state) -> std::optional<DeviceState> {
        // HandleDeviceError changes mMsoState inside UseState as well, so the copy cannot pair a
        // new error with the device state from before it.
        status.mHealth = mMsoHealth;
        status.mMsoState = mMsoState;
        status.mDeviceState = std::move(state);
        return std::nullopt;
    });
    return status;
}

MsoDcCalibrationState MsoDevice::GetDcCalibrationState() const
{
    return mDcCalibration.GetDcCalibrationState();
}

void MsoDevice::StoreMsoDcCalibrationOffsets(const std::vector<MsoDcCalibrationOffset>& offsets)
{
    const int channelCount = mDeviceConstants ? static_cast<int>(mDeviceConstants->mAnalogChannelCount) : 0;
    mDcCalibration.StoreMsoDcCalibrationOffsets(offsets, mDeviceMetadata ? mDeviceMetadata->mSerial : std::string(),
                                                channelCount);
}

void MsoDevice::ClearMsoDcCalibrationOffsets()
{
    mDcCalibration.ClearMsoDcCalibrationOffsets(mDeviceMetadata ? mDeviceMetadata->mSerial : std::string());
}

bool MsoDevice::HasUsb2Connection() const
{
    return mUsbDevice && mUsbDevice->GetUsbConnectionSpeed() != UsbConnectionSpeed::USB_SUPER_SPEED;
}

// Gives fn the hardware interface under the interface lock, so its calls are not interleaved with
// those of the heartbeat. A DeviceError from fn reaches the caller and also puts the device into
// its error state.
void MsoDevice::WithInterface(const std::function<void(MsoDeviceInterface&)>& fn)
{
    std::unique_lock lock(mInterfaceLock);
    // Tested after the lock is obtained, so an error published while this thread was waiting is
    // still noticed.
    if (std::holds_alternative<DSError>(GetDeviceState())) {
        lock.unlock();
        throw DeviceError("Cannot use interface, MsoDevice is in error state.");
    }
    try {
        fn(mInterface);
    } catch (const DeviceError& error) {
        lock.unlock();
        VARNEL_LOG_ERROR(Loggers::mso, "Device error: {}\n{}", error.message(), error.trace().ToString());
        // Posted because HandleDeviceError may run only on the mailbox thread. The caller can thus
        // see the exception before the device state shows the error.
        Post(StateMessage{MsoStateErrorFromException(error)});
        throw;
    }
}

// Has the same lock and state check as WithInterface, but a DeviceError from fn leaves the device
// state alone; the caller has to decide what it means.
void MsoDevice::WithInterfaceUnguarded(const std::function<void(MsoDeviceInterface&)>& fn)
{
    std::unique_lock lock(mInterfaceLock);
    if (std::holds_alternative<DSError>(GetDeviceState())) {
        lock.unlock();
        throw DeviceError("Cannot use interface, MsoDevice is in error state.");
    }
    fn(mInterface);
}

void MsoDevice::HandleDeviceError(MsoErrorState::MsoStateError error, std::string_view message)
{
    VARNEL_ASSERT(mMailbox.IsOnMailboxThread());
    // Returning here keeps a second error from replacing the one already stored in the
    // instruments.
    if (std::holds_alternative<DSError>(GetDeviceState())) {
        VARNEL_LOG_WARN(Loggers::mso, "Previous error already exists for MsoDevice");
        return;
    }
    const MsoInstrumentError deviceError{MsoInstrumentErrorType::MsoDeviceError, ""};
    {
        // Before the error state is published: whoever learns of it through
        // the state callbacks finds the instruments carrying it too. Outside
        // UseState, so that this lock is never taken under the state lock.
        std::lock_guard lock(mInstrumentsMutex);
        for (auto& port : mInstruments) {
            if (port) {
                port->info.mError = deviceError;
            }
        }
    }
    // Tells the code after UseState whether this call made the transition. The state is tested
    // again inside, where test and change are one step, so the shutdown below runs once.
    bool entered = false;
    UseState([&](const DeviceState& state) -> std::optional<DeviceState> {
        if (std::holds_alternative<DSError>(state)) {
            VARNEL_LOG_WARN(Loggers::mso, "Previous error already exists for MsoDevice");
            return std::nullopt;
        }
        VARNEL_LOG_ERROR(Loggers::mso, "Device error: {}", message);
        mMsoState.mValue = error;
        entered = true;
        return DSError{std::string(message)};
    });
    if (!entered) {
        return;
    }

    StopBulkStream(false);
    {
        std::lock_guard lock(mInstrumentsMutex);
        for (auto& port : mInstruments) {
            if (port) {
                // ReportError marks the instrument failed, stops its work
                // (HandleError) and tells its error callbacks; the device's
                // own callback ignores this kind.
                port->instrument->ReportError(deviceError);
            }
        }
    }
    if (!IsSimulation()) {
        // Best effort: the error state is already set, and a device that
        // cannot take the command has nothing more to tell.
        try {
            // Takes the lock directly because WithInterface would refuse: the device is already in
            // DSError at this point.
            std::lock_guard lock(mInterfaceLock);
            mInterface.ForceFirmwareAssert();
        } catch (const DeviceError& failure) {
            VARNEL_LOG_WARN(Loggers::mso, "Failed to force a firmware assert: {}", failure.message());
        }
    }
}

} // namespace Varnel
