/*
 * Tests the App itself: the order in which it registers services, the devices it starts with, and
 * the queue that runs work on the App thread. The startup tests build an App with chosen services
 * and inspect its injector, device list and log. The thread tests share a fixture and mix Post,
 * which queues work, with Run, which hands back a result. Since items run in order, an empty Run
 * after some posts serves as a barrier: once it returns, the posted work is done.
 */
#include "automation_app/app.h"

#include "app_test_support.h"

#include "allocators/allocator_provider.h"
#include "base_device/kavro_calibration_loader.h"
#include "devices_manager/devices_manager.h"
#include "task_executor/task_executor_provider.h"
#include "test_support/wait.h"
#include "varnel_base/varnel_log.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Automation {
namespace {

using Testing::FakeDeviceServices;
using Testing::LogCapture;

// Records the order in which a lookup walks the providers.
std::vector<std::string> gWalked;

// Passed to the lookup as a plain function with no captures, so the walk is kept in gWalked.
// Returning null means no match, which keeps the lookup going to the last provider instead of
// stopping at the first.
std::shared_ptr<void> RecordProvider(const std::shared_ptr<DependencyInjectionBase>& provider)
{
    const DependencyInjectionBase* base = provider.get();
    if (dynamic_cast<const Graph::TaskExecutorProvider*>(base) != nullptr) {
        gWalked.push_back("executors");
    } else if (dynamic_cast<const AllocatorProvider*>(base) != nullptr) {
        gWalked.push_back("allocator");
    } else if (dynamic_cast<const KavroCalibrationLoader*>(base) != nullptr) {
        gWalked.push_back("calibration");
    } else if (dynamic_cast<const DeviceDriverFactory*>(base) != nullptr) {
        gWalked.push_back("drivers");
    } else if (dynamic_cast<const DevicesManagerProvider*>(base) != nullptr) {
        gWalked.push_back("devices");
    } else {
        gWalked.push_back("other");
    }
    return nullptr;
}

// Records what the devices manager's snapshot of the injector holds.
class SnapshotDriverFactory : public Testing::TestDriverFactory {
public:
    std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector, DeviceId deviceId,
                                                         const SimulationConfig& config) override
    {
        // Both checks come before the injector is moved into the base call, after which its
        // contents can no longer be relied on.
        mSnapshotHasLoader = injector.Has<KavroCalibrationLoader>();
        mSnapshotHasManager = injector.Has<DevicesManagerProvider>();
        return TestDriverFactory::CreateSimulatedDevice(std::move(injector), deviceId, config);
    }
    // Both flags start at the opposite of what the test expects, so it fails if no simulated
    // device was ever created.
    std::atomic<bool> mSnapshotHasLoader{false};
    std::atomic<bool> mSnapshotHasManager{true};
};

TEST(AppTest, ServicesAreRegisteredInTheirFixedOrder)
{
    auto drivers = std::make_shared<SnapshotDriverFactory>();
    App::Services services;
    services.mDriverFactory = drivers;
    App app(App::Options{false, 5, false, {}}, services);

    // Drops whatever earlier lookups recorded, so only the walk below is compared.
    gWalked.clear();
    EXPECT_EQ(app.GetInjector().FindProvider(&RecordProvider), nullptr);
    EXPECT_EQ(gWalked,
              (std::vector<std::string>{"executors", "allocator", "calibration", "drivers", "devices"}));
    // Devices find the calibration loader through the manager's snapshot.
    EXPECT_TRUE(drivers->mSnapshotHasLoader);
    // The devices provider comes last in the order above, and the snapshot handed to devices does
    // not include it.
    EXPECT_FALSE(drivers->mSnapshotHasManager);
}

// The devices manager starts with the three simulated devices, in order, and
// reports its first search done without scanning.
TEST(AppTest, StartsWithThreeSimulatedDevices)
{
    App app(App::Options{false, 5, false, {"/a", "/b"}}, FakeDeviceServices());

    std::vector<DeviceId> ids;
    for (const auto& [instance, device] : app.GetDevicesManager()->GetDevices()) {
        ids.push_back(device->GetDeviceId());
    }
    EXPECT_EQ(ids, (std::vector<DeviceId>{{1000003, DeviceType::Kavro8},
                                          {1000004, DeviceType::KavroPro8},
                                          {1000001, DeviceType::KavroPro16}}));
    const auto entries = app.Run([](App::Context& context) { return context.ListDevices(); });
    ASSERT_EQ(entries.size(), 3u);
    for (const DeviceListEntry& entry : entries) {
        EXPECT_TRUE(entry.mIsSimulation);
    }
    // Returning at all is the check here: a first search that never counted as done would hang the
    // test.
    app.WaitForDevicesReady();
    ASSERT_EQ(app.GetAnalyzerPaths().size(), 2u);
    EXPECT_EQ(app.GetAnalyzerPaths()[0], "/a");
    EXPECT_EQ(app.GetAnalyzerPaths()[1], "/b");
}

// Without drivers the App still starts; the simulated devices are missing.
TEST(AppTest, StartsWithoutDrivers)
{
    // Created before the App, because the message it looks for is logged while the App is being
    // constructed.
    LogCapture log;
    App app(App::Options{false, 5, false, {}});
    EXPECT_TRUE(app.GetDevicesManager()->GetDevices().empty());
    EXPECT_NE(log.Text().find("Could not add the simulated Kavro8 device 1000003"), std::string::npos);
    EXPECT_TRUE(app.Run([](App::Context& context) { return context.ListDevices(); }).empty());
}

