/*
 * Checks small value records: how a range of converter codes grows, how codes become volts for
 * each device model, and the exact JSON each record writes. JSON is compared as text, so member
 * names, their order and the number format are all fixed by these cases. Error cases turn the
 * exception into text and compare its type and message.
 */
#include "varnel_base/value_records.h"

#include "json_test_helpers.h"

#include <gtest/gtest.h>

namespace Varnel {
namespace {

using Graph::AcquisitionInfo;

TEST(AcquisitionInfoTest, ExtendWidensTheRange) {
    // The empty range has its limits swapped, 32767 as minimum and -32768 as maximum. The first
    // Extend therefore replaces both, and extending by an empty range changes nothing.
    AcquisitionInfo info = AcquisitionInfo::MakeEmpty();
    info.Extend({-5, 7});
    EXPECT_EQ(info, AcquisitionInfo(-5, 7));
    info.Extend({-10, 3});
    EXPECT_EQ(info, AcquisitionInfo(-10, 7));
    info.Extend(AcquisitionInfo::MakeEmpty());
    EXPECT_EQ(info, AcquisitionInfo(-10, 7));
}

TEST(AcquisitionInfoTest, JsonFormAndRangeCheck) {
    AcquisitionInfo empty = AcquisitionInfo::MakeEmpty();
    EXPECT_EQ(Testing::WriteJson(empty), R"({"minAdcCode":32767,"maxAdcCode":-32768})");
    AcquisitionInfo back;
    Testing::ReadJson(R"({"minAdcCode":-3,"maxAdcCode":9})", back);
    EXPECT_EQ(back, AcquisitionInfo(-3, 9));
    // 40000 is above 32767, the largest 16-bit code, and must be refused instead of wrapping to a
    // negative one.
    EXPECT_EQ(Testing::ErrorOf([&] {
                  Testing::ReadJson(R"({"minAdcCode":40000,"maxAdcCode":0})", back);
              }),
              "VarnelException: json value is not an IsRapidJsonType<short>. It's a Number");
}

TEST(VoltageScaleTest, DefaultsPerDeviceModel) {
    const VoltageScale kavro4 = DefaultVoltageScale(DeviceType::Kavro4);
    EXPECT_NEAR(kavro4.Apply(255), 5.0, 1e-12);
    EXPECT_EQ(kavro4.Apply(0), 0.0);

    const VoltageScale kavro8 = DefaultVoltageScale(DeviceType::Kavro8);
    // The 4096 codes span 5 volts, a step of 5/4095. The offset is 2048 steps, about 2.5006, which
    // brings code -2048 to 0 volts.
    EXPECT_NEAR(kavro8.Apply(-2048), 0.0, 1e-12);
    EXPECT_NEAR(kavro8.Apply(2047), 5.0, 1e-12);
    EXPECT_EQ(kavro8.mOffset, 2.5006105006105006);

    for (const DeviceType type : {DeviceType::KavroPro8, DeviceType::KavroPro16}) {
        SCOPED_TRACE(EnumToString(type));
        const VoltageScale pro = DefaultVoltageScale(type);
        EXPECT_EQ(pro.mGain, 20.0 / 4095.0);
        // The offset is about half a step of 20/4095, so code 2047 gives 9.9976 + 0.0024 = 10
        // volts. Stored constants are compared exactly, computed voltages with a tolerance.
        EXPECT_EQ(pro.mOffset, 0.0024420024420024333);
        EXPECT_NEAR(pro.ApplyFloat(2047), 10.0f, 1e-4f);
    }

    // Models without a default scale raise an error instead of getting a made-up one.
    for (const DeviceType type : {DeviceType::Kavro, DeviceType::Kavro16, DeviceType::Mso,
                                  DeviceType::Unknown}) {
        SCOPED_TRACE(EnumToString(type));
        EXPECT_EQ(Testing::ErrorOf([&] { (void)DefaultVoltageScale(type); }),
                  "runtime_error: invalid device type");
    }
}

TEST(SmallRecordsTest, JsonForms) {
    VoltageScale scale{0.5, -1.0};
    EXPECT_EQ(Testing::WriteJson(scale), R"({"gain":0.5,"offset":-1.0})");
    // The value is near the lower limit of a 64-bit integer and must be written with all its
    // digits, not in exponent form.
    Graph::BigInt64 big{-9'000'000'000'000'000'000};
    EXPECT_EQ(Testing::WriteJson(big), R"({"value":-9000000000000000000})");
    Graph::PixelInterval pixels{-2, 640};
    EXPECT_EQ(Testing::WriteJson(pixels), R"({"begin":-2,"end":640})");
    Graph::PlusOrMinusValue measured{1.5, 0.25};
    EXPECT_EQ(Testing::WriteJson(measured), R"({"value":1.5,"plusOrMinus":0.25})");

    Graph::PlusOrMinusValue back;
    // A whole number in the JSON is accepted for a floating-point member.
    Testing::ReadJson(R"({"value":2,"plusOrMinus":0.5})", back);
    EXPECT_EQ(back.mValue, 2.0);
    EXPECT_EQ(back.mPlusOrMinus, 0.5);
}

} // namespace
} // namespace Varnel
