/*
 * Builds trigger and waveform collections from times given in seconds, so that searches can run on
 * small hand-made captures. Triggers go into one shared collection and chunks into one collection
 * per channel, linked by the trigger id that the caller passes to AddWaveform. Range and Context
 * then query whatever has been stored so far, so the store has to be filled before they are
 * called.
 */
#include "capture_store.h"

#include "waveform_data_testing/waveform_test_util.h"

#include <cmath>

namespace Varnel::Graph::Testing {

CaptureStore::CaptureStore(size_t channels)
{
    for (size_t i = 0; i < channels; ++i) {
        mChannels.push_back(std::make_shared<WaveformDataCollection>());
    }
}

uint64_t CaptureStore::AddTrigger(double seconds, TriggerWaveform waveform, bool real, uint64_t id)
{
    TriggerData data;
    // The last id follows explicit ids even downwards: after 10 the next default is 11, but after
    // 10 and then 4 it is 5.
    data.mId = id == 0 ? mLastId + 1 : id;
    data.mTime = Seconds(seconds);
    data.mIsReal = real;
    data.mWaveform = waveform;
    mLastId = data.mId;
    auto writer = mTriggers.GetWriter();
    writer.PushTriggerWithManualId(data);
    return data.mId;
}

void CaptureStore::AddWaveform(size_t channel, uint64_t waveformId, uint64_t triggerId,
                               const std::vector<std::pair<double, double>>& chunks,
                               double triggerSeconds, uint64_t configurationCallId,
                               std::optional<uint64_t> totalChunks)
{
    auto writer = mChannels.at(channel)->GetWriter();
    const uint64_t total = totalChunks.value_or(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        // Rounds instead of truncating, because 0.29 * 100 is slightly below 29 in binary and
        // would become sample 28. A chunk {0.1, 0.3} starts at sample 10 and holds 20 zero
        // samples, the end being exclusive. The end must not precede the start, or the cast to
        // size_t yields a huge count.
        const auto first = static_cast<int64_t>(std::llround(chunks[i].first * kSampleRate));
        const auto last = static_cast<int64_t>(std::llround(chunks[i].second * kSampleRate));
        RawWaveformData chunk = MakeChunk(waveformId, i, total, first,
                                          std::vector<int16_t>(static_cast<size_t>(last - first)),
                                          GraphTime(), triggerId);
        chunk.mSamplingConfiguration.mSampleRate = kSampleRate;
        chunk.mConfigurationCallId = configurationCallId;
        chunk.mTriggerSample = std::llround(triggerSeconds * kSampleRate);
        writer.PushBack(chunk);
    }
}

TriggerRange CaptureStore::Range(std::optional<uint64_t> maxTriggerId)
{
    std::optional<MaxTriggerInfo> max;
    if (maxTriggerId) {
        max = MaxTriggerInfo{*maxTriggerId, std::nullopt, true};
    }
    return GetTriggerRange(mTriggers, max);
}

WaveformContext CaptureStore::Context(std::optional<uint64_t> maxTriggerId, std::vector<size_t> order)
{
    std::optional<MaxTriggerInfo> max;
    if (maxTriggerId) {
        max = MaxTriggerInfo{*maxTriggerId, std::nullopt, true};
    }
    if (order.empty()) {
        for (size_t i = 0; i < mChannels.size(); ++i) {
            order.push_back(i);
        }
    }
    std::vector<std::shared_ptr<WaveformDataCollection>> stores;
    // `order` may name a subset of the channels, and an index past the last one throws
    // std::out_of_range.
    for (const size_t i : order) {
        stores.push_back(mChannels.at(i));
    }
    return GetWaveformContext(stores, max);
}

std::optional<uint64_t> IdAt(const std::optional<TriggerPosition>& position)
{
    if (!position) {
        return std::nullopt;
    }
    // The first star opens the optional and the second the position, whose element is then reached
    // with the arrow.
    return (**position)->mId;
}

} // namespace Varnel::Graph::Testing
