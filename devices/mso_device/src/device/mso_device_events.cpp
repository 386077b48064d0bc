// The MSO device's power, heartbeat and firmware events: firmware interrupt
// events, the wall-power poll, the heartbeat health check and instrument
// errors. Mailbox thread only.

#include "mso_device/device/mso_device.h"

#include "mso_device/instruments/mso_instrument.h"

#include "analytics_event/analytics_event.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace Varnel {

namespace {

// Event numbers that the interrupt handler acts on; any other is logged as unhandled and dropped.
constexpr uint16_t kWallPowerEvent = 1;
constexpr uint16_t kSmartCablePluggedEvent = 3;
constexpr uint16_t kSmartCableUnpluggedEvent = 4;
// FPGA registers that the heartbeat reads for a debug log line; no health decision depends on
// their values.
constexpr uint16_t kGpifFlagCountersA = 40;
constexpr uint16_t kGpifFlagCountersB = 44;

// Only the presence of the variable counts, so setting it to 0 still switches the option on.
bool IsSet(const char* name)
{
    return Utilities::GetEnvironmentVariable(name).has_value();
}

std::string TemperatureText(const MsoTemperatures& t)
{
    return fmt::format("MsoTemperature(afe={}C, adc={}C, fpga={}C, fan0={}C, fan1={}C)", t.mAfeCelsius,
                       t.mAdcCelsius, t.mFpgaCelsius, t.mFanController0Celsius, t.mFanController1Celsius);
}

// Only the AFE reading is judged; the other temperatures are just reported. The critical limit is
// tested first because a critical reading normally passes the hot limit too. With limits of 70 and
// 85, a reading of 85 is Critical, 70 is Warning and 69 is Good.
MsoTemperatureHealth JudgeTemperature(const MsoTemperatures& t)
{
    if (t.mAfeCelsius >= t.mCriticalThresholdCelsius) {
        return MsoTemperatureHealth::Critical;
    }
    if (t.mAfeCelsius >= t.mHotThresholdCelsius) {
        return MsoTemperatureHealth::Warning;
    }
    return MsoTemperatureHealth::Good;
}

} // namespace

bool MsoDevice::IsWaitingForWallPower() const
{
    bool waiting = false;
    // mMsoState is read inside UseState because its writers change it there. Returning nullopt
    // leaves the device state untouched.
    const_cast<MsoDevice*>(this)->UseState([&](const DeviceState&) -> std::optional<DeviceState> {
        const auto* initializing = std::get_if<MsoErrorState::MsoStateInitializing>(&mMsoState.mValue);
        waiting = initializing != nullptr &&
                  std::holds_alternative<MsoErrorState::MsoWaitingForWallPower>(initializing->mValue);
        return std::nullopt;
    });
    return waiting;
}

void MsoDevice::Mailbox_HandleMessage(const FirmwareInterruptMessage& message)
{
    const uint8_t thread = message.firmwareThread;
    if (message.event == kSmartCablePluggedEvent || message.event == kSmartCableUnpluggedEvent) {
        // The low byte is the port: a parameter of 0x0102 means port 2.
        const auto port = static_cast<uint8_t>(message.parameter & 0xFF);
        if (message.event == kSmartCablePluggedEvent) {
            VARNEL_LOG_INFO(Loggers::mso__firmware, "[fw_thread {}] Smart cable plugged in on port {}", thread, port);
        } else {
            VARNEL_LOG_INFO(Loggers::mso__firmware, "[fw_thread {}] Smart cable unplugged on port {}", thread, port);
        }
        if (port >= kSmartCablePortCount) {
            VARNEL_LOG_CRITICAL(Loggers::mso__firmware, "Invalid port number received for plug/unplug event: {}", port);
        }
        // During bring-up or after an error the event is only logged. The poll takes no port
        // number, so it looks for instruments in general.
        if (std::holds_alternative<MsoErrorState::MsoStateReady>(GetHealthStatus().mMsoState.mValue)) {
            PollForInstruments();
        }
        return;
    }
    if (message.event != kWallPowerEvent) {
        VARNEL_LOG_WARN(Loggers::mso__firmware, "[fw_thread {}] Received unhandled event {}", thread, message.event);
        return;
    }
    // The low byte is the event count and the next four bits are the kind: 0x0703 is kind 7 with
    // count 3.
    const uint32_t count = message.parameter & 0xFF;
    switch ((message.parameter >> 8) & 0xF) {
    case 4:
        VARNEL_LOG_INFO(Loggers::mso__firmware, "[fw_thread {}] Wall power: unplugged. Event count {}", thread, count);
        break;
    case 5:
        VARNEL_LOG_INFO(Loggers::mso__firmware, "[fw_thread {}] Wall power: plugged, before PD contract. Event count {}",
                        thread, count);
        break;
    case 6:
        VARNEL_LOG_INFO(Loggers::mso__firmware,
                        "[fw_thread {}] Wall power: plugged, but PD power is insufficient. Event count {}", thread,
                        count);
        // Changes the displayed reason only for a device that is still waiting for wall power; one
        // in another state is left alone. Test and change share one UseState call, so the state
        // cannot move on between them.
        UseState([&](const DeviceState& state) -> std::optional<DeviceState> {
            const auto* initializing = std::get_if<MsoErrorState::MsoStateInitializing>(&mMsoState.mValue);
            if (!std::holds_alternative<DSInitializing>(state) || initializing == nullptr ||
                !std::holds_alternative<MsoErrorState::MsoWaitingForWallPower>(initializing->mValue)) {
                return std::nullopt;
            }
            mMsoState.mValue = MsoErrorState::MsoStateInitializing{
                MsoErrorState::MsoWaitingForWallPower{MsoPowerState::InsufficientPower}};
            return DSInitializing{0.0, std::nullopt};
        });
        break;
    case 7:
        VARNEL_LOG_INFO(Loggers::mso__firmware, "[fw_thread {}] Wall power: PD contract established. Event count {}",
                        thread, count);
        // An established contract starts initialization straight away, without waiting for the
        // poll to reach its threshold, unless the flag is set.
        if (mIgnoreWallPowerInterrupt) {
            VARNEL_LOG_WARN(Loggers::mso, "Ignoring wall power interrupt message");
        } else {
            Mailbox_Initialize();
        }
        break;
    case 8:
        VARNEL_LOG_INFO(Loggers::mso__firmware, "[fw_thread {}] Wall power: voltage detected. Event count {}", thread,
                        count);
        break;
    default:
        VARNEL_LOG_CRITICAL(Loggers::mso__firmware, "[fw_thread {}] Wall power: Unknown parameter: {}. Event count {}",
                            thread, message.parameter, count);
    }
}

