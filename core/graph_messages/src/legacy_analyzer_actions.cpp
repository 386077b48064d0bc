/*
 * Defines the messages that drive an analyzer node, from loading plugins and opening a database to
 * analysis and export, along with their JSON fields and converters. A macro gives each message its
 * type name, constructor and destructor, with the base class as a parameter, because one of them
 * is a result and not a request. Each message then has a Serialize function, which its entry in
 * the converter list puts to use.
 */
#include "graph_messages/legacy_analyzer_actions.h"

#include "varnel_base/type_name.h"

#include <string>

// The type name, default constructor and destructor of one message.
#define VARNEL_ANALYZER_ACTION_BASICS(Type, Base)                                       \
    VARNEL_DEFINE_TYPE_NAME(Type, "Varnel::Graph::LegacyAnalyzerActions::" #Type)       \
    Type::Type() : Base(TypeName()) {}                                                  \
    Type::~Type() = default

namespace Varnel::Graph {

namespace LegacyAnalyzerActions {

// The type name is made from the class name, so this one is
// "Varnel::Graph::LegacyAnalyzerActions::LoadAnalyzers" and follows the class if it is renamed.
VARNEL_ANALYZER_ACTION_BASICS(LoadAnalyzers, KernelRequest);
// The only message here that is not a KernelRequest. It therefore cannot be the action of a
// RouteAction, whose reader refuses other classes.
VARNEL_ANALYZER_ACTION_BASICS(LoadAnalyzersResult, ConvertableObject);
VARNEL_ANALYZER_ACTION_BASICS(OpenDatabase, KernelRequest);
VARNEL_ANALYZER_ACTION_BASICS(SelectAnalyzer, KernelRequest);
VARNEL_ANALYZER_ACTION_BASICS(SetAnalyzerSettings, KernelRequest);
VARNEL_ANALYZER_ACTION_BASICS(StartAnalysis, KernelRequest);
VARNEL_ANALYZER_ACTION_BASICS(StartExport, KernelRequest);
VARNEL_ANALYZER_ACTION_BASICS(StopAnalysis, KernelRequest);
VARNEL_ANALYZER_ACTION_BASICS(StopExport, KernelRequest);

} // namespace LegacyAnalyzerActions

// Returns newly made converters that belong to the caller. A new message needs an entry here in
// addition to its Serialize function. The node state is included as well, so it can be transferred
// by type name like the messages.
std::vector<std::unique_ptr<Converter>> GetAnalyzerNodeConverters() {
    using namespace LegacyAnalyzerActions;
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<LoadAnalyzers>>());
    converters.push_back(std::make_unique<SerializeConverter<LoadAnalyzersResult>>());
    converters.push_back(std::make_unique<SerializeConverter<OpenDatabase>>());
    converters.push_back(std::make_unique<SerializeConverter<SelectAnalyzer>>());
    converters.push_back(std::make_unique<SerializeConverter<SetAnalyzerSettings>>());
    converters.push_back(std::make_unique<SerializeConverter<StartAnalysis>>());
    converters.push_back(std::make_unique<SerializeConverter<StartExport>>());
    converters.push_back(std::make_unique<SerializeConverter<StopAnalysis>>());
    converters.push_back(std::make_unique<SerializeConverter<StopExport>>());
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerNodeState>>());
    return converters;
}

} // namespace Varnel::Graph

namespace Varnel {

using namespace Graph::LegacyAnalyzerActions;

template <>
void Serialize<LoadAnalyzers>(LoadAnalyzers& target, SerializeData& data) {
    SerializeField(target.mPaths, "/paths", data);
}

// The two lists are kept apart, so one result can report loaded plugins and failed ones together.
template <>
void Serialize<LoadAnalyzersResult>(LoadAnalyzersResult& target, SerializeData& data) {
    SerializeField(target.mAnalyzerPlugins, "/analyzerPlugins", data);
    SerializeField(target.mFailedAnalyzerPlugins, "/failedAnalyzerPlugins", data);
}

template <>
void Serialize<OpenDatabase>(OpenDatabase& target, SerializeData& data) {
    SerializeField(target.mDatabasePath, "/databasePath", data);
}

template <>
void Serialize<SelectAnalyzer>(SelectAnalyzer& target, SerializeData& data) {
    SerializeField(target.mAnalyzerPlugin, "/analyzerPlugin", data);
    SerializeField(target.mAnalyzerId, "/analyzerId", data);
}

// The new settings and the mapping from channel index to data id travel in one message, so a
// receiver gets both at once.
template <>
void Serialize<SetAnalyzerSettings>(SetAnalyzerSettings& target, SerializeData& data) {
    SerializeField(target.mNewSettings, "/newSettings", data);
    SerializeField(target.mChannelIndexToDataId, "/channelIndexToDataId", data);
}

template <>
void Serialize<StartAnalysis>(StartAnalysis& target, SerializeData& data) {
    SerializeField(target.mStartingTime, "/startingTime", data);
    SerializeField(target.mPublishFramesV2, "/publishFramesV2", data);
}

// The index, radix and trigger time are passed along as given; whether the index fits the
// analyzer's export options is not checked here.
template <>
void Serialize<StartExport>(StartExport& target, SerializeData& data) {
    SerializeField(target.mFilePath, "/filePath", data);
    SerializeField(target.mDisplayRadix, "/displayRadix", data);
    SerializeField(target.mExportIndex, "/exportIndex", data);
    SerializeField(target.mTriggerTime, "/triggerTime", data);
}

// StopAnalysis and StopExport have no fields, so only their type names distinguish them.
template <>
void Serialize<StopAnalysis>(StopAnalysis& /*target*/, SerializeData& /*data*/) {}

template <>
void Serialize<StopExport>(StopExport& /*target*/, SerializeData& /*data*/) {}

} // namespace Varnel
