#pragma once

// A rendering manager node set up over a data collection manager, with
// helpers that run its frame-start view work and build actions. What the node
// sends on its output ports is kept in mSent; requests to itself are dropped.

#include "rendering_manager_node/rendering_manager_node.h"

#include "allocators/allocator_provider.h"
#include "session/data_collection_manager.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor_provider.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Graph::Testing {

inline GraphTime Seconds(double seconds)
{
    return GraphTime() + seconds;
}

class RenderingManagerNodeFixture : public ::testing::Test {
protected:
    RenderingManagerNodeFixture()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mCollections = std::make_shared<DataCollectionManager>(mInjector);
        mInjector.Add(mCollections);
        mNode.AttachToNode(
            [this](std::string_view port, std::optional<uint64_t> pipeIndex, std::shared_ptr<const Data> data) {
                mSent.push_back(Sent{std::string(port), pipeIndex, std::move(data)});
            },
            [](std::unique_ptr<KernelRequest> /*request*/) {}, mInjector);
        mConfiguration = mNode.Initialize(mInjector, {});
    }

    struct Sent {
        std::string mPort;
        std::optional<uint64_t> mPipeIndex;
        std::shared_ptr<const Data> mData;
    };

    // Runs the view work of a frame starting at `timestampMs` with the
    // fixture's width and configuration.
    void Frame(double timestampMs)
    {
        FrameStartEvent event;
        event.mStartTimestamp = TimestampMilliseconds(timestampMs);
        event.mCSSPixelWidth = mWidth;
        event.mPhysicalPixelRatio = 1.0;
        event.mFrameConfiguration = mFrameConfiguration;
        ASSERT_TRUE(mNode.ApplyFrameStartView(event).has_value());
    }

    // A view of `timeScale` seconds from `left` seconds after the origin,
    // set through a frame.
    void StartAt(double left, double timeScale, double timestampMs = 0.0)
    {
        SetRenderViewState action;
        action.mLeftEdge = LeftEdgeTime{Seconds(left)};
        action.mTimeScaleSeconds = timeScale;
        mNode.mPendingActions.emplace_back(action);
        Frame(timestampMs);
        ASSERT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(left));
        ASSERT_EQ(mNode.mViewState.mTimeScaleSeconds, timeScale);
    }

    template <typename Action>
    void Queue(const Action& action)
    {
        mNode.mPendingActions.emplace_back(action);
    }

    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mCollections;
    RenderingManagerNode mNode;
    KernelConfiguration mConfiguration;
    double mWidth = 1000.0;
    FrameConfiguration mFrameConfiguration;
    // Written on the test's thread only: the node is called directly.
    std::vector<Sent> mSent;
};

inline AnimateViewStatePanPixels PanPixels(double pixels, double durationSeconds, uint64_t id = 1)
{
    AnimateViewStatePanPixels action;
    action.mId = id;
    action.mDuration = DurationSeconds(durationSeconds);
    action.mDeltaCSSPixels = pixels;
    return action;
}

} // namespace Varnel::Graph::Testing
