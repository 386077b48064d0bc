#include "devices_manager/base_usb_manager.h"

#include "devices_manager_testing/fake_drivers.h"
#include "test_support/scoped_env.h"

#include "analytics_event/analytics_event.h"
#include "base_device/device_error.h"
#include "usb_device/usb_device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using namespace Testing;

TEST(UsbDevicePathTest, SerialAndPortAreWhereTheFiltersLook)
{
    const std::string path = MakeUsbDevicePath(3, {1, 4, 2}, 0x1234, 0xabcd, "K7Q2Z");
    EXPECT_EQ(path, "usb-3-1.4.2-vid_1234&pid_abcd#K7Q2Z#&2");
    EXPECT_EQ(ExtractSerialNumberFromDevicePath(path), "K7Q2Z");
    EXPECT_EQ(GetPortFromDevicePath(path), 2);

    struct Case {
        const char* path;
        std::optional<std::string> serial;
        std::optional<int> port;
    };
    const Case cases[] = {
        {"a#ABCDE#&12", "ABCDE", 12},
        {"a#ABCD#&3x", std::nullopt, 3},    // serial of 4 characters
        {"a#ABCDEF#&3", std::nullopt, 3},   // serial of 6 characters
        {"ABCDE#&3", std::nullopt, 3},      // only one "#"
        {"a#ABCDE#3", "ABCDE", std::nullopt},     // no "&"
        {"a&1#ABCDE#&", "ABCDE", std::nullopt},   // no digit after the last "&"
        {"a#ABCDE#&99999999999", "ABCDE", std::nullopt},  // beyond int
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ExtractSerialNumberFromDevicePath(c.path), c.serial);
        EXPECT_EQ(GetPortFromDevicePath(c.path), c.port);
    }
}

TEST(UsbDevicePathTest, PortFilter)
{
    {
        ScopedEnv unset("VARNEL_ALLOW_BY_PORT", std::nullopt);
        EXPECT_FALSE(ShouldIgnoreDevicePathByDeviceFilter("x#ABCDE#&3"));
    }
    ScopedEnv port("VARNEL_ALLOW_BY_PORT", "2");
    EXPECT_FALSE(ShouldIgnoreDevicePathByDeviceFilter("x#ABCDE#&2"));
    EXPECT_TRUE(ShouldIgnoreDevicePathByDeviceFilter("x#ABCDE#&3"));
    EXPECT_TRUE(ShouldIgnoreDevicePathByDeviceFilter("x#ABCDE#"));
    ScopedEnv malformed("VARNEL_ALLOW_BY_PORT", "two");
    EXPECT_TRUE(ShouldIgnoreDevicePathByDeviceFilter("x#ABCDE#&2"));
}

// Scripted bus: each Enumerate returns the next listing, or throws when the
// listing is marked as failing.
class ScriptedBus : public UsbBusEnumerator {
public:
    struct Listing {
        std::vector<FoundUsbDevice> devices;
        bool fails = false;
    };
    // With `waits`, the bus is event driven and each wait takes the next
    // answer from it.
    explicit ScriptedBus(std::vector<Listing>* listings, std::vector<bool>* waits = nullptr)
        : mListings(listings), mWaits(waits)
    {
    }
    bool IsEventDriven() override { return mWaits != nullptr; }
    bool WaitForChange() override
    {
        const bool changed = mWaits->front();
        mWaits->erase(mWaits->begin());
        return changed;
    }
    std::vector<FoundUsbDevice> Enumerate() override
    {
        Listing listing = mListings->front();
        mListings->erase(mListings->begin());
        if (listing.fails) {
            throw RecoverableException("bus gone");
        }
        return listing.devices;
    }

private:
    std::vector<Listing>* mListings;
    std::vector<bool>* mWaits;
};

class ScanningUsbManagerTest : public ::testing::Test {
protected:
    ScanningUsbManager MakeManager() { return ScanningUsbManager(std::make_unique<ScriptedBus>(&mListings), mFactory); }

