#include "capture_sources/mso_capture_ingest.h"

#include "digital_data/digital_data_collection2.h"
#include "mso_device/records/vector_mso_digital_message.h"
#include "session/trigger_api.h"
#include "varnel_base/varnel_log.h"
#include "waveform_data/waveform_chunk_order.h"
#include "waveform_data/waveform_data.h"
#include "waveform_data/waveform_data_collection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace Varnel::Automation {

using namespace std::string_literals;

namespace {

// A restart may begin this many samples before the channel's end and still
// count as continuing it: the rounding of its start time to a sample.
constexpr int64_t kRestartJoinSamples = 1;

// Whether a stream restart (a start message on a channel that already has
// its sampling configuration) can be recorded after what the channel holds:
// at its end (or a rounding before it), or after a gap, which is filled. A
// restart at another rate, or that begins before the channel's end, is
// refused with the reason.
std::optional<std::string> PlaceRestart(Graph::DigitalDataCollection2& collection, const MsoDigitalMessage& start)
{
    int64_t end = 0;
    std::optional<Graph::SamplingConfiguration> held;
    {
        const Graph::DigitalDataCollection2::Reader reader = collection.GetReader();
        held = reader.GetSamplingConfiguration();
        end = reader.GetSampleInterval().mEnd;
    }
    if (!held || held->mSampleRate != start.mSampleRate) {
        return fmt::format("its rate {} Hz is not the channel's", start.mSampleRate);
    }
    const double first = std::round((start.mStreamStartTime - held->mSampleZeroTime) * held->mSampleRate);
    if (!(first >= static_cast<double>(end - kRestartJoinSamples))) {
        return fmt::format("it starts at {}, before the end {} of the samples held", start.mStreamStartTime,
                           Graph::SampleIntervalToGraphInterval({end, end}, *held).mEnd);
    }
    if (first > static_cast<double>(end)) {
        if (first >= 9.2e18) {
            return "it starts too far after the samples held"s;
        }
        collection.GetWriter().PushBack(
            Graph::MakeGapFiller(static_cast<int64_t>(first) - end, start.mStartPacketFlag ? 1 : 2));
    }
    return std::nullopt;
}

} // namespace

bool IngestMsoDigitalMessages(std::vector<MsoDigitalStream>& streams, const std::optional<uint64_t>& configurationId,
                              const Graph::VectorMsoDigitalMessage& messages)
{
    bool written = false;
    for (const MsoDigitalMessage& message : messages.mMessages) {
        if (!configurationId || message.mConfigurationId != *configurationId || message.mChannel >= streams.size()) {
            continue;
        }
        MsoDigitalStream& stream = streams[message.mChannel];
        const std::shared_ptr<Graph::DigitalDataCollection2>& collection = stream.mCollection;
        // A collection another capture finished takes no more samples.
        if (!collection || collection->IsDone() || !message.mDigitalData) {
            continue;
        }
        if (message.mStreamStart) {
            stream.mDroppingRestart = false;
            if (!collection->IsReady()) {
                collection->GetWriter().SetSamplingConfiguration(
                    Graph::SamplingConfiguration{message.mSampleRate, message.mStreamStartTime});
            } else if (const std::optional<std::string> refusal = PlaceRestart(*collection, message)) {
                VARNEL_LOG_WARN(Loggers::main, "Dropping the restarted digital stream of channel {}: {}",
                                message.mChannel, *refusal);
                stream.mDroppingRestart = true;
                continue;
            } else {
                written = true;
            }
            VARNEL_LOG_DEBUG(Loggers::main, "Digital stream start: {} ({})", message.mStreamStartTime, message.mChannel);
        } else if (stream.mDroppingRestart) {
            continue;
        } else if (!collection->IsReady()) {
            VARNEL_LOG_WARN(Loggers::main, "Dropping digital data that arrived before its stream's start packet ({})",
                            message.mChannel);
            continue;
        }
        collection->GetWriter().PushBack(*message.mDigitalData);
        written = true;
    }
    return written;
}

bool IngestMsoDigitalBatch(MsoDigitalIntake& intake, std::shared_ptr<const Graph::VectorMsoDigitalMessage> messages)
{
    if (!messages) {
        return false;
    }
    if (intake.mConfigurationId) {
        return IngestMsoDigitalMessages(intake.mStreams, intake.mConfigurationId, *messages);
    }
    if (intake.mHeld.size() >= MsoDigitalIntake::kMaxHeldBatches) {
        VARNEL_LOG_WARN(Loggers::main, "Dropping digital data held for a configuration not yet numbered");
        intake.mHeld.erase(intake.mHeld.begin());
    }
    intake.mHeld.push_back(std::move(messages));
    return false;
}

bool SetMsoDigitalConfigurationId(MsoDigitalIntake& intake, uint64_t configurationId)
{
    intake.mConfigurationId = configurationId;
    bool written = false;
    for (const auto& messages : std::exchange(intake.mHeld, {})) {
        written = IngestMsoDigitalMessages(intake.mStreams, intake.mConfigurationId, *messages) || written;
    }
    return written;
}

