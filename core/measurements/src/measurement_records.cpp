/*
 * Converts measurement results, errors and measurer descriptions to and from JSON. One function
 * per type serves both directions, and the field helper is given the same key either way, so the
 * written and read layouts cannot drift apart. Only the variants branch on the direction: writing
 * visits the alternative they hold, while reading looks at the JSON value first, takes a bare
 * string or number where the variant has such a form, and otherwise picks the alternative by its
 * type tag. A tag that no alternative claims ends in a parse failure.
 */
#include "measurements/measurement_records.h"

#include "varnel_base/varnel_exception.h"

#include <rapidjson/document.h>

#include <type_traits>
#include <utility>

namespace Varnel {

namespace {

// These two types get their tags here, because unlike the error and annotation records their own
// Serialize is called without one being written first. Reader and writer share the constants and
// must keep doing so.
constexpr std::string_view kGraphTimeDeltaTag = "GraphTimeDelta";
constexpr std::string_view kBigInt64Tag = "BigInt64";

// The null test comes first, so data without a value counts as no object instead of being
// dereferenced.
bool IsObject(const SerializeData& data) {
    return data.GetValue() != nullptr && data.GetValue()->IsObject();
}

// Reads the tagged alternative T into `target` when `type` is its tag.
template <typename T, typename Variant>
bool TryRead(std::string_view type, Variant& target, SerializeData& data) {
    // A mismatch returns before anything is read, so callers can try one type after another on the
    // same data.
    if (type != T::kVariantId) {
        return false;
    }
    // Reading goes into a local value first; if a field throws, the target still holds its
    // previous alternative.
    T alternative{};
    Serialize<T>(alternative, data);
    target = std::move(alternative);
    return true;
}

// The tag has to be written along with the fields, or the reader of MeasureOutcome could not tell
// this object from the other alternatives.
void WriteGraphTimeDelta(Graph::GraphTimeDelta& delta, SerializeData& data) {
    SerializeVariantTag(kGraphTimeDeltaTag, data);
    Serialize<Graph::GraphTimeDelta>(delta, data);
}

// The tag keeps a 64-bit integer apart from a double, which MeasureOutcome stores as a bare
// number.
void WriteBigInt64(Graph::BigInt64& value, SerializeData& data) {
    SerializeVariantTag(kBigInt64Tag, data);
    Serialize<Graph::BigInt64>(value, data);
}

} // namespace

void SerializeVariantTag(std::string_view tag, SerializeData& data) {
    SerializeVariantId(tag, data);
}

// The key strings are the stored format. A member can be renamed freely, but a changed key no
// longer matches data written with the old one; this holds for the records below as well.
template <>
void Serialize<ProcessingError>(ProcessingError& target, SerializeData& data) {
    SerializeVariantTag(ProcessingError::kVariantId, data);
    SerializeField(target.mErrorMessage, "/errorMessage", data);
}

template <>
void Serialize<MeasureError>(MeasureError& target, SerializeData& data) {
    SerializeVariantTag(MeasureError::kVariantId, data);
    SerializeField(target.mLabel, "/label", data);
    SerializeField(target.mDescription, "/description", data);
}

template <>
void Serialize<PythonError>(PythonError& target, SerializeData& data) {
    SerializeVariantTag(PythonError::kVariantId, data);
    SerializeField(target.mValue, "/value", data);
    SerializeField(target.mTraceback, "/traceback", data);
}

template <>
void Serialize<HorizontalRuleAnnotation>(HorizontalRuleAnnotation& target, SerializeData& data) {
    SerializeVariantTag(HorizontalRuleAnnotation::kVariantId, data);
    SerializeField(target.mValue, "/value", data);
}

template <>
void Serialize<VerticalRuleAnnotation>(VerticalRuleAnnotation& target, SerializeData& data) {
    SerializeVariantTag(VerticalRuleAnnotation::kVariantId, data);
    SerializeField(target.mTime, "/time", data);
}

// Takes two shapes: a MeasurementDataError is a plain JSON string, while PythonError and
// ProcessingError are tagged objects.
template <>
void Serialize<MeasurementError>(MeasurementError& target, SerializeData& data) {
    if (data.IsWriting()) {
        // A valueless variant throws std::bad_variant_access here.
        std::visit([&data](auto& alternative) {
            Serialize<std::decay_t<decltype(alternative)>>(alternative, data);
        }, target);
        return;
    }
    // The string form has no type tag, so it must be recognised before the tag is read.
    if (data.GetValue() != nullptr && data.GetValue()->IsString()) {
        MeasurementDataError error = MeasurementDataError::NoDataInRange;
        Serialize<MeasurementDataError>(error, data);
        target = error;
        return;
    }
    const std::string type = Detail::ReadVariantType(data);
    // The chain stops at the first type that matches, and the failure is thrown only when both
    // have refused the tag.
    if (!TryRead<PythonError>(type, target, data) && !TryRead<ProcessingError>(type, target, data)) {
        Detail::ThrowVariantParseFailed();
    }
}

template <>
void Serialize<MeasureOutcome>(MeasureOutcome& target, SerializeData& data) {
    if (data.IsWriting()) {
        // A valueless variant throws std::bad_variant_access here.
        std::visit([&data](auto& alternative) {
            using T = std::decay_t<decltype(alternative)>;
            // The delta and the integer go through their tagging helpers. The remaining
            // alternatives are the error records, which write their own tag, and the double, which
            // stays a bare number.
            if constexpr (std::is_same_v<T, Graph::GraphTimeDelta>) {
                WriteGraphTimeDelta(alternative, data);
            } else if constexpr (std::is_same_v<T, Graph::BigInt64>) {
                WriteBigInt64(alternative, data);
            } else {
                Serialize<T>(alternative, data);
            }
        }, target);
        return;
    }
    // IsNumber also accepts a JSON integer, so a bare 5 is read as the double 5.0. Only the tagged
    // form gives a BigInt64.
    if (data.GetValue() != nullptr && data.GetValue()->IsNumber()) {
        double value = 0.0;
        Serialize<double>(value, data);
        target = value;
        return;
    }
    const std::string type = Detail::ReadVariantType(data);
    if (TryRead<ProcessingError>(type, target, data) || TryRead<MeasureError>(type, target, data)) {
        return;
    }
    if (type == kGraphTimeDeltaTag) {
        Graph::GraphTimeDelta delta;
        Serialize<Graph::GraphTimeDelta>(delta, data);
        target = delta;
        return;
    }
    if (type == kBigInt64Tag) {
        Graph::BigInt64 value;
        Serialize<Graph::BigInt64>(value, data);
        target = value;
        return;
    }
    // Reached when the tag is none of the four known ones; the target has not been touched.
    Detail::ThrowVariantParseFailed();
}

template <>
void Serialize<AnnotationValue>(AnnotationValue& target, SerializeData& data) {
    if (data.IsWriting()) {
        std::visit([&data](auto& alternative) {
            Serialize<std::decay_t<decltype(alternative)>>(alternative, data);
        }, target);
        return;
    }
    // Annotation values have no bare form, so a string, a number or an absent value is refused
    // before a tag is looked for.
    if (!IsObject(data)) {
        Detail::ThrowVariantParseFailed();
    }
    const std::string type = Detail::ReadVariantType(data);
    if (!TryRead<ProcessingError>(type, target, data) &&
        !TryRead<HorizontalRuleAnnotation>(type, target, data) &&
        !TryRead<VerticalRuleAnnotation>(type, target, data)) {
        Detail::ThrowVariantParseFailed();
    }
}

// The value carries either the measurement or the reason it failed, so one failed measure does not
// spoil the others.
template <>
void Serialize<MeasureResult>(MeasureResult& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mValue, "/value", data);
}

