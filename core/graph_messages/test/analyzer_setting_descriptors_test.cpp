/*
 * Tests how analyzer settings are described in JSON, from a single descriptor through a titled
 * Setting up to the whole settings block. A descriptor is a variant picked by its "type" tag, so
 * the tests look at which alternative results as well as at its members. Reads are checked to
 * replace old content, to name the fault on bad input and to keep the old alternative when they
 * fail. The last tests cover the functions that turn the library's numeric kinds and parallel
 * lists into these types.
 */
#include "test_support/json_test_util.h"

#include "graph_messages/analyzer_setting_descriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph::LegacyAnalyzer {
namespace {

using Testing::Canonical;
using Testing::CaptureFailure;
using Testing::Failure;
using Testing::MissingValue;
using Testing::ReadJson;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteJson;
using Testing::WrongKind;

// Each case is compared as exact text, which fixes the member order and the number format, and is
// then read back to an equal value.
TEST(SettingDescriptorTest, EachKindWritesItsMembersAndReadsBack) {
    // The second option has an empty tooltip, which is still written as an empty string. The
    // selected value is stored as a number equal to an option's value, not as an index into the
    // options.
    NumberList baudRates;
    baudRates.mOptions = {{"9600", "slow", 9600.0}, {"115200", "", 115200.0}};
    baudRates.mValue = 115200.0;
    struct Case {
        const char* mName;
        SettingDescriptor mDescriptor;
        const char* mJson;
    };
    // Channel 0 must be written as a value and not be mistaken for no channel. The integer -100
    // with a range of 1 to 8 passes unchanged both ways, since the JSON layer does not clamp or
    // refuse it.
    const std::vector<Case> cases = {
        {"required channel without channel", Channel{},
         R"({"type":"Channel","channelRequired":true})"},
        {"optional channel 0", Channel{false, 0},
         R"({"type":"Channel","channelRequired":false,"value":0})"},
        {"number list", baudRates,
         R"({"type":"NumberList","options":[)"
         R"({"dropdownText":"9600","dropdownTooltip":"slow","value":9600.0},)"
         R"({"dropdownText":"115200","dropdownTooltip":"","value":115200.0}],"value":115200.0})"},
        {"integer", Integer{1, 64, 8},
         R"({"type":"Integer","minimumValue":1,"maximumValue":64,"value":8})"},
        {"integer outside its range is kept", Integer{1, 8, -100},
         R"({"type":"Integer","minimumValue":1,"maximumValue":8,"value":-100})"},
        {"folder text", Text{TextType::FolderPath, "/tmp"},
         R"({"type":"Text","textType":"FolderPath","value":"/tmp"})"},
        {"bool", Bool{true, "Invert"}, R"({"type":"Bool","value":true,"checkboxText":"Invert"})"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        // The case table is const, while serialization works on a non-const target, so a writable
        // copy is made.
        SettingDescriptor descriptor = testCase.mDescriptor;
        EXPECT_EQ(WriteJson(descriptor), testCase.mJson);
        // Starting from a Bool forces the channel, list, integer and text cases to switch the
        // alternative instead of filling one that already fits.
        SettingDescriptor read = Bool{};
        ReadJson(read, testCase.mJson);
        EXPECT_EQ(read, testCase.mDescriptor);
    }
}

// A null value has the same meaning as an absent one, so the result equals a default Channel,
// which is required and has no channel chosen.
TEST(SettingDescriptorTest, ChannelValueNullIsNoChannel) {
    SettingDescriptor descriptor = Integer{};
    ReadJson(descriptor, R"({"type":"Channel","channelRequired":true,"value":null})");
    EXPECT_EQ(descriptor, SettingDescriptor(Channel{}));
}

TEST(SettingTest, DefaultEntryWritesARequiredChannel) {
    Setting setting;
    const std::string json = WriteJson(setting);
    EXPECT_EQ(json, R"({"title":"","tooltip":"","disabled":false,)"
                    R"("setting":{"type":"Channel","channelRequired":true}})");
    // The target is filled with other content first, so the read must overwrite the title and turn
    // the Integer back into a Channel to match a default Setting.
    Setting read;
    read.mTitle = "old";
    read.mSetting = Integer{1, 2, 3};
    ReadJson(read, json);
    EXPECT_EQ(read, Setting{});
}

// The display radix, the serialized string and the failure message are optional and vanish when
// empty; the two arrays are written even with no entries.
TEST(AnalyzerSettingsStateTest, EmptyBlockWritesOnlyTheTwoArrays) {
    AnalyzerSettingsState block;
    EXPECT_EQ(WriteJson(block), R"({"exportOptions":[],"settings":[]})");
}

TEST(AnalyzerSettingsStateTest, FullBlockRoundTrips) {
    const char* json = R"({"analyzerSpecificDisplayRadix":"AsciiHex",
        "exportOptions":[{"dropdownText":"Text","fileExtensions":[
            {"extension":"txt","description":"Text file"},{"extension":"csv","description":""}]}],
        "settings":[
            {"title":"Clock","tooltip":"SCK","disabled":true,
             "setting":{"type":"Channel","channelRequired":true,"value":3}},
            {"title":"","tooltip":"","disabled":false,
             "setting":{"type":"Bool","value":false,"checkboxText":"Use parity"}}],
        "serializedSettingsString":"v1;3","settingsChangeFailedString":"Incorrect number of settings"})";
    AnalyzerSettingsState block;
    ReadJson(block, json);
    // Stops the test here if the count is wrong, because the lines below index into the vector.
    ASSERT_EQ(block.mSettings.size(), 2u);
    EXPECT_EQ(block.mAnalyzerSpecificDisplayRadix, DisplayRadix::AsciiHex);
    EXPECT_TRUE(block.mSettings[0].mDisabled);
    EXPECT_EQ(block.mSettings[0].mSetting, SettingDescriptor(Channel{true, 3}));
    EXPECT_EQ(block.mExportOptions.at(0).mFileExtensions.at(1).mExtension, "csv");
    EXPECT_EQ(block.mSettingsChangeFailedString, "Incorrect number of settings");
    // The input is spread over several lines for reading, so it is brought into canonical form
    // before it is compared with the compact output.
    EXPECT_EQ(WriteJson(block), Canonical(json));
}

