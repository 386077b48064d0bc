// The oscilloscope instrument's on-demand waveforms: a software trigger armed
// at the device timestamp of a chosen time, after the checks that the
// waveform can exist. The reason texts written for a refusal:
//   "Request is already pending", "Device is being configured",
//   "Configuration is pending", "All analog channels are disabled",
//   "Device has not been configured", "Modified timestamp was invalid",
//   "Starts before last requested waveform",
//   "Requested timestamp is before estimated analog begin time",
//   "Requesting a waveform before DDR buffer begin time",
//   "Requested timestamp is < 0", "Trigger is enabled",
//   "No analog channels are enabled".

#include "mso_device/instruments/mso_oscilloscope_instrument.h"

#include "base_device/device_error.h"
#include "mso_device/board/component/mso_fpga.h"
#include "mso_device/board/mso_device_interface.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <chrono>

namespace Varnel {

namespace {

// Applied both to the pending configuration and to the newest applied one, which can differ while
// a change is on its way.
bool AnyAnalogEnabled(const OscilloscopeConfiguration& configuration)
{
    const auto& channels = configuration.mChannelConfigurations;
    return std::any_of(channels.begin(), channels.end(), [](const OscilloscopeChannelConfiguration& channel) {
        return channel.mAnalogSettings.mEnabled;
    });
}

// Writes `text` when the caller gave a place for it.
void SetReason(std::string* reason, const char* text)
{
    if (reason != nullptr) {
        *reason = text;
    }
}

} // namespace

// Checks the instrument's state first, without the device, and leaves the checks that depend on
// time to ArmSoftwareTrigger. None means the trigger was armed; the waveform itself comes later.
// The reason text is optional and may be null.
WaveformRequestFailure MsoOscilloscopeInstrument::RequestWaveform(uint64_t requestId, Graph::GraphTime time,
                                                                  RequestWaveformOpts opts, std::string* reason)
{
    {
        // scoped_lock takes both mutexes without risk of deadlock, whatever order other code locks
        // them in. Both are needed to compare the pending configuration with the applied state at
        // one moment.
        std::scoped_lock lock(mPendingMutex, mStateMutex);
        if (mSimulator) {
            // A simulator has no hardware to trigger, so both paths refuse. The caller can still
            // tell channels that are switched off from data that isn't available.
            if (!AnyAnalogEnabled(mPendingConfiguration.mConfiguration)) {
                VARNEL_LOG_DEBUG(Loggers::mso__scope,
                                 "Rejecting waveform request {} because all analog channels are disabled", requestId);
                return WaveformRequestFailure::NotEnabled;
            }
            return WaveformRequestFailure::DataUnavailable;
        }
    }

    VARNEL_LOG_DEBUG(Loggers::mso__scope, "RequestWaveform( id={}, time={})", requestId, time);
    // Held until the method returns. The test for a pending request and the store of a new one
    // happen under separate holds of mStateMutex, so without this lock two callers could both pass
    // the test and the second would overwrite the first.
    std::lock_guard requestLock(mRequestMutex);
    {
        std::scoped_lock lock(mPendingMutex, mStateMutex);
        // One request may be outstanding at a time, and mIgnoreConfigurationState doesn't lift
        // that rule.
        if (mPendingRequest) {
            VARNEL_LOG_DEBUG(Loggers::mso__scope, "Rejecting waveform request {} because of pending request for {}",
                             requestId, mPendingRequest->mRequestId);
            SetReason(reason, "Request is already pending");
            return WaveformRequestFailure::Cancelled;
        }
        if (!opts.mIgnoreConfigurationState) {
            // ApplyToHardware clears this flag at its very end, together with storing the new
            // begin timestamp that the request is checked against.
            if (mConfiguring) {
                VARNEL_LOG_DEBUG(Loggers::mso__scope,
                                 "Rejecting waveform request {} because we are configuring the device", requestId);
                SetReason(reason, "Device is being configured");
                return WaveformRequestFailure::Cancelled;
            }
            // Differing ids mean a newer configuration has been accepted but not yet pushed by
            // ApplyToHardware. An empty history is passed over here and gets its own reason below.
            if (!mHistory.Empty() && mHistory.Last().mConfigurationId != mPendingConfiguration.mConfigurationId) {
                VARNEL_LOG_DEBUG(Loggers::mso__scope,
                                 "Rejecting waveform request {} because we are still applying the current "
                                 "configuration",
                                 requestId);
                SetReason(reason, "Configuration is pending");
                return WaveformRequestFailure::Cancelled;
            }
            // Tests the pending configuration, which by now has the same id as the newest applied
            // one unless the history is empty.
            if (!AnyAnalogEnabled(mPendingConfiguration.mConfiguration)) {
                SetReason(reason, "All analog channels are disabled");
                VARNEL_LOG_DEBUG(Loggers::mso__scope,
                                 "Rejecting waveform request {} because all analog channels are disabled", requestId);
                return WaveformRequestFailure::NotEnabled;
            }
        }
        // Also with mIgnoreConfigurationState: without an applied
        // configuration there is nothing to time the request by.
        if (mHistory.Empty()) {
            SetReason(reason, "Device has not been configured");
            VARNEL_LOG_DEBUG(Loggers::mso__scope,
                             "Rejecting waveform request {} because we have not configured the device", requestId);
            return WaveformRequestFailure::Cancelled;
        }
    }

    // ArmSoftwareTrigger leaves this empty when it armed the trigger and otherwise fills in the
    // failure. The return below maps empty to None.
    std::optional<WaveformRequestFailure> result;
    mDevice->WithInterface([&](MsoDeviceInterface& deviceInterface) {
        result = ArmSoftwareTrigger(deviceInterface, requestId, time, opts, reason);
    });
    VARNEL_LOG_DEBUG(Loggers::mso__scope, "  Success: RequestWaveform( id={}, time={})", requestId, time);
    return result.value_or(WaveformRequestFailure::None);
}

// Turns the wanted time into a device timestamp, checks it against the applied configuration,
// stores the pending request and then arms the trigger. Expects mRequestMutex to be held and
// mHistory to hold an entry, both of which RequestWaveform ensures.
std::optional<WaveformRequestFailure> MsoOscilloscopeInstrument::ArmSoftwareTrigger(
    MsoDeviceInterface& deviceInterface, uint64_t requestId, Graph::GraphTime time, RequestWaveformOpts opts,
    std::string* reason)
{
    const Graph::GraphTime timeOfTimestampZero = mDevice->GetTimeOfTimestampZero();
    const MsoDeviceSignalOffsets signalOffsets = mDevice->GetSignalOffsets();
    uint64_t triggerTimestamp = 0;
    {
        // Held from reading the newest state until the pending request is stored, so the checks
        // and the stored channel list describe the same configuration. It is released before the
        // FPGA write.
        std::lock_guard lock(mStateMutex);
        // RequestWaveform checked that the history holds an entry.
        const ConfigurationState& newest = mHistory.Last();
        const AnalogSamplingConfiguration& sampling = newest.mConfiguration.mAnalogSamplingConfiguration;
        const uint32_t ratio = sampling.mDownsampleRatio;

        const std::optional<int64_t> t =
            signalOffsets.AnalogSampleIndex(time, ratio, timeOfTimestampZero, mDeviceConstants.mAnalogSampleRate);
        // The conversion has no result for some times, and those must be refused before the value
        // is used.
        if (!t) {
            VARNEL_LOG_WARN(Loggers::mso__scope, "Requested an invalid waveform timestamp: {}", time);
            SetReason(reason, "Modified timestamp was invalid");
            return WaveformRequestFailure::Cancelled;
        }
        const auto unsignedT = static_cast<uint64_t>(*t);
        // Keeps the multiple of eight and divides the low three bits by the ratio, which must not
        // be zero. With t = 100005 and ratio 2, the base is 100000 and the low part 5 / 2 = 2,
        // giving 100002. Ratios of 8 and above always leave a low part of 0.
        triggerTimestamp = (unsignedT & ~uint64_t{7}) | ((unsignedT & 7) / ratio);
        // The indexes count downsampled samples, so the ratio brings them to the scale of the
        // timestamp. A pre index of -1000 at ratio 2 becomes -2000, and a trigger at 100002 then
        // starts at 98002.
        const int64_t pre = sampling.mPreTriggerIndex * static_cast<int64_t>(ratio);
        const int64_t post = sampling.mPostTriggerIndex * static_cast<int64_t>(ratio);
        const int64_t start = static_cast<int64_t>(triggerTimestamp) + pre;
        const double end = static_cast<double>(triggerTimestamp) + static_cast<double>(post);

        if (!opts.mAllowAnyRequestTime) {
            const Graph::GraphTime requestedStart = time + static_cast<double>(pre) / mDeviceConstants.mClockRateHz;
            // Keeps successive waveforms from overlapping: a new one may begin where the last one
            // ended, but not before.
            if (requestedStart < mLastWaveformEndTime) {
                VARNEL_LOG_DEBUG(Loggers::mso__scope,
                                 "Requesting a waveform that starts before the last requested waveform");
                SetReason(reason, "Starts before last requested waveform");
                return WaveformRequestFailure::Cancelled;
            }
            // The whole waveform has to lie after the channels settled, not just its trigger. With
            // a begin of 99000, a trigger at 100002 would pass alone, but its start at 98002 is
            // refused.
            if (static_cast<uint64_t>(start) < mEstimatedAnalogBeginTimestamp) {
                VARNEL_LOG_DEBUG(Loggers::mso__scope,
                                 "Rejecting waveform request {} because the requested time {} is before the "
                                 "estimated analog begin time {}",
                                 requestId, time, mEstimatedAnalogBeginTimestamp);
                SetReason(reason, "Requested timestamp is before estimated analog begin time");
                return WaveformRequestFailure::Cancelled;
            }
        }
        // Applies even with mAllowAnyRequestTime. That option lets the samples before the trigger
        // reach into the settling time, but not the trigger itself.
        if (triggerTimestamp < mEstimatedAnalogBeginTimestamp) {
            VARNEL_LOG_DEBUG(Loggers::mso__scope,
                             "Rejecting waveform request {} because the requested trigger time is before the "
                             "estimated analog begin time {}",
                             requestId, mEstimatedAnalogBeginTimestamp);
            return WaveformRequestFailure::Cancelled;
        }
        if (!opts.mAllowAnyRequestTime) {
            const std::optional<uint64_t> now = mDevice->GraphTimeToTimestamp(Graph::GraphTime::Now());
            // The buffer length is in downsampled samples, so a higher ratio reaches further back:
            // 1000 samples at ratio 4 cover 4000 timestamps before now. If the current time has no
            // timestamp, the limit falls back to 0.
            const int64_t begin = now ? static_cast<int64_t>(*now) -
                                            mDeviceConstants.mAnalogLimit_MaxTotalTriggerBufferLength *
                                                static_cast<int64_t>(ratio)
                                      : 0;
            // DataUnavailable and not Cancelled: samples this old are no longer in the buffer, so
            // repeating the request can't succeed.
            if (start < begin) {
                VARNEL_LOG_DEBUG(Loggers::mso__scope,
                                 "Rejecting waveform request {} because the requested start time {} is before the "
                                 "DDR buffer begin time {}",
                                 requestId, start, begin);
                SetReason(reason, "Requesting a waveform before DDR buffer begin time");
                return WaveformRequestFailure::DataUnavailable;
            }
            // Reached with a negative start only when begin is negative as well, which happens
            // while the device timestamp is still smaller than the buffer span.
            if (start < 0) {
                VARNEL_LOG_WARN(Loggers::mso__scope, "Requesting a waveform before time 0");
                SetReason(reason, "Requested timestamp is < 0");
                return WaveformRequestFailure::Cancelled;
            }
        }
        // A software trigger is accepted only while the configured trigger is off, so that a
        // waveform can be matched to the request that asked for it.
        if (newest.mConfiguration.mTriggerConfiguration.mEnabled) {
            VARNEL_LOG_WARN(Loggers::mso__scope, "Requesting a waveform while trigger is enabled");
            SetReason(reason, "Trigger is enabled");
            return WaveformRequestFailure::Cancelled;
        }
        // Looks at the applied configuration, and so also covers requests that skipped the earlier
        // channel check through mIgnoreConfigurationState.
        if (!AnyAnalogEnabled(newest.mConfiguration)) {
            VARNEL_LOG_DEBUG(Loggers::mso__scope,
                             "Rejecting waveform request {} because all analog channels are disabled", requestId);
            SetReason(reason, "No analog channels are enabled");
            return WaveformRequestFailure::NotEnabled;
        }

        VARNEL_LOG_DEBUG(Loggers::mso__scope, "Requesting waveform: id={}, start={} ({}), end={}, time=[{},{}]",
                         requestId, start,
                         signalOffsets.AnalogSampleTime(start, ratio, timeOfTimestampZero,
                                                        mDeviceConstants.mAnalogSampleRate),
                         end, pre, post);
        PendingWaveformRequest request{requestId, triggerTimestamp, {}};
        for (std::size_t ch = 0; ch < MsoConstants::MaxScopeChannels; ++ch) {
            // Notes the channels enabled in the applied configuration as still owed to this
            // request. The others stay out, since no data will come from them.
            request.channelsOutstanding[ch] = newest.mConfiguration.mChannelConfigurations[ch].mAnalogSettings.mEnabled;
        }
        // Stored before the trigger is armed, so a waveform that arrives at once already finds its
        // request.
        mPendingRequest = request;
        VARNEL_LOG_DEBUG(Loggers::mso__scope, "Pending request set to {}", requestId);
    }
    const Graph::GraphTime now = Graph::GraphTime::Now();
    VARNEL_LOG_DEBUG(Loggers::mso__scope, "Requesting waveform at WallClock={} MsoClock={} ({} ms before wall clock)",
                     time, triggerTimestamp, (now - time) * 1000.0);
    try {
        deviceInterface.GetFpga().SetSoftwareTrigger(triggerTimestamp);
    } catch (const DeviceError&) {
        // No trigger was armed, so no waveform will answer the request.
        std::lock_guard lock(mStateMutex);
        // A request left behind here would make RequestWaveform refuse later ones as already
        // pending. The exception goes on to the caller, who learns of the failure that way and not
        // through a return value.
        mPendingRequest.reset();
        throw;
    }
    return std::nullopt;
}

// Returns a copy made under the lock, so the caller can keep it while the request is completed or
// cancelled. It is a snapshot and may be out of date as soon as it is returned.
std::optional<MsoOscilloscopeInstrument::PendingWaveformRequest>
MsoOscilloscopeInstrument::GetPendingWaveformRequest() const
{
    std::lock_guard lock(mStateMutex);
    return mPendingRequest;
}

} // namespace Varnel
