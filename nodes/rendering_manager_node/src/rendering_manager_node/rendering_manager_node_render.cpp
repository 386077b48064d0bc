/*
 * Carries one render of the view from dispatch to the published frame. DispatchRenderRequests
 * clears the state of the previous render, starts a task per available channel and one for the
 * trigger summary, and sends requests to the analyzer pipes. A task computes on the executor, then
 * posts a step back to the node, where a Handle method compares the render id, stores the result
 * and calls CheckRenderCompletion. When nothing is outstanding, that method applies the pending
 * navigation, turns the in-progress render into the last completed one and sends the frame.
 * mInProgressRender must therefore hold the dispatched id before results arrive, or they are
 * dropped as stale.
 */
#include "rendering_manager_node/rendering_manager_node.h"

#include "rendering_manager_node/render_functions.h"
#include "rendering_manager_node/trigger_summary.h"

#include "measurement_node/measurement_node_messages.h"
#include "rendering/render_analog.h"
#include "rendering/render_digital.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor.h"
#include "waveform_renderer_node/waveform_render.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

namespace Varnel::Graph {
namespace {

constexpr std::string_view kFrameOut = "frame-out";
constexpr std::string_view kAnalyzerRequests = "analyzer-render-requests";

// The waveform records and the trigger summary carry the render id in 32
// bits; they match a render by its low 32 bits, so ids past 2^31 still match.
int32_t LowBits(uint64_t renderId)
{
    // Going through uint32_t first drops the high half, then the same bits are read as signed: id
    // 3000000000 becomes -1294967296, and 2^32 + 5 becomes 5.
    return static_cast<int32_t>(static_cast<uint32_t>(renderId));
}

bool SameLowBits(int32_t resultId, uint64_t renderId)
{
    // Both sides are compared unsigned. A negative result id widened directly to 64 bits would be
    // sign-extended and miss its render. Ids that differ by a multiple of 2^32 compare equal.
    return static_cast<uint32_t>(resultId) == static_cast<uint32_t>(renderId);
}

// A pixel width truncated toward zero; widths the frame start lets through
// are finite and small, anything else gives no pixels rather than an
// undefined conversion.
uint64_t TruncatePixels(double width)
{
    // The negated comparison also catches NaN, for which width >= 1.0 is false. A width of 1919.7
    // gives 1919, while 0.8 gives 0.
    if (!(width >= 1.0) || width >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        return 0;
    }
    return static_cast<uint64_t>(width);
}

// The waveform id of the last chunk that belongs to a trigger at or below
// `maxTriggerId`, by bisection over the chunks in stored order. Empty when
// no chunk or every chunk is at or below it.
std::optional<uint64_t> FindMaxWaveformId(const WaveformDataCollection::Reader& reader, uint64_t maxTriggerId)
{
    const WaveformDataCollection::ChunkIterator begin = reader.ChunkBegin();
    const WaveformDataCollection::ChunkIterator end = reader.ChunkEnd();
    WaveformDataCollection::ChunkIterator first = begin;
    int64_t count = end - begin;
    // Relies on trigger ids that do not decrease in stored order. Chunks before first are at or
    // below the limit, and the loop ends with first on the first chunk above it. With trigger ids
    // 1, 1, 3, 5 and a limit of 3, first moves to index 3, then count drops to 0, and the chunk at
    // index 2 supplies the waveform id.
    while (count > 0) {
        const int64_t step = count / 2;
        const WaveformDataCollection::ChunkIterator middle = first + step;
        if (middle->mTriggerId <= maxTriggerId) {
            first = middle + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    // An empty collection ends here as well, since first still equals begin, so first - 1 below
    // has an element to refer to.
    if (first == begin || first == end) {
        return std::nullopt;
    }
    return (first - 1)->mWaveformId;
}

// An entry without a result marks a channel that is still outstanding. An empty map counts as
// rendered, so a view without channels of one kind does not hold up the frame.
template <typename Result>
bool AllRendered(const std::unordered_map<std::string, RenderingManagerNode::ChannelRender<Result>>& renders)
{
    for (const auto& [channel, render] : renders) {
        if (!render.mResult) {
            return false;
        }
    }
    return true;
}

// Copies the shared pointers, not the data, so the frame and the render map refer to the same
// result objects until the next dispatch clears the map.
template <typename Map, typename Result>
void ShareResults(const std::unordered_map<std::string, RenderingManagerNode::ChannelRender<Result>>& renders,
                  Map& target)
{
    for (const auto& [channel, render] : renders) {
        target.emplace(channel, render.mResult);
    }
}

} // namespace

// Builds the table of renderers that DispatchRenderRequests calls through, so a node holding a
// different table renders differently with no change to the dispatch. The lambdas capture nothing,
// and the tasks of one render share the table.
std::shared_ptr<const RenderFunctions> DefaultRenderFunctions()
{
    auto functions = std::make_shared<RenderFunctions>();
    functions->mDigital = [](const RenderRequestData& request, const DigitalDataCollection2::Reader& reader) {
        return Render(request, reader);
    };
    functions->mAnalog = [](const RenderRequestData& request, AnalogRenderData& result,
                            const AnalogDataCollection::Reader& reader) { RenderAnalog(request, result, reader); };
    functions->mWaveform = [](const WaveformRenderRequest& request, WaveformDataCollection::Reader& reader) {
        return ExecuteWaveformRender(request, reader);
    };
    functions->mTriggerSummary = [](const GraphInterval& span, RenderFunctions::WaveformReaders readers,
                                    TriggerRange range, std::vector<uint64_t> extraIds) {
        return BuildTriggerSummary(span, std::move(readers), std::move(range), std::move(extraIds));
    };
    return functions;
}

// Fills what full and delta frames have in common, from the node's present state. The trigger
// fields come from mLastCompletedRender, so CheckRenderCompletion must replace that before it
// calls this.
void RenderingManagerNode::FillFrameView(RenderedFrameData& frame) const
{
    frame.mInterval = GraphInterval{mViewState.mLeftEdgeTime, mViewState.mLeftEdgeTime + mViewState.mTimeScaleSeconds};
    frame.mViewState = mViewState;
    const GraphTime& trigger = mLastCompletedRender.mCurrentTrigger.mTriggerTime;
    // Whole and fractional milliseconds are subtracted separately, which keeps the small fraction
    // from being rounded away against a large absolute time. A left edge of 1000 + 0.25 and a
    // trigger at 990 + 0.75 pass 10 and -0.5 on.
    const GraphTime offset(mViewState.mLeftEdgeTime.mUnixTimeMilliseconds - trigger.mUnixTimeMilliseconds,
                           mViewState.mLeftEdgeTime.mFractionalMilliseconds - trigger.mFractionalMilliseconds);
    frame.mTriggerOffset = GraphTimeDelta{offset.mUnixTimeMilliseconds, offset.mFractionalMilliseconds};
    frame.mFollowViewMode = mFrameConfiguration.mFollowViewMode;
    frame.mDisplayableInterval = mDisplayableInterval;
    frame.mActiveAnimation = mActiveAnimation;
    frame.mCurrentTrigger = mLastCompletedRender.mCurrentTrigger;
    frame.mImplicitTrigger = mLastCompletedRender.mImplicitTrigger;
    frame.mMaxTrigger = mMaxTrigger;
    if (mPinnedTrigger) {
        frame.mPinnedTriggerId = mPinnedTrigger->mTriggerId;
    }
    // The holder can exist while its results are still null, hence the two checks; in either case
    // the frame keeps its default measurement results.
    if (mMeasurementResults && mMeasurementResults->mResults) {
        frame.mMeasurementResults = mMeasurementResults->mResults->mResult.mMeasurerResults;
    }
}

// Carries the view and navigation state without any channel results, so it can be built without
// waiting for a render. It is neither stored as mLastFrame nor sent here.
std::shared_ptr<RenderedFrameData> RenderingManagerNode::BuildDeltaFrame() const
{
    auto frame = std::make_shared<RenderedFrameData>();
    frame->mDeltaFrame = true;
    FillFrameView(*frame);
    AddNavigationInfoToFrame(*frame);
    return frame;
}

// Runs `render` on the executor and hands the step it returns to the node's mailbox, so node
// members are changed by the step and not by the task. If `render` throws, `fallback` is delivered
// in its place; without it the channel would stay outstanding and the render could not complete.
Tasks::TaskHandle RenderingManagerNode::StartRenderTask(const char* kind, uint64_t renderId,
                                                        std::function<MailboxStep()> render, MailboxStep fallback)
{
    // A weak token does not prolong the node's life. Once the token is gone, a task that starts
    // late skips its work and a step still in the mailbox does nothing.
    std::weak_ptr<RenderToken> token = mRenderToken;
    Tasks::TaskHandle task = mRenderTaskExecutor->CreateTask(
        [token, kind, renderId, render = std::move(render), fallback = std::move(fallback)](
            Tasks::TaskHandle& /*self*/) mutable {
            if (token.expired()) {
                return;
            }
            MailboxStep step;
            try {
                step = render();
            } catch (const std::exception& error) {
                VARNEL_LOG_ERROR(Loggers::rendering__frame, "The {} render of render {} failed: {}", kind, renderId,
                                 error.what());
                step = std::move(fallback);
            } catch (...) {
                VARNEL_LOG_ERROR(Loggers::rendering__frame, "The {} render of render {} failed: {}", kind, renderId,
                                 "unknown exception");
                step = std::move(fallback);
            }
            // The readers go now, on this thread, not whenever the task is
            // destroyed.
            render = nullptr;
            // The strong reference lasts for the send alone. The posted step locks the token
            // again, because it may have expired by the time the mailbox gets to the step.
            const std::shared_ptr<RenderToken> node = token.lock();
            if (!node) {
                return;
            }
            try {
                node->mNode->SendFunctionToSelf([token, step = std::move(step)] {
                    if (const std::shared_ptr<RenderToken> alive = token.lock()) {
                        step(*alive->mNode);
                    }
                });
            } catch (const std::exception& error) {
                VARNEL_LOG_ERROR(Loggers::rendering__frame, "The {} render of render {} could not be delivered: {}",
                                 kind, renderId, error.what());
            }
        },
        nullptr, 0, 0);
    // Listed before it is enabled, so a running task is already in mRenderTasks. The trigger
    // summary's caller ignores the returned handle and depends on this list to keep one.
    mRenderTasks.push_back(task);
    task.EnableTask();
    return task;
}

// Starts all the work for one render id. Inputs are gathered here, on the caller's side, and
// captured by the tasks, which then need no access to node members while they render.
void RenderingManagerNode::DispatchRenderRequests(uint64_t renderId, RenderDispatchParams params)
{
    // Leftover results must go before new work starts, or CheckRenderCompletion would count them
    // as answers to this render. Late arrivals from the earlier render are turned away by their
    // id.
    mDigitalRenders.clear();
    mAnalogRenders.clear();
    mWaveformRenders.clear();
    mTriggerSummaryRequested = false;
    mTriggerSummary.reset();
    mRequestedAnalyzerPipes.clear();
    mAnalyzerRenderResults.clear();
    // A one-shot task that was enabled and is Disabled again has run.
    std::erase_if(mRenderTasks, [](const Tasks::TaskHandle& task) {
        const Tasks::Status status = task.GetStatus();
        return status == Tasks::Status::Disabled || status == Tasks::Status::Cancelled;
    });

    // Entries without results are created for the channels up front. They make AllRendered wait,
    // and they let the loops below use at(). A channel listed twice shares one entry.
    for (const DataId& channel : mFrameConfiguration.mDigitalChannelsToRender) {
        mDigitalRenders.try_emplace(channel.mValue);
    }
    for (const DataId& channel : mFrameConfiguration.mAnalogChannelsToRender) {
        mAnalogRenders.try_emplace(channel.mValue);
    }
    for (const DataId& channel : mFrameConfiguration.mWaveformChannelsToRender) {
        mWaveformRenders.try_emplace(channel.mValue);
    }

    // The tasks capture this copy, so the table stays alive for them even if mRenderFunctions is
    // replaced meanwhile.
    const std::shared_ptr<const RenderFunctions> functions = mRenderFunctions;
    // Time covered by one physical pixel: 2 seconds over 1000 CSS pixels at a ratio of 2 gives 2 /
    // 2000 = 0.001.
    const double secondsPerPx = params.mTimeScaleSeconds / (params.mPhysicalPixelRatio * params.mCssPixelWidth);
    const uint64_t widthPx = TruncatePixels(params.mPhysicalPixelWidth);

    for (const DataId& channel : mFrameConfiguration.mDigitalChannelsToRender) {
        const std::shared_ptr<DigitalDataCollection2> collection = mDataCollectionManager->Find_Digital(channel);
        ChannelRender<DigitalRenderData>& entry = mDigitalRenders.at(channel.mValue);
        // With no data to read, an empty result carrying the render id is stored at once. The
        // channel then counts as rendered without a task.
        if (!collection || !collection->IsReady()) {
            entry.mResult = std::make_shared<DigitalRenderData>();
            entry.mResult->mId = renderId;
            continue;
        }
        auto request = std::make_shared<RenderRequestData>(renderId, widthPx, params.mLeftEdgeTime, secondsPerPx);
        request->mFindNeighbourTransitions = true;
        // Holding the reader by shared_ptr means that copying the std::function around it does not
        // take another reader. It is released when StartRenderTask clears `render`.
        auto reader = std::make_shared<DigitalDataCollection2::Reader>(collection->GetReader());
        entry.mTask = StartRenderTask(
            "digital", renderId,
            [functions, request, reader, channel]() -> MailboxStep {
                std::shared_ptr<DigitalRenderData> result = functions->mDigital(*request, *reader);
                return [channel, result](RenderingManagerNode& node) {
                    node.HandleDigitalRenderResult(channel, result);
                };
            },
            [channel, renderId](RenderingManagerNode& node) {
                auto empty = std::make_shared<DigitalRenderData>();
                empty->mId = renderId;
                node.HandleDigitalRenderResult(channel, empty);
            });
    }

    for (const DataId& channel : mFrameConfiguration.mAnalogChannelsToRender) {
        const std::shared_ptr<AnalogDataCollection> collection = mDataCollectionManager->Find_Analog(channel);
        ChannelRender<AnalogRenderData>& entry = mAnalogRenders.at(channel.mValue);
        if (!collection || !collection->IsReady()) {
            entry.mResult = std::make_shared<AnalogRenderData>();
            entry.mResult->mId = renderId;
            continue;
        }
        auto request = std::make_shared<RenderRequestData>(renderId, widthPx, params.mLeftEdgeTime, secondsPerPx);
        auto reader = std::make_shared<AnalogDataCollection::Reader>(collection->GetReader());
        entry.mTask = StartRenderTask(
            "analog", renderId,
            [functions, request, channel, reader]() -> MailboxStep {
                auto result = std::make_shared<AnalogRenderData>();
                // The analog renderer fills a result passed by reference, so the id that the
                // handler matches on is set here before the call.
                result->mId = request->mId;
                functions->mAnalog(*request, *result, *reader);
                return [result, channel](RenderingManagerNode& node) {
                    node.HandleAnalogRenderResult(result, channel);
                };
            },
            [channel, renderId](RenderingManagerNode& node) {
                auto empty = std::make_shared<AnalogRenderData>();
                empty->mId = renderId;
                node.HandleAnalogRenderResult(empty, channel);
            });
    }

    {
        const GraphInterval span{params.mLeftEdgeTime, params.mLeftEdgeTime + params.mTimeScaleSeconds};
        // Triggers the summary must cover even when they lie outside the visible span. The same id
        // can be added more than once, for instance when the pinned trigger is also the implicit
        // one.
        std::vector<uint64_t> extraIds;
        if (mInProgressRender && mInProgressRender->mImplicitTrigger.mTriggerId) {
            extraIds.push_back(*mInProgressRender->mImplicitTrigger.mTriggerId);
        }
        if (mPinnedTrigger && mPinnedTrigger->mTriggerId) {
            extraIds.push_back(*mPinnedTrigger->mTriggerId);
        }
        if (params.mWaveformTriggerId) {
            extraIds.push_back(*params.mWaveformTriggerId);
        }
        RenderFunctions::WaveformReaders readers;
        for (const DataId& channel : mFrameConfiguration.mWaveformChannelsToRender) {
            // Channels without a store are skipped, so a position in readers need not match the
            // position in the channel list.
            if (const auto collection = mDataCollectionManager->Find_Waveform(channel)) {
                readers.push_back(std::make_shared<WaveformDataCollection::Reader>(collection->GetReader()));
            }
        }
        // ViewTriggerRange() is evaluated in the capture, on the caller's side, because it reads
        // mMaxTrigger and the collection manager. The lambda is mutable since it moves its
        // captures into the summary call, which is fine for a task that renders once.
        StartRenderTask(
            "trigger summary", renderId,
            [functions, renderId, span, extraIds = std::move(extraIds), readers = std::move(readers),
             range = ViewTriggerRange()]() mutable -> MailboxStep {
                auto result = std::make_shared<TriggerSummaryResult>();
                result->mId = LowBits(renderId);
                result->mSummary =
                    functions->mTriggerSummary(span, std::move(readers), std::move(range), std::move(extraIds));
                return [result](RenderingManagerNode& node) { node.HandleTriggerSummaryResult(result); };
            },
            [renderId](RenderingManagerNode& node) {
                auto empty = std::make_shared<TriggerSummaryResult>();
                empty->mId = LowBits(renderId);
                node.HandleTriggerSummaryResult(empty);
            });
        mTriggerSummaryRequested = true;
    }

    std::optional<WaveformScopeConfig> scopeConfig;
    // A requested waveform trigger switches the waveform channels to scope rendering of that
    // trigger's waveform. This needs a known trigger whose waveform data is available; otherwise
    // scopeConfig stays empty.
    if (params.mWaveformTriggerId) {
        const TriggerDataCollection::Reader triggers = mDataCollectionManager->GetTriggerDataCollection()->GetReader();
        const TriggerPosition found = triggers.FindById(*params.mWaveformTriggerId);
        if (found != triggers.End()) {
            if (const auto* available = std::get_if<Waveform_DataAvailable>(&(*found)->mWaveform)) {
                scopeConfig = WaveformScopeConfig{available->mWaveformId, GraphTime(), 1};
            }
        }
        if (!scopeConfig) {
            // No waveform task will be started in this case, so the empty entries are removed;
            // left in place, they would keep AllRendered false for good.
            mWaveformRenders.clear();
        }
    }

    if (!params.mWaveformTriggerId || scopeConfig) {
        // Computed from the same product that secondsPerPx divides by, then truncated: 1000.5 CSS
        // pixels at a ratio of 1.5 are 1500.75, giving 1500.
        const uint64_t waveformWidthPx = TruncatePixels(params.mCssPixelWidth * params.mPhysicalPixelRatio);
        for (const DataId& channel : mFrameConfiguration.mWaveformChannelsToRender) {
            ChannelRender<WaveformRenderResult>& entry = mWaveformRenders.at(channel.mValue);
            const std::shared_ptr<WaveformDataCollection> collection = mDataCollectionManager->Find_Waveform(channel);
            if (!collection) {
                entry.mResult = std::make_shared<WaveformRenderResult>();
                entry.mResult->mId = LowBits(renderId);
                continue;
            }
            auto request = std::make_shared<WaveformRenderRequest>();
            request->mId = LowBits(renderId);
            request->mWidthPx = waveformWidthPx;
            request->mLeftEdgeTime = params.mLeftEdgeTime;
            request->mSecondsPerPx = secondsPerPx;
            request->mScopeConfig = scopeConfig;
            auto reader = std::make_shared<WaveformDataCollection::Reader>(collection->GetReader());
            // The limit is set as a trigger id but the request takes a waveform id, so it is
            // translated through this channel's own chunks. Without a maximum trigger the field is
            // left alone.
            if (mMaxTrigger) {
                request->mMaxWaveformId = FindMaxWaveformId(*reader, mMaxTrigger->mMaxTriggerId);
            }
            entry.mTask = StartRenderTask(
                "waveform", renderId,
                [functions, request, channel, reader]() -> MailboxStep {
                    std::shared_ptr<WaveformRenderResult> result = functions->mWaveform(*request, *reader);
                    return [result, channel](RenderingManagerNode& node) {
                        node.HandleWaveformRenderResult(result, channel);
                    };
                },
                [channel, renderId](RenderingManagerNode& node) {
                    auto empty = std::make_shared<WaveformRenderResult>();
                    empty->mId = LowBits(renderId);
                    node.HandleWaveformRenderResult(empty, channel);
                });
        }
    }

    for (const uint64_t analyzer : mAnalyzerPipes) {
        // A pipe that has no template yet gets no request and is not added to
        // mRequestedAnalyzerPipes, so completion does not wait for it.
        const auto found = mAnalyzerRequestTemplates.find(analyzer);
        if (found == mAnalyzerRequestTemplates.end()) {
            continue;
        }
        // The stored template is copied and then given this render's id and view, which leaves it
        // reusable for the next render.
        auto request = std::make_shared<AnalyzerRenderRequestData>(found->second);
        request->mId = renderId;
        // The narrowing loses nothing, as TruncatePixels returns 0 for widths at or above the
        // uint32_t maximum.
        request->mWidthPx = static_cast<uint32_t>(widthPx);
        request->mLeftEdgeTime = params.mLeftEdgeTime;
        request->mSecondsPerPx = secondsPerPx;
        SendPipeDataToIndex(kAnalyzerRequests, analyzer, std::move(request));
        mRequestedAnalyzerPipes.insert(analyzer);
    }

    CheckRenderCompletion();
}

// Accepts a result if it belongs to the render in progress, comparing the full 64-bit id. The
// result that arrives last completes the render, so the frame may be sent from inside this call.
void RenderingManagerNode::HandleDigitalRenderResult(const DataId& channel, std::shared_ptr<DigitalRenderData> result)
{
    VARNEL_ASSERT(result != nullptr, "render_result");
    if (!mInProgressRender || mInProgressRender->mId != result->mId) {
        return;
    }
    mDigitalRenders[channel.mValue].mResult = std::move(result);
    CheckRenderCompletion();
}

void RenderingManagerNode::HandleAnalogRenderResult(std::shared_ptr<AnalogRenderData> result, const DataId& channel)
{
    VARNEL_ASSERT(result != nullptr, "render_result");
    if (!mInProgressRender || mInProgressRender->mId != result->mId) {
        VARNEL_LOG_DEBUG(Loggers::rendering__frame, "Throwing away render, stale response");
        return;
    }
    mAnalogRenders[channel.mValue].mResult = std::move(result);
    CheckRenderCompletion();
}

void RenderingManagerNode::HandleWaveformRenderResult(std::shared_ptr<WaveformRenderResult> result,
                                                      const DataId& channel)
{
    VARNEL_ASSERT(result != nullptr, "render_result");
    // Waveform results carry 32 bits of the id, so a direct comparison would reject valid results
    // once render ids pass 2^31.
    if (!mInProgressRender || !SameLowBits(result->mId, mInProgressRender->mId)) {
        return;
    }
    mWaveformRenders[channel.mValue].mResult = std::move(result);
    CheckRenderCompletion();
}

void RenderingManagerNode::HandleTriggerSummaryResult(std::shared_ptr<TriggerSummaryResult> result)
{
    // A null result is ignored here together with stale ones, whereas the channel handlers assert
    // on null.
    if (!mInProgressRender || !result || !SameLowBits(result->mId, mInProgressRender->mId)) {
        return;
    }
    mTriggerSummary = std::move(result);
    CheckRenderCompletion();
}

// Works out where the view's left edge would land for a navigation target, without changing
// anything. Alternative 2 is a plain left edge; alternatives 0 and 1 name a trigger, measured
// against the last completed current or implicit trigger.
GraphTime RenderingManagerNode::TargetLeftEdge(const PendingNavigation& target) const
{
    if (const GraphTime* leftEdge = std::get_if<2>(&target)) {
        return *leftEdge;
    }
    const bool current = target.index() == 0;
    const TriggerTarget& trigger = current ? std::get<0>(target) : std::get<1>(target);
    if (trigger.mLeftEdgeTime) {
        return *trigger.mLeftEdgeTime;
    }
    const GraphTime& reference = current ? mLastCompletedRender.mCurrentTrigger.mTriggerTime
                                         : mLastCompletedRender.mImplicitTrigger.mTriggerTime;
    // Keeps the trigger at the same place on screen. With the old trigger at 100, the left edge at
    // 98 and the new trigger at 150, the new left edge is 148.
    return trigger.mTrigger.mTriggerTime + (mViewState.mLeftEdgeTime - reference);
}

// Moves the view when the render completes, so the new position and the data rendered for it
// appear in the same frame. It needs mInProgressRender set, and it must run before
// mLastCompletedRender is overwritten, since the shift is measured from the old triggers.
void RenderingManagerNode::ApplyRenderTarget()
{
    if (!mInProgressRender->mNavigation) {
        return;
    }
    const PendingNavigation& target = *mInProgressRender->mNavigation;
    const double timeScale = mViewState.mTimeScaleSeconds;
    if (const GraphTime* leftEdge = std::get_if<2>(&target)) {
        // A running animation is asked to continue from the new left edge; if it refuses, it is
        // cancelled.
        if (mRunningAnimation && !mRunningAnimation->mAnimation->SetLeftEdge(*leftEdge)) {
            CancelActiveAnimation();
        }
        SetLeftEdgeAndTimeScale(*leftEdge, timeScale);
        return;
    }
    const bool current = target.index() == 0;
    const TriggerTarget& trigger = current ? std::get<0>(target) : std::get<1>(target);
    const GraphTime& reference = current ? mLastCompletedRender.mCurrentTrigger.mTriggerTime
                                         : mLastCompletedRender.mImplicitTrigger.mTriggerTime;
    SetLeftEdgeAndTimeScale(TargetLeftEdge(target), timeScale);
    // Distance between the old and new trigger, by which a running animation is moved along: from
    // 100 to 150 it is 50.
    const double shift = trigger.mTrigger.mTriggerTime - reference;
    if (mRunningAnimation && !mRunningAnimation->mAnimation->OffsetLeftEdge(shift)) {
        CancelActiveAnimation();
    }
    // Navigating relative to the implicit trigger, alternative 1, leaves the render's current
    // trigger as it was.
    if (current) {
        mInProgressRender->mCurrentTrigger = trigger.mTrigger;
    }
}

// Called after each accepted channel or summary result and at the end of a dispatch. It returns
// without effect while anything is outstanding, then publishes the frame once, because it clears
// mInProgressRender.
void RenderingManagerNode::CheckRenderCompletion()
{
    if (!mInProgressRender) {
        return;
    }
    if (!AllRendered(mDigitalRenders) || !AllRendered(mAnalogRenders) || !AllRendered(mWaveformRenders)) {
        return;
    }
    if (mTriggerSummaryRequested && !mTriggerSummary) {
        return;
    }
    for (const uint64_t analyzer : mRequestedAnalyzerPipes) {
        // An analyzer that has left mAnalyzerPipes since its request was sent is no longer waited
        // for, so its removal cannot block the frame.
        if (mAnalyzerPipes.count(analyzer) != 0 && mAnalyzerRenderResults.count(analyzer) == 0) {
            return;
        }
    }

    ApplyRenderTarget();
    mLastCompletedRender = std::move(*mInProgressRender);
    // Moving the contents out does not empty the holder. The reset makes the handlers treat
    // anything that arrives from now on as stale.
    mInProgressRender.reset();

    auto frame = std::make_shared<RenderedFrameData>();
    FillFrameView(*frame);
    // The view the data was rendered for, kept apart from the frame's mViewState, which is the
    // node's present view and may have moved while the tasks ran.
    frame->mDataViewState = mLastCompletedRender.mViewState;
    ShareResults(mDigitalRenders, frame->mDigitalRenderers);
    ShareResults(mAnalogRenders, frame->mAnalogRenderers);
    ShareResults(mWaveformRenders, frame->mWaveformRenderers);
    if (mTriggerSummary) {
        frame->mTriggerSummary = std::move(*mTriggerSummary);
        mTriggerSummary.reset();
    }
    frame->mAnalyzerRenderers = std::move(mAnalyzerRenderResults);
    // A moved-from map has unspecified contents, so it is cleared to be surely empty.
    mAnalyzerRenderResults.clear();
    // Reads the implicit trigger and view from mLastCompletedRender, so it has to follow the
    // assignment above.
    AddNavigationInfoToFrame(*frame);
    // Stored before the pointer is moved into the send; mLastFrame and the receiver share the same
    // frame object.
    mLastFrame = frame;
    SendPipeData(kFrameOut, std::move(frame));
}

} // namespace Varnel::Graph
