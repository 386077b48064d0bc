#pragma once

// The messages that drive an analyzer node: load the protocol-analyzer
// plug-ins, choose one, give it its settings, name the directory for its frame
// databases, start and stop the analysis, start and stop an export of its
// results. Eight are requests to one analyzer node; LoadAnalyzersResult is the
// node's reply to LoadAnalyzers. The messages check nothing themselves; the
// node decides what it accepts.
//
// JSON: every member is required when read (no optional members); sequences
// are arrays, paths UTF-8 strings, the channel map an object keyed by the
// decimal channel index.

#include "graph_messages/analyzer_node_state.h"
#include "graph_messages/analyzer_setting_values.h"
#include "graph_messages/kernel_request.h"

#include "varnel_base/convertable_object.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Varnel::Graph {

namespace LegacyAnalyzerActions {

// Look for plug-ins in mPaths, in order (directories are scanned one level
// deep). Answered with a LoadAnalyzersResult.
class LoadAnalyzers : public KernelRequest {
public:
    static TypeId TypeName();
    LoadAnalyzers();
    ~LoadAnalyzers() override;
    LoadAnalyzers(const LoadAnalyzers&) = default;
    LoadAnalyzers& operator=(const LoadAnalyzers&) = default;

    std::vector<std::filesystem::path> mPaths; // "paths"
};

// The plug-ins that loaded and the paths or libraries that failed.
class LoadAnalyzersResult : public ConvertableObject {
public:
    static TypeId TypeName();
    LoadAnalyzersResult();
    ~LoadAnalyzersResult() override;
    LoadAnalyzersResult(const LoadAnalyzersResult&) = default;
    LoadAnalyzersResult& operator=(const LoadAnalyzersResult&) = default;

    std::vector<LegacyAnalyzer::AnalyzerPlugin> mAnalyzerPlugins; // "analyzerPlugins"
    std::vector<LegacyAnalyzer::FailedAnalyzerPlugin>
        mFailedAnalyzerPlugins; // "failedAnalyzerPlugins"
};

// The directory under which the node keeps the frame databases of its runs.
class OpenDatabase : public KernelRequest {
public:
    static TypeId TypeName();
    OpenDatabase();
    ~OpenDatabase() override;
    OpenDatabase(const OpenDatabase&) = default;
    OpenDatabase& operator=(const OpenDatabase&) = default;

    std::filesystem::path mDatabasePath; // "databasePath"
};

// Make the analyzer of the loaded plug-in named mAnalyzerPlugin current;
// mAnalyzerId is the server's decimal id of that analyzer.
class SelectAnalyzer : public KernelRequest {
public:
    static TypeId TypeName();
    SelectAnalyzer();
    ~SelectAnalyzer() override;
    SelectAnalyzer(const SelectAnalyzer&) = default;
    SelectAnalyzer& operator=(const SelectAnalyzer&) = default;

    LegacyAnalyzer::AnalyzerPlugin mAnalyzerPlugin; // "analyzerPlugin"
    std::string mAnalyzerId;                        // "analyzerId"
};

// One value per setting of the current analyzer, in the analyzer's order;
// mChannelIndexToDataId names the digital collection of each channel index a
// ChannelValue uses (an empty map leaves the node's inputs as they are).
class SetAnalyzerSettings : public KernelRequest {
public:
    static TypeId TypeName();
    SetAnalyzerSettings();
    ~SetAnalyzerSettings() override;
    SetAnalyzerSettings(const SetAnalyzerSettings&) = default;
    SetAnalyzerSettings& operator=(const SetAnalyzerSettings&) = default;

    std::vector<LegacyAnalyzer::SettingValue> mNewSettings;    // "newSettings"
    std::unordered_map<int32_t, DataId> mChannelIndexToDataId; // "channelIndexToDataId"
};

class StartAnalysis : public KernelRequest {
public:
    static TypeId TypeName();
    StartAnalysis();
    ~StartAnalysis() override;
    StartAnalysis(const StartAnalysis&) = default;
    StartAnalysis& operator=(const StartAnalysis&) = default;

    GraphTime mStartingTime;       // "startingTime": where the reported interval begins
    bool mPublishFramesV2 = false; // "publishFramesV2"
};

// Have the current analyzer write its results to mFilePath.
class StartExport : public KernelRequest {
public:
    static TypeId TypeName();
    StartExport();
    ~StartExport() override;
    StartExport(const StartExport&) = default;
    StartExport& operator=(const StartExport&) = default;

    std::filesystem::path mFilePath; // "filePath"
    LegacyAnalyzer::DisplayRadix mDisplayRadix =
        LegacyAnalyzer::DisplayRadix::Hexadecimal; // "displayRadix"
    int32_t mExportIndex = 0;                      // "exportIndex": the library's export type
    GraphTime mTriggerTime;                        // "triggerTime"
};

// Stop a running analysis, then a running export.
class StopAnalysis : public KernelRequest {
public:
    static TypeId TypeName();
    StopAnalysis();
    ~StopAnalysis() override;
    StopAnalysis(const StopAnalysis&) = default;
    StopAnalysis& operator=(const StopAnalysis&) = default;
};

// Stop a running export only.
class StopExport : public KernelRequest {
public:
    static TypeId TypeName();
    StopExport();
    ~StopExport() override;
    StopExport(const StopExport&) = default;
    StopExport& operator=(const StopExport&) = default;
};

} // namespace LegacyAnalyzerActions

// The converters that the analyzer node type contributes: the eight requests
// above, LoadAnalyzersResult and AnalyzerNodeState. A fresh list on every
// call; the caller owns it.
[[nodiscard]] std::vector<std::unique_ptr<Converter>> GetAnalyzerNodeConverters();

} // namespace Varnel::Graph

namespace Varnel {
template <>
void Serialize<Graph::LegacyAnalyzerActions::LoadAnalyzers>(
    Graph::LegacyAnalyzerActions::LoadAnalyzers& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzerActions::LoadAnalyzersResult>(
    Graph::LegacyAnalyzerActions::LoadAnalyzersResult& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzerActions::OpenDatabase>(
    Graph::LegacyAnalyzerActions::OpenDatabase& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzerActions::SelectAnalyzer>(
    Graph::LegacyAnalyzerActions::SelectAnalyzer& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzerActions::SetAnalyzerSettings>(
    Graph::LegacyAnalyzerActions::SetAnalyzerSettings& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzerActions::StartAnalysis>(
    Graph::LegacyAnalyzerActions::StartAnalysis& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzerActions::StartExport>(
    Graph::LegacyAnalyzerActions::StartExport& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzerActions::StopAnalysis>(
    Graph::LegacyAnalyzerActions::StopAnalysis& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzerActions::StopExport>(
    Graph::LegacyAnalyzerActions::StopExport& target, SerializeData& data);
} // namespace Varnel
