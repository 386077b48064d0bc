#include "rendering_manager_node/trigger_summary.h"

#include <algorithm>
#include <utility>

namespace Varnel::Graph {
namespace {

TriggerSummaryEntry MakeEntry(
    const TriggerData& trigger,
    const std::vector<std::shared_ptr<WaveformDataCollection::Reader>>& waveformReaders)
{
    TriggerSummaryEntry entry;
    entry.mTriggerId = trigger.mId;
    entry.mTriggerTime = trigger.mTime;
    entry.mStatus = GetTriggerSummaryStatus(trigger);
    if (const auto* available = std::get_if<Waveform_DataAvailable>(&trigger.mWaveform)) {
        for (const auto& reader : waveformReaders) {
            const auto waveform = reader->FindWaveformById(available->mWaveformId);
            if (waveform.ChunksBegin() != waveform.ChunksEnd()) {
                entry.mDataInterval = GetStoredWaveformInterval(
                    StoredWaveform{waveform.ChunksBegin(), waveform.ChunksEnd() - 1});
                break;
            }
        }
    }
    return entry;
}

} // namespace

TriggerSummaryStatus GetTriggerSummaryStatus(const TriggerData& trigger)
{
    if (std::holds_alternative<Waveform_UnableToRequest>(trigger.mWaveform)) {
        return TriggerSummaryStatus::WaveformUnableToRequest;
    }
    if (std::holds_alternative<Waveform_DataUnavailable>(trigger.mWaveform)) {
        return TriggerSummaryStatus::WaveformUnavailable;
    }
    return TriggerSummaryStatus::Default;
}

TriggerSummary BuildTriggerSummary(
    const GraphInterval& span,
    std::vector<std::shared_ptr<WaveformDataCollection::Reader>> waveformReaders,
    TriggerRange range, std::vector<uint64_t> extraTriggerIds)
{
    const TriggerPosition lower = std::partition_point(
        range.mBegin, range.mEnd,
        [&span](const TriggerData* trigger) { return !(trigger->mTime > span.mBegin); });
    const TriggerPosition upper = std::partition_point(
        lower, range.mEnd, [&span](const TriggerData* trigger) { return trigger->mTime < span.mEnd; });
    const TriggerPosition start = lower == range.mBegin ? lower : lower - 1;
    const TriggerPosition stop = upper == range.mEnd ? upper : upper + 1;

    TriggerSummary summary;
    summary.mTriggers.reserve(kTriggerSummaryLimit);
    for (TriggerPosition p = start; p < stop; ++p) {
        if (summary.mTriggers.size() == kTriggerSummaryLimit) {
            summary.mReachedTriggerLimit = true;
            break;
        }
        summary.mTriggers.push_back(MakeEntry(**p, waveformReaders));
    }
    for (const uint64_t id : extraTriggerIds) {
        const bool listed =
            std::any_of(summary.mTriggers.begin(), summary.mTriggers.end(),
                        [id](const TriggerSummaryEntry& entry) { return entry.mTriggerId == id; });
        if (listed) {
            continue;
        }
        const TriggerPosition found = TriggerDataCollection::FindById(range.mBegin, range.mEnd, id);
        if (found != range.mEnd) {
            summary.mTriggers.push_back(MakeEntry(**found, waveformReaders));
        }
    }
    return summary;
}

} // namespace Varnel::Graph
