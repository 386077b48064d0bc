#include "graph_data/range_measurement_messages.h"

#include "varnel_base/type_name.h"

#include <utility>

namespace Varnel::Graph {

std::string RangeMeasurementExtensionKey(const RangeMeasurementExtension& extension) {
    return extension.mExtensionRoot + "/" + extension.mEntryPoint;
}

RangeMeasurementRequestData::RangeMeasurementRequestData(uint64_t id, GraphInterval rangeTime)
    : Data(TypeName()), mId(id), mRangeTime(rangeTime) {}

VARNEL_DEFINE_TYPE_NAME(RangeMeasurementRequestData, "Varnel::Graph::RangeMeasurementRequestData")

RangeMeasurementRequestData::RangeMeasurementRequestData() : Data(TypeName()) {}

RangeMeasurementRequestData::~RangeMeasurementRequestData() = default;

uint64_t RangeMeasurementRequestData::SizeInBytes() const {
    return 136;
}

VARNEL_DEFINE_TYPE_NAME(RangeMeasurementData, "Varnel::Graph::RangeMeasurementData")

RangeMeasurementData::RangeMeasurementData() : Data(TypeName()) {}

RangeMeasurementData::~RangeMeasurementData() = default;

uint64_t RangeMeasurementData::SizeInBytes() const {
    return 136;
}

VARNEL_DEFINE_TYPE_NAME(RangeMeasurerPythonSpecData, "Varnel::Graph::RangeMeasurerPythonSpecData")

RangeMeasurerPythonSpecData::RangeMeasurerPythonSpecData() : Data(TypeName()) {}

RangeMeasurerPythonSpecData::~RangeMeasurerPythonSpecData() = default;

uint64_t RangeMeasurerPythonSpecData::SizeInBytes() const {
    return 88;
}

std::vector<std::unique_ptr<Converter>> GetRangeMeasurementConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<RangeMeasurementRequestData>>());
    converters.push_back(std::make_unique<SerializeConverter<RangeMeasurementData>>());
    return converters;
}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::RangeMeasurementError>(Graph::RangeMeasurementError& target,
                                             SerializeData& data) {
    SerializeField(target.mKind, "/kind", data);
    SerializeField(target.mMessage, "/message", data);
    SerializeField(target.mTraceback, "/traceback", data);
}

template <>
void Serialize<Graph::RangeMeasurementExtension>(Graph::RangeMeasurementExtension& target,
                                                 SerializeData& data) {
    SerializeField(target.mExtensionRoot, "/extensionRoot", data);
    SerializeField(target.mEntryPoint, "/entryPoint", data);
    SerializeField(target.mMetrics, "/metrics", data);
}

template <>
void Serialize<Graph::RangeMeasurementRequestData>(Graph::RangeMeasurementRequestData& target,
                                                   SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mDataSourceToMeasure, "/dataSourceToMeasure", data);
    SerializeField(target.mRangeTime, "/rangeTime", data);
    SerializeField(target.mVoltageScale, "/voltageScale", data);
    SerializeField(target.mExtensions, "/extensions", data);
}

template <>
void Serialize<Graph::RangeMeasurementData>(Graph::RangeMeasurementData& target,
                                            SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mError, "/error", data);
    SerializeField(target.mMeasuredValues, "/measuredValues", data);
}

} // namespace Varnel
