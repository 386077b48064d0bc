#include "capture_sources/mso_capture_ingest.h"

#include "digital_data/digital_data_collection2.h"
#include "mso_device/records/vector_mso_digital_message.h"
#include "session/trigger_api.h"
#include "varnel_base/varnel_log.h"
#include "waveform_data/waveform_data.h"
#include "waveform_data/waveform_data_collection.h"

#include <utility>

namespace Varnel::Automation {

bool IngestMsoDigitalMessages(std::vector<MsoDigitalStream>& streams, const std::optional<uint64_t>& configurationId,
                              const Graph::VectorMsoDigitalMessage& messages)
{
    bool written = false;
    for (const MsoDigitalMessage& message : messages.mMessages) {
        if (!configurationId || message.mConfigurationId != *configurationId || message.mChannel >= streams.size()) {
            continue;
        }
        const std::shared_ptr<Graph::DigitalDataCollection2>& collection = streams[message.mChannel].mCollection;
        // A collection another capture finished takes no more samples.
        if (!collection || collection->IsDone() || !message.mDigitalData) {
            continue;
        }
        if (message.mStreamStart) {
            if (!collection->IsReady()) {
                collection->GetWriter().SetSamplingConfiguration(
                    Graph::SamplingConfiguration{message.mSampleRate, message.mStreamStartTime});
            }
            VARNEL_LOG_DEBUG(Loggers::main, "Digital stream start: {} ({})", message.mStreamStartTime, message.mChannel);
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

bool IngestMsoWaveforms(MsoWaveformSink& sink, const std::optional<uint64_t>& callId,
                        const Graph::VectorRawWaveformData& waveforms)
{
    bool written = false;
    for (const Graph::RawWaveformData& chunk : waveforms.mWaveforms) {
        // A copy shares the chunk's sample buffers.
        Graph::RawWaveformData copy = chunk;
        if (!callId || *callId != copy.mConfigurationCallId || copy.mChannelIndex >= sink.mCollections.size() ||
            !sink.mCollections[copy.mChannelIndex]) {
            continue;
        }
        auto entry = sink.mPending.find(copy.mWaveformId);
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
            entry = sink.mPending
                        .emplace(copy.mWaveformId,
                                 MsoPendingWaveform{triggerId, copy.GetTimeOfFractionalSample(), copy.mTriggerFlag,
                                                    std::vector<bool>(sink.mCollections.size(), false)})
                        .first;
        }
        copy.mTriggerId = entry->second.mTriggerId;
        sink.mCollections[copy.mChannelIndex]->GetWriter().PushBack(copy);
        written = true;
        if (copy.mWaveformChunkIndex + 1 != copy.mTotalChunksInWaveform) {
            continue;
        }
        MsoPendingWaveform& pending = entry->second;
        pending.mChannelsComplete.at(copy.mChannelIndex) = true;
        bool complete = true;
        for (size_t slot = 0; slot < sink.mCollections.size(); ++slot) {
            if (sink.mCollections[slot] && !pending.mChannelsComplete.at(slot)) {
                complete = false;
            }
        }
        if (!complete) {
            continue;
        }
        if (pending.mReportTrigger && sink.mOnTrigger) {
            sink.mOnTrigger(pending.mTriggerTime);
        }
        sink.mPending.erase(entry);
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
