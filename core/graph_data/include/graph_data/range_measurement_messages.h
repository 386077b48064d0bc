#pragma once

// Range measurements: the request and result of the range measurer node,
// the error record with its kinds, and the extension record handed to the
// Python measurement host.

#include "graph_data/data.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"
#include "varnel_base/value_records.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Graph {

// Why a range measurement failed; JSON the name ("No such value" for an
// unknown name, "No such string" for a value outside the table).
VARNEL_REFLECTED_ENUM(RangeMeasurementErrorKind, int64_t, Unknown = 0, StoreNotReady = 1,
                      RangeExceedsData = 2, InvalidRange = 3, EmptyRange = 4, Python = 5,
                      RangeContainsGaps = 6, NoDataInRange = 7);

struct RangeMeasurementError {
    RangeMeasurementErrorKind mKind = RangeMeasurementErrorKind::Unknown;  // "/kind"
    std::optional<std::string> mMessage;                 // "/message": a Python error's text
    std::optional<std::vector<std::string>> mTraceback;  // "/traceback": its lines in order
    [[nodiscard]] bool operator==(const RangeMeasurementError& other) const = default;
};

// One requested Python measurement extension; all members required in JSON.
struct RangeMeasurementExtension {
    std::string mExtensionRoot;          // "/extensionRoot", UTF-8
    std::string mEntryPoint;             // "/entryPoint"
    std::vector<std::string> mMetrics;   // "/metrics"
    [[nodiscard]] bool operator==(const RangeMeasurementExtension& other) const = default;
};

// The measuredValues key of an extension's metrics: root, "/", entry point,
// nothing trimmed.
[[nodiscard]] std::string RangeMeasurementExtensionKey(const RangeMeasurementExtension& extension);

// The measuredValues key of the built-in analog results "voltageMin" and
// "voltageMax".
inline constexpr const char* kDefaultMeasurementsKey = "default";

// Asks the range measurer for the values of collection mDataSourceToMeasure
// over mRangeTime: for analog data its voltage range, and the metrics of
// each extension. JSON: all five members required.
class RangeMeasurementRequestData : public Data {
public:
    static TypeId TypeName();
    RangeMeasurementRequestData();
    ~RangeMeasurementRequestData() override;
    RangeMeasurementRequestData(const RangeMeasurementRequestData&) = default;
    RangeMeasurementRequestData& operator=(const RangeMeasurementRequestData&) = default;
    RangeMeasurementRequestData(RangeMeasurementRequestData&&) noexcept = default;
    RangeMeasurementRequestData& operator=(RangeMeasurementRequestData&&) noexcept = default;
    RangeMeasurementRequestData(uint64_t id, GraphInterval rangeTime);

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id"
    DataId mDataSourceToMeasure;  // "/dataSourceToMeasure"
    GraphInterval mRangeTime;  // "/rangeTime"
    VoltageScale mVoltageScale;  // "/voltageScale": raw code to volts; every sender sets it
    std::vector<RangeMeasurementExtension> mExtensions;  // "/extensions": run in order
};

// The range measurer's answer: values by source ("default" for the built-in
// voltage range, RangeMeasurementExtensionKey for an extension), then by
// metric name. "/error" is written only when set; "/measuredValues" always.
class RangeMeasurementData : public Data {
public:
    static TypeId TypeName();
    RangeMeasurementData();
    ~RangeMeasurementData() override;
    RangeMeasurementData(const RangeMeasurementData&) = default;
    RangeMeasurementData& operator=(const RangeMeasurementData&) = default;
    RangeMeasurementData(RangeMeasurementData&&) noexcept = default;
    RangeMeasurementData& operator=(RangeMeasurementData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id"
    std::optional<RangeMeasurementError> mError;  // "/error"
    std::map<std::string, std::map<std::string, double>> mMeasuredValues;  // "/measuredValues"
};

// One extension as the Python measurement host loads it. Never on a pipe;
// no JSON form.
class RangeMeasurerPythonSpecData : public Data {
public:
    static TypeId TypeName();
    RangeMeasurerPythonSpecData();
    ~RangeMeasurerPythonSpecData() override;
    RangeMeasurerPythonSpecData(const RangeMeasurerPythonSpecData&) = default;
    RangeMeasurerPythonSpecData& operator=(const RangeMeasurerPythonSpecData&) = default;
    RangeMeasurerPythonSpecData(RangeMeasurerPythonSpecData&&) noexcept = default;
    RangeMeasurerPythonSpecData& operator=(RangeMeasurerPythonSpecData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    std::filesystem::path mExtensionRoot;
    std::string mEntryPoint;
};

// Converters of the request and the result, which the range measurer lists.
[[nodiscard]] std::vector<std::unique_ptr<Converter>> GetRangeMeasurementConverters();

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::RangeMeasurementError>(Graph::RangeMeasurementError& target,
                                                         SerializeData& data);
template <> void Serialize<Graph::RangeMeasurementExtension>(Graph::RangeMeasurementExtension& target,
                                                             SerializeData& data);
template <> void Serialize<Graph::RangeMeasurementRequestData>(
    Graph::RangeMeasurementRequestData& target, SerializeData& data);
template <> void Serialize<Graph::RangeMeasurementData>(Graph::RangeMeasurementData& target,
                                                        SerializeData& data);

} // namespace Varnel
