#pragma once

// The data road of an MSO capture: one delivered batch of an instrument's
// digital messages, or of the oscilloscope's waveform chunks, written into
// the capture's collections, with one trigger recorded per waveform. Plain
// functions over state their caller owns and serialises (MsoCaptureSource
// holds its mutex around every call); they take the collections' writers
// and the trigger registry's locks one at a time.

#include "mso_device/instruments/mso_oscilloscope_instrument.h"
#include "session/trigger_api.h"
#include "varnel_base/graph_time.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace Varnel::Graph {
class DigitalDataCollection2;
class TriggerApi;
class VectorMsoDigitalMessage;
class VectorRawWaveformData;
class WaveformDataCollection;
} // namespace Varnel::Graph

namespace Varnel::Automation {

// The collection of one digital channel; empty when it is not recorded.
struct MsoDigitalStream {
    std::shared_ptr<Graph::DigitalDataCollection2> mCollection;
    // The stream was restarted where it cannot be recorded: its messages are
    // dropped until the next start.
    bool mDroppingRestart = false;
};

// A waveform with at least one chunk written and a recorded channel still
// lacking its last chunk.
struct MsoPendingWaveform {
    // The id of the waveform's trigger in the trigger registry.
    uint64_t mTriggerId = 0;
    // From the first chunk that arrived.
    Graph::GraphTime mTriggerTime;
    // The first chunk's trigger flag: report the trigger once complete.
    bool mReportTrigger = false;
    // One per waveform slot: its channel's last chunk is written.
    std::vector<bool> mChannelsComplete;
};

// The oscilloscope's waveform side of a capture.
struct MsoWaveformSink {
    // One slot per waveform channel of the oscilloscope; empty when the
    // channel records no waveform.
    std::vector<std::shared_ptr<Graph::WaveformDataCollection>> mCollections;
    // Keyed by waveform id.
    std::unordered_map<uint64_t, MsoPendingWaveform> mPending;
    // At most this many waveforms are remembered in mDroppedBeforeTrigger;
    // beyond, the lowest ids are forgotten.
    static constexpr std::size_t kMaxDroppedWaveforms = 64;
    // Waveforms not yet pending whose last chunk of some channels was dropped
    // (one flag per waveform slot): once another channel's chunk records
    // the waveform, those channels count as complete.
    std::map<uint64_t, std::vector<bool>> mDroppedBeforeTrigger;
    // Without a registry no waveform has a trigger, and none is written.
    std::shared_ptr<Graph::TriggerApi> mTriggers;
    // Called with a complete waveform's trigger time when its first chunk
    // carried the trigger flag.
    std::function<void(Graph::GraphTime)> mOnTrigger;
};

// Appends the messages carrying `configurationId` to their channels'
// collections: a stream start sets a collection's sampling configuration
// when it has none; other messages before that are dropped with a warning.
// A stream start on a channel that has its configuration restarts the
// stream: at the channel's end (a sample before it counts as the end), or
// after a gap, which a filler run fills; one at another rate or before the
// channel's end is dropped with a warning, with every message of it up to
// the next start. Messages of
// another configuration, channel or a done collection are skipped. True
// when anything was written.
[[nodiscard]] bool IngestMsoDigitalMessages(std::vector<MsoDigitalStream>& streams,
                                            const std::optional<uint64_t>& configurationId,
                                            const Graph::VectorMsoDigitalMessage& messages);

// The digital side of one instrument in a capture. The instrument numbers a
// configuration when it is handed over and may apply it, and deliver its
// first messages (the stream starts among them), before the call that handed
// it over has returned the id: until the id is known, delivered batches are
// held, then replayed in order.
struct MsoDigitalIntake {
    // At most this many batches are held; beyond, the oldest is dropped with
    // a warning.
    static constexpr std::size_t kMaxHeldBatches = 256;

