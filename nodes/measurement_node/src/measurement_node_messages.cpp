#include "measurement_node/measurement_node_messages.h"

namespace Varnel::Graph {

TypeId MeasureInstantenousRequest::TypeName() {
    static const std::string name = "Varnel::Graph::MeasureInstantenousRequest";
    return &name;
}
MeasureInstantenousRequest::MeasureInstantenousRequest() : Data(TypeName()) {}
MeasureInstantenousRequest::~MeasureInstantenousRequest() = default;

TypeId MeasureRangeAllRequest::TypeName() {
    static const std::string name = "Varnel::Graph::MeasureRangeAllRequest";
    return &name;
}
MeasureRangeAllRequest::MeasureRangeAllRequest() : Data(TypeName()) {}
MeasureRangeAllRequest::~MeasureRangeAllRequest() = default;

TypeId MeasureRangeRequest::TypeName() {
    static const std::string name = "Varnel::Graph::MeasureRangeRequest";
    return &name;
}
MeasureRangeRequest::MeasureRangeRequest() : Data(TypeName()) {}
MeasureRangeRequest::~MeasureRangeRequest() = default;

TypeId MeasurementsResultData::TypeName() {
    static const std::string name = "Varnel::Graph::MeasurementsResultData";
    return &name;
}
MeasurementsResultData::MeasurementsResultData() : Data(TypeName()) {}
MeasurementsResultData::~MeasurementsResultData() = default;

TypeId ScanMeasurersRequest::TypeName() {
    static const std::string name = "Varnel::Graph::ScanMeasurersRequest";
    return &name;
}
ScanMeasurersRequest::ScanMeasurersRequest() : KernelRequest(TypeName()) {}
ScanMeasurersRequest::~ScanMeasurersRequest() = default;

TypeId ScanMeasurersResult::TypeName() {
    static const std::string name = "Varnel::Graph::ScanMeasurersResult";
    return &name;
}
ScanMeasurersResult::ScanMeasurersResult() : Data(TypeName()) {}
ScanMeasurersResult::~ScanMeasurersResult() = default;

TypeId SetMeasurementConfigurationRequest::TypeName() {
    static const std::string name = "Varnel::Graph::SetMeasurementConfigurationRequest";
    return &name;
}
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
