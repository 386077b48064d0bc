// The oscilloscope instrument's stream data: analog packets become waveform
// chunks, digital packets of the derived channels become digital messages,
// both batched until FlushPendingData; software-triggered chunks answer the
// pending waveform request.

#include "mso_device/instruments/mso_oscilloscope_instrument.h"

#include "base_device/device_error.h"
#include "mso_device/board/component/adc_12qj1600.h"
#include "mso_device/board/component/mso_fpga.h"
#include "mso_device/board/mso_device_errors.h"
#include "mso_device/board/mso_device_interface.h"

#include "digital/digital.h"
#include "varnel_base/print_utils.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace Varnel {

namespace {

// Applies in both directions, since the absolute offset is compared: a stream start 2.5 s early or
// late is logged as a warning, one 1.5 s off as information.
constexpr double kWallTimeWarningMs = 2000.0;

// Reads the link state from both ends, the ADC and the FPGA. It talks to the hardware and can
// throw DeviceError, which the caller catches.
void LogJesdHealth(MsoDeviceInterface& deviceInterface)
{
    VARNEL_LOG_INFO(Loggers::mso__scope, "ADC {}", FormatJesdStatus(deviceInterface.GetAdc().GetJesdStatus()));
    const FpgaJesdStatus status = deviceInterface.GetFpga().GetJesdStatus();
    VARNEL_LOG_INFO(Loggers::mso__scope, "FPGA JESD lock=0x{:x} synced=0x{:x} error=0x{:x}", status.mLocked,
                    status.mSynced, status.mError);
}

// The first ordering invariant `chunk` breaks against the channel's previous
// chunk, or null.
const char* BrokenOrder(const Graph::RawWaveformData& chunk, const Graph::GraphTime& chunkBegin,
                        uint64_t previousId, uint64_t previousIndex, const Graph::SampleInterval& previousInterval,
                        const Graph::GraphTime& previousEnd)
{
    // Within one waveform, chunks must follow without gaps: after chunk 3 ending at sample 4000,
    // the next must be chunk 4 beginning at 4000.
    if (chunk.mWaveformId == previousId) {
        if (chunk.mWaveformChunkIndex != previousIndex + 1) {
            return "raw_waveform_data->mWaveformChunkIndex == last_chunk.mWaveformChunkIndex + 1";
        }
        if (chunk.mSampleInterval.mBegin != previousInterval.mEnd) {
            return "raw_waveform_data->mSampleInterval.mBegin == last_chunk.mSampleInterval.mEnd";
        }
    } else {
        // Ids may skip forward, say from 5 to 8, but not go back, and a new waveform has to begin
        // with chunk 0.
        if (chunk.mWaveformId < previousId) {
            return "raw_waveform_data->mWaveformId > last_chunk.mWaveformId";
        }
        if (chunk.mWaveformChunkIndex != 0) {
            return "raw_waveform_data->mWaveformChunkIndex == 0";
        }
    }
    // Applies in both cases above. A gap in time is allowed, an overlap is not.
    if (!(chunkBegin >= previousEnd)) {
        return "raw_waveform_data->GetGraphInterval().mBegin >= last_chunk.GetGraphInterval().mEnd";
    }
    return nullptr;
}

} // namespace

// Entry point for the stream packets. A packet that cannot be parsed puts the instrument into its
// error state, after which further data is ignored. Packets have to arrive one at a time, because
// the per-channel bookkeeping the handlers keep between packets is not locked.
void MsoOscilloscopeInstrument::HandleData(MsoDataHeader header, SharedSpanList data)
{
    if (HasError()) {
        return;
    }
    // Names the packet kind for the error text. It is set before a handler runs, so it is not null
    // when the catch block reads it.
    const char* context = nullptr;
    try {
        switch (header.mType) {
        case MsoDataType::Waveform:
            context = "waveform";
            HandleWaveformData(data);
            return;
        case MsoDataType::Digital:
            context = "digital";
            HandleDigitalData(data);
            return;
        default:
            VARNEL_LOG_WARN(Loggers::mso__scope, "Received unexpected data type");
            return;
        }
    } catch (const MsoSerializationError& error) {
        const std::string text = fmt::format("Error while deserializing {} data: {}", context, error.message());
        ReportError({MsoInstrumentErrorType::MalformedData, text});
        VARNEL_LOG_CRITICAL(Loggers::mso__scope, "{}", text);
        // The handlers get their own copy of the span list, so the list is still intact here even
        // if HandleWaveformData has moved its copy on.
        Utilities::PrintBytes(data, 16, false);
    }
}

