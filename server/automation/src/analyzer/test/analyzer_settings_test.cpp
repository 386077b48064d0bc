/*
 * Checks, mostly through tables of cases, how configured values are matched against the settings
 * an analyzer offers. One function validates them for a run and either refuses with an exact
 * message or yields ordered values and a channel map; the other merges them into the records that
 * are saved. The two differ on purpose in strictness: validation refuses a bad value, while saving
 * keeps the descriptor's own value or stores the number unchecked. No plug-in is loaded, as the
 * descriptors are built by hand and the manager supplies just two channel collections.
 */
#include "automation_analyzer/analyzer_settings.h"

#include "analyzer_test_util.h"

#include "allocators/allocator_provider.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"

#include "test_support/result_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace Varnel::Automation {
namespace {

namespace LA = Graph::LegacyAnalyzer;
using ::testing::ElementsAreArray;
using ::testing::Field;
using ::testing::UnorderedElementsAreArray;

// Shortens the tables by fixing the flag that these tests do not vary and leaving the tooltip
// empty unless a case is about it.
LA::Setting Described(std::string title, LA::SettingDescriptor setting, std::string tooltip = "")
{
    return LA::Setting{std::move(title), std::move(tooltip), false, std::move(setting)};
}

// Clock (required channel), Data (optional channel), Rate (1..100), Bits
// (7, 8 or 1.5), Mode (text) and an untitled flag named by its checkbox.
std::vector<LA::Setting> StandardDescriptors()
{
    // The order is part of the tests: expected value lists and the "available settings" text
    // follow it, and the saving test picks descriptors by index from 0 for Clock to 5 for the
    // untitled flag.
    return {
        Described("Clock", LA::Channel{true, 3}),
        Described("Data", LA::Channel{false, {}}),
        Described("Rate", LA::Integer{1, 100, 10}),
        Described("Bits", LA::NumberList{{{"7 Bits", "", 7.0}, {"8 Bits", "", 8.0}, {"Half", "", 1.5}}, 8.0}),
        Described("Mode", LA::Text{LA::TextType::NormalText, "normal"}),
        Described("", LA::Bool{false, "Invert"}),
    };
}

class AnalyzerSettingsTest : public ::testing::Test {
protected:
    // Creates digital-0 and digital-1 but not digital-2, so that a channel can be known to the
    // lookup and still have no data.
    AnalyzerSettingsTest()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        mManager = std::make_shared<DataCollectionManager>(mInjector);
        (void)mManager->FindOrCreate_Digital(DataId("digital-0"));  // only the collection matters
        (void)mManager->FindOrCreate_Digital(DataId("digital-1"));
    }

    // Indexes 0 to 2 name channels; digital-2 has no data.
    static std::optional<DataId> Lookup(int64_t index)
    {
        // No value means the capture lacks that channel, which is how -1 and 99 get their "does
        // not have" message. Index 2 passes here and fails later, with the "no data" message.
        if (index < 0 || index > 2) {
            return std::nullopt;
        }
        return DataId("digital-" + std::to_string(index));
    }

    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mManager;
};

