/*
 * Checks the JSON text, type names and reported sizes of sample blocks and of measurement requests
 * and results. The round-trip tests pair an object filled by hand with its complete expected text,
 * assembled from shared time constants and small functions that put a varying tail behind a fixed
 * message head. The failure tests feed similar text with a member missing or of the wrong kind and
 * compare the exact error.
 */
#include "test_support/json_test_util.h"

#include "graph_data/measurement_messages.h"
#include "graph_data/range_measurement_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::CaptureFailure;
using Testing::ExpectConverterRoundTrip;
using Testing::ExpectFailures;
using Testing::MissingValue;
using Testing::ReadWithConverter;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteJson;
using Testing::WriteWithConverter;
using Testing::FromJson;

constexpr const char* kTime = R"({"unixTimeMilliseconds":1700000000123,"fractionalMilliseconds":0.25})";
// The form of a time that was never set; it is expected wherever a test leaves the cursor time at
// its default.
constexpr const char* kZero = R"({"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0})";
// Must stay the same instant as kTime: objects are filled from this value and compared with text
// built from that one.
const GraphTime kGraphTime(1700000000123, 0.25);

std::string Interval() {
    // The first piece has to be a std::string, because a literal and kTime are both plain pointers
    // and cannot be added.
    return std::string(R"({"begin":)") + kTime + R"(,"end":)" + kTime + "}";
}

TEST(VectorDataTest, TypeNamesAndCapacityBasedSize) {
    std::vector<int16_t> samples;
    // Reserving before resizing makes capacity and size differ, which is what lets the size check
    // below tell them apart. Moving the vector into the block keeps its capacity.
    samples.reserve(1024);
    samples.resize(1000);
    const VectorData<int16_t> block(std::move(samples));
    // The 1024 reserved elements of 2 bytes make 2048, and 40 more bytes give 2088. Counting only
    // the 1000 elements in use would give 2040.
    EXPECT_EQ(block.SizeInBytes(), 2088u);
    EXPECT_EQ(block.mValues->size(), 1000u);
    EXPECT_EQ(*block.GetTypeId(), "Varnel::Graph::VectorData<int16_t>");
    EXPECT_EQ(*VectorData<uint8_t>::TypeName(), "Varnel::Graph::VectorData<uint8_t>");
    EXPECT_EQ(*VectorData<double>::TypeName(), "Varnel::Graph::VectorData<double>");
    EXPECT_EQ(*VectorData<uint64_t>::TypeName(), "Varnel::Graph::VectorData<uint64_t>");
    const VectorData<int16_t> copy = block;
    EXPECT_EQ(copy.mValues, block.mValues);  // one shared block
}

TEST(MeasurementMessagesTest, RequestRoundTrips) {
    // Left untouched so that the expected text documents the defaults: id 0, data id "unset" and
    // threshold 0.05.
    MeasurementRequestData request;
    EXPECT_EQ(request.SizeInBytes(), 88u);
    ExpectConverterRoundTrip(request, std::string(R"({"type":"Varnel::Graph::MeasurementRequestData",)"
                                                  R"("id":0,"dataId":{"value":"unset"},"cursorTime":)") +
                                          kZero + R"(,"valueSignificanceThreshold":0.05})");
    MeasurementRequestData built(7, kGraphTime);
    built.mDataId = DataId("analog-3");
    ExpectConverterRoundTrip(built, std::string(R"({"type":"Varnel::Graph::MeasurementRequestData",)"
                                                R"("id":7,"dataId":{"value":"analog-3"},"cursorTime":)") +
                                        kTime + R"(,"valueSignificanceThreshold":0.05})");
}

