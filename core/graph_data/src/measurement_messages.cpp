/*
 * Defines the messages for measurements and a family of messages that each hold a vector of
 * numbers. The vector template is implemented here and instantiated for a fixed set of element
 * types, with a name picked per type. The request and result messages have constant sizes and a
 * converter each, and the Serialize functions map them and their nested measurements to JSON
 * paths.
 */
#include "graph_data/measurement_messages.h"

#include "varnel_base/type_name.h"

#include <string>
#include <utility>

namespace Varnel::Graph {

namespace {

// The general template has no body on purpose: an element type without a specialization below
// cannot get a name by accident. The specializations have to appear before the instantiations
// further down that use them.
template <typename T> const char* VectorTypeName();
template <> const char* VectorTypeName<int8_t>() { return "Varnel::Graph::VectorData<int8_t>"; }
template <> const char* VectorTypeName<uint8_t>() { return "Varnel::Graph::VectorData<uint8_t>"; }
template <> const char* VectorTypeName<int16_t>() { return "Varnel::Graph::VectorData<int16_t>"; }
template <> const char* VectorTypeName<uint16_t>() { return "Varnel::Graph::VectorData<uint16_t>"; }
template <> const char* VectorTypeName<int32_t>() { return "Varnel::Graph::VectorData<int32_t>"; }
template <> const char* VectorTypeName<uint32_t>() { return "Varnel::Graph::VectorData<uint32_t>"; }
template <> const char* VectorTypeName<float>() { return "Varnel::Graph::VectorData<float>"; }
template <> const char* VectorTypeName<double>() { return "Varnel::Graph::VectorData<double>"; }
template <> const char* VectorTypeName<int64_t>() { return "Varnel::Graph::VectorData<int64_t>"; }
template <> const char* VectorTypeName<uint64_t>() { return "Varnel::Graph::VectorData<uint64_t>"; }

} // namespace

// The name depends on T, so vectors of different element types count as different message types.
// The constructor below moves the values into a shared vector of const content, which can
// therefore be shared without anyone changing it through mValues.
template <typename T>
VARNEL_DEFINE_TYPE_NAME(VectorData<T>, VectorTypeName<T>())

template <typename T>
VectorData<T>::VectorData(std::vector<T>&& values)
    : Data(TypeName()), mValues(std::make_shared<const std::vector<T>>(std::move(values))) {}

template <typename T>
VectorData<T>::~VectorData() = default;

template <typename T>
uint64_t VectorData<T>::SizeInBytes() const {
    // Counts the capacity, not the size, because reserved but unused elements take up memory too.
    // A vector of int16_t with capacity 100 reports 100 * 2 + 40 = 240.
    return static_cast<uint64_t>(mValues->capacity() * sizeof(T)) + 40;
}

// The member functions are defined in this file, so other files can link only against the ten
// types listed here. Supporting another one takes a line in this list and a VectorTypeName
// specialization.
template class VectorData<int8_t>;
template class VectorData<uint8_t>;
template class VectorData<int16_t>;
template class VectorData<uint16_t>;
template class VectorData<int32_t>;
template class VectorData<uint32_t>;
template class VectorData<float>;
template class VectorData<double>;
template class VectorData<int64_t>;
template class VectorData<uint64_t>;

// Sets only the id and the cursor time; the data id and the significance threshold keep their
// defaults and are left for the caller to fill in.
MeasurementRequestData::MeasurementRequestData(uint64_t id, GraphTime cursorTime)
    : Data(TypeName()), mId(id), mCursorTime(cursorTime) {}

VARNEL_DEFINE_TYPE_NAME(MeasurementRequestData, "Varnel::Graph::MeasurementRequestData")

MeasurementRequestData::MeasurementRequestData() : Data(TypeName()) {}

MeasurementRequestData::~MeasurementRequestData() = default;

// A constant is enough here, since the message identifies its data by id and does not carry a
// vector.
uint64_t MeasurementRequestData::SizeInBytes() const {
    return 88;
}

VARNEL_DEFINE_TYPE_NAME(MeasurementData, "Varnel::Graph::MeasurementData")

MeasurementData::MeasurementData() : Data(TypeName()) {}

MeasurementData::~MeasurementData() = default;

uint64_t MeasurementData::SizeInBytes() const {
    return 88;
}

// Covers the request and the result only; the vector messages get no converter from this function.
// The caller owns the returned objects.
std::vector<std::unique_ptr<Converter>> GetMeasurementConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<MeasurementRequestData>>());
    converters.push_back(std::make_unique<SerializeConverter<MeasurementData>>());
    return converters;
}

} // namespace Varnel::Graph

namespace Varnel {

// Value and time form one object, so an extreme always travels with the moment it belongs to.
template <>
void Serialize<Graph::MeasuredExtreme>(Graph::MeasuredExtreme& target, SerializeData& data) {
    SerializeField(target.mValue, "/value", data);
    SerializeField(target.mTime, "/time", data);
}

template <>
void Serialize<Graph::WidthMeasurement>(Graph::WidthMeasurement& target, SerializeData& data) {
    SerializeField(target.mWidth, "/width", data);
    SerializeField(target.mGraphInterval, "/graphInterval", data);
}

// Period, frequency and duty cycle are transferred as three independent values. Nothing here
// derives one from another or checks that they agree, so whoever fills the structure must keep
// them consistent.
template <>
void Serialize<Graph::PeriodMeasurement>(Graph::PeriodMeasurement& target, SerializeData& data) {
    SerializeField(target.mPeriod, "/period", data);
    SerializeField(target.mFrequency, "/frequency", data);
    SerializeField(target.mDutyCycle, "/dutyCycle", data);
    SerializeField(target.mGraphInterval, "/graphInterval", data);
}

// Both threshold values are sent next to the time, which lets a receiver show the levels without
// computing them again.
template <>
void Serialize<Graph::RiseFallMeasurement>(Graph::RiseFallMeasurement& target, SerializeData& data) {
    SerializeField(target.mRiseFallTime, "/riseFallTime", data);
    SerializeField(target.mTenPercentValue, "/tenPercentValue", data);
    SerializeField(target.mNinetyPercentValue, "/ninetyPercentValue", data);
    SerializeField(target.mGraphInterval, "/graphInterval", data);
}

// The id and the cursor time use the same paths as in MeasurementData, so a result can be matched
// to its request. The data id and the threshold exist only in the request.
template <>
void Serialize<Graph::MeasurementRequestData>(Graph::MeasurementRequestData& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mDataId, "/dataId", data);
    SerializeField(target.mCursorTime, "/cursorTime", data);
    SerializeField(target.mValueSignificanceThreshold, "/valueSignificanceThreshold", data);
}

// Passes every measurement to SerializeField in turn; how an absent one is represented is decided
// there, not here. Each path is part of the JSON form, so renaming a member in C++ must leave the
// string as it is.
template <>
void Serialize<Graph::MeasurementData>(Graph::MeasurementData& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mCursorTime, "/cursorTime", data);
    SerializeField(target.mCursorValue, "/cursorValue", data);
    SerializeField(target.mMinValue, "/minValue", data);
    SerializeField(target.mMaxValue, "/maxValue", data);
    SerializeField(target.mNearestTransition, "/nearestTransition", data);
    SerializeField(target.mWidth, "/width", data);
    SerializeField(target.mPeriod, "/period", data);
    SerializeField(target.mRiseFallTime, "/riseFallTime", data);
}

} // namespace Varnel