// A packet must pass several gates before it is batched: a valid channel, a match with the pending
// request if there is one, a known configuration, and the right order after the channel's previous
// chunk. Failing one drops the packet with no instrument error; only parse failures go up to
// HandleData.
void MsoOscilloscopeInstrument::HandleWaveformData(SharedSpanList data)
{
    const MsoWaveformData packet = ParseMsoWaveformData(data);
    // The low bits arrive in a separate field and are merged in by OR, for example 0x1000 and 0x3
    // to 0x1003. This needs those bits to be clear in mTimestamp.
    const uint64_t timestamp = packet.mTimestamp | packet.mTimestampLowBits;
    if (packet.mSoftwareTrigger) {
        VARNEL_LOG_DEBUG(Loggers::mso__scope,
                         "id={}, start={}, end={}, sample_count={}, config_id={}, ts={}, software={}, "
                         "cur_overflow={}, prev_overflow={}, samples={}",
                         packet.mId, packet.mFirstChunk, packet.mLastChunk, packet.mSampleCount,
                         packet.mConfigurationId, timestamp, packet.mSoftwareTrigger,
                         packet.mCurrentWaveformDdrOverflow, packet.mPreviousWaveformDdrOverflow,
                         packet.mSampleCount);
    }
    // One timestamp serves all channels, so equal values are normal: several channels can deliver
    // the same trigger. Only a step backwards is logged.
    if (timestamp < mLastPacketTimestamp) {
        try {
            mDevice->WithInterface(LogJesdHealth);
        } catch (const DeviceError& error) {
            // Only a diagnostic: the packet is processed all the same.
            VARNEL_LOG_WARN(Loggers::mso__scope, "JESD health not available: {}", error.message());
        }
        VARNEL_LOG_CRITICAL(Loggers::mso__scope, "Waveform timestamp jumped back in time, {} -> {}",
                            mLastPacketTimestamp, timestamp);
    }
    // Also updated after a backward jump, so that the following packets are measured against the
    // new time and do not repeat the alarm.
    mLastPacketTimestamp = timestamp;

    // Checked before the channel is used as an index into the request flags, the hardware channels
    // and the delivered chunks.
    if (packet.mChannel >= MsoConstants::MaxScopeChannels) {
        VARNEL_LOG_CRITICAL(Loggers::mso__scope, "Received waveform with invalid channel: {}", packet.mChannel);
        return;
    }
    if (packet.mPreviousWaveformDdrOverflow) {
        VARNEL_LOG_WARN(Loggers::mso__scope, "Previous waveform caused a DDR overflow event");
    }
    if (packet.mCurrentWaveformDdrOverflow) {
        VARNEL_LOG_WARN(Loggers::mso__scope, "Current waveform caused a DDR overflow event");
    }

    // Fetched before mStateMutex is taken, so the device is not called while holding it.
    const MsoDeviceSignalOffsets signalOffsets = mDevice->GetSignalOffsets();
    const Graph::GraphTime timeOfTimestampZero = mDevice->GetTimeOfTimestampZero();
    // A copy of the id, because the request may be reset below before the chunk is tagged. It
    // stays empty for hardware triggers.
    std::optional<uint64_t> requestId;
    std::optional<Graph::RawWaveformData> chunk;
    {
        std::lock_guard lock(mStateMutex);
        if (mPendingRequest) {
            if (!packet.mSoftwareTrigger) {
                // Hardware-triggered data is discarded while a request is
                // outstanding.
                return;
            }
            // Filters out answers to an earlier request: the trigger time must match exactly,
            // including the low bits.
            if (timestamp != mPendingRequest->mTriggerTimestamp) {
                VARNEL_LOG_WARN(Loggers::mso__scope,
                                "Received a software trigger that does not match the pending request "
                                "(requested={}, received={})",
                                mPendingRequest->mTriggerTimestamp, timestamp);
                return;
            }
            // An overflow means there are no samples to return, so the whole request fails,
            // including channels that have not answered yet.
            if (packet.mCurrentWaveformDdrOverflow) {
                if (!packet.mFirstChunk) {
                    // Only a first chunk can report an overflow: faulty data.
                    VARNEL_LOG_ERROR(Loggers::mso__scope,
                                     "We should only receive DDR overflow events on the first chunk of a "
                                     "waveform: dropping chunk {} of channel {}",
                                     packet.mId, packet.mChannel);
                    return;
                }
                VARNEL_LOG_WARN(Loggers::mso__scope, "Received an empty software trigger for {}", timestamp);
                // Saved first, since the reset destroys the request that holds it.
                const uint64_t failedId = mPendingRequest->mRequestId;
                mPendingRequest.reset();
                mRequestFailureCallbacks->InvokeCallbacks(failedId, WaveformRequestFailure::DataUnavailable);
                return;
            }
            // The flag is true while the channel still owes chunks. Channels that were not
            // requested are false as well, so their chunks are refused in the same way as those of
            // finished ones.
            bool& outstanding = mPendingRequest->channelsOutstanding[packet.mChannel];
            if (!outstanding) {
                VARNEL_LOG_WARN(Loggers::mso__scope,
                                "Received software triggered waveform for channel that has already completed");
                return;
            }
            // Cleared by the channel's last chunk. With channels 0 and 2 waiting, the last chunk
            // of 0 leaves the request open, and the last chunk of 2 completes it.
            outstanding = !packet.mLastChunk;
            requestId = mPendingRequest->mRequestId;
            const auto& channels = mPendingRequest->channelsOutstanding;
            if (std::none_of(channels.begin(), channels.end(), [](bool waiting) { return waiting; })) {
                VARNEL_LOG_DEBUG(Loggers::mso__scope, "Software waveform {} complete", *requestId);
                // Invalidates the references outstanding and channels, which are not used past
                // this point.
                mPendingRequest.reset();
            }
        } else if (packet.mSoftwareTrigger) {
            VARNEL_LOG_WARN(Loggers::mso__scope, "Received a software trigger, but there was no pending request");
            return;
        }

        if (mHistory.Empty()) {
            VARNEL_LOG_CRITICAL(Loggers::mso__scope, "Received waveform data before instrument was configured");
            return;
        }
        // Looks up the configuration the packet was captured with, not the current one. Chunks
        // still in flight during a change are thus scaled with their own settings.
        const ConfigurationState* state = FindInHistoryLocked(packet.mConfigurationId);
        if (state == nullptr) {
            VARNEL_LOG_INFO(Loggers::mso__scope, "Ignoring configuration id {}, expected {}", packet.mConfigurationId,
                            mHistory.Last().mConfigurationId);
            return;
        }
        const OscilloscopeConfiguration& configuration = state->mConfiguration;
        const TriggerConfiguration& trigger = configuration.mTriggerConfiguration;
        // mAssembly carries state from one packet to the next. The references passed in point into
        // mHistory, which is why this runs under mStateMutex. Both the trigger source's and the
        // packet's own hardware settings are needed, as the two channels can be scaled
        // differently. An empty result means there is nothing to deliver for this packet.
        chunk = ProcessMsoWaveformData(&mAssembly, packet, state->mCallId, trigger, state->mTriggerParameters,
                                       configuration.mAnalogSamplingConfiguration,
                                       state->mHardware.mChannels[trigger.mChannelSource],
                                       state->mHardware.mChannels[packet.mChannel], mDeviceConstants,
                                       timeOfTimestampZero, signalOffsets, std::move(data), !packet.mSoftwareTrigger);
        if (chunk) {
            mLastWaveformEndTime = chunk->GetGraphInterval().mEnd;
        }
    }
    if (!chunk) {
        return;
    }
    // Ties the chunk to the request it answers; a hardware-triggered chunk keeps an empty id.
    chunk->mTriggerId = requestId;

    const Graph::GraphInterval interval = chunk->GetGraphInterval();
    const char* broken = nullptr;
    // With four chunks in total, the valid indices are 0 to 3. The order check is skipped for a
    // channel's first chunk, which has no predecessor.
    if (!(chunk->mWaveformChunkIndex < chunk->mTotalChunksInWaveform)) {
        broken = "raw_waveform_data->mWaveformChunkIndex < raw_waveform_data->mTotalChunksInWaveform";
    } else if (const auto& last = mLastDeliveredChunks[packet.mChannel]) {
        broken = BrokenOrder(*chunk, interval.mBegin, last->mWaveformId, last->mWaveformChunkIndex,
                             last->mSampleInterval, last->mEnd);
    }
    if (broken != nullptr) {
        // Sound device data never breaks these; faulty data is refused.
        VARNEL_LOG_ERROR(Loggers::mso__scope, "Dropping waveform chunk {} of waveform {} on channel {}: expected {}",
                         chunk->mWaveformChunkIndex, chunk->mWaveformId, packet.mChannel, broken);
        return;
    }
    // Recorded only for accepted chunks. If chunk 3 is dropped after chunk 2, chunk 4 is refused
    // as well, since 3 is still expected; delivery resumes with chunk 0 of a later waveform.
    mLastDeliveredChunks[packet.mChannel] =
        DeliveredChunk{chunk->mWaveformId, chunk->mWaveformChunkIndex, chunk->mSampleInterval, interval.mEnd};

    // mStateMutex is already released here, so the two locks are not nested. The batch is created
    // on demand because FlushPendingData leaves the pointer null.
    std::lock_guard lock(mBatchMutex);
    if (!mPendingAnalogBatch) {
        mPendingAnalogBatch = std::make_shared<Graph::VectorRawWaveformData>();
    }
    mPendingAnalogBatch->mWaveforms.push_back(std::move(*chunk));
}

