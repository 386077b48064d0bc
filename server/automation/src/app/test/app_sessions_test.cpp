/*
 * Exercises sessions, device listing and device waits against a whole App backed by scripted
 * drivers. Tests set up devices from the test thread, then pass lambdas to OnApp to reach sessions
 * through the App::Context, or call the App directly where off-thread use is the point. Device
 * state is moved by hand, so each wait or error has a known cause. The death tests at the end show
 * that session work done outside the App thread ends the process.
 */
#include "automation_app/app.h"
#include "automation_app/session.h"

#include "capture_test_support.h"

#include "test_support/wait.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "varnel_base/assertions.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace Varnel::Automation {
namespace {

using Testing::kKavro8;

class AppSessionsTest : public Testing::CaptureFixture {
protected:
    // A simulated device that stays initializing until the test moves it on.
    std::shared_ptr<Testing::StagedDevice> AddDevice(uint64_t number, DeviceType type)
    {
        {
            // The number has to be staged before the device is added. The lookup at the end uses
            // at(), which throws if adding the device left no entry under that number.
            std::lock_guard lock(mDrivers->mMutex);
            mDrivers->mStagedNumbers.insert(number);
        }
        (void)mApp->GetDevicesManager()->AddFakeDevice(UsbDeviceId{number}, type);
        std::lock_guard lock(mDrivers->mMutex);
        return mDrivers->mStaged.at(number);
    }
};

TEST_F(AppSessionsTest, SessionIdsAreNeverReused)
{
    OnApp([](App::Context& context) {
        EXPECT_EQ(context.CreateSession().Value(), 1u);
        EXPECT_EQ(context.CreateSession(SessionDevices::None).Value(), 2u);
        ASSERT_TRUE(context.CloseSession(1).HasValue());
        EXPECT_EQ(context.FindSession(1), nullptr);
        EXPECT_NE(context.FindSession(2), nullptr);
        // Closing session 1 does not free its id: with 1 closed and 2 still open, the next session
        // gets 3.
        EXPECT_EQ(context.CreateSession().Value(), 3u);
        // Id 1 was closed above and 99 was never opened. Both must be refused with the same error,
        // differing only in the number in the text.
        for (const SessionId id : {SessionId{1}, SessionId{99}}) {
            SCOPED_TRACE(id);
            const auto closed = context.CloseSession(id);
            ASSERT_FALSE(closed.HasValue());
            EXPECT_EQ(closed.Error(),
                      (CaptureError{CaptureError::kInvalidRequest, fmt::format("Unknown capture id {}.", id)}));
        }
    });
}

TEST_F(AppSessionsTest, ListDevicesReportsStatesAndSimulation)
{
    AddDevice(77, DeviceType::Kavro4)->SetDeviceState(DSError{"firmware failed"});
    AddDevice(78, DeviceType::Kavro16)->SetDeviceState(DSInitializing{0.5, "Loading device calibration"});

    const auto entries = OnApp([](App::Context& context) { return context.ListDevices(); });
    // Three simulated devices come first, then the two added here in the order they were added, so
    // index 3 is device 77 and index 4 is device 78.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].mDeviceId, (DeviceId{1000003, DeviceType::Kavro8}));
    EXPECT_TRUE(entries[0].mIsSimulation);
    EXPECT_FALSE(entries[0].mIsInitializing);
    EXPECT_EQ(entries[2].mDeviceId.mDeviceId, 1000001u);
    EXPECT_FALSE(entries[3].mIsSimulation);
    EXPECT_EQ(entries[3].mErrorMessage, "firmware failed");
    EXPECT_TRUE(entries[4].mIsInitializing);
    EXPECT_EQ(entries[4].mInitializingMessage, "Loading device calibration");
    EXPECT_FALSE(entries[4].mErrorMessage.has_value());
}

TEST_F(AppSessionsTest, CaptureDeviceSettingsComeFromKavroDevicesOnly)
{
    {
        std::lock_guard lock(mDrivers->mMutex);
        // Set before the devices are added, because the later at(91) lookup needs an entry for
        // that device to exist by then.
        mDrivers->mLogicAnalyzerNumbers = {90, 91};
    }
    (void)mApp->GetDevicesManager()->AddFakeDevice(UsbDeviceId{90}, DeviceType::KavroPro8);
    (void)mApp->GetDevicesManager()->AddFakeDevice(UsbDeviceId{91}, DeviceType::Kavro8);
    mDrivers->mLogicAnalyzers.at(91)->SetDeviceState(DSError{"bitslip"});

    OnApp([](App::Context& context) {
        const auto settings = context.GetCaptureDeviceSettings(90);
        ASSERT_TRUE(settings.HasValue());
        EXPECT_EQ(settings.Value().GetDeviceId(), (DeviceId{90, DeviceType::KavroPro8}));
        struct Case {
            uint64_t mNumber;
            CaptureError mError;
        };
        // Three distinct refusals: 91 is connected but failed, so its own error text is passed on;
        // kKavro8 is present but of a kind that cannot capture; 5 was never added at all.
        const Case cases[] = {
            {91, {CaptureError::kDeviceError, "bitslip"}},
            {kKavro8, {CaptureError::kDeviceError, "Device does not support capturing."}},
            {5, {CaptureError::kMissingDevice,
                 "Device is not connected to the system. Please connect a device and try again."}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.mNumber);
            const auto refused = context.GetCaptureDeviceSettings(c.mNumber);
            ASSERT_FALSE(refused.HasValue());
            EXPECT_EQ(refused.Error(), c.mError);
        }
    });
}

// A device that stays initializing holds the wait until it is ready, and
// StopWaits releases any wait at once.
TEST_F(AppSessionsTest, WaitForDevicesReadyFollowsTheDevicesAndStopsOnRequest)
{
    auto starting = AddDevice(78, DeviceType::Kavro16);
    // Atomic because the waiter thread writes it while the test thread polls it.
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        mApp->WaitForDevicesReady();
        returned = true;
    });
    // The waiter may already be blocked or may not have reached its call yet; in both orders it
    // must return.
    starting->SetDeviceState(DSReady{});
    ASSERT_TRUE(Varnel::Testing::WaitUntil([&] { return returned.load(); }));
    waiter.join();

    AddDevice(79, DeviceType::Kavro16);
    // Reset only after the first waiter was joined, so no late write from it can set the flag
    // again.
    returned = false;
    std::thread second([&] {
        mApp->WaitForDevicesReady();
        returned = true;
    });
    // Device 79 is never moved on, so only this call can end the second wait. It also has to hold
    // for a wait that begins after it, since the thread may not have got that far.
    mApp->StopWaits();
    ASSERT_TRUE(Varnel::Testing::WaitUntil([&] { return returned.load(); }));
    second.join();
}

