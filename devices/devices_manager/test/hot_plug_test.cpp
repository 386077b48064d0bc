/*
 * Feeds the devices manager's hot-plug thread scripted scan results and checks which events it
 * raises, in what order, and what was done to the fake drivers. A test queues scans, starts the
 * manager and waits for a logged event; the thread takes one scan per Update, and the callbacks
 * turn what follows into lines of text. Script, factory and log belong to the fixture, so a test
 * can read them while the manager runs. Devices in a scan queued before the start are announced
 * ahead of "search complete". The last test calls the connection handlers directly, with no
 * manager or thread.
 */
#include "devices_manager/devices_manager.h"

#include "devices_manager_testing/fake_drivers.h"
#include "test_support/scoped_env.h"
#include "test_support/wait.h"
#include "usb_device_testing/fake_usb_device.h"

#include "base_device/device_error.h"
#include "base_device/generic_device.h"
#include "task_executor/task_executor_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using namespace Testing;

// The manager's events in the order they arrived, from any thread.
class EventLog {
public:
    void Add(std::string event)
    {
        std::lock_guard lock(mMutex);
        mEvents.push_back(std::move(event));
        mChanged.notify_all();
    }
    // Returns a copy, so a test compares a fixed list even if the manager is still logging.
    std::vector<std::string> Events()
    {
        std::lock_guard lock(mMutex);
        return mEvents;
    }
    // Waits until `event` has been logged.
    bool WaitFor(const std::string& event)
    {
        std::unique_lock lock(mMutex);
        // The whole history is searched, so an event logged before the call counts too, and
        // waiting does not use it up: a second wait for the same text returns at once. The result
        // is false when the deadline passes first.
        return mChanged.wait_for(lock, kDefaultWaitDeadline, [&] {
            return std::find(mEvents.begin(), mEvents.end(), event) != mEvents.end();
        });
    }

private:
    std::mutex mMutex;  // guards mEvents
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
};

class HotPlugTest : public ::testing::Test {
protected:
    HotPlugTest()
    {
        mInjector.Add(mExecutors);
        mInjector.Add(mFactory);
    }

    // A `scanning` of 0 turns the bus scans off. The manager owns the FakeUsbManager, but the
    // script behind it is shared, so Scan and the update counter keep working after the start.
    void StartManager(int32_t scanning = 1)
    {
        mManager = std::make_shared<DevicesManager>(mInjector, scanning, std::make_unique<FakeUsbManager>(mScript));
        mRegistrations.push_back(mManager->GetInitialSearchCompleteCallbacks()->RegisterCallback(
            [this] { mLog.Add("search complete"); }));
        mRegistrations.push_back(mManager->GetDeviceConnectedCallbacks()->RegisterCallback(
            [this](DeviceInstanceId id, std::shared_ptr<GenericDevice>) { mLog.Add(fmt::format("connected {}", id)); }));
        mRegistrations.push_back(mManager->GetDeviceDisconnectedCallbacks()->RegisterCallback(
            [this](DeviceInstanceId id) { mLog.Add(fmt::format("disconnected {}", id)); }));
        mRegistrations.push_back(mManager->GetConnectionErrorCallbacks()->RegisterCallback(
            [this](ConnectionError error) { mLog.Add(fmt::format("error {}", error)); }));
        // Start comes last: with a scan already queued, the thread could otherwise announce
        // devices before the log is listening.
        mManager->Start();
    }

    // One call is the result of one Update: changes passed together reach the manager in the same
    // pass, those of two calls in successive passes. The lock lets a test queue more while the
    // thread is running.
    void Scan(std::vector<std::shared_ptr<UsbDevice>> added, std::vector<std::shared_ptr<UsbDevice>> removed = {})
    {
        std::lock_guard lock(mScript->mutex);
        mScript->scans.push_back(UsbDeviceChanges{std::move(added), std::move(removed)});
    }