void ResetMsoDigitalIntake(MsoDigitalIntake& intake)
{
    intake.mConfigurationId.reset();
    intake.mHeld.clear();
}

namespace {

// Marks the channel of `pending` done; when every recorded channel is, the
// trigger is reported (if it is to be) and the waveform ends.
void FinishChannel(MsoWaveformSink& sink, std::unordered_map<uint64_t, MsoPendingWaveform>::iterator entry,
                   std::size_t channel)
{
    MsoPendingWaveform& pending = entry->second;
    pending.mChannelsComplete.at(channel) = true;
    for (size_t slot = 0; slot < sink.mCollections.size(); ++slot) {
        if (sink.mCollections[slot] && !pending.mChannelsComplete.at(slot)) {
            return;
        }
    }
    if (pending.mReportTrigger && sink.mOnTrigger) {
        sink.mOnTrigger(pending.mTriggerTime);
    }
    sink.mPending.erase(entry);
}

} // namespace

uint64_t MsoWaveformStoredBytes(int64_t samples)
{
    const auto count = static_cast<uint64_t>(std::max<int64_t>(samples, 0));
    return count * sizeof(int16_t) + count / Graph::kSamplesPerGroup * Graph::kSummaryBytesPerGroup;
}

std::optional<int64_t> MsoBatchCut(const std::vector<int64_t>& lengths, uint64_t room,
                                   const std::function<uint64_t(int64_t)>& freedPast)
{
    const auto bytes = [&lengths](int64_t samples) {
        uint64_t total = 0;
        for (const int64_t length : lengths) {
            total += MsoWaveformStoredBytes(std::min(length, samples));
        }
        return total;
    };
    // What a cut keeping `samples` samples has to fit.
    const auto roomAt = [&](int64_t samples) {
        const uint64_t freed = freedPast ? freedPast(samples) : 0;
        return freed > UINT64_MAX - room ? UINT64_MAX : room + freed;
    };
    const int64_t longest = lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());
    // The plain room first: `freedPast` reads the collections' state.
    if (bytes(longest) <= room || bytes(longest) <= roomAt(longest)) {
        return std::nullopt;
    }
    // The fewest whole groups that pass the room: bytes(hi) passes it.
    const auto group = static_cast<int64_t>(Graph::kSamplesPerGroup);
    int64_t lo = 0;
    int64_t hi = (longest + group - 1) / group;
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (bytes(mid * group) > roomAt(mid * group)) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return std::min(hi * group, longest);
}