TEST(MeasurementMessagesTest, ResultWritesOnlyWhatIsSet) {
    // With no optional set, the text ends right after the cursor time: unset members are left out
    // altogether, not written as null.
    MeasurementData empty;
    EXPECT_EQ(empty.SizeInBytes(), 88u);
    ExpectConverterRoundTrip(empty, std::string(R"({"type":"Varnel::Graph::MeasurementData","id":0,)"
                                                R"("cursorTime":)") +
                                        kZero + "}");

    MeasurementData partial;
    partial.mId = 2;
    // The zero plusOrMinus still appears in the expected text, since presence depends on the
    // optional being set and not on the numbers in it.
    partial.mCursorValue = MeasuredValue{1.5, 0.0};
    partial.mNearestTransition = kGraphTime;
    ExpectConverterRoundTrip(partial, std::string(R"({"type":"Varnel::Graph::MeasurementData","id":2,)"
                                                  R"("cursorTime":)") +
                                          kZero + R"(,"cursorValue":{"value":1.5,"plusOrMinus":0.0},)"
                                                  R"("nearestTransition":)" + kTime + "}");

    MeasurementData full;
    full.mId = 3;
    full.mCursorTime = kGraphTime;
    full.mCursorValue = MeasuredValue{1, 0.5};
    // The inner braces hold the value and its plusOrMinus, and the time follows. In JSON this
    // becomes a "value" object nested inside another member called "value".
    full.mMinValue = MeasuredExtreme{{-2, 0}, kGraphTime};
    full.mMaxValue = MeasuredExtreme{{4, 0}, kGraphTime};
    full.mNearestTransition = kGraphTime;
    full.mWidth = WidthMeasurement{{0.001, 0}, {kGraphTime, kGraphTime}};
    // The order is period, frequency, duty cycle, interval. The numbers agree with each other (1 /
    // 0.002 = 500), but the test only checks that each one lands under its own key.
    full.mPeriod = PeriodMeasurement{{0.002, 0}, {500, 0}, {0.5, 0}, {kGraphTime, kGraphTime}};
    full.mRiseFallTime = RiseFallMeasurement{{1e-6, 0}, {0.3, 0}, {2.7, 0}, {kGraphTime, kGraphTime}};
    const std::string interval = Interval();
    // Continues an extreme whose inner value object is already closed: it starts with the comma
    // and its last brace closes the extreme itself.
    const std::string extreme = std::string(R"(,"time":)") + kTime + "}";
    // The interval text closes only itself, so the piece after it must close the measurement
    // around it. The final two braces close riseFallTime and then the whole message.
    ExpectConverterRoundTrip(
        full, std::string(R"({"type":"Varnel::Graph::MeasurementData","id":3,"cursorTime":)") + kTime +
                  R"(,"cursorValue":{"value":1.0,"plusOrMinus":0.5},)"
                  R"("minValue":{"value":{"value":-2.0,"plusOrMinus":0.0})" + extreme +
                  R"(,"maxValue":{"value":{"value":4.0,"plusOrMinus":0.0})" + extreme +
                  R"(,"nearestTransition":)" + kTime +
                  R"(,"width":{"width":{"value":0.001,"plusOrMinus":0.0},"graphInterval":)" + interval +
                  R"(},"period":{"period":{"value":0.002,"plusOrMinus":0.0},)"
                  R"("frequency":{"value":500.0,"plusOrMinus":0.0},)"
                  R"("dutyCycle":{"value":0.5,"plusOrMinus":0.0},"graphInterval":)" + interval +
                  R"(},"riseFallTime":{"riseFallTime":{"value":1e-6,"plusOrMinus":0.0},)"
                  R"("tenPercentValue":{"value":0.3,"plusOrMinus":0.0},)"
                  R"("ninetyPercentValue":{"value":2.7,"plusOrMinus":0.0},"graphInterval":)" + interval +
                  "}}");
}

// The members are pasted directly behind the cursor time, so a non-empty argument must begin with
// its own comma.
std::string Result(const std::string& members) {
    return std::string(R"({"type":"Varnel::Graph::MeasurementData","id":1,"cursorTime":)") + kZero +
           members + "}";
}

