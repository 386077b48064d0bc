#pragma once

// The raw data export behind ExportRawDataCsv and ExportRawDataBinary: the
// request record the handlers fill, the plan built on the App thread (which
// channels, their readers, names and files, the common time range) and
// ExportRawData, which runs the exporter and waits for it on the request
// thread.

#include "error_status.h"

#include "automation_app/app.h"
#include "automation_app/capture_source.h"

#include "export_node/exporter.h"
#include "graph_data/linear_transform.h"
#include "session/data_source_description.h"
#include "varnel_base/device_type.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"
#include "varnel_base/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Varnel {
class DataCollectionManager;
} // namespace Varnel

namespace Varnel::Automation {

class Session;

// One channel of a raw export.
struct RawDataExportChannel {
    DataId mDataId;
    DataSourceType mChannelType = DataSourceType::Digital;
    std::string mLabel;               // column header and display name
    std::filesystem::path mFileName;  // binary file, relative to the directory
};

struct RawDataExportRequest {
    SessionId mCaptureId = 0;
    std::filesystem::path mDirectory;
    // Empty: every channel of the capture whose data collection exists.
    std::vector<RawDataExportChannel> mChannels;
    uint64_t mAnalogDownsampleRatio = 0;  // 1 to 1000000
    bool mIso8601Timestamp = false;       // CSV time columns as ISO 8601 text
    Graph::ExportFormat mFormat = Graph::ExportFormat::TextCsv;
};

// What the exporter of one raw export gets. The manager keeps the capture's
// collections alive while the export runs, also when the capture is closed.
struct ExportPlan {
    std::shared_ptr<DataCollectionManager> mDataCollections;
    std::vector<Graph::Exporter::DigitalChannelInfo> mDigitalChannels;
    std::vector<Graph::Exporter::AnalogChannelInfo> mAnalogChannels;
    std::vector<Graph::Exporter::WaveformChannelInfo> mWaveformChannels;
    Graph::GraphInterval mGraphInterval;  // begin strictly before end
    Graph::GraphTime mZeroTime;
    Graph::VarnelDigitalBinaryVersion mDigitalBinaryVersion = Graph::VarnelDigitalBinaryVersion::Initial;
};

// Which inputs an MSO capture recorded: per scope channel 0 to 3 its analog
// and digital part, then the probes in recording order with their instrument
// port (the API port_index + 1) and recorded channels 0 to 3.
struct MsoRecordedChannels {
    struct Probe {
        uint8_t mPort = 1;
        std::array<bool, 4> mChannels{};
    };
    std::array<bool, 4> mScopeAnalog{};
    std::array<bool, 4> mScopeDigital{};
    std::vector<Probe> mProbes;
};

[[nodiscard]] MsoRecordedChannels MsoRecordedChannelsOf(const MsoCaptureSourceMetadata& metadata);

// The identities of an MSO capture's data sources in data-source order: per
// scope channel its digital, then its analog identity (when recorded), then
// the probes' channels in probe order.
[[nodiscard]] std::vector<ChannelIdentity> MsoChannelIdentities(const MsoRecordedChannels& recorded);

// ADC codes to volts by device type: Kavro4 0..255 onto 0..5 V, Kavro8
// -2048..2047 onto 0..5 V, the Pro models -2048..2047 onto -10..10 V, any
// other type the identity.
[[nodiscard]] LinearTransform DefaultAnalogTransform(DeviceType type);
// The transform of the capture's analog channel at `analogPosition`: its
// source-metadata voltage range over codes -2048..2047 when that range is
// finite and not empty, else DefaultAnalogTransform. App thread.
[[nodiscard]] LinearTransform AnalogChannelTransform(const Session& session, std::size_t analogPosition);

// The plan of a raw export (App thread). Errors: type 0 "Capture Id \"{}\"
// does not exist.", "Capture must be stopped before export.", "The capture
// does not contain the requested channels: {}."; type 1 "No exportable raw
// data is available for the requested channels.".
[[nodiscard]] Result<ExportPlan, ExportError> BuildExportPlan(App::Context& context,
                                                              const RawDataExportRequest& request);

// Checks the request, builds the plan on the App thread, creates the
// directory and blocks until the exporter has finished. Not on the App
// thread (an assertion).
[[nodiscard]] Result<void, ExportError> ExportRawData(App& app, const RawDataExportRequest& request);

} // namespace Varnel::Automation
