/*
 * Pins down how a ChannelIdentity, which holds a LegacyChannel, a ScopeChannel or a
 * DigitalProbeChannel, is turned into id strings, export file names, display names, digital
 * numbers and JSON, and how flat numbers and JSON are read back. Expected texts are compared
 * whole, so a change of format fails here. Identities read back are compared through SameIdentity,
 * and table-driven tests name the failing row with SCOPED_TRACE.
 */
#include "automation_app/channel_identity.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

namespace Varnel::Automation {
namespace {

bool SameIdentity(const ChannelIdentity& a, const ChannelIdentity& b)
{
    // Must come first: once the alternatives are known to match, the std::get calls on b below
    // cannot throw.
    if (a.index() != b.index()) {
        return false;
    }
    if (const auto* l = std::get_if<LegacyChannel>(&a)) {
        const auto& r = std::get<LegacyChannel>(b);
        return l->mType == r.mType && l->mIndex == r.mIndex;
    }
    if (const auto* l = std::get_if<ScopeChannel>(&a)) {
        const auto& r = std::get<ScopeChannel>(b);
        return l->mType == r.mType && l->mIndex == r.mIndex;
    }
    // Reached only when a is neither of the two kinds above. A further alternative in the variant
    // would need its own branch, or std::get would throw here.
    const auto& l = std::get<DigitalProbeChannel>(a);
    const auto& r = std::get<DigitalProbeChannel>(b);
    return l.mPortIndex == r.mPortIndex && l.mIndex == r.mIndex;
}

TEST(ChannelIdentityTest, TextsOfEachKindOfChannel)
{
    struct Case {
        ChannelIdentity mIdentity;
        std::string mId;
        std::string mFile;
        std::string mName;
        DataSourceType mType;
        std::optional<int32_t> mDigitalNumber;
    };
    const std::vector<Case> cases = {
        {LegacyChannel{DataSourceType::Analog, 2}, "analog-2", "analog_2.bin", "Channel 2", DataSourceType::Analog,
         std::nullopt},
        {LegacyChannel{DataSourceType::Digital, 15}, "digital-15", "digital_15.bin", "Channel 15",
         DataSourceType::Digital, 15},
        {ScopeChannel{0, DataSourceType::Digital}, "scope-digital-0", "digital_0.bin", "Channel 1",
         DataSourceType::Digital, 0},
        {ScopeChannel{3, DataSourceType::Analog}, "scope-analog-3", "analog_3.bin", "Channel 4",
         DataSourceType::Analog, std::nullopt},
        {DigitalProbeChannel{1, 3}, "probe-1-3", "digital_1_3.bin", "Channel 1.3", DataSourceType::Digital, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mId);
        EXPECT_EQ(DataSourceIdString(c.mIdentity), c.mId);
        EXPECT_EQ(RawExportFileName(c.mIdentity), c.mFile);
        EXPECT_EQ(ChannelDisplayName(c.mIdentity), c.mName);
        EXPECT_EQ(DataSourceChannelType(c.mIdentity), c.mType);
        EXPECT_EQ(DigitalChannelNumber(c.mIdentity), c.mDigitalNumber);
    }
}

TEST(ChannelIdentityTest, FlatDigitalNumbersNameScopeInputsThenProbeLines)
{
    EXPECT_TRUE(SameIdentity(ChannelIdentityFromDigitalChannelNumber(3), ScopeChannel{3, DataSourceType::Digital}));
    EXPECT_TRUE(SameIdentity(ChannelIdentityFromDigitalChannelNumber(4), DigitalProbeChannel{1, 0}));
    EXPECT_TRUE(SameIdentity(ChannelIdentityFromDigitalChannelNumber(7), DigitalProbeChannel{1, 3}));
    // Four lines per port: 21 / 4 gives port 5, and the remainder 1 is the line.
    EXPECT_TRUE(SameIdentity(ChannelIdentityFromDigitalChannelNumber(21), DigitalProbeChannel{5, 1}));
}

TEST(ChannelIdentityTest, TypeTextsMatchWholeAndCaseSensitive)
{
    EXPECT_EQ(DataSourceTypeFromText("Digital"), DataSourceType::Digital);
    EXPECT_EQ(DataSourceTypeFromText("Analog"), DataSourceType::Analog);
    EXPECT_EQ(DataSourceTypeFromText("analog"), std::nullopt);
    EXPECT_EQ(DataSourceTypeFromText("Digital "), std::nullopt);
    // A value outside the named types is given the name "Analog" rather than an error.
    EXPECT_EQ(DataSourceTypeName(static_cast<DataSourceType>(7)), "Analog");
}

TEST(ChannelIdentityTest, JsonRoundTripsEveryKind)
{
    // Includes index 0 as well as higher ones, so a zero must survive the trip for each kind of
    // channel.
    const std::vector<ChannelIdentity> identities = {
        LegacyChannel{DataSourceType::Digital, 0}, LegacyChannel{DataSourceType::Analog, 7},
        ScopeChannel{0, DataSourceType::Analog},   ScopeChannel{3, DataSourceType::Digital},
        DigitalProbeChannel{1, 0},                 DigitalProbeChannel{5, 3},
    };
    for (const ChannelIdentity& identity : identities) {
        SCOPED_TRACE(DataSourceIdString(identity));
        rapidjson::Document document(rapidjson::kObjectType);
        // Adds the members to an object that exists already, using that document's allocator.
        ChannelIdentityToJson(identity, document, document.GetAllocator());
        auto read = ChannelIdentityFromJson(document);
        ASSERT_TRUE(read.HasValue()) << read.Error();
        EXPECT_TRUE(SameIdentity(read.Value(), identity));
    }
}

TEST(ChannelIdentityTest, JsonMembersInTheirOrder)
{
    rapidjson::Document document(rapidjson::kObjectType);
    ChannelIdentityToJson(DigitalProbeChannel{2, 1}, document, document.GetAllocator());
    std::vector<std::string> names;
    // Iterates instead of looking members up by name, because a lookup would not notice a changed
    // order.
    for (const auto& member : document.GetObject()) {
        names.emplace_back(member.name.GetString());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"category", "instrumentType", "instrumentPort", "instrumentChannel",
                                                "type"}));
    EXPECT_STREQ(document["instrumentType"].GetString(), "LogicAnalyzer");
    EXPECT_EQ(document["instrumentPort"].GetUint(), 2u);
}

