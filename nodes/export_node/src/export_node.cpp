#include "export_node/export_node.h"

#include "session/data_collection_manager.h"
#include "trigger_data/trigger_data_collection.h"
#include "varnel_base/type_name.h"
#include "varnel_base/varnel_log.h"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace Varnel::Graph {

namespace {

constexpr const char* kNoDataMessage = "Failed to export: there is no available data to export";

std::string_view VersionName(VarnelDigitalBinaryVersion version)
{
    return version == VarnelDigitalBinaryVersion::Initial ? "Initial" : "GapSupport";
}

std::string OptionalIdText(const std::optional<uint64_t>& id)
{
    return id ? std::to_string(*id) : std::string("None");
}

std::string IntervalText(const std::optional<GraphInterval>& interval)
{
    return interval ? fmt::format("({}, {})", interval->mBegin, interval->mEnd) : std::string("NullOpt");
}

// From the begin of the first stored chunk to the end of the last one; both
// ends at time 0 for a reader without a chunk.
GraphInterval WaveformRange(const WaveformDataCollection::Reader& reader)
{
    if (reader.ChunkBegin() == reader.ChunkEnd()) {
        return GraphInterval{};
    }
    return GraphInterval{reader.ChunkBegin()->GetGraphInterval().mBegin,
                         (reader.ChunkEnd() - 1)->GetGraphInterval().mEnd};
}

// Narrows `range` to the data a channel holds; with no range yet, the
// channel's data is the range. Disjoint intervals give [0, 0].
void NarrowRange(std::optional<GraphInterval>& range, const GraphInterval& available)
{
    if (!range) {
        range = available;
        return;
    }
    if (available.mBegin > range->mBegin) {
        VARNEL_LOG_WARN(Loggers::node, "Requested graph interval smaller than available range (mBegin): {}",
                        available.mBegin - range->mBegin);
    }
    if (available.mEnd < range->mEnd) {
        VARNEL_LOG_WARN(Loggers::node, "Requested graph interval smaller than available range (mEnd): {}",
                        available.mEnd - range->mEnd);
    }
    GraphInterval narrowed{available.mBegin > range->mBegin ? available.mBegin : range->mBegin,
                           available.mEnd < range->mEnd ? available.mEnd : range->mEnd};
    if (narrowed.mBegin > narrowed.mEnd) {
        narrowed = GraphInterval{};
    }
    range = narrowed;
}

} // namespace

VARNEL_DEFINE_TYPE_NAME(ExportNode, "Varnel::Graph::ExportNode")

std::vector<std::unique_ptr<Converter>> ExportNode::GetConverters()
{
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<ExportNodeState>>());
    converters.push_back(std::make_unique<SerializeConverter<ExportActions::ExportData>>());
    return converters;
}

ExportNode::ExportNode() : ConvenienceKernel(TypeName()) {}

ExportNode::~ExportNode()
{
    // Functions already posted find the node gone and do nothing.
    mAlive.reset();
    if (mExporter) {
        mExporter->Cancel();
        mExporter.reset();
    }
}

KernelConfiguration ExportNode::Initialize(DependencyInjector injector, Configuration /*configuration*/)
{
    RegisterRequestHandler(this, &ExportNode::HandleExportDataAction);
    mDataCollectionManager = injector.Get<DataCollectionManager>();
    return KernelConfiguration{};
}

std::shared_ptr<const ConvertableObject> ExportNode::GetState()
{
    return std::make_shared<ExportNodeState>(mState);
}

