#pragma once

// A rendering manager node set up over a data collection manager, with
// helpers that run its frame-start view work and build actions.

#include "rendering_manager_node/rendering_manager_node.h"

#include "allocators/allocator_provider.h"
#include "session/data_collection_manager.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor_provider.h"

#include <gtest/gtest.h>

#include <memory>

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
        mConfiguration = mNode.Initialize(mInjector, {});
    }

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
