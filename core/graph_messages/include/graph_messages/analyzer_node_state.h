#pragma once

// The state record that the analyzer node publishes: which analyzer plug-ins
// loaded and which failed, the selected analyzer with its settings and the
// progress of its analysis and export, and the state of the frame-database
// stream. The node owns one record, changes it only on its own mailbox and
// hands out copies from GetState; the copies are plain values.

#include "graph_messages/analyzer_setting_descriptors.h"

#include "varnel_base/convertable_object.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Varnel::Graph {

namespace LegacyAnalyzer {

// Why an analysis stopped on its own.
VARNEL_REFLECTED_ENUM(ErrorState, int32_t, None, FellBehind);
VARNEL_REFLECTED_ENUM(ExportState, int32_t, ExportNotReady, ExportReady, Exporting);

// A plug-in library that loaded, by the analyzer name it reports.
struct AnalyzerPlugin {
    std::string mName; // "name"
    bool operator==(const AnalyzerPlugin&) const = default;
};

// A library or path that failed to load, with the reason.
struct FailedAnalyzerPlugin {
    std::string mFilepath;     // "filepath"
    std::string mErrorMessage; // "errorMessage"
    bool operator==(const FailedAnalyzerPlugin&) const = default;
};

// The selected analyzer.
struct Analyzer {
    // Until the analyzer has accepted a complete set of settings.
    struct AnalyzerNotReady {
        static constexpr std::string_view kVariantId = "AnalyzerNotReady";
        bool operator==(const AnalyzerNotReady&) const = default;
    };

    struct AnalyzerReady {
        static constexpr std::string_view kVariantId = "AnalyzerReady";
        bool mIsAnalyzing = false;                              // "isAnalyzing"
        bool mIsSimulating = false;                             // "isSimulating"
        std::optional<GraphInterval> mProcessedInterval;        // "processedInterval"
        bool mAnalysisDone = false;                             // "analysisDone"
        bool mGapsExistInAnalyzedData = false;                  // "gapsExistInAnalyzedData"
        ErrorState mErrorState = ErrorState::None;              // "errorState"
        uint64_t mFramesAnalyzed = 0;                           // "framesAnalyzed"
        uint64_t mFramesReleased = 0;                           // "framesReleased"
        ExportState mExportState = ExportState::ExportNotReady; // "exportState"
        std::optional<double> mExportProgressPercentage; // "exportProgressPercentage", 0.0 to 1.0
        std::optional<std::string> mExportErrorMessage;  // "exportErrorMessage"
        std::vector<int32_t> mChannelsWithBubbles;       // "channelsWithBubbles"
        std::vector<int32_t> mChannelsWithMarkers;       // "channelsWithMarkers", ascending

        bool operator==(const AnalyzerReady&) const = default;
    };

    // Index 0 AnalyzerNotReady, index 1 AnalyzerReady.
    using State = std::variant<AnalyzerNotReady, AnalyzerReady>;

    std::string mName;                         // "name"
    double mMinimumSimulationSampleRate = 0.0; // "minimumSimulationSampleRate", hertz
    State mState;                              // "state"
    AnalyzerSettingsState mSettings;           // "settings"

    bool operator==(const Analyzer&) const = default;
};

// Adds `channel` to a marker list kept ascending with each channel once.
void AddChannelWithMarker(std::vector<int32_t>& channels, int32_t channel);

} // namespace LegacyAnalyzer

class AnalyzerNodeState : public ConvertableObject {
public:
    static TypeId TypeName();
    AnalyzerNodeState();
    ~AnalyzerNodeState() override;
    AnalyzerNodeState(const AnalyzerNodeState&) = default;
    AnalyzerNodeState& operator=(const AnalyzerNodeState&) = default;
    AnalyzerNodeState(AnalyzerNodeState&&) noexcept = default;
    AnalyzerNodeState& operator=(AnalyzerNodeState&&) noexcept = default;

    // "availableAnalyzerPlugins": what the last plug-in load found and loaded.
    std::vector<LegacyAnalyzer::AnalyzerPlugin> mAvailableAnalyzerPlugins;
    // "failedAnalyzerPlugins": what the last plug-in load failed to load.
    std::vector<LegacyAnalyzer::FailedAnalyzerPlugin> mFailedAnalyzerPlugins;
    // "currentAnalyzer": empty until one is selected.
    std::optional<LegacyAnalyzer::Analyzer> mCurrentAnalyzer;
    // "databasePath": directory of the frame databases; without it no frames
    // are stored.
    std::optional<std::filesystem::path> mDatabasePath;
    // "databaseGeneration": number of the database the latest analysis start
    // created (in the subdirectory of mDatabasePath named by the number).
    uint64_t mDatabaseGeneration = 0;
    // "completedDatabaseGeneration": latest database whose stream finished.
    uint64_t mCompletedDatabaseGeneration = 0;
    // "framesWritten": frames written into the current database so far.
    uint64_t mFramesWritten = 0;
    // "useFrameV2": the current stream writes frames in the FrameV2 form.
    bool mUseFrameV2 = false;
    // "databaseOutOfSpace": the database refused a write for lack of disk.
    bool mDatabaseOutOfSpace = false;
    // "dataColumnsSeen": frame data columns met in the current stream.
    std::vector<std::string> mDataColumnsSeen;
    // "namedPipeIdentifier": the named pipe of the analyzer's text output.
    std::string mNamedPipeIdentifier;
};

} // namespace Varnel::Graph

namespace Varnel {
template <>
void Serialize<Graph::LegacyAnalyzer::ErrorState>(Graph::LegacyAnalyzer::ErrorState& target,
                                                  SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::ExportState>(Graph::LegacyAnalyzer::ExportState& target,
                                                   SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::AnalyzerPlugin>(Graph::LegacyAnalyzer::AnalyzerPlugin& target,
                                                      SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::FailedAnalyzerPlugin>(
    Graph::LegacyAnalyzer::FailedAnalyzerPlugin& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::Analyzer::AnalyzerNotReady>(
    Graph::LegacyAnalyzer::Analyzer::AnalyzerNotReady& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::Analyzer::AnalyzerReady>(
    Graph::LegacyAnalyzer::Analyzer::AnalyzerReady& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::Analyzer::State>(
    Graph::LegacyAnalyzer::Analyzer::State& target, SerializeData& data);
template <>
void Serialize<Graph::LegacyAnalyzer::Analyzer>(Graph::LegacyAnalyzer::Analyzer& target,
                                                SerializeData& data);
template <>
void Serialize<Graph::AnalyzerNodeState>(Graph::AnalyzerNodeState& target, SerializeData& data);
} // namespace Varnel