void ExportNode::HandleExportDataAction(const ExportActions::ExportData& action)
{
    if (mExporter && mExporter->IsRunning()) {
        throw std::runtime_error("Cannot start export while export in progress");
    }
    if (action.mAnalogChannels.empty() && action.mDigitalChannels.empty() && action.mWaveformChannels.empty()) {
        throw std::runtime_error("At least 1 channel must be specified for export");
    }
    VARNEL_LOG_DEBUG(Loggers::node,
                     "Export options:\n  Digital channels: {}\n  Analog channels: {}\n  Waveform channels: {}\n"
                     "  Format: {}\n  Analog CSV Filepath: {}\n  Digital CSV Filepath: {}\n"
                     "  Digital Binary Version: {}\n  Trigger ID: {}\n  Max Waveform ID: {}\n"
                     "  Graph Interval: {}\n  Analog Downsample: {}\n  Use Wall Clock Time: {}\n"
                     "  Zero Time: {}",
                     action.mDigitalChannels.size(), action.mAnalogChannels.size(), action.mWaveformChannels.size(),
                     action.mFormat, action.mAnalogCsvFilepath.string(),
                     action.mDigitalCsvFilepath.string(), VersionName(action.mDigitalBinaryVersion),
                     OptionalIdText(action.mTriggerId), OptionalIdText(action.mMaxTriggerId),
                     IntervalText(action.mGraphInterval), action.mAnalogDownsample, action.mUseWallClockTime,
                     action.mZeroTime);

    std::vector<Exporter::DigitalChannelInfo> digital;
    for (const ExportActions::DigitalChannel& channel : action.mDigitalChannels) {
        const auto collection = mDataCollectionManager->Find_Digital(channel.mDataId);
        if (!collection) {
            throw std::runtime_error("Trying to export channel for digital channel that does not exist");
        }
        if (!collection->IsReady()) {
            throw std::runtime_error("Cannot export data, a digital collection is not ready");
        }
        DigitalDataCollection2::Reader reader = collection->GetReader();
        const std::optional<SamplingConfiguration> configuration = reader.GetSamplingConfiguration();
        if (!configuration) {
            throw std::runtime_error("Cannot export data, a digital collection is not ready");
        }
        digital.push_back({channel.mDescription.mLabel, channel.mDescription.mBinaryFilepath, *configuration,
                           std::move(reader)});
    }

    std::vector<Exporter::AnalogChannelInfo> analog;
    for (const ExportActions::AnalogChannel& channel : action.mAnalogChannels) {
        const auto collection = mDataCollectionManager->Find_Analog(channel.mDataId);
        if (!collection) {
            throw std::runtime_error("Trying to export channel for analog collection that does not exist");
        }
        if (!collection->IsReady()) {
            throw std::runtime_error("Cannot export data, an analog collection is not ready");
        }
        analog.push_back({channel.mDescription.mLabel, channel.mDescription.mBinaryFilepath,
                          channel.mDescription.mGain, channel.mDescription.mOffset,
                          collection->GetSamplingConfiguration(), collection->GetReader()});
    }

    std::optional<uint64_t> waveformId;
    bool includeWaveforms = true;
    if (action.mTriggerId) {
        const TriggerDataCollection::Reader triggers =
            mDataCollectionManager->GetTriggerDataCollection()->GetReader();
        const TriggerDataCollection::Iterator found = triggers.FindById(*action.mTriggerId);
        if (found == triggers.End()) {
            throw std::runtime_error("Trigger ID not found in trigger store");
        }
        const TriggerData& trigger = **found;
        if (const auto* available = std::get_if<Waveform_DataAvailable>(&trigger.mWaveform)) {
            waveformId = available->mWaveformId;
        } else {
            includeWaveforms = false;
        }
    }

    std::vector<Exporter::WaveformChannelInfo> waveform;
    if (includeWaveforms) {
        for (const ExportActions::WaveformChannel& channel : action.mWaveformChannels) {
            const auto collection = mDataCollectionManager->Find_Waveform(channel.mDataId);
            if (!collection) {
                throw std::runtime_error("Trying to export channel for waveform that does not exist");
            }
            waveform.push_back({channel.mDescription.mLabel, channel.mDescription.mBinaryFilepath,
                                std::make_shared<WaveformDataCollection::Reader>(collection->GetReader()),
                                waveformId});
        }
    }
    // Left with nothing to write (waveforms dropped for a trigger without
    // one): refused rather than reported as an empty success.
    if (digital.empty() && analog.empty() && waveform.empty()) {
        throw std::runtime_error(kNoDataMessage);
    }

    std::optional<GraphInterval> range = action.mGraphInterval;
    if (action.mExportIntersectionOfData) {
        for (const Exporter::DigitalChannelInfo& channel : digital) {
            NarrowRange(range, channel.mReader.GetGraphInterval());
        }
        for (const Exporter::AnalogChannelInfo& channel : analog) {
            NarrowRange(range, channel.mReader.GetGraphInterval());
        }
        for (const Exporter::WaveformChannelInfo& channel : waveform) {
            NarrowRange(range, WaveformRange(*channel.mReader));
        }
    }
    if (!range || !(range->mBegin < range->mEnd)) {
        throw std::runtime_error(kNoDataMessage);
    }
    VARNEL_LOG_INFO(Loggers::node, "Graph interval for export: {} to {}", range->mBegin, range->mEnd);

    const uint64_t serial = mExportSerial + 1;
    const std::size_t digitalCount = digital.size();
    const std::size_t analogCount = analog.size();
    const std::size_t waveformCount = waveform.size();
    mLastReportedProgress.store(0.0);
    auto exporter = std::make_unique<Exporter>(
        *range, action.mFormat, false, action.mDigitalBinaryVersion, std::move(digital), std::move(analog),
        std::move(waveform), action.mAnalogDownsample, action.mUseWallClockTime, action.mZeroTime,
        Exporter::FileSettings{action.mAnalogCsvFilepath, action.mDigitalCsvFilepath, action.mMaxTriggerId},
        [this, serial, alive = std::weak_ptr<const bool>(mAlive)](bool finished, const std::string& error,
                                                                   double progress) {
            OnExportProgress(alive, serial, finished, error, progress);
        });
    // The exporter's first post is queued behind this action, so the start is
    // published before any progress of the new export.
    mExportSerial = serial;
    mState.mStatus = ExportStatus::Exporting;
    mState.mErrorMessage.clear();
    mState.mExportProgress = 0.0F;
    NotifyStateChanged();
    VARNEL_LOG_INFO(Loggers::node, "Starting export, {} analog channels, {} digital channels, {} waveform channels",
                    analogCount, digitalCount, waveformCount);
    // The previous exporter's thread has ended: its done flag was set.
    mExporter = std::move(exporter);
}

