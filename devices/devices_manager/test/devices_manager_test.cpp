/*
 * Tests how DevicesManager registers, announces, hands out and removes devices, using fake drivers
 * and a scripted USB manager in place of hardware. Most tests add simulated devices through the
 * fixture, act on the manager and then read counters on the fake device or the ids recorded by the
 * callbacks. Instance ids count up from 1000 in each new manager, so several tests name them
 * outright. Failures are compared by message through CaptureFailure. The last two tests cover the
 * provider and a manager without drivers.
 */
#include "devices_manager/devices_manager.h"

#include "devices_manager_testing/fake_drivers.h"
#include "test_support/json_test_util.h"

#include "base_device/generic_device.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace Varnel {
namespace {

using namespace Testing;

// Sets up a manager with the fake driver factory and records every connection and disconnection.
// The manager is never started here, so its devices are the simulated ones a test adds.
class DevicesManagerTest : public ::testing::Test {
protected:
    DevicesManagerTest()
    {
        // Comes before the manager is built, so the injector it receives already offers the
        // factory.
        mInjector.Add(mFactory);
        mManager = std::make_shared<DevicesManager>(mInjector, 0,
                                                    std::make_unique<FakeUsbManager>(
                                                        std::make_shared<FakeUsbManager::Script>()));
        mConnected = mManager->GetDeviceConnectedCallbacks()->RegisterCallback(
            [this](DeviceInstanceId id, std::shared_ptr<GenericDevice> device) {
                mConnectedIds.push_back(id);
                // Announced devices are initialized already.
                mAnnouncedReady.push_back(std::holds_alternative<DSReady>(device->GetDeviceState()));
            });
        mDisconnected = mManager->GetDeviceDisconnectedCallbacks()->RegisterCallback(
            [this](DeviceInstanceId id) { mDisconnectedIds.push_back(id); });
    }

    DeviceInstanceId AddSimulated(uint64_t serial, DeviceType type = DeviceType::Kavro8)
    {
        return mManager->AddFakeDevice(UsbDeviceId{serial}, type);
    }

    // Throws if the id is unknown or the device is no FakeDevice, which fails the test. The
    // reference does not keep the device alive, so tests that look at a device after its removal
    // hold a shared pointer instead.
    FakeDevice& DeviceOf(DeviceInstanceId id) { return dynamic_cast<FakeDevice&>(*mManager->GetDevices().at(id)); }

