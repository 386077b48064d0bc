// The export node with a mailbox the test runs by hand: every function the
// node posts to itself is queued here, and the test runs it on its own
// thread (as the mailbox would) when it chooses, so the orders in which an
// export's posts and a newer action meet can be forced.

#include "export_node/export_node.h"

#include "export_node_test_support.h"

#include "node_testing/engine_test_support.h"

#include "kernel/convenience_kernel.h"
#include "test_support/json_test_util.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace Varnel::Graph {
namespace {

using Testing::ActionJson;
using Testing::AnalogChannelJson;
using Testing::ChannelJson;
using Testing::IntervalMember;
using Testing::StateJson;
using Varnel::Testing::Failure;
using Varnel::Testing::RuntimeError;

class ExportNodeMailboxTest : public ::testing::Test {
protected:
    ExportNodeMailboxTest()
    {
        Testing::AddDigital(*mEnvironment.mDataCollectionManager, "d", 1.0, {2000, 2000});
        Testing::AddAnalog(*mEnvironment.mDataCollectionManager, "a", 0.0, 1000);
        mNode = std::make_unique<ExportNode>();
        mNode->AttachToNode([](std::string_view, std::optional<uint64_t>, std::shared_ptr<const Data>) {},
                            [this](std::unique_ptr<KernelRequest> request) { OnPost(std::move(request)); },
                            mEnvironment.mInjector);
        (void)mNode->Initialize(mEnvironment.mInjector, {});
    }

    ~ExportNodeMailboxTest() override
    {
        OpenGate();
        mNode.reset();
    }

    // Runs on the exporter's thread. With the gate closed, the first post
    // waits there until the test opens it, so the export cannot end.
    void OnPost(std::unique_ptr<KernelRequest> request)
    {
        std::unique_lock lock(mMutex);
        mPosts.push_back(std::move(request));
        mChanged.notify_all();
        if (!mGateOpen && !mHeld) {
            mHeld = true;
            mChanged.notify_all();
            EXPECT_TRUE(mChanged.wait_for(lock, Varnel::Testing::kDefaultWaitDeadline, [this] { return mGateOpen; }));
        }
    }

    void CloseGate()
    {
        std::lock_guard lock(mMutex);
        mGateOpen = false;
        mHeld = false;
    }
    void OpenGate()
    {
        std::lock_guard lock(mMutex);
        mGateOpen = true;
        mChanged.notify_all();
    }
    bool WaitForHeldPost()
    {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, Varnel::Testing::kDefaultWaitDeadline, [this] { return mHeld; });
    }
    // Waits until at least `count` posts are queued.
    bool WaitForPosts(std::size_t count)
    {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, Varnel::Testing::kDefaultWaitDeadline,
                                 [&] { return mPosts.size() >= count; });
    }
    std::unique_ptr<KernelRequest> TakePost()
    {
        std::lock_guard lock(mMutex);
        if (mPosts.empty()) {
            return nullptr;
        }
        auto post = std::move(mPosts.front());
        mPosts.pop_front();
        return post;
    }

    Failure Send(const ActionJson& json)
    {
        auto request = Testing::ReadExportMessage(json.Text());
        return Varnel::Testing::CaptureFailure(
            [&] { (void)mNode->HandleRequest(dynamic_cast<const KernelRequest&>(*request)); });
    }

    const ExportNodeState& State()
    {
        mState = std::dynamic_pointer_cast<const ExportNodeState>(mNode->GetState());
        EXPECT_NE(mState, nullptr);
        return *mState;
    }
    std::string StateText() { return Testing::WriteExportState(State()); }

    // Runs the queued posts in order until the state is Idle; the state
    // after each post.
    std::vector<ExportNodeState> RunPostsUntilIdle()
    {
        std::vector<ExportNodeState> states;
        while (states.empty() || states.back().mStatus != ExportStatus::Idle) {
            if (!WaitForPosts(1)) {
                ADD_FAILURE() << "no post arrived";
                break;
            }
            auto post = TakePost();
            (void)mNode->HandleRequest(*post);
            states.push_back(State());
        }
        return states;
    }

    // A digital CSV export of 1 s to 5 s into `digitalCsv`.
    ActionJson DigitalAction(const std::string& digitalCsv) const
    {
        ActionJson json;
        json.mDigitalCsv = digitalCsv;
        json.mDigital = {ChannelJson("d", "D")};
        json.mExtra = IntervalMember(1.0, 5.0);
        return json;
    }

    Varnel::Testing::TempDir mDir;
    Testing::EngineEnvironment mEnvironment;
    std::mutex mMutex;  // guards the members below up to mNode
    std::condition_variable mChanged;
    std::deque<std::unique_ptr<KernelRequest>> mPosts;
    bool mGateOpen = true;
    bool mHeld = false;
    std::unique_ptr<ExportNode> mNode;
    std::shared_ptr<const ExportNodeState> mState;
};

