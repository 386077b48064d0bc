// The MSO device's mailbox: the dispatcher and initialization (wall power,
// link power management, the read streams, bring-up, time origin, ready).

#include "mso_device/device/mso_device.h"

#include "mso_device/instruments/mso_instrument.h"
#include "mso_device/instruments/mso_oscilloscope_instrument.h"

#include "analytics_event/analytics_event.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

namespace Varnel {

namespace {

// Messages are handled one at a time on the mailbox thread: HandleMailbox calls Dispatch, which
// picks the handler by message type, and an exception that nobody waits for becomes a device error
// state. Mailbox_Initialize starts the interrupt and async streams, checks wall power, brings up
// the board, starts the bulk stream and marks the device ready. Without wall power it stops in the
// waiting state, from which a later InitializeMessage can try again. In simulation the hardware
// steps are replaced by a repeating task that drives the oscilloscope. The hardware path holds
// mInterfaceLock from its first command until it succeeds or fails.
constexpr int64_t kSimulationPeriodMicroseconds = 100'000;
constexpr uint32_t kFirstHeartbeatTimeoutMs = 60000;
constexpr uint64_t kStreamMemoryLimit = 1'048'576;
constexpr uint32_t kAsyncTransferSize = 4096;
constexpr uint32_t kBulkTransferSize = 131'072;
// At 131,072 bytes a transfer, this limit allows 8192 full transfers to be queued.
constexpr uint64_t kBulkMemoryLimit = 1'073'741'824;
constexpr uint8_t kFirstAsyncPatch = 40;

// Inherits the call operators of all the lambdas passed in, so that std::visit can choose among
// them by ordinary overload resolution.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// The steady clock is not moved by changes to the system time, which makes it fit for measuring
// intervals. Its absolute value has no relation to the time of day.
int64_t SteadyNowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// 100-ns ticks of the wall clock since 1970, the clock GraphTime::Now reads.
int64_t SystemNowTicks()
{
    // Going through nanoseconds gives the same unit whatever the native period of system_clock is.
    // One second comes out as 10,000,000 ticks.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           100;
}

const char* MessageName(const MsoDevice::Message& message)
{
    // The names must stand in the same order as the alternatives of the Message variant, because
    // index() is used directly. A new alternative needs its name at the matching position, or the
    // lookup returns the wrong name or reads past the array.
    static constexpr const char* kNames[] = {
        "FirmwareInterruptMessage", "InitializeMessage",   "PollForInstrumentsMessage",   "HeartbeatMessage",
        "PollWallPowerMessage",     "InstrumentErrorEventMessage", "AddFakeInstrumentMessage",
        "RemoveFakeInstrumentMessage", "StateMessage",     "StartFirmwareUpdateMessage"};
    return kNames[message.index()];
}

} // namespace

// The origin is placed a quarter of the way into the interval between the two steady readings. If
// they are 8000 ns apart, the quarter is 2000 ns and 2000 / 100 = 20 ticks are added to the wall
// time. Both divisions drop the remainder.
FpgaTimeOrigin ComputeFpgaTimeOrigin(int64_t wallTicksBefore, int64_t steadyBeforeNs, int64_t steadyAfterNs)
{
    const int64_t quarter = (steadyAfterNs - steadyBeforeNs) / 4;
    return {wallTicksBefore + quarter / 100, quarter};
}

Graph::GraphTime GraphTimeFromTicks(int64_t ticks)
{
    // There are 10,000 ticks in a millisecond, so the quotient is whole milliseconds and the
    // remainder a fraction of one. 12,345,678 ticks become 1234 ms and 0.5678. Only the small
    // remainder passes through a double, which keeps the precision that a large tick count would
    // lose.
    return Graph::GraphTime(ticks / 10000, static_cast<double>(ticks % 10000) / 10000.0);
}

void MsoDevice::HandleMailbox(Message& message)
{
    VARNEL_ASSERT(mMailbox.IsOnMailboxThread());
    // Only these two are posted by a waiting caller, which receives the
    // exception through its future.
    const bool posterWaits = std::holds_alternative<AddFakeInstrumentMessage>(message) ||
                             std::holds_alternative<RemoveFakeInstrumentMessage>(message);
    // There is no catch on this path: an exception has to leave this method to reach the waiting
    // caller.
    if (posterWaits) {
        Dispatch(message);
        return;
    }
    // The text is copied out of the handlers so that the log and the change of state happen once,
    // after the catch blocks, for both kinds of exception.
    std::string failure;
    try {
        Dispatch(message);
        return;
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown exception";
    }
    VARNEL_LOG_ERROR(Loggers::mso, "Unhandled error in the MSO mailbox ({}): {}", MessageName(message), failure);
    // HandleDeviceError may throw as well. Such a std::exception is only logged, because there is
    // no further state to fall back to.
    try {
        HandleDeviceError({MsoErrorState::MsoUnknownError{}}, failure);
    } catch (const std::exception& error) {
        VARNEL_LOG_ERROR(Loggers::mso, "Failed to enter the error state: {}", error.what());
    }
}

void MsoDevice::Dispatch(Message& message)
{
    // The generic lambda at the end takes the message types that have no lambda of their own and
    // passes them to the matching Mailbox_HandleMessage overload. An exact non-template match wins
    // over it, so the order of the lambdas does not matter.
    std::visit(Overloaded{
                   [this](InitializeMessage&) { Mailbox_Initialize(); },
                   [this](StateMessage& state) { HandleDeviceError(state.error, ""); },
                   [this](PollForInstrumentsMessage&) { PollForInstruments(); },
                   [this](AddFakeInstrumentMessage& add) { Mailbox_AddFakeInstrument(add); },
                   [this](RemoveFakeInstrumentMessage& remove) { Mailbox_RemoveFakeInstrument(remove); },
                   [this](auto& other) { Mailbox_HandleMessage(other); },
               },
               message);
}

void MsoDevice::ApplyWaitingForWallPower()
{
    SetInitializing({MsoErrorState::MsoWaitingForWallPower{}}, 0.0, "Waiting for wall power");
}

void MsoDevice::ApplyProgress(bool complete, double progress)
{
    // A completed step shows as 1.0 even if the progress passed with it is lower, such as 0.9.
    SetInitializing({MsoErrorState::MsoBringup{}}, complete ? 1.0 : progress, std::nullopt);
}

void MsoDevice::ApplyReady()
{
    // Ready can be entered only from initializing. If the device has moved to another state in the
    // meantime, returning nullopt leaves that state alone and the heartbeat stays off.
    UseState([&](const DeviceState& state) -> std::optional<DeviceState> {
        if (!std::holds_alternative<DSInitializing>(state)) {
            return std::nullopt;
        }
        // The detailed MSO state is set in the same callback that returns DSReady, so the two
        // change together.
        mMsoState.mValue = MsoErrorState::MsoStateReady{MsoErrorState::MsoReady{}};
        if (!IsSimulation()) {
            mHeartbeatTask.EnableTask();
        }
        return DSReady{};
    });
}

void MsoDevice::Mailbox_Initialize()
{
    VARNEL_ASSERT(mMailbox.IsOnMailboxThread());
    VARNEL_LOG_INFO(Loggers::mso, "Initializing MSO");
    // The callback only decides whether to go on. The slow hardware work follows after UseState
    // has returned.
    bool proceed = false;
    UseState([&](const DeviceState& state) -> std::optional<DeviceState> {
        if (!std::holds_alternative<DSInitializing>(state)) {
            VARNEL_LOG_WARN(Loggers::mso, "Attempting to initialize, but device is no longer initializing");
            return std::nullopt;
        }
        // Both the general and the detailed state must agree. Once bring-up has started the
        // detailed state is no longer waiting for wall power, so a repeated InitializeMessage ends
        // here and does not start a second bring-up.
        const auto* initializing = std::get_if<MsoErrorState::MsoStateInitializing>(&mMsoState.mValue);
        if (initializing == nullptr ||
            !std::holds_alternative<MsoErrorState::MsoWaitingForWallPower>(initializing->mValue)) {
            VARNEL_LOG_INFO(Loggers::mso, "Not waiting for wall-power, can't initialize");
            return std::nullopt;
        }
        proceed = true;
        return std::nullopt;
    });
    if (!proceed) {
        return;
    }

    if (IsSimulation()) {
        InitializeSimulation();
        return;
    }

    // A unique_lock is used because the failure path at the end has to release it early.
    std::unique_lock lock(mInterfaceLock);
    try {
        mInterface.SendLpmEnable(0);
    } catch (const DeviceError& error) {
        VARNEL_LOG_WARN(Loggers::mso, "Failed to disable USB LPM: {}", error.message());
        SetError({MsoErrorState::MsoUnknownError{}}, "Failed to disable USB LPM");
        return;
    }

    std::string failure;
    try {
        // The streams start before the wall-power check, so interrupt messages can already arrive
        // while the device waits for power.
        StartInterruptStreams();
        if (!mInterface.WallPowerIsAvailable()) {
            // This leaves the device in the state that the check at the top accepts, so a later
            // InitializeMessage gets through. The streams stay open, and StartInterruptStreams
            // skips those that already have an id.
            ApplyWaitingForWallPower();
            return;
        }
        if (!Mailbox_Initialize_PostWallPowerDetected(
                [this](bool complete, double progress) { ApplyProgress(complete, progress); })) {
            return;
        }

        std::optional<PmicShutdownReason> shutdown;
        std::optional<int32_t> wake;
        // Both values were stored by Mailbox_Initialize_PostWallPowerDetected, which sets them
        // before it can return true. The assertions below depend on that.
        UseState([&](const DeviceState&) -> std::optional<DeviceState> {
            shutdown = mMsoHealth.mPmicShutdownReasonAtBoot;
            wake = mMsoHealth.mFx3WakeReason;
            return std::nullopt;
        });
        VARNEL_ASSERT(shutdown.has_value(), "mPmicShutdownReasonAtBoot");
        VARNEL_ASSERT(wake.has_value(), "mFx3WakeReason");
        Analytics::SendEvent("msoBootHealth",
                             {{"pmicShutdownReasonAtBoot", std::string(EnumToString(*shutdown))},
                              {"fx3WakeReason", static_cast<int64_t>(*wake)},
                              {"deviceId", mDeviceId.mDeviceId}},
                             {});
        // Posted instead of called, because PollForInstruments takes mInterfaceLock, which is held
        // here. The message is handled after this method has returned, when ApplyReady has already
        // run.
        Post(PollForInstrumentsMessage{});
        ApplyReady();
        return;
    } catch (const DeviceError& error) {
        failure = error.message();
    }
    VARNEL_LOG_WARN(Loggers::mso, "Failed to initialize MSO: {}", failure);
    // Error handling runs without the interface lock. Exceptions other than DeviceError do not get
    // here: they release the lock by unwinding and are handled in HandleMailbox.
    lock.unlock();
    HandleDeviceError({MsoErrorState::MsoUnknownError{}}, fmt::format("Failed during initialization: {}", failure));
}

void MsoDevice::InitializeSimulation()
{
    // There is no FPGA counter to reset in simulation, so the current time serves as the origin.
    mFpgaTimeOrigin = Graph::GraphTime::Now();
    std::shared_ptr<MsoInstrument> scope;
    {
        std::lock_guard lock(mInstrumentsMutex);
        VARNEL_ASSERT(mInstruments[0].has_value());
        // The shared pointer is copied under the mutex so that the calls on the oscilloscope below
        // can run without holding it.
        scope = mInstruments[0]->instrument;
    }
    Tasks::TaskHandle simulation = mTaskExecutor->CreateRepeatingTask(
        [scope](Tasks::TaskHandle&) { scope->Simulate(); }, "MsoSimulation", 0,
        kSimulationPeriodMicroseconds);
    {
        // The handle is stored with port 0 before the task is enabled, so the port already refers
        // to the task when the first step runs.
        std::lock_guard lock(mInstrumentsMutex);
        mInstruments[0]->simulationTask = simulation;
    }
    std::static_pointer_cast<MsoOscilloscopeInstrument>(scope)->Initialize();
    // Enabled once the oscilloscope has its simulator, so no step runs
    // against a half-initialized instrument.
    simulation.EnableTask();
    ApplyReady();
}

void MsoDevice::StartInterruptStreams()
{
    // The lock covers both the checks of the stream ids and their assignment, so calling this
    // method again does not open a stream twice.
    std::lock_guard streams(mStreamIdsMutex);
    if (!mInterruptReadStream && !mDisableInterruptEndpoint) {
        VARNEL_LOG_INFO(Loggers::mso, "Starting interrupt read stream for ep {:x} {:x}", mInterruptEndpoint.Address(),
                        mInterruptEndpoint.MaxPacketSize());
        UsbDevice::ReadStreamOptions options;
        options.transferSize = mInterruptEndpoint.MaxPacketSize();
        options.timeoutMs = 1000;
        options.maxQueuedBytes = kStreamMemoryLimit;
        options.onData = [this](Buffer buffer) { HandleInterruptData(std::move(buffer)); };
        options.onDone = [this](UsbDevice::ReadStreamError error) {
            OnReadStreamError(error, "USB Interrupt Stream Error: {}", {MsoErrorState::MsoInterruptReadStreamError{}});
        };
        mInterruptReadStream = mUsbDevice->StartReadStream(mInterruptEndpoint, std::move(options));
        (void)mInterface.SendEventEnable(2);  // the answer carries nothing here
    }
    // The async stream needs firmware 1.0 with patch 40 or higher: 1.0.39 does not qualify, 1.0.40
    // does, and 1.1.0 does not because the minor number must be 0.
    const bool asyncFirmware = mFirmwareVersion.major == 1 && mFirmwareVersion.minor == 0 &&
                               mFirmwareVersion.patch >= kFirstAsyncPatch;
    if (!mAsyncReadStream && mAsyncEndpoint && asyncFirmware && !mDisableAsyncEndpoint) {
        VARNEL_LOG_INFO(Loggers::mso, "Starting async read stream for ep {:x} {:x}", mAsyncEndpoint->Address(),
                        mAsyncEndpoint->MaxPacketSize());
        UsbDevice::ReadStreamOptions options;
        options.transferSize = kAsyncTransferSize;
        options.timeoutMs = 2000;
        options.maxQueuedBytes = kStreamMemoryLimit;
        options.onData = [this](Buffer buffer) { HandleAsyncData(std::move(buffer)); };
        // A failure here leads to the same error state as one on the interrupt stream. Only the
        // log text tells them apart.
        options.onDone = [this](UsbDevice::ReadStreamError error) {
            OnReadStreamError(error, "USB Async Message Stream Error: {}",
                              {MsoErrorState::MsoInterruptReadStreamError{}});
        };
        mAsyncReadStream = mUsbDevice->StartReadStream(*mAsyncEndpoint, std::move(options));
    }
}

void MsoDevice::OnReadStreamError(UsbDevice::ReadStreamError error, std::string_view text,
                                  MsoErrorState::MsoStateError state)
{
    // None means the stream ended without an error, so the device state is left alone.
    if (error == UsbDevice::ReadStreamError::None) {
        return;
    }
    // The text is a format string with one placeholder for the error name. It arrives as a
    // parameter, so fmt cannot check it at compile time and needs fmt::runtime.
    VARNEL_LOG_WARN(Loggers::device, "{}", fmt::format(fmt::runtime(text), EnumToString(error)));
    // This is called from a stream's completion callback, so the state change is handed to the
    // mailbox thread.
    Post(StateMessage{state});
}

bool MsoDevice::Mailbox_Initialize_PostWallPowerDetected(const InitializationProgressCallback& progress)
{
    VARNEL_ASSERT(!IsSimulation());
    // The task has to exist before the bulk stream opens further down, because HandleStreamData
    // enables it as soon as the first transfer arrives.
    mProcessUsbDataTask = mTaskExecutor->CreateRepeatingTask(
        [this](Tasks::TaskHandle& handle) { ProcessStreamData(handle); }, "MsoProcessUsbData", 0, 0);

    const PmicShutdownReason shutdown = mInterface.GetPmicShutdownSource()[0];
    const uint32_t wake = mInterface.GetWakeReason();
    // Kept in the health record, from which Mailbox_Initialize builds its boot event.
    UseState([&](const DeviceState&) -> std::optional<DeviceState> {
        mMsoHealth.mPmicShutdownReasonAtBoot = shutdown;
        mMsoHealth.mFx3WakeReason = static_cast<int32_t>(wake);
        return std::nullopt;
    });

    // This first timeout is 60 seconds. Setting the environment variable skips the command but
    // does not affect the heartbeat task that ApplyReady enables.
    if (!Utilities::GetEnvironmentVariable("MSO_DISABLE_HEARTBEAT")) {
        mInterface.SetHeartbeatDetectionTimer(kFirstHeartbeatTimeoutMs);
    }

    mInterface.Initialize(*mDeviceMetadata, GetAdcConfigurationOptions(*mAfeMetadata), progress);

    // The same condition decides whether the ADC timestamp is switched on during the reset and
    // whether the offset is read afterwards. The offset is read only after MeasureFpgaTimeOrigin
    // has done that reset.
    const bool timestampRevision = static_cast<int>(mAfeMetadata->mBoardRevision) >= 3;
    MeasureFpgaTimeOrigin(timestampRevision);
    const std::optional<uint16_t> adcOffset =
        timestampRevision ? ReadAdcTimestampOffset() : std::optional<uint16_t>();
    mSignalOffsets = MsoDeviceSignalOffsets::GetSignalOffsetsForDevice(*mDeviceMetadata, *mAfeMetadata, adcOffset);

    mInterface.GpifStart();
    {
        UsbDevice::ReadStreamOptions options;
        options.transferSize = kBulkTransferSize;
        options.timeoutMs = 2000;
        options.maxQueuedBytes = kBulkMemoryLimit;
        // The stream's memory limit bounds the intake queue too: queued
        // transfers are the stream's pool buffers.
        options.onData = [this](Buffer buffer) { HandleStreamData(std::move(buffer)); };
        options.onDone = [this](UsbDevice::ReadStreamError error) {
            OnReadStreamError(error, "USB Bulk ReadStream Error: {}", {MsoErrorState::MsoBulkReadStreamError{}});
        };
        const unsigned long long stream = mUsbDevice->StartReadStream(mBulkEndpoint, std::move(options));
        // Only the assignment of the id needs this mutex. Data may arrive before the id is stored,
        // which does no harm because HandleStreamData does not use it.
        std::lock_guard streams(mStreamIdsMutex);
        mBulkReadStream = stream;
    }

    std::shared_ptr<MsoInstrument> scope;
    {
        std::lock_guard lock(mInstrumentsMutex);
        VARNEL_ASSERT(mInstruments[0].has_value());
        scope = mInstruments[0]->instrument;
    }
    std::static_pointer_cast<MsoOscilloscopeInstrument>(scope)->Initialize();
    return true;
}

// The caller must hold mInterfaceLock, since this talks to the ADC and the FPGA. Switching the ADC
// timestamp stays outside the timed section so that it does not widen the interval.
void MsoDevice::MeasureFpgaTimeOrigin(bool switchAdcTimestamp)
{
    if (switchAdcTimestamp) {
        mInterface.GetAdc().SetTimestampEnabled(true);
    }
    const int64_t t0 = SystemNowTicks();
    // Only the reset may stand between the two steady readings. Further work here would lengthen
    // the interval and shift the computed origin by a quarter of the added time.
    const int64_t s0 = SteadyNowNanoseconds();
    mInterface.GetFpga().ResetTimestamp();
    const int64_t s1 = SteadyNowNanoseconds();
    if (switchAdcTimestamp) {
        mInterface.GetAdc().SetTimestampEnabled(false);
    }
    const FpgaTimeOrigin measured = ComputeFpgaTimeOrigin(t0, s0, s1);
    const int64_t origin = measured.mOriginTicks;
    const int64_t quarter = measured.mQuarterNs;
    mFpgaTimeOrigin = GraphTimeFromTicks(origin);
    UseState([&](const DeviceState&) -> std::optional<DeviceState> {
        mMsoHealth.mFpgaTimeOrigin = mFpgaTimeOrigin;
        return std::nullopt;
    });
    // Ten ticks make one microsecond, so the division converts the origin for printing. The stored
    // origin keeps its full resolution.
    const std::chrono::system_clock::time_point wallClock{std::chrono::microseconds(origin / 10)};
    VARNEL_LOG_INFO(Loggers::device, "MSO origin time is {:%H:%M:%S} (timestamp_offset={})", wallClock, quarter);
}

std::optional<uint16_t> MsoDevice::ReadAdcTimestampOffset()
{
    const std::array<uint16_t, 4> offsets = mInterface.GetFpga().GetAdcTimestampOffsets();
    const auto channels = static_cast<std::size_t>(mDeviceConstants->mAnalogChannelCount);
    // The entries in use are compared with the first one, up to the channel count or the array's
    // four entries, whichever is smaller. With two channels only offsets[1] is checked, though the
    // error text lists all four.
    for (std::size_t i = 1; i < channels && i < offsets.size(); ++i) {
        if (offsets[i] != offsets[0]) {
            const std::string text =
                fmt::format("The FPGA/ADC timestamp offsets do not all match! {} channel device. Timestamps: {}",
                            channels, fmt::join(offsets, "; "));
            VARNEL_LOG_ERROR(Loggers::mso, "{}", text);
            throw DeviceError(text);
        }
    }
    // The entries compared above are known to be equal by now, so testing the first one covers
    // them all.
    if (offsets[0] == 0) {
        const std::string text = "The FPGA/ADC timestamp offsets must not be zero";
        VARNEL_LOG_ERROR(Loggers::mso, "{}", text);
        throw DeviceError(text);
    }
    VARNEL_LOG_INFO(Loggers::mso, "Measured ADC/FPGA offset is {} samples", offsets[0]);
    return offsets[0];
}

} // namespace Varnel
