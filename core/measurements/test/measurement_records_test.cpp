#include "measurements/measurement_records.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel {
namespace {

using Testing::Canonical;
using Testing::ExpectFailures;
using Testing::ExpectRoundTrip;
using Testing::FromJson;
using Testing::ReadFailureCase;
using Testing::ReadJson;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteJson;

Graph::GraphTime TimeAt(int64_t unixMs, double fractionalMs) {
    Graph::GraphTime time;
    time.mUnixTimeMilliseconds = unixMs;
    time.mFractionalMilliseconds = fractionalMs;
    return time;
}

TEST(MeasurementRecordsTest, CompleteResultWritesInFieldOrderAndReadsBack) {
    MeasurementResult result;
    result.mId = 7;
    result.mExecutionTimeSeconds = 0.0042;
    result.mWaveformTriggerTime = TimeAt(1700000000123, 0.25);
    result.mMeasureResults = {
        {"mean", 12.5},
        {"count", Graph::BigInt64{42}},
        {"width", Graph::GraphTimeDelta{3, 0.5}},
        {"peak", MeasureError{"n/a", "no peak in range"}},
    };
    result.mAnnotationResults = {
        {"levels",
         {HorizontalRuleAnnotation{1.5}, VerticalRuleAnnotation{TimeAt(1700000000200, 0.0)}}},
    };
    ExpectRoundTrip(result, R"({
        "id": 7, "executionTimeSeconds": 0.0042,
        "waveformTriggerTime": {"unixTimeMilliseconds": 1700000000123, "fractionalMilliseconds": 0.25},
        "measureResults": [
            {"id": "mean", "value": 12.5},
            {"id": "count", "value": {"type": "BigInt64", "value": 42}},
            {"id": "width", "value": {"type": "GraphTimeDelta", "milliseconds": 3, "fractionalMilliseconds": 0.5}},
            {"id": "peak", "value": {"type": "MeasureError", "label": "n/a", "description": "no peak in range"}}
        ],
        "annotationResults": [
            {"id": "levels", "values": [
                {"type": "HorizontalRuleAnnotation", "value": 1.5},
                {"type": "VerticalRuleAnnotation", "time": {"unixTimeMilliseconds": 1700000000200, "fractionalMilliseconds": 0.0}}
            ]}
        ]
    })");
}

TEST(MeasurementRecordsTest, ErrorsOfAFailedRunRoundTrip) {
    struct Case {
        const char* mName;
        MeasurementError mError;
        const char* mJson;
    };
    const std::vector<Case> cases = {
        {"python", PythonError{"ValueError: bad", {"line 1", "line 2"}},
         R"({"type": "PythonError", "value": "ValueError: bad", "traceback": ["line 1", "line 2"]})"},
        {"processing", ProcessingError{"no data"},
         R"({"type": "ProcessingError", "errorMessage": "no data"})"},
        // The bare name the writer emits reads back.
        {"bare name", MeasurementDataError::RangeContainsGaps, R"("RangeContainsGaps")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        MeasurementResult result;
        result.mId = 3;
        result.mError = c.mError;
        const std::string golden = std::string(R"({"id": 3, "executionTimeSeconds": 0.0, "error": )") +
                                   c.mJson + R"(, "measureResults": [], "annotationResults": []})";
        ExpectRoundTrip(result, golden);
        const auto read = FromJson<MeasurementResult>(golden);
        ASSERT_TRUE(read.mError.has_value());
        EXPECT_EQ(read.mError->index(), c.mError.index());
    }
}

TEST(MeasurementRecordsTest, ReadingEdgeCases) {
    // Default result: execution time present, no error or trigger time.
    MeasurementResult defaults;
    EXPECT_EQ(WriteJson(defaults),
              Canonical(R"({"id": 0, "executionTimeSeconds": 0.0, "measureResults": [], "annotationResults": []})"));

    const auto noTime = FromJson<MeasurementResult>(R"({"id": 1, "measureResults": [], "annotationResults": []})");
    EXPECT_FALSE(noTime.mExecutionTimeSeconds.has_value());
    const auto nullTime = FromJson<MeasurementResult>(
        R"({"id": 1, "executionTimeSeconds": null, "measureResults": [], "annotationResults": []})");
    EXPECT_FALSE(nullTime.mExecutionTimeSeconds.has_value());

    // A BigInt64 above 2^53 keeps every digit.
    MeasureOutcome big = Graph::BigInt64{9007199254740993};
    const std::string bigText = WriteJson(big);
    EXPECT_EQ(bigText, Canonical(R"({"type": "BigInt64", "value": 9007199254740993})"));
    const auto bigRead = FromJson<MeasureOutcome>(bigText);
    ASSERT_EQ(bigRead.index(), 3u);
    EXPECT_EQ(std::get<Graph::BigInt64>(bigRead).mValue, 9007199254740993);

    // Doubles, written or given as integers, read as the double alternative.
    struct NumberCase {
        const char* mText;
        double mValue;
    };
    for (const NumberCase& c : {NumberCase{"2.0", 2.0}, NumberCase{"5", 5.0}}) {
        SCOPED_TRACE(c.mText);
        const auto outcome = FromJson<MeasureOutcome>(c.mText);
        ASSERT_EQ(outcome.index(), 4u);
        EXPECT_EQ(std::get<double>(outcome), c.mValue);
    }

    // Measures written in the map's order whatever the insertion order.
    MeasurerInfo info;
    for (const char* id : {"b", "A", "a"}) {
        info.mMeasures[id] = MeasureDescription{id, "", "", MeasureValueType::Float, "V"};
    }
    const std::string infoText = WriteJson(info);
    EXPECT_LT(infoText.find(R"("A":)"), infoText.find(R"("a":)"));
    EXPECT_LT(infoText.find(R"("a":)"), infoText.find(R"("b":)"));
    MeasurerInfo infoRead;
    ReadJson(infoRead, infoText);
    EXPECT_EQ(WriteJson(infoRead), infoText);

    const auto timeDelta = FromJson<MeasureDescription>(
        R"({"id": "w", "label": "", "description": "", "type": "VarnelTimeDelta", "units": "s"})");
    EXPECT_EQ(timeDelta.mType, MeasureValueType::VarnelTimeDelta);

    const auto emptyMaps = FromJson<MeasurerInfo>(R"({
        "path": {"rootPath": "/x", "entryPoint": "a.B", "apiVersion": {"major": 1, "minor": 0, "patch": 0}},
        "supportsRangeMeasurement": true, "supportsPointMeasurement": false,
        "measures": {}, "annotations": {}, "unknown": 1})");
    EXPECT_TRUE(emptyMaps.mMeasures.empty());
    EXPECT_TRUE(emptyMaps.mSupportsRangeMeasurement);
    EXPECT_FALSE(emptyMaps.mError.has_value());
    EXPECT_EQ(emptyMaps.mPath.mEntryPoint, "a.B");

    AnnotationResult emptyAnnotation{"a", {}};
    EXPECT_EQ(WriteJson(emptyAnnotation), Canonical(R"({"id": "a", "values": []})"));
}