TEST(MeasurementMessagesTest, ReadingOptionalsAndFailures) {
    // A null optional reads as absent, the same as a key that is not there.
    EXPECT_FALSE(ReadWithConverter<MeasurementData>(Result(R"(,"minValue":null)"))->mMinValue.has_value());
    // The expected error carries the type of the missing value, not its key. A missing time object
    // therefore surfaces as a missing int64_t, the same error for an extreme's time as for the
    // cursor time, while a missing threshold surfaces as a missing double.
    ExpectFailures({
        {"extreme without time",
         [] {
             (void)ReadWithConverter<MeasurementData>(
                 Result(R"(,"minValue":{"value":{"value":1,"plusOrMinus":0}})"));
         },
         MissingValue<int64_t>()},
        {"request without threshold",
         [] {
             (void)ReadWithConverter<MeasurementRequestData>(
                 std::string(R"({"type":"Varnel::Graph::MeasurementRequestData","id":0,)"
                             R"("dataId":{"value":"a"},"cursorTime":)") +
                 kZero + "}");
         },
         MissingValue<double>()},
        {"result without cursor time",
         [] { (void)ReadWithConverter<MeasurementData>(R"({"type":"Varnel::Graph::MeasurementData","id":1})"); },
         MissingValue<int64_t>()},
    });
}

// The id 4, the data source "analog-1" and the interval are fixed here, so a request compared with
// this text must be filled with the same values. The tail must begin with a comma.
std::string RangeRequest(const std::string& members) {
    return std::string(R"({"type":"Varnel::Graph::RangeMeasurementRequestData","id":4,)"
                       R"("dataSourceToMeasure":{"value":"analog-1"},"rangeTime":)") +
           Interval() + members + "}";
}

TEST(RangeMeasurementMessagesTest, RequestRoundTrips) {
    RangeMeasurementRequestData request(4, {kGraphTime, kGraphTime});
    // Taken before the extension is added, so the expected size says nothing about whether
    // extension strings are counted.
    EXPECT_EQ(request.SizeInBytes(), 136u);
    request.mDataSourceToMeasure = DataId("analog-1");
    request.mVoltageScale = VoltageScale{0.5, -1.0};
    request.mExtensions.push_back({"/ext/", "measure.py", {"rms", "mean"}});
    ExpectConverterRoundTrip(
        request, RangeRequest(R"(,"voltageScale":{"gain":0.5,"offset":-1.0},"extensions":[)"
                              R"({"extensionRoot":"/ext/","entryPoint":"measure.py","metrics":["rms","mean"]}])"));
    // The key keeps the root's trailing slash.
    EXPECT_EQ(RangeMeasurementExtensionKey(request.mExtensions[0]), "/ext//measure.py");

    // Shows that an empty extension list and whole-number gain and offset are accepted. It also
    // serves as the control for the failures below, which drop the voltage scale or give an
    // extension a bad metrics member.
    EXPECT_NO_THROW((void)ReadWithConverter<RangeMeasurementRequestData>(
        RangeRequest(R"(,"voltageScale":{"gain":1,"offset":0},"extensions":[])")));
    ExpectFailures({
        {"no voltage scale",
         [] { (void)ReadWithConverter<RangeMeasurementRequestData>(RangeRequest(R"(,"extensions":[])")); },
         MissingValue<double>()},
        {"metrics not an array",
         [] {
             (void)ReadWithConverter<RangeMeasurementRequestData>(RangeRequest(
                 R"(,"voltageScale":{"gain":1,"offset":0},"extensions":[{"extensionRoot":"r",)"
                 R"("entryPoint":"e","metrics":"rms"}])"));
         },
         VarnelError("json value is not an array")},
    });
}

// Unlike in the request helper, the literal can be added directly, because members is already a
// std::string.
std::string RangeResult(const std::string& members) {
    return R"({"type":"Varnel::Graph::RangeMeasurementData","id":4)" + members + "}";
}