// Gives each test a fresh App. Work posted with references to a test's locals must finish before
// the test body ends, because mApp is destroyed only after those locals are.
class AppThreadTest : public ::testing::Test {
protected:
    // The loggers are set once, before any App thread may read them; a test
    // that captures the log later only adds its sink.
    static void SetUpTestSuite() { InitializeLogger(nullptr, false); }

    App mApp{App::Options{}, FakeDeviceServices()};
};

// Items from many threads run one at a time, each thread's in its own order,
// and all on the App thread.
TEST_F(AppThreadTest, WorkFromManyThreadsRunsOneAtATimeInOrder)
{
    constexpr int kThreads = 4;
    constexpr int kItems = 200;
    // Counts the items currently executing. fetch_add returns the previous value, so anything but
    // 0 means another item was still inside.
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> offThread{false};
    std::vector<std::vector<int>> seen(kThreads);  // App thread only
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Holds every thread until all four have arrived, so their posts really compete.
            start.arrive_and_wait();
            for (int i = 0; i < kItems; ++i) {
                // t and i are captured by value because they have moved on by the time the item
                // runs; the counters and lists outlive the items and are captured by reference.
                mApp.Post([&, t, i](App::Context& context) {
                    if (running.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    if (!context.GetApp().IsOnAppThread()) {
                        offThread = true;
                    }
                    seen[t].push_back(i);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // All 800 items are queued once the threads are joined, so this returns only after the last
    // has run, and seen can then be read from the test thread.
    mApp.Run([](App::Context&) {});
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(offThread);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kItems));
        // Each thread's list must read 0 to 199 without a gap or swap; how the four threads
        // interleave is left open.
        for (int i = 0; i < kItems; ++i) {
            ASSERT_EQ(seen[t][i], i);
        }
    }
}

TEST_F(AppThreadTest, RunOnTheAppThreadIsInlineAndPostedWorkWaitsItsTurn)
{
    std::vector<std::string> order;
    mApp.Run([&](App::Context& context) {
        context.GetApp().Post([&](App::Context&) { order.push_back("posted"); });
        // Already on the App thread, so this runs at once. Queuing it and waiting would block the
        // very thread that has to run it.
        const int inner = context.GetApp().Run([&](App::Context&) {
            order.push_back("inner run");
            return 7;
        });
        order.push_back("after inner " + std::to_string(inner));
    });
    // The posted item runs only after the outer Run has ended, so this waits for it before order
    // is read.
    mApp.Run([](App::Context&) {});
    EXPECT_EQ(order, (std::vector<std::string>{"inner run", "after inner 7", "posted"}));
}

TEST_F(AppThreadTest, RunReturnsTheResultOrTheException)
{
    EXPECT_EQ(mApp.Run([](App::Context&) { return std::string("done"); }), "done");
    // The exception crosses from the App thread to the caller of Run, unlike one thrown by posted
    // work, which has no caller to receive it.
    EXPECT_THROW(mApp.Run([](App::Context&) -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    // The App thread goes on after the throw.
    EXPECT_EQ(mApp.Run([](App::Context&) { return 3; }), 3);
}

TEST_F(AppThreadTest, PostedWorkThatThrowsIsLoggedAndTheNextItemRuns)
{
    LogCapture log;
    // Three ways to fail: a standard exception whose message is logged, a thrown int that carries
    // no message, and an empty function, whose call throws bad_function_call.
    mApp.Post([](App::Context&) { throw std::runtime_error("bad thing"); });
    mApp.Post([](App::Context&) { throw 5; });
    mApp.Post(nullptr);
    // Queued behind the three failing items, so its result shows that the thread survived them and
    // that their log lines are already written.
    EXPECT_TRUE(mApp.Run([](App::Context&) { return true; }));
    const std::string text = log.Text();
    EXPECT_NE(text.find("App thread work threw: bad thing"), std::string::npos) << text;
    EXPECT_NE(text.find("App thread work threw an unknown exception"), std::string::npos) << text;
    EXPECT_NE(text.find("App thread work threw: bad_function_call"), std::string::npos) << text;
}

// A worker that ran App work is not the App thread once that work ended.
TEST_F(AppThreadTest, AppThreadIdentityEndsWithTheWork)
{
    EXPECT_FALSE(mApp.IsOnAppThread());
    EXPECT_TRUE(mApp.Run([](App::Context& context) { return context.GetApp().IsOnAppThread(); }));

    auto executor = mApp.GetInjector().Get<Graph::TaskExecutorProvider>()->GetGeneralExecutor();
    constexpr int kTasks = 16;
    std::atomic<int> sawAppThread{0};
    std::atomic<int> done{0};
    for (int i = 0; i < kTasks; ++i) {
        // Pairs each probe with a piece of App work, giving the executor's workers a chance to run
        // one kind right after the other.
        mApp.Post([](App::Context&) {});
        executor->RunAsync(
            [&] {
                if (mApp.IsOnAppThread()) {
                    sawAppThread.fetch_add(1);
                }
                // Counted last, so once done reaches 16 every probe has recorded its finding.
                done.fetch_add(1);
            },
            "probe", 0);
    }
    // The probes refer to locals of this test, so all of them must finish before it returns.
    ASSERT_TRUE(Varnel::Testing::WaitUntil([&] { return done.load() == kTasks; }));
    EXPECT_EQ(sawAppThread.load(), 0);
}

} // namespace
} // namespace Varnel::Automation
