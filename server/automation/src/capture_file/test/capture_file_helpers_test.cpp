/*
 * Checks the small helpers of the capture file code: file names and equality of channel
 * identities, name tables for device types and radixes, channel counts per model, typed JSON
 * lookups, and ownership of the temporary capture folder. The tests do not depend on each other,
 * and only the last one touches the disk.
 */
#include "capture_file/capture_file_helpers.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>

namespace Varnel::Automation {
namespace {

TEST(ChannelDataFileNameTest, EachIdentityKindHasItsPattern)
{
    // The scope is instrument 0 and a probe's port is its instrument number, so
    // DigitalProbeChannel{1, 5} gives "instrument-1-digital-5.bin".
    const struct {
        ChannelIdentity mIdentity;
        const char* mName;
    } cases[] = {
        {LegacyChannel{DataSourceType::Digital, 0}, "digital-0.bin"},
        {LegacyChannel{DataSourceType::Analog, 2}, "analog-2.bin"},
        {ScopeChannel{2, DataSourceType::Analog}, "instrument-0-analog-2.bin"},
        {ScopeChannel{3, DataSourceType::Digital}, "instrument-0-digital-3.bin"},
        {DigitalProbeChannel{1, 5}, "instrument-1-digital-5.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(ChannelDataFileName(c.mIdentity), c.mName);
    }
}

TEST(ChannelIdentityTest, EqualOnlyWithTheSameAlternative)
{
    // Both hold analog and index 1, so only the alternative can tell them apart.
    const ChannelIdentity legacy = LegacyChannel{DataSourceType::Analog, 1};
    const ChannelIdentity scope = ScopeChannel{1, DataSourceType::Analog};
    EXPECT_NE(legacy, scope);
    EXPECT_EQ(legacy, ChannelIdentity(LegacyChannel{DataSourceType::Analog, 1}));
    EXPECT_NE(legacy, ChannelIdentity(LegacyChannel{DataSourceType::Analog, 2}));
}

TEST(NameTablesTest, DeviceTypesAndRadixesReadBackAndRefuseOthers)
{
    for (DeviceType type : {DeviceType::Kavro, DeviceType::Kavro16, DeviceType::Kavro4, DeviceType::Kavro8,
                            DeviceType::KavroPro8, DeviceType::KavroPro16}) {
        // Reading back the written name checks both directions of the table at once.
        EXPECT_EQ(ParseSavedDeviceType(SavedDeviceTypeName(type)), type);
    }
    // Mso has no saved name of its own, and names are matched by exact case.
    EXPECT_EQ(SavedDeviceTypeName(DeviceType::Mso), "Unknown");
    EXPECT_EQ(ParseSavedDeviceType("kavro"), DeviceType::Unknown);
    EXPECT_EQ(SavedDeviceTypeName(DeviceType::KavroPro16), "KavroPro16");

    EXPECT_EQ(ParseDisplayRadix("Ascii"), DisplayRadix::Ascii);
    EXPECT_EQ(ParseDisplayRadix("ascii"), std::nullopt);
    EXPECT_EQ(ParseDisplayRadix("Hex"), std::nullopt);
    EXPECT_EQ(DisplayRadixName(DisplayRadix::Decimal), "Decimal");
    // A value outside the enum falls back to "Hexadecimal" instead of an empty name.
    EXPECT_EQ(DisplayRadixName(static_cast<DisplayRadix>(9)), "Hexadecimal");
}

TEST(ChannelCountsTest, KavroModelsOnly)
{
    EXPECT_EQ(ChannelCountsForDeviceType(DeviceType::Kavro4), std::make_pair(4u, 1u));
    EXPECT_EQ(ChannelCountsForDeviceType(DeviceType::KavroPro16), std::make_pair(16u, 16u));
    // The second count is a real 0 here, unlike the nullopt for types without known counts.
    EXPECT_EQ(ChannelCountsForDeviceType(DeviceType::Kavro), std::make_pair(8u, 0u));
    EXPECT_EQ(ChannelCountsForDeviceType(DeviceType::Mso), std::nullopt);
    EXPECT_EQ(ChannelCountsForDeviceType(DeviceType::Unknown), std::nullopt);
}

TEST(JsonMembersTest, LookupsTakeTheirTypeOnlyInsideObjects)
{
    rapidjson::Document document;
    // "s" appears twice on purpose; rapidjson keeps both members.
    document.Parse(R"({"a":{"b":{"c":7}},"flag":1,"yes":true,"n":-3,"s":"x","s":"second","d":2})");
    ASSERT_FALSE(document.HasParseError());
    EXPECT_EQ(FindJsonPath(&document, {"a", "b", "c"})->GetInt(), 7);
    EXPECT_EQ(FindJsonPath(&document, {"a", "x", "c"}), nullptr);
    // The path runs on past the number 7, which is no object, so the lookup must stop there with
    // null.
    EXPECT_EQ(FindJsonPath(&document, {"a", "b", "c", "d"}), nullptr);
    EXPECT_FALSE(GetBoolMember(&document, "flag", false));  // the number 1 is no bool
    EXPECT_TRUE(GetBoolMember(&document, "yes", false));
    // -3 does not fit an unsigned value, so the default comes back.
    EXPECT_EQ(GetUintMember(&document, "n", 5), 5u);
    EXPECT_EQ(GetStringMember(&document, "s", ""), "x");  // the first member of the name
    // An integer is accepted where a double is asked for, but the text below is not.
    EXPECT_EQ(GetDoubleMember(&document, "d", 0.0), 2.0);
    EXPECT_EQ(GetDoubleMember(&document, "s", 1.5), 1.5);
    // "s" is a string, so there are no members to search.
    EXPECT_EQ(FindJsonMember(FindJsonMember(&document, "s"), "x"), nullptr);
}

TEST(TemporaryDirectoryTest, MovedFromHolderRemovesNothingAndTheOwnerRemovesTheTree)
{
    auto created = CreateTemporaryCaptureDirectory();
    ASSERT_TRUE(created.has_value());
    const std::filesystem::path path = created->Path();
    // The owner has full access; group and others have none.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::filesystem::create_directories(path / "sub");
    // With a file in a subfolder, removal has to be recursive to succeed.
    std::ofstream(path / "sub" / "file.bin") << "data";

    auto other = CreateTemporaryCaptureDirectory();
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->Path(), path);
    const std::filesystem::path otherPath = other->Path();
    {
        TemporaryDirectory moved(std::move(*created));
        // Destroys the moved-from holder, which no longer owns the folder.
        created.reset();
        EXPECT_TRUE(std::filesystem::exists(path / "sub" / "file.bin"));
        // Move assignment removes the folder the target held.
        *other = std::move(moved);
        EXPECT_FALSE(std::filesystem::exists(otherPath));
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    // `moved` had handed the folder to `other`, so its destruction removed nothing.
    EXPECT_TRUE(std::filesystem::exists(path));
    other.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
} // namespace Varnel::Automation
