/*
 * Pins down how the two id types compare, hash, format and travel as JSON. The JSON cases go
 * through the shared helpers, which run Serialize on a fresh document, so the checks see the exact
 * text written and what a read leaves in the target or throws.
 */
#include "varnel_base/ids.h"

#include "json_test_helpers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unordered_map>

namespace Varnel {
namespace {

TEST(DataIdTest, IsATextComparedAndHashedByValue) {
    EXPECT_EQ(DataId().mValue, "unset");
    std::unordered_map<DataId, int> collections;
    // Equal text reaches the same entry: the second assignment replaces 1 by 2, and only the key
    // ending in 1 adds another entry, so the size is 2.
    collections[DataId("1234/digital/0")] = 1;
    collections[DataId("1234/digital/0")] = 2;
    collections[DataId("1234/digital/1")] = 3;
    EXPECT_EQ(collections.size(), 2u);
    EXPECT_EQ(collections.at(DataId("1234/digital/0")), 2);
    EXPECT_EQ(fmt::format("{}", DataId("a/b")), "a/b");
}

TEST(DataIdTest, JsonFormIsAnObjectWithValue) {
    DataId id("1234p3/digital/2");
    EXPECT_EQ(Testing::WriteJson(id), R"({"value":"1234p3/digital/2"})");
    DataId back;
    Testing::ReadJson(R"({"value":"triggers"})", back);
    EXPECT_EQ(back, DataId("triggers"));
    EXPECT_THROW(Testing::ReadJson(R"({"id":"x"})", back), VarnelException);
}

TEST(DeviceIdTest, DefaultsToUnknownAndComparesBothMembers) {
    const DeviceId none;
    EXPECT_EQ(none.mDeviceId, 0u);
    EXPECT_EQ(none.mDeviceType, DeviceType::Unknown);
    EXPECT_NE((DeviceId{5, DeviceType::Kavro8}), (DeviceId{5, DeviceType::KavroPro8}));
    EXPECT_EQ((DeviceId{5, DeviceType::Kavro8}), (DeviceId{5, DeviceType::Kavro8}));
    EXPECT_EQ(fmt::format("{}", DeviceId{1234, DeviceType::Mso}), "1234");
    EXPECT_EQ(fmt::format("{:#x}", DeviceId{255, DeviceType::Mso}), "0xff");
}

TEST(DeviceIdTest, JsonCarriesTheNumberAsDecimalText) {
    // This is 2^64 - 1, the largest 64-bit number. A JSON reader that keeps numbers as doubles
    // would round it, while decimal text carries every digit.
    DeviceId id{18'446'744'073'709'551'615u, DeviceType::KavroPro16};
    const std::string text = Testing::WriteJson(id);
    EXPECT_EQ(text, R"({"deviceId":"18446744073709551615","deviceType":"KavroPro16"})");
    DeviceId back;
    Testing::ReadJson(text, back);
    EXPECT_EQ(back, id);
    EXPECT_EQ(Testing::ErrorOf([&] {
                  Testing::ReadJson(R"({"deviceId":"1","deviceType":"Kavro 4"})", back);
              }),
              "runtime_error: No such value");
}

} // namespace
} // namespace Varnel
