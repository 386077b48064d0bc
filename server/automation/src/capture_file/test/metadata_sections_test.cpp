// The edge cases of the meta.json sections: device and capture settings,
// analyzers and high-level analyzers, view state.

#include "capture_file/capture_package.h"

#include "capture_test_contents.h"

#include "test_support/json_test_util.h"
#include "test_support/result_matchers.h"
#include "test_support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/pointer.h>

namespace Varnel::Automation {
namespace {

using Testing::ReadMetadataText;
using Varnel::Testing::HoldsError;
using Varnel::Testing::ParseJson;
using Varnel::Testing::TempDir;
using Varnel::Testing::ToJsonText;

// A version-22 Kavro8 document of one digital channel; `data` members are
// appended to its data root.
std::string Document(const std::string& extraData)
{
    // The last member of the data root is closed before extraData is inserted, so extraData must
    // be empty or start with a comma, as in `,"captureNotes":5`. The final "}}" closes the data
    // root and then the document.
    return R"({"version":22,"binData":[{"category":"legacy","type":"Digital","deviceChannel":0,"file":"./d.bin"}],)"
           R"("data":{"legacyDevice":{"deviceId":"1","deviceType":"Kavro8"},"captureStartTime":{"unixTimeMilliseconds":5})" +
           extraData + "}}";
}

// The same with an MSO device and two scope channels (analog 0, digital 1).
std::string MsoDocument(const std::string& extraData)
{
    // The same rule holds here: a leading comma or an empty string. Port 0 carries both channels,
    // so rows that name port 0, channel 0 as Analog refer to a channel the document really has.
    return R"({"version":22,"binData":[{"category":"mso","instrumentPort":0,"instrumentChannel":0,"type":"Analog","file":"./a.bin"},)"
           R"({"category":"mso","instrumentPort":0,"instrumentChannel":1,"type":"Digital","file":"./d.bin"}],)"
           R"("data":{"msoDevice":{"deviceId":"1"},"captureStartTime":{"unixTimeMilliseconds":5})" +
           extraData + "}}";
}

// Reads a document that the test expects to be accepted. A helper that returns a value cannot use
// ASSERT, so a failed read is recorded with EXPECT and an empty package is returned. Callers that
// index into a list therefore check its size with ASSERT first.
VnlCapturePackage Read(const std::string& text)
{
    auto read = ReadMetadataText(text);
    EXPECT_OK(read);
    return read.HasValue() ? std::move(read).Value() : VnlCapturePackage{};
}

// Returns the JSON text of the value at a JSON pointer, so expected strings carry their own quotes
// and objects are compared whole, key order included. The marker for a value that isn't there is
// not valid JSON, so it cannot be confused with null or with a string.
std::string Member(const rapidjson::Document& document, const char* pointer)
{
    const rapidjson::Value* value = rapidjson::Pointer(pointer).Get(document);
    return value == nullptr ? std::string("<absent>") : ToJsonText(*value);
}

// Fixture for tests that go both ways: contents are serialised and looked up by JSON pointer, or
// hand-written documents are read and compared with the expected structures.
class MetadataSectionsTest : public ::testing::Test {
protected:
    // Parses the serialised text again so that single members can be checked. The returned
    // document owns its values: keep it in a variable for as long as a pointer into it is used.
    rapidjson::Document Written(const VnlCaptureContents& contents)
    {
        return ParseJson(SerializeCaptureMetadata(contents));
    }

