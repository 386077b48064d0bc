#include "hla_node/hla_setting_descriptors.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Varnel::Testing::CaptureFailure;
using Varnel::Testing::Failure;
using Varnel::Testing::ReadJson;
using Varnel::Testing::VarnelError;
using Varnel::Testing::WriteJson;

TEST(HlaSettingDescriptorsTest, WritesEachKindWithItsTagFirst) {
    struct Case {
        const char* name;
        HlaSettingInfo info;
        const char* json;
    };
    const std::vector<Case> cases = {
        {"string", HlaStringSetting{}, R"({"type":"string"})"},
        {"number without bounds", HlaNumberSetting{}, R"({"type":"number"})"},
        {"number with maximum only", HlaNumberSetting{std::nullopt, 5.5},
         R"({"type":"number","maximum":5.5})"},
        {"number with both", HlaNumberSetting{-1.0, 2.0},
         R"({"type":"number","minimum":-1.0,"maximum":2.0})"},
        {"choices", HlaChoicesSetting{{"b", "a"}}, R"({"type":"choices","choices":["b","a"]})"},
        {"no choices", HlaChoicesSetting{}, R"({"type":"choices","choices":[]})"},
    };
    for (auto entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(WriteJson(entry.info), entry.json);
        HlaSettingInfo back = HlaStringSetting{};
        if (entry.info.index() == 0) {
            back = HlaChoicesSetting{{"stale"}};
        }
        ReadJson(back, entry.json);
        ASSERT_EQ(back.index(), entry.info.index());
        if (auto* number = std::get_if<HlaNumberSetting>(&back)) {
            const auto& expected = std::get<HlaNumberSetting>(entry.info);
            EXPECT_EQ(number->minimum, expected.minimum);
            EXPECT_EQ(number->maximum, expected.maximum);
        }
        if (auto* choices = std::get_if<HlaChoicesSetting>(&back)) {
            EXPECT_EQ(choices->choices, std::get<HlaChoicesSetting>(entry.info).choices);
        }
    }
}

TEST(HlaSettingDescriptorsTest, ReadsTolerantFormsOfTheKinds) {
    HlaSettingInfo info;
    ReadJson(info, R"({"type":"number","minimum":null,"maximum":3})");
    ASSERT_EQ(info.index(), 1u);
    EXPECT_FALSE(std::get<HlaNumberSetting>(info).minimum.has_value());
    EXPECT_EQ(std::get<HlaNumberSetting>(info).maximum, 3.0);

    // Members of other kinds are ignored.
    ReadJson(info, R"({"type":"string","choices":["x"],"minimum":1})");
    EXPECT_EQ(info.index(), 0u);
}

TEST(HlaSettingDescriptorsTest, RefusesBadSettingObjects) {
    struct Case {
        const char* json;
        const char* error;
    };
    const std::vector<Case> cases = {
        {R"({"type":"Number"})", "all variant options failed to parse"},
        {R"({"type":"boolean"})", "all variant options failed to parse"},
        {R"("string")", "all variant options failed to parse"},
        {R"({"type":"choices"})", "json value is not an array"},
        {R"({"type":"choices","choices":{}})", "json value is not an array"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.json);
        HlaSettingInfo info;
        EXPECT_EQ(CaptureFailure([&] { ReadJson(info, entry.json); }), VarnelError(entry.error));
    }
    // A missing or non-string tag fails as a string, not as the variant.
    for (const char* json : {R"({})", R"({"type":1})", R"({"type":"number","minimum":"1"})",
                             R"({"type":"choices","choices":[1]})"}) {
        SCOPED_TRACE(json);
        HlaSettingInfo info;
        const Failure failure = CaptureFailure([&] { ReadJson(info, json); });
        EXPECT_NE(failure.mKind, Failure::Kind::None);
        EXPECT_EQ(failure.mText.find("variant options"), std::string::npos) << failure.mText;
    }
}

TEST(HlaSettingDescriptorsTest, AlternativeTransferChecksItsOwnTag) {
    HlaNumberSetting number;
    EXPECT_EQ(CaptureFailure([&] { ReadJson(number, R"({"type":"string"})"); }),
              VarnelError("serialization: incorrect variant id. expected: number, actual: string"));
}

TEST(HlaSettingDescriptorsTest, CapabilitiesAndConfigurationRoundTrip) {
    HlaAnalyzerCapabilities capabilities;
    capabilities.availableSettings["Delay"] =
        HlaSettingDescriptor{"Delay", "Delay (s)", HlaNumberSetting{0.0, std::nullopt}};
    EXPECT_EQ(WriteJson(capabilities),
              R"j({"availableSettings":{"Delay":{"name":"Delay","label":"Delay (s)",)j"
              R"j("info":{"type":"number","minimum":0.0}}}})j");

    HlaAnalyzerCapabilities back;
    back.availableSettings["stale"] = {};
    ReadJson(back, R"({"availableSettings":{"k":{"name":"a","label":"A","info":{"type":"string"}},)"
                   R"("k":{"name":"b","label":"B","info":{"type":"string"}}}})");
    ASSERT_EQ(back.availableSettings.size(), 1u);
    EXPECT_EQ(back.availableSettings.at("k").name, "b");

    ReadJson(back, R"({"availableSettings":{}})");
    EXPECT_TRUE(back.availableSettings.empty());

    // The stored name is the one written, not the key.
    HlaAnalyzerConfiguration configuration;
    configuration.resultTypes["word"] = HlaResultType{"other", "{{data.text}}"};
    HlaAnalyzerConfiguration read;
    ReadJson(read, WriteJson(configuration));
    ASSERT_EQ(read.resultTypes.count("word"), 1u);
    EXPECT_EQ(read.resultTypes.at("word").name, "other");
    EXPECT_EQ(read.resultTypes.at("word").format, "{{data.text}}");
}

TEST(HlaSettingDescriptorsTest, RefusesBadRecords) {
    struct Case {
        const char* json;
        const char* error;
        bool capabilities;
    };
    const std::vector<Case> cases = {
        {R"({})", "json value is not a map", true},
        {R"({"availableSettings":[]})", "json value is not a map", true},
        {R"({"resultTypes":1})", "json value is not a map", false},
        {R"({"availableSettings":{"a":{"name":"a","label":"A"}}})",
         "all variant options failed to parse", true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.json);
        if (entry.capabilities) {
            HlaAnalyzerCapabilities value;
            EXPECT_EQ(CaptureFailure([&] { ReadJson(value, entry.json); }),
                      VarnelError(entry.error));
        } else {
            HlaAnalyzerConfiguration value;
            EXPECT_EQ(CaptureFailure([&] { ReadJson(value, entry.json); }),
                      VarnelError(entry.error));
        }
    }
    HlaResultType type;
    EXPECT_NE(CaptureFailure([&] { ReadJson(type, R"({"name":"a"})"); }).mKind,
              Failure::Kind::None);
    HlaSettingDescriptor descriptor;
    EXPECT_NE(CaptureFailure([&] {
                  ReadJson(descriptor, R"({"name":"a","info":{"type":"string"}})");
              }).mKind,
              Failure::Kind::None);
}

} // namespace
} // namespace Varnel::Graph