    // Waits until the hot-plug thread has taken every queued scan and made one
    // more pass, so that everything the scans caused has happened.
    bool WaitForIdle()
    {
        int target = 0;
        {
            // Update counts itself and takes its scan under this same mutex. Without the lock, a
            // scan taken between the two reads would be missing from both numbers.
            std::lock_guard lock(mScript->mutex);
            target = mScript->updates.load() + static_cast<int>(mScript->scans.size()) + 1;
        }
        // With no update yet and one scan queued, the target is 0 + 1 + 1 = 2 and the wait ends
        // when the third Update begins. Update counts itself on entry, so only the start of the
        // next one shows that the work of the previous pass is done.
        return WaitUntil([&] { return mScript->updates.load() > target; });
    }

    // Two calls give two distinct objects even for the same type. A test that later reports the
    // device as removed, or lists it as lacking firmware, has to keep this pointer.
    std::shared_ptr<FakeUsbDevice> Usb(DeviceType type)
    {
        return std::make_shared<FakeUsbDevice>(type, std::vector<UsbEndpoint>{});
    }

    ~HotPlugTest() override
    {
        // The registrations go first, then the manager, both while mLog still exists, because the
        // callbacks write to it through `this`.
        mRegistrations.clear();
        mManager.reset();
    }

    std::shared_ptr<Graph::DefaultTaskExecutorProvider> mExecutors = std::make_shared<Graph::DefaultTaskExecutorProvider>();
    std::shared_ptr<FakeDriverFactory> mFactory = std::make_shared<FakeDriverFactory>();
    std::shared_ptr<FakeUsbManager::Script> mScript = std::make_shared<FakeUsbManager::Script>();
    DependencyInjector mInjector;
    EventLog mLog;
    std::shared_ptr<DevicesManager> mManager;
    std::vector<Graph::RegistrationHandle> mRegistrations;
};

TEST_F(HotPlugTest, WithScanningDisabledTheSearchCompletesWithoutScanning)
{
    StartManager(0);
    ASSERT_TRUE(mLog.WaitFor("search complete"));
    EXPECT_TRUE(mManager->IsInitialSearchComplete());
    // Even a pass that finds nothing is counted, so zero means that Update was never called.
    EXPECT_EQ(mScript->updates.load(), 0);
    // Simulated devices still work.
    EXPECT_EQ(mManager->AddFakeDevice(UsbDeviceId{1}, DeviceType::Kavro4), DeviceInstanceId{1000});
}

TEST_F(HotPlugTest, DevicesComeAndGoWithTheBus)
{
    auto kavro = Usb(DeviceType::Kavro8);
    auto mso = Usb(DeviceType::Mso);
    // The order within the scan matters below: the Kavro comes first and gets id 1000 and mBuilt
    // entry 0, the MSO gets 1001 and entry 1.
    Scan({kavro, mso});
    StartManager();
    ASSERT_TRUE(mLog.WaitFor("search complete"));
    EXPECT_EQ(mLog.Events(), (std::vector<std::string>{"connected 1000", "connected 1001", "search complete"}));
    for (const auto& device : mFactory->mBuilt) {
        EXPECT_EQ(device->mInitializations, 1);
        EXPECT_EQ(device->mLedCalls, 1);
    }

    // An acquired device leaves the registry; its handle stays usable.
    std::optional<DeviceHandle> handle = mManager->AcquireDeviceById(DeviceInstanceId{1000});
    ASSERT_TRUE(handle.has_value());
    // The removal names the same object that was added, while `handle` still holds its driver.
    Scan({}, {kavro});
    ASSERT_TRUE(mLog.WaitFor("disconnected 1000"));
    EXPECT_EQ(mManager->GetDevices().size(), 1u);
    EXPECT_EQ(mFactory->mBuilt.at(0)->mDisconnectHooks, 1);
    EXPECT_EQ(mFactory->mBuilt.at(1)->mDisconnectHooks, 0);
    EXPECT_EQ(handle->device()->GetDeviceId().mDeviceType, DeviceType::Kavro8);
    handle.reset();

    // Plugged in again: a new id.
    auto again = Usb(DeviceType::Kavro8);
    Scan({again});
    // Id 1000 is free by now, yet the count goes on after 1001. An old id therefore never comes to
    // mean the newly plugged device.
    ASSERT_TRUE(mLog.WaitFor("connected 1002"));
}