    DependencyInjector mInjector;
    std::shared_ptr<FakeDriverFactory> mFactory = std::make_shared<FakeDriverFactory>();
    std::shared_ptr<DevicesManager> mManager;
    // The registrations last as long as these handles; HandleOutlivesRemovalAndManager resets them
    // by hand.
    Graph::RegistrationHandle mConnected;
    Graph::RegistrationHandle mDisconnected;
    std::vector<DeviceInstanceId> mConnectedIds;
    std::vector<bool> mAnnouncedReady;
    std::vector<DeviceInstanceId> mDisconnectedIds;
};

TEST_F(DevicesManagerTest, StandardSetGetsIdsFromOneThousandInOrder)
{
    for (const StandardSimulatedDevice& standard : kStandardSimulatedDevices) {
        AddSimulated(standard.serial, standard.type);
    }
    const auto devices = mManager->GetDevices();
    // Has to be an ASSERT: the loop below advances the iterator once per standard device and would
    // run past the end of a shorter result.
    ASSERT_EQ(devices.size(), 3u);
    const std::vector<DeviceInstanceId> expectedIds = {{1000}, {1001}, {1002}};
    EXPECT_EQ(mConnectedIds, expectedIds);
    EXPECT_EQ(mAnnouncedReady, (std::vector<bool>{true, true, true}));
    // Walks both sequences in step, which relies on the devices coming back in the order of their
    // ids, the order they were added in.
    auto it = devices.begin();
    for (const StandardSimulatedDevice& standard : kStandardSimulatedDevices) {
        EXPECT_EQ(it->second->GetDeviceId(), (DeviceId{standard.serial, standard.type}));
        EXPECT_TRUE(it->second->IsSimulation());
        ++it;
    }
}

// A device id is the serial and the type together, so serial 7 may exist once per model. The
// instance ids run 1000 and 1001, and the final add gets 1002: neither the refused add used up a
// number nor did the removal give 1000 back.
TEST_F(DevicesManagerTest, DuplicateDeviceIdIsRefusedAndRemovedIdsAreNotReused)
{
    const DeviceInstanceId first = AddSimulated(7, DeviceType::Kavro8);
    AddSimulated(7, DeviceType::KavroPro8);  // same serial, other model
    EXPECT_EQ(CaptureFailure([&] { AddSimulated(7, DeviceType::Kavro8); }),
              VarnelError("Can not add fake device, device_id `7/Kavro8` already exists."));
    // The refused add was not announced.
    EXPECT_EQ(mConnectedIds.size(), 2u);

    mManager->RemoveFakeDataDevice(DeviceId{7, DeviceType::Kavro8});
    EXPECT_EQ(mDisconnectedIds, std::vector<DeviceInstanceId>{first});
    // The Pro 8 with the same serial is still registered, so the removal matched the type too.
    EXPECT_EQ(DeviceOf(DeviceInstanceId{1001}).GetDeviceId().mDeviceType, DeviceType::KavroPro8);
    EXPECT_EQ(CaptureFailure([&] { mManager->RemoveFakeDataDevice(DeviceId{7, DeviceType::Kavro8}); }),
              VarnelError("Invalid device_id"));
    // The failed second removal triggered no further callback.
    EXPECT_EQ(mDisconnectedIds.size(), 1u);

    EXPECT_EQ(AddSimulated(7, DeviceType::Kavro8), DeviceInstanceId{1002});
}

TEST_F(DevicesManagerTest, RemovingSimulatedLogicAnalyzerStopsIt)
{
    const DeviceInstanceId kavro = AddSimulated(1, DeviceType::Kavro8);
    const DeviceInstanceId mso = AddSimulated(2, DeviceType::Mso);
    // Taken before the removal, because the stop counters are read when the manager no longer
    // lists the devices.
    auto kavroDevice = std::dynamic_pointer_cast<FakeDevice>(mManager->GetDevices().at(kavro));
    auto msoDevice = std::dynamic_pointer_cast<FakeDevice>(mManager->GetDevices().at(mso));
    mManager->RemoveFakeDataDevice(DeviceId{1, DeviceType::Kavro8});
    mManager->RemoveFakeDataDevice(DeviceId{2, DeviceType::Mso});
    EXPECT_EQ(kavroDevice->mStops, 1);
    // The Mso is no logic analyzer, as the settings test also shows, so its removal involves no
    // stop.
    EXPECT_EQ(msoDevice->mStops, 0);
    // Not unplugged: the disconnection hook is left alone.
    EXPECT_EQ(kavroDevice->mDisconnectHooks + msoDevice->mDisconnectHooks, 0);
    EXPECT_TRUE(mManager->GetDevices().empty());
}

TEST_F(DevicesManagerTest, FailedInitializationRegistersNothing)
{
    // Creates the usual fake device but makes its initialization throw, to reach the failure after
    // the driver object already exists.
    struct Failing : FakeDriverFactory {
        std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector, DeviceId id,
                                                             const SimulationConfig& config) override
        {
            auto device = std::dynamic_pointer_cast<FakeDevice>(
                FakeDriverFactory::CreateSimulatedDevice(injector, id, config));
            // The same message is expected below: the exception must reach the caller of
            // AddFakeDevice with its text unchanged.
            device->mInitializeHook = [] { throw VarnelException("Unable to obtain desired interface"); };
            return device;
        }
    };
    DependencyInjector injector;
    injector.Add(std::make_shared<Failing>());
    auto manager = std::make_shared<DevicesManager>(injector, 0);
    EXPECT_EQ(CaptureFailure([&] { manager->AddFakeDevice(UsbDeviceId{1}, DeviceType::Mso); }),
              VarnelError("Unable to obtain desired interface"));
    // The device was created but must not stay listed after the failure.
    EXPECT_TRUE(manager->GetDevices().empty());
}

// A second acquire throws while the first handle lives, whereas an unknown id just gives nothing.
// Ending a handle resets the device once and makes it available again.
TEST_F(DevicesManagerTest, AcquireIsExclusiveUntilTheHandleEnds)
{
    const DeviceInstanceId id = AddSimulated(1);
    FakeDevice& device = DeviceOf(id);

    std::optional<DeviceHandle> handle = mManager->AcquireDeviceById(id);
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->id(), id);
    EXPECT_EQ(handle->device().get(), &device);
    EXPECT_EQ(CaptureFailure([&] { (void)mManager->AcquireDeviceById(id); }),
              VarnelError("device is already acquired"));

    // Unknown ids give nothing and stay unacquired.
    EXPECT_FALSE(mManager->AcquireDeviceById(DeviceInstanceId{999}).has_value());
    // Releasing an id that was never acquired is an error, which also proves that the failed
    // acquire above left no entry behind.
    EXPECT_EQ(CaptureFailure([&] { mManager->ReleaseDeviceHandle(DeviceInstanceId{999}); }),
              VarnelError("device_instance_id not found in mAcquiredDevices"));

    EXPECT_EQ(device.mResets, 0);
    handle.reset();
    EXPECT_EQ(device.mResets, 1);
    EXPECT_TRUE(mManager->AcquireDeviceById(id).has_value());  // temporary handle ends at once
    // One reset for each of the two handles that have ended.
    EXPECT_EQ(device.mResets, 2);
}

