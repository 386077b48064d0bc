/*
 * Drives a CaptureSystem through Idle, HoldingDevices and Capturing, and checks which calls are
 * refused, with what message, and whether the devices manager can hand the devices out again
 * afterwards. The capture sources are scripted: a test sets the answers in a device's
 * FakeSourceScript and reads call counts and recorded values back from it. WithSystem runs the
 * test body on the App thread, and StartOn supplies the data collections and callbacks that a
 * start needs. The usual order is AddDevice, Acquire, start, Stop, Release.
 */
#include "automation_app/capture_system.h"

#include "capture_test_support.h"

#include "session/data_collection_manager.h"
#include "session/trigger_api.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace Varnel::Automation {
namespace {

using Testing::kKavro8;
using Testing::kKavroPro16;
using Testing::kKavroPro8;

// Expected for number 42, which belongs to none of the fixture's devices.
constexpr const char* kNotConnected =
    "Device is not connected to the system. Please connect a device and try again.";

class CaptureSystemTest : public Testing::CaptureFixture {
protected:
    // A capture system built and used on the App thread, destroyed there too.
    void WithSystem(const std::function<void(CaptureSystem&)>& body)
    {
        // The system is a local of this call, so its destructor has run by the time OnApp returns.
        // Checks placed after WithSystem therefore see the state left by destruction.
        OnApp([&](App::Context& context) {
            CaptureSystem system(context.GetApp(), context.GetApp().GetInjector());
            body(system);
        });
    }

    Result<StartedCapture, CaptureError> StartOn(CaptureSystem& system)
    {
        // Kept in a member because Start takes the manager by reference and the fake source stores
        // its address, which has to stay valid after this function returns. Each call makes a new
        // manager.
        mCollections = std::make_shared<DataCollectionManager>(mApp->GetInjector());
        // The callbacks do nothing, since these tests look at neither signals, triggers nor device
        // errors.
        return system.Start(*mCollections, std::make_shared<Graph::TriggerApi>(mCollections), [] {},
                            [](GraphTime) {}, [](std::string) {});
    }

    // Whether the registry would hand the device out now.
    bool IsFree(uint64_t deviceNumber)
    {
        // Devices are listed by instance, so the instance for the device number has to be searched
        // first.
        for (const auto& [instance, device] : mApp->GetDevicesManager()->GetDevices()) {
            if (device->GetDeviceId().mDeviceId == deviceNumber) {
                try {
                    // Tries the real acquisition. The handle is a temporary that is gone on
                    // return, so the check does not keep the device.
                    return mApp->GetDevicesManager()->AcquireDeviceById(instance).has_value();
                } catch (const std::exception&) {
                    // An exception counts as not free, just like an empty result.
                    return false;
                }
            }
        }
        // An unknown device number also gives false, so false alone does not prove that somebody
        // holds the device.
        return false;
    }

