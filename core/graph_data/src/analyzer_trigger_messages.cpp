#include "graph_data/analyzer_trigger_messages.h"

#include <string>

namespace Varnel::Graph {

TypeId AnalyzerTriggerSettingsData::TypeName() {
    static const std::string name = "Varnel::Graph::AnalyzerTriggerSettingsData";
    return &name;
}

AnalyzerTriggerSettingsData::AnalyzerTriggerSettingsData() : Data(TypeName()) {}

AnalyzerTriggerSettingsData::~AnalyzerTriggerSettingsData() = default;

uint64_t AnalyzerTriggerSettingsData::SizeInBytes() const {
    return 64;
}

TypeId AnalyzerTriggerResultData::TypeName() {
    static const std::string name = "Varnel::Graph::AnalyzerTriggerResultData";
    return &name;
}

AnalyzerTriggerResultData::AnalyzerTriggerResultData() : Data(TypeName()) {}

AnalyzerTriggerResultData::~AnalyzerTriggerResultData() = default;

uint64_t AnalyzerTriggerResultData::SizeInBytes() const {
    return 56;
}

std::vector<std::unique_ptr<Converter>> GetAnalyzerTriggerConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerTriggerSettingsData>>());
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerTriggerResultData>>());
    return converters;
}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::AnalyzerTriggerSettingsData>(Graph::AnalyzerTriggerSettingsData& target,
                                                   SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mEnabled, "/enabled", data);
    SerializeField(target.mQuery, "/query", data);
    SerializeField(target.mHoldoffSeconds, "/holdoffSeconds", data);
}

template <>
void Serialize<Graph::AnalyzerTriggerResultData>(Graph::AnalyzerTriggerResultData& target,
                                                 SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mTriggerTime, "/triggerTime", data);
    SerializeField(target.mFrameId, "/frameId", data);
}

} // namespace Varnel