    static FoundUsbDevice Found(const std::string& path, DeviceType type = DeviceType::Kavro8)
    {
        return FoundUsbDevice{path, type, "1-" + path};
    }

    std::vector<ScriptedBus::Listing> mListings;
    std::shared_ptr<FakeDriverFactory> mFactory = std::make_shared<FakeDriverFactory>();
    ScopedEnv mNoPort{"VARNEL_ALLOW_BY_PORT", std::nullopt};
    ScopedEnv mNoSerial{"VARNEL_ALLOW_BY_SERIAL", std::nullopt};
    ScopedEnv mNoLocation{"VARNEL_ALLOW_BY_LOCATION", std::nullopt};
};

TEST_F(ScanningUsbManagerTest, ReportsArrivalsAndDeparturesOnce)
{
    mListings = {
        {{Found("p#AAAAA#&1"), Found("p#BBBBB#&2", DeviceType::Mso)}},
        {{Found("p#AAAAA#&1"), Found("p#BBBBB#&2", DeviceType::Mso)}},
        {{Found("p#BBBBB#&2", DeviceType::Mso), Found("p#CCCCC#&1")}},
    };
    ScanningUsbManager manager = MakeManager();

    UsbDeviceChanges first = manager.Update();
    ASSERT_EQ(first.added.size(), 2u);
    EXPECT_TRUE(first.removed.empty());
    EXPECT_EQ(first.added[1]->GetDeviceType(), DeviceType::Mso);

    UsbDeviceChanges second = manager.Update();
    EXPECT_TRUE(second.added.empty());
    EXPECT_TRUE(second.removed.empty());

    // Replugged under a new path: the old object is removed, a new one added.
    UsbDeviceChanges third = manager.Update();
    ASSERT_EQ(third.added.size(), 1u);
    ASSERT_EQ(third.removed.size(), 1u);
    EXPECT_EQ(third.removed[0], first.added[0]);
}

TEST_F(ScanningUsbManagerTest, FailedScanReportsNothingAndForgetsNothing)
{
    mListings = {{{Found("p#AAAAA#&1")}}, {{}, true}, {{Found("p#AAAAA#&1")}}};
    ScanningUsbManager manager = MakeManager();
    ASSERT_EQ(manager.Update().added.size(), 1u);
    const UsbDeviceChanges failed = manager.Update();
    EXPECT_TRUE(failed.added.empty());
    EXPECT_TRUE(failed.removed.empty());
    const UsbDeviceChanges after = manager.Update();
    EXPECT_TRUE(after.added.empty());
    EXPECT_TRUE(after.removed.empty());
}

// Each failed scan is reported for usage analytics with the log upload asked
// for, at most 10 times in the process's life. The count is per process, so
// this runs in a child process of its own.
TEST_F(ScanningUsbManagerTest, FailedScansAreReportedAtMostTenTimes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<Analytics::AnalyticsEvent> heard;
            Graph::RegistrationHandle listening = Analytics::GetAnalyticsManager().GetListeners()->RegisterCallback(
                [&heard](Analytics::AnalyticsEvent event) { heard.push_back(std::move(event)); });
            mListings.assign(12, ScriptedBus::Listing{{}, true});
            mListings.push_back({{Found("p#AAAAA#&1")}});
            ScanningUsbManager manager = MakeManager();
            for (int scan = 0; scan < 12; ++scan) {
                (void)manager.Update();
            }
            // A scan that succeeds sends nothing.
            const bool added = manager.Update().added.size() == 1;
            int wellFormed = 0;
            for (const Analytics::AnalyticsEvent& event : heard) {
                if (event.name == "updateUsbDevicesFailure" && event.args.empty() && event.shouldUploadLogs) {
                    ++wellFormed;
                }
            }
            std::fprintf(stderr, "heard %zu events, %d well formed, added %d\n", heard.size(), wellFormed,
                         added ? 1 : 0);
            std::exit(heard.size() == 10 && wellFormed == 10 && added ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "heard 10 events, 10 well formed, added 1");
}