// Every refusal, with its exact text and type: the first problem in
// descriptor order wins, unknown names are reported in byte-wise order.
TEST_F(AnalyzerSettingsTest, RefusesEachFaultWithItsMessage)
{
    // Most rows include this valid clock because Clock comes first and is required; without it,
    // its own error would hide the one under test.
    const AnalyzerSettingValue clock = int64_t{0};
    struct Case {
        const char* mName;
        AnalyzerSettingsMap mConfigured;
        AddAnalyzerError mError;
        // Rows that stop after the error get the standard descriptors; a fourth value replaces
        // them for cases about the analyzer's own settings.
        std::vector<LA::Setting> mDescriptors = StandardDescriptors();
    };
    // The number in each error is its type: 1 for bad names and values, 2 for channel problems.
    // Names are checked before values, which the lower-case "clock" row shows: it leaves the
    // required Clock unset, yet the unknown name is what is reported. Types are strict too, so
    // Rate refuses 2.0 although it is a whole number. The last two rows configure nothing and
    // still fail, because the values an analyzer brings along are checked like configured ones.
    const std::vector<Case> cases = {
        {"unknown names, first in byte order",
         {{"Zed", true}, {"Apple", true}, {"Clock", clock}},
         {1, "Invalid setting name: Apple, available settings: Clock, Data, Rate, Bits, Mode, Invert"}},
        {"names are case-sensitive", {{"clock", clock}}, {1, "Invalid setting name: clock, available settings: Clock, Data, Rate, Bits, Mode, Invert"}},
        {"number list value no option has", {{"Clock", clock}, {"Bits", 8.5}}, {1, "Analyzer setting \"Bits\" has no option with value 8.5."}},
        {"number list text no option has", {{"Clock", clock}, {"Bits", std::string("Nine")}}, {1, "Analyzer setting \"Bits\" has no option \"Nine\"."}},
        {"number list given a bool", {{"Clock", clock}, {"Bits", true}}, {1, "Analyzer setting \"Bits\" needs one of its options."}},
        {"number list given a channel", {{"Clock", clock}, {"Bits", AnalyzerChannelSetting{}}}, {1, "Analyzer setting \"Bits\" needs one of its options."}},
        {"integer given a double", {{"Clock", clock}, {"Rate", 2.0}}, {1, "Analyzer setting \"Rate\" needs a whole number."}},
        {"integer above its range", {{"Clock", clock}, {"Rate", int64_t{101}}}, {1, "Analyzer setting \"Rate\" must be between 1 and 100."}},
        {"integer below its range", {{"Clock", clock}, {"Rate", int64_t{0}}}, {1, "Analyzer setting \"Rate\" must be between 1 and 100."}},
        {"text given a number", {{"Clock", clock}, {"Mode", int64_t{5}}}, {1, "Analyzer setting \"Mode\" needs a text value."}},
        {"bool given a text", {{"Clock", clock}, {"Invert", std::string("yes")}}, {1, "Analyzer setting \"Invert\" needs true or false."}},
        {"channel index 99", {{"Clock", int64_t{99}}}, {2, "Analyzer setting \"Clock\" names channel 99, which this capture does not have."}},
        {"channel index -1", {{"Clock", int64_t{-1}}}, {2, "Analyzer setting \"Clock\" names channel -1, which this capture does not have."}},
        {"channel given a text", {{"Clock", std::string("digital-0")}}, {2, "Analyzer setting \"Clock\" needs a channel."}},
        {"channel given a double", {{"Clock", 0.0}}, {2, "Analyzer setting \"Clock\" needs a channel."}},
        {"required channel left out (its own index is not used)", {}, {2, "Analyzer setting \"Clock\" requires a channel."}},
        {"required channel given no channel", {{"Clock", AnalyzerChannelSetting{}}}, {2, "Analyzer setting \"Clock\" requires a channel."}},
        {"channel without data", {{"Clock", int64_t{2}}}, {2, "Analyzer setting \"Clock\" names a channel with no data in this capture."}},
        {"named channel without data", {{"Clock", AnalyzerChannelSetting{std::string("analog-0")}}}, {2, "Analyzer setting \"Clock\" names a channel with no data in this capture."}},
        {"the first fault in descriptor order wins", {{"Clock", clock}, {"Mode", true}, {"Rate", 2.0}}, {1, "Analyzer setting \"Rate\" needs a whole number."}},
        {"untitled setting that is no flag",
         {},
         {1, "The analyzer has a setting without a name."},
         {Described("", LA::Text{}), Described("Rate", LA::Integer{1, 100, 10})}},
        {"an untitled setting is never offered by name",
         {{"Zed", true}},
         {1, "Invalid setting name: Zed, available settings: Rate"},
         {Described("Rate", LA::Integer{1, 100, 10}), Described("", LA::Text{})}},
        {"own number list value no option has",
         {},
         {1, "Analyzer setting \"Bits\" has no option with value 3."},
         {Described("Bits", LA::NumberList{{{"7 Bits", "", 7.0}}, 3.0})}},
        {"own integer value out of range",
         {},
         {1, "Analyzer setting \"Rate\" must be between 1 and 100."},
         {Described("Rate", LA::Integer{1, 100, 0})}},
    };
    for (const Case& test : cases) {
        // Names the row in any failure message, since all rows share the same assertion.
        SCOPED_TRACE(test.mName);
        LA::AnalyzerSettingsState offered;
        offered.mSettings = test.mDescriptors;
        // The whole error is compared, both type and text, so rewording a message means updating
        // its row.
        EXPECT_THAT(ValidateAnalyzerSettings(offered, test.mConfigured, mManager, &Lookup),
                    Testing::HoldsError(test.mError));
    }
}