// Three entries and a stale string go in; one entry comes out. The array is replaced, not appended
// to or filled by position, and the null clears the string.
TEST(AnalyzerSettingsStateTest, ReadingReplacesTheEntries) {
    AnalyzerSettingsState block;
    block.mSettings.resize(3);
    block.mSerializedSettingsString = "stale";
    ReadJson(block, R"({"exportOptions":[],"settings":[{"title":"a","tooltip":"","disabled":false,
                        "setting":{"type":"Integer","minimumValue":0,"maximumValue":1,"value":1}}],
                        "serializedSettingsString":null})");
    ASSERT_EQ(block.mSettings.size(), 1u);
    EXPECT_EQ(block.mSettings[0].mTitle, "a");
    EXPECT_FALSE(block.mSerializedSettingsString.has_value());
}

TEST(AnalyzerSettingsStateTest, MalformedInputNamesTheFault) {
    struct Case {
        const char* mName;
        const char* mJson;
        Failure mExpected;
    };
    // The point of failure decides the message. An unknown tag, an absent setting and a setting
    // that is an array all end as "all variant options failed to parse", whereas an object without
    // "type" is reported as a missing string. Once the tag is accepted, the fault of the member
    // itself comes through, such as -1 or 2.5 refused as a uint64_t channel. A missing "options"
    // is reported as not being an array, not as a missing value.
    const std::vector<Case> cases = {
        {"integer without value",
         R"([{"title":"","tooltip":"","disabled":false,
              "setting":{"type":"Integer","minimumValue":1,"maximumValue":8}}])",
         MissingValue<int64_t>()},
        {"unknown kind",
         R"([{"title":"","tooltip":"","disabled":false,"setting":{"type":"Boolean","value":true}}])",
         VarnelError("all variant options failed to parse")},
        {"setting missing", R"([{"title":"","tooltip":"","disabled":false}])",
         VarnelError("all variant options failed to parse")},
        {"setting not an object", R"([{"title":"","tooltip":"","disabled":false,"setting":[]}])",
         VarnelError("all variant options failed to parse")},
        {"setting without type",
         R"([{"title":"","tooltip":"","disabled":false,"setting":{"value":true}}])",
         MissingValue<std::string>()},
        {"disabled as number",
         R"([{"title":"","tooltip":"","disabled":0,"setting":{"type":"Bool","value":true,
              "checkboxText":""}}])",
         WrongKind<bool>("Number")},
        {"fractional channel",
         R"([{"title":"","tooltip":"","disabled":false,
              "setting":{"type":"Channel","channelRequired":true,"value":2.5}}])",
         WrongKind<uint64_t>("Number")},
        {"negative channel",
         R"([{"title":"","tooltip":"","disabled":false,
              "setting":{"type":"Channel","channelRequired":true,"value":-1}}])",
         WrongKind<uint64_t>("Number")},
        {"fractional integer",
         R"([{"title":"","tooltip":"","disabled":false,
              "setting":{"type":"Integer","minimumValue":2.5,"maximumValue":8,"value":1}}])",
         WrongKind<int64_t>("Number")},
        {"title as number",
         R"([{"title":7,"tooltip":"","disabled":false,"setting":{"type":"Bool","value":true,
              "checkboxText":""}}])",
         WrongKind<std::string>("Number")},
        {"unknown text type",
         R"([{"title":"","tooltip":"","disabled":false,
              "setting":{"type":"Text","textType":"Folder","value":""}}])",
         RuntimeError("No such value")},
        {"option value as text",
         R"([{"title":"","tooltip":"","disabled":false,"setting":{"type":"NumberList",
              "options":[{"dropdownText":"","dropdownTooltip":"","value":"1"}],"value":1}}])",
         VarnelError("json value is not a Number. It's a String")},
        {"options missing",
         R"([{"title":"","tooltip":"","disabled":false,"setting":{"type":"NumberList","value":1}}])",
         VarnelError("json value is not an array")},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        // A new vector for each case, so nothing read in one case can affect the next.
        std::vector<Setting> settings;
        EXPECT_EQ(CaptureFailure([&] { ReadJson(settings, testCase.mJson); }), testCase.mExpected);
    }

    // A bare number has no members. The optional radix simply counts as absent, so the first
    // complaint comes from an array that must be there.
    AnalyzerSettingsState block;
    EXPECT_EQ(CaptureFailure([&] { ReadJson(block, "42"); }),
              VarnelError("json value is not an array"));
    // An optional member may be left out, but once it is present its content must be valid: "hex"
    // is no radix name and fails the whole read.
    EXPECT_EQ(CaptureFailure([&] {
                  ReadJson(block, R"({"analyzerSpecificDisplayRadix":"hex","exportOptions":[],
                                      "settings":[]})");
              }),
              RuntimeError("No such value"));
}