TEST(ChannelIdentityTest, ReadingRefusesMalformedAndUnsupportedChannels)
{
    const std::string malformed = "A channel in the capture is malformed.";
    struct Case {
        const char* mJson;
        std::string mError;
    };
    // A type or category that is text but unknown is quoted in its own message, while a wrong JSON
    // type, a missing member or a bad number gives the general one. 4294967295 and 3000000000
    // would fit 32 unsigned bits but exceed the signed maximum of 2147483647. The last row is
    // valid JSON but not an object.
    const std::vector<Case> cases = {
        {R"({"deviceChannel": 1})", malformed},
        {R"({"type": 1, "deviceChannel": 1})", malformed},
        {R"({"type": "digital", "deviceChannel": 1})",
         "The capture contains a channel of an unsupported type \"digital\"."},
        {R"({"type": "Digital", "category": "other", "deviceChannel": 1})",
         "The capture contains a channel of an unsupported category \"other\"."},
        {R"({"type": "Digital", "deviceChannel": -1})", malformed},
        {R"({"type": "Digital", "deviceChannel": 1.5})", malformed},
        {R"({"type": "Digital", "deviceChannel": 4294967295})", malformed},
        {R"({"type": "Digital", "category": "mso", "instrumentPort": 1})", malformed},
        {R"({"type": "Digital", "category": "mso", "instrumentPort": 3000000000, "instrumentChannel": 0})",
         malformed},
        {R"({"type": "Analog", "category": "mso", "instrumentPort": 2, "instrumentChannel": 0})",
         "The capture contains an analog probe channel on port 2, which is not supported."},
        {R"([1])", malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mJson);
        rapidjson::Document document;
        document.Parse(c.mJson);
        // Makes sure that the text itself is valid JSON, so the refusal comes from
        // ChannelIdentityFromJson and not from a typing slip in the table.
        ASSERT_FALSE(document.HasParseError());
        auto read = ChannelIdentityFromJson(document);
        ASSERT_FALSE(read.HasValue());
        EXPECT_EQ(read.Error(), c.mError);
    }
}

TEST(ChannelIdentityTest, ReadingWithoutCategoryGivesAKavroChannel)
{
    rapidjson::Document document;
    // The category is present but is a number. It is treated as if it were absent, unlike the text
    // "other", which is refused.
    document.Parse(R"({"type": "Digital", "deviceChannel": 5, "category": 3})");
    auto read = ChannelIdentityFromJson(document);
    ASSERT_TRUE(read.HasValue()) << read.Error();
    EXPECT_TRUE(SameIdentity(read.Value(), LegacyChannel{DataSourceType::Digital, 5}));
}

} // namespace
} // namespace Varnel::Automation