// Accepted settings become one value per descriptor, in descriptor order;
// channels share a slot per data id, numbered in order of first use.
TEST_F(AnalyzerSettingsTest, BuildsOneValuePerDescriptorWithChannelSlots)
{
    // A channel value in the expected list holds a slot number, not a capture index; the map next
    // to it says which data id each slot stands for. An empty channel value means no channel and
    // takes no slot.
    struct Case {
        const char* mName;
        AnalyzerSettingsMap mConfigured;
        std::vector<LA::SettingValue> mValues;
        std::unordered_map<int32_t, DataId> mChannels;
    };
    // In the third row Clock is channel 1 and Data is channel 0. Clock is handled first, so slot 0
    // becomes digital-1 and slot 1 becomes digital-0, the reverse of the capture's numbering. In
    // the second row an index and a data id name the same channel, so both settings get slot 0 and
    // the map has one entry.
    const std::vector<Case> cases = {
        {"defaults fill what is left out",
         {{"Clock", int64_t{1}}},
         {LA::ChannelValue{0}, LA::ChannelValue{}, LA::IntegerValue{10}, LA::NumberListValue{8.0},
          LA::TextValue{"normal"}, LA::BoolValue{false}},
         {{0, DataId("digital-1")}}},
        {"two settings on one channel share slot 0",
         {{"Clock", int64_t{0}}, {"Data", AnalyzerChannelSetting{std::string("digital-0")}}, {"Bits", std::string("Half")},
          {"Rate", int64_t{100}}, {"Mode", std::string("fast")}, {"Invert", true}},
         {LA::ChannelValue{0}, LA::ChannelValue{0}, LA::IntegerValue{100}, LA::NumberListValue{1.5},
          LA::TextValue{"fast"}, LA::BoolValue{true}},
         {{0, DataId("digital-0")}}},
        {"a second channel takes slot 1; a whole number picks an option by value",
         {{"Clock", int64_t{1}}, {"Data", int64_t{0}}, {"Bits", int64_t{7}}},
         {LA::ChannelValue{0}, LA::ChannelValue{1}, LA::IntegerValue{10}, LA::NumberListValue{7.0},
          LA::TextValue{"normal"}, LA::BoolValue{false}},
         {{0, DataId("digital-1")}, {1, DataId("digital-0")}}},
        {"an optional channel given no channel; a double matching an option",
         {{"Clock", int64_t{0}}, {"Data", AnalyzerChannelSetting{}}, {"Bits", 1.5}},
         {LA::ChannelValue{0}, LA::ChannelValue{}, LA::IntegerValue{10}, LA::NumberListValue{1.5},
          LA::TextValue{"normal"}, LA::BoolValue{false}},
         {{0, DataId("digital-0")}}},
    };
    LA::AnalyzerSettingsState offered;
    offered.mSettings = StandardDescriptors();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        auto result = ValidateAnalyzerSettings(offered, test.mConfigured, mManager, &Lookup);
        // Stops the test on a refusal, because the lines below read the value of the result.
        ASSERT_OK(result);
        // The values are compared in order, since each belongs to the descriptor at the same
        // position; the channel map has no order to check.
        EXPECT_THAT(result.Value().mNewSettings, ElementsAreArray(test.mValues));
        EXPECT_THAT(result.Value().mChannelIndexToDataId, UnorderedElementsAreArray(test.mChannels));
    }
}

// Without a lookup (an oscilloscope capture) no index names a channel.
TEST_F(AnalyzerSettingsTest, WithoutLookupNoIndexNamesAChannel)
{
    LA::AnalyzerSettingsState offered;
    offered.mSettings = StandardDescriptors();
    // The empty braces pass no lookup. Index 0 would be accepted with the fixture's lookup, so the
    // refusal comes from its absence alone.
    EXPECT_THAT(ValidateAnalyzerSettings(offered, {{"Clock", int64_t{0}}}, mManager, {}),
                Testing::HoldsError(AddAnalyzerError{
                    2, "Analyzer setting \"Clock\" names channel 0, which this capture does not have."}));
    // A channel given by data id needs no lookup: it is enough that the manager has a collection
    // under that id.
    EXPECT_OK(ValidateAnalyzerSettings(offered, {{"Clock", AnalyzerChannelSetting{std::string("digital-1")}}}, mManager,
                                       {}));
}