TEST_F(HotPlugTest, ConnectionFailuresAreClassifiedAndRegisterNothing)
{
    struct Case {
        const char* name;
        std::exception_ptr error;
        const char* event;
    };
    const Case cases[] = {
        {"permissions", std::make_exception_ptr(UsbPermissionsError()), "error PermissionsFailed"},
        {"revision", std::make_exception_ptr(DeviceRevisionUnsupportedError("9.9.9")), "error UnsupportedRevision"},
        {"other", std::make_exception_ptr(RecoverableException("pipe broke")), "error Unknown"},
    };
    std::vector<std::shared_ptr<UsbDevice>> devices;
    for (const Case& c : cases) {
        auto usb = Usb(DeviceType::Kavro4);
        usb->SetInitError(c.error);
        devices.push_back(usb);
    }
    // The thread goes on after each failure: the last device connects.
    devices.push_back(Usb(DeviceType::Kavro4));
    Scan(devices);
    StartManager();
    ASSERT_TRUE(mLog.WaitFor("search complete"));
    // The errors appear in the order of the cases. The three failures use up no instance id, so
    // the first device that connects still gets 1000.
    EXPECT_EQ(mLog.Events(), (std::vector<std::string>{"error PermissionsFailed", "error UnsupportedRevision",
                                                       "error Unknown", "connected 1000", "search complete"}));
}

TEST_F(HotPlugTest, ForcedInitializationFailureRemovesNothingVisible)
{
    ScopedEnv fail("VARNEL_FAIL_DEVICE_INIT", "1");
    Scan({Usb(DeviceType::KavroPro8), Usb(DeviceType::Mso)});
    StartManager();
    ASSERT_TRUE(mLog.WaitFor("search complete"));
    // The Kavro is initialized, then dropped without ever being announced;
    // the MSO is unaffected.
    EXPECT_EQ(mLog.Events(), (std::vector<std::string>{"error Unknown", "connected 1000", "search complete"}));
    EXPECT_EQ(mFactory->mBuilt.at(0)->mInitializations, 1);
    EXPECT_EQ(mManager->GetDevices().begin()->second->GetDeviceId().mDeviceType, DeviceType::Mso);
    // The manager has to go before `fail` leaves its scope. The fixture's destructor would drop it
    // only after that, with the hot-plug thread still running while the environment changes.
    mManager.reset();
}

TEST_F(HotPlugTest, DeviceWithTheIdOfARegisteredOneReplacesIt)
{
    StartManager();
    ASSERT_TRUE(mLog.WaitFor("search complete"));
    // The fake factory gives the first real driver serial 1.
    mManager->AddFakeDevice(UsbDeviceId{1}, DeviceType::Kavro16);
    // Building a simulated driver does not advance the factory's serial, so this device gets
    // serial 1 and type Kavro16, the same DeviceId as the simulated one. Its instance id is still
    // a new one.
    Scan({Usb(DeviceType::Kavro16)});
    ASSERT_TRUE(mLog.WaitFor("connected 1001"));
    EXPECT_EQ(mLog.Events(), (std::vector<std::string>{"search complete", "connected 1000", "disconnected 1000",
                                                       "connected 1001"}));
    // The entry that remains is the real device, so the newcomer won and not the one registered
    // first.
    EXPECT_FALSE(mManager->GetDevices().begin()->second->IsSimulation());
}

