#pragma once

// The messages of the measurement node: its configuration of Python
// measurement extensions per data source, the three measurement requests, the
// answer carrying the results, and the scan of extensions. Every message
// travels as JSON with "/type" (its type name) first, then its members in
// declaration order.

#include "graph_data/data.h"
#include "graph_data/linear_transform.h"
#include "graph_messages/kernel_request.h"
#include "measurements/measurement_records.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/serialize_data.h"
#include "varnel_base/value_records.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Graph {

// One configured measurer: which extension runs over which data source.
struct MeasurerConfiguration {
    int64_t mId = 0;  // "/id": the caller's id, copied into the result
    DataId mDataId;   // "/dataId": the waveform or analog collection
    std::optional<LinearTransform> mVoltageTransform;  // "/voltageTransform": analog sources
    std::optional<AcquisitionInfo> mAcquisitionInfo;   // "/acquisitionInfo": analog sources
    MeasurerPath mMeasurer;                            // "/measurer"
    std::vector<std::string> mMeasureNames;            // "/measureNames"

    [[nodiscard]] bool operator==(const MeasurerConfiguration& other) const = default;
};

// The configured measurers, in the order they run. "/measurers".
struct MeasurementConfiguration {
    std::vector<MeasurerConfiguration> mMeasurers;

    [[nodiscard]] bool operator==(const MeasurementConfiguration& other) const = default;
};

// The results of one request, one per configured measurer in order.
struct MeasurementsResult {
    bool mComplete = false;                          // "/complete"
    std::vector<MeasurementResult> mMeasurerResults;  // "/measurerResults"
};

// Asks for measurements at an instant. Answered with no results.
class MeasureInstantenousRequest : public Data {
public:
    static TypeId TypeName();
    MeasureInstantenousRequest();
    ~MeasureInstantenousRequest() override;
    MeasureInstantenousRequest(const MeasureInstantenousRequest&) = default;
    MeasureInstantenousRequest& operator=(const MeasureInstantenousRequest&) = default;

    uint64_t mId = 0;         // "/id"
    GraphInterval mInterval;  // "/interval"
    GraphTime mTime;          // "/time"
    float mVoltage = 0.0f;    // "/voltage"
};

// Asks for every configured measurer over an interval, optionally only over
// one stored waveform.
class MeasureRangeAllRequest : public Data {
public:
    static TypeId TypeName();
    MeasureRangeAllRequest();
    ~MeasureRangeAllRequest() override;
    MeasureRangeAllRequest(const MeasureRangeAllRequest&) = default;
    MeasureRangeAllRequest& operator=(const MeasureRangeAllRequest&) = default;

    uint64_t mId = 0;                       // "/id"
    GraphInterval mInterval;                // "/interval"
    std::optional<uint64_t> mWaveformId;    // "/waveformId"
};

// Asks for the given measurers (instead of the node's own) over an interval.
class MeasureRangeRequest : public Data {
public:
    static TypeId TypeName();
    MeasureRangeRequest();
    ~MeasureRangeRequest() override;
    MeasureRangeRequest(const MeasureRangeRequest&) = default;
    MeasureRangeRequest& operator=(const MeasureRangeRequest&) = default;

    uint64_t mId = 0;                         // "/id"
    GraphInterval mInterval;                  // "/interval"
    MeasurementConfiguration mConfiguration;  // "/configuration"
};

// The node's answer to a measurement request; mId echoes the request's.
class MeasurementsResultData : public Data {
public:
    static TypeId TypeName();
    MeasurementsResultData();
    ~MeasurementsResultData() override;
    MeasurementsResultData(const MeasurementsResultData&) = default;
    MeasurementsResultData& operator=(const MeasurementsResultData&) = default;

    uint64_t mId = 0;             // "/id"
    MeasurementsResult mResult;   // "/result"
};

// Asks the node to inspect measurement extensions.
class ScanMeasurersRequest : public KernelRequest {
public:
    static TypeId TypeName();
    ScanMeasurersRequest();
    ~ScanMeasurersRequest() override;
    ScanMeasurersRequest(const ScanMeasurersRequest&) = default;
    ScanMeasurersRequest& operator=(const ScanMeasurersRequest&) = default;

    std::vector<MeasurerPath> mMeasurers;  // "/measurers"
};

// What each scanned extension offers, in request order.
class ScanMeasurersResult : public Data {
public:
    static TypeId TypeName();
    ScanMeasurersResult();
    ~ScanMeasurersResult() override;
    ScanMeasurersResult(const ScanMeasurersResult&) = default;
    ScanMeasurersResult& operator=(const ScanMeasurersResult&) = default;

    std::vector<MeasurerInfo> mMeasurers;  // "/measurers"
};

// Replaces the node's configuration. No answer.
class SetMeasurementConfigurationRequest : public KernelRequest {
public:
    static TypeId TypeName();
    SetMeasurementConfigurationRequest();
    ~SetMeasurementConfigurationRequest() override;
    SetMeasurementConfigurationRequest(const SetMeasurementConfigurationRequest&) = default;
    SetMeasurementConfigurationRequest& operator=(const SetMeasurementConfigurationRequest&) =
        default;

    MeasurementConfiguration mConfiguration;  // "/configuration"
};

// A fresh list of the seven message converters on every call.
[[nodiscard]] std::vector<std::unique_ptr<Converter>> GetMeasurementNodeConverters();

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::MeasurerConfiguration>(Graph::MeasurerConfiguration& target,
                                                         SerializeData& data);
template <> void Serialize<Graph::MeasurementConfiguration>(
    Graph::MeasurementConfiguration& target, SerializeData& data);
template <> void Serialize<Graph::MeasurementsResult>(Graph::MeasurementsResult& target,
                                                      SerializeData& data);
template <> void Serialize<Graph::MeasureInstantenousRequest>(
    Graph::MeasureInstantenousRequest& target, SerializeData& data);
template <> void Serialize<Graph::MeasureRangeAllRequest>(Graph::MeasureRangeAllRequest& target,
                                                          SerializeData& data);
template <> void Serialize<Graph::MeasureRangeRequest>(Graph::MeasureRangeRequest& target,
                                                       SerializeData& data);
template <> void Serialize<Graph::MeasurementsResultData>(Graph::MeasurementsResultData& target,
                                                          SerializeData& data);
template <> void Serialize<Graph::ScanMeasurersRequest>(Graph::ScanMeasurersRequest& target,
                                                        SerializeData& data);
template <> void Serialize<Graph::ScanMeasurersResult>(Graph::ScanMeasurersResult& target,
                                                       SerializeData& data);
template <> void Serialize<Graph::SetMeasurementConfigurationRequest>(
    Graph::SetMeasurementConfigurationRequest& target, SerializeData& data);

} // namespace Varnel
