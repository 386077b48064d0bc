/*
 * Turns navigate, pin and maximum-trigger actions into node state, and works out which navigation
 * steps a frame can offer. A navigation action does not move the view itself: it leaves a target
 * in mPendingNavigation, and ApplyRenderTarget carries out the target a render holds when that
 * render completes. The flags and the navigation both build their trigger range and waveform
 * context through the same two helpers, so they obey the same mMaxTrigger limit.
 */
#include "rendering_manager_node/rendering_manager_node.h"

#include "rendering_manager_node/log_formatting.h"

#include "session/data_collection_manager.h"
#include "varnel_base/varnel_log.h"

#include <utility>

namespace Varnel::Graph {
namespace {

bool IsWaveformsLastChunk(const PackedWaveformData& chunk)
{
    // The chunk index counts from zero, so index 3 of 4 chunks is the last. It is false for the
    // newest chunk of a waveform whose later chunks have not been stored.
    return chunk.mWaveformChunkIndex + 1 == chunk.mTotalChunksInWaveform;
}

} // namespace

TriggerRange RenderingManagerNode::ViewTriggerRange() const
{
    return GetTriggerRange(*mDataCollectionManager->GetTriggerDataCollection(), mMaxTrigger);
}

WaveformContext RenderingManagerNode::ViewWaveformContext() const
{
    std::vector<std::shared_ptr<WaveformDataCollection>> stores;
    stores.reserve(mFrameConfiguration.mWaveformChannelsToRender.size());
    for (const DataId& channel : mFrameConfiguration.mWaveformChannelsToRender) {
        // A channel without a store still adds its null entry, so the list has one entry per
        // configured channel, in the same order.
        stores.push_back(mDataCollectionManager->Find_Waveform(channel));
    }
    return GetWaveformContext(stores, mMaxTrigger);
}

// Judges the steps from the last completed render, which is what the frame shows. With follow mode
// on or no implicit trigger id the flags keep their defaults, matching the cases in which
// ProcessAction turns navigation down.
void RenderingManagerNode::AddNavigationInfoToFrame(RenderedFrameData& frame) const
{
    NavigationFlags flags;
    const std::optional<uint64_t>& implicitId = mLastCompletedRender.mImplicitTrigger.mTriggerId;
    if (mFrameConfiguration.mFollowViewMode == FollowViewMode::Disabled && implicitId) {
        const WaveformContext context = ViewWaveformContext();
        const TriggerRange range = ViewTriggerRange();
        flags = GetNavigationFlags(context, range, mFrameConfiguration.mFollowViewMode, implicitId,
                                   mLastCompletedRender.mViewState);
    }
    frame.mHasNextTrigger = flags.mHasNextTrigger;
    frame.mHasPreviousTrigger = flags.mHasPreviousTrigger;
    frame.mHasPreviousMultiStep = flags.mHasPreviousMultiStep;
    frame.mHasNextMultiStep = flags.mHasNextMultiStep;
}

void RenderingManagerNode::ProcessAction(const NavigateTrigger& action)
{
    if (mFrameConfiguration.mFollowViewMode != FollowViewMode::Disabled) {
        VARNEL_LOG_WARN(Loggers::rendering__actions,
                        "Navigation actions can only be processed while follow view mode is disabled "
                        "(currently '{}'). Ignoring.",
                        mFrameConfiguration.mFollowViewMode);
        return;
    }
    CancelActiveAnimation();
    const WaveformContext context = ViewWaveformContext();
    const TriggerRange range = ViewTriggerRange();
    // Starting from the render in progress lets quick repeated steps build on each other instead
    // of restarting from the view last shown.
    const RenderParams& reference = mInProgressRender ? *mInProgressRender : mLastCompletedRender;
    if (!reference.mImplicitTrigger.mTriggerId) {
        VARNEL_LOG_WARN(Loggers::rendering__actions,
                        "Implicit trigger does not have a trigger id, bailing on navigation request");
        return;
    }
    // The position belongs to the reader inside range, and the searches below take the two
    // together.
    const TriggerPosition p = range.mReader->FindById(*reference.mImplicitTrigger.mTriggerId);
    VARNEL_LOG_DEBUG(Loggers::rendering__actions, "Navigating {}", action.mNavigateType);
    const GraphTime left = reference.mViewState.mLeftEdgeTime;
    const double scale = reference.mViewState.mTimeScaleSeconds;

    std::optional<TriggerPosition> chosen;
    const char* failure = nullptr;
    switch (action.mNavigateType) {
    case NavigateType::NextSingleStep:
        chosen = FindNextTrigger(range, p);
        failure = "No next waveform found, bailing on navigation request";
        break;
    case NavigateType::PreviousSingleStep:
        chosen = FindPreviousTrigger(range, p);
        failure = "No previous waveform found, bailing on navigation request";
        break;
    case NavigateType::First:
        chosen = FindFirstTrigger(range);
        failure = "No triggers found, bailing on navigation request to first trigger";
        break;
    case NavigateType::Last:
        chosen = FindLastTrigger(range);
        failure = "No triggers found, bailing on navigation request to last trigger";
        break;
    case NavigateType::NextMultiStep:
        // Searches from the right edge of the view and places the hit a tenth of the way in. With
        // a scale of 4 and a hit at 20, the left edge becomes 19.6.
        if (const auto s = FindNextMultiStepTime(context, range, left + scale)) {
            mPendingNavigation.emplace(std::in_place_index<2>, *s - 0.1 * scale);
        } else {
            VARNEL_LOG_WARN(Loggers::rendering__actions,
                            "No next waveform found, bailing on navigation request");
        }
        return;
    case NavigateType::PreviousMultiStep:
        // The mirror case: it searches from the left edge and places the hit at nine tenths of the
        // view. With a scale of 4 and a hit at 5, the left edge becomes 1.4.
        if (const auto s = FindPreviousMultiStepTime(context, range, left)) {
            mPendingNavigation.emplace(std::in_place_index<2>, *s - 0.9 * scale);
        } else {
            VARNEL_LOG_WARN(Loggers::rendering__actions,
                            "No previous waveform found, bailing on navigation request");
        }
        return;
    default:
        return;
    }
    if (!chosen) {
        VARNEL_LOG_WARN(Loggers::rendering__actions, "{}", failure);
        return;
    }

    // The three dereferences go through the optional, the position and the pointer to the trigger.
    const TriggerInfo info = MakeTriggerInfo(***chosen, &context);
    VARNEL_LOG_DEBUG(Loggers::rendering__actions, "Navigating to trigger {} {} {}", info.mTriggerTime,
                     info.mType, LoggedId{info.mTriggerId});
    // Offset from the old implicit trigger to the view's centre. With the left edge at 10, a scale
    // of 4 and the trigger at 11 it is 1, so a new trigger at 21 predicts a centre of 22.
    const double delta = (left + 0.5 * scale) - reference.mImplicitTrigger.mTriggerTime;
    const GraphTime centre = info.mTriggerTime + delta;
    std::optional<GraphTime> leftEdge;
    const auto implicit = FindImplicitTrigger(context, range, centre);
    // If the trigger kept its place on screen, a neighbour could count as the implicit one at the
    // predicted centre, and the next step would start from the wrong trigger. An explicit left
    // edge is then chosen to centre the target.
    if (implicit && (*implicit->mTrigger)->mId != info.mTriggerId) {
        VARNEL_LOG_DEBUG(Loggers::rendering__actions,
                         "New implicit trigger would not match previous trigger, adjusting");
        // Takes the node's present scale, which is also the one ApplyRenderTarget keeps when it
        // moves the view.
        const double half = 0.5 * mViewState.mTimeScaleSeconds;
        if (info.mWaveformId) {
            for (const auto& channel : context) {
                const auto [first, last] =
                    FindWaveformChunkRange(channel.mBegin, channel.mEnd, *info.mWaveformId);
                if (first == last) {
                    continue;
                }
                const GraphTime begin = first->GetGraphInterval().mBegin;
                const GraphTime end = (last - 1)->GetGraphInterval().mEnd;
                // Centres the waveform's whole extent, using the first channel that holds chunks
                // of it. A waveform from 20 to 21 with a half width of 2 gives a left edge of
                // 18.5.
                leftEdge = begin + 0.5 * (end - begin) - half;
                break;
            }
        } else {
            leftEdge = info.mTriggerTime - half;
        }
    }
    // An empty leftEdge tells TargetLeftEdge to keep the trigger's place on screen.
    mPendingNavigation.emplace(std::in_place_index<1>, TriggerTarget{info, leftEdge});
}

void RenderingManagerNode::ProcessAction(const SetPinnedTrigger& action)
{
    // Cleared before anything else, so an action without an id unpins, and so does one whose id is
    // not found.
    mPinnedTrigger.reset();
    if (!action.mTriggerId) {
        return;
    }
    const TriggerDataCollection::Reader reader =
        mDataCollectionManager->GetTriggerDataCollection()->GetReader();
    const TriggerPosition found = reader.FindById(*action.mTriggerId);
    if (found == reader.End()) {
        VARNEL_LOG_ERROR(Loggers::rendering__actions, "Could not find trigger with id {} to pin",
                         *action.mTriggerId);
        return;
    }
    // The waveform context is built when there is waveform data to look up; otherwise the trigger
    // info is made without one.
    if (std::holds_alternative<Waveform_DataAvailable>((*found)->mWaveform)) {
        const WaveformContext context = ViewWaveformContext();
        mPinnedTrigger = MakeTriggerInfo(**found, &context);
    } else {
        mPinnedTrigger = MakeTriggerInfo(**found, nullptr);
    }
}

// Sets the upper limit that the range, the context and the waveform requests follow. If the
// trigger or its chunks cannot be found, the previous limit stays in force.
void RenderingManagerNode::ProcessAction(const SetMaxTriggerId& action)
{
    const uint64_t maxId = action.mTriggerId;
    const TriggerDataCollection::Reader reader =
        mDataCollectionManager->GetTriggerDataCollection()->GetReader();
    const TriggerPosition found = reader.FindById(maxId);
    if (found == reader.End()) {
        VARNEL_LOG_ERROR(Loggers::rendering__actions,
                         "Could not find trigger with id {} to set as max trigger", maxId);
        return;
    }
    const auto* available = std::get_if<Waveform_DataAvailable>(&(*found)->mWaveform);
    if (!available) {
        // A trigger without available waveform data has no configuration call id, and its last
        // field is set to true as there are no further chunks to wait for.
        mMaxTrigger = MaxTriggerInfo{maxId, std::nullopt, true};
        return;
    }
    const uint64_t waveformId = available->mWaveformId;
    for (const DataId& channel : mFrameConfiguration.mWaveformChannelsToRender) {
        const auto store = mDataCollectionManager->Find_Waveform(channel);
        if (!store) {
            continue;
        }
        const WaveformDataCollection::Reader chunks = store->GetReader();
        const auto waveform = chunks.FindWaveformById(waveformId);
        if (waveform.ChunksBegin() == waveform.ChunksEnd()) {
            continue;
        }
        // The first channel with chunks decides. The configuration call id comes from the first
        // chunk and the completeness flag from the last stored one: with 2 of 4 chunks stored, 1 +
        // 1 differs from 4 and the flag is false.
        mMaxTrigger = MaxTriggerInfo{maxId, waveform.ChunksBegin()->mConfigurationCallId,
                                     IsWaveformsLastChunk(*(waveform.ChunksEnd() - 1))};
        return;
    }
    VARNEL_LOG_ERROR(Loggers::rendering__actions,
                     "Could not find waveform id {} for trigger id {} to set as max waveform displayed",
                     waveformId, maxId);
}

} // namespace Varnel::Graph
