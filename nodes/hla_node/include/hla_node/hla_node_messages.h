#pragma once

// The records through which clients steer the high-level analyzer node and
// read what it does: the two actions LoadAnalyzer and SetSettings and the
// node's state. Each travels as JSON with "/type" (its type name) first, then
// its members in declaration order; optional members are left out when empty
// and read as empty when absent or null.

#include "hla_node/high_level_analyzer.h"
#include "hla_node/hla_setting_descriptors.h"

#include "graph_messages/kernel_request.h"
#include "varnel_base/convertable_object.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Graph {

// What the node reports. mUpdateCount is the node's own bookkeeping and is
// neither written nor read.
class HlaNodeState : public ConvertableObject {
public:
    static TypeId TypeName();
    HlaNodeState();
    ~HlaNodeState() override;
    HlaNodeState(const HlaNodeState&) = default;
    HlaNodeState& operator=(const HlaNodeState&) = default;

    uint64_t mUpdateCount = 0;
    std::filesystem::path mRootPath;                         // "/rootPath" (UTF-8)
    std::string mEntryPoint;                                 // "/entryPoint"
    std::optional<HighLevelAnalyzer::ErrorType> mError;      // "/error": by name
    std::optional<std::string> mErrorMessage;                // "/errorMessage"
    std::optional<std::vector<std::string>> mErrorTraceback; // "/errorTraceback"
    std::optional<HlaAnalyzerCapabilities> mCapabilities;    // "/capabilities"
    std::optional<HlaAnalyzerConfiguration> mConfiguration;  // "/configuration"
    bool mIsAnalyzing = false;                               // "/isAnalyzing"
    GraphInterval mProcessedInterval;                        // "/processedInterval"
    bool mAnalysisDone = false;                              // "/analysisDone"
    GraphInterval mIntervalAvailableForProcessing;           // "/intervalAvailableForProcessing"
    int64_t mFramesAnalyzed = 0;                             // "/framesAnalyzed"
    std::string mNamedPipeIdentifier;                        // "/namedPipeIdentifier"
};

namespace HlaNodeActions {

// Loads the extension class `mEntryPoint` from under the directory
// `mRootPath` (UTF-8 text); either empty drops the node's analyzer.
class LoadAnalyzer : public KernelRequest {
public:
    static TypeId TypeName();
    LoadAnalyzer();
    ~LoadAnalyzer() override;
    LoadAnalyzer(const LoadAnalyzer&) = default;
    LoadAnalyzer& operator=(const LoadAnalyzer&) = default;

    std::string mRootPath;    // "/rootPath"
    std::string mEntryPoint;  // "/entryPoint"
};

// The analyzer's settings by key ("/settings": an object of strings and
// numbers, required, also when empty).
class SetSettings : public KernelRequest {
public:
    static TypeId TypeName();
    SetSettings();
    ~SetSettings() override;
    SetSettings(const SetSettings&) = default;
    SetSettings& operator=(const SetSettings&) = default;

    HlaSettingValues mSettings;
};

} // namespace HlaNodeActions

// The converters of the three records, in the node type's order: state,
// LoadAnalyzer, SetSettings.
[[nodiscard]] std::vector<std::unique_ptr<Converter>> GetHlaNodeConverters();

} // namespace Varnel::Graph

namespace Varnel {

// A text value is a JSON string, a number a JSON number. Reading anything
// else throws VarnelException "all variant options failed to parse"; writing
// a number that is not finite throws std::invalid_argument "Setting values
// must be finite numbers" (JSON has no such numbers).
template <> void Serialize<Graph::HlaSettingValue>(Graph::HlaSettingValue& target, SerializeData& data);
template <> void Serialize<Graph::HlaNodeState>(Graph::HlaNodeState& target, SerializeData& data);
template <> void Serialize<Graph::HlaNodeActions::LoadAnalyzer>(Graph::HlaNodeActions::LoadAnalyzer& target,
                                                               SerializeData& data);
template <> void Serialize<Graph::HlaNodeActions::SetSettings>(Graph::HlaNodeActions::SetSettings& target,
                                                              SerializeData& data);

} // namespace Varnel
