/*
 * Checks the JSON form of calibration data and the building of filter sections from a flat list of
 * coefficients. The helpers come in pairs, an object builder and a text builder fed the same
 * numbers, so a change to one side needs the same change to the other. Plain reads and writes go
 * through ReadJson and WriteJson, while one test sends the data through a converter registry that
 * adds a type name. The last tests cover MakeCalibrationSet, which cuts its input into rows of
 * six.
 */
#include "graph_data/calibration_data.h"
#include "graph_data/converters.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Kavro2Device::BiquadSection;
using Kavro2Device::Calibration;
using Kavro2Device::CalibrationSet;
using Kavro2Device::MakeCalibrationSet;
using Testing::Canonical;
using Testing::CaptureFailure;
using Testing::Failure;
using Testing::ReadJson;
using Testing::WriteJson;

// One section's JSON with the given b0 and the other coefficients zero.
std::string SectionJson(const std::string& b0) {
    return R"({"b0":)" + b0 + R"(,"b1":0.0,"b2":0.0,"a1":0.0,"a2":0.0})";
}

std::string SetJson(const std::string& b0, int groupDelay, int impulseLength) {
    std::string sections;
    // Reading expects exactly five sections per set, so the text has to spell out the zero ones
    // too.
    for (int i = 0; i < 5; ++i) {
        // Only the first section carries b0. The comma goes in front of the later sections, which
        // avoids a trailing one.
        sections += (i == 0 ? "" : ",") + SectionJson(i == 0 ? b0 : "0.0");
    }
    return R"({"df1SosCoefficients":[)" + sections + R"(],"groupDelay":)" +
           std::to_string(groupDelay) + R"(,"impulseLength":)" + std::to_string(impulseLength) +
           "}";
}

// Object twin of SetJson for the same three numbers. It relies on a new CalibrationSet having zero
// in every other coefficient, which SetJson writes out in full.
CalibrationSet SetWithB0(double b0, int64_t groupDelay, int64_t impulseLength) {
    CalibrationSet set;
    set.mDf1SosCoefficients[0].mB0 = b0;
    set.mGroupDelay = groupDelay;
    set.mImpulseLength = impulseLength;
    return set;
}

// Fractions such as 0.5 and 1.25 are exact in binary, so the round-trip tests can compare with
// plain equality and need no tolerance.
Calibration TwoRateCalibration() {
    Calibration calibration;
    calibration.mDeviceId = "kavro-0042";
    calibration.mFullScaleVoltageRanges = {{-10.0, 10.0}, {-5.0, 5.0}};
    // The higher rate is inserted first, yet the expected JSON lists 1000000 first, so the output
    // order comes from the keys and not from insertion.
    calibration.mCalibrationSets[2500000.0] = {SetWithB0(0.5, 3, 40)};
    calibration.mCalibrationSets[1000000.0] = {SetWithB0(1.5, 2, 30), SetWithB0(2.5, 4, 50)};
    calibration.mHittiteAdcGainRegisterValue = 1.25;
    return calibration;
}

// Rate names carry six decimals, so 1e6 appears as "1000000.000000". The sets inside one rate keep
// their list order, 1.5 before 2.5.
std::string TwoRateCalibrationJson() {
    return R"({"deviceId":"kavro-0042",)"
           R"("fullScaleVoltageRanges":[{"minimumVoltage":-10.0,"maximumVoltage":10.0},)"
           R"({"minimumVoltage":-5.0,"maximumVoltage":5.0}],)"
           R"("calibrationSets":{"1000000.000000":[)" +
           SetJson("1.5", 2, 30) + "," + SetJson("2.5", 4, 50) + R"(],"2500000.000000":[)" +
           SetJson("0.5", 3, 40) + R"(]},"hittiteAdcGainRegisterValue":1.25})";
}

TEST(CalibrationJsonTest, WritesRatesAsFixedPointNamesInAscendingOrder) {
    Calibration calibration = TwoRateCalibration();
    EXPECT_EQ(WriteJson(calibration), Canonical(TwoRateCalibrationJson()));
}

TEST(CalibrationJsonTest, ReadsBackWhatItWrote) {
    Calibration calibration = TwoRateCalibration();
    Calibration read;
    ReadJson(read, WriteJson(calibration));
    EXPECT_EQ(read, calibration);
}