template <>
void Serialize<AnnotationResult>(AnnotationResult& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mValues, "/values", data);
}

// The error and the result lists do not exclude each other: a run that breaks off late keeps the
// measures already converted, and a measurer in an error state answers each requested id with its
// own error.
template <>
void Serialize<MeasurementResult>(MeasurementResult& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mExecutionTimeSeconds, "/executionTimeSeconds", data);
    SerializeField(target.mError, "/error", data);
    SerializeField(target.mWaveformTriggerTime, "/waveformTriggerTime", data);
    SerializeField(target.mMeasureResults, "/measureResults", data);
    SerializeField(target.mAnnotationResults, "/annotationResults", data);
}

template <>
void Serialize<ApiVersion>(ApiVersion& target, SerializeData& data) {
    SerializeField(target.mMajor, "/major", data);
    SerializeField(target.mMinor, "/minor", data);
    SerializeField(target.mPatch, "/patch", data);
}

template <>
void Serialize<MeasurerPath>(MeasurerPath& target, SerializeData& data) {
    SerializeField(target.mRootPath, "/rootPath", data);
    SerializeField(target.mEntryPoint, "/entryPoint", data);
    SerializeField(target.mApiVersion, "/apiVersion", data);
}

// The type decides which outcome a successful run yields: Float a double, Int a BigInt64, and
// VarnelTimeDelta a GraphTimeDelta.
template <>
void Serialize<MeasureDescription>(MeasureDescription& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mLabel, "/label", data);
    SerializeField(target.mDescription, "/description", data);
    SerializeField(target.mType, "/type", data);
    SerializeField(target.mUnits, "/units", data);
}

template <>
void Serialize<AnnotationDescription>(AnnotationDescription& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mDependentMeasures, "/dependentMeasures", data);
}

template <>
void Serialize<MeasurerError>(MeasurerError& target, SerializeData& data) {
    SerializeField(target.mType, "/type", data);
    SerializeField(target.mErrorMessage, "/errorMessage", data);
    SerializeField(target.mErrorTraceback, "/errorTraceback", data);
}

// When the error is set, measures may still be listed, because those collected before a
// declaration check failed are kept.
template <>
void Serialize<MeasurerInfo>(MeasurerInfo& target, SerializeData& data) {
    SerializeField(target.mPath, "/path", data);
    SerializeField(target.mSupportsRangeMeasurement, "/supportsRangeMeasurement", data);
    SerializeField(target.mSupportsPointMeasurement, "/supportsPointMeasurement", data);
    SerializeField(target.mMeasures, "/measures", data);
    SerializeField(target.mAnnotations, "/annotations", data);
    SerializeField(target.mError, "/error", data);
}

} // namespace Varnel
