#pragma once

// The settings and result records of the analyzer trigger node, which
// triggers on decoded analyzer frames.

#include "graph_data/data.h"
#include "graph_data/frame_query_records.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Varnel::Graph {

// Which decoded frames trigger the analyzer trigger node: while enabled,
// every frame that satisfies all filters and starts at or after the end of
// the hold-off. JSON: "/type", "/id", "/enabled", "/query",
// "/holdoffSeconds"; all required.
class AnalyzerTriggerSettingsData : public Data {
public:
    static TypeId TypeName();
    AnalyzerTriggerSettingsData();
    ~AnalyzerTriggerSettingsData() override;
    AnalyzerTriggerSettingsData(const AnalyzerTriggerSettingsData&) = default;
    AnalyzerTriggerSettingsData& operator=(const AnalyzerTriggerSettingsData&) = default;
    AnalyzerTriggerSettingsData(AnalyzerTriggerSettingsData&&) noexcept = default;
    AnalyzerTriggerSettingsData& operator=(AnalyzerTriggerSettingsData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    int32_t mId = 0;  // "/id": carried, not interpreted
    bool mEnabled = false;  // "/enabled"
    FrameQuery mQuery;  // "/query"
    double mHoldoffSeconds = 0.0;  // "/holdoffSeconds": 0 or less means no hold-off
};

// One frame that triggered.
class AnalyzerTriggerResultData : public Data {
public:
    static TypeId TypeName();
    AnalyzerTriggerResultData();
    ~AnalyzerTriggerResultData() override;
    AnalyzerTriggerResultData(const AnalyzerTriggerResultData&) = default;
    AnalyzerTriggerResultData& operator=(const AnalyzerTriggerResultData&) = default;
    AnalyzerTriggerResultData(AnalyzerTriggerResultData&&) noexcept = default;
    AnalyzerTriggerResultData& operator=(AnalyzerTriggerResultData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    int32_t mId = 0;  // "/id": left 0 by the node
    GraphTime mTriggerTime;  // "/triggerTime": the frame's start
    int64_t mFrameId = 0;  // "/frameId": the frame's index in the analyzer's frames
};

// Converters of the settings and the result.
[[nodiscard]] std::vector<std::unique_ptr<Converter>> GetAnalyzerTriggerConverters();

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::AnalyzerTriggerSettingsData>(
    Graph::AnalyzerTriggerSettingsData& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerTriggerResultData>(Graph::AnalyzerTriggerResultData& target,
                                                             SerializeData& data);

} // namespace Varnel