    std::vector<MsoDigitalStream> mStreams;
    std::optional<uint64_t> mConfigurationId;
    std::vector<std::shared_ptr<const Graph::VectorMsoDigitalMessage>> mHeld;
};

// Ingests `messages` (IngestMsoDigitalMessages) once the configuration id is
// known, else holds them. True when anything was written.
[[nodiscard]] bool IngestMsoDigitalBatch(MsoDigitalIntake& intake,
                                         std::shared_ptr<const Graph::VectorMsoDigitalMessage> messages);
// Sets the id of the configuration the capture handed over and ingests the
// held batches. True when anything was written.
[[nodiscard]] bool SetMsoDigitalConfigurationId(MsoDigitalIntake& intake, uint64_t configurationId);
// Forgets the id and the held batches; the streams stay.
void ResetMsoDigitalIntake(MsoDigitalIntake& intake);

// Appends the chunks recorded under `callId` to their channels' slots, each
// carrying the id of its waveform's trigger: the first chunk of a waveform
// finishes the requested trigger it names, or pushes a new one (a refused
// push drops the chunk); the last chunk of the last recorded channel reports
// the trigger and ends the waveform. A chunk is first checked against what
// its channel holds (Graph::FitChunkAfter): one that begins a rounding error
// before the channel's end is joined at that end; one the collection would
// refuse (an overlap, time going back, ids or chunk indices out of sequence,
// samples that do not fit) is dropped with a warning naming the waveform,
// the channel and its times, and its channel no longer holds the waveform
// up. With `room`, the bytes the capture's data may still take before it
// passes its buffer (DataCollectionManager::CapacityLeft), a batch whose
// chunks do not fit is cut (MsoBatchCut): every chunk keeps the same number
// of samples from its start, and its waveform stays unfinished, so its
// trigger is recorded but not reported; `cutAt`, when given, receives the
// time the cut chunks end at. `freedPast`, when given, tells the bytes of
// the capture's other data past a time: a capture cut at the batch's cut
// frees them (channels whose data is ahead of the waveforms end there
// too), so they leave the batch that much more room. True when anything
// was written.
[[nodiscard]] bool IngestMsoWaveforms(MsoWaveformSink& sink, const std::optional<uint64_t>& callId,
                                      const Graph::VectorRawWaveformData& waveforms,
                                      const std::optional<uint64_t>& room = std::nullopt,
                                      std::optional<Graph::GraphTime>* cutAt = nullptr,
                                      const std::function<uint64_t(Graph::GraphTime)>& freedPast = {});

// The bytes a chunk of `samples` samples takes in a waveform collection at
// least: 2 a sample and the summary of its whole 256-sample groups.
[[nodiscard]] uint64_t MsoWaveformStoredBytes(int64_t samples);
// The samples each chunk of a batch of chunks of `lengths` samples keeps
// when the batch does not fit `room` bytes (MsoWaveformStoredBytes): the
// fewest whole 256-sample groups (a shorter chunk keeping all of its own)
// with which the batch passes the room, so that a capacity check after it
// finds the capture full, or the longest length where that takes every
// sample; none when the whole batch fits. `freedPast(samples)`, when given:
// bytes of other data that a cut keeping `samples` samples frees, which add
// to the room there (they shrink as the cut moves on).
[[nodiscard]] std::optional<int64_t> MsoBatchCut(const std::vector<int64_t>& lengths, uint64_t room,
                                                 const std::function<uint64_t(int64_t)>& freedPast = {});

// Asks the oscilloscope for the waveform around a trigger pushed without
// one: `requestWaveform` is called once with the trigger's id and time. A
// refused request (anything but None), or one that throws, finishes the
// trigger at once as one without data; an accepted one stays pending until
// IngestMsoWaveforms sees the waveform's first chunk carrying the trigger id.
// Always returns Pending. Runs on the thread that pushed the trigger.
using MsoWaveformRequest = std::function<WaveformRequestFailure(uint64_t triggerId, Graph::GraphTime time)>;
Graph::TriggerCallbackResult RequestMsoTriggerWaveform(Graph::TriggerApi& triggers, uint64_t triggerId,
                                                       Graph::GraphTime time,
                                                       const MsoWaveformRequest& requestWaveform);

} // namespace Varnel::Automation