// Follows device A through the temporary, first, moved and other, and expects a single reset at
// the end. Every handle it was moved out of must therefore do nothing when it is destroyed.
TEST_F(DevicesManagerTest, HandleMovesReleaseExactlyOnce)
{
    const DeviceInstanceId a = AddSimulated(1);
    const DeviceInstanceId b = AddSimulated(2);
    FakeDevice& deviceA = DeviceOf(a);
    FakeDevice& deviceB = DeviceOf(b);

    // The handle is moved out of a temporary optional, whose own handle ends with this statement
    // and must not release the device.
    DeviceHandle first = std::move(*mManager->AcquireDeviceById(a));
    DeviceHandle moved(std::move(first));
    // A moved-from handle has a defined state, a null device and a default id, so reading it here
    // is intended.
    EXPECT_EQ(first.device(), nullptr);
    EXPECT_EQ(first.id(), DeviceInstanceId{});
    first.Release();  // empty: touches nothing
    EXPECT_EQ(deviceA.mResets, 0);

    // Moving over a handle that holds a device gives that device back first.
    DeviceHandle other = std::move(*mManager->AcquireDeviceById(b));
    other = std::move(moved);
    EXPECT_EQ(deviceB.mResets, 1);
    // Acquiring B again works only if the assignment released it in the manager as well as
    // resetting it.
    EXPECT_TRUE(mManager->AcquireDeviceById(b).has_value());
    EXPECT_EQ(other.id(), a);

    // Has the same effect as destroying the handle; the later destruction of other adds no second
    // reset.
    other.Release();
    EXPECT_EQ(deviceA.mResets, 1);
    EXPECT_EQ(other.device(), nullptr);
    EXPECT_TRUE(mManager->AcquireDeviceById(a).has_value());
}

TEST_F(DevicesManagerTest, HandleOutlivesRemovalAndManager)
{
    const DeviceInstanceId id = AddSimulated(1);
    std::optional<DeviceHandle> handle = mManager->AcquireDeviceById(id);
    // The test's own reference, needed to read the reset counter after the handle is gone.
    auto device = std::dynamic_pointer_cast<FakeDevice>(handle->device());

    mManager->RemoveFakeDataDevice(DeviceId{1, DeviceType::Kavro8});
    // A removed device cannot be acquired any more, even though the earlier handle to it is still
    // valid.
    EXPECT_FALSE(mManager->AcquireDeviceById(id).has_value());
    EXPECT_EQ(device->GetDeviceId().mDeviceId, 1u);  // still alive through the handle

    mConnected.Reset();
    mDisconnected.Reset();
    mManager.reset();
    handle.reset();  // no manager: only the reset happens
    // One reset in total, so removing the device and destroying the manager added none of their
    // own.
    EXPECT_EQ(device->mResets, 1);
}

