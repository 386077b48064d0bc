#pragma once

// Checking a client's analyzer settings against the settings the analyzer
// offers (its setting descriptors), and merging configured values into those
// descriptors for saving. Pure functions apart from the data lookup.

#include "automation_analyzer/add_analyzer_error.h"
#include "automation_analyzer/analyzer_records.h"

#include "graph_messages/analyzer_setting_descriptors.h"
#include "graph_messages/legacy_analyzer_actions.h"
#include "varnel_base/ids.h"
#include "varnel_base/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Varnel {
class DataCollectionManager;
} // namespace Varnel

namespace Varnel::Automation {

// A capture channel index to the data id of its channel; empty when the
// capture has no such channel.
using ChannelLookup = std::function<std::optional<DataId>(int64_t)>;

// One value per descriptor, in descriptor order: the configured value or the
// descriptor's own, checked by kind; channels get slots 0, 1, ... in order of
// first use. Stops at the first problem with its exact client message (type 1
// for values, type 2 for channels). An empty lookup resolves no index; a null
// manager holds no channel data.
[[nodiscard]] Result<Graph::LegacyAnalyzerActions::SetAnalyzerSettings, AddAnalyzerError> ValidateAnalyzerSettings(
    const Graph::LegacyAnalyzer::AnalyzerSettingsState& offered, const AnalyzerSettingsMap& configured,
    const std::shared_ptr<DataCollectionManager>& dataCollections, const ChannelLookup& channelLookup);

// The descriptor with the value configured under its name merged in; a value
// of a type that does not fit the kind is ignored.
[[nodiscard]] PersistedAnalyzerSetting PersistSetting(const Graph::LegacyAnalyzer::Setting& descriptor,
                                                      const std::optional<AnalyzerSettingsMap>& configured);

} // namespace Varnel::Automation