TEST(MeasurementRecordsTest, FailuresCarryTheConverterMessages) {
    const auto read = [](auto value, const char* text) {
        return [value, text]() mutable { ReadJson(value, text); };
    };
    const auto variantFailed = VarnelError("all variant options failed to parse");
    ExpectFailures({
        {"result without measures", read(MeasurementResult{}, R"({"id": 1, "annotationResults": []})"),
         VarnelError("json value is not an array")},
        {"outcome tag Int", read(MeasureOutcome{}, R"({"type": "Int", "value": 1})"), variantFailed},
        {"outcome unknown tag", read(MeasureOutcome{}, R"({"type": "Nope"})"), variantFailed},
        {"outcome true", read(MeasureOutcome{}, "true"), variantFailed},
        {"outcome string", read(MeasureOutcome{}, R"("12")"), variantFailed},
        {"measure error without description",
         read(MeasureOutcome{}, R"({"type": "MeasureError", "label": "x"})"),
         Testing::MissingValue<std::string>()},
        {"annotation bare number", read(AnnotationValue{}, "1.5"), variantFailed},
        {"error unknown name", read(MeasurementError{}, R"("Nope")"), RuntimeError("No such value")},
        {"error number", read(MeasurementError{}, "3"), variantFailed},
        {"measures as array",
         read(MeasurerInfo{}, R"({"path": {"rootPath": "/x", "entryPoint": "a.B",
              "apiVersion": {"major": 1, "minor": 0, "patch": 0}},
              "supportsRangeMeasurement": true, "supportsPointMeasurement": true,
              "measures": [], "annotations": {}})"),
         VarnelError("json value is not a map")},
        {"lower-case type",
         read(MeasureDescription{}, R"({"id": "m", "label": "", "description": "", "type": "float", "units": ""})"),
         RuntimeError("No such value")},
        {"tag mismatch", [] {
             ProcessingError error;
             ReadJson(error, R"({"type": "MeasureError", "errorMessage": ""})");
         },
         VarnelError("serialization: incorrect variant id. expected: ProcessingError, actual: MeasureError")},
        {"error type out of range", [] {
             MeasurerError error;
             error.mType = static_cast<MeasurerErrorType>(4);
             (void)WriteJson(error);
         },
         RuntimeError("No such string")},
    });
}

} // namespace
} // namespace Varnel