TEST_F(ExportNodeMailboxTest, InitializeNeedsTheDataCollectionManager)
{
    ExportNode node;
    DependencyInjector empty;
    EXPECT_EQ(Varnel::Testing::CaptureFailure([&] { (void)node.Initialize(empty, {}); }),
              Varnel::Testing::VarnelError("Unable to obtain desired interface"));
}

// A second action while an export runs is refused and the running export
// keeps its state; once it has ended, the next action starts afresh.
TEST_F(ExportNodeMailboxTest, OneExportAtATime)
{
    CloseGate();
    EXPECT_EQ(Send(DigitalAction((mDir.Path() / "first.csv").string())), Failure{});
    ASSERT_TRUE(WaitForHeldPost());
    EXPECT_EQ(StateText(), StateJson("Exporting", "0.0", ""));

    EXPECT_EQ(Send(DigitalAction((mDir.Path() / "second.csv").string())),
              RuntimeError("Cannot start export while export in progress"));
    EXPECT_EQ(StateText(), StateJson("Exporting", "0.0", ""));

    OpenGate();
    const auto states = RunPostsUntilIdle();
    ASSERT_FALSE(states.empty());
    EXPECT_GT(states.front().mExportProgress, 0.0F);  // the held progress post counts
    EXPECT_EQ(StateText(), StateJson("Idle", "1.0", ""));
    EXPECT_FALSE(std::filesystem::exists(mDir.Path() / "second.csv"));

    EXPECT_EQ(Send(DigitalAction((mDir.Path() / "second.csv").string())), Failure{});
    EXPECT_EQ(StateText(), StateJson("Exporting", "0.0", ""));
    (void)RunPostsUntilIdle();
    EXPECT_EQ(StateText(), StateJson("Idle", "1.0", ""));
    EXPECT_TRUE(std::filesystem::exists(mDir.Path() / "second.csv"));
}

// The exporter sets its done flag before its final post, so a newer action
// can be accepted while that post still waits in the mailbox; the older
// post must not end the newer export.
TEST_F(ExportNodeMailboxTest, StaleFinalPostLeavesTheNewerExportAlone)
{
    std::filesystem::create_directories(mDir.Path() / "taken");
    // Fails at once: its only post is the final one, with the error.
    EXPECT_EQ(Send(DigitalAction((mDir.Path() / "taken").string())), Failure{});
    ASSERT_TRUE(WaitForPosts(1));
    auto staleFinal = TakePost();

    EXPECT_EQ(Send(DigitalAction((mDir.Path() / "digital.csv").string())), Failure{});
    (void)mNode->HandleRequest(*staleFinal);
    EXPECT_EQ(StateText(), StateJson("Exporting", "0.0", ""));

    (void)RunPostsUntilIdle();
    EXPECT_EQ(StateText(), StateJson("Idle", "1.0", ""));
}

// Progress reaches the state only when it grew by more than 0.01, however
// often the exporter reports (here once per row of 1000).
TEST_F(ExportNodeMailboxTest, ProgressStepsAboveOnePercent)
{
    ActionJson json;
    json.mAnalogCsv = (mDir.Path() / "analog.csv").string();
    json.mAnalog = {AnalogChannelJson("a", "A", 1.0, 0.0)};
    json.mIntersection = true;
    EXPECT_EQ(Send(json), Failure{});
    const auto states = RunPostsUntilIdle();
    ASSERT_GE(states.size(), 2u);
    // Steps of 0.011 narrowed to float may lose a few ulps.
    float last = 0.0F;
    for (std::size_t i = 0; i + 1 < states.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(states[i].mStatus, ExportStatus::Exporting);
        EXPECT_GT(states[i].mExportProgress - last, 0.0099F);
        last = states[i].mExportProgress;
    }
    EXPECT_GE(states.size(), 50u);
    EXPECT_LE(states.size(), 101u);
    EXPECT_EQ(Testing::WriteExportState(states.back()), StateJson("Idle", "1.0", ""));
}

// A function the node posted and that runs only after the node is gone (as
// queued mail is dropped by the node engine) does nothing; under the address
// sanitizer a touch of the freed node fails this test.
TEST_F(ExportNodeMailboxTest, PostAfterDestructionDoesNothing)
{
    EXPECT_EQ(Send(DigitalAction((mDir.Path() / "digital.csv").string())), Failure{});
    ASSERT_TRUE(WaitForPosts(1));
    auto post = TakePost();
    mNode.reset();
    auto* call = dynamic_cast<CallFunctionRequest*>(post.get());
    ASSERT_NE(call, nullptr);
    call->function();
}

} // namespace
} // namespace Varnel::Graph
