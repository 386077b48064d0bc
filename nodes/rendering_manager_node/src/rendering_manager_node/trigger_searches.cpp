/*
 * Finds positions in the stored triggers and waveform chunks and derives trigger navigation from
 * them. Each operation starts by taking readers, which are cut at an optional highest trigger id
 * and kept next to the positions they produced. Binary searches over these ranges give a starting
 * point, and linear walks from there pass over unusable triggers. Waveform spans come from the
 * chunks, and a trigger whose waveform is not found stands in with its own time. The navigation
 * flags run the same step functions, so a flag and its step agree on the same range and context.
 */
#include "rendering_manager_node/trigger_searches.h"

#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <cmath>

namespace Varnel::Graph {
namespace {

// The first position in [first, last) where `predicate` turns false.
template <typename Position, typename Predicate>
Position PartitionPoint(Position first, Position last, Predicate predicate)
{
    // `predicate` receives the position, not the element, and must hold for a leading part of the
    // range and fail for the rest. With five positions of which the first three pass, position 2
    // passes (first = 3, count = 2), position 4 fails (count = 1), position 3 fails (count = 0),
    // and the result is 3. An empty range returns `last`.
    int64_t count = last - first;
    while (count > 0) {
        const int64_t step = count / 2;
        const Position middle = first + step;
        if (predicate(middle)) {
            first = middle + 1;
            // The middle has passed, so it leaves the remaining range together with the `step`
            // positions before it.
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return first;
}

// First trigger of the range later than `time`.
TriggerPosition TriggerUpperBound(const TriggerRange& range, const GraphTime& time)
{
    // Relies on the triggers being stored in ascending time. A trigger exactly at `time` is passed
    // over here, while the lower bound below stops at it.
    return PartitionPoint(range.mBegin, range.mEnd,
                          [&time](TriggerPosition p) { return !((*p)->mTime > time); });
}

// First trigger of the range not earlier than `time`.
TriggerPosition TriggerLowerBound(const TriggerRange& range, const GraphTime& time)
{
    return PartitionPoint(range.mBegin, range.mEnd,
                          [&time](TriggerPosition p) { return (*p)->mTime < time; });
}

} // namespace

TriggerRange GetTriggerRange(TriggerDataCollection& store,
                             const std::optional<MaxTriggerInfo>& maxTrigger)
{
    TriggerRange range;
    // The reader is held by shared pointer inside the range, so copies of the range keep the
    // reader that their positions came from.
    range.mReader = std::make_shared<TriggerDataCollection::Reader>(store.GetReader());
    range.mBegin = range.mReader->Begin();
    range.mEnd = range.mReader->End();
    if (maxTrigger) {
        const uint64_t maxId = maxTrigger->mMaxTriggerId;
        // The cut relies on ids ascending in stored order: with ids 3, 5, 8 and a maximum of 5,
        // mEnd lands on 8. Only mEnd moves. The reader still covers everything stored, so a lookup
        // through it can return a position at or beyond mEnd.
        range.mEnd = PartitionPoint(range.mBegin, range.mEnd,
                                    [maxId](TriggerPosition p) { return (*p)->mId <= maxId; });
    }
    return range;
}

WaveformContext GetWaveformContext(std::span<const std::shared_ptr<WaveformDataCollection>> stores,
                                   const std::optional<MaxTriggerInfo>& maxTrigger)
{
    WaveformContext context;
    context.reserve(stores.size());
    for (const auto& store : stores) {
        // A skipped store leaves no gap, so an index into the context is not an index into
        // `stores`.
        if (!store) {
            continue;
        }
        WaveformChannelRange channel;
        channel.mReader = std::make_shared<WaveformDataCollection::Reader>(store->GetReader());
        channel.mBegin = channel.mReader->ChunkBegin();
        channel.mEnd = channel.mReader->ChunkEnd();
        if (maxTrigger) {
            const uint64_t maxId = maxTrigger->mMaxTriggerId;
            // Relies on the trigger ids never descending along the chunks. Several chunks may
            // share one trigger id, and the inclusive comparison keeps all those of the maximum
            // trigger itself.
            channel.mEnd = PartitionPoint(channel.mBegin, channel.mEnd, [maxId](ChunkPosition p) {
                return p->mTriggerId <= maxId;
            });
        }
        context.push_back(std::move(channel));
    }
    return context;
}

bool IsUsableTrigger(const TriggerData& trigger)
{
    // A trigger in the state Waveform_DataUnavailable still counts as usable; the navigation steps
    // then work with its time alone.
    return !std::holds_alternative<Waveform_UnableToRequest>(trigger.mWaveform);
}

std::optional<StoredWaveform> FindWaveformInContext(const WaveformContext& context,
                                                    uint64_t waveformId)
{
    for (const auto& channel : context) {
        const auto waveform = channel.mReader->FindWaveformById(waveformId);
        // An empty chunk range means that this channel lacks the waveform. The check also makes
        // the `- 1` below valid, since the last chunk is stored as an inclusive position.
        if (waveform.ChunksBegin() != waveform.ChunksEnd()) {
            return StoredWaveform{waveform.ChunksBegin(), waveform.ChunksEnd() - 1};
        }
    }
    return std::nullopt;
}

GraphInterval GetStoredWaveformInterval(const StoredWaveform& waveform)
{
    const PackedWaveformData& first = *waveform.mFirst;
    const PackedWaveformData& last = *waveform.mLast;
    const GraphTime& zero = first.mSamplingConfiguration.mSampleZeroTime;
    const double rate = first.mSamplingConfiguration.mSampleRate;
    // Sample positions count from the sample-zero time, so dividing by the rate gives seconds.
    // With a rate of 1000, a first chunk beginning at sample 500 and a last chunk ending at 2500,
    // the span runs from zero + 0.5 s to zero + 2.5 s.
    return {zero + static_cast<double>(first.mSampleInterval.mBegin) / rate,
            zero + static_cast<double>(last.mSampleInterval.mEnd) / rate};
}

std::pair<GraphTime, GraphTime> GetTriggerWaveformInterval(const WaveformContext& context,
                                                           const TriggerData& trigger)
{
    if (const auto* available = std::get_if<Waveform_DataAvailable>(&trigger.mWaveform)) {
        // A trigger can name a waveform that no channel of the context holds. It then falls
        // through to the empty span at its own time, so callers need no separate case.
        if (const auto waveform = FindWaveformInContext(context, available->mWaveformId)) {
            const GraphInterval interval = GetStoredWaveformInterval(*waveform);
            return {interval.mBegin, interval.mEnd};
        }
    }
    return {trigger.mTime, trigger.mTime};
}

std::optional<TriggerPosition> FindFirstTrigger(const TriggerRange& range)
{
    for (TriggerPosition p = range.mBegin; p < range.mEnd; ++p) {
        if (IsUsableTrigger(**p)) {
            return p;
        }
    }
    return std::nullopt;
}

std::optional<TriggerPosition> FindLastTrigger(const TriggerRange& range)
{
    for (TriggerPosition p = range.mEnd; p > range.mBegin;) {
        // Steps back before reading, because mEnd is one past the last trigger.
        --p;
        if (IsUsableTrigger(**p)) {
            return p;
        }
    }
    return std::nullopt;
}

std::optional<TriggerPosition> FindNextTrigger(const TriggerRange& range, TriggerPosition p)
{
    // Must come before the increment below, which would otherwise move a position at the end even
    // further out. From the last trigger of the range the increment reaches mEnd and the loop does
    // not run.
    if (p >= range.mEnd) {
        return std::nullopt;
    }
    for (++p; p < range.mEnd; ++p) {
        if (IsUsableTrigger(**p)) {
            return p;
        }
    }
    return std::nullopt;
}

std::optional<TriggerPosition> FindPreviousTrigger(const TriggerRange& range, TriggerPosition p)
{
    // Any position at or beyond the end: also one the max trigger hides, whose
    // backward walk would otherwise return a trigger from behind the cut.
    if (p >= range.mEnd) {
        return std::nullopt;
    }
    while (p > range.mBegin) {
        --p;
        if (IsUsableTrigger(**p)) {
            return p;
        }
    }
    return std::nullopt;
}

std::optional<GraphTime> FindNextMultiStepTime(const WaveformContext& context,
                                               const TriggerRange& range, const GraphTime& time)
{
    // Starting after `time` is not enough, since a waveform can begin before its trigger. With
    // `time` at 10, a trigger at 10.5 whose waveform spans 9.5 to 11.5 is passed over, and a
    // following one at 13 spanning 12 to 14 gives 12.
    for (TriggerPosition p = TriggerUpperBound(range, time); p < range.mEnd; ++p) {
        if (!IsUsableTrigger(**p)) {
            continue;
        }
        const GraphTime begin = GetTriggerWaveformInterval(context, **p).first;
        // Strict, so the result always lies beyond `time`.
        if (begin > time) {
            return begin;
        }
    }
    return std::nullopt;
}

std::optional<GraphTime> FindPreviousMultiStepTime(const WaveformContext& context,
                                                   const TriggerRange& range, const GraphTime& time)
{
    // The walk goes back in trigger order and takes the first fitting end. With `time` at 10, a
    // trigger at 9.5 whose waveform ends at 10.5 is passed over, and one at 7 ending at 8 gives 8.
    // An end exactly at `time` is accepted.
    for (TriggerPosition p = TriggerLowerBound(range, time); p > range.mBegin;) {
        --p;
        if (!IsUsableTrigger(**p)) {
            continue;
        }
        const GraphTime end = GetTriggerWaveformInterval(context, **p).second;
        if (end <= time) {
            return end;
        }
    }
    return std::nullopt;
}

TriggerPosition FindNearestTrigger(const TriggerRange& range, const GraphTime& time)
{
    // An empty range has no last trigger, so the `mEnd - 1` below would be invalid.
    if (range.mBegin == range.mEnd) {
        return range.mEnd;
    }
    TriggerPosition s = TriggerLowerBound(range, time);
    if (s == range.mEnd) {
        s = range.mEnd - 1;
    }
    std::optional<TriggerPosition> backward;
    for (TriggerPosition p = s;; --p) {
        if (IsUsableTrigger(**p)) {
            backward = p;
            break;
        }
        // Tested before the decrement, so the walk can read the first trigger without stepping
        // below begin.
        if (p == range.mBegin) {
            break;
        }
    }
    std::optional<TriggerPosition> forward;
    for (TriggerPosition p = s; p < range.mEnd; ++p) {
        if (IsUsableTrigger(**p)) {
            forward = p;
            break;
        }
    }
    if (backward && forward) {
        const double backwardDistance = std::abs((**backward)->mTime - time);
        const double forwardDistance = std::abs((**forward)->mTime - time);
        return forwardDistance < backwardDistance ? *forward : *backward;
    }
    if (backward) {
        return *backward;
    }
    if (forward) {
        return *forward;
    }
    // Reached when the range has triggers but none is usable. Callers must compare with mEnd
    // before dereferencing the result.
    return range.mEnd;
}

std::optional<NearestWaveform> FindNearestWaveform(const WaveformChannelRange& channel,
                                                   const GraphTime& time)
{
    const auto a = FindLastChunkStartingAtOrBefore(channel.mBegin, channel.mEnd, time);
    const auto b = FindFirstChunkEndingAfter(channel.mBegin, channel.mEnd, time);
    if (!a && !b) {
        return std::nullopt;
    }
    // With a chunk on one side only, the distance is the gap to that chunk's facing edge.
    if (!b) {
        return NearestWaveform{time - (*a)->GetGraphInterval().mEnd, *a, true};
    }
    if (!a) {
        return NearestWaveform{(*b)->GetGraphInterval().mBegin - time, *b, false};
    }
    // The fractional sample's time can lie outside the chunk's interval. Taking the later end and
    // the earlier begin widens the chunk towards `time` on whichever side is measured.
    const GraphTime aEnd = std::max((*a)->GetGraphInterval().mEnd, (*a)->GetTimeOfFractionalSample());
    const GraphTime bBegin =
        std::min((*b)->GetTimeOfFractionalSample(), (*b)->GetGraphInterval().mBegin);
    const double distanceA = time - aEnd;
    const double distanceB = bBegin - time;
    // If both searches return the same chunk, say 4 to 8 with `time` at 5, the distances are -3
    // and -1 when the fractional sample lies within it. The smaller one wins and mAtOrBefore is
    // true.
    if (distanceA < distanceB) {
        return NearestWaveform{distanceA, *a, true};
    }
    return NearestWaveform{distanceB, *b, false};
}

std::optional<ImplicitTrigger> FindImplicitTrigger(const WaveformContext& context,
                                                   const TriggerRange& range, const GraphTime& time)
{
    if (range.mBegin == range.mEnd) {
        return std::nullopt;
    }
    const TriggerPosition nearest = FindNearestTrigger(range, time);
    if (nearest == range.mEnd) {
        return std::nullopt;
    }
    const double nearestDistance = std::abs((*nearest)->mTime - time);
    std::optional<NearestWaveform> kept;
    for (const auto& channel : context) {
        const auto found = FindNearestWaveform(channel, time);
        if (!found) {
            continue;
        }
        // On equal distances a chunk after `time` replaces the one kept so far, so the later chunk
        // wins across channels too. Between several such chunks the last channel's stays.
        if (!kept || found->mDistance < kept->mDistance ||
            (found->mDistance == kept->mDistance && !found->mAtOrBefore)) {
            kept = found;
        }
    }
    // A chunk containing `time` can have a negative distance, which beats any trigger distance
    // since those are absolute. On equal distances the trigger wins and no chunk is reported.
    if (!kept || !(kept->mDistance < nearestDistance)) {
        return ImplicitTrigger{nearest, std::nullopt};
    }
    const PackedWaveformData& chunk = *kept->mChunk;
    const auto* available = std::get_if<Waveform_DataAvailable>(&(*nearest)->mWaveform);
    // The chunk belongs to the nearest trigger's own waveform, so no lookup by trigger id is
    // needed.
    if (available && available->mWaveformId == chunk.mWaveformId) {
        return ImplicitTrigger{nearest, kept->mChunk};
    }
    const TriggerPosition owner =
        TriggerDataCollection::FindById(range.mBegin, range.mEnd, chunk.mTriggerId);
    // The lookup covers only the cut range. If the chunk's trigger is not in it, the nearest
    // trigger is returned without a chunk, because the chunk did not decide the result.
    if (owner != range.mEnd) {
        return ImplicitTrigger{owner, kept->mChunk};
    }
    return ImplicitTrigger{nearest, std::nullopt};
}

TriggerInfo MakeTriggerInfo(const TriggerData& trigger, const WaveformContext* context)
{
    TriggerInfo info;
    info.mTriggerTime = trigger.mTime;
    info.mType = trigger.mIsReal ? TriggerInfoType::Real : TriggerInfoType::Timeout;
    if (const auto* available = std::get_if<Waveform_DataAvailable>(&trigger.mWaveform)) {
        info.mWaveformId = available->mWaveformId;
        // The waveform id is filled in even without a context; only the configuration call id
        // depends on finding the stored chunks.
        if (context) {
            if (const auto waveform = FindWaveformInContext(*context, available->mWaveformId)) {
                info.mConfigurationCallId = waveform->mFirst->mConfigurationCallId;
            }
        }
    }
    info.mTriggerId = trigger.mId;
    return info;
}

NavigationFlags GetNavigationFlags(const WaveformContext& context, const TriggerRange& range,
                                   FollowViewMode followViewMode,
                                   const std::optional<uint64_t>& implicitTriggerId,
                                   const RenderViewState& view)
{
    NavigationFlags flags;
    if (followViewMode != FollowViewMode::Disabled || !implicitTriggerId) {
        return flags;
    }
    // Looked up in the range's own reader: its positions are the only ones the
    // single steps may compare with.
    const TriggerPosition position = range.mReader->FindById(*implicitTriggerId);
    // Compares with the reader's end, not range.mEnd. An id hidden by the max trigger is still
    // stored, so it logs no error, and both single steps find nothing from its position.
    if (position == range.mReader->End()) {
        VARNEL_LOG_ERROR(Loggers::rendering__frame,
                         "Current implicit trigger not found in trigger store");
    } else {
        flags.mHasPreviousTrigger = FindPreviousTrigger(range, position).has_value();
        flags.mHasNextTrigger = FindNextTrigger(range, position).has_value();
    }
    // Multi steps depend on the view's edges and not on the implicit trigger, so they are computed
    // even when its lookup failed. A left edge at 100 s with a time scale of 5 s searches back
    // from 100 and forward from 105.
    flags.mHasPreviousMultiStep =
        FindPreviousMultiStepTime(context, range, view.mLeftEdgeTime).has_value();
    flags.mHasNextMultiStep =
        FindNextMultiStepTime(context, range, view.mLeftEdgeTime + view.mTimeScaleSeconds)
            .has_value();
    return flags;
}

} // namespace Varnel::Graph
