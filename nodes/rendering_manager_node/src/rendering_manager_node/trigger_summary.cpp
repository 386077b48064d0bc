/*
 * Builds the list of triggers around a time span, each with its status and, where stored, the span
 * of its waveform. Binary searches pick the section of the trigger range, one walk turns it into
 * entries, and the requested extra ids are appended afterwards. A single finder serves both passes
 * and remembers where it stopped in each reader, which makes lookups in ascending waveform id
 * order cheap.
 */
#include "rendering_manager_node/trigger_summary.h"

#include <algorithm>
#include <utility>

namespace Varnel::Graph {
namespace {

using Readers = std::vector<std::shared_ptr<WaveformDataCollection::Reader>>;

// Finds waveforms by id in the first reader that holds them. The walk asks for
// increasing ids, so each reader's search starts where the previous one ended
// and widens exponentially from there: a step costs the logarithm of the
// distance, not of the reader's size. An id not above the last starts over.
class WaveformFinder {
public:
    explicit WaveformFinder(const Readers& readers) : mReaders(readers)
    {
        Restart();
    }

    std::optional<GraphInterval> Find(uint64_t waveformId)
    {
        // A repeated id must restart as well, because the hints already lie behind its chunks.
        if (waveformId <= mLastId) {
            Restart();
        }
        // Set after the possible restart, which resets it to 0.
        mLastId = waveformId;
        for (size_t i = 0; i < mReaders.size(); ++i) {
            const ChunkPosition from = mHints[i];
            const ChunkPosition end = mReaders[i]->ChunkEnd();
            const int64_t left = end - from;
            int64_t span = 1;
            // Doubles the span until its last chunk has a larger id or the reader ends. For id 3
            // in chunks with ids 1, 1, 2, 3, 4 the span grows 1, 2, 4, 8 and is then limited to
            // the 5 chunks left.
            while (span < left && (from + (span - 1))->mWaveformId <= waveformId) {
                span *= 2;
            }
            const auto [first, last] =
                FindWaveformChunkRange(from, from + std::min(span, left), waveformId);
            // Moved on even without a hit. Readers after the first hit keep older hints, which lie
            // further back and so only lengthen a later search.
            mHints[i] = last;
            if (first != last) {
                return GetStoredWaveformInterval(StoredWaveform{first, last - 1});
            }
        }
        return std::nullopt;
    }

private:
    void Restart()
    {
        mHints.clear();
        for (const auto& reader : mReaders) {
            mHints.push_back(reader->ChunkBegin());
        }
        mLastId = 0;
    }

    // A reference to the caller's vector, which must outlive the finder and keep its size, since
    // mHints has one position per reader.
    const Readers& mReaders;
    std::vector<ChunkPosition> mHints;
    uint64_t mLastId = 0;
};

TriggerSummaryEntry MakeEntry(const TriggerData& trigger, WaveformFinder& finder)
{
    TriggerSummaryEntry entry;
    entry.mTriggerId = trigger.mId;
    entry.mTriggerTime = trigger.mTime;
    entry.mStatus = GetTriggerSummaryStatus(trigger);
    if (const auto* available = std::get_if<Waveform_DataAvailable>(&trigger.mWaveform)) {
        entry.mDataInterval = finder.Find(available->mWaveformId);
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
    // Covers Waveform_DataAvailable too, whether or not the chunks are still stored.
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
    // Widens by one trigger on each side where there is one. With triggers at 1, 3, 5, 7, 9 and a
    // span from 4 to 7, lower is at 5 and upper at 7, so the list holds 3, 5 and 7.
    const TriggerPosition start = lower == range.mBegin ? lower : lower - 1;
    const TriggerPosition stop = upper == range.mEnd ? upper : upper + 1;

    WaveformFinder finder(waveformReaders);
    TriggerSummary summary;
    summary.mTriggers.reserve(kTriggerSummaryLimit + extraTriggerIds.size());
    for (TriggerPosition p = start; p < stop; ++p) {
        // Checked before adding, so the flag is set only when a trigger was left out; exactly 999
        // triggers leave it false.
        if (summary.mTriggers.size() == kTriggerSummaryLimit) {
            summary.mReachedTriggerLimit = true;
            break;
        }
        summary.mTriggers.push_back(MakeEntry(**p, finder));
    }
    for (const uint64_t id : extraTriggerIds) {
        // Also sees extras added earlier in this loop, so a repeated id is listed once.
        const bool listed =
            std::any_of(summary.mTriggers.begin(), summary.mTriggers.end(),
                        [id](const TriggerSummaryEntry& entry) { return entry.mTriggerId == id; });
        if (listed) {
            continue;
        }
        const TriggerPosition found = TriggerDataCollection::FindById(range.mBegin, range.mEnd, id);
        if (found != range.mEnd) {
            summary.mTriggers.push_back(MakeEntry(**found, finder));
        }
    }
    return summary;
}

} // namespace Varnel::Graph