TEST_F(ScanningUsbManagerTest, EventDrivenBusIsScannedOnlyAfterAnEvent)
{
    mListings = {{{Found("p#AAAAA#&1")}}, {{}}};
    std::vector<bool> waits = {true, false, true};
    ScanningUsbManager manager(std::make_unique<ScriptedBus>(&mListings, &waits), mFactory);
    EXPECT_TRUE(manager.IsEventDriven());
    EXPECT_EQ(manager.Update().added.size(), 1u);
    // No event: no scan, and the device stays known.
    const UsbDeviceChanges quiet = manager.Update();
    EXPECT_TRUE(quiet.added.empty());
    EXPECT_TRUE(quiet.removed.empty());
    EXPECT_EQ(mListings.size(), 1u);
    EXPECT_EQ(manager.Update().removed.size(), 1u);
}

TEST_F(ScanningUsbManagerTest, PortFilteredPathStaysIgnored)
{
    ScopedEnv port("VARNEL_ALLOW_BY_PORT", "2");
    mListings = {{{Found("p#AAAAA#&2"), Found("p#BBBBB#&3")}}, {{Found("p#BBBBB#&3")}}};
    ScanningUsbManager manager = MakeManager();
    EXPECT_EQ(manager.Update().added.size(), 1u);
    {
        // The ignored path is not examined again, even once the filter allows it.
        ScopedEnv any("VARNEL_ALLOW_BY_PORT", std::nullopt);
        const UsbDeviceChanges second = manager.Update();
        EXPECT_TRUE(second.added.empty());
        EXPECT_EQ(second.removed.size(), 1u);
    }
}

TEST_F(ScanningUsbManagerTest, SerialAndLocationFiltersApplyOnEveryScan)
{
    mListings = {
        {{Found("p#AAAAA#&1"), Found("p#BBBBB#&1"), Found("p#CCCC#&1")}},
        {{Found("p#AAAAA#&1"), Found("p#BBBBB#&1"), Found("p#CCCC#&1")}},
    };
    ScanningUsbManager manager = MakeManager();
    {
        // A serial that is not 5 characters long is not filtered out.
        ScopedEnv serial("VARNEL_ALLOW_BY_SERIAL", "AAAAA");
        EXPECT_EQ(manager.Update().added.size(), 2u);
    }
    // A known device that a filter starts to exclude is reported removed.
    ScopedEnv location("VARNEL_ALLOW_BY_LOCATION", "1-p#BBBBB#&1");
    const UsbDeviceChanges second = manager.Update();
    EXPECT_EQ(second.added.size(), 1u);
    EXPECT_EQ(second.removed.size(), 2u);
}

// The ignored types are read once per process, so this runs in a child
// process of its own.
TEST(UsbDeviceTypeFilterTest, IgnoredTypesAreReadOnceAndNeverPrompt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("VARNEL_IGNORE_DEVICE", "Kavro 4,Kavro MSO, Kavro 8", 1);
            ::setenv("VARNEL_PROMPT_FOR_DEVICE", "1", 1);
            // " Kavro 8" names no type: Kavro 8 devices stay.
            bool ok = BaseUsbManager::ShouldIgnoreDeviceType(DeviceType::Kavro4) &&
                      BaseUsbManager::ShouldIgnoreDeviceType(DeviceType::Mso) &&
                      !BaseUsbManager::ShouldIgnoreDeviceType(DeviceType::Kavro8) &&
                      !BaseUsbManager::ShouldIgnoreDeviceType(DeviceType::KavroPro16);
            ::unsetenv("VARNEL_IGNORE_DEVICE");
            ok = ok && BaseUsbManager::ShouldIgnoreDeviceType(DeviceType::Kavro4);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace Varnel
