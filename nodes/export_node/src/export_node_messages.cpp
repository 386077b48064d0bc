#include "export_node/export_node_messages.h"

#include "varnel_base/type_name.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace Varnel::Graph {

namespace ExportActions {

VARNEL_DEFINE_TYPE_NAME(ExportData, "Varnel::Graph::ExportActions::ExportData")

ExportData::ExportData() : KernelRequest(TypeName()) {}

ExportData::~ExportData() = default;

} // namespace ExportActions

VARNEL_DEFINE_TYPE_NAME(ExportNodeState, "Varnel::Graph::ExportNodeState")

ExportNodeState::ExportNodeState() : ConvertableObject(TypeName()) {}

ExportNodeState::~ExportNodeState() = default;

} // namespace Varnel::Graph

namespace Varnel {

namespace {

// Written as the first name of the value; read by the first exact name.
template <typename E, std::size_t N>
void SerializeNamedEnum(E& target, SerializeData& data, const std::array<std::pair<std::string_view, E>, N>& names)
{
    if (data.IsWriting()) {
        for (const auto& [name, value] : names) {
            if (value == target) {
                std::string text(name);
                Serialize<std::string>(text, data);
                return;
            }
        }
        throw std::runtime_error("No such string");
    }
    std::string text;
    Serialize<std::string>(text, data);
    for (const auto& [name, value] : names) {
        if (name == text) {
            target = value;
            return;
        }
    }
    throw std::runtime_error("No such value");
}

} // namespace

using namespace Graph::ExportActions;

template <>
void Serialize<Graph::VarnelDigitalBinaryVersion>(Graph::VarnelDigitalBinaryVersion& target, SerializeData& data)
{
    static constexpr std::array<std::pair<std::string_view, Graph::VarnelDigitalBinaryVersion>, 3> kNames{{
        {"Initial", Graph::VarnelDigitalBinaryVersion::Initial},
        {"GapSupport", Graph::VarnelDigitalBinaryVersion::GapSupport},
        {"Current", Graph::VarnelDigitalBinaryVersion::Current},
    }};
    SerializeNamedEnum(target, data, kNames);
}

template <> void Serialize<ChannelDescription>(ChannelDescription& target, SerializeData& data)
{
    SerializeField(target.mBinaryFilepath, "/binaryFilepath", data);
    SerializeField(target.mLabel, "/label", data);
}

template <> void Serialize<AnalogChannelDescription>(AnalogChannelDescription& target, SerializeData& data)
{
    SerializeField(target.mBinaryFilepath, "/binaryFilepath", data);
    SerializeField(target.mLabel, "/label", data);
    SerializeField(target.mGain, "/gain", data);
    SerializeField(target.mOffset, "/offset", data);
}

template <> void Serialize<AnalogChannel>(AnalogChannel& target, SerializeData& data)
{
    SerializeField(target.mDataId, "/dataId", data);
    SerializeField(target.mDescription, "/description", data);
}

template <> void Serialize<DigitalChannel>(DigitalChannel& target, SerializeData& data)
{
    SerializeField(target.mDataId, "/dataId", data);
    SerializeField(target.mDescription, "/description", data);
}

template <> void Serialize<WaveformChannel>(WaveformChannel& target, SerializeData& data)
{
    SerializeField(target.mDataId, "/dataId", data);
    SerializeField(target.mDescription, "/description", data);
}

template <> void Serialize<ExportData>(ExportData& target, SerializeData& data)
{
    SerializeField(target.mFormat, "/format", data);
    SerializeField(target.mAnalogCsvFilepath, "/analogCsvFilepath", data);
    SerializeField(target.mDigitalCsvFilepath, "/digitalCsvFilepath", data);
    SerializeField(target.mAnalogChannels, "/analogChannels", data);
    SerializeField(target.mDigitalChannels, "/digitalChannels", data);
    SerializeField(target.mWaveformChannels, "/waveformChannels", data);
    SerializeField(target.mDigitalBinaryVersion, "/digitalBinaryVersion", data);
    SerializeField(target.mTriggerId, "/triggerId", data);
    SerializeField(target.mMaxTriggerId, "/maxTriggerId", data);
    SerializeField(target.mGraphInterval, "/graphInterval", data);
    SerializeField(target.mExportIntersectionOfData, "/exportIntersectionOfData", data);
    SerializeField(target.mAnalogDownsample, "/analogDownsample", data);
    SerializeField(target.mUseWallClockTime, "/useWallClockTime", data);
    SerializeField(target.mZeroTime, "/zeroTime", data);
}

template <> void Serialize<Graph::ExportNodeState>(Graph::ExportNodeState& target, SerializeData& data)
{
    SerializeField(target.mStatus, "/status", data);
    SerializeField(target.mExportProgress, "/exportProgress", data);
    SerializeField(target.mErrorMessage, "/errorMessage", data);
}

} // namespace Varnel