TEST(RangeMeasurementMessagesTest, ResultRoundTrips) {
    // An unset error is omitted, yet an empty set of measured values is still written as {}, so
    // its key is present even in an empty result.
    RangeMeasurementData empty;
    EXPECT_EQ(empty.SizeInBytes(), 136u);
    ExpectConverterRoundTrip(empty, R"({"type":"Varnel::Graph::RangeMeasurementData","id":0,"measuredValues":{}})");

    RangeMeasurementData result;
    result.mId = 4;
    result.mError = RangeMeasurementError{RangeMeasurementErrorKind::Python, std::string("boom"),
                                          std::vector<std::string>{"a", "b", "c"}};
    // Filled with voltageMin first, while the expected text has the keys in sorted order,
    // voltageMax first. The outer key appears in the text as "default".
    result.mMeasuredValues[kDefaultMeasurementsKey] = {{"voltageMin", -1.0}, {"voltageMax", 2.5}};
    ExpectConverterRoundTrip(
        result, RangeResult(R"(,"error":{"kind":"Python","message":"boom","traceback":["a","b","c"]},)"
                            R"("measuredValues":{"default":{"voltageMax":2.5,"voltageMin":-1.0}})"));
    // Compares the error object itself after a full write and read, including the order of the
    // traceback lines.
    const auto read = ReadWithConverter<RangeMeasurementData>(WriteWithConverter(result));
    EXPECT_EQ(read->mError, result.mError);

    RangeMeasurementData kindOnly;
    kindOnly.mError = RangeMeasurementError{RangeMeasurementErrorKind::EmptyRange, {}, {}};
    // The brace straight after the kind is part of the searched text, so the check fails if an
    // empty message or traceback were written as well.
    EXPECT_NE(WriteWithConverter(kindOnly).find(R"("error":{"kind":"EmptyRange"})"), std::string::npos);

    // A repeated key is not an error; the later value wins, so m ends up as 2.
    const auto duplicate = ReadWithConverter<RangeMeasurementData>(
        RangeResult(R"(,"measuredValues":{"x":{"m":1,"m":2}})"));
    EXPECT_EQ(duplicate->mMeasuredValues.at("x").at("m"), 2.0);
}

TEST(RangeMeasurementMessagesTest, ErrorKindsAreWholeNames) {
    // Each value from 0 to 7 has a name that reads back to the same kind; a kind added after these
    // needs the bound raised, here and in the out-of-range check below.
    for (int64_t value = 0; value <= 7; ++value) {
        RangeMeasurementError error{static_cast<RangeMeasurementErrorKind>(value), {}, {}};
        SCOPED_TRACE(value);
        EXPECT_EQ(FromJson<RangeMeasurementError>(WriteJson(error)).mKind, error.mKind);
    }
    // A kind must match a name completely and in the same case. A failed name lookup is a runtime
    // error, whereas JSON of the wrong shape raises the library's own exception, so the expected
    // failures differ in type as well as in text.
    ExpectFailures({
        {"name with a value", [] { (void)FromJson<RangeMeasurementError>(R"({"kind":"Unknown = 0"})"); },
         RuntimeError("No such value")},
        {"name in other case", [] { (void)FromJson<RangeMeasurementError>(R"({"kind":"python"})"); },
         RuntimeError("No such value")},
        {"values not a map",
         [] { (void)ReadWithConverter<RangeMeasurementData>(RangeResult(R"(,"measuredValues":[])")); },
         VarnelError("json value is not a map")},
        {"inner values not a map",
         [] { (void)ReadWithConverter<RangeMeasurementData>(RangeResult(R"(,"measuredValues":{"x":1})")); },
         VarnelError("json value is not a map")},
        {"traceback not an array",
         [] {
             (void)ReadWithConverter<RangeMeasurementData>(
                 RangeResult(R"(,"error":{"kind":"Python","traceback":"x"},"measuredValues":{})"));
         },
         VarnelError("json value is not an array")},
    });
    // One past the last named kind: writing it throws instead of putting a bare number into the
    // JSON.
    RangeMeasurementError outside{static_cast<RangeMeasurementErrorKind>(8), {}, {}};
    EXPECT_EQ(CaptureFailure([&] { (void)WriteJson(outside); }), RuntimeError("No such string"));

    RangeMeasurerPythonSpecData extension;
    EXPECT_EQ(extension.SizeInBytes(), 88u);
    EXPECT_EQ(*extension.GetTypeId(), "Varnel::Graph::RangeMeasurerPythonSpecData");
}

} // namespace
} // namespace Varnel::Graph