// DevicesReady tells without blocking whether a wait would return at once.
TEST_F(AppSessionsTest, DevicesReadyFollowsStartingDevicesAndStopWaits)
{
    // Polls until startup has settled. The false result after adding device 78 can then come only
    // from that device.
    ASSERT_TRUE(Varnel::Testing::WaitUntil([&] { return mApp->DevicesReady(); }));
    auto starting = AddDevice(78, DeviceType::Kavro16);
    EXPECT_FALSE(mApp->DevicesReady());
    starting->SetDeviceState(DSReady{});
    EXPECT_TRUE(mApp->DevicesReady());

    AddDevice(79, DeviceType::Kavro16);
    EXPECT_FALSE(mApp->DevicesReady());
    // Device 79 is still initializing here, so the change from false to true comes from the stop
    // alone.
    mApp->StopWaits();
    EXPECT_TRUE(mApp->DevicesReady());
}

// The list read on any thread is the one App-thread work reads, and follows
// devices as they come and go.
TEST_F(AppSessionsTest, ListDevicesOffTheAppThreadFollowsAddedAndRemovedDevices)
{
    // Reduces a list to its device numbers, so that one comparison covers membership, order and
    // duplicates.
    const auto ids = [](const std::vector<DeviceListEntry>& entries) {
        std::vector<uint64_t> numbers;
        for (const DeviceListEntry& entry : entries) {
            numbers.push_back(entry.mDeviceId.mDeviceId);
        }
        return numbers;
    };
    const std::vector<uint64_t> simulated{1000003, 1000004, 1000001};
    EXPECT_EQ(ids(mApp->ListDevices()), simulated);

    (void)mApp->GetDevicesManager()->AddFakeDevice(UsbDeviceId{77}, DeviceType::Kavro4);
    // Kept as a copy of the list with device 77 in it, to compare below with what work on the App
    // thread reads.
    const auto listed = mApp->ListDevices();
    ASSERT_EQ(ids(listed), (std::vector<uint64_t>{1000003, 1000004, 1000001, 77}));
    EXPECT_FALSE(listed[3].mIsSimulation);
    EXPECT_EQ(ids(OnApp([](App::Context& context) { return context.ListDevices(); })), ids(listed));

    mApp->GetDevicesManager()->RemoveFakeDataDevice(DeviceId{77, DeviceType::Kavro4});
    EXPECT_EQ(ids(mApp->ListDevices()), simulated);
}