    std::shared_ptr<DataCollectionManager> mCollections;
};

TEST_F(CaptureSystemTest, AddingDevices)
{
    // Has to be set before AddDevice is called, because the factory consults this set when it is
    // asked for a source.
    mSources->mUnsupported.insert(kKavroPro16);
    WithSystem([&](CaptureSystem& system) {
        ASSERT_TRUE(system.AddDevice(kKavro8).HasValue());
        // Adding a device twice succeeds but leaves a single entry.
        ASSERT_TRUE(system.AddDevice(kKavro8).HasValue());
        EXPECT_EQ(std::vector<uint64_t>(system.Devices().begin(), system.Devices().end()),
                  std::vector<uint64_t>{kKavro8});

        const auto missing = system.AddDevice(42);
        ASSERT_FALSE(missing.HasValue());
        EXPECT_EQ(missing.Error(), (CaptureError{CaptureError::kMissingDevice, kNotConnected}));
        const auto unsupported = system.AddDevice(kKavroPro16);
        ASSERT_FALSE(unsupported.HasValue());
        EXPECT_EQ(unsupported.Error(),
                  (CaptureError{CaptureError::kDeviceError, "Device does not support capturing."}));
        // Neither of the two refused calls left an entry behind.
        EXPECT_EQ(system.Devices().size(), 1u);

        // Removing a number that was never added succeeds and changes nothing.
        ASSERT_TRUE(system.RemoveDevice(7).HasValue());
        EXPECT_EQ(system.Devices().size(), 1u);
        ASSERT_TRUE(system.RemoveDevice(kKavro8).HasValue());
        EXPECT_TRUE(system.Devices().empty());
    });
}

TEST_F(CaptureSystemTest, AcquireTakesEveryDeviceOrNone)
{
    WithSystem([&](CaptureSystem& system) {
        const auto empty = system.Acquire();
        ASSERT_FALSE(empty.HasValue());
        EXPECT_EQ(empty.Error().mMessage, "The capture system has no devices.");
        EXPECT_EQ(system.GetState(), CaptureSystem::State::Idle);

        ASSERT_TRUE(system.AddDevice(kKavro8).HasValue());
        ASSERT_TRUE(system.AddDevice(kKavroPro8).HasValue());
        // The source exists as soon as the device is added, but it reports a device only once it
        // has been attached to a handle, which takes Acquire.
        EXPECT_EQ(system.GetDevice(kKavro8), nullptr);
        EXPECT_NE(system.GetCaptureSource(kKavro8), nullptr);

        // Another holder of the second device: nothing stays taken.
        auto held = mApp->GetDevicesManager()->AcquireDeviceById(DeviceInstanceId{1001});
        ASSERT_TRUE(held.has_value());
        const auto inUse = system.Acquire();
        ASSERT_FALSE(inUse.HasValue());
        EXPECT_EQ(inUse.Error(),
                  (CaptureError{CaptureError::kDeviceError, "Device is currently in use by another session."}));
        EXPECT_EQ(system.GetState(), CaptureSystem::State::Idle);
        // This device was available, yet the failed Acquire must not keep it just because the
        // other one was taken.
        EXPECT_TRUE(IsFree(kKavro8));
        // Gives the second device back; otherwise the next Acquire would fail in the same way.
        held.reset();

        ASSERT_TRUE(system.Acquire().HasValue());
        // Acquiring again while already holding the devices succeeds and leaves the state alone.
        ASSERT_TRUE(system.Acquire().HasValue());
        EXPECT_EQ(system.GetState(), CaptureSystem::State::HoldingDevices);
        ASSERT_NE(system.GetDevice(kKavro8), nullptr);
        EXPECT_EQ(system.GetDevice(kKavro8)->GetDeviceId().mDeviceId, kKavro8);
        EXPECT_FALSE(IsFree(kKavro8));

        const auto remove = system.RemoveDevice(kKavro8);
        ASSERT_FALSE(remove.HasValue());
        EXPECT_EQ(remove.Error().mMessage, "Cannot remove a device while the capture system is holding its devices.");
        // Two devices are held here, so the start is refused, and the refusal must not cost the
        // system its devices.
        const auto start = StartOn(system);
        ASSERT_FALSE(start.HasValue());
        EXPECT_EQ(start.Error().mMessage, "Captures currently require exactly one device.");
        EXPECT_EQ(system.GetState(), CaptureSystem::State::HoldingDevices);

        ASSERT_TRUE(system.Release().HasValue());
        EXPECT_EQ(system.GetDevice(kKavro8), nullptr);
        EXPECT_TRUE(IsFree(kKavro8));
        EXPECT_TRUE(IsFree(kKavroPro8));
    });
}

TEST_F(CaptureSystemTest, StartStopAndRelease)
{
    auto script = mSources->Script(kKavro8);
    script->mDataSources = {{DataId("d0"), DataSourceType::Digital}};
    WithSystem([&](CaptureSystem& system) {
        const auto early = StartOn(system);
        ASSERT_FALSE(early.HasValue());
        EXPECT_EQ(early.Error().mMessage, "Cannot start a capture while the capture system is idle.");

        ASSERT_TRUE(system.AddDevice(kKavro8).HasValue());
        ASSERT_TRUE(system.Acquire().HasValue());
        // With nothing capturing, Stop succeeds without reaching the source, so mStops stays 0.
        ASSERT_TRUE(system.Stop().HasValue());
        EXPECT_EQ(script->mStops, 0);

        const auto started = StartOn(system);
        ASSERT_TRUE(started.HasValue());
        EXPECT_EQ(started.Value().mDeviceId.mDeviceId, kKavro8);
        EXPECT_EQ(started.Value().mDataSources, script->mDataSources);
        // The script recorded the start time from the context its source received, so the caller
        // and the source must have been given the same one.
        EXPECT_EQ(started.Value().mStartTime, script->mStartTime);
        EXPECT_EQ(system.GetState(), CaptureSystem::State::Capturing);

        const auto again = system.AddDevice(kKavroPro8);
        ASSERT_FALSE(again.HasValue());
        EXPECT_EQ(again.Error().mMessage, "Cannot add a device while the capture system is capturing.");
        const auto release = system.Release();
        ASSERT_FALSE(release.HasValue());
        EXPECT_EQ(release.Error().mMessage, "The capture must be stopped before releasing its devices.");

        // A source that fails to stop still leaves the capture stopped.
        script->mStopError = CaptureError{CaptureError::kDeviceError, "did not stop"};
        const auto stopped = system.Stop();
        ASSERT_FALSE(stopped.HasValue());
        EXPECT_EQ(stopped.Error().mMessage, "did not stop");
        EXPECT_EQ(system.GetState(), CaptureSystem::State::HoldingDevices);
        ASSERT_TRUE(system.Release().HasValue());
        EXPECT_TRUE(IsFree(kKavro8));
        // A failed stop must not spoil the system: after the release it can take the device again.
        ASSERT_TRUE(system.Acquire().HasValue());
    });
}

TEST_F(CaptureSystemTest, FailedPrepareOrStartKeepsHoldingTheDevice)
{
    auto script = mSources->Script(kKavro8);
    WithSystem([&](CaptureSystem& system) {
        ASSERT_TRUE(system.AddDevice(kKavro8).HasValue());
        ASSERT_TRUE(system.Acquire().HasValue());

        script->mPrepareError = CaptureError{CaptureError::kDeviceError, "not configured"};
        const auto prepared = StartOn(system);
        ASSERT_FALSE(prepared.HasValue());
        EXPECT_EQ(prepared.Error().mMessage, "not configured");
        // The source is stopped once although its Start never ran, so a source must accept Stop
        // after a failed Prepare.
        EXPECT_EQ(script->mStops, 1);
        EXPECT_EQ(script->mStarts, 0);
        EXPECT_EQ(system.GetState(), CaptureSystem::State::HoldingDevices);

        // Cleared so that the second attempt gets past Prepare and fails in Start instead.
        script->mPrepareError.reset();
        script->mStartError = CaptureError{CaptureError::kDeviceError, "not ready"};
        const auto started = StartOn(system);
        ASSERT_FALSE(started.HasValue());
        EXPECT_EQ(started.Error().mMessage, "not ready");
        EXPECT_EQ(system.GetState(), CaptureSystem::State::HoldingDevices);
        ASSERT_TRUE(system.Release().HasValue());
        EXPECT_TRUE(IsFree(kKavro8));
    });
}

TEST_F(CaptureSystemTest, DestroyingACapturingSystemStopsAndGivesTheDeviceBack)
{
    auto script = mSources->Script(kKavro8);
    script->mMemoryBytes = 1234;
    WithSystem([&](CaptureSystem& system) {
        ASSERT_TRUE(system.AddDevice(kKavro8).HasValue());
        ASSERT_TRUE(system.Acquire().HasValue());
        ASSERT_TRUE(StartOn(system).HasValue());
        // With one device the total is just that source's 1234 bytes.
        EXPECT_EQ(system.GetMemoryUsageBytes(), 1234u);
    });
    // Read after WithSystem, when the system has been destroyed while capturing. The body never
    // calls Stop, so this one stop comes from the destruction.
    EXPECT_EQ(script->mStops, 1);
    EXPECT_FALSE(script->mCapturing);
    EXPECT_TRUE(IsFree(kKavro8));
}

} // namespace
} // namespace Varnel::Automation
