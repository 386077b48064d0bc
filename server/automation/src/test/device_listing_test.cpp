/*
 * Checks how device ids are written and read as text, how a capture picks its device from a
 * listing, and which API number belongs to a model. Formatting and parsing agree on hexadecimal
 * without a prefix. The selection tests build listings with Device, mark entries as simulated,
 * initializing or failed, and expect either a device id or a CaptureError. The tests share no
 * state.
 */
#include "device_listing.h"

#include <gtest/gtest.h>

#include <vector>

namespace Varnel::Automation {
namespace {

TEST(DeviceIdTest, FormatsUppercaseHexWithoutPrefixOrLeadingZeros)
{
    EXPECT_EQ(FormatDeviceId(1000003), "F4243");
    EXPECT_EQ(FormatDeviceId(0), "0");
    EXPECT_EQ(FormatDeviceId(UINT64_MAX), "FFFFFFFFFFFFFFFF");
}

TEST(DeviceIdTest, ParsesOnlyWholeHexadecimalTexts)
{
    struct Case {
        const char* text;
        std::optional<uint64_t> id;
    };
    // The value sets the limit, not the length: twenty digits that amount to 1 parse, while a 1
    // followed by sixteen zeros is 2^64, one more than uint64_t holds. Lower case and leading
    // zeros are accepted although FormatDeviceId writes neither.
    const Case cases[] = {
        {"F4243", 1000003},
        {"f4243", 1000003},
        {"000F4243", 1000003},
        {"FFFFFFFFFFFFFFFF", UINT64_MAX},
        {"00000000000000000001", 1},
        {"10000000000000000", std::nullopt},
        {"", std::nullopt},
        {"0xF4243", std::nullopt},
        {" F4243", std::nullopt},
        {"-1", std::nullopt},
        {"F4243G", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseDeviceId(c.text), c.id);
    }
}

// An entry counts as ready as long as the caller adds no error message and no initializing flag.
DeviceListEntry Device(uint64_t id, bool simulation = false)
{
    DeviceListEntry entry;
    entry.mDeviceId = DeviceId{id, DeviceType::Kavro8};
    entry.mIsSimulation = simulation;
    return entry;
}

TEST(SelectCaptureDeviceTest, ChoosesTheFirstReadyRealDeviceWithoutAnId)
{
    // Device 1 is skipped as simulated and 2 for its error, so 3 wins although it stands last.
    DeviceListEntry broken = Device(2);
    broken.mErrorMessage = "USB failure";
    std::vector<DeviceListEntry> devices{Device(1, true), broken, Device(3)};
    auto chosen = SelectCaptureDevice(devices, std::nullopt);
    ASSERT_TRUE(chosen.HasValue());
    EXPECT_EQ(chosen.Value(), 3u);
}

TEST(SelectCaptureDeviceTest, ReportsTheFirstUnreadyDeviceOrAMissingOne)
{
    const std::string notConnected =
        "Device is not connected to the system. Please connect a device and try again.";
    DeviceListEntry first = Device(2);
    first.mIsInitializing = true;
    DeviceListEntry second = Device(3);
    second.mIsInitializing = true;
    second.mInitializingMessage = "Loading firmware";
    DeviceListEntry failed = Device(4);
    failed.mErrorMessage = "USB failure";

    struct Case {
        const char* name;
        std::vector<DeviceListEntry> devices;
        std::optional<uint64_t> id;
        CaptureError error;
    };
    // Code 2 means a device was found but cannot be used, code 1 that none fits. Id 9 gives code 1
    // even though the listing has a device, since a missing id is not replaced by another one.
    const Case cases[] = {
        {"two initializing", {first, second}, std::nullopt, {2, "Device is still initializing."}},
        {"initializing with message", {second}, std::nullopt, {2, "Device is still initializing: Loading firmware."}},
        {"only simulated", {Device(1, true)}, std::nullopt, {1, notConnected}},
        {"nothing", {}, std::nullopt, {1, notConnected}},
        {"unknown id", {Device(1)}, 9, {1, notConnected}},
        {"id of a device in error", {failed}, 4, {2, "USB failure"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = SelectCaptureDevice(c.devices, c.id);
        ASSERT_FALSE(result.HasValue());
        EXPECT_EQ(result.Error(), c.error);
    }
}

TEST(SelectCaptureDeviceTest, AnIdChoosesASimulatedDevice)
{
    // Without an id the real device 5 would be taken; naming 1000003 lifts the rule that skips
    // simulated entries.
    std::vector<DeviceListEntry> devices{Device(1000003, true), Device(5)};
    auto chosen = SelectCaptureDevice(devices, 1000003);
    ASSERT_TRUE(chosen.HasValue());
    EXPECT_EQ(chosen.Value(), 1000003u);
}

TEST(DeviceListingTest, ApiDeviceTypesFollowTheModelTable)
{
    EXPECT_EQ(ApiDeviceType(DeviceType::Kavro), 1);
    EXPECT_EQ(ApiDeviceType(DeviceType::Kavro4), 2);
    EXPECT_EQ(ApiDeviceType(DeviceType::Kavro8), 3);
    EXPECT_EQ(ApiDeviceType(DeviceType::Kavro16), 4);
    EXPECT_EQ(ApiDeviceType(DeviceType::KavroPro8), 5);
    EXPECT_EQ(ApiDeviceType(DeviceType::KavroPro16), 6);
    EXPECT_EQ(ApiDeviceType(DeviceType::Mso), 7);
    EXPECT_EQ(ApiDeviceType(DeviceType::Unknown), std::nullopt);
}

} // namespace
} // namespace Varnel::Automation
