#include "measurement_node/measurement_node_messages.h"

#include "varnel_base/type_name.h"

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(MeasureInstantenousRequest, "Varnel::Graph::MeasureInstantenousRequest")
MeasureInstantenousRequest::MeasureInstantenousRequest() : Data(TypeName()) {}
MeasureInstantenousRequest::~MeasureInstantenousRequest() = default;

VARNEL_DEFINE_TYPE_NAME(MeasureRangeAllRequest, "Varnel::Graph::MeasureRangeAllRequest")
MeasureRangeAllRequest::MeasureRangeAllRequest() : Data(TypeName()) {}
MeasureRangeAllRequest::~MeasureRangeAllRequest() = default;

VARNEL_DEFINE_TYPE_NAME(MeasureRangeRequest, "Varnel::Graph::MeasureRangeRequest")
MeasureRangeRequest::MeasureRangeRequest() : Data(TypeName()) {}
MeasureRangeRequest::~MeasureRangeRequest() = default;

VARNEL_DEFINE_TYPE_NAME(MeasurementsResultData, "Varnel::Graph::MeasurementsResultData")
MeasurementsResultData::MeasurementsResultData() : Data(TypeName()) {}
MeasurementsResultData::~MeasurementsResultData() = default;

VARNEL_DEFINE_TYPE_NAME(ScanMeasurersRequest, "Varnel::Graph::ScanMeasurersRequest")
ScanMeasurersRequest::ScanMeasurersRequest() : KernelRequest(TypeName()) {}
ScanMeasurersRequest::~ScanMeasurersRequest() = default;

VARNEL_DEFINE_TYPE_NAME(ScanMeasurersResult, "Varnel::Graph::ScanMeasurersResult")
ScanMeasurersResult::ScanMeasurersResult() : Data(TypeName()) {}
ScanMeasurersResult::~ScanMeasurersResult() = default;

VARNEL_DEFINE_TYPE_NAME(SetMeasurementConfigurationRequest,
                        "Varnel::Graph::SetMeasurementConfigurationRequest")
SetMeasurementConfigurationRequest::SetMeasurementConfigurationRequest()
    : KernelRequest(TypeName()) {}
SetMeasurementConfigurationRequest::~SetMeasurementConfigurationRequest() = default;

std::vector<std::unique_ptr<Converter>> GetMeasurementNodeConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<MeasureInstantenousRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<MeasureRangeAllRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<MeasureRangeRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<MeasurementsResultData>>());
    converters.push_back(std::make_unique<SerializeConverter<ScanMeasurersRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<ScanMeasurersResult>>());
    converters.push_back(
        std::make_unique<SerializeConverter<SetMeasurementConfigurationRequest>>());
    return converters;
}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::MeasurerConfiguration>(Graph::MeasurerConfiguration& target,
                                             SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mDataId, "/dataId", data);
    SerializeField(target.mVoltageTransform, "/voltageTransform", data);
    SerializeField(target.mAcquisitionInfo, "/acquisitionInfo", data);
    SerializeField(target.mMeasurer, "/measurer", data);
    SerializeField(target.mMeasureNames, "/measureNames", data);
}

template <>
void Serialize<Graph::MeasurementConfiguration>(Graph::MeasurementConfiguration& target,
                                                SerializeData& data) {
    SerializeField(target.mMeasurers, "/measurers", data);
}

template <>
void Serialize<Graph::MeasurementsResult>(Graph::MeasurementsResult& target, SerializeData& data) {
    SerializeField(target.mComplete, "/complete", data);
    SerializeField(target.mMeasurerResults, "/measurerResults", data);
}

template <>
void Serialize<Graph::MeasureInstantenousRequest>(Graph::MeasureInstantenousRequest& target,
                                                  SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mInterval, "/interval", data);
    SerializeField(target.mTime, "/time", data);
    // Written as a double, read from any JSON number.
    double voltage = target.mVoltage;
    SerializeField(voltage, "/voltage", data);
    if (!data.IsWriting()) {
        target.mVoltage = static_cast<float>(voltage);
    }
}

template <>
void Serialize<Graph::MeasureRangeAllRequest>(Graph::MeasureRangeAllRequest& target,
                                              SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mInterval, "/interval", data);
    SerializeField(target.mWaveformId, "/waveformId", data);
}

template <>
void Serialize<Graph::MeasureRangeRequest>(Graph::MeasureRangeRequest& target,
                                           SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mInterval, "/interval", data);
    SerializeField(target.mConfiguration, "/configuration", data);
}

template <>
void Serialize<Graph::MeasurementsResultData>(Graph::MeasurementsResultData& target,
                                              SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mResult, "/result", data);
}

template <>
void Serialize<Graph::ScanMeasurersRequest>(Graph::ScanMeasurersRequest& target,
                                            SerializeData& data) {
    SerializeField(target.mMeasurers, "/measurers", data);
}

template <>
void Serialize<Graph::ScanMeasurersResult>(Graph::ScanMeasurersResult& target,
                                           SerializeData& data) {
    SerializeField(target.mMeasurers, "/measurers", data);
}

template <>
void Serialize<Graph::SetMeasurementConfigurationRequest>(
    Graph::SetMeasurementConfigurationRequest& target, SerializeData& data) {
    SerializeField(target.mConfiguration, "/configuration", data);
}

} // namespace Varnel