void MsoDevice::Mailbox_HandleMessage(const PollWallPowerMessage&)
{
    if (!IsWaitingForWallPower()) {
        return;  // the poll task stays disabled: polling has ended
    }
    // The failure is carried out of the locked block because HandleDeviceError takes
    // mInterfaceLock itself.
    std::optional<MsoErrorState::MsoStateError> failedState;
    {
        std::lock_guard lock(mInterfaceLock);
        try {
            // One negative reading starts the count again, so the threshold needs consecutive
            // detections: yes, yes, no, yes counts 1, 2, 0, 1.
            mWallPowerPollCount = mInterface.WallPowerIsAvailable() ? mWallPowerPollCount + 1 : 0;
        } catch (const DeviceError& error) {
            VARNEL_LOG_WARN(Loggers::mso, "Failed to poll for wall power: {}", error.message());
            failedState = MsoStateErrorFromException(error);
        }
    }
    if (failedState) {
        HandleDeviceError(*failedState, "MSO Communication Failure");
        return;
    }
    if (mWallPowerPollCount < kWallPowerPollThreshold) {
        VARNEL_LOG_INFO(Loggers::mso, "Wall power polling, detected {} times (threshold={})", mWallPowerPollCount,
                        kWallPowerPollThreshold);
    } else {
        Analytics::SendEvent("msoWallPowerAvailableViaPolling", {{"deviceId", mDeviceId.mDeviceId}}, {});
        VARNEL_LOG_INFO(Loggers::mso, "Wall power polling met threshold, beginning initialization");
        Mailbox_Initialize();
    }
    // Also enabled after Mailbox_Initialize. If the device has left the waiting state, the next
    // poll returns at the top and polling ends there; if not, polling goes on.
    mPollWallPowerTask.EnableTask();
}

