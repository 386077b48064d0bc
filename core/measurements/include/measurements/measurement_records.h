#pragma once

// The records that describe Python measurement extensions and the results of
// running them, with their two-way JSON transfers. Plain values: nothing here
// runs an extension.
//
// Variants keep their alternatives in a fixed index order that other code
// switches on. A tagged alternative travels as an object whose first member
// "/type" holds its tag; the double of MeasureOutcome travels as a bare JSON
// number and the MeasurementDataError of MeasurementError as a bare string
// (the enumerator's name).

#include "varnel_base/graph_time.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"
#include "varnel_base/value_records.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Varnel {

VARNEL_REFLECTED_ENUM(MeasurerErrorType, int32_t, ModuleLoadError = 0, ModuleRuntimeError = 1,
                      VersionError = 2, RuntimeError = 3);
VARNEL_REFLECTED_ENUM(MeasureValueType, int32_t, Int = 0, Float = 1, VarnelTimeDelta = 2);
VARNEL_REFLECTED_ENUM(MeasurementDataError, int32_t, NoDataInRange = 0, WaveformNotFound = 1,
                      MissingVoltageTransform = 2, MissingAcquisitionInfo = 3,
                      RangeContainsGaps = 4);

// A failure the host detected while running or converting.
struct ProcessingError {
    static constexpr std::string_view kVariantId = "ProcessingError";
    std::string mErrorMessage;
};

// The label and description an extension reported instead of a value.
struct MeasureError {
    static constexpr std::string_view kVariantId = "MeasureError";
    std::string mLabel;
    std::string mDescription;
};

// A Python exception: its text and its traceback, one line per element.
struct PythonError {
    static constexpr std::string_view kVariantId = "PythonError";
    std::string mValue;
    std::vector<std::string> mTraceback;
};

// The level of a horizontal rule.
struct HorizontalRuleAnnotation {
    static constexpr std::string_view kVariantId = "HorizontalRuleAnnotation";
    double mValue = 0.0;
};

// The position of a vertical rule.
struct VerticalRuleAnnotation {
    static constexpr std::string_view kVariantId = "VerticalRuleAnnotation";
    Graph::GraphTime mTime;
};

// Why a run produced no values. Index order: PythonError, ProcessingError,
// MeasurementDataError.
using MeasurementError = std::variant<PythonError, ProcessingError, MeasurementDataError>;

// One measure's outcome. Index order: ProcessingError, MeasureError,
// GraphTimeDelta ("GraphTimeDelta"), BigInt64 ("BigInt64"), double.
using MeasureOutcome = std::variant<ProcessingError, MeasureError, Graph::GraphTimeDelta,
                                    Graph::BigInt64, double>;

// One value of an annotation. Index order: ProcessingError,
// HorizontalRuleAnnotation, VerticalRuleAnnotation.
using AnnotationValue =
    std::variant<ProcessingError, HorizontalRuleAnnotation, VerticalRuleAnnotation>;

struct MeasureResult {
    std::string mId;  // the measure's id
    MeasureOutcome mValue;
};

struct AnnotationResult {
    std::string mId;  // the annotation's id
    std::vector<AnnotationValue> mValues;
};

// The result of one run of one measurement extension.
struct MeasurementResult {
    int64_t mId = 0;  // the measurement-configuration entry this answers
    std::optional<double> mExecutionTimeSeconds = 0.0;
    std::optional<MeasurementError> mError;  // absent when the run took place
    std::optional<Graph::GraphTime> mWaveformTriggerTime;
    std::vector<MeasureResult> mMeasureResults;
    std::vector<AnnotationResult> mAnnotationResults;
};

// The measurement API version an extension declares.
struct ApiVersion {
    int64_t mMajor = 0;
    int64_t mMinor = 0;
    int64_t mPatch = 0;

    [[nodiscard]] bool operator==(const ApiVersion& other) const = default;
};

// Where a measurement extension lives.
struct MeasurerPath {
    std::filesystem::path mRootPath;  // root directory of the extension
    std::string mEntryPoint;          // dotted import path of its measurer class
    ApiVersion mApiVersion;

    [[nodiscard]] bool operator==(const MeasurerPath& other) const = default;
};

struct MeasureDescription {
    std::string mId;
    std::string mLabel;
    std::string mDescription;
    MeasureValueType mType = MeasureValueType::Int;
    std::string mUnits;
};

struct AnnotationDescription {
    std::string mId;
    std::vector<std::string> mDependentMeasures;  // ids of the measures it is drawn from
};

// Why an extension is unusable.
struct MeasurerError {
    MeasurerErrorType mType = MeasurerErrorType::ModuleLoadError;
    std::string mErrorMessage;
    std::vector<std::string> mErrorTraceback;  // one line per element
};

// What is known about one measurement extension. Each description is stored
// under its own id.
struct MeasurerInfo {
    MeasurerPath mPath;
    bool mSupportsRangeMeasurement = false;
    bool mSupportsPointMeasurement = false;
    std::map<std::string, MeasureDescription> mMeasures;
    std::map<std::string, AnnotationDescription> mAnnotations;
    std::optional<MeasurerError> mError;  // set when the extension is unusable
};

// The "/type" member of a tagged alternative: written with `tag`; on reading
// a different text throws VarnelException "serialization: incorrect variant
// id. expected: <tag>, actual: <read>".
void SerializeVariantTag(std::string_view tag, SerializeData& data);

template <> void Serialize<ProcessingError>(ProcessingError& target, SerializeData& data);
template <> void Serialize<MeasureError>(MeasureError& target, SerializeData& data);
template <> void Serialize<PythonError>(PythonError& target, SerializeData& data);
template <> void Serialize<HorizontalRuleAnnotation>(HorizontalRuleAnnotation& target,
                                                     SerializeData& data);
template <> void Serialize<VerticalRuleAnnotation>(VerticalRuleAnnotation& target,
                                                   SerializeData& data);
// Reading accepts either tagged object or the bare name of a
// MeasurementDataError, so everything written reads back.
template <> void Serialize<MeasurementError>(MeasurementError& target, SerializeData& data);
// A JSON number that matches no tag reads as the double (5 reads as 5.0).
template <> void Serialize<MeasureOutcome>(MeasureOutcome& target, SerializeData& data);
template <> void Serialize<AnnotationValue>(AnnotationValue& target, SerializeData& data);
template <> void Serialize<MeasureResult>(MeasureResult& target, SerializeData& data);
template <> void Serialize<AnnotationResult>(AnnotationResult& target, SerializeData& data);
template <> void Serialize<MeasurementResult>(MeasurementResult& target, SerializeData& data);
template <> void Serialize<ApiVersion>(ApiVersion& target, SerializeData& data);
template <> void Serialize<MeasurerPath>(MeasurerPath& target, SerializeData& data);
template <> void Serialize<MeasureDescription>(MeasureDescription& target, SerializeData& data);
template <> void Serialize<AnnotationDescription>(AnnotationDescription& target,
                                                  SerializeData& data);
template <> void Serialize<MeasurerError>(MeasurerError& target, SerializeData& data);
template <> void Serialize<MeasurerInfo>(MeasurerInfo& target, SerializeData& data);

} // namespace Varnel