TEST_F(DevicesManagerTest, RealDevicesCannotBeRemovedAsSimulated)
{
    // A device found on the bus, registered through the hot-plug path.
    auto script = std::make_shared<FakeUsbManager::Script>();
    auto manager = std::make_shared<DevicesManager>(mInjector, 1, std::make_unique<FakeUsbManager>(script));
    std::promise<void> searched;
    // Registered before Start, so the end of the first search cannot be missed. The callback may
    // fulfil the promise only once; a second set_value would throw.
    auto registration = manager->GetInitialSearchCompleteCallbacks()->RegisterCallback([&] { searched.set_value(); });
    // One device added, none removed. The scan is queued before Start because the search may begin
    // at once.
    script->scans.push_back(UsbDeviceChanges{{mFactory->CreateUsbDevice("p", DeviceType::Kavro4)}, {}});
    manager->Start();
    // The limit turns a search that never completes into a failure instead of a hang, and the
    // ASSERT keeps the next line from reading an empty device list.
    ASSERT_EQ(searched.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const DeviceId realId = manager->GetDevices().begin()->second->GetDeviceId();
    EXPECT_EQ(CaptureFailure([&] { manager->RemoveFakeDataDevice(realId); }),
              VarnelError("must be a simulation device"));
    // The refused removal left the device registered.
    EXPECT_EQ(manager->GetDevices().size(), 1u);
}

// The settings query answers for the device registered under the id, whether
// or not it is acquired, and refuses drivers that are no logic analyzer.
TEST_F(DevicesManagerTest, SettingsComeFromTheLogicAnalyzerUnderTheId)
{
    struct Case {
        DeviceType type;
        std::optional<LedType> ledType;  // nothing: refused
    };
    const Case cases[] = {
        {DeviceType::Kavro, LedType::None},
        {DeviceType::Kavro16, LedType::Single},
        {DeviceType::KavroPro8, LedType::RGB},
        {DeviceType::Mso, std::nullopt},
    };
    std::vector<DeviceInstanceId> ids;
    for (const Case& c : cases) {
        // The size is read before the element is added, so the serials run from 1 to 4 in the
        // order of the cases. The Kavro therefore has serial 1, which the removal at the end uses.
        ids.push_back(AddSimulated(ids.size() + 1, c.type));
    }
    // Held by someone else: still answered.
    std::optional<DeviceHandle> held = mManager->AcquireDeviceById(ids[1]);
    for (size_t i = 0; i < ids.size(); ++i) {
        // Names the model in any failure message, since all cases share the same checks.
        SCOPED_TRACE(EnumToString(cases[i].type));
        if (!cases[i].ledType) {
            EXPECT_EQ(CaptureFailure([&] { (void)mManager->GetDeviceSettings(ids[i]); }),
                      VarnelError("getting device settings for a non-LogicAnalyzerDevice"));
            continue;
        }
        const std::optional<LogicAnalyzerSettings> settings = mManager->GetDeviceSettings(ids[i]);
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(settings->ledType, *cases[i].ledType);
    }

    // An id that is unknown or already removed gives no settings; only a registered device of the
    // wrong kind throws.
    EXPECT_FALSE(mManager->GetDeviceSettings(DeviceInstanceId{999}).has_value());
    mManager->RemoveFakeDataDevice(DeviceId{1, DeviceType::Kavro});
    EXPECT_FALSE(mManager->GetDeviceSettings(ids[0]).has_value());
}

// Both devices exist before the override is set, so it has to reach drivers that are already
// registered, and only those of the matching model.
TEST_F(DevicesManagerTest, OverrideReachesPro16DriversOnly)
{
    const DeviceInstanceId pro16 = AddSimulated(1, DeviceType::KavroPro16);
    const DeviceInstanceId pro8 = AddSimulated(2, DeviceType::KavroPro8);
    mManager->SetOverrideUsb2PowerLimit(true);
    EXPECT_TRUE(mManager->GetOverrideUsb2PowerLimit());
    EXPECT_TRUE(DeviceOf(pro16).mOverride);
    EXPECT_FALSE(DeviceOf(pro8).mOverride);
}

TEST(DevicesManagerProviderTest, BuildsOnceAndResetStartsIdsAgain)
{
    DependencyInjector injector;
    auto factory = std::make_shared<FakeDriverFactory>();
    injector.Add(factory);
    auto provider = std::make_shared<DevicesManagerProvider>(injector, 0);
    injector.Add(provider);

    auto manager = provider->GetDevicesManager();
    // The same pointer again: the provider keeps the manager it built until Reset.
    EXPECT_EQ(provider->GetDevicesManager(), manager);
    EXPECT_EQ(manager->AddFakeDevice(UsbDeviceId{1}, DeviceType::Kavro), DeviceInstanceId{1000});
    EXPECT_EQ(manager->AddFakeDevice(UsbDeviceId{2}, DeviceType::Kavro), DeviceInstanceId{1001});

    provider->Reset();
    // The old manager is still held by this test, so the new one cannot have the same address and
    // the comparison below is meaningful.
    auto fresh = provider->GetDevicesManager();
    EXPECT_NE(fresh, manager);
    // Serial 1 is accepted again and gets 1000, so neither the devices nor the id counter carry
    // over from the old manager.
    EXPECT_EQ(fresh->AddFakeDevice(UsbDeviceId{1}, DeviceType::Kavro), DeviceInstanceId{1000});
}

TEST(DevicesManagerProviderTest, WithoutDriversNoSimulatedDeviceCanBeAdded)
{
    // An injector without a driver factory does not prevent construction; the failure comes only
    // when a device is added.
    auto manager = std::make_shared<DevicesManager>(DependencyInjector{}, 0);
    EXPECT_EQ(CaptureFailure([&] { manager->AddFakeDevice(UsbDeviceId{1}, DeviceType::Kavro); }),
              VarnelError("Unable to obtain desired interface"));
}

} // namespace
} // namespace Varnel
