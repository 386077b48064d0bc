/*
 * Defines how the node's state, its two requests and a single setting value are transferred. Each
 * Serialize specialization handles reading as well as writing, so a changed field path alters both
 * directions at once. GetHlaNodeConverters wraps the three message types for whoever converts
 * them, while setting values travel as part of other data.
 */
#include "hla_node/hla_node_messages.h"

#include "varnel_base/type_name.h"
#include "varnel_base/varnel_exception.h"

#include <cmath>
#include <stdexcept>

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(HlaNodeState, "Varnel::Graph::HlaNodeState")

HlaNodeState::HlaNodeState() : ConvertableObject(TypeName()) {}
HlaNodeState::~HlaNodeState() = default;

namespace HlaNodeActions {

VARNEL_DEFINE_TYPE_NAME(LoadAnalyzer, "Varnel::Graph::HlaNodeActions::LoadAnalyzer")

LoadAnalyzer::LoadAnalyzer() : KernelRequest(TypeName()) {}
LoadAnalyzer::~LoadAnalyzer() = default;

VARNEL_DEFINE_TYPE_NAME(SetSettings, "Varnel::Graph::HlaNodeActions::SetSettings")

SetSettings::SetSettings() : KernelRequest(TypeName()) {}
SetSettings::~SetSettings() = default;

} // namespace HlaNodeActions

// A further message type needs an entry here as well as a Serialize specialization. The vector is
// filled by push_back because an initializer list would have to copy the unique_ptrs.
std::vector<std::unique_ptr<Converter>> GetHlaNodeConverters()
{
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<HlaNodeState>>());
    converters.push_back(std::make_unique<SerializeConverter<HlaNodeActions::LoadAnalyzer>>());
    converters.push_back(std::make_unique<SerializeConverter<HlaNodeActions::SetSettings>>());
    return converters;
}

} // namespace Varnel::Graph

namespace Varnel {

// The value is written bare, without a tag naming its kind, so a reader must find the kind by
// trying. A written "5" comes back as text because text is tried first, and a written 5 falls
// through to the number.
template <>
void Serialize<Graph::HlaSettingValue>(Graph::HlaSettingValue& target, SerializeData& data)
{
    if (data.IsWriting()) {
        if (auto* text = std::get_if<std::string>(&target)) {
            Serialize<std::string>(*text, data);
            return;
        }
        double number = std::get<double>(target);
        // NaN and the infinities are refused before anything is written.
        if (!std::isfinite(number)) {
            throw std::invalid_argument("Setting values must be finite numbers");
        }
        Serialize<double>(number, data);
        return;
    }
    // The alternatives in order: text, then number.
    try {
        // Reads into a local, so a failed attempt leaves target as it was.
        std::string text;
        Serialize<std::string>(text, data);
        target = std::move(text);
        return;
    } catch (const VarnelException&) {
    }
    // Just a VarnelException counts as "not this kind"; any other exception leaves the function at
    // once.
    try {
        double number = 0.0;
        Serialize<double>(number, data);
        target = number;
        return;
    } catch (const VarnelException&) {
    }
    // Reached when the value is neither text nor number; target still holds its old value.
    Detail::ThrowVariantParseFailed();
}

template <>
void Serialize<Graph::HlaNodeState>(Graph::HlaNodeState& target, SerializeData& data)
{
    // The paths are the contract with the other side: renaming a member is harmless, changing its
    // path is not.
    SerializeField(target.mRootPath, "/rootPath", data);
    SerializeField(target.mEntryPoint, "/entryPoint", data);
    SerializeField(target.mError, "/error", data);
    SerializeField(target.mErrorMessage, "/errorMessage", data);
    SerializeField(target.mErrorTraceback, "/errorTraceback", data);
    SerializeField(target.mCapabilities, "/capabilities", data);
    SerializeField(target.mConfiguration, "/configuration", data);
    SerializeField(target.mIsAnalyzing, "/isAnalyzing", data);
    SerializeField(target.mProcessedInterval, "/processedInterval", data);
    SerializeField(target.mAnalysisDone, "/analysisDone", data);
    SerializeField(target.mIntervalAvailableForProcessing, "/intervalAvailableForProcessing", data);
    SerializeField(target.mFramesAnalyzed, "/framesAnalyzed", data);
    SerializeField(target.mNamedPipeIdentifier, "/namedPipeIdentifier", data);
}

template <>
void Serialize<Graph::HlaNodeActions::LoadAnalyzer>(Graph::HlaNodeActions::LoadAnalyzer& target,
                                                   SerializeData& data)
{
    SerializeField(target.mRootPath, "/rootPath", data);
    SerializeField(target.mEntryPoint, "/entryPoint", data);
}

template <>
void Serialize<Graph::HlaNodeActions::SetSettings>(Graph::HlaNodeActions::SetSettings& target,
                                                  SerializeData& data)
{
    SerializeField(target.mSettings, "/settings", data);
}

} // namespace Varnel