// Saved settings: the descriptor with the configured value merged in when its
// type fits the kind.
TEST(PersistSettingTest, MergesConfiguredValuesIntoDescriptors)
{
    const std::vector<LA::Setting> descriptors = StandardDescriptors();
    struct Case {
        const char* mName;
        size_t mDescriptor;
        // Empty for an analyzer saved without a settings map, which is a different input from a
        // map that lacks the setting.
        std::optional<AnalyzerSettingsMap> mConfigured;
        PersistedAnalyzerSetting mExpected;
    };
    // The option tooltips are empty texts in the descriptors and absent values in the saved form.
    const PersistedNumberListSetting bits{{{"7 Bits", {}, 7.0}, {"8 Bits", {}, 8.0}, {"Half", {}, 1.5}}, 8.0};
    // Copying the list and changing one number shows that choosing an option must leave the
    // options themselves untouched.
    PersistedNumberListSetting halfBits = bits;
    halfBits.mValue = 1.5;
    // Several rows differ from validation. Rate keeps 500 although its range ends at 100, and the
    // whole number 7 leaves Bits at 8.0, whereas validation would pick the 7.0 option. For
    // channels, a data id clears the descriptor's index 3, so a record never names a channel in
    // both ways here, while a negative index or an empty channel setting leaves the 3 in place.
    const std::vector<Case> cases = {
        {"no settings map", 0, std::nullopt, {"Clock", {}, PersistedChannelSetting{true, 3, {}}}},
        {"a named channel replaces the index", 0, AnalyzerSettingsMap{{"Clock", AnalyzerChannelSetting{std::string("digital-1")}}},
         {"Clock", {}, PersistedChannelSetting{true, {}, std::string("digital-1")}}},
        {"a channel setting without a channel changes nothing", 0, AnalyzerSettingsMap{{"Clock", AnalyzerChannelSetting{}}},
         {"Clock", {}, PersistedChannelSetting{true, 3, {}}}},
        {"a channel index", 1, AnalyzerSettingsMap{{"Data", int64_t{5}}}, {"Data", {}, PersistedChannelSetting{false, 5, {}}}},
        {"a negative index changes nothing", 0, AnalyzerSettingsMap{{"Clock", int64_t{-1}}},
         {"Clock", {}, PersistedChannelSetting{true, 3, {}}}},
        {"an integer is not range-checked", 2, AnalyzerSettingsMap{{"Rate", int64_t{500}}}, {"Rate", {}, PersistedIntegerSetting{1, 100, 500}}},
        {"a double picks the list value", 3, AnalyzerSettingsMap{{"Bits", 1.5}}, {"Bits", {}, halfBits}},
        {"a whole number keeps the list's own value", 3, AnalyzerSettingsMap{{"Bits", int64_t{7}}}, {"Bits", {}, bits}},
        {"a text", 4, AnalyzerSettingsMap{{"Mode", std::string("fast")}},
         {"Mode", {}, PersistedTextSetting{LA::TextType::NormalText, "fast"}}},
        {"a value of the wrong type is ignored", 4, AnalyzerSettingsMap{{"Mode", true}},
         {"Mode", {}, PersistedTextSetting{LA::TextType::NormalText, "normal"}}},
        {"an untitled flag by its checkbox text", 5, AnalyzerSettingsMap{{"Invert", true}}, {"", {}, PersistedBoolSetting{"Invert", true}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        // Compares the complete record, so title, limits and options must survive the merge along
        // with the value.
        EXPECT_EQ(PersistSetting(descriptors[test.mDescriptor], test.mConfigured), test.mExpected);
    }

    // The table uses descriptors without tooltips, so this case covers the rest: texts are carried
    // over for the setting and for its options, and an empty one is saved as no value. The final
    // braces stand for no settings map.
    const PersistedAnalyzerSetting withTooltips = PersistSetting(
        Described("Bits", LA::NumberList{{{"7 Bits", "seven", 7.0}, {"8 Bits", "", 8.0}}, 8.0}, "data bits"), {});
    EXPECT_EQ(withTooltips.mTooltip, std::optional<std::string>("data bits"));
    // Throws if the saved setting is of another kind, which ends the test before the options are
    // read.
    const auto& list = std::get<PersistedNumberListSetting>(withTooltips.mSetting);
    EXPECT_EQ(list.mOptions[0].mTooltip, std::optional<std::string>("seven"));
    EXPECT_FALSE(list.mOptions[1].mTooltip.has_value());
}

} // namespace
} // namespace Varnel::Automation
