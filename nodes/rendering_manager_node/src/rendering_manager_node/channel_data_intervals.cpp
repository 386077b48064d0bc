/*
 * Builds a fresh map from channel key to data span on each call and keeps no state between calls.
 * Digital and analog channels share one template that asks the reader for the whole span, while
 * waveform and analyzer spans are put together from the first and last stored element. A channel
 * with nothing to show is skipped, so a lookup that misses means no data.
 */
#include "rendering_manager_node/channel_data_intervals.h"

#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "frame_db/analyzer_api.h"
#include "frame_db/frame_collections.h"
#include "session/data_collection_manager.h"
#include "waveform_data/waveform_data_collection.h"

#include <fmt/format.h>

namespace Varnel::Graph {

std::size_t ChannelDataKeyHash::operator()(const ChannelDataKey& key) const noexcept
{
    // Mixing in the kind separates keys that share an id. Digital has value 0, so its hash is the
    // plain string hash. Equality still compares both members, so a collision costs time but not
    // correctness.
    return std::hash<std::string>{}(key.mId) ^ (static_cast<std::size_t>(key.mKind) * 0x9e3779b97f4a7c15ULL);
}

ChannelDataKey AnalyzerChannelKey(uint64_t apiIndex)
{
    return ChannelDataKey{fmt::format("analyzer/{}", apiIndex), ChannelDataKind::Analyzer};
}

namespace {

// Digital and analog collections share the shape: ready flag, reader, interval.
template <typename Collection>
void AddSampledChannel(ChannelDataIntervals& intervals, const std::shared_ptr<Collection>& collection,
                       const DataId& id, ChannelDataKind kind)
{
    if (!collection || !collection->IsReady()) {
        return;
    }
    GraphInterval interval;
    {
        auto reader = collection->GetReader();
        interval = reader.GetGraphInterval();
    }
    // A default-constructed interval stands for no data here, so it must not become an entry.
    if (interval == GraphInterval{}) {
        return;
    }
    intervals[ChannelDataKey{id.mValue, kind}] = interval;
}

} // namespace

ChannelDataIntervals CollectChannelDataIntervals(
    DataCollectionManager& collections, const std::vector<DataId>& digitalChannels,
    const std::vector<DataId>& analogChannels, const std::vector<DataId>& waveformChannels,
    const std::map<uint64_t, std::shared_ptr<AnalyzerApi>>& analyzerApis)
{
    ChannelDataIntervals intervals;
    for (const DataId& id : digitalChannels) {
        AddSampledChannel(intervals, collections.Find_Digital(id), id, ChannelDataKind::Digital);
    }
    for (const DataId& id : analogChannels) {
        AddSampledChannel(intervals, collections.Find_Analog(id), id, ChannelDataKind::Analog);
    }
    for (const DataId& id : waveformChannels) {
        auto collection = collections.Find_Waveform(id);
        if (!collection) {
            continue;
        }
        auto reader = collection->GetReader();
        auto first = reader.ChunkBegin();
        auto end = reader.ChunkEnd();
        if (first == end) {
            continue;
        }
        // ChunkEnd is one past the last chunk, hence end - 1; the emptiness test above makes that
        // step valid. Gaps between chunks are not looked at.
        intervals[ChannelDataKey{id.mValue, ChannelDataKind::Waveform}] =
            GraphInterval{first->GetGraphInterval().mBegin, (end - 1)->GetGraphInterval().mEnd};
    }
    for (const auto& [index, api] : analyzerApis) {
        FramesV2Snapshot snapshot = api->GetFramesV2Snapshot();
        if (!snapshot.mFrames) {
            continue;
        }
        auto reader = snapshot.mFrames->GetReader();
        if (reader.Empty()) {
            continue;
        }
        // GetLastIndex is used as an exclusive bound: with indices 0 and 5, frames 0 and 4 are
        // read. The end comes from the last frame stored, even if an earlier frame ends later.
        intervals[AnalyzerChannelKey(index)] =
            GraphInterval{reader[reader.GetFirstIndex()].mGraphInterval.mBegin,
                          reader[reader.GetLastIndex() - 1].mGraphInterval.mEnd};
    }
    return intervals;
}

} // namespace Varnel::Graph
