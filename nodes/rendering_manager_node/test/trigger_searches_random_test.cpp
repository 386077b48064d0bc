// Seeded random captures: every search, the navigation flags, the newest
// ready trigger and the trigger summary against plain linear scans over the
// same readers, written here by trigger index and id rather than by position.

#include "rendering_manager_node/newest_ready_trigger.h"
#include "rendering_manager_node/trigger_searches.h"
#include "rendering_manager_node/trigger_summary.h"

#include "capture_store.h"

#include "test_support/json_test_util.h"
#include "waveform_data_testing/waveform_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace Varnel::Graph {
namespace {

using Testing::Seconds;

constexpr double kRate = Testing::kSampleRate;

// Times on both sides of each comparison come from sample numbers, which lets queries fall exactly
// on trigger times and chunk edges.
GraphTime AtSample(int64_t sample)
{
    return Seconds(static_cast<double>(sample) / kRate);
}

// One generated store with the queries worth asking of it. The expected values come from scanning
// it, so nothing here records an answer.
struct RandomCapture {
    TriggerDataCollection mTriggers;
    std::vector<std::shared_ptr<WaveformDataCollection>> mChannels;
    std::vector<uint64_t> mIds;  // every id ever stored, trimmed ones included
    std::vector<int64_t> mTimes;  // samples worth querying at: triggers and chunk edges
    int64_t mLastSample = 0;
    std::optional<MaxTriggerInfo> mMaxTrigger;
};

// 0-80 triggers of every waveform state with id gaps, waveforms of 1-3 chunks
// (sometimes not all stored) on a random subset of 0-3 channels, sometimes
// trimmed at the front, and sometimes a max trigger anywhere.
void Fill(RandomCapture& capture, std::mt19937& random)
{
    // Both bounds are inclusive. Each draw advances the shared generator, so adding, removing or
    // reordering one changes the rest of the capture for a given seed. The distribution's
    // algorithm is also left to the standard library, so a seed may give another capture on
    // another platform.
    const auto uniform = [&random](int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(random);
    };
    // Zero channels is a wanted case: no waveform can then be found, and each interval falls back
    // to its trigger's time.
    const size_t channelCount = static_cast<size_t>(uniform(0, 3));
    for (size_t i = 0; i < channelCount; ++i) {
        capture.mChannels.push_back(std::make_shared<WaveformDataCollection>());
    }
    // Chunks are gathered per channel while the triggers are being written, and go to the channel
    // stores afterwards.
    std::vector<std::vector<RawWaveformData>> chunks(channelCount);
    // End of the last chunk made for each channel. New waveforms start no earlier, which keeps a
    // channel's chunks in time order and free of overlap.
    std::vector<int64_t> channelEnd(channelCount, 0);
    const int64_t triggerCount = uniform(0, 80);
    int64_t sample = 100;
    uint64_t id = 0;
    uint64_t waveformId = 0;
    {
        auto writer = capture.mTriggers.GetWriter();
        for (int64_t n = 0; n < triggerCount; ++n) {
            // A gap of at least one sample keeps trigger times strictly rising, so no two triggers
            // tie. The id step of up to 3 leaves unused ids between stored ones.
            sample += uniform(1, 300);
            id += static_cast<uint64_t>(uniform(1, 3));
            TriggerData trigger;
            trigger.mId = id;
            trigger.mTime = AtSample(sample);
            trigger.mIsReal = uniform(0, 1) == 1;
            // Of 20 equally likely values, 4 give a failed request, 3 a disabled waveform, 3
            // unavailable data and 10 a waveform, so half of the triggers have data on average.
            const int64_t state = uniform(0, 19);
            if (state < 4) {
                trigger.mWaveform = Waveform_UnableToRequest{};
            } else if (state < 7) {
                trigger.mWaveform = Waveform_NotEnabled{};
            } else if (state < 10) {
                trigger.mWaveform = Waveform_DataUnavailable{};
            } else {
                // Waveform ids count only the triggers that have data, so they drift away from
                // trigger ids and a search that confuses the two will not pass by luck.
                trigger.mWaveform = Waveform_DataAvailable{++waveformId};
                const uint64_t total = static_cast<uint64_t>(uniform(1, 3));
                const uint64_t configuration = static_cast<uint64_t>(uniform(1, 5));
                for (size_t c = 0; c < channelCount; ++c) {
                    // Each channel is skipped four times in ten. A waveform may therefore be
                    // missing from all of them, although its trigger says that data is available.
                    if (uniform(0, 9) < 4) {
                        continue;
                    }
                    // One time in five the number of stored chunks is drawn again from 1 to the
                    // total, so the waveform may lack its last chunks.
                    const uint64_t stored = uniform(0, 4) == 0 ? static_cast<uint64_t>(uniform(1, total)) : total;
                    // The start is held back by the previous waveform: with the trigger at 1000, a
                    // draw of 100 and a channel end of 950, it is 950 and not 900. If the channel
                    // end lies past the trigger, the waveform starts after its own trigger.
                    const int64_t begin = std::max(sample - uniform(0, 150), channelEnd[c]);
                    // At least 3 samples, so that a split into 3 chunks still leaves each of them
                    // one.
                    const int64_t end = std::max(sample + uniform(1, 150), begin + 3);
                    const int64_t length = (end - begin) / static_cast<int64_t>(total);
                    for (uint64_t k = 0; k < stored; ++k) {
                        const int64_t first = begin + length * static_cast<int64_t>(k);
                        // The final chunk takes the remainder of the division: samples 100 to 110
                        // in 3 chunks become [100, 103), [103, 106) and [106, 110).
                        const int64_t last = k + 1 == total ? end : first + length;
                        RawWaveformData chunk = Testing::MakeChunk(
                            waveformId, k, total, first,
                            std::vector<int16_t>(static_cast<size_t>(last - first)), GraphTime(), id);
                        chunk.mSamplingConfiguration.mSampleRate = kRate;
                        chunk.mConfigurationCallId = configuration;
                        chunk.mTriggerSample = sample;
                        chunks[c].push_back(chunk);
                        // Edges are the times at which a search that mixes up < and <= gives a
                        // different answer.
                        capture.mTimes.push_back(first);
                        capture.mTimes.push_back(last);
                        channelEnd[c] = last;
                    }
                }
            }
            capture.mIds.push_back(id);
            capture.mTimes.push_back(sample);
            writer.PushTriggerWithManualId(trigger);
        }
    }
    for (size_t c = 0; c < channelCount; ++c) {
        auto writer = capture.mChannels[c]->GetWriter();
        for (const auto& chunk : chunks[c]) {
            writer.PushBack(chunk);
        }
    }
    // The channel count is tested first because max_element on an empty vector returns its end,
    // which must not be dereferenced.
    capture.mLastSample = std::max(sample, channelCount ? *std::max_element(channelEnd.begin(), channelEnd.end()) : 0);
    if (triggerCount > 0 && uniform(0, 1) == 1) {
        // Both kinds of store are trimmed at one common time, no later than the last trigger.
        // Queries and ids from before it stay in the lists, so the searches are also asked about
        // data that is gone.
        const GraphTime trim = AtSample(uniform(0, sample));
        capture.mTriggers.ReleaseBefore(trim);
        for (const auto& channel : capture.mChannels) {
            channel->ReleaseBeforeThisTime(trim);
        }
    }
    if (uniform(0, 1) == 1) {
        // From 0 to two past the newest id, so the max may precede every trigger, fall in an id
        // gap, match a trigger or exceed them all.
        capture.mMaxTrigger = MaxTriggerInfo{static_cast<uint64_t>(uniform(0, static_cast<int64_t>(id) + 2)),
                                             std::nullopt, true};
    }
}

// ---- Linear scans ---------------------------------------------------------

std::vector<const TriggerData*> Visible(const TriggerRange& range)
{
    // Collects plain pointers, so the scans can work with indices. They do not own the triggers,
    // so the range must outlive the result.
    std::vector<const TriggerData*> triggers;
    for (auto p = range.mBegin; p != range.mEnd; ++p) {
        triggers.push_back(*p);
    }
    return triggers;
}

// Empty for an id that is in a gap, trimmed, or outside the range the max trigger allows; callers
// treat these alike.
std::optional<size_t> IndexOfId(const std::vector<const TriggerData*>& triggers, uint64_t id)
{
    for (size_t i = 0; i < triggers.size(); ++i) {
        if (triggers[i]->mId == id) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<GraphInterval> ScanWaveform(
    const std::vector<std::shared_ptr<WaveformDataCollection::Reader>>& readers, uint64_t waveformId)
{
    // The first channel holding any chunk of the waveform decides; intervals are not merged across
    // channels. The whole reader is walked here, not just the part between a channel's mBegin and
    // mEnd.
    for (const auto& reader : readers) {
        const PackedWaveformData* first = nullptr;
        const PackedWaveformData* last = nullptr;
        for (auto p = reader->ChunkBegin(); p != reader->ChunkEnd(); ++p) {
            if (p->mWaveformId == waveformId) {
                first = first ? first : &*p;
                last = &*p;
            }
        }
        if (first) {
            const double rate = first->mSamplingConfiguration.mSampleRate;
            const GraphTime zero = first->mSamplingConfiguration.mSampleZeroTime;
            // Runs from the first stored chunk to the last stored one, so an incomplete waveform
            // ends early. Both ends use the first chunk's rate and zero time: at 100 samples per
            // second from zero, samples 50 to 150 give 0.5 s to 1.5 s.
            return GraphInterval{zero + static_cast<double>(first->mSampleInterval.mBegin) / rate,
                                 zero + static_cast<double>(last->mSampleInterval.mEnd) / rate};
        }
    }
    return std::nullopt;
}

std::vector<std::shared_ptr<WaveformDataCollection::Reader>> ReadersOf(const WaveformContext& context)
{
    std::vector<std::shared_ptr<WaveformDataCollection::Reader>> readers;
    for (const auto& channel : context) {
        readers.push_back(channel.mReader);
    }
    return readers;
}

std::pair<GraphTime, GraphTime> ScanInterval(const WaveformContext& context, const TriggerData& trigger)
{
    if (const auto* available = std::get_if<Waveform_DataAvailable>(&trigger.mWaveform)) {
        if (const auto interval = ScanWaveform(ReadersOf(context), available->mWaveformId)) {
            return {interval->mBegin, interval->mEnd};
        }
    }
    // Without stored data the trigger counts as an empty interval at its own time, so the multi
    // step scans need no special case for it.
    return {trigger.mTime, trigger.mTime};
}

// Only a failed request rules a trigger out. One whose waveform is disabled or unavailable can
// still be navigated to.
bool Usable(const TriggerData* trigger)
{
    return !std::holds_alternative<Waveform_UnableToRequest>(trigger->mWaveform);
}

// The starting trigger must be visible but need not be usable itself. With ids 2, 5 and 7 stored,
// a step from 4 finds nothing in either direction instead of going to a neighbour.
std::optional<uint64_t> ScanStep(const std::vector<const TriggerData*>& triggers, uint64_t fromId, bool next)
{
    const auto index = IndexOfId(triggers, fromId);
    if (!index) {
        return std::nullopt;
    }
    if (next) {
        for (size_t i = *index + 1; i < triggers.size(); ++i) {
            if (Usable(triggers[i])) {
                return triggers[i]->mId;
            }
        }
    } else {
        // The decrement sits in the condition, so the unsigned index visits the one before the
        // start down to 0, and index 0 as a start gives no pass at all.
        for (size_t i = *index; i-- > 0;) {
            if (Usable(triggers[i])) {
                return triggers[i]->mId;
            }
        }
    }
    return std::nullopt;
}

std::optional<GraphTime> ScanNextMulti(const WaveformContext& context,
                                       const std::vector<const TriggerData*>& triggers, GraphTime t)
{
    for (const TriggerData* trigger : triggers) {
        if (trigger->mTime > t && Usable(trigger)) {
            const GraphTime begin = ScanInterval(context, *trigger).first;
            // A waveform already under way at t is passed over even if its trigger comes later.
            // With t at 10 s, a trigger at 10.2 s whose data starts at 9.8 s is skipped, and the
            // next one, with data from 11.5 s, gives 11.5 s.
            if (begin > t) {
                return begin;
            }
        }
    }
    return std::nullopt;
}

std::optional<GraphTime> ScanPreviousMulti(const WaveformContext& context,
                                           const std::vector<const TriggerData*>& triggers, GraphTime t)
{
    for (auto it = triggers.rbegin(); it != triggers.rend(); ++it) {
        if ((*it)->mTime < t && Usable(*it)) {
            const GraphTime end = ScanInterval(context, **it).second;
            // An end exactly at t counts because intervals exclude their end: data from 4 s to 6 s
            // with its trigger at 5 s answers 6 s for t = 6 s. A trigger without data at exactly 6
            // s does not, since its time must lie strictly before t.
            if (end <= t) {
                return end;
            }
        }
    }
    return std::nullopt;
}

std::optional<size_t> ScanNearest(const std::vector<const TriggerData*>& triggers, GraphTime t)
{
    if (triggers.empty()) {
        return std::nullopt;
    }
    // The candidate is the first trigger at or after t, or the last one if there is none. It is
    // not the closest by distance: with triggers at 1 s and 5 s, t = 1.5 s picks 5 s.
    size_t s = triggers.size() - 1;
    for (size_t i = 0; i < triggers.size(); ++i) {
        if (triggers[i]->mTime >= t) {
            s = i;
            break;
        }
    }
    if (Usable(triggers[s])) {
        return s;
    }
    std::optional<size_t> backward;
    for (size_t i = s; i-- > 0;) {
        if (Usable(triggers[i])) {
            backward = i;
            break;
        }
    }
    std::optional<size_t> forward;
    for (size_t i = s + 1; i < triggers.size(); ++i) {
        if (Usable(triggers[i])) {
            forward = i;
            break;
        }
    }
    if (backward && forward) {
        // Distance is compared only when the candidate's request failed. With usable triggers at 1
        // s and 9 s around a failed one at 5 s, t = 4 s gives 1 s (3 against 5); at t = 5 s both
        // are 4 s away and the strict comparison keeps the earlier one.
        return std::abs(triggers[*forward]->mTime - t) < std::abs(triggers[*backward]->mTime - t) ? forward
                                                                                                 : backward;
    }
    return backward ? backward : forward;
}

std::optional<NearestWaveform> ScanNearestWaveform(const WaveformChannelRange& channel, GraphTime t)
{
    // `a` ends as the last chunk that starts at or before t and `b` as the first that ends after
    // t. If a chunk contains t, both are that chunk.
    std::optional<ChunkPosition> a;
    std::optional<ChunkPosition> b;
    for (auto p = channel.mBegin; p != channel.mEnd; ++p) {
        if (p->GetGraphInterval().mBegin <= t) {
            a = p;
        }
        if (!b && p->GetGraphInterval().mEnd > t) {
            b = p;
        }
    }
    if (!a && !b) {
        return std::nullopt;
    }
    // Here t is at or past the end of the last chunk.
    if (!b) {
        return NearestWaveform{t - (*a)->GetGraphInterval().mEnd, *a, true};
    }
    if (!a) {
        return NearestWaveform{(*b)->GetGraphInterval().mBegin - t, *b, false};
    }
    // Inside a chunk the distance is negative. If GetTimeOfFractionalSample also falls within it,
    // a chunk from 2 s to 6 s gives da = -3 and db = -1 at t = 3 s, so the result is `a`; at 5 s
    // the values swap and the same chunk is reported with the flag false. In a gap both are
    // ordinary distances, and a tie goes to the later chunk.
    const double da = t - std::max((*a)->GetGraphInterval().mEnd, (*a)->GetTimeOfFractionalSample());
    const double db = std::min((*b)->GetTimeOfFractionalSample(), (*b)->GetGraphInterval().mBegin) - t;
    return da < db ? NearestWaveform{da, *a, true} : NearestWaveform{db, *b, false};
}

// Trigger id and the deciding chunk's reader index, channel by channel.
struct ScannedImplicit {
    uint64_t mTriggerId;
    // Empty when the trigger's own time decided and no chunk was involved.
    std::optional<uint64_t> mChunkIndex;
    bool operator==(const ScannedImplicit&) const = default;
};

std::optional<ScannedImplicit> ScanImplicit(const WaveformContext& context,
                                            const std::vector<const TriggerData*>& triggers, GraphTime t)
{
    const auto nearest = ScanNearest(triggers, t);
    if (!nearest) {
        return std::nullopt;
    }
    const TriggerData* n = triggers[*nearest];
    std::optional<NearestWaveform> kept;
    for (const auto& channel : context) {
        const auto found = ScanNearestWaveform(channel, t);
        // At equal distance a later channel replaces the kept result only if its chunk was chosen
        // as lying after t. Channel order therefore matters in the remaining ties.
        if (found && (!kept || found->mDistance < kept->mDistance ||
                      (found->mDistance == kept->mDistance && !found->mAtOrBefore))) {
            kept = found;
        }
    }
    // The chunk has to be strictly nearer than the trigger. A chunk containing t has a negative
    // distance, so it wins even if the trigger is exactly at t.
    if (!kept || kept->mDistance >= std::abs(n->mTime - t)) {
        return ScannedImplicit{n->mId, std::nullopt};
    }
    const auto* available = std::get_if<Waveform_DataAvailable>(&n->mWaveform);
    // The nearest trigger owns the chunk, so the trigger stays and the chunk is reported with it.
    if (available && available->mWaveformId == kept->mChunk->mWaveformId) {
        return ScannedImplicit{n->mId, kept->mChunk.Index()};
    }
    // Another trigger owns the chunk. That owner is taken without a usability test, but it must be
    // visible; if it was trimmed or lies beyond the max trigger, the answer falls back to the
    // nearest trigger without a chunk.
    if (const auto owner = IndexOfId(triggers, kept->mChunk->mTriggerId)) {
        return ScannedImplicit{triggers[*owner]->mId, kept->mChunk.Index()};
    }
    return ScannedImplicit{n->mId, std::nullopt};
}

TriggerSummary ScanSummary(const GraphInterval& span, const WaveformContext& context,
                           const std::vector<const TriggerData*>& triggers,
                           const std::vector<uint64_t>& extraIds)
{
    const auto readers = ReadersOf(context);
    // A disabled waveform, and one that has no stored chunks, both keep the default status and
    // have no interval.
    const auto entry = [&readers](const TriggerData* trigger) {
        TriggerSummaryEntry e{trigger->mId, trigger->mTime, std::nullopt, TriggerSummaryStatus::Default};
        if (std::holds_alternative<Waveform_UnableToRequest>(trigger->mWaveform)) {
            e.mStatus = TriggerSummaryStatus::WaveformUnableToRequest;
        } else if (std::holds_alternative<Waveform_DataUnavailable>(trigger->mWaveform)) {
            e.mStatus = TriggerSummaryStatus::WaveformUnavailable;
        } else if (const auto* available = std::get_if<Waveform_DataAvailable>(&trigger->mWaveform)) {
            e.mDataInterval = ScanWaveform(readers, available->mWaveformId);
        }
        return e;
    };
    // Starts at the last trigger at or before the span, so the one just before it is listed too;
    // if there is none, the list starts at the first trigger.
    size_t start = 0;
    for (size_t i = 0; i < triggers.size(); ++i) {
        if (triggers[i]->mTime <= span.mBegin) {
            start = i;
        }
    }
    size_t stop = triggers.size();
    for (size_t i = start; i < triggers.size(); ++i) {
        // The first trigger at or past the end is still included. For triggers at 1, 2, 5 and 8 s
        // and a span from 2.5 s to 5 s, the entries are 2 s and 5 s. The test against the start
        // matters for an empty span, where a trigger exactly at that time is not yet the one after
        // it.
        if (triggers[i]->mTime > span.mBegin && triggers[i]->mTime >= span.mEnd) {
            stop = i + 1;
            break;
        }
    }
    TriggerSummary summary;
    for (size_t i = start; i < stop; ++i) {
        // The flag is set only if a further trigger would have been added, so exactly the limit is
        // not reported as cut off.
        if (summary.mTriggers.size() == kTriggerSummaryLimit) {
            summary.mReachedTriggerLimit = true;
            break;
        }
        summary.mTriggers.push_back(entry(triggers[i]));
    }
    // Extra ids are added after the limit check and may exceed it. Each is compared with all
    // entries so far, including extras just added, so a repeated id appears once; an id that is
    // not visible is dropped.
    for (const uint64_t id : extraIds) {
        bool listed = false;
        for (const auto& e : summary.mTriggers) {
            listed = listed || e.mTriggerId == id;
        }
        const auto index = IndexOfId(triggers, id);
        if (!listed && index) {
            summary.mTriggers.push_back(entry(triggers[*index]));
        }
    }
    return summary;
}

std::optional<NewestReadyTrigger> ScanNewestReady(const WaveformContext& context,
                                                  const std::vector<const TriggerData*>& triggers,
                                                  const ReadyTriggerLimits& limits)
{
    for (auto it = triggers.rbegin(); it != triggers.rend(); ++it) {
        const TriggerData& trigger = **it;
        // Ids fall as the walk goes back, so once one is below the limit, all the earlier ones are
        // too.
        if (limits.mLowestTriggerId && trigger.mId < *limits.mLowestTriggerId) {
            return std::nullopt;
        }
        // This calls the same readiness check that the headers provide, so the comparison covers
        // the order of the walk, its stopping points and the contents of the result, not the
        // readiness rule itself.
        const TriggerReadiness readiness = CheckTriggerReady(trigger, context, limits);
        if (readiness == TriggerReadiness::Stop) {
            return std::nullopt;
        }
        if (readiness == TriggerReadiness::NotReady) {
            continue;
        }
        NewestReadyTrigger result;
        result.mTrigger.mTriggerTime = trigger.mTime;
        result.mTrigger.mType = trigger.mIsReal ? TriggerInfoType::Real : TriggerInfoType::Timeout;
        result.mTrigger.mTriggerId = trigger.mId;
        if (const auto* available = std::get_if<Waveform_DataAvailable>(&trigger.mWaveform)) {
            result.mTrigger.mWaveformId = available->mWaveformId;
            for (const auto& channel : context) {
                const PackedWaveformData* first = nullptr;
                const PackedWaveformData* last = nullptr;
                for (auto p = channel.mBegin; p != channel.mEnd; ++p) {
                    if (p->mWaveformId == available->mWaveformId) {
                        first = first ? first : &*p;
                        last = &*p;
                    }
                }
                // A channel that never stored this waveform says nothing about its completeness.
                if (!first) {
                    continue;
                }
                // Overwritten by each channel that has the waveform, until an incomplete one ends
                // the loop. All chunks of a waveform are generated with one configuration id, so
                // the channels agree.
                result.mTrigger.mConfigurationCallId = first->mConfigurationCallId;
                // Only the last chunk in the channel's range is judged: index 1 of a total of 3
                // gives 2, not 3, so the waveform is incomplete.
                if (last->mWaveformChunkIndex + 1 != last->mTotalChunksInWaveform) {
                    result.mIsComplete = false;
                    break;
                }
            }
        }
        return result;
    }
    return std::nullopt;
}

// Summaries are compared as text, so the check covers what is serialised, including the order of
// the entries.
std::string Json(TriggerSummary summary)
{
    return Varnel::Testing::WriteJson(summary);
}

std::optional<uint64_t> ChunkIndexOf(const std::optional<ChunkPosition>& chunk)
{
    return chunk ? std::optional<uint64_t>(chunk->Index()) : std::nullopt;
}

TEST(TriggerSearchRandomTest, EverySearchEqualsALinearScan)
{
    // The seed alone determines the capture and all its queries, so a failure can be repeated from
    // the traced number. Later queries depend on earlier draws of the same seed, so they cannot be
    // run in isolation without repeating those draws.
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        const auto uniform = [&random](int64_t low, int64_t high) {
            return std::uniform_int_distribution<int64_t>(low, high)(random);
        };
        RandomCapture capture;
        Fill(capture, random);
        // The range and the context must be given the same max trigger, or the trigger and
        // waveform views would be cut off at different places.
        const TriggerRange range = GetTriggerRange(capture.mTriggers, capture.mMaxTrigger);
        const WaveformContext context = GetWaveformContext(capture.mChannels, capture.mMaxTrigger);
        const std::vector<const TriggerData*> triggers = Visible(range);

        const auto firstUsable = std::find_if(triggers.begin(), triggers.end(), Usable);
        EXPECT_EQ(Testing::IdAt(FindFirstTrigger(range)),
                  firstUsable == triggers.end() ? std::nullopt : std::optional<uint64_t>((*firstUsable)->mId));
        const auto lastUsable = std::find_if(triggers.rbegin(), triggers.rend(), Usable);
        EXPECT_EQ(Testing::IdAt(FindLastTrigger(range)),
                  lastUsable == triggers.rend() ? std::nullopt : std::optional<uint64_t>((*lastUsable)->mId));

        std::vector<uint64_t> ids = capture.mIds;
        // Id 0 is never assigned because the first id is at least 1, and the other addition is one
        // past the newest. Both, like trimmed ids, must make the steps find nothing.
        ids.push_back(0);
        ids.push_back(capture.mIds.empty() ? 1 : capture.mIds.back() + 1);
        for (const uint64_t id : ids) {
            SCOPED_TRACE(testing::Message() << "from id " << id);
            const TriggerPosition p = range.mReader->FindById(id);
            EXPECT_EQ(Testing::IdAt(FindNextTrigger(range, p)), ScanStep(triggers, id, true));
            EXPECT_EQ(Testing::IdAt(FindPreviousTrigger(range, p)), ScanStep(triggers, id, false));
        }

        std::vector<int64_t> samples = capture.mTimes;
        for (int i = 0; i < 30; ++i) {
            // Random times reach 300 samples past the last data, which covers queries after
            // everything has ended.
            samples.push_back(uniform(0, capture.mLastSample + 300));
        }
        for (const int64_t sample : samples) {
            const GraphTime t = AtSample(sample);
            SCOPED_TRACE(testing::Message() << "at " << t);
            // Times are compared exactly, with no tolerance, so a search that computes an edge by
            // a differently rounded formula can fail here.
            EXPECT_EQ(FindNextMultiStepTime(context, range, t), ScanNextMulti(context, triggers, t));
            EXPECT_EQ(FindPreviousMultiStepTime(context, range, t), ScanPreviousMulti(context, triggers, t));
            const TriggerPosition nearest = FindNearestTrigger(range, t);
            const auto scannedNearest = ScanNearest(triggers, t);
            EXPECT_EQ(nearest == range.mEnd ? std::nullopt : std::optional<uint64_t>((*nearest)->mId),
                      scannedNearest ? std::optional<uint64_t>(triggers[*scannedNearest]->mId) : std::nullopt);
            for (const auto& channel : context) {
                const auto found = FindNearestWaveform(channel, t);
                const auto scanned = ScanNearestWaveform(channel, t);
                // Asserted because the values are dereferenced next; a mismatch ends the test for
                // all remaining seeds.
                ASSERT_EQ(found.has_value(), scanned.has_value());
                if (found) {
                    EXPECT_EQ(found->mChunk.Index(), scanned->mChunk.Index());
                    EXPECT_EQ(found->mDistance, scanned->mDistance);
                    EXPECT_EQ(found->mAtOrBefore, scanned->mAtOrBefore);
                }
            }
            const auto implicit = FindImplicitTrigger(context, range, t);
            const auto scannedImplicit = ScanImplicit(context, triggers, t);
            ASSERT_EQ(implicit.has_value(), scannedImplicit.has_value());
            if (implicit) {
                EXPECT_EQ((ScannedImplicit{(*implicit->mTrigger)->mId, ChunkIndexOf(implicit->mChunk)}),
                          *scannedImplicit);
            }

            // The flags of a render whose implicit trigger is any stored id or
            // a missing one, with the view [t, t + g].
            const double g = static_cast<double>(uniform(1, 500)) / kRate;
            const RenderViewState view{t, g, 100.0};
            const uint64_t implicitId = ids[static_cast<size_t>(uniform(0, static_cast<int64_t>(ids.size()) - 1))];
            const NavigationFlags flags =
                GetNavigationFlags(context, range, FollowViewMode::Disabled, implicitId, view);
            EXPECT_EQ(flags.mHasNextTrigger, ScanStep(triggers, implicitId, true).has_value());
            EXPECT_EQ(flags.mHasPreviousTrigger, ScanStep(triggers, implicitId, false).has_value());
            // The next multi step is looked for from the right edge of the view and the previous
            // one from the left edge, so data within the view counts for neither.
            EXPECT_EQ(flags.mHasNextMultiStep, ScanNextMulti(context, triggers, t + g).has_value());
            EXPECT_EQ(flags.mHasPreviousMultiStep, ScanPreviousMulti(context, triggers, t).has_value());

            const GraphInterval span{t, t + g};
            // The two ids are drawn independently and may be equal, missing or already in the
            // span, which exercises the duplicate and lookup rules of the summary.
            const std::vector<uint64_t> extra{implicitId, ids[static_cast<size_t>(uniform(0, static_cast<int64_t>(ids.size()) - 1))]};
            EXPECT_EQ(Json(BuildTriggerSummary(span, ReadersOf(context), range, extra)),
                      Json(ScanSummary(span, context, triggers, extra)));

            // The limits vary independently, so combinations such as a renderable end before the
            // displayable end do occur. The optional ones are often left empty, so that the search
            // is also tried without them.
            ReadyTriggerLimits limits;
            limits.mTimeScaleSeconds = uniform(0, 1) == 1 ? 0.2 : 1.0;
            limits.mOffsetSeconds = static_cast<double>(uniform(-50, 150)) / kRate;
            limits.mDisplayableEnd = t;
            limits.mRenderableEnd = AtSample(uniform(0, capture.mLastSample + 300));
            limits.mMinConfigurationCallId = static_cast<uint64_t>(uniform(0, 2));
            if (uniform(0, 3) == 0) {
                limits.mExpectedConfigurationCallId = static_cast<uint64_t>(uniform(1, 5));
            }
            if (uniform(0, 3) == 0) {
                limits.mLowestTriggerId = ids[static_cast<size_t>(uniform(0, static_cast<int64_t>(ids.size()) - 1))];
            }
            if (uniform(0, 1) == 1) {
                limits.mReferenceTime = AtSample(uniform(0, capture.mLastSample));
            }
            EXPECT_EQ(FindNewestReadyTrigger(range, context, limits), ScanNewestReady(context, triggers, limits));
        }
    }
}

} // namespace
} // namespace Varnel::Graph