// The tag selects Integer, but the minimum and maximum are missing. The new alternative must be
// complete before it takes over, so the descriptor still holds the file path text afterwards.
TEST(SettingDescriptorTest, FailedReadKeepsTheOldAlternative) {
    SettingDescriptor descriptor = Text{TextType::FilePath, "/x"};
    EXPECT_EQ(CaptureFailure([&] { ReadJson(descriptor, R"({"type":"Integer","value":1})"); }),
              MissingValue<int64_t>());
    EXPECT_EQ(descriptor, SettingDescriptor(Text{TextType::FilePath, "/x"}));
}

// The value 3 has no name among the text types, so writing throws instead of putting a bare number
// or an empty name into the JSON.
TEST(TextTypeTest, OutOfRangeValueCannotBeWritten) {
    auto textType = static_cast<TextType>(3);
    EXPECT_EQ(CaptureFailure([&] { (void)WriteJson(textType); }), RuntimeError("No such string"));
}

// Codes 0 to 2 map to their text types; a code above or below them, such as 7 or -1, falls back to
// normal text without an error.
TEST(SettingLibraryMappingTest, TextTypesOutsideTheKnownOnesAreNormalText) {
    EXPECT_EQ(TextTypeFromLibrary(0), TextType::NormalText);
    EXPECT_EQ(TextTypeFromLibrary(1), TextType::FilePath);
    EXPECT_EQ(TextTypeFromLibrary(2), TextType::FolderPath);
    EXPECT_EQ(TextTypeFromLibrary(7), TextType::NormalText);
    EXPECT_EQ(TextTypeFromLibrary(-1), TextType::NormalText);
}

// Ties the library's numbering, which starts at 1, to the order of the variant's alternatives,
// which starts at 0: kind 3 must give index 2. Changing that order therefore changes what a kind
// means.
TEST(SettingLibraryMappingTest, InterfaceKindSelectsTheAlternative) {
    for (int32_t kind = 1; kind <= 5; ++kind) {
        SCOPED_TRACE(kind);
        const auto descriptor = DescriptorForInterfaceKind(kind);
        // Must hold before the descriptor is dereferenced on the next line.
        ASSERT_TRUE(descriptor.has_value());
        EXPECT_EQ(descriptor->index(), static_cast<std::size_t>(kind - 1));
    }
    // The numbers just outside 1 to 5 give an empty optional, so callers have to check the result
    // before using it.
    EXPECT_FALSE(DescriptorForInterfaceKind(0).has_value());
    EXPECT_FALSE(DescriptorForInterfaceKind(6).has_value());
}

// The number of values sets the number of options. With three values, one label and no tooltips,
// the first option gets "one" and the other strings stay empty; a short list is never read past
// its end.
TEST(SettingLibraryMappingTest, ShortLabelListsLeaveOptionsUnlabelled) {
    const auto options = MakeNumberListOptions({1.0, 2.0, 3.0}, {"one"}, {});
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options[0], (NumberListOption{"one", "", 1.0}));
    EXPECT_EQ(options[1], (NumberListOption{"", "", 2.0}));
    EXPECT_EQ(options[2], (NumberListOption{"", "", 3.0}));
}

} // namespace
} // namespace Varnel::Graph::LegacyAnalyzer
