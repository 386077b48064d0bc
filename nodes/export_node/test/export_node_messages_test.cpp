/*
 * Pins the JSON form of the export node's action and state records, using a default action's text
 * as the common starting point. The tests compare records with their expected text, then edit
 * single members of that text to see which variations the reader takes and which it refuses. The
 * edits are plain string searches, so they depend on the exact spelling and spacing of the default
 * text. No node or graph runs here; only the converters are exercised.
 */
#include "export_node/export_node_messages.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using ExportActions::ExportData;
using Testing::CaptureFailure;
using Testing::Failure;
using Testing::ReadWithConverter;
using Testing::RuntimeError;
using Testing::WriteWithConverter;

// The text of a default-constructed ExportData. triggerId, maxTriggerId and graphInterval do not
// appear because they are unset; the full action below shows where they go once they hold a value.
constexpr const char* kNewAction =
    R"({"type":"Varnel::Graph::ExportActions::ExportData","format":"TextCsv","analogCsvFilepath":"",)"
    R"("digitalCsvFilepath":"","analogChannels":[],"digitalChannels":[],"waveformChannels":[],)"
    R"("digitalBinaryVersion":"GapSupport","exportIntersectionOfData":false,"analogDownsample":1,)"
    R"("useWallClockTime":false,"zeroTime":{"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0}})";

// kNewAction with `member` (text from the opening quote of the key) put in
// front of "zeroTime".
std::string ActionWith(const std::string& member)
{
    std::string text = kNewAction;
    // The added comma keeps the object valid, since another member follows. If the key were not
    // found, find would give npos and insert would throw std::out_of_range.
    text.insert(text.find(R"("zeroTime")"), member + ",");
    return text;
}

TEST(ExportNodeMessagesTest, NewRecordsAndAFullActionRoundTrip)
{
    ExportData fresh;
    Testing::ExpectConverterRoundTrip(fresh, kNewAction);

    // Each member gets a value other than its default, so one that is dropped or swapped shows up
    // in the text. The fractions (0.5, -1.25, 0.25) are exact in binary, so their decimal text is
    // exact too.
    ExportData action;
    action.mFormat = ExportFormat::Binary;
    action.mDigitalCsvFilepath = "d.csv";
    action.mAnalogChannels = {{DataId("analog-0"), {"a0.bin", "A0", 0.5, -1.25}}};
    action.mDigitalChannels = {{DataId("digital-3"), {"d3.bin", "D3"}}};
    action.mWaveformChannels = {{DataId("scope-1"), {"w1.bin", "W1"}}};
    action.mDigitalBinaryVersion = VarnelDigitalBinaryVersion::Initial;
    action.mTriggerId = 7;
    action.mMaxTriggerId = 9;
    action.mGraphInterval = GraphInterval{GraphTime(1000, 0.5), GraphTime(2000, 0.0)};
    action.mExportIntersectionOfData = true;
    action.mAnalogDownsample = 4;
    action.mUseWallClockTime = true;
    action.mZeroTime = GraphTime(1000, 0.25);
    Testing::ExpectConverterRoundTrip(
        action,
        R"({"type":"Varnel::Graph::ExportActions::ExportData","format":"Binary","analogCsvFilepath":"",)"
        R"("digitalCsvFilepath":"d.csv",)"
        R"("analogChannels":[{"dataId":{"value":"analog-0"},)"
        R"("description":{"binaryFilepath":"a0.bin","label":"A0","gain":0.5,"offset":-1.25}}],)"
        R"("digitalChannels":[{"dataId":{"value":"digital-3"},"description":{"binaryFilepath":"d3.bin","label":"D3"}}],)"
        R"("waveformChannels":[{"dataId":{"value":"scope-1"},"description":{"binaryFilepath":"w1.bin","label":"W1"}}],)"
        R"("digitalBinaryVersion":"Initial","triggerId":7,"maxTriggerId":9,)"
        R"("graphInterval":{"begin":{"unixTimeMilliseconds":1000,"fractionalMilliseconds":0.5},)"
        R"("end":{"unixTimeMilliseconds":2000,"fractionalMilliseconds":0.0}},)"
        R"("exportIntersectionOfData":true,"analogDownsample":4,"useWallClockTime":true,)"
        R"("zeroTime":{"unixTimeMilliseconds":1000,"fractionalMilliseconds":0.25}})");

    ExportNodeState state;
    state.mStatus = ExportStatus::Exporting;
    // A quarter is exact as a float as well, so it prints as 0.25 without stray digits.
    state.mExportProgress = 0.25F;
    state.mErrorMessage = "Failed while trying to open file";
    Testing::ExpectConverterRoundTrip(state, R"({"type":"Varnel::Graph::ExportNodeState","status":"Exporting",)"
                                             R"("exportProgress":0.25,"errorMessage":"Failed while trying to open file"})");
}

