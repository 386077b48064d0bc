#pragma once

// A rendering manager node hosted the way a graph node hosts it, without the
// graph: its mailbox is a queue of one-shot tasks on the render executor
// (the one thread its render tasks run on too), and what it sends on its
// output ports is recorded. Tests run node code on that thread with
// OnMailbox and let every render task and queued result finish with Drain.

#include "rendering_manager_node/render_functions.h"
#include "rendering_manager_node/rendering_manager_node.h"

#include "allocators/allocator_provider.h"
#include "kernel/convenience_kernel.h"
#include "session/data_collection_manager.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_executor_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Graph::Testing {

class RenderPipelineFixture : public ::testing::Test {
protected:
    struct Output {
        std::string mPort;
        std::optional<uint64_t> mPipeIndex;
        std::shared_ptr<const Data> mData;
    };

    RenderPipelineFixture()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        auto provider = std::make_shared<DefaultTaskExecutorProvider>();
        mInjector.Add(provider);
        mCollections = std::make_shared<DataCollectionManager>(mInjector);
        mInjector.Add(mCollections);
        mExecutor = provider->GetRenderExecutor();
        mNode = std::make_unique<RenderingManagerNode>();
        mNode->AttachToNode(
            [this](std::string_view port, std::optional<uint64_t> pipeIndex, std::shared_ptr<const Data> data) {
                std::lock_guard lock(mMutex);
                mOutputs.push_back(Output{std::string(port), pipeIndex, std::move(data)});
            },
            [this](std::unique_ptr<KernelRequest> request) { Post(std::move(request)); }, mInjector);
        (void)mNode->Initialize(mInjector, {});
    }

    ~RenderPipelineFixture() override { DestroyNode(); }

    // As a graph node goes: the mailbox refuses mail and its queued mail is
    // cancelled (a running one waited for), then the node is destroyed.
    void DestroyNode()
    {
        std::vector<Tasks::TaskHandle> mail;
        {
            std::lock_guard lock(mMutex);
            mMailboxClosed = true;
            mail.swap(mMail);
        }
        for (Tasks::TaskHandle& task : mail) {
            task.CancelTask();
        }
        mNode.reset();
    }

    // Runs `function` on the node's thread, between two mails, and waits for
    // it.
    void OnMailbox(std::function<void()> function)
    {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> future = done->get_future();
        Tasks::TaskHandle task = mExecutor->CreateTask(
            [function = std::move(function), done](Tasks::TaskHandle&) {
                function();
                done->set_value();
            },
            "test", 0, 0);
        task.EnableTask();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }

    // Until no render task or mail is left.
    void Drain() { mExecutor->WaitForIdle(); }

    // On the node's thread: starts render `id` over `params`, as the frame
    // start does once it has fixed the view: the triggers of the last
    // completed render (the implicit one's id replaced when given) and the
    // pending navigation.
    void StartRender(uint64_t id, const RenderingManagerNode::RenderDispatchParams& params,
                     std::optional<uint64_t> implicitTriggerId = std::nullopt)
    {
        RenderingManagerNode::RenderParams render;
        render.mId = id;
        render.mCurrentTrigger = mNode->mLastCompletedRender.mCurrentTrigger;
        render.mImplicitTrigger = mNode->mLastCompletedRender.mImplicitTrigger;
        if (implicitTriggerId) {
            render.mImplicitTrigger.mTriggerId = implicitTriggerId;
        }
        render.mViewState = RenderViewState{params.mLeftEdgeTime, params.mTimeScaleSeconds, params.mCssPixelWidth};
        render.mNavigation = mNode->mPendingNavigation;
        mNode->mPendingNavigation.reset();
        mNode->mInProgressRender = render;
        mNode->DispatchRenderRequests(id, params);
    }

    // One second from time zero over 1000 CSS px at ratio 1.
    static RenderingManagerNode::RenderDispatchParams View()
    {
        RenderingManagerNode::RenderDispatchParams params;
        params.mTimeScaleSeconds = 1.0;
        params.mCssPixelWidth = 1000.0;
        params.mPhysicalPixelRatio = 1.0;
        params.mPhysicalPixelWidth = 1000.0;
        return params;
    }

    std::vector<std::shared_ptr<const RenderedFrameData>> Frames()
    {
        std::vector<std::shared_ptr<const RenderedFrameData>> frames;
        std::lock_guard lock(mMutex);
        for (const Output& output : mOutputs) {
            if (output.mPort == "frame-out") {
                frames.push_back(std::dynamic_pointer_cast<const RenderedFrameData>(output.mData));
            }
        }
        return frames;
    }

    std::vector<Output> Outputs(std::string_view port)
    {
        std::vector<Output> outputs;
        std::lock_guard lock(mMutex);
        for (const Output& output : mOutputs) {
            if (output.mPort == port) {
                outputs.push_back(output);
            }
        }
        return outputs;
    }

    // Mail that reached the mailbox after it closed.
    int LateMail()
    {
        std::lock_guard lock(mMutex);
        return mLateMail;
    }

    // Replaces some of the node's renderers; the others stay.
    void SetRenderFunctions(const std::function<void(RenderFunctions&)>& change)
    {
        auto functions = std::make_shared<RenderFunctions>(*DefaultRenderFunctions());
        change(*functions);
        mNode->mRenderFunctions = std::move(functions);
    }

    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mCollections;
    std::shared_ptr<Tasks::TaskExecutor> mExecutor;
    std::unique_ptr<RenderingManagerNode> mNode;

private:
    void Post(std::unique_ptr<KernelRequest> request)
    {
        std::shared_ptr<KernelRequest> mail(std::move(request));
        std::lock_guard lock(mMutex);
        if (mMailboxClosed) {
            ++mLateMail;
            return;
        }
        Tasks::TaskHandle task = mExecutor->CreateTask(
            [this, mail](Tasks::TaskHandle&) { (void)mNode->HandleRequest(*mail); }, "mailbox", 0, 0);
        mMail.push_back(task);
        task.EnableTask();
    }

    // Guards mOutputs, mMail, mMailboxClosed and mLateMail.
    std::mutex mMutex;
    std::vector<Output> mOutputs;
    std::vector<Tasks::TaskHandle> mMail;
    bool mMailboxClosed = false;
    int mLateMail = 0;
};

} // namespace Varnel::Graph::Testing