// Open sessions are closed on the App thread when the App goes: the capture
// stops, its waiters hear of it and the device is given back.
TEST_F(AppSessionsTest, DestroyingTheAppClosesOpenSessions)
{
    // Taken before the capture starts and held by the test, so the state of the capture can still
    // be read once the App is gone.
    auto script = mSources->Script(kKavro8);
    auto waiter = OnApp([](App::Context& context) {
        const SessionId id = context.CreateSession().Value();
        Session& session = *context.FindSession(id);
        EXPECT_TRUE(session.GetCaptureSystem()->AddDevice(kKavro8).HasValue());
        EXPECT_TRUE(session.Start({}).HasValue());
        // The future leaves the App thread and outlives the session, which lets the test see how
        // the wait ended.
        return session.RegisterWait();
    });
    EXPECT_TRUE(script->mCapturing);
    mApp.reset();
    EXPECT_FALSE(script->mCapturing);
    EXPECT_FALSE(script->mHandle.has_value());
    // A zero timeout means the future must already be resolved when the App's destructor returns,
    // not some time later.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // Closing the session counts as a normal end of the capture, so the waiter gets a value and
    // not an error.
    EXPECT_TRUE(waiter.get().HasValue());
}

} // namespace
} // namespace Varnel::Automation

namespace Varnel::Automation {
namespace {

void PrintAssertion(const AssertionInfo& info)
{
    // The precision bounds the output to the text's own size, so it need not be null-terminated.
    // EXPECT_DEATH matches what the child writes to stderr.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(info.text.size()), info.text.data());
}

using AppSessionsDeathTest = AppSessionsTest;

// Session and capture-system state belongs to the App thread.
TEST_F(AppSessionsDeathTest, SessionWorkOffTheAppThreadIsFatal)
{
    // The threadsafe style starts the test binary afresh for the child. A plain fork of a process
    // with running threads would carry over only the calling one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Session* session = OnApp([](App::Context& context) {
        return context.FindSession(context.CreateSession().Value());
    });
    // The callback is installed inside the statement, so it takes effect only in the child
    // process. The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            SetAssertionCallback(&PrintAssertion);
            (void)session->IsCapturing();
        },
        "Assert: Session methods must run on the App thread : mApp.IsOnAppThread\\(\\)");
    // Fetched on the App thread, so that Acquire() is the only call made from the wrong one.
    CaptureSystem* system = OnApp([&](App::Context&) { return session->GetCaptureSystem(); });
    EXPECT_DEATH(
        {
            SetAssertionCallback(&PrintAssertion);
            (void)system->Acquire();
        },
        "Assert: CaptureSystem methods must run on the App thread : mApp.IsOnAppThread\\(\\)");
}

} // namespace
} // namespace Varnel::Automation