TEST_F(HotPlugTest, DeviceWithoutFirmwareHoldsTheSearchUntilItReturns)
{
    auto bootLoader = Usb(DeviceType::KavroPro16);
    // The factory compares addresses. `bootLoader` stays alive to the end of the test, so the
    // device that comes back cannot get the same address and be mistaken for it.
    mFactory->mWithoutFirmware.push_back(bootLoader.get());
    Scan({bootLoader});
    StartManager();
    // A firmware download logs no event that could be waited for, so the test counts passes
    // instead.
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(mFactory->mDownloads, 1);
    EXPECT_TRUE(mFactory->mBuilt.empty());
    EXPECT_FALSE(mManager->IsInitialSearchComplete());

    // It disappears and comes back running its firmware; the override in
    // force reaches its driver.
    mManager->SetOverrideUsb2PowerLimit(true);
    Scan({}, {bootLoader});
    // A separate scan, so the departure is handled one pass before the return. The new object was
    // never listed in mWithoutFirmware and counts as running its firmware.
    Scan({Usb(DeviceType::KavroPro16)});
    ASSERT_TRUE(mLog.WaitFor("search complete"));
    EXPECT_EQ(mLog.Events(), (std::vector<std::string>{"connected 1000", "search complete"}));
    // The factory notes the flag for the KavroPro16 only, which is why this test uses that model.
    EXPECT_EQ(mFactory->mLastBuiltOverride, true);
}

TEST_F(HotPlugTest, DeviceThatDoesNotReturnTimesOutOnce)
{
    auto bootLoader = Usb(DeviceType::Kavro8);
    mFactory->mWithoutFirmware.push_back(bootLoader.get());
    Scan({bootLoader});
    StartManager();
    // The reconnect timeout is ten seconds; the search's end and the timeout
    // may be reported in either order on a loaded machine, each once.
    ASSERT_TRUE(mLog.WaitFor("search complete"));
    ASSERT_TRUE(mLog.WaitFor("error DeviceReconnectTimeout"));
    std::vector<std::string> events = mLog.Events();
    // Sorting puts "error" before "search" whatever the order of arrival, and the exact comparison
    // still catches a second report of either.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"error DeviceReconnectTimeout", "search complete"}));
}

TEST(DriverFactoryTest, FirmwareDecidesBetweenDriverAndDownload)
{
    FakeDriverFactory factory;
    auto withFirmware = std::make_shared<FakeUsbDevice>(DeviceType::KavroPro16, std::vector<UsbEndpoint>{});
    auto result = HandleUsbDeviceConnectionForKavroDevice(factory, {}, withFirmware, true);
    ASSERT_TRUE(std::holds_alternative<DeviceConnected>(result));
    EXPECT_EQ(std::get<DeviceConnected>(result).device->GetDeviceId().mDeviceType, DeviceType::KavroPro16);
    EXPECT_EQ(factory.mLastBuiltOverride, true);
    EXPECT_EQ(factory.mDownloads, 0);

    auto bootLoader = std::make_shared<FakeUsbDevice>(DeviceType::Kavro4, std::vector<UsbEndpoint>{});
    factory.mWithoutFirmware.push_back(bootLoader.get());
    result = HandleUsbDeviceConnectionForKavroDevice(factory, {}, bootLoader, false);
    EXPECT_TRUE(std::holds_alternative<DeviceReenumerationExpected>(result));
    EXPECT_EQ(factory.mDownloads, 1);
    // Still the one driver from the first call: the download path builds none.
    EXPECT_EQ(factory.mBuilt.size(), 1u);

    // The MSO goes to its own handler; other types are refused.
    auto mso = std::make_shared<FakeUsbDevice>(DeviceType::Mso, std::vector<UsbEndpoint>{});
    result = HandleUsbDeviceConnection(factory, {}, mso, false);
    // std::get throws if the result is another alternative, so this line also checks that the MSO
    // connected.
    EXPECT_EQ(std::get<DeviceConnected>(result).device->GetDeviceId().mDeviceType, DeviceType::Mso);
    auto unknown = std::make_shared<FakeUsbDevice>(DeviceType::Unknown, std::vector<UsbEndpoint>{});
    EXPECT_THROW((void)HandleUsbDeviceConnection(factory, {}, unknown, false), std::invalid_argument);
}

} // namespace
} // namespace Varnel
