#pragma once

// The searches of the stored triggers and waveform chunks behind trigger
// navigation, the implicit trigger of a view, the newest ready trigger and the
// navigation flags of a frame. Plain functions over readers the caller takes
// afresh for each operation (the stores are appended to and trimmed by the
// capture on other threads); they change nothing, take no lock and do not
// throw. Called on the rendering manager node's mailbox.
//
// A trigger is usable unless its waveform state is Waveform_UnableToRequest;
// the searches pass over unusable triggers as if they were not there.
// Positions are compared only with positions of the reader they came from, and
// no walk steps back past the range's begin.

#include "rendering_manager_node/frame_records.h"
#include "rendering_manager_node/render_view_values.h"

#include "trigger_data/trigger_data_collection.h"
#include "varnel_base/graph_time.h"
#include "waveform_data/waveform_data_collection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace Varnel::Graph {

using TriggerPosition = TriggerDataCollection::Iterator;
using ChunkPosition = WaveformDataCollection::ChunkIterator;

// The stored triggers navigation and rendering consider: [mBegin, mEnd) of a
// shared reader, mEnd cut before the first trigger above the max trigger id.
struct TriggerRange {
    std::shared_ptr<TriggerDataCollection::Reader> mReader;
    TriggerPosition mBegin;
    TriggerPosition mEnd;
};

// One waveform channel: [mBegin, mEnd) of a shared reader, mEnd cut before the
// first chunk whose trigger id is above the max trigger id.
struct WaveformChannelRange {
    std::shared_ptr<WaveformDataCollection::Reader> mReader;
    ChunkPosition mBegin;
    ChunkPosition mEnd;
};
// The channels to render that have a store, in the configuration's order.
using WaveformContext = std::vector<WaveformChannelRange>;

// A fresh reader of `store`, cut at `maxTrigger` when it holds a value.
[[nodiscard]] TriggerRange GetTriggerRange(TriggerDataCollection& store,
                                           const std::optional<MaxTriggerInfo>& maxTrigger);
// One fresh reader per store, in order; null stores (channels without a
// store) are left out.
[[nodiscard]] WaveformContext GetWaveformContext(
    std::span<const std::shared_ptr<WaveformDataCollection>> stores,
    const std::optional<MaxTriggerInfo>& maxTrigger);

[[nodiscard]] bool IsUsableTrigger(const TriggerData& trigger);

// A waveform's stored chunks [first, last], both inclusive.
struct StoredWaveform {
    ChunkPosition mFirst;
    ChunkPosition mLast;
};
// Waveform `waveformId` in the first channel reader that holds it, each
// searched over its whole range (the max trigger does not apply).
[[nodiscard]] std::optional<StoredWaveform> FindWaveformInContext(const WaveformContext& context,
                                                                  uint64_t waveformId);
// Span of a stored waveform: both ends from the first chunk's sample-zero time
// and sample rate.
[[nodiscard]] GraphInterval GetStoredWaveformInterval(const StoredWaveform& waveform);
// The trigger's waveform span when its waveform is stored in the context,
// otherwise (trigger time, trigger time).
[[nodiscard]] std::pair<GraphTime, GraphTime> GetTriggerWaveformInterval(
    const WaveformContext& context, const TriggerData& trigger);

// Single steps: the first usable trigger met. The position `p` of a next or
// previous step is never a result; both find nothing from any position at or
// beyond the range's end (an id that left the store, or one the max trigger
// hides), and the previous step nothing from begin.
[[nodiscard]] std::optional<TriggerPosition> FindFirstTrigger(const TriggerRange& range);
[[nodiscard]] std::optional<TriggerPosition> FindLastTrigger(const TriggerRange& range);
[[nodiscard]] std::optional<TriggerPosition> FindNextTrigger(const TriggerRange& range,
                                                             TriggerPosition p);
[[nodiscard]] std::optional<TriggerPosition> FindPreviousTrigger(const TriggerRange& range,
                                                                 TriggerPosition p);

// Multi steps past the waveforms in view. Next, at the right edge `time`: the
// begin of the first waveform, of the usable triggers after `time`, that
// begins after it. Previous, at the left edge `time`: the end of the latest
// waveform, of the usable triggers before `time`, that ends at or before it.
// A trigger without a stored waveform counts with its own time as both ends.
[[nodiscard]] std::optional<GraphTime> FindNextMultiStepTime(const WaveformContext& context,
                                                             const TriggerRange& range,
                                                             const GraphTime& time);
[[nodiscard]] std::optional<GraphTime> FindPreviousMultiStepTime(const WaveformContext& context,
                                                                 const TriggerRange& range,
                                                                 const GraphTime& time);

// The usable trigger nearest to `time` among the first usable ones on either
// side of the first trigger not before it (or of the last trigger when all lie
// before it); the earlier one on equal distances. The range's end when there
// is none.
[[nodiscard]] TriggerPosition FindNearestTrigger(const TriggerRange& range, const GraphTime& time);

struct NearestWaveform {
    double mDistance = 0.0;  // seconds; negative when `time` lies inside the chunk
    ChunkPosition mChunk;
    bool mAtOrBefore = false;  // the chunk lies at or before `time`
};
// The chunk of one channel range nearest to `time`; the later chunk on equal
// distances.
[[nodiscard]] std::optional<NearestWaveform> FindNearestWaveform(const WaveformChannelRange& channel,
                                                                 const GraphTime& time);

struct ImplicitTrigger {
    TriggerPosition mTrigger;
    std::optional<ChunkPosition> mChunk;  // the waveform chunk that decided, when one did
};
// The trigger a view centred on `time` belongs to: the nearest trigger, unless
// some channel's nearest waveform is nearer still, in which case that
// waveform's trigger (when the range holds it).
[[nodiscard]] std::optional<ImplicitTrigger> FindImplicitTrigger(const WaveformContext& context,
                                                                 const TriggerRange& range,
                                                                 const GraphTime& time);

// The record the node keeps and reports for a stored trigger. The
// configuration call id is that of the waveform's first chunk in the first
// channel of `context` that holds it (whole readers); empty without a context.
[[nodiscard]] TriggerInfo MakeTriggerInfo(const TriggerData& trigger,
                                          const WaveformContext* context);

struct NavigationFlags {
    bool mHasNextTrigger = false;
    bool mHasPreviousTrigger = false;
    bool mHasPreviousMultiStep = false;
    bool mHasNextMultiStep = false;

    [[nodiscard]] bool operator==(const NavigationFlags& other) const = default;
};
// The four flags of a frame for a render with the given implicit trigger id
// and view: each is true exactly when the matching navigation step would find
// a target. All false unless `followViewMode` is Disabled and the id is
// present. The implicit trigger is looked up in the range's own reader; when
// it is not stored, logs "Current implicit trigger not found in trigger store"
// (error, "rendering__frame") and leaves the single-step flags false.
[[nodiscard]] NavigationFlags GetNavigationFlags(const WaveformContext& context,
                                                 const TriggerRange& range,
                                                 FollowViewMode followViewMode,
                                                 const std::optional<uint64_t>& implicitTriggerId,
                                                 const RenderViewState& view);

} // namespace Varnel::Graph
