/*
 * Searches a range of triggers from the newest back to the oldest and returns the first one whose
 * data is far enough along to show. Each trigger is judged on its own: not ready moves the search
 * to the next older one, stop ends it without a result. For the chosen trigger the chunks are
 * looked up again to report its configuration and whether its waveforms are complete.
 */
#include "rendering_manager_node/newest_ready_trigger.h"

#include <algorithm>
#include <vector>

namespace Varnel::Graph {
namespace {

using ChunkRange = std::pair<ChunkPosition, ChunkPosition>;

bool IsWaveformsLastChunk(const PackedWaveformData& chunk)
{
    // Chunk indices start at 0, so index 3 of 4 is the last.
    return chunk.mWaveformChunkIndex + 1 == chunk.mTotalChunksInWaveform;
}

} // namespace

TriggerReadiness CheckTriggerReady(const TriggerData& trigger, const WaveformContext& context,
                                   const ReadyTriggerLimits& limits)
{
    if (std::holds_alternative<Waveform_UnableToRequest>(trigger.mWaveform)) {
        return TriggerReadiness::NotReady;
    }
    const GraphTime& end = std::holds_alternative<Waveform_DataUnavailable>(trigger.mWaveform)
                               ? limits.mRenderableEnd
                               : limits.mDisplayableEnd;
    const double f = limits.mOffsetSeconds;
    const double g = limits.mTimeScaleSeconds;
    const auto* available = std::get_if<Waveform_DataAvailable>(&trigger.mWaveform);
    std::vector<ChunkRange> kept;
    if (available) {
        kept.reserve(context.size());
        for (const auto& channel : context) {
            const ChunkRange chunks =
                FindWaveformChunkRange(channel.mBegin, channel.mEnd, available->mWaveformId);
            // One channel without chunks of this waveform is enough to hold the trigger back.
            if (chunks.first == chunks.second) {
                return TriggerReadiness::NotReady;
            }
            kept.push_back(chunks);
        }
    }
    // Short views must be covered to their right edge. Without an available waveform, kept is
    // empty, so big is false and complete is true, and just the time test below decides.
    if (g < 0.35) {
        const double channels = static_cast<double>(kept.size());
        const bool big = std::any_of(kept.begin(), kept.end(), [channels](const ChunkRange& r) {
            const PackedWaveformData& first = *r.first;
            // A chunk with its end before its begin holds no samples.
            const int64_t samples =
                std::max<int64_t>(first.mSampleInterval.mEnd - first.mSampleInterval.mBegin, 0);
            // Estimates the whole waveform from its first chunk. 1,000,000 samples in 30 chunks on
            // 4 channels give 1.2e8, which counts as big; on 3 channels 9e7 does not. The clamp to
            // 0 keeps a negative count from wrapping in the unsigned cast.
            const uint64_t product = static_cast<uint64_t>(samples) * first.mTotalChunksInWaveform;
            return static_cast<double>(product) * channels > 1e8;
        });
        // The view starts f before the trigger and is g long: a trigger at 10 s with g = 0.2 and f
        // = 0.05 ends at 10.15 s.
        const GraphTime viewEnd = trigger.mTime + (g - f);
        const bool complete = std::all_of(kept.begin(), kept.end(), [&viewEnd](const ChunkRange& r) {
            const PackedWaveformData& last = *(r.second - 1);
            return last.GetGraphInterval().mEnd >= viewEnd || IsWaveformsLastChunk(last);
        });
        // Big waveforms skip both tests, so they can be shown while still filling.
        if (!big) {
            if (!complete) {
                return TriggerReadiness::NotReady;
            }
            if (trigger.mTime > end - g + f) {
                return TriggerReadiness::NotReady;
            }
        }
    }
    // Applies to every view length: the left edge, trigger time minus f, must not lie past the
    // end.
    if (trigger.mTime > end + f) {
        return TriggerReadiness::NotReady;
    }
    if (available) {
        for (const ChunkRange& r : kept) {
            const PackedWaveformData& first = *r.first;
            // A configuration mismatch ends the whole search, not just this trigger. The earlier
            // tests come first, so a trigger they reject is passed over without stopping.
            if (first.mConfigurationCallId < limits.mMinConfigurationCallId) {
                return TriggerReadiness::Stop;
            }
            if (limits.mExpectedConfigurationCallId &&
                *limits.mExpectedConfigurationCallId != first.mConfigurationCallId) {
                return TriggerReadiness::Stop;
            }
            if (first.GetGraphInterval().mBegin > end) {
                return TriggerReadiness::NotReady;
            }
        }
        return TriggerReadiness::Ready;
    }
    if (!context.empty() || !limits.mReferenceTime) {
        return TriggerReadiness::Ready;
    }
    // The margin is how far the trigger lies outside the view. With g = 1, f = -0.3 gives 0.3 and
    // f = 1.2 gives 0.2, so the trigger must come at least 1.3 s or 1.2 s after the reference
    // time.
    double margin = 0.0;
    if (f < 0.0) {
        margin = -f;
    } else if (f > g) {
        margin = f - g;
    }
    if (trigger.mTime < *limits.mReferenceTime + (g + margin)) {
        return TriggerReadiness::NotReady;
    }
    return TriggerReadiness::Ready;
}

std::optional<NewestReadyTrigger> FindNewestReadyTrigger(const TriggerRange& range,
                                                         const WaveformContext& context,
                                                         const ReadyTriggerLimits& limits)
{
    for (TriggerPosition p = range.mEnd; p > range.mBegin;) {
        --p;
        const TriggerData& trigger = **p;
        // Ending here relies on ids falling toward the start of the range. The lowest id itself is
        // still considered.
        if (limits.mLowestTriggerId && trigger.mId < *limits.mLowestTriggerId) {
            return std::nullopt;
        }
        const TriggerReadiness readiness = CheckTriggerReady(trigger, context, limits);
        if (readiness == TriggerReadiness::Stop) {
            return std::nullopt;
        }
        if (readiness != TriggerReadiness::Ready) {
            continue;
        }
        NewestReadyTrigger result;
        result.mTrigger = MakeTriggerInfo(trigger, nullptr);
        if (const auto* available = std::get_if<Waveform_DataAvailable>(&trigger.mWaveform)) {
            for (const auto& channel : context) {
                const ChunkRange chunks =
                    FindWaveformChunkRange(channel.mBegin, channel.mEnd, available->mWaveformId);
                if (chunks.first == chunks.second) {
                    continue;
                }
                // Each channel overwrites the id, so the last one visited supplies it; the loop
                // ends at the first incomplete channel.
                result.mTrigger.mConfigurationCallId = chunks.first->mConfigurationCallId;
                if (!IsWaveformsLastChunk(*(chunks.second - 1))) {
                    result.mIsComplete = false;
                    break;
                }
            }
        }
        return result;
    }
    return std::nullopt;
}

} // namespace Varnel::Graph
