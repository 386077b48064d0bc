/*
 * Checks how ParseCalibration turns XML text into a Calibration, and which error type and message
 * it gives when it refuses. The tests build documents with the calibration_document helpers, alter
 * them and send them through Parse. Refusals go through ErrorOf and are compared by exact message,
 * so new wording in the parser must be carried over here. Type 3 is expected for a fault in the
 * form or values of a document, type 4 for a document of another device.
 */
#include "calibration_client/calibration_file.h"

#include "calibration_document.h"

#include "test_support/result_matchers.h"

#include <gtest/gtest.h>

#include <optional>

namespace Varnel::CalibrationClient {
namespace {

using Testing::CalibrationDocument;
using Testing::FilterItem;
using Testing::RangeItem;

// The defaults match an unchanged CalibrationDocument: id 7, and Kavro8, whose number is the 5
// written there.
Result<Graph::Kavro2Device::Calibration, CalibrationError> Parse(const std::string& xml, uint64_t deviceId = 7,
                                                                DeviceType type = DeviceType::Kavro8)
{
    return ParseCalibration(xml.data(), xml.size(), deviceId, type);
}

// The error of a parse expected to fail, or a failure naming the success.
CalibrationError ErrorOf(const Result<Graph::Kavro2Device::Calibration, CalibrationError>& result)
{
    if (result.HasValue()) {
        // Records the failure but lets the function go on, since GoogleTest's fatal assertions
        // work only in functions returning void.
        ADD_FAILURE() << "the parse succeeded";
        return {};
    }
    return result.Error();
}

TEST(CalibrationFileTest, ReadsRangesFiltersAndGain)
{
    CalibrationDocument document;
    document.rangeItems = {RangeItem("0", "-5", "5"), RangeItem("3", "-10.5", "10.5")};
    document.filterItems = {FilterItem("1", "1000000", 30, 1, "12", "34"), FilterItem("0", "50000000", 30, 100)};
    document.adcGain = "2.25";
    auto result = Parse(document.Xml());
    ASSERT_TRUE(Varnel::Testing::IsOk(result));
    const Graph::Kavro2Device::Calibration& calibration = result.Value();
    EXPECT_EQ(calibration.mDeviceId, "7");
    // The list reaches up to the highest channel, so indices 0 and 3 give 3 + 1 = 4 entries;
    // channels 1 and 2 have no item and hold default ranges.
    ASSERT_EQ(calibration.mFullScaleVoltageRanges.size(), 4u);
    EXPECT_EQ(calibration.mFullScaleVoltageRanges[0], (Graph::Kavro2Device::VoltageRange{-5, 5}));
    EXPECT_EQ(calibration.mFullScaleVoltageRanges[1], (Graph::Kavro2Device::VoltageRange{}));
    EXPECT_EQ(calibration.mFullScaleVoltageRanges[2], (Graph::Kavro2Device::VoltageRange{}));
    EXPECT_EQ(calibration.mFullScaleVoltageRanges[3], (Graph::Kavro2Device::VoltageRange{-10.5, 10.5}));
    ASSERT_EQ(calibration.mCalibrationSets.size(), 2u);
    const auto& slow = calibration.mCalibrationSets.at(1000000.0);
    // Only channel 1 has an item at this rate, so entry 0 is a default filler that keeps the
    // position equal to the channel index.
    ASSERT_EQ(slow.size(), 2u);
    EXPECT_EQ(slow[0], Graph::Kavro2Device::CalibrationSet{});
    // Coefficients 1..30: section i takes values 6i+1, 6i+2, 6i+3, 6i+5, 6i+6; a0 is dropped.
    EXPECT_EQ(slow[1].mDf1SosCoefficients[0], (Graph::Kavro2Device::BiquadSection{1, 2, 3, 5, 6}));
    // The last section, i = 4, starts at 6 * 4 + 1 = 25 and leaves out 28, which stands in the a0
    // place.
    EXPECT_EQ(slow[1].mDf1SosCoefficients[4], (Graph::Kavro2Device::BiquadSection{25, 26, 27, 29, 30}));
    EXPECT_EQ(slow[1].mGroupDelay, 12);
    EXPECT_EQ(slow[1].mImpulseLength, 34);
    EXPECT_EQ(calibration.mCalibrationSets.at(50000000.0)[0].mDf1SosCoefficients[0].mB0, 100.0);
    EXPECT_EQ(calibration.mHittiteAdcGainRegisterValue, std::optional<double>(2.25));
}

TEST(CalibrationFileTest, EmptyContainersAndMissingGainGiveEmptyValues)
{
    auto result = Parse(CalibrationDocument{}.Xml());
    ASSERT_TRUE(Varnel::Testing::IsOk(result));
    EXPECT_TRUE(result.Value().mFullScaleVoltageRanges.empty());
    EXPECT_TRUE(result.Value().mCalibrationSets.empty());
    // A missing gain stays distinct from a gain of 0.
    EXPECT_EQ(result.Value().mHittiteAdcGainRegisterValue, std::nullopt);
}

TEST(CalibrationFileTest, LaterItemOfTheSameChannelAndRateWins)
{
    CalibrationDocument document;
    document.filterItems = {FilterItem("1", "1000000", 30, 1), FilterItem("1", "1000000", 30, 200)};
    auto result = Parse(document.Xml());
    ASSERT_TRUE(Varnel::Testing::IsOk(result));
    ASSERT_EQ(result.Value().mCalibrationSets.size(), 1u);
    // The first item starts at 1 and the second at 200, so a value of 200 shows that the later one
    // was kept.
    EXPECT_EQ(result.Value().mCalibrationSets.at(1e6)[1].mDf1SosCoefficients[0].mB0, 200.0);
}

TEST(CalibrationFileTest, NumberTexts)
{
    struct Case {
        const char* text;
        std::optional<double> value;  // empty: refused as not a number
    };
    // Leading space is skipped, but anything after the number, even one space, refuses it.
    // Hexadecimal is read, so 0x10 is 16. Infinity and NaN are refused by name, and 1e999 because
    // it overflows a double.
    const Case cases[] = {
        {"1.5", 1.5},      {"  1.5", 1.5},      {"1.5 ", std::nullopt}, {"0x10", 16.0},
        {"-2e3", -2000.0}, {"", std::nullopt},  {"abc", std::nullopt},  {"1.5x", std::nullopt},
        {"inf", std::nullopt}, {"-infinity", std::nullopt}, {"nan", std::nullopt}, {"1e999", std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the case in failure output, which would otherwise point at the same line whichever
        // case failed.
        SCOPED_TRACE(c.text);
        CalibrationDocument document;
        document.adcGain = c.text;
        auto result = Parse(document.Xml());
        if (c.value) {
            // A fatal assertion leaves the whole test, so the cases after a failing one do not
            // run.
            ASSERT_TRUE(Varnel::Testing::IsOk(result));
            EXPECT_EQ(result.Value().mHittiteAdcGainRegisterValue, c.value);
        } else {
            CalibrationError error = ErrorOf(result);
            EXPECT_EQ(error.type, 3);
            EXPECT_EQ(error.message, std::string("Calibration file element <mAdcGain> is not a number: '") + c.text + "'");
        }
    }
}

TEST(CalibrationFileTest, ChannelIndices)
{
    struct Case {
        const char* text;
        std::optional<std::size_t> rangeCount;  // empty: refused
        const char* message;
    };
    // An index is read as a number and cut to an integer, so 2.9 means channel 2 and gives 2 + 1 =
    // 3 ranges. 64 is accepted and 65 is not. 1e12 does not fit an int and is reported as the
    // largest one, 2147483647.
    const Case cases[] = {
        {"64", 65, ""},
        {"0", 1, ""},
        {"2.9", 3, ""},
        {"65", std::nullopt, "Calibration file contains an invalid channel index: 65"},
        {"-1", std::nullopt, "Calibration file contains an invalid channel index: -1"},
        {"1e12", std::nullopt, "Calibration file contains an invalid channel index: 2147483647"},
        {"nan", std::nullopt, "Calibration file element <mChannelIndex> is not a number: 'nan'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CalibrationDocument document;
        document.rangeItems = {RangeItem(c.text, "1", "2")};
        auto result = Parse(document.Xml());
        if (c.rangeCount) {
            ASSERT_TRUE(Varnel::Testing::IsOk(result));
            EXPECT_EQ(result.Value().mFullScaleVoltageRanges.size(), *c.rangeCount);
        } else {
            CalibrationError error = ErrorOf(result);
            EXPECT_EQ(error.type, 3);
            EXPECT_EQ(error.message, c.message);
        }
    }
}

TEST(CalibrationFileTest, MalformedDocumentsReportTheFirstFault)
{
    // Every occurrence, so that start and end tags stay matched.
    auto replaced = [](std::string xml, const std::string& from, const std::string& to) {
        // The search goes on after the inserted text, so a replacement that contains the searched
        // text cannot loop forever.
        for (std::size_t at = xml.find(from); at != std::string::npos; at = xml.find(from, at + to.size())) {
            xml.replace(at, from.size(), to);
        }
        return xml;
    };
    const std::string valid = CalibrationDocument{}.Xml();
    CalibrationDocument shortFilter;
    shortFilter.filterItems = {FilterItem("1", "1000000", 29)};
    CalibrationDocument longFilter;
    // The rate has a fraction to show that the message prints it as 2500000.5, where 1000000
    // appears without decimals.
    longFilter.filterItems = {FilterItem("2", "2500000.5", 31)};
    CalibrationDocument badCoefficient;
    // The default coefficients 1 to 30 contain 7 once, and the opening tag in the searched text
    // keeps 17 and 27 from matching, so exactly one item turns bad.
    badCoefficient.filterItems = {replaced(FilterItem("1", "1000000"), "<item>7</item>", "<item>x</item>")};
    CalibrationDocument noChannel;
    noChannel.rangeItems = {"<item><mFullScaleMinVoltage>1</mFullScaleMinVoltage></item>"};
    CalibrationDocument foreignAndBroken;  // a format fault is reported before the wrong device
    foreignAndBroken.deviceId = "8";
    foreignAndBroken.adcGain = "x";
    struct Case {
        const char* name;
        std::string xml;
        std::string message;
    };
    // The replacements keep the XML well formed, so the missing element is the fault that gets
    // reported; the one for the date turns the whole element into an empty x. A bad coefficient is
    // reported under the name of its list, not of the item.
    const Case cases[] = {
        {"empty document", "", "Failed to parse calibration file XML: No document element found"},
        {"foreign root", "<other/>", "Calibration file is missing the <boost_serialization> element"},
        {"no set", replaced(valid, "DeviceCalibrationSet", "Set"),
         "Calibration file is missing the <DeviceCalibrationSet> element"},
        {"no px", replaced(valid, "px>", "py>"),
         "Calibration file is missing the <px> element"},
        {"no date", replaced(valid, "mCalibrationDate>2024-01-02</mCalibrationDate", "x/"),
         "Calibration file is missing the <mCalibrationDate> element"},
        {"no type", replaced(valid, "<mDeviceType>5</mDeviceType>", ""),
         "Calibration file is missing the <mDeviceType> element"},
        {"no ranges", replaced(valid, "mFullScaleVoltageRanges", "mOther"),
         "Calibration file is missing the <mFullScaleVoltageRanges> element"},
        {"29 coefficients", shortFilter.Xml(),
         "Calibration file channel 1 at 1000000 S/s has 29 filter coefficients, expected 30"},
        {"31 coefficients", longFilter.Xml(),
         "Calibration file channel 2 at 2500000.5 S/s has 31 filter coefficients, expected 30"},
        {"bad coefficient", badCoefficient.Xml(),
         "Calibration file element <mDf1SosCoefficients> is not a number: 'x'"},
        {"no channel", noChannel.Xml(), "Calibration file is missing the <mChannel> element"},
        {"format before device", foreignAndBroken.Xml(),
         "Calibration file element <mAdcGain> is not a number: 'x'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationError error = ErrorOf(Parse(c.xml));
        EXPECT_EQ(error.type, 3);
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(CalibrationFileTest, DocumentMustBelongToTheDevice)
{
    struct Case {
        const char* name;
        std::string deviceId;
        std::string deviceType;
        std::string message;
    };
    // The id must match as text: " 7" and "007" are refused although both read as 7. The message
    // gives a type by name where it has one, such as Kavro Pro 8 for 6, and as a number otherwise,
    // as for 42.
    const Case cases[] = {
        {"leading space", " 7", "5", "Calibration file is for device id  7, expected 7"},
        {"leading zeros", "007", "5", "Calibration file is for device id 007, expected 7"},
        {"other device", "8", "5", "Calibration file is for device id 8, expected 7"},
        {"other type", "7", "6", "Calibration file is for device type Kavro Pro 8, expected Kavro 8"},
        {"unknown type", "7", "100", "Calibration file is for device type Unknown, expected Kavro 8"},
        {"no such type", "7", "42", "Calibration file is for device type 42, expected Kavro 8"},
        {"negative type", "7", "-3", "Calibration file is for device type Kavro, expected Kavro 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationDocument document;
        document.deviceId = c.deviceId;
        document.deviceType = c.deviceType;
        CalibrationError error = ErrorOf(Parse(document.Xml()));
        EXPECT_EQ(error.type, 4);
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(CalibrationFileTest, UnlistedElementsAttributesAndCdataAreHandled)
{
    CalibrationDocument document;
    // This text is written ahead of the real mDeviceId, so a parser that searched nested elements
    // too would meet 9 first and refuse the document.
    document.extra = "<mUnknown><mDeviceId>9</mDeviceId></mUnknown>";
    document.deviceId = "<![CDATA[7]]>";
    // The character reference 45 is a minus sign, so the minimum must come out as -1. The
    // attribute and the z and extra elements are unknown to the parser and must not disturb the
    // item.
    document.rangeItems = {"<item note=\"x\"><mChannel><mChannelIndex>1</mChannelIndex><z/></mChannel>"
                           "<mFullScaleMinVoltage>&#45;1</mFullScaleMinVoltage>"
                           "<mFullScaleMaxVoltage>1</mFullScaleMaxVoltage><extra>no</extra></item>"};
    auto result = Parse(document.Xml());
    ASSERT_TRUE(Varnel::Testing::IsOk(result));
    EXPECT_EQ(result.Value().mFullScaleVoltageRanges.at(1), (Graph::Kavro2Device::VoltageRange{-1, 1}));
}

} // namespace
} // namespace Varnel::CalibrationClient
