#pragma once

// The export node's action and published state. ExportActions::ExportData
// names the channels to export (by the DataId of their collections), the
// files, the format and the time range; ExportNodeState tells whether an
// export runs, how far it has come and the last error. Both are plain values
// with a JSON form; enumerations travel by name.

#include "export_node/exporter.h"

#include "graph_messages/kernel_request.h"
#include "varnel_base/convertable_object.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Graph {

VARNEL_REFLECTED_ENUM(ExportStatus, int32_t, Idle = 0, Exporting = 1);

namespace ExportActions {

struct ChannelDescription {
    std::filesystem::path mBinaryFilepath;  // "/binaryFilepath": the channel's file in binary format
    std::string mLabel;                     // "/label": its column header in CSV format
    bool operator==(const ChannelDescription&) const = default;
};

struct AnalogChannelDescription {
    std::filesystem::path mBinaryFilepath;  // "/binaryFilepath"
    std::string mLabel;                     // "/label"
    double mGain = 0.0;                     // "/gain": volts per ADC code
    double mOffset = 0.0;                   // "/offset": volts at ADC code 0
    bool operator==(const AnalogChannelDescription&) const = default;
};

struct AnalogChannel {
    DataId mDataId;                         // "/dataId"
    AnalogChannelDescription mDescription;  // "/description"
    bool operator==(const AnalogChannel&) const = default;
};

struct DigitalChannel {
    DataId mDataId;                   // "/dataId"
    ChannelDescription mDescription;  // "/description"
    bool operator==(const DigitalChannel&) const = default;
};

struct WaveformChannel {
    DataId mDataId;                   // "/dataId"
    ChannelDescription mDescription;  // "/description"
    bool operator==(const WaveformChannel&) const = default;
};

class ExportData : public KernelRequest {
public:
    static TypeId TypeName();
    ExportData();
    ~ExportData() override;
    ExportData(const ExportData&) = default;
    ExportData& operator=(const ExportData&) = default;

    ExportFormat mFormat = ExportFormat::TextCsv;        // "/format"
    std::filesystem::path mAnalogCsvFilepath;            // "/analogCsvFilepath"
    std::filesystem::path mDigitalCsvFilepath;           // "/digitalCsvFilepath"
    std::vector<AnalogChannel> mAnalogChannels;          // "/analogChannels"
    std::vector<DigitalChannel> mDigitalChannels;        // "/digitalChannels"
    std::vector<WaveformChannel> mWaveformChannels;      // "/waveformChannels"
    VarnelDigitalBinaryVersion mDigitalBinaryVersion = VarnelDigitalBinaryVersion::GapSupport;  // "/digitalBinaryVersion"
    std::optional<uint64_t> mTriggerId;                  // "/triggerId"
    std::optional<uint64_t> mMaxTriggerId;               // "/maxTriggerId"
    std::optional<GraphInterval> mGraphInterval;         // "/graphInterval"
    bool mExportIntersectionOfData = false;              // "/exportIntersectionOfData"
    int32_t mAnalogDownsample = 1;                       // "/analogDownsample"
    bool mUseWallClockTime = false;                      // "/useWallClockTime"
    GraphTime mZeroTime;                                 // "/zeroTime"
};

} // namespace ExportActions

class ExportNodeState : public ConvertableObject {
public:
    static TypeId TypeName();
    ExportNodeState();
    ~ExportNodeState() override;
    ExportNodeState(const ExportNodeState&) = default;
    ExportNodeState& operator=(const ExportNodeState&) = default;

    ExportStatus mStatus = ExportStatus::Idle;  // "/status"
    float mExportProgress = 0.0F;               // "/exportProgress", 0.0 to 1.0
    std::string mErrorMessage;                  // "/errorMessage": empty after success
};

} // namespace Varnel::Graph

namespace Varnel {

// "Initial", "GapSupport" and (read only) "Current". ExportFormat travels as
// its identifier (a reflected enum).
template <>
void Serialize<Graph::VarnelDigitalBinaryVersion>(Graph::VarnelDigitalBinaryVersion& target, SerializeData& data);
template <>
void Serialize<Graph::ExportActions::ChannelDescription>(Graph::ExportActions::ChannelDescription& target,
                                                         SerializeData& data);
template <>
void Serialize<Graph::ExportActions::AnalogChannelDescription>(
    Graph::ExportActions::AnalogChannelDescription& target, SerializeData& data);
template <>
void Serialize<Graph::ExportActions::AnalogChannel>(Graph::ExportActions::AnalogChannel& target, SerializeData& data);
template <>
void Serialize<Graph::ExportActions::DigitalChannel>(Graph::ExportActions::DigitalChannel& target,
                                                     SerializeData& data);
template <>
void Serialize<Graph::ExportActions::WaveformChannel>(Graph::ExportActions::WaveformChannel& target,
                                                      SerializeData& data);
template <>
void Serialize<Graph::ExportActions::ExportData>(Graph::ExportActions::ExportData& target, SerializeData& data);
template <> void Serialize<Graph::ExportNodeState>(Graph::ExportNodeState& target, SerializeData& data);

} // namespace Varnel