TEST(CalibrationJsonTest, DefaultCalibrationWritesGainRegisterZero) {
    // A new Calibration holds a gain register value of 0.0 rather than no value, so the member is
    // written.
    Calibration calibration;
    EXPECT_EQ(WriteJson(calibration),
              Canonical(R"({"deviceId":"","fullScaleVoltageRanges":[],"calibrationSets":{},)"
                        R"("hittiteAdcGainRegisterValue":0.0})"));
}

TEST(CalibrationJsonTest, GainRegisterIsOptional) {
    Calibration calibration;
    calibration.mHittiteAdcGainRegisterValue.reset();
    // Without a value the member is left out altogether, not written as null.
    EXPECT_EQ(WriteJson(calibration),
              Canonical(R"({"deviceId":"","fullScaleVoltageRanges":[],"calibrationSets":{}})"));

    for (const char* json :
         {R"({"deviceId":"","fullScaleVoltageRanges":[],"calibrationSets":{}})",
          R"({"deviceId":"","fullScaleVoltageRanges":[],"calibrationSets":{},)"
          R"("hittiteAdcGainRegisterValue":null})"}) {
        SCOPED_TRACE(json);
        // A fresh object starts with 0.0 in the optional, so finding it empty afterwards shows
        // that the read cleared it, for a missing member as well as for null.
        Calibration read;
        ReadJson(read, json);
        EXPECT_FALSE(read.mHittiteAdcGainRegisterValue.has_value());
    }
}

TEST(CalibrationJsonTest, LaterDuplicateRateReplacesTheEarlier) {
    Calibration read;
    // The two names differ as JSON text but both parse to 1e6, so they land on the same key.
    ReadJson(read, R"({"deviceId":"d","fullScaleVoltageRanges":[],"calibrationSets":{)"
                   R"("1000000":[)" + SetJson("1.0", 1, 1) + R"(],"1000000.000000":[)" +
                       SetJson("2.0", 2, 2) + "]}}");
    ASSERT_EQ(read.mCalibrationSets.size(), 1u);
    // The second list takes the place of the first; the sets of the two are not merged.
    EXPECT_EQ(read.mCalibrationSets.at(1e6), (std::vector<CalibrationSet>{SetWithB0(2.0, 2, 2)}));
}

