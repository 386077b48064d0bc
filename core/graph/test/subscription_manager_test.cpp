#include "graph/subscription_manager.h"

#include "node_testing/engine_test_support.h"

#include "test_support/scoped_env.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace Varnel::Graph {
namespace {

using namespace Testing;

TEST(UpdateRateTest, ParsesLeadingIntegerAndFallsBackToDefault)
{
    struct Case {
        const char* name;
        std::optional<std::string> text;
        int32_t rate;
    };
    const Case cases[] = {
        {"unset", std::nullopt, 10}, {"empty", std::string(), 10},   {"plain", "25", 25},
        {"leading blank", " 20", 20}, {"trailing unit", "20Hz", 20}, {"no digits", "abc", 10},
        {"eleven digits", "12345678901", 10}, {"zero", "0", 10},      {"negative", "-5", 10},
        {"fast", "1500", 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Varnel::Testing::ScopedEnv env("UPDATE_RATE", c.text);
        EXPECT_EQ(GetUpdateRateHz(), c.rate);
    }
}

class SubscriptionManagerTest : public ::testing::Test {
protected:
    std::unique_ptr<Node> MakeNode(const std::string& name)
    {
        return std::make_unique<Node>(mEnvironment.mInjector,
                                      std::make_unique<RecordingKernel>(std::make_shared<Recording>(),
                                                                        RecordingOptions{}),
                                      name);
    }

    std::unique_ptr<SubscriptionManager> MakeManager()
    {
        return std::make_unique<SubscriptionManager>(mEnvironment.mDataCollectionManager, [this](StateUpdate update) {
            std::lock_guard lock(mMutex);
            mUpdates.push_back(std::move(update));
            mChanged.notify_all();
        });
    }

    // Waits until at least `count` updates arrived.
    bool WaitForUpdates(std::size_t count)
    {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kDeadline, [&] { return mUpdates.size() >= count; });
    }

    std::size_t UpdateCount()
    {
        std::lock_guard lock(mMutex);
        return mUpdates.size();
    }

    Varnel::Testing::ScopedEnv mRate{"UPDATE_RATE", "1000"};
    EngineEnvironment mEnvironment;
    std::mutex mMutex; // guards mUpdates
    std::condition_variable mChanged;
    std::vector<StateUpdate> mUpdates;
};

TEST_F(SubscriptionManagerTest, ReportsChangedNodesAndDataCollectionState)
{
    auto a = MakeNode("a");
    auto b = MakeNode("b");
    auto c = MakeNode("c");
    auto manager = MakeManager();
    manager->AddNode(1, a.get());
    manager->AddNode(2, b.get());
    manager->AddNode(3, c.get());
    manager->Start();
    // The first poll always delivers, with every node that has a state.
    ASSERT_TRUE(WaitForUpdates(1));
    {
        std::lock_guard lock(mMutex);
        EXPECT_EQ(mUpdates[0].nodeStates.size(), 3u);
    }
    // Nothing changed: polls go on and deliver nothing.
    ASSERT_TRUE(mEnvironment.mDataCollectionManager->WaitForPolls(5));
    EXPECT_EQ(UpdateCount(), 1u);

    // Two nodes changed: both, ascending, the third absent.
    c->SendRequestSync(TagRequest(30));
    a->SendRequestSync(TagRequest(10));
    ASSERT_TRUE(WaitForUpdates(2));
    {
        std::lock_guard lock(mMutex);
        const StateUpdate& update = mUpdates.back();
        std::vector<int32_t> ids;
        for (const auto& [id, info] : update.nodeStates) {
            ids.push_back(id);
        }
        // The two changes may fall into one poll or two.
        EXPECT_TRUE(ids == (std::vector<int32_t>{1, 3}) || ids == std::vector<int32_t>{1} ||
                    ids == std::vector<int32_t>{3});
    }
    ASSERT_TRUE(mEnvironment.mDataCollectionManager->WaitForPolls(3));
    const std::size_t before = UpdateCount();

    // Only the data-collection state changed: an update without nodes.
    mEnvironment.mDataCollectionManager->SetSerializationProgress(0.5);
    ASSERT_TRUE(WaitForUpdates(before + 1));
    {
        std::lock_guard lock(mMutex);
        EXPECT_TRUE(mUpdates.back().nodeStates.empty());
        ASSERT_TRUE(mUpdates.back().dataCollectionManagerState.mSerialization.has_value());
    }

    // A node removed and added again is read even though its version did not move.
    manager->RemoveNode(2);
    manager->AddNode(2, b.get());
    ASSERT_TRUE(WaitForUpdates(before + 2));
    {
        std::lock_guard lock(mMutex);
        EXPECT_EQ(mUpdates.back().nodeStates.count(2), 1u);
    }
    manager->Stop();
    manager->Stop();
}

TEST_F(SubscriptionManagerTest, StopBeforeStartNeverPolls)
{
    auto manager = MakeManager();
    manager->Stop();
    const int64_t calls = mEnvironment.mDataCollectionManager->GetStateCalls();
    manager->Start();
    manager->Stop();
    EXPECT_EQ(mEnvironment.mDataCollectionManager->GetStateCalls(), calls);
    EXPECT_EQ(UpdateCount(), 0u);
}

// A graph whose state nobody follows (the analyzer systems' graphs) costs no
// thread and no polls.
TEST_F(SubscriptionManagerTest, WithoutACallbackNothingPolls)
{
    const auto threads = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            ++count;
        }
        return count;
    };
    SubscriptionManager manager(mEnvironment.mDataCollectionManager, nullptr);
    auto node = MakeNode("watched");
    manager.AddNode(1, node.get());
    const std::size_t before = threads();
    const int64_t calls = mEnvironment.mDataCollectionManager->GetStateCalls();
    manager.Start();
    EXPECT_EQ(threads(), before);
    manager.Stop();
    EXPECT_EQ(mEnvironment.mDataCollectionManager->GetStateCalls(), calls);
}

// Stop wakes a poll thread waiting for a long period at once.
TEST_F(SubscriptionManagerTest, StopWakesSleepingThread)
{
    Varnel::Testing::ScopedEnv slow("UPDATE_RATE", "1");
    auto manager = MakeManager();
    manager->Start();
    ASSERT_TRUE(WaitForUpdates(1));
    const auto begin = std::chrono::steady_clock::now();
    manager->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
}

} // namespace
} // namespace Varnel::Graph
