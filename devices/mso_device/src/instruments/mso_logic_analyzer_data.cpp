/*
 * Turns digital sample packets from a smart cable into per-channel messages, and produces messages
 * of the same kind for a simulated cable. The decoder checks a packet, keeps stream state per
 * channel that a start packet sets and later packets reuse, and appends the decoded message to one
 * pending batch until its owner takes it. The simulation keeps a start time and a sample count per
 * channel: Apply starts or stops channels, Poll hands out samples that are due and advances the
 * counts, and End tells how far the slowest channel has come. The methods take no lock, so
 * concurrent callers must serialise access themselves.
 */
#include "mso_device/instruments/mso_logic_analyzer_data.h"

#include "mso_device/board/mso_device_errors.h"

#include "digital/digital.h"
#include "digital/rle.h"
#include "varnel_base/assertions.h"
#include "varnel_base/print_utils.h"
#include "varnel_base/varnel_log.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

namespace Varnel {

namespace {

constexpr uint64_t kDumpBytes = 64;
constexpr double kWallTimeToleranceMs = 2000.0;

// Bytes owned by a shared byte array that frees them with the last owner.
Digital::ByteArray OwnBytes(std::unique_ptr<uint8_t[]> bytes, uint64_t size)
{
    // Ownership passes from the unique_ptr to the byte array here. The deleter has to be delete[],
    // because the memory was allocated as an array.
    return Digital::Detail::MakeByteArrayInternals(bytes.release(), size,
                                                   [](const uint8_t* data, uint64_t) { delete[] data; });
}

[[noreturn]] void ThrowUndecodable(const std::string& message)
{
    throw MsoSerializationError(message);
}

} // namespace

// CC1 keeps the channel number, the other orientation counts from the far end. With a channel
// count of 8, channel 2 would map to 8 - 1 - 2 = 5. The mapping is its own inverse, and the
// channel must be below the count.
uint8_t SmartCableHardwarePosition(SmartCableOrientation orientation, uint8_t channel)
{
    VARNEL_ASSERT(channel < kSmartCableChannelCount);
    return orientation == SmartCableOrientation::CC1 ? channel
                                                     : static_cast<uint8_t>(kSmartCableChannelCount - 1 - channel);
}

MsoDigitalStreamDecoder::Result MsoDigitalStreamDecoder::HandlePacket(const MsoDataHeader& header,
                                                                      const SharedSpanList& payload,
                                                                      const Context& context)
{
    // Decode reports undecodable input by throwing; here the text of the exception becomes a
    // Failed result, so a caller handles a bad packet as a value. The two handlers differ only in
    // how they get at the text.
    std::string reason;
    try {
        return Decode(header, payload, context);
    } catch (const VarnelException& error) {
        reason = error.message();
    } catch (const std::exception& error) {
        reason = error.what();
    }
    Result result{Outcome::Failed, fmt::format("Error while deserializing digital data: {}", reason)};
    VARNEL_LOG_CRITICAL(Loggers::device, "{}", result.mError);
    try {
        // The minimum keeps the subspan inside a short payload: one of 20 bytes is dumped whole, a
        // longer one only up to kDumpBytes.
        Utilities::PrintBytes(payload.SharedSubSpan(0, std::min<uint64_t>(payload.Size(), kDumpBytes)), 16, false);
    } catch (const std::exception&) {
        // The dump is only a diagnostic; the error is reported either way.
    }
    return result;
}

MsoDigitalStreamDecoder::Result MsoDigitalStreamDecoder::Decode(const MsoDataHeader& header,
                                                                const SharedSpanList& payload, const Context& context)
{
    if (header.mType != MsoDataType::Digital) {
        VARNEL_LOG_WARN(Loggers::device, "Received unexpected data type");
        return {};
    }
    const MsoDigitalDataHeader packet = ParseMsoDigitalDataHeader(payload);
    // Offset and size come from the packet itself, so they are checked against the real payload
    // before the allocation and the copy below rely on them.
    if (!DigitalPayloadFits(packet, payload.Size())) {
        ThrowUndecodable(fmt::format("Digital payload exceeds packet: offset={}, size={}, packet={}",
                                     packet.mPayloadOffset, packet.mPayloadSize, payload.Size()));
    }
    // This has to come before the mapping, which asserts the same range: a bad channel group is
    // logged and dropped instead of tripping the assertion.
    if (packet.mChannelGroup >= kSmartCableChannelCount) {
        VARNEL_LOG_ERROR(Loggers::device, "Received digital data for invalid channel: {}", packet.mChannelGroup);
        return {};
    }
    const uint8_t channel = SmartCableHardwarePosition(context.mOrientation, packet.mChannelGroup);
    if (!context.mEnabled) {
        VARNEL_LOG_CRITICAL(Loggers::device, "Received digital data before device was configured");
        return {};
    }

    // Stream state is indexed by the hardware position, not by the channel group in the packet, so
    // it matches the index used for the enabled flags.
    StreamState& stream = mStreams[channel];
    if (packet.mStart) {
        // In floating point: a device timestamp may lie anywhere in 64 bits.
        const double samples =
            static_cast<double>(packet.mStart->mTimestamp) + static_cast<double>(context.mSignalOffsets.laOffset);
        const Graph::GraphTime& zero = context.mTimeOfTimestampZero;
        // The sample position is converted to seconds after timestamp zero. A timestamp of 1000
        // with an offset of -200 at 100 Hz gives 800 / 100 = 8 s after it.
        const Graph::GraphTime start = samples == 0.0 ? zero : zero + samples / context.mSampleRate;
        // The whole state is replaced, so packets without a start header take their sample rate,
        // start time and configuration id from the latest start packet of the channel.
        stream = StreamState{{context.mSampleRate, start}, packet.mStart->mStartWord, true};
        const double offsetMs = (start - Graph::GraphTime::Now()) * 1000.0;
        // Truncation to whole milliseconds means an offset of 2000.9 ms passes and one of 2001 ms
        // is logged. The stream is accepted in both cases.
        if (std::fabs(std::trunc(offsetMs)) > kWallTimeToleranceMs) {
            VARNEL_LOG_DEBUG(Loggers::mso__scope,
                             "Digital stream start time is in the off from wall time by {} seconds",
                             std::trunc(offsetMs) / 1000.0);
        }
    } else if (!stream.mStarted) {
        // Without an earlier start packet the channel has no time base or configuration id, so its
        // samples could not be placed and are dropped.
        VARNEL_LOG_CRITICAL(Loggers::device, "Expected start packet");
        return {};
    }
    // Checked only after the start packet was recorded: a channel that is disabled when its stream
    // starts still has a time base if it is enabled while the stream goes on.
    if (!(*context.mEnabled)[channel]) {
        return {};
    }

    auto bytes = std::make_unique<uint8_t[]>(packet.mPayloadSize);
    payload.Copy(bytes.get(), packet.mPayloadOffset, packet.mPayloadSize);
    auto body = Digital::TryMakeDigitalInternals(OwnBytes(std::move(bytes), packet.mPayloadSize),
                                                 packet.mInitialBitState ? Digital::BitState::High
                                                                         : Digital::BitState::Low,
                                                 1, 1);
    // Throwing here leaves the pending batch untouched, so messages appended from earlier packets
    // are still delivered.
    if (!body.HasValue()) {
        ThrowUndecodable(fmt::format("Invalid run-length data: {}", body.Error()));
    }

    MsoDigitalMessage message;
    message.mConfigurationId = stream.mConfigurationId;
    message.mChannel = channel;
    message.mStreamStart = packet.mStart.has_value();
    message.mStartPacketFlag = packet.mStart.has_value() && packet.mStart->mStartFlag;
    message.mSampleRate = stream.mSampling.mSampleRate;
    message.mStreamStartTime = stream.mSampling.mSampleZeroTime;
    message.mDigitalData = std::make_shared<Graph::DigitalData>(std::move(body).Value());
    // The batch is created with its first message, which lets TakePendingBatch return null when
    // nothing was decoded since the last call.
    if (!mPending) {
        mPending = std::make_shared<Graph::VectorMsoDigitalMessage>();
    }
    mPending->mMessages.push_back(std::move(message));
    return {Outcome::Appended, {}};
}

std::shared_ptr<Graph::VectorMsoDigitalMessage> MsoDigitalStreamDecoder::TakePendingBatch()
{
    // The exchange leaves the member null, so the next message opens a new batch and the one
    // handed out is no longer appended to.
    return std::exchange(mPending, nullptr);
}

// A channel that stays enabled keeps its start time, sample count and sample rate, so its stream
// runs on across a configuration change. One that was off and is now enabled starts at the given
// time with a count of zero.
void MsoDigitalSimulation::Apply(const std::array<bool, kSmartCableChannelCount>& enabled,
                                 const Graph::GraphTime& now, double sampleRate)
{
    for (std::size_t i = 0; i < mChannels.size(); ++i) {
        ChannelState& state = mChannels[i];
        if (!enabled[i]) {
            state.mActive = false;
            state.mSamplesGenerated = 0;
        } else if (!state.mActive) {
            state = ChannelState{true, {sampleRate, now}, 0};
        }
    }
}

void MsoDigitalSimulation::Reset()
{
    mChannels.fill(ChannelState{});
}

// Yields at most one message per channel, in channel order, and moves each channel on by what it
// received. Channels must be enabled by the caller and active from Apply to take part.
std::vector<MsoDigitalMessage> MsoDigitalSimulation::Poll(const std::array<bool, kSmartCableChannelCount>& enabled,
                                                          uint64_t configurationId, const Graph::GraphTime& now,
                                                          const Graph::GraphTime& timeOfTimestampZero,
                                                          double mostSeconds)
{
    std::vector<MsoDigitalMessage> messages;
    for (std::size_t i = 0; i < mChannels.size(); ++i) {
        ChannelState& state = mChannels[i];
        if (!enabled[i] || !state.mActive) {
            continue;
        }
        const Graph::SampleInterval available =
            Graph::GraphIntervalToSampleInterval({state.mSampling.mSampleZeroTime, now}, state.mSampling);
        const auto limit = static_cast<int64_t>(mostSeconds * state.mSampling.mSampleRate);
        // Hands out what is due, up to the limit. At 1000 Hz with mostSeconds 0.5 the limit is
        // 500; if 700 samples have passed and 300 were generated, the 400 outstanding are handed
        // out.
        const int64_t count = std::min(limit, available.Length() - state.mSamplesGenerated);
        // Nothing is due when the channel has caught up or when the given time lies before its
        // start; no empty message is made then.
        if (count <= 0) {
            continue;
        }
        MsoDigitalMessage message;
        message.mConfigurationId = configurationId;
        message.mChannel = i;
        // Marks the first message since the channel was started, so it must be evaluated before
        // the count is advanced below.
        message.mStreamStart = state.mSamplesGenerated == 0;
        message.mSampleRate = state.mSampling.mSampleRate;
        message.mStreamStartTime = state.mSampling.mSampleZeroTime;
        // The samples that follow the channel's last ones, also when a call
        // hands out less than is due.
        const Graph::GraphTime end =
            state.mSampling.mSampleZeroTime +
            static_cast<double>(state.mSamplesGenerated + count) / state.mSampling.mSampleRate;
        message.mDigitalData =
            GenerateSimulatedDigitalData(timeOfTimestampZero, end, {state.mSampling.mSampleRate, timeOfTimestampZero}, count);
        messages.push_back(std::move(message));
        // Advances by what was handed out, not by what was due, so samples cut off by the limit
        // come with the next call.
        state.mSamplesGenerated += count;
    }
    return messages;
}

// Gives the time of the slowest channel: with channels at 2.0 s and 1.5 s the result is 1.5 s, the
// point up to which they all have data. Empty when no channel is both enabled and active.
std::optional<Graph::GraphTime> MsoDigitalSimulation::End(const std::array<bool, kSmartCableChannelCount>& enabled) const
{
    std::optional<Graph::GraphTime> end;
    for (std::size_t i = 0; i < mChannels.size(); ++i) {
        const ChannelState& state = mChannels[i];
        if (!enabled[i] || !state.mActive) {
            continue;
        }
        const Graph::GraphTime reached =
            state.mSampling.mSampleZeroTime +
            static_cast<double>(state.mSamplesGenerated) / state.mSampling.mSampleRate;
        if (!end || reached < *end) {
            end = reached;
        }
    }
    return end;
}

} // namespace Varnel
