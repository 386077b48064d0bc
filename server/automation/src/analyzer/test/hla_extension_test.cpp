/*
 * Checks the two steps that come before a high level analyzer is used: finding its entry point in
 * an extension's manifest, and validating the settings given for it. The manifest tests write
 * "extension.json" into a temporary directory and compare the complete error text, which contains
 * the file's path. The validation tests need no files: they start from one valid set of values,
 * change it, and compare the combined message. Both functions return their problems as values,
 * which the tests read from the result.
 */
#include "automation_analyzer/hla_extension.h"

#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace Varnel::Automation {
namespace {

class HlaExtensionTest : public ::testing::Test {
protected:
    // Writes the bytes unchanged, which the byte order mark case needs. Opening truncates the
    // file, so a shorter manifest leaves nothing of the previous one, and the temporary stream is
    // closed at the end of the statement, before the manifest is read.
    void WriteManifest(const std::string& bytes) {
        std::ofstream(mDir.Path() / "extension.json", std::ios::binary) << bytes;
    }
    // Gives the path in the form in which the error messages quote it.
    std::string File() const { return (mDir.Path() / "extension.json").string(); }

    Varnel::Testing::TempDir mDir;
};

TEST_F(HlaExtensionTest, FindsTheEntryPointOfANamedAnalyzer) {
    WriteManifest(R"({"name": "pack", "extensions": {
        "Other": {"type": "MeasurementExtension", "entryPoint": "m.M"},
        "Words": {"type": "HighLevelAnalyzer", "entryPoint": "words.Words", "extra": 1},
        "Empty": {"type": "HighLevelAnalyzer", "entryPoint": ""}},
        "extensions": {"Late": {"type": "HighLevelAnalyzer", "entryPoint": "late.Late"}}})");
    auto words = ReadHlaExtension(mDir.Path(), "Words");
    EXPECT_EQ(words.mError, "");
    EXPECT_EQ(words.mEntryPoint, "words.Words");
    // An empty entry point is accepted as it stands. Success therefore has to be read from mError,
    // because mEntryPoint is "" here as well as after an error.
    auto empty = ReadHlaExtension(mDir.Path(), "Empty");
    EXPECT_EQ(empty.mError, "");
    EXPECT_EQ(empty.mEntryPoint, "");
    // Only the first "extensions" member is searched.
    EXPECT_EQ(ReadHlaExtension(mDir.Path(), "Late").mError,
              "\"" + File() + "\" has no extension called \"Late\".");
}

TEST_F(HlaExtensionTest, ReportsEveryManifestFault) {
    const std::string notJson = "\"" + File() + "\" is not valid JSON.";
    const std::string noList = "\"" + File() + "\" lists no extensions.";
    const std::string noWords = "\"" + File() + "\" has no extension called \"Words\".";
    const std::string notHla = "\"" + File() + "\" does not describe \"Words\" as a high level analyzer.";
    struct Case {
        std::string manifest;
        std::string error;
    };
    // The cases go from the outside in: the document, the "extensions" object, the named member,
    // then its fields. An array as the root counts as invalid JSON, a member that is no object
    // counts as absent, and a missing or non-text entry point gives the same error as a wrong
    // type. Names and types are compared with their case.
    const std::vector<Case> cases = {
        {"", notJson},
        {"[]", notJson},
        {"{\"extensions\": {}} // note", notJson},
        {"{\"extensions\": {},}", notJson},
        {"\xEF\xBB\xBF{\"extensions\": {}}", notJson},
        {"{}", noList},
        {"{\"extensions\": []}", noList},
        {"{\"extensions\": {\"words\": {}}}", noWords},
        {"{\"extensions\": {\"Words\": 3}}", noWords},
        {R"({"extensions": {"Words": {"type": "highLevelAnalyzer", "entryPoint": "a.B"}}})", notHla},
        {R"({"extensions": {"Words": {"type": 1, "entryPoint": "a.B"}}})", notHla},
        {R"({"extensions": {"Words": {"entryPoint": "a.B"}}})", notHla},
        {R"({"extensions": {"Words": {"type": "HighLevelAnalyzer"}}})", notHla},
        {R"({"extensions": {"Words": {"type": "HighLevelAnalyzer", "entryPoint": 2}}})", notHla},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.manifest);
        WriteManifest(entry.manifest);
        auto read = ReadHlaExtension(mDir.Path(), "Words");
        EXPECT_EQ(read.mError, entry.error);
        EXPECT_EQ(read.mEntryPoint, "");
    }
}

TEST_F(HlaExtensionTest, ReportsAManifestThatCannotBeRead) {
    const std::string error = "Could not read \"" + File() + "\".";
    EXPECT_EQ(ReadHlaExtension(mDir.Path(), "Words").mError, error);
    // Now the name exists but is a directory, so a check for existence alone would not produce
    // this error.
    std::filesystem::create_directory(mDir.Path() / "extension.json");
    EXPECT_EQ(ReadHlaExtension(mDir.Path(), "Words").mError, error);
}