void MsoDevice::Mailbox_HandleMessage(const HeartbeatMessage&)
{
    MsoTemperatures temperatures;
    FpgaJesdStatus jesd;
    FpgaDdrStatus ddr;
    std::optional<MsoErrorState::MsoStateError> failedState;
    std::string failure;
    {
        std::lock_guard lock(mInterfaceLock);
        try {
            // The timer is set again on every heartbeat. With the variable present that step is
            // skipped, but the readings and health checks below still run.
            if (!IsSet("MSO_DISABLE_HEARTBEAT")) {
                mInterface.SetHeartbeatDetectionTimer(kHeartbeatDetectionTimeoutMs);
            }
            temperatures = mInterface.GetTemperatureState();
            jesd = mInterface.GetFpga().GetJesdStatus();
            ddr = mInterface.GetFpga().GetDdrStatus();
            const uint32_t a = mInterface.GetFpga().ReadRegister(kGpifFlagCountersA);
            const uint32_t b = mInterface.GetFpga().ReadRegister(kGpifFlagCountersB);
            // The first register holds two 16-bit counts: 0x00030005 is logged as a=5, b=3. In the
            // second, bits 31 and 30 are logged as single flags and the low 27 bits as a counter.
            VARNEL_LOG_DEBUG(Loggers::mso,
                             "FPGA GPIF flag counters: 0x{:08x} [a={}, b={}] 0x{:08x} [a={}, b={}, cntr={}]", a,
                             a & 0xFFFF, a >> 16, b, (b >> 31) & 1, (b >> 30) & 1, b & 0x7FFFFFF);
        } catch (const DeviceError& error) {
            failure = error.message();
            failedState = MsoStateErrorFromException(error);
        }
    }
    if (failedState) {
        VARNEL_LOG_INFO(Loggers::main, "Failed to heartbeat device: {}", failure);
        HandleDeviceError(*failedState, "MSO Communication Failure");
        return;
    }

    // Each fault found is logged, but a later check overwrites the reason of an earlier one. If
    // all three are present, the ICC FIFO overflow is the one reported.
    std::optional<MsoFpgaHealthErrorReason> reason;
    if (jesd.mSyncError && !IsSet("VARNEL_IGNORE_JESD_SYNC_ERRORS")) {
        VARNEL_LOG_CRITICAL(Loggers::mso, "JESD Sync Error Detected");
        reason = MsoFpgaHealthErrorReason::JesdSyncError;
    }
    if (ddr.mOccFifoUnderflow) {
        VARNEL_LOG_CRITICAL(Loggers::mso, "DDR OCC FIFO Underflow Detected");
        reason = MsoFpgaHealthErrorReason::DdrOccFifoUnderflow;
    }
    if (ddr.mIccFifoOverflow) {
        VARNEL_LOG_CRITICAL(Loggers::mso, "DDR ICC FIFO Overflow Detected");
        reason = MsoFpgaHealthErrorReason::DdrIccFifoOverflow;
    }
    if (reason) {
        {
            // The registers are printed before HandleDeviceError, which forces a firmware assert.
            // A failed printout is only logged, so the health error is still reported.
            std::lock_guard lock(mInterfaceLock);
            try {
                mInterface.GetFpga().PrintAllRegisters();
            } catch (const DeviceError& error) {
                VARNEL_LOG_WARN(Loggers::main, "Failed to print all FPGA registers: {}", error.message());
            }
        }
        HandleDeviceError({MsoErrorState::MsoFpgaHealthError{*reason}},
                          fmt::format("Failed FPGA health check: {}", EnumToString(*reason)));
        return;
    }

    VARNEL_LOG_DEBUG(Loggers::mso, "Temperatures: {}", TemperatureText(temperatures));
    const MsoTemperatureHealth verdict = JudgeTemperature(temperatures);
    // A Warning changes nothing here: the last critical time stays until a Good reading clears it.
    // RecordConnection passes that time to the history, where it can lead to a rejection on
    // reconnect.
    if (verdict == MsoTemperatureHealth::Critical) {
        mLastCriticalTemperatureTime = std::chrono::steady_clock::now();
    } else if (verdict == MsoTemperatureHealth::Good) {
        mLastCriticalTemperatureTime.reset();
    }
    DeviceState current;
    UseState([&](const DeviceState& state) -> std::optional<DeviceState> {
        mMsoHealth.mFpgaTimeOrigin = mFpgaTimeOrigin;
        mMsoHealth.mTemperatures = temperatures;
        mMsoHealth.mTemperatureHealth = verdict;
        // Copied so that the callbacks can run after UseState has returned; a callback that asks
        // for the health status enters UseState again.
        current = state;
        return std::nullopt;
    });
    // Called explicitly because the device state itself did not change, yet listeners should learn
    // of the new temperatures.
    GetDeviceStateCallbacks()->InvokeCallbacks(current);
    // Reached only by a heartbeat without faults. The error paths above return first, so a failed
    // device gets no further heartbeat.
    mHeartbeatTask.EnableTask();
}

void MsoDevice::Mailbox_HandleMessage(const InstrumentErrorEventMessage& message)
{
    bool found = false;
    {
        std::lock_guard lock(mInstrumentsMutex);
        VARNEL_LOG_INFO(Loggers::mso, "Instrument has error! {}", message.error.mReason);
        for (auto& port : mInstruments) {
            // The instrument may have been removed since the message was posted. Then nothing is
            // marked and no callback runs, but the communication check below still does.
            if (port && port->info.mId == message.instrumentId) {
                port->info.mError = message.error;
                found = true;
                break;
            }
        }
    }
    if (found) {
        // Runs after the table lock is released, so a callback can call GetInstrument with this
        // id.
        mInstrumentErrorCallbacks->InvokeCallbacks(message.instrumentId);
    }
    if (IsSimulation()) {
        return;  // no hardware to check
    }
    // An instrument error may be the first sign of a lost device, so one register access decides
    // whether the whole device has failed. The result is handled outside the lock, as in the
    // heartbeat.
    std::optional<MsoErrorState::MsoStateError> failedState;
    {
        std::lock_guard lock(mInterfaceLock);
        try {
            (void)mInterface.GetFpga().GetTimestamp();  // a communication check only
        } catch (const DeviceError& error) {
            failedState = MsoStateErrorFromException(error);
        }
    }
    if (failedState) {
        HandleDeviceError(*failedState, "MSO Communication Failure");
    }
}

} // namespace Varnel