TEST(ExportNodeMessagesTest, ReadingAcceptsAliasesNullsAndExtraMembers)
{
    std::string text = kNewAction;
    // 10 is the length of "GapSupport". "Current" is accepted on reading only as another name for
    // that version: writing the record gives "GapSupport" again.
    text.replace(text.find("GapSupport"), 10, "Current");
    auto current = ReadWithConverter<ExportData>(text);
    EXPECT_EQ(current->mDigitalBinaryVersion, VarnelDigitalBinaryVersion::GapSupport);
    EXPECT_EQ(WriteWithConverter(*current), Testing::Canonical(kNewAction));

    // An explicit null reads the same as an absent key: the optional stays empty.
    auto nullTrigger = ReadWithConverter<ExportData>(ActionWith(R"("triggerId":null)"));
    EXPECT_FALSE(nullTrigger->mTriggerId.has_value());

    std::string extra = kNewAction;
    // 20 is the length of "digitalChannels":[] with its quotes. The new entry carries gain and
    // offset, which belong to analog descriptions; a digital one must ignore them and still read
    // its label.
    extra.replace(extra.find(R"("digitalChannels":[])"), 20,
                  R"("digitalChannels":[{"dataId":{"value":"d"},)"
                  R"("description":{"binaryFilepath":"","label":"x","gain":1.0,"offset":2.0}}])");
    auto withExtra = ReadWithConverter<ExportData>(extra);
    // Stops the test here on a wrong size, as the next line indexes the first element.
    ASSERT_EQ(withExtra->mDigitalChannels.size(), 1U);
    EXPECT_EQ(withExtra->mDigitalChannels[0].mDescription.mLabel, "x");
}

TEST(ExportNodeMessagesTest, ReadingRefusesBadMembers)
{
    // Changes the first match only, and `from` must occur in kNewAction, or replace throws
    // std::out_of_range while the table is being built.
    auto replaced = [](std::string from, std::string to) {
        std::string text = kNewAction;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* what;
        std::string text;
        // Empty when the case only requires some failure, whatever its text.
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unknown format", replaced(R"("TextCsv")", R"("Csv")"), "No such value"},
        {"unknown version", replaced(R"("GapSupport")", R"("gapsupport")"), "No such value"},
        {"list as object", replaced(R"("analogChannels":[])", R"("analogChannels":{})"),
         "json value is not an array"},
        {"analog channel without gain",
         replaced(R"("analogChannels":[])",
                  R"("analogChannels":[{"dataId":{"value":"a"},"description":{"binaryFilepath":"","label":"",)"
                  R"("offset":0.0}}])"),
         ""},
        {"negative trigger id", ActionWith(R"("triggerId":-1)"), ""},
        {"missing downsample", replaced(R"("analogDownsample":1,)", ""), ""},
        {"state type on an action", R"({"type":"Varnel::Graph::ExportNodeState"})",
         "serialization: incorrect type id. expected: Varnel::Graph::ExportActions::ExportData, actual: "
         "Varnel::Graph::ExportNodeState"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Failure failure = CaptureFailure([&] { (void)ReadWithConverter<ExportData>(c.text); });
        // Checked for each case, so one without an expected message still fails the test if the
        // read succeeds.
        EXPECT_NE(failure.mKind, Failure::Kind::None);
        if (!c.message.empty()) {
            EXPECT_EQ(failure.mText, c.message);
        }
    }
}

} // namespace
} // namespace Varnel::Graph
