#pragma once

// Blocks of numeric samples (VectorData<T>) and the point measurement pair:
// a request for measurements of one collection at a cursor time and the
// measurer's answer.

#include "graph_data/data.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/serialize_data.h"
#include "varnel_base/value_records.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Varnel::Graph {

// One block of samples, shared read-only by every receiver. Instantiated for
// int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, float, double,
// int64_t and uint64_t; type names "Varnel::Graph::VectorData<int16_t>" and so
// on. No JSON form. SizeInBytes: the vector's capacity in bytes plus 40.
template <typename T>
class VectorData : public Data {
public:
    static TypeId TypeName();
    explicit VectorData(std::vector<T>&& values);
    ~VectorData() override;
    VectorData(const VectorData&) = default;
    VectorData& operator=(const VectorData&) = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    std::shared_ptr<const std::vector<T>> mValues;
};

extern template class VectorData<int8_t>;
extern template class VectorData<uint8_t>;
extern template class VectorData<int16_t>;
extern template class VectorData<uint16_t>;
extern template class VectorData<int32_t>;
extern template class VectorData<uint32_t>;
extern template class VectorData<float>;
extern template class VectorData<double>;
extern template class VectorData<int64_t>;
extern template class VectorData<uint64_t>;

// A measured value and its uncertainty: "/value", "/plusOrMinus".
using MeasuredValue = PlusOrMinusValue;

struct MeasuredExtreme {
    MeasuredValue mValue;  // "/value"
    GraphTime mTime;       // "/time"
};

// The duration of the level found at the cursor, over mGraphInterval.
struct WidthMeasurement {
    MeasuredValue mWidth;          // "/width": seconds
    GraphInterval mGraphInterval;  // "/graphInterval"
};

struct PeriodMeasurement {
    MeasuredValue mPeriod;         // "/period": seconds
    MeasuredValue mFrequency;      // "/frequency": hertz
    MeasuredValue mDutyCycle;      // "/dutyCycle": 0 to 1
    GraphInterval mGraphInterval;  // "/graphInterval": the period measured
};

struct RiseFallMeasurement {
    MeasuredValue mRiseFallTime;        // "/riseFallTime": seconds
    MeasuredValue mTenPercentValue;     // "/tenPercentValue"
    MeasuredValue mNinetyPercentValue;  // "/ninetyPercentValue"
    GraphInterval mGraphInterval;       // "/graphInterval": 10 % to 90 % crossing
};

// Asks a measurer node for the measurements of collection mDataId at
// mCursorTime. JSON: all four members required.
class MeasurementRequestData : public Data {
public:
    static TypeId TypeName();
    MeasurementRequestData();
    ~MeasurementRequestData() override;
    MeasurementRequestData(const MeasurementRequestData&) = default;
    MeasurementRequestData& operator=(const MeasurementRequestData&) = default;
    MeasurementRequestData(MeasurementRequestData&&) noexcept = default;
    MeasurementRequestData& operator=(MeasurementRequestData&&) noexcept = default;
    MeasurementRequestData(uint64_t id, GraphTime cursorTime);

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id"
    DataId mDataId;  // "/dataId"
    GraphTime mCursorTime;  // "/cursorTime"
    double mValueSignificanceThreshold = 0.05;  // "/valueSignificanceThreshold": half-width of the band around the cursor value
};

// A measurer node's answer; carries the request's id. "/id" and
// "/cursorTime" are required; the rest are written only when set, and a
// missing member or null reads as empty.
class MeasurementData : public Data {
public:
    static TypeId TypeName();
    MeasurementData();
    ~MeasurementData() override;
    MeasurementData(const MeasurementData&) = default;
    MeasurementData& operator=(const MeasurementData&) = default;
    MeasurementData(MeasurementData&&) noexcept = default;
    MeasurementData& operator=(MeasurementData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id"
    GraphTime mCursorTime;  // "/cursorTime": the time actually measured at
    std::optional<MeasuredValue> mCursorValue;  // "/cursorValue"
    std::optional<MeasuredExtreme> mMinValue;  // "/minValue"
    std::optional<MeasuredExtreme> mMaxValue;  // "/maxValue"
    std::optional<GraphTime> mNearestTransition;  // "/nearestTransition"
    std::optional<WidthMeasurement> mWidth;  // "/width"
    std::optional<PeriodMeasurement> mPeriod;  // "/period"
    std::optional<RiseFallMeasurement> mRiseFallTime;  // "/riseFallTime"
};

// Converters of the request and the answer, which the measurer nodes list.
[[nodiscard]] std::vector<std::unique_ptr<Converter>> GetMeasurementConverters();

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::MeasuredExtreme>(Graph::MeasuredExtreme& target, SerializeData& data);
template <> void Serialize<Graph::WidthMeasurement>(Graph::WidthMeasurement& target,
                                                    SerializeData& data);
template <> void Serialize<Graph::PeriodMeasurement>(Graph::PeriodMeasurement& target,
                                                     SerializeData& data);
template <> void Serialize<Graph::RiseFallMeasurement>(Graph::RiseFallMeasurement& target,
                                                       SerializeData& data);
template <> void Serialize<Graph::MeasurementRequestData>(Graph::MeasurementRequestData& target,
                                                          SerializeData& data);
template <> void Serialize<Graph::MeasurementData>(Graph::MeasurementData& target, SerializeData& data);

} // namespace Varnel