void ExportNode::OnExportProgress(const std::weak_ptr<const bool>& alive, uint64_t serial, bool finished,
                                  const std::string& error, double progress)
{
    if (finished) {
        VARNEL_LOG_DEBUG(Loggers::node, "Export progress: finished={} error='{}' total_progress={}", finished, error,
                         progress);
        PostStateUpdate(alive, serial, [error](ExportNodeState& state) {
            state.mStatus = ExportStatus::Idle;
            state.mExportProgress = 1.0F;
            state.mErrorMessage = error;
        });
        return;
    }
    if (progress - mLastReportedProgress.load() > 0.01) {
        VARNEL_LOG_DEBUG(Loggers::node, "Export progress: finished={} error='{}' total_progress={}", finished, error,
                         progress);
        mLastReportedProgress.store(progress);
        PostStateUpdate(alive, serial, [progress](ExportNodeState& state) {
            state.mExportProgress = static_cast<float>(progress);
        });
    }
}

void ExportNode::PostStateUpdate(const std::weak_ptr<const bool>& alive, uint64_t serial,
                                 std::function<void(ExportNodeState&)> update)
{
    if (alive.expired()) {
        return;  // the node is being destroyed
    }
    SendFunctionToSelf([this, alive, serial, update = std::move(update)] {
        if (alive.expired() || serial != mExportSerial) {
            return;
        }
        update(mState);
        NotifyStateChanged();
    });
}

} // namespace Varnel::Graph
