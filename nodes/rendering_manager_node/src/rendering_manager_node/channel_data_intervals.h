#pragma once

// The per-channel data intervals the rendering manager collects at every
// frame start: for each rendered digital, analog and waveform channel and for
// each connected analyzer, the span of time over which data exists. Keyed by
// the channel's id and kind, so one id listed as digital and as analog gives
// two entries.

#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Varnel {
class DataCollectionManager;
} // namespace Varnel

namespace Varnel::Graph {

class AnalyzerApi;

enum class ChannelDataKind : int32_t { Digital = 0, Analog = 1, Waveform = 2, Analyzer = 3 };

// mId: the channel's id as the frame configuration lists it, or "analyzer/"
// followed by the analyzer's API index.
struct ChannelDataKey {
    std::string mId;
    ChannelDataKind mKind = ChannelDataKind::Digital;

    [[nodiscard]] bool operator==(const ChannelDataKey& other) const = default;
};

struct ChannelDataKeyHash {
    [[nodiscard]] std::size_t operator()(const ChannelDataKey& key) const noexcept;
};

// Interval from the first to the last data of each channel. Two maps are equal
// when they hold the same keys with equal intervals (GraphInterval equality),
// whatever their insertion order.
using ChannelDataIntervals = std::unordered_map<ChannelDataKey, GraphInterval, ChannelDataKeyHash>;

// The key of the analyzer with API index `apiIndex`: "analyzer/<index>".
[[nodiscard]] ChannelDataKey AnalyzerChannelKey(uint64_t apiIndex);

// Builds the intervals of the listed channels and of the analyzers, in list
// order, analyzers by ascending index. Channels without a collection, digital
// and analog collections without a sampling configuration or with only the
// zero interval, waveform collections without chunks and analyzers without
// frames get no entry; an id listed twice in one list keeps the interval found
// last. Every reader is released before the next channel is looked at. Reader
// errors (a destroyed collection) propagate.
[[nodiscard]] ChannelDataIntervals CollectChannelDataIntervals(
    DataCollectionManager& collections, const std::vector<DataId>& digitalChannels,
    const std::vector<DataId>& analogChannels, const std::vector<DataId>& waveformChannels,
    const std::map<uint64_t, std::shared_ptr<AnalyzerApi>>& analyzerApis);

} // namespace Varnel::Graph