// A start packet sets the channel's stream state, and the packets after it rely on that for sample
// rate, start time and configuration id. Bad lengths or contents are thrown as
// MsoSerializationError, which HandleData turns into an instrument error.
void MsoOscilloscopeInstrument::HandleDigitalData(SharedSpanList data)
{
    const MsoDigitalDataHeader packet = ParseMsoDigitalDataHeader(data);
    // Must precede the copy below, which relies on offset and size lying inside the packet.
    if (!DigitalPayloadFits(packet, data.Size())) {
        throw MsoSerializationError(fmt::format("Digital payload exceeds packet: offset={}, size={}, packet={}",
                                                packet.mPayloadOffset, packet.mPayloadSize, data.Size()));
    }
    if (packet.mChannelGroup >= MsoConstants::MaxScopeChannels) {
        VARNEL_LOG_ERROR(Loggers::mso__scope, "Received digital data for invalid channel: {}", packet.mChannelGroup);
        return;
    }
    const uint8_t channel = packet.mChannelGroup;
    ScopeDigitalStreamState& stream = mDigitalStreams[channel];

    if (!packet.mStart) {
        // Without a start there is no time base to place the samples on, so the packet is dropped.
        if (!stream.mStarted) {
            VARNEL_LOG_CRITICAL(Loggers::mso__scope,
                                "Received digital data without ever receiving a start packet");
            return;
        }
    } else {
        {
            std::lock_guard lock(mStateMutex);
            // Only checks that some configuration has been recorded; the lock is not needed beyond
            // that.
            if (mHistory.Empty()) {
                VARNEL_LOG_CRITICAL(Loggers::mso__scope, "Digital data received before instrument was configured");
                return;
            }
        }
        const double rate = mDeviceConstants.mScopeDigitalSampleRate;
        // Turns the start packet's sample timestamp into graph time, using the device's zero time,
        // the signal offsets and the digital sample rate.
        const Graph::GraphTime start = mDevice->GetSignalOffsets().ScopeDigitalSampleTime(
            static_cast<int64_t>(packet.mStart->mTimestamp), mDevice->GetTimeOfTimestampZero(), rate);
        // The stream keeps no sample count, so its previous start is the
        // earliest a new start may lie.
        if (stream.mStarted && start < stream.mStreamStartTime) {
            VARNEL_LOG_WARN(Loggers::mso__scope,
                            "Jumped back in time - New start time starts before old end time. {} < {}", start,
                            stream.mStreamStartTime);
        }
        // Replaces the whole state, so nothing of the channel's previous stream carries over. This
        // also happens after a backward jump, which is only logged.
        stream = ScopeDigitalStreamState{rate, start, 0, packet.mStart->mStartWord, true};
        // The difference is in seconds and becomes milliseconds: a start 0.25 s ahead of now gives
        // 250, one behind gives a negative value.
        const double offsetMs = (start - Graph::GraphTime::Now()) * 1000.0;
        if (std::fabs(offsetMs) > kWallTimeWarningMs) {
            VARNEL_LOG_WARN(Loggers::mso__scope, "Digital stream start time off from wall time by {} ms", offsetMs);
        } else {
            VARNEL_LOG_INFO(Loggers::mso__scope, "Digital stream start time off from wall time by {} ms", offsetMs);
        }
    }
    ++stream.mPacketCount;

    // The payload is copied out of the packet, so the message does not depend on the packet's
    // memory.
    auto bytes = std::make_unique<uint8_t[]>(packet.mPayloadSize);
    data.Copy(bytes.get(), packet.mPayloadOffset, packet.mPayloadSize);
    // Ownership passes from the unique_ptr to the byte array. The deleter uses delete[] to match
    // the array allocation above.
    Digital::ByteArray owned = Digital::Detail::MakeByteArrayInternals(
        bytes.release(), packet.mPayloadSize, [](const uint8_t* buffer, uint64_t) { delete[] buffer; });
    // Run lengths say how long a level lasts but not which one it is, so the packet's initial bit
    // state supplies the first level.
    auto body = Digital::TryMakeDigitalInternals(
        std::move(owned), packet.mInitialBitState ? Digital::BitState::High : Digital::BitState::Low, 1, 1);
    if (!body.HasValue()) {
        throw MsoSerializationError(fmt::format("Invalid run-length data: {}", body.Error()));
    }

    MsoDigitalMessage message;
    // Taken from the stream, not the packet, so that continuation packets carry the values of
    // their start packet.
    message.mConfigurationId = stream.mConfigurationId;
    message.mChannel = channel;
    message.mStreamStart = packet.mStart.has_value();
    // Narrower than mStreamStart: the start block must be present and also have its flag set.
    // Testing has_value first keeps an absent block from being read.
    message.mStartPacketFlag = packet.mStart.has_value() && packet.mStart->mStartFlag;
    message.mSampleRate = stream.mSampleRate;
    message.mStreamStartTime = stream.mStreamStartTime;
    message.mDigitalData = std::make_shared<Graph::DigitalData>(std::move(body).Value());

    // Shares its mutex with the analog batch, so FlushPendingData takes both in one step.
    std::lock_guard lock(mBatchMutex);
    if (!mPendingDigitalBatch) {
        mPendingDigitalBatch = std::make_shared<Graph::VectorMsoDigitalMessage>();
    }
    mPendingDigitalBatch->mMessages.push_back(std::move(message));
}

} // namespace Varnel