TEST(CalibrationJsonTest, MalformedInputIsRefused) {
    const std::string prefix = R"({"deviceId":"d","fullScaleVoltageRanges":[],"calibrationSets":)";
    std::string fourSections = SetJson("1.0", 1, 1);
    // Only the last section is directly followed by "]", so the search cannot hit an earlier one.
    // Swapping it for "]" leaves a stray comma before the bracket, which the next replace removes,
    // giving a well-formed array of four.
    fourSections.replace(fourSections.find(SectionJson("0.0") + "]"),
                         SectionJson("0.0").size() + 1, "]");
    fourSections.replace(fourSections.find(",]"), 2, "]");
    struct Case {
        std::string mName;
        std::string mJson;
        Failure mFailure;
    };
    // A rate name goes through stod, whose own exceptions pass through: "fast" gives
    // InvalidArgument and "1e999" overflows to OutOfRange. "nan" is valid input for stod, so it
    // needs the separate finite check and its own message. A missing voltage range list is
    // reported as not being an array, while a missing group delay is reported as not present; that
    // text names long, so it fits platforms where int64_t is long.
    const std::vector<Case> cases = {
        {"four sections", prefix + R"({"1000.0":[)" + fourSections + "]}}",
         {Failure::Kind::VarnelException,
          "error deserializing std::array, expected length 5, got 4"}},
        {"sets as an array", prefix + "[]}",
         {Failure::Kind::VarnelException, "json value is not a map"}},
        {"rate name not a number", prefix + R"({"fast":[]}})",
         {Failure::Kind::InvalidArgument, "stod"}},
        {"rate name out of range", prefix + R"({"1e999":[]}})",
         {Failure::Kind::OutOfRange, "stod"}},
        {"rate name not finite", prefix + R"({"nan":[]}})",
         {Failure::Kind::VarnelException, "calibration sample rate is not a finite number: nan"}},
        {"channel sets not an array", prefix + R"({"1000.0":{}}})",
         {Failure::Kind::VarnelException, "json value is not an array"}},
        {"voltage ranges missing", R"({"deviceId":"d","calibrationSets":{}})",
         {Failure::Kind::VarnelException, "json value is not an array"}},
        {"group delay missing",
         prefix + R"({"1000.0":[{"df1SosCoefficients":[)" + SectionJson("0.0") + "," +
             SectionJson("0.0") + "," + SectionJson("0.0") + "," + SectionJson("0.0") + "," +
             SectionJson("0.0") + R"(],"impulseLength":1}]}})",
         {Failure::Kind::VarnelException, "json value is not present for IsRapidJsonType<long>"}},
        {"gain register not a number", R"({"deviceId":"d","fullScaleVoltageRanges":[],)"
                                       R"("calibrationSets":{},"hittiteAdcGainRegisterValue":"x"})",
         {Failure::Kind::VarnelException, "json value is not a Number. It's a String"}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        Calibration calibration;
        // The whole Failure is compared, so both the exception kind and the exact message are
        // fixed by these cases.
        EXPECT_EQ(CaptureFailure([&] { ReadJson(calibration, testCase.mJson); }),
                  testCase.mFailure);
    }
}

TEST(CalibrationDataTest, ConverterWritesTypeAndReadsBack) {
    JsonConverterRegistry registry;
    auto converters = GetGraphDataConverters();
    registry.AddConverters(converters);

    CalibrationData data(TwoRateCalibration());
    const std::string written = Testing::WriteMessage(registry, data);
    EXPECT_EQ(written, Canonical(R"({"type":"Varnel::Graph::CalibrationData","calibration":)" +
                                 TwoRateCalibrationJson() + "}"));

    // Only the registry and the text go in, so the type member has to lead to the right class.
    // read keeps ownership; the pointer taken from it below is borrowed.
    const std::unique_ptr<ConvertableObject> read = Testing::ReadMessage(registry, written);
    const auto* calibration = dynamic_cast<const CalibrationData*>(read.get());
    ASSERT_NE(calibration, nullptr);
    EXPECT_EQ(calibration->mCalibration, TwoRateCalibration());
    EXPECT_EQ(calibration->GetTypeId(), CalibrationData::TypeName());
}

TEST(MakeCalibrationSetTest, BuildsSectionsFromRowsOfSix) {
    std::vector<double> coefficients;
    for (int i = 1; i <= 14; ++i) {
        // Value i sits at position i, so the expected sections show directly which inputs they
        // took: the second row covers 7 to 12.
        coefficients.push_back(i);
    }
    const CalibrationSet set = MakeCalibrationSet(coefficients, 7, 90);
    EXPECT_EQ(set.mGroupDelay, 7);
    EXPECT_EQ(set.mImpulseLength, 90);
    // a0 (4 and 10) is dropped; the two surplus values 13 and 14 are ignored.
    EXPECT_EQ(set.mDf1SosCoefficients[0], (BiquadSection{1, 2, 3, 5, 6}));
    EXPECT_EQ(set.mDf1SosCoefficients[1], (BiquadSection{7, 8, 9, 11, 12}));
    // 14 / 6 gives two full rows, so the other three sections keep their defaults.
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(set.mDf1SosCoefficients[i], BiquadSection{}) << "section " << i;
    }
}

TEST(MakeCalibrationSetTest, RowCountLimits) {
    struct Case {
        std::size_t mValues;
        Failure mFailure;
    };
    // An empty Failure means nothing was thrown. The row count is the number of values divided by
    // 6, rounded down: 35 gives five rows and ignores five values, while 36 gives a sixth row,
    // whose index 5 lies past the five sections.
    const std::vector<Case> cases = {
        {0, {}},
        {12, {}},
        {30, {}},
        {35, {}},
        {36, {Failure::Kind::OutOfRange, "invalid array<T, N> subscript"}},
        {60, {Failure::Kind::OutOfRange, "invalid array<T, N> subscript"}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(std::to_string(testCase.mValues) + " values");
        const std::vector<double> coefficients(testCase.mValues, 1.0);
        EXPECT_EQ(CaptureFailure([&] { (void)MakeCalibrationSet(coefficients, 0, 0); }),
                  testCase.mFailure);
    }
    // Exactly 30 values reach the last section, index 4, so the highest accepted row is really
    // stored.
    const CalibrationSet full = MakeCalibrationSet(std::vector<double>(30, 1.0), 0, 0);
    EXPECT_EQ(full.mDf1SosCoefficients[4], (BiquadSection{1, 1, 1, 1, 1}));
}

} // namespace
} // namespace Varnel::Graph
