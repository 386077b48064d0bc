/*
 * Keeps the analyzer node's state as one object with a registered type name and describes its JSON
 * form. The transfer runs from the outside in: the node state hands over the current analyzer, the
 * analyzer its state, and that state is a variant whose alternatives begin with their own id. The
 * same functions serve reading and writing, since the SerializeData argument carries the
 * direction. Apart from this, one helper keeps a channel list sorted and free of repeats.
 */
#include "graph_messages/analyzer_node_state.h"

#include "varnel_base/type_name.h"

#include <algorithm>

namespace Varnel::Graph {

namespace LegacyAnalyzer {

// Needs a list that is already in ascending order, because the binary search gives a meaningless
// position otherwise, and leaves it in that order. With {1, 4}, adding 3 finds the position of 4
// and yields {1, 3, 4}; adding 4 finds an equal element and changes nothing.
void AddChannelWithMarker(std::vector<int32_t>& channels, int32_t channel) {
    const auto position = std::lower_bound(channels.begin(), channels.end(), channel);
    // The end test must come first: for an empty list, or a channel above the last one, there is
    // no element to dereference, and the insert then appends.
    if (position == channels.end() || *position != channel) {
        channels.insert(position, channel);
    }
}

} // namespace LegacyAnalyzer

// The name is spelled out as a string here, so renaming the class does not change it.
VARNEL_DEFINE_TYPE_NAME(AnalyzerNodeState, "Varnel::Graph::AnalyzerNodeState")

AnalyzerNodeState::AnalyzerNodeState() : ConvertableObject(TypeName()) {}

AnalyzerNodeState::~AnalyzerNodeState() = default;

} // namespace Varnel::Graph

namespace Varnel {

using namespace Graph::LegacyAnalyzer;
using Graph::AnalyzerNodeState;

template <>
void Serialize<ErrorState>(ErrorState& target, SerializeData& data) {
    Detail::SerializeEnum(target, data);
}

template <>
void Serialize<ExportState>(ExportState& target, SerializeData& data) {
    Detail::SerializeEnum(target, data);
}

template <>
void Serialize<AnalyzerPlugin>(AnalyzerPlugin& target, SerializeData& data) {
    SerializeField(target.mName, "/name", data);
}

template <>
void Serialize<FailedAnalyzerPlugin>(FailedAnalyzerPlugin& target, SerializeData& data) {
    SerializeField(target.mFilepath, "/filepath", data);
    SerializeField(target.mErrorMessage, "/errorMessage", data);
}

// This alternative has no fields, so its id is all there is to tell it from AnalyzerReady.
template <>
void Serialize<Analyzer::AnalyzerNotReady>(Analyzer::AnalyzerNotReady& /*target*/,
                                           SerializeData& data) {
    SerializeVariantId(Analyzer::AnalyzerNotReady::kVariantId, data);
}

// The id comes first, then the fields, which sit beside it in the same object rather than in a
// nested one.
template <>
void Serialize<Analyzer::AnalyzerReady>(Analyzer::AnalyzerReady& target, SerializeData& data) {
    SerializeVariantId(Analyzer::AnalyzerReady::kVariantId, data);
    SerializeField(target.mIsAnalyzing, "/isAnalyzing", data);
    SerializeField(target.mIsSimulating, "/isSimulating", data);
    SerializeField(target.mProcessedInterval, "/processedInterval", data);
    SerializeField(target.mAnalysisDone, "/analysisDone", data);
    SerializeField(target.mGapsExistInAnalyzedData, "/gapsExistInAnalyzedData", data);
    SerializeField(target.mErrorState, "/errorState", data);
    SerializeField(target.mFramesAnalyzed, "/framesAnalyzed", data);
    SerializeField(target.mFramesReleased, "/framesReleased", data);
    SerializeField(target.mExportState, "/exportState", data);
    SerializeField(target.mExportProgressPercentage, "/exportProgressPercentage", data);
    SerializeField(target.mExportErrorMessage, "/exportErrorMessage", data);
    SerializeField(target.mChannelsWithBubbles, "/channelsWithBubbles", data);
    SerializeField(target.mChannelsWithMarkers, "/channelsWithMarkers", data);
}

template <>
void Serialize<Analyzer::State>(Analyzer::State& target, SerializeData& data) {
    Detail::SerializeVariant(target, data);
}

template <>
void Serialize<Analyzer>(Analyzer& target, SerializeData& data) {
    SerializeField(target.mName, "/name", data);
    SerializeField(target.mMinimumSimulationSampleRate, "/minimumSimulationSampleRate", data);
    SerializeField(target.mState, "/state", data);
    SerializeField(target.mSettings, "/settings", data);
}

// A member added to the state also needs a line here, or it is silently left out of the transfer.
// The type name is not handled in this function.
template <>
void Serialize<AnalyzerNodeState>(AnalyzerNodeState& target, SerializeData& data) {
    SerializeField(target.mAvailableAnalyzerPlugins, "/availableAnalyzerPlugins", data);
    SerializeField(target.mFailedAnalyzerPlugins, "/failedAnalyzerPlugins", data);
    SerializeField(target.mCurrentAnalyzer, "/currentAnalyzer", data);
    SerializeField(target.mDatabasePath, "/databasePath", data);
    SerializeField(target.mDatabaseGeneration, "/databaseGeneration", data);
    SerializeField(target.mCompletedDatabaseGeneration, "/completedDatabaseGeneration", data);
    SerializeField(target.mFramesWritten, "/framesWritten", data);
    SerializeField(target.mUseFrameV2, "/useFrameV2", data);
    SerializeField(target.mDatabaseOutOfSpace, "/databaseOutOfSpace", data);
    SerializeField(target.mDataColumnsSeen, "/dataColumnsSeen", data);
    SerializeField(target.mNamedPipeIdentifier, "/namedPipeIdentifier", data);
}

} // namespace Varnel
