/*
 * Defines type names, size figures, converters and JSON layout for two messages, one with the
 * settings of an analyzer trigger and one with its result. Both are flat records whose Serialize
 * specialization serves writing and reading with the same keys.
 */
#include "graph_data/analyzer_trigger_messages.h"

#include "varnel_base/type_name.h"

#include <string>

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(AnalyzerTriggerSettingsData, "Varnel::Graph::AnalyzerTriggerSettingsData")

AnalyzerTriggerSettingsData::AnalyzerTriggerSettingsData() : Data(TypeName()) {}

AnalyzerTriggerSettingsData::~AnalyzerTriggerSettingsData() = default;

// A constant that does not grow with the length of the query.
uint64_t AnalyzerTriggerSettingsData::SizeInBytes() const {
    return 64;
}

VARNEL_DEFINE_TYPE_NAME(AnalyzerTriggerResultData, "Varnel::Graph::AnalyzerTriggerResultData")

AnalyzerTriggerResultData::AnalyzerTriggerResultData() : Data(TypeName()) {}

AnalyzerTriggerResultData::~AnalyzerTriggerResultData() = default;

uint64_t AnalyzerTriggerResultData::SizeInBytes() const {
    return 56;
}

// Builds a new pair of converters on each call and leaves them to the caller.
std::vector<std::unique_ptr<Converter>> GetAnalyzerTriggerConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerTriggerSettingsData>>());
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerTriggerResultData>>());
    return converters;
}

} // namespace Varnel::Graph

namespace Varnel {

// The query and the holdoff are stored even when the trigger is disabled, so switching it off does
// not lose them.
template <>
void Serialize<Graph::AnalyzerTriggerSettingsData>(Graph::AnalyzerTriggerSettingsData& target,
                                                   SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mEnabled, "/enabled", data);
    SerializeField(target.mQuery, "/query", data);
    SerializeField(target.mHoldoffSeconds, "/holdoffSeconds", data);
}

// Reports the time and the frame id together under the "/id" key that the settings use as well.
template <>
void Serialize<Graph::AnalyzerTriggerResultData>(Graph::AnalyzerTriggerResultData& target,
                                                 SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mTriggerTime, "/triggerTime", data);
    SerializeField(target.mFrameId, "/frameId", data);
}

} // namespace Varnel
