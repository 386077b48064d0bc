#pragma once

// A trigger store and waveform stores filled by hand for the search tests.
// Waveform chunks run at 100 samples per second from time zero, so chunk
// edges and trigger positions are given in seconds on a 10 ms grid.

#include "rendering_manager_node/trigger_searches.h"

#include "rendering_manager_node_fixture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Varnel::Graph::Testing {

inline constexpr double kSampleRate = 100.0;

class CaptureStore {
public:
    explicit CaptureStore(size_t channels = 0);

    // Appends a trigger with id `id` (0: one above the last) at `seconds`;
    // returns the id.
    uint64_t AddTrigger(double seconds, TriggerWaveform waveform = Waveform_NotEnabled{},
                        bool real = true, uint64_t id = 0);
    // Stores chunks [begin, end) seconds of waveform `waveformId` on `channel`;
    // the waveform has `totalChunks` chunks (default: as many as given),
    // indexed from 0 in the order given.
    void AddWaveform(size_t channel, uint64_t waveformId, uint64_t triggerId,
                     const std::vector<std::pair<double, double>>& chunks, double triggerSeconds,
                     uint64_t configurationCallId = 1, std::optional<uint64_t> totalChunks = {});

    [[nodiscard]] TriggerRange Range(std::optional<uint64_t> maxTriggerId = {});
    // The channels in `order` (default: all in index order).
    [[nodiscard]] WaveformContext Context(std::optional<uint64_t> maxTriggerId = {},
                                          std::vector<size_t> order = {});

    TriggerDataCollection mTriggers;
    std::vector<std::shared_ptr<WaveformDataCollection>> mChannels;

private:
    uint64_t mLastId = 0;
};

// The id at a found position; empty for none.
[[nodiscard]] std::optional<uint64_t> IdAt(const std::optional<TriggerPosition>& position);

} // namespace Varnel::Graph::Testing