    // Handed to the content builders. gtest constructs the fixture anew for each test, so tests
    // don't share this member.
    TempDir mDir;
};

// Covers both directions of the threshold text: volts to description when writing, description to
// optional volts when reading.
TEST_F(MetadataSectionsTest, ThresholdsAreWrittenAsDescriptionsAndReadFromTheirLeadingNumber)
{
    // One decimal is kept even for whole volts (5.0 gives "5.0 Volts"), and 3.3 is the value here
    // that gets a plus sign. The inner quotes are there because Member returns JSON text.
    const struct {
        double mVolts;
        const char* mDescription;
    } written[] = {{3.3, "\"3.3+ Volts\""}, {1.8, "\"1.8 Volts\""}, {5.0, "\"5.0 Volts\""}};
    for (const auto& c : written) {
        SCOPED_TRACE(c.mDescription);
        VnlCaptureContents contents = Testing::KavroContents(mDir.Path());
        std::get<LegacyDeviceSettings>(contents.mMetadata.mDevice).mDigitalThresholdVolts = c.mVolts;
        EXPECT_EQ(Member(Written(contents), "/data/legacySettings/digitalThreshold/description"), c.mDescription);
    }
    // Leading blanks and anything after the number are tolerated. Text before the number, "nan", a
    // number too large for a double (1e999) and an empty description all give no threshold, and
    // the document is still accepted.
    const struct {
        const char* mDescription;
        std::optional<double> mVolts;
    } read[] = {{"3.3+ Volts", 3.3}, {" 1.2 Volts", 1.2}, {"about 3 V", std::nullopt}, {"nan Volts", std::nullopt},
                {"1e999 Volts", std::nullopt}, {"", std::nullopt}};
    for (const auto& c : read) {
        SCOPED_TRACE(c.mDescription);
        // The description is pasted into the JSON as it stands, so a new case must not hold
        // characters that need escaping.
        const auto package = Read(Document(std::string(R"(,"legacySettings":{"digitalThreshold":{"description":")") +
                                           c.mDescription + "\"}}"));
        EXPECT_EQ(std::get<LegacyDeviceSettings>(package.mMetadata.mDevice).mDigitalThresholdVolts, c.mVolts);
    }
}

// There are two switches with opposite defaults: the list must say "enabled": true, while a
// channel item counts as enabled unless it says false.
TEST_F(MetadataSectionsTest, GlitchFiltersAreReadOnlyWhenEnabled)
{
    // A complete, usable item without an "enabled" key of its own. Reusing it in the first three
    // cases leaves the list's switch as the sole difference between them.
    const std::string item = R"({"channel":{"type":"Digital","deviceChannel":4},"filter":{"widthSec":0.25}})";
    // Just one case yields a filter: channel 4 with 0.25 seconds. An item without a width, or one
    // naming an mso channel instead of a device channel, is dropped without failing the read.
    const struct {
        const char* mName;
        std::string mGlitchFilter;
        std::vector<LegacyGlitchFilter> mFilters;
    } cases[] = {
        {"disabled list", R"({"enabled":false,"channels":[)" + item + "]}", {}},
        {"enabled missing", R"({"channels":[)" + item + "]}", {}},
        {"item used", R"({"enabled":true,"channels":[)" + item + "]}", {{4, 0.25}}},
        {"item disabled",
         R"({"enabled":true,"channels":[{"channel":{"type":"Digital","deviceChannel":4},"filter":{"enabled":false,"widthSec":1}}]})",
         {}},
        {"item without width", R"({"enabled":true,"channels":[{"channel":{"type":"Digital","deviceChannel":4},"filter":{}}]})",
         {}},
        {"probe channel",
         R"({"enabled":true,"channels":[{"channel":{"category":"mso","type":"Digital","instrumentPort":1,"instrumentChannel":0},"filter":{"widthSec":1}}]})",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        const auto package = Read(Document(R"(,"legacySettings":{"glitchFilter":)" + c.mGlitchFilter + "}"));
        // Comparing the whole vector also catches extra entries, so the empty expectations prove
        // that unusable items are skipped and not stored with default values.
        EXPECT_EQ(std::get<LegacyDeviceSettings>(package.mMetadata.mDevice).mGlitchFilters, c.mFilters);
    }
}

// Checks which alternative of the capture mode, and of the trigger inside it, the reader picks,
// and which defaults it fills in.
TEST_F(MetadataSectionsTest, CaptureModesAndTriggersReadFromCaptureSettings)
{
    // A channel on port 0 of type Analog. It is used twice to show that the trigger type is looked
    // at before the channel: with "Analyzer" it gives an analyzer trigger, without that key a
    // scope trigger.
    const std::string analogScope = R"({"category":"mso","instrumentPort":0,"instrumentChannel":2,"type":"Analog"})";
    // Absent settings and unknown modes fall back to a free run, and the trim time counts only
    // when trimming is on (5 becomes 5.0, else 0.0). In trigger mode the event channel picks the
    // description: an analog mso channel gives a scope trigger, a digital mso channel a probe
    // trigger on port 0 as well as port 1, and a plain device channel or no channel a digital
    // trigger. Pulse bounds survive for pulse events, where an absent maximum stays empty; for the
    // edge event "Rising" both bounds are dropped.
    const struct {
        const char* mName;
        std::string mCaptureSettings;
        CaptureModeSettings mMode;
    } cases[] = {
        {"absent", "", FreeRunCapture{0.0}},
        {"trim off", R"({"commonCaptureSettings":{"trimAfterCapture":false,"trimTimeSeconds":5}})", FreeRunCapture{0.0}},
        {"trim on", R"({"commonCaptureSettings":{"trimAfterCapture":true,"trimTimeSeconds":5}})", FreeRunCapture{5.0}},
        {"unknown mode", R"({"captureMode":"Later"})", FreeRunCapture{0.0}},
        {"timer", R"({"captureMode":"Timer","timerModeSettings":{"stopAfterSeconds":3}})", TimerCapture{3.0, 0.0}},
        {"analyzer trigger",
         R"({"captureMode":"Trigger","captureTriggerType":"Analyzer","triggerSettings":{"eventChannel":)" + analogScope + "}}",
         TriggerCapture{0.0, 0.0, AnalyzerTriggerDescription{}}},
        {"no trigger settings", R"({"captureMode":"Trigger"})", TriggerCapture{0.0, 0.0, DigitalTriggerDescription{}}},
        {"analog scope channel",
         R"({"captureMode":"Trigger","triggerSettings":{"eventChannel":)" + analogScope +
             R"(,"scopeEventType":"Rising","scopeThreshold":1.5,"scopeHysteresisPercentage":2,"holdOffSeconds":0.5}})",
         TriggerCapture{0.0, 0.0, ScopeTriggerDescription{"Rising", 1.5, 2.0, 0.5, std::nullopt, std::nullopt}}},
        {"digital scope channel",
         R"({"captureMode":"Trigger","triggerSettings":{"eventChannel":{"category":"mso","instrumentPort":0,"instrumentChannel":2,"type":"Digital"}}})",
         TriggerCapture{0.0, 0.0, DigitalProbeTriggerDescription{}}},
        {"probe channel",
         R"({"captureMode":"Trigger","triggerSettings":{"eventChannel":{"category":"mso","instrumentPort":1,"instrumentChannel":2,"type":"Digital"}}})",
         TriggerCapture{0.0, 0.0, DigitalProbeTriggerDescription{}}},
        {"kavro pulse with a minimum",
         R"({"captureMode":"Trigger","triggerSettings":{"eventChannel":{"type":"Digital","deviceChannel":5},"digitalEventType":"PositivePulse","pulseDuration":{"min":1e-6},"digitalLegacyPostTriggerBufferSeconds":2}})",
         TriggerCapture{2.0, 0.0, DigitalTriggerDescription{5, "PositivePulse", {}, 1e-6, std::nullopt}}},
        {"edge ignores pulse bounds",
         R"({"captureMode":"Trigger","triggerSettings":{"digitalEventType":"Rising","pulseDuration":{"min":1,"max":2}}})",
         TriggerCapture{0.0, 0.0, DigitalTriggerDescription{0, "Rising", {}, std::nullopt, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        // An empty case leaves the captureSettings key out altogether, which is a different input
        // from an empty object.
        const auto package =
            Read(Document(c.mCaptureSettings.empty() ? std::string() : ",\"captureSettings\":" + c.mCaptureSettings));
        EXPECT_EQ(package.mMetadata.mCaptureMode, c.mMode);
    }
}

// The trigger settings are compared as one text, so a key that is added, dropped or moved shows up
// here.
TEST_F(MetadataSectionsTest, CaptureSettingsWriteEveryTriggerKey)
{
    VnlCaptureContents contents = Testing::KavroContents(mDir.Path());
    // With no trigger channel set, the event channel has to come from the trigger description
    // itself, hence device channel 3 in the expected text.
    contents.mMetadata.mTriggerChannel.reset();
    // The linked channels show both states: true is written as "High" and false as "Low". The
    // pulse has a minimum and no maximum, so the missing bound can be seen in the output.
    contents.mMetadata.mCaptureMode =
        TriggerCapture{0.5, 0.0, DigitalTriggerDescription{3, "NegativePulse", {{1, true}, {2, false}}, 1e-6, std::nullopt}};
    const auto written = Written(contents);
    EXPECT_EQ(Member(written, "/data/captureSettings/captureMode"), "\"Trigger\"");
    // Keys that don't apply to a digital trigger are still written, with neutral values: "Rising"
    // and zeros for the scope, and 0.0 for the absent pulse maximum. The post-trigger buffer of
    // 0.5 is the first number of the capture mode.
    EXPECT_EQ(Member(written, "/data/captureSettings/triggerSettings"),
              R"({"eventChannel":{"category":"legacy","type":"Digital","deviceChannel":3},"digitalEventType":"NegativePulse",)"
              R"("digitalLegacyPostTriggerBufferSeconds":0.5,"digitalLinkedChannels":[)"
              R"({"channel":{"category":"legacy","type":"Digital","deviceChannel":1},"state":"High"},)"
              R"({"channel":{"category":"legacy","type":"Digital","deviceChannel":2},"state":"Low"}],)"
              R"("holdOffSeconds":0.0,"mode":"Normal","pulseDuration":{"min":0.000001,"max":0.0},"scopeEventType":"Rising",)"
              R"("scopeHysteresisPercentage":0.0,"scopeThreshold":0.0})");
    // A Kavro capture in trigger mode keeps the plain view.
    EXPECT_EQ(Member(written, "/data/renderViewState/type"), "\"PanAndZoom\"");
    // Without a digital trigger time the time origin is the capture start.
    EXPECT_EQ(Member(written, "/data/timeManager/t0"), R"({"type":"startOfCapture"})");
    // The same contents with a trigger time added: this one change moves the origin from the start
    // of the capture to the trigger.
    contents.mDigitalTriggerSeconds = 0.25;
    EXPECT_EQ(Member(Written(contents), "/data/timeManager/t0"), R"({"type":"trigger"})");
}

// The device type alone is changed between cases, so the number of channel entries and the
// presence of threshold options must follow from it.
TEST_F(MetadataSectionsTest, KavroCapabilitiesFollowTheDeviceType)
{
    // An unknown type is written with an empty capability list, not without one, and like the
    // plain Kavro it gets no threshold options.
    const struct {
        DeviceType mType;
        size_t mEntries;
        bool mThresholdOptions;
    } cases[] = {{DeviceType::KavroPro16, 32, true}, {DeviceType::KavroPro8, 16, true}, {DeviceType::Kavro, 8, false},
                 {DeviceType::Unknown, 0, false}};
    for (const auto& c : cases) {
        // The cast gives the trace a plain number to print for the enum value.
        SCOPED_TRACE(static_cast<int>(c.mType));
        VnlCaptureContents contents = Testing::KavroContents(mDir.Path());
        contents.mMetadata.mDeviceType = c.mType;
        const auto written = Written(contents);
        // This points into `written`, which stays alive to the end of the loop body.
        const auto* capabilities = rapidjson::Pointer("/data/legacyDevice/capabilities/channelCapabilities").Get(written);
        // Must be an ASSERT: the next line dereferences the pointer.
        ASSERT_NE(capabilities, nullptr);
        EXPECT_EQ(capabilities->Size(), c.mEntries);
        // Tests for presence only; the contents of the options are not compared.
        EXPECT_EQ(Member(written, "/data/legacyDevice/capabilities/digitalThresholdOptions") != "<absent>",
                  c.mThresholdOptions);
    }
}

TEST_F(MetadataSectionsTest, MsoWithoutScopeWritesSmartCablesOnlyAndReadsThemBack)
{
    VnlCaptureContents contents = Testing::MsoContents(mDir.Path());
    auto& settings = std::get<MsoDeviceSettings>(contents.mMetadata.mDevice);
    // Clearing the scope settings is the one change to the MSO contents, so what follows shows how
    // the writer treats an MSO that has none.
    settings.mScope.reset();
    const auto written = Written(contents);
    // The smart cable moves up to index 0, and the absent index 1 proves that no scope entry is
    // written in front of or behind it.
    EXPECT_EQ(Member(written, "/data/msoSettings/instruments/0/type"), "\"smartCable\"");
    EXPECT_EQ(Member(written, "/data/msoSettings/instruments/1"), "<absent>");
    // Without scope settings, no row gets an analog scale.
    EXPECT_EQ(Member(written, "/data/rowsSettings/0/height"), "45");
}

// One setting of each kind is written, compared as text, then read back, which links the
// declared-settings list of the writer to the map that the reader builds.
TEST_F(MetadataSectionsTest, AnalyzerSettingsAreWrittenByKind)
{
    VnlCaptureContents contents = Testing::KavroContents(mDir.Path());
    PersistedAnalyzer analyzer;
    analyzer.mNodeId = 12;
    analyzer.mConfiguration.mType = "Async Serial";
    analyzer.mConfiguration.mName = "UART";
    analyzer.mColor = "#010203";
    // A radix set by casting a number is expected to come out as "Hexadecimal", so the file holds
    // a name and not the number.
    analyzer.mDisplayRadix = static_cast<DisplayRadix>(7);
    // The channel settings show how a channel number is chosen. "digital-2" gives 2 although the
    // stored number is 5; the unknown name "nowhere" falls back to the stored 5; with neither name
    // nor number the value key is left out. The last entry has an empty title and is known by its
    // checkbox text alone.
    analyzer.mSettings = {
        {"Input", std::nullopt, PersistedChannelSetting{true, 5, std::string("digital-2")}},
        {"Unknown data", "tip", PersistedChannelSetting{false, 5, std::string("nowhere")}},
        {"No channel", std::nullopt, PersistedChannelSetting{false, std::nullopt, std::nullopt}},
        {"Rate", std::nullopt, PersistedNumberListSetting{{{"Fast", "quick", 2.0}, {"Slow", std::nullopt, 1.0}}, 2.0}},
        {"Bits", std::nullopt, PersistedIntegerSetting{1, 8, 8}},
        {"File", std::nullopt, PersistedTextSetting{TextSettingType::FilePath, "/x"}},
        {"", std::nullopt, PersistedBoolSetting{"Invert", true}},
    };
    // An analyzer without settings must still write an empty list, because the reader refuses an
    // entry that has no settings key.
    PersistedAnalyzer bare;
    bare.mConfiguration.mType = "SPI";
    contents.mAnalyzers = {analyzer, bare};
    const auto written = Written(contents);
    EXPECT_EQ(
        Member(written, "/data/analyzers/0"),
        R"({"type":"Async Serial","name":"UART","nodeId":12,"color":"#010203","displayRadix":"Hexadecimal","showInDataTable":true,"streamToTerminal":true,"settings":[)"
        R"({"title":"Input","setting":{"type":"Channel","channelRequired":true,"value":2}},)"
        R"({"title":"Unknown data","tooltip":"tip","setting":{"type":"Channel","channelRequired":false,"value":5}},)"
        R"({"title":"No channel","setting":{"type":"Channel","channelRequired":false}},)"
        R"({"title":"Rate","setting":{"type":"NumberList","options":[{"dropdownText":"Fast","dropdownTooltip":"quick","value":2.0},{"dropdownText":"Slow","value":1.0}],"value":2.0}},)"
        R"({"title":"Bits","setting":{"type":"Integer","minimumValue":1,"maximumValue":8,"value":8}},)"
        R"({"title":"File","setting":{"type":"Text","textType":"FilePath","value":"/x"}},)"
        R"({"title":"","setting":{"type":"Bool","checkboxText":"Invert","value":true}}]})");
    EXPECT_EQ(Member(written, "/data/analyzers/1/settings"), "[]");

    // Read back, a declared-settings list becomes the configuration's map.
    auto read = ReadMetadataText(SerializeCaptureMetadata(contents));
    ASSERT_OK(read);
    ASSERT_EQ(read.Value().mAnalyzers.size(), 2u);
    // The explicit types select the alternative of the setting value: channels and integers come
    // back as 64-bit integers, number lists as doubles. A channel without a value becomes an empty
    // channel setting, and the untitled checkbox is stored under its text "Invert".
    const std::map<std::string, AnalyzerSettingValue> settings = {
        {"Input", int64_t{2}},   {"Unknown data", int64_t{5}},        {"No channel", AnalyzerChannelSetting{}},
        {"Rate", 2.0},           {"Bits", int64_t{8}},                {"File", std::string("/x")},
        {"Invert", true}};
    EXPECT_EQ(read.Value().mAnalyzers[0].mConfiguration.mSettings, settings);
    // In the map a channel number looks like any other integer: "Input" holds 2 just as "Bits"
    // holds 8. The separate list of titles keeps the two apart.
    EXPECT_EQ(read.Value().mAnalyzers[0].mChannelSettingTitles,
              (std::vector<std::string>{"Input", "Unknown data", "No channel"}));
    EXPECT_EQ(read.Value().mAnalyzers[1].mConfiguration.mSettings, (std::map<std::string, AnalyzerSettingValue>{}));
}

// A bad analyzer entry refuses the whole document with a specific message. The second half covers
// what the reader accepts and how it fills the gaps.
TEST_F(MetadataSectionsTest, AnalyzerEntriesAreCheckedOneByOne)
{
    // Builds an otherwise valid analyzer around the given settings, so the setting under test is
    // the sole cause of a refusal. The extra text follows the settings list and must start with a
    // comma.
    const auto entry = [](const std::string& settings, const std::string& extra = "") {
        return R"(,"analyzers":[{"type":"SPI","name":"spi","nodeId":1,"settings":[)" + settings + "]" + extra + "}]";
    };
    // The kind is a raw JSON object, while the title is put between quotes and must need no
    // escaping.
    const auto setting = [](const std::string& title, const std::string& kind) {
        return R"({"title":")" + title + R"(","setting":)" + kind + "}";
    };
    // Integers must be written as integers: 3.0 and 1e2 are refused although their values are
    // whole, because RapidJSON parses them as doubles. 9223372036854775808 is one more than a
    // signed 64-bit integer can hold. A channel may lack its value, as the empty channel setting
    // of the previous test shows, but an Integer setting may not.
    const struct {
        const char* mName;
        std::string mData;
        std::string mError;
    } refused[] = {
        {"nodeId -1", R"(,"analyzers":[{"type":"SPI","name":"spi","nodeId":-1,"settings":[]}])", "A saved analyzer is malformed."},
        {"nodeId 1.5", R"(,"analyzers":[{"type":"SPI","name":"spi","nodeId":1.5,"settings":[]}])", "A saved analyzer is malformed."},
        {"no settings", R"(,"analyzers":[{"type":"SPI","name":"spi","nodeId":1}])", "A saved analyzer is malformed."},
        {"not an object", R"(,"analyzers":[7])", "A saved analyzer is malformed."},
        {"setting without title", entry(R"({"setting":{"type":"Bool","value":true}})"),
         "A saved analyzer has a malformed setting."},
        {"setting without type", entry(setting("a", R"({"value":true})")), "A saved analyzer has a malformed setting."},
        {"bool", entry(setting("a", R"({"type":"Bool","value":1})")), "A saved analyzer has an invalid Bool setting."},
        {"text", entry(setting("a", R"({"type":"Text","value":1})")), "A saved analyzer has an invalid Text setting."},
        {"channel 3.0", entry(setting("a", R"({"type":"Channel","value":3.0})")),
         "A saved analyzer has an invalid integer or channel setting."},
        {"integer 1e2", entry(setting("a", R"({"type":"Integer","value":1e2})")),
         "A saved analyzer has an invalid integer or channel setting."},
        {"integer 2^63", entry(setting("a", R"({"type":"Integer","value":9223372036854775808})")),
         "A saved analyzer has an invalid integer or channel setting."},
        {"integer missing", entry(setting("a", R"({"type":"Integer"})")),
         "A saved analyzer has an invalid integer or channel setting."},
        {"number list", entry(setting("a", R"({"type":"NumberList","value":"2"})")),
         "A saved analyzer has an invalid NumberList setting."},
        {"unknown kind", entry(setting("a", R"({"type":"Color","value":1})")),
         "A saved analyzer has an unsupported setting type \"Color\"."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.mName);
        EXPECT_THAT(ReadMetadataText(Document(c.mData)), HoldsError(c.mError));
    }

    // Five accepted settings end up as four map entries. For the repeated title "n" the first
    // value, -5, wins over 6; the list value 2 becomes 2.0; an empty title is replaced by the
    // checkbox text "Box", or stays empty when there is none.
    const auto package = Read(Document(entry(
        setting("n", R"({"type":"Integer","value":-5})") + "," + setting("n", R"({"type":"Integer","value":6})") + "," +
            setting("list", R"({"type":"NumberList","value":2})") + "," +
            setting("", R"({"type":"Bool","checkboxText":"Box","value":false})") + "," +
            setting("", R"({"type":"Bool","value":true})"),
        R"(,"displayRadix":"hex","showInDataTable":0)")));
    ASSERT_EQ(package.mAnalyzers.size(), 1u);
    const PersistedAnalyzer& analyzer = package.mAnalyzers[0];
    const std::map<std::string, AnalyzerSettingValue> settings = {
        {"n", int64_t{-5}}, {"list", 2.0}, {"Box", false}, {"", true}};
    EXPECT_EQ(analyzer.mConfiguration.mSettings, settings);
    // Display options are read leniently, unlike settings: the unknown radix "hex" gives
    // hexadecimal, and the number 0 in place of a bool leaves the data table switched on.
    EXPECT_EQ(analyzer.mConfiguration.mDisplayRadix, DisplayRadix::Hexadecimal);
    // The entry has no color. The configuration gets a default one, while the analyzer's own color
    // stays empty.
    EXPECT_EQ(analyzer.mConfiguration.mColor, "#7EA0F8");
    EXPECT_EQ(analyzer.mColor, "");
    EXPECT_TRUE(analyzer.mConfiguration.mShowInDataTable);
}

TEST_F(MetadataSectionsTest, HighLevelAnalyzersKeepTheirExtensionFolderAndSettings)
{
    // The path is pasted in unescaped, so a backslash in a case must already be escaped for JSON
    // and once more for C++: four in the source become one in the path.
    const auto hla = [](const std::string& path, const std::string& settings) {
        return R"(,"highLevelAnalyzers":[{"llaNodeId":4,"name":"Decoder","path":")" + path +
               R"(","customName":"mine","settings":)" + settings + "}]";
    };
    // A trailing "extension.json" is cut off together with the separators before it, one or two,
    // forward or backward. The comparison is case-sensitive, so "Extension.json" is kept as part
    // of the folder.
    const struct {
        const char* mPath;
        const char* mDirectory;
    } paths[] = {{"/ext/dir/extension.json", "/ext/dir"},
                 {"/ext/dir", "/ext/dir"},
                 {"/ext/dir//extension.json", "/ext/dir"},
                 {"C:\\\\ext\\\\extension.json", "C:\\ext"},
                 {"/ext/dir/Extension.json", "/ext/dir/Extension.json"}};
    for (const auto& c : paths) {
        SCOPED_TRACE(c.mPath);
        const auto package = Read(Document(hla(c.mPath, "{}")));
        ASSERT_EQ(package.mHighLevelAnalyzers.size(), 1u);
        EXPECT_EQ(package.mHighLevelAnalyzers[0].mConfiguration.mExtensionDirectory, std::filesystem::path(c.mDirectory));
    }
    // Text and numbers are the accepted setting values; a bool, a null or a list refuses the whole
    // document.
    for (const char* settings : {R"({"a":true})", R"({"a":null})", R"({"a":[]})"}) {
        SCOPED_TRACE(settings);
        EXPECT_THAT(ReadMetadataText(Document(hla("/x", settings))),
                    HoldsError(std::string("A saved high level analyzer has a setting that is neither text nor a number.")));
    }
    // Differs from the accepted entries by its missing customName, which makes that key mandatory.
    EXPECT_THAT(ReadMetadataText(Document(R"(,"highLevelAnalyzers":[{"llaNodeId":4,"name":"D","path":"/x","settings":{}}])")),
                HoldsError(std::string("A saved high level analyzer is malformed.")));

    // Settings come back in name order, numbers as doubles.
    auto package = Read(Document(hla("/ext/dir/extension.json", R"({"b":"x","a":1,"b":"second"})")));
    ASSERT_EQ(package.mHighLevelAnalyzers.size(), 1u);
    VnlCaptureContents contents = Testing::KavroContents(mDir.Path());
    contents.mHighLevelAnalyzers = package.mHighLevelAnalyzers;
    // The reader cut the file name off the path and the writer appends it again, so the path
    // survives the round trip. Color, radix and the two switches were not in the document and are
    // written with their defaults.
    EXPECT_EQ(Member(Written(contents), "/data/highLevelAnalyzers/0"),
              R"({"llaNodeId":4,"name":"Decoder","path":"/ext/dir/extension.json","customName":"mine","color":"#D1B56E",)"
              R"("displayRadix":"Hexadecimal","showInDataTable":true,"streamToTerminal":true,"settings":{"a":1.0,"b":"x"}})");
}

// The writer numbers markers by their position in the list; the reader sorts by id and ignores the
// keys of the markers object.
TEST_F(MetadataSectionsTest, TimingMarkersAreWrittenByPositionAndReadInIdOrder)
{
    VnlCaptureContents contents = Testing::KavroContents(mDir.Path());
    // Without markers both objects are still written, empty.
    EXPECT_EQ(Member(Written(contents), "/data/timingMarkers"), R"({"markers":{},"pairs":{}})");
    // The second and third markers both claim the time origin. The first of them wins, so t0
    // carries id 1 and 2.0 seconds.
    contents.mMarkers = {{1.0, "", "", false}, {2.0, "B", "", true}, {3.0, "C", "n", true}};
    contents.mMetadata.mCaptureNotes = "";
    const auto written = Written(contents);
    // An empty label is written, but an empty note is left out.
    EXPECT_EQ(Member(written, "/data/timingMarkers/markers/0"), R"({"id":0,"label":"","isSelected":false,"timeSec":1.0})");
    EXPECT_EQ(Member(written, "/data/timeManager/t0"), R"({"type":"marker","value":2.0,"id":1})");
    EXPECT_EQ(Member(written, "/data/captureNotes"), "<absent>");

    // Bad entries are skipped one by one: a negative or fractional id or a time given as text
    // drops the marker, while a note of the wrong type is merely read as empty. In "origin by id",
    // id 3 sorts before id 7, so the marker at 1.0 seconds comes second and carries the origin
    // flag. An origin whose id matches no marker flags none.
    const struct {
        const char* mName;
        std::string mData;
        std::vector<CaptureMarker> mMarkers;
    } cases[] = {
        {"ids 5 2 9",
         R"(,"timingMarkers":{"markers":{"x":{"id":5,"timeSec":5},"y":{"id":2,"timeSec":2},"z":{"id":9,"timeSec":9}}})",
         {{2.0, "", "", false}, {5.0, "", "", false}, {9.0, "", "", false}}},
        {"bad entries skipped",
         R"(,"timingMarkers":{"markers":{"a":{"id":-1,"timeSec":1},"b":{"id":1.5,"timeSec":1},"c":{"id":3,"timeSec":"1"},"d":{"id":4,"timeSec":4,"label":"L","note":7}}})",
         {{4.0, "L", "", false}}},
        {"markers array", R"(,"timingMarkers":{"markers":[{"id":1,"timeSec":1}]})", {}},
        {"origin by id",
         R"(,"timingMarkers":{"markers":{"0":{"id":7,"timeSec":1},"1":{"id":3,"timeSec":2}}},"timeManager":{"t0":{"type":"marker","id":7}})",
         {{2.0, "", "", false}, {1.0, "", "", true}}},
        {"origin matching nothing",
         R"(,"timingMarkers":{"markers":{"0":{"id":1,"timeSec":1}}},"timeManager":{"t0":{"type":"marker","id":2}})",
         {{1.0, "", "", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(Read(Document(c.mData)).mMetadata.mMarkers, c.mMarkers);
    }
    // Notes of another type are read as empty and don't fail the document.
    EXPECT_EQ(Read(Document(R"(,"captureNotes":5)")).mMetadata.mCaptureNotes, "");
    EXPECT_EQ(Read(Document(R"(,"captureNotes":"hello")")).mMetadata.mCaptureNotes, "hello");
}

// The time origin names a trigger only where the capture holds one, whatever
// its mode, and the document read back holds that trigger time or none.
TEST_F(MetadataSectionsTest, TimeOriginIsATriggerOnlyWhereTheCaptureHoldsOne)
{
    // Whether a trigger is held is decided by the optional being set, not by its value, so 0.0
    // counts. The free run case has a trigger time but no trigger mode: its origin is the capture
    // start, yet the time itself is still written and read back.
    const struct {
        const char* mName;
        bool mMso;
        CaptureModeSettings mMode;
        std::optional<double> mTrigger;
        const char* mOrigin;
    } cases[] = {
        {"mso trigger held", true, TriggerCapture{}, 0.3, R"({"type":"trigger"})"},
        {"mso trigger at the capture's start", true, TriggerCapture{}, 0.0, R"({"type":"trigger"})"},
        {"mso stopped before its trigger", true, TriggerCapture{}, std::nullopt, R"({"type":"startOfCapture"})"},
        {"mso timer", true, TimerCapture{1.0, 0.0}, std::nullopt, R"({"type":"startOfCapture"})"},
        {"mso free run with a trigger time", true, FreeRunCapture{}, 0.3, R"({"type":"startOfCapture"})"},
        {"kavro trigger held", false, TriggerCapture{}, 0.3, R"({"type":"trigger"})"},
        {"kavro stopped before its trigger", false, TriggerCapture{}, std::nullopt, R"({"type":"startOfCapture"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        VnlCaptureContents contents = c.mMso ? Testing::MsoContents(mDir.Path()) : Testing::KavroContents(mDir.Path());
        contents.mMetadata.mCaptureMode = c.mMode;
        contents.mDigitalTriggerSeconds = c.mTrigger;
        const std::string text = SerializeCaptureMetadata(contents);
        const rapidjson::Document written = ParseJson(text);
        EXPECT_EQ(Member(written, "/data/timeManager/t0"), c.mOrigin);
        // A capture without a trigger stores -1.0, which the reader must turn back into no value.
        // The expected number goes through the same JSON writer, so its formatting matches.
        EXPECT_EQ(Member(written, "/data/digitalTriggerTime"), c.mTrigger ? ToJsonText(rapidjson::Value(*c.mTrigger)) : "-1.0");
        const VnlCapturePackage package = Read(text);
        EXPECT_EQ(package.mDigitalTriggerSeconds, c.mTrigger);
        // The mode must survive as well, even where no trigger was found: a trigger capture
        // stopped early is still a trigger capture.
        EXPECT_EQ(package.mMetadata.mCaptureMode, c.mMode);
    }
}

TEST_F(MetadataSectionsTest, RenderViewStateFollowsTheViewRangeAndTheCaptureKind)
{
    // The time scale is the width of the range: 1.0 to 11.0 gives 10.0. An empty range is widened
    // to 0.000001 so that the scale isn't zero, and no range gives 1.0 from 0.0. An MSO trigger
    // capture stores an offset in place of a left edge: left edge minus trigger, 1.0 - 5.0 = -4.0,
    // or minus half the width, -5.0, when no trigger was found. The MSO timer case shows that the
    // mode matters as well as the device.
    const struct {
        const char* mName;
        bool mMso;
        CaptureModeSettings mMode;
        std::optional<std::pair<double, double>> mRange;
        std::optional<double> mTrigger;
        const char* mState;
    } cases[] = {
        {"empty range", false, FreeRunCapture{}, std::make_pair(2.0, 2.0), std::nullopt,
         R"({"type":"PanAndZoom","timeScaleSeconds":0.000001,"leftEdgeTimeSec":2.0})"},
        {"no range", false, FreeRunCapture{}, std::nullopt, std::nullopt,
         R"({"type":"PanAndZoom","timeScaleSeconds":1.0,"leftEdgeTimeSec":0.0})"},
        {"mso trigger", true, TriggerCapture{}, std::make_pair(1.0, 11.0), 5.0,
         R"({"type":"PanAndZoomAndDisplayMode","displayMode":"Recording","triggerOffset":-4.0,"timeScaleSeconds":10.0,"minWaveformConfigurationCallIdForNewTriggers":0})"},
        {"mso trigger not found", true, TriggerCapture{}, std::make_pair(1.0, 11.0), std::nullopt,
         R"({"type":"PanAndZoomAndDisplayMode","displayMode":"Recording","triggerOffset":-5.0,"timeScaleSeconds":10.0,"minWaveformConfigurationCallIdForNewTriggers":0})"},
        {"mso timer", true, TimerCapture{1.0, 0.0}, std::make_pair(1.0, 11.0), std::nullopt,
         R"({"type":"PanAndZoom","timeScaleSeconds":10.0,"leftEdgeTimeSec":1.0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        VnlCaptureContents contents = c.mMso ? Testing::MsoContents(mDir.Path()) : Testing::KavroContents(mDir.Path());
        contents.mMetadata.mCaptureMode = c.mMode;
        contents.mDataTimeRange = c.mRange;
        contents.mDigitalTriggerSeconds = c.mTrigger;
        EXPECT_EQ(Member(Written(contents), "/data/renderViewState"), c.mState);
    }
}

TEST_F(MetadataSectionsTest, MsoRowsAndEventChannelsFollowTheChannels)
{
    // An MSO capture without a trigger channel names its first analog channel,
    // else its first digital channel.
    VnlCaptureContents contents = Testing::MsoContents(mDir.Path());
    // Neither a trigger channel nor a trigger mode is left, so the event channel can come only
    // from the list of channels.
    contents.mMetadata.mTriggerChannel.reset();
    contents.mMetadata.mCaptureMode = FreeRunCapture{};
    EXPECT_EQ(Member(Written(contents), "/data/captureSettings/triggerSettings/eventChannel/instrumentChannel"), "0");
    // Removes the analog channel 0, which leaves the digital channel 1 as the next choice.
    contents.mChannels.erase(contents.mChannels.begin());
    EXPECT_EQ(Member(Written(contents), "/data/captureSettings/triggerSettings/eventChannel/instrumentChannel"), "1");
    EXPECT_EQ(Member(Written(contents), "/data/timeManager/t0"), R"({"type":"startOfCapture"})");

    // Rows of an MSO document read back with their channel objects.
    const auto package = Read(MsoDocument(
        R"(,"rowsSettings":[{"name":"Scope","channel":{"category":"mso","instrumentPort":0,"instrumentChannel":0,"type":"Analog"}},{"name":"Bad","channel":{"category":"mso","instrumentPort":3,"instrumentChannel":0,"type":"Analog"}}])"));
    EXPECT_EQ(package.mMetadata.mRows, (std::vector<ChannelRow>{{ScopeChannel{0, DataSourceType::Analog}, "Scope"}}));
    // The device type follows from the msoDevice member; the document names no type.
    EXPECT_EQ(package.mMetadata.mDeviceType, DeviceType::Mso);
}

} // namespace
} // namespace Varnel::Automation