bool IngestMsoWaveforms(MsoWaveformSink& sink, const std::optional<uint64_t>& callId,
                        const Graph::VectorRawWaveformData& waveforms, const std::optional<uint64_t>& room,
                        std::optional<Graph::GraphTime>* cutAt,
                        const std::function<uint64_t(Graph::GraphTime)>& freedPast)
{
    const auto recorded = [&](const Graph::RawWaveformData& chunk) {
        return callId && *callId == chunk.mConfigurationCallId && chunk.mChannelIndex < sink.mCollections.size() &&
               sink.mCollections[chunk.mChannelIndex];
    };
    // A batch that does not fit the room is cut: each chunk keeps as many
    // samples from its start as the others, just enough to pass the room.
    std::optional<int64_t> cut;
    if (room) {
        std::vector<int64_t> lengths;
        std::vector<const Graph::RawWaveformData*> chunks;
        for (const Graph::RawWaveformData& chunk : waveforms.mWaveforms) {
            if (recorded(chunk)) {
                lengths.push_back(chunk.mSampleInterval.Length());
                chunks.push_back(&chunk);
            }
        }
        // A cut keeping `samples` samples of every chunk ends the batch
        // where the chunk that reaches furthest then ends.
        std::function<uint64_t(int64_t)> freed;
        if (freedPast) {
            freed = [&](int64_t samples) -> uint64_t {
                std::optional<Graph::GraphTime> end;
                for (const Graph::RawWaveformData* chunk : chunks) {
                    const double rate = chunk->mSamplingConfiguration.mSampleRate;
                    if (!(rate > 0.0)) {
                        continue;
                    }
                    const int64_t kept = std::min(samples, chunk->mSampleInterval.Length());
                    const Graph::GraphTime at = chunk->GetGraphInterval().mBegin + static_cast<double>(kept) / rate;
                    if (!end || *end < at) {
                        end = at;
                    }
                }
                return end ? freedPast(*end) : 0;
            };
        }
        cut = MsoBatchCut(lengths, *room, freed);
    }
    bool written = false;
    // What each slot holds, read from its collection once a batch (a reader
    // each), then followed as chunks are written.
    std::vector<std::optional<std::optional<Graph::WaveformChunkEnd>>> held(sink.mCollections.size());
    for (const Graph::RawWaveformData& chunk : waveforms.mWaveforms) {
        if (!recorded(chunk)) {
            continue;
        }
        Graph::WaveformDataCollection& collection = *sink.mCollections[chunk.mChannelIndex];
        const bool cutHere = cut && *cut < chunk.mSampleInterval.Length();
        // A cut chunk leaves its waveform unfinished: the rest never comes.
        const bool lastChunk = !cutHere && chunk.mWaveformChunkIndex + 1 == chunk.mTotalChunksInWaveform;
        auto entry = sink.mPending.find(chunk.mWaveformId);

        // The instrument's chunks are checked against what the channel holds
        // before anything of them is recorded, their trigger included.
        std::optional<std::optional<Graph::WaveformChunkEnd>>& last = held[chunk.mChannelIndex];
        if (!last) {
            last = Graph::LastChunkEnd(collection);
        }
        const Result<Graph::GraphTime, std::string> fit = Graph::FitChunkAfter(chunk, *last);
        if (!fit.HasValue()) {
            const Graph::GraphInterval interval = chunk.GetGraphInterval();
            VARNEL_LOG_WARN(Loggers::main, "Dropping waveform {} chunk {} of channel {} ({} to {}): {}",
                            chunk.mWaveformId, chunk.mWaveformChunkIndex, chunk.mChannelIndex, interval.mBegin,
                            interval.mEnd, fit.Error());
            if (!lastChunk) {
                continue;
            }
            // The channel has nothing more of this waveform to wait for.
            if (entry != sink.mPending.end()) {
                FinishChannel(sink, entry, chunk.mChannelIndex);
            } else {
                std::vector<bool>& dropped = sink.mDroppedBeforeTrigger[chunk.mWaveformId];
                dropped.resize(sink.mCollections.size(), false);
                dropped.at(chunk.mChannelIndex) = true;
                while (sink.mDroppedBeforeTrigger.size() > MsoWaveformSink::kMaxDroppedWaveforms) {
                    sink.mDroppedBeforeTrigger.erase(sink.mDroppedBeforeTrigger.begin());
                }
            }
            continue;
        }

        // A copy shares the chunk's sample buffers.
        Graph::RawWaveformData copy = chunk;
        copy.mSamplingConfiguration.mSampleZeroTime = fit.Value();
        if (cutHere) {
            copy.mSampleInterval.mEnd = copy.mSampleInterval.mBegin + *cut;
            // A summary the chunk brings is that of all its samples.
            copy.mHasStats = false;
        }
        if (entry == sink.mPending.end()) {
            if (!sink.mTriggers) {
                continue;
            }
            uint64_t triggerId = 0;
            if (copy.mTriggerId) {
                // The waveform a trigger callback asked for.
                triggerId = *copy.mTriggerId;
                const uint64_t waveformId = copy.mWaveformId;
                sink.mTriggers->PendingTriggerFinished(triggerId, [waveformId](Graph::TriggerData& trigger) {
                    trigger.mWaveform = Graph::Waveform_DataAvailable{waveformId};
                });
            } else {
                const std::optional<uint64_t> pushed =
                    sink.mTriggers->PushTrigger(Graph::TriggerSourceGeneration{0}, copy.GetTimeOfFractionalSample(),
                                                Graph::TriggerSourceType::Oscilloscope, copy.mTriggerFlag,
                                                copy.mWaveformId);
                if (!pushed) {
                    continue;
                }
                triggerId = *pushed;
            }
            std::vector<bool> complete(sink.mCollections.size(), false);
            if (const auto dropped = sink.mDroppedBeforeTrigger.find(copy.mWaveformId);
                dropped != sink.mDroppedBeforeTrigger.end()) {
                complete = dropped->second;
                sink.mDroppedBeforeTrigger.erase(dropped);
            }
            entry = sink.mPending
                        .emplace(copy.mWaveformId, MsoPendingWaveform{triggerId, copy.GetTimeOfFractionalSample(),
                                                                      copy.mTriggerFlag, std::move(complete)})
                        .first;
        }
        copy.mTriggerId = entry->second.mTriggerId;
        collection.GetWriter().PushBack(copy);
        last = Graph::ChunkEndOf(copy);
        written = true;
        if (cutHere && cutAt != nullptr) {
            *cutAt = copy.GetGraphInterval().mEnd;
        }
        if (lastChunk) {
            FinishChannel(sink, entry, copy.mChannelIndex);
        }
    }
    return written;
}

Graph::TriggerCallbackResult RequestMsoTriggerWaveform(Graph::TriggerApi& triggers, uint64_t triggerId,
                                                       Graph::GraphTime time,
                                                       const MsoWaveformRequest& requestWaveform)
{
    WaveformRequestFailure failure = WaveformRequestFailure::DataUnavailable;
    try {
        failure = requestWaveform(triggerId, time);
    } catch (const std::exception& error) {
        // The device is in its error state; the trigger must not stay pending
        // for a waveform that cannot come.
        VARNEL_LOG_WARN(Loggers::main, "Waveform request for trigger {} failed: {}", triggerId, error.what());
    }
    if (failure != WaveformRequestFailure::None) {
        triggers.PendingTriggerFinished(triggerId, [](Graph::TriggerData& trigger) {
            trigger.mWaveform = Graph::Waveform_DataUnavailable{};
        });
    }
    return Graph::TriggerCallbackResult::Pending;
}

} // namespace Varnel::Automation