using Given = std::map<std::string, std::variant<std::string, double>>;

// Covers free text, a fixed choice, and numbers with both bounds or just one. The map has no
// defined order, so a message that lists several problems cannot take its order from here.
std::unordered_map<std::string, Graph::HlaSettingDescriptor> Descriptors() {
    using namespace Graph;
    return {
        {"text", {"text", "Text", HlaStringSetting{}}},
        {"mode", {"mode", "Mode", HlaChoicesSetting{{"fast", "exact"}}}},
        {"range", {"range", "Range", HlaNumberSetting{0.0, 10.0}}},
        {"upper", {"upper", "Upper", HlaNumberSetting{std::nullopt, 10.0}}},
        {"lower", {"lower", "Lower", HlaNumberSetting{1.5, std::nullopt}}},
    };
}

// Sits on the edges on purpose: "range" and "lower" equal their minimum, and "upper" is hugely
// negative because it has no minimum. Tests copy it and change single entries.
const Given kValid = {{"text", std::string("t")}, {"mode", std::string("exact")},
                      {"range", 0.0},             {"upper", -1e300},
                      {"lower", 1.5}};

TEST(HlaSettingsValidationTest, AcceptsValuesWithinTheirDeclarations) {
    // Both ends of [0, 10] belong to the range.
    for (double bound : {0.0, 10.0}) {
        Given given = kValid;
        given["range"] = bound;
        auto result = ValidateHlaSettings(Descriptors(), given);
        ASSERT_TRUE(result.HasValue()) << result.Error().mMessage;
        EXPECT_EQ(result.Value().size(), 5u);
        EXPECT_EQ(std::get<double>(result.Value().at("range")), bound);
        EXPECT_EQ(std::get<std::string>(result.Value().at("mode")), "exact");
    }
    // With nothing declared and nothing given, the result is an empty set of values and no error.
    auto none = ValidateHlaSettings({}, {});
    ASSERT_TRUE(none.HasValue());
    EXPECT_TRUE(none.Value().empty());
}

TEST(HlaSettingsValidationTest, RefusesEachBadValue) {
    // Comparisons with NaN are false, so a test for "below minimum or above maximum" alone would
    // let it through. It needs a check of its own.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::variant<std::string, double> value;
        std::string message;
    };
    // The kind of value is checked before its limits: minus infinity is reported as no valid
    // number although it is also below 0, and the text "5" is not converted. A missing bound is
    // printed as -inf or +inf.
    const std::vector<Case> cases = {
        {"range", -0.5, "\"range\" must be in the range [0, 10]"},
        {"range", 10.5, "\"range\" must be in the range [0, 10]"},
        {"upper", 11.0, "\"upper\" must be in the range [-inf, 10]"},
        {"lower", 1.0, "\"lower\" must be in the range [1.5, +inf]"},
        {"range", nan, "\"range\" must be a valid number."},
        {"range", -inf, "\"range\" must be a valid number."},
        {"range", std::string("5"), "\"range\" must be a valid number."},
        {"mode", std::string("Fast"), "\"mode\" must be one of: fast, exact"},
        {"mode", 1.0, "\"mode\" must be a text value."},
        {"text", 1.0, "\"text\" must be a text value."},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.message);
        Given given = kValid;
        // One entry of a valid set is replaced, so the message must hold exactly one problem; a
        // second one would break the comparison.
        given[entry.name] = entry.value;
        auto result = ValidateHlaSettings(Descriptors(), given);
        ASSERT_FALSE(result.HasValue());
        EXPECT_EQ(result.Error().mType, AddAnalyzerError::kInvalidSetting);
        EXPECT_EQ(result.Error().mMessage, entry.message);
    }
}

// Given entries are reported in the order of their std::map, where "Alpha" sorts before "mode" and
// "mode" before "zeta". Declared settings without a value follow, so the erased "text" comes last.
// The lines are joined by newlines, with none at the end.
TEST(HlaSettingsValidationTest, CollectsEveryProblemInOrder) {
    Given given = kValid;
    given.erase("text");
    given["zeta"] = 1.0;
    given["Alpha"] = 1.0;
    given["mode"] = std::string("slow");
    auto result = ValidateHlaSettings(Descriptors(), given);
    ASSERT_FALSE(result.HasValue());
    EXPECT_EQ(result.Error().mMessage,
              "The high level analyzer has no setting called \"Alpha\".\n"
              "\"mode\" must be one of: fast, exact\n"
              "The high level analyzer has no setting called \"zeta\".\n"
              "An entry for text is required");
}

} // namespace
} // namespace Varnel::Automation
