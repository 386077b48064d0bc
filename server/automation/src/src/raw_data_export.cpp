/*
 * Turns a raw-export request into files in two phases. BuildExportPlan gathers readers, paths,
 * scaling and a common time range on the App thread; ExportRawData then hands that plan to the
 * exporter and blocks its own thread until the exporter reports the end. The MSO helpers reduce
 * capture metadata to flags of the recorded inputs and expand those into identities, which are
 * tied to data sources purely by position. A rejected request becomes kInvalidRequest, while a
 * lack of exportable data or a failed directory or write becomes kExportFailed.
 */
#include "raw_data_export.h"

#include "automation_app/channel_identity.h"
#include "automation_app/session.h"

#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "session/data_collection_manager.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "waveform_data/waveform_data_collection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

namespace Varnel::Automation {

namespace {

// Both limits are themselves allowed ratios, and both are quoted in the error text of
// ExportRawData.
constexpr uint64_t kMinimumDownsampleRatio = 1;
constexpr uint64_t kMaximumDownsampleRatio = 1000000;

ExportError InvalidRequest(std::string message)
{
    return ExportError{ExportError::kInvalidRequest, std::move(message)};
}

ExportError ExportFailed(std::string message)
{
    return ExportError{ExportError::kExportFailed, std::move(message)};
}

// The result becomes part of fallback file names such as "digital_0.bin", so changing the text
// renames exported files.
const char* KindName(DataSourceType type)
{
    return type == DataSourceType::Digital ? "digital" : "analog";
}

// An analog channel can be backed by an analog or by a waveform collection, so either one counts.
// BuildExportPlan later tries the two in the same order.
bool HasCollection(DataCollectionManager& collections, const RawDataExportChannel& channel)
{
    if (channel.mChannelType == DataSourceType::Digital) {
        return collections.Find_Digital(channel.mDataId) != nullptr;
    }
    return collections.Find_Analog(channel.mDataId) != nullptr ||
           collections.Find_Waveform(channel.mDataId) != nullptr;
}

// The identity of the source at `position`: a loaded capture's own record,
// else the MSO identity list when it matches the sources one to one.
std::optional<ChannelIdentity> SourceIdentity(const Session& session, std::span<const DataSourceDescription> sources,
                                              std::size_t position)
{
    // Loaded identities are matched by data id, so their order does not matter, and a match wins
    // over the MSO list below.
    for (const auto& [dataId, identity] : session.LoadedChannelIdentities()) {
        if (dataId == sources[position].mDataId) {
            return identity;
        }
    }
    if (const auto* mso = std::get_if<MsoCaptureSourceMetadata>(&session.GetSourceMetadata())) {
        std::vector<ChannelIdentity> identities = MsoChannelIdentities(MsoRecordedChannelsOf(*mso));
        // The MSO identities carry no data id, so the position is the only link to a source. With
        // unequal counts, say 4 identities for 3 sources, that link is lost and the caller falls
        // back to numbered names.
        if (identities.size() == sources.size()) {
            return identities[position];
        }
    }
    return std::nullopt;
}

// Every source of the capture whose collection exists, in source order.
std::vector<RawDataExportChannel> AllChannels(const Session& session, DataCollectionManager& collections,
                                              std::span<const DataSourceDescription> sources)
{
    std::vector<RawDataExportChannel> channels;
    int digitalCount = 0;
    int analogCount = 0;
    for (std::size_t position = 0; position < sources.size(); ++position) {
        const DataSourceDescription& source = sources[position];
        // The ordinal counts within one kind and advances before the collection check, so a
        // skipped source still uses up its number. Sources digital, analog, analog with no
        // collection for the first analog one give ordinals digital 0 and analog 1.
        int& counter = source.mType == DataSourceType::Digital ? digitalCount : analogCount;
        const int ordinal = counter++;
        RawDataExportChannel channel{source.mDataId, source.mType, {}, {}};
        if (!HasCollection(collections, channel)) {
            continue;
        }
        if (std::optional<ChannelIdentity> identity = SourceIdentity(session, sources, position)) {
            channel.mLabel = ChannelDisplayName(*identity);
            channel.mFileName = RawExportFileName(*identity);
        } else {
            channel.mLabel = fmt::format("Channel {}", ordinal);
            channel.mFileName = fmt::format("{}_{}.bin", KindName(source.mType), ordinal);
        }
        channels.push_back(std::move(channel));
    }
    return channels;
}

// Counts analog sources only, which is the numbering of the voltage ranges in the capture
// metadata: in digital, digital, analog, analog the last source has position 1. The id must belong
// to an analog source; BuildExportPlan has checked that before it calls.
std::size_t AnalogPosition(std::span<const DataSourceDescription> sources, const DataId& dataId)
{
    std::size_t position = 0;
    for (const DataSourceDescription& source : sources) {
        if (source.mType != DataSourceType::Analog) {
            continue;
        }
        if (source.mDataId == dataId) {
            return position;
        }
        ++position;
    }
    VARNEL_ASSERT(false, "index");
    return position;
}

// Narrows the running range to `channel`; an inverted result becomes the
// zero interval for good.
void IntersectRange(std::optional<Graph::GraphInterval>& range, bool& inverted, const Graph::GraphInterval& channel)
{
    // The flag sets an impossible intersection apart from a real range. Without it the next
    // channel would be intersected with the zero interval as if that were recorded data.
    if (inverted) {
        return;
    }
    if (!range) {
        range = channel;
    } else {
        range->mBegin = std::max(range->mBegin, channel.mBegin);
        range->mEnd = std::min(range->mEnd, channel.mEnd);
    }
    // Ranges that only touch are not inverted: 0 to 3 and 3 to 5 leave 3 to 3, which the strict
    // test at the end of BuildExportPlan turns down.
    if (range->mBegin > range->mEnd) {
        range = Graph::GraphInterval{};
        inverted = true;
    }
}

// A device type not listed here gets GapSupport, so a new type that needs the Initial layout must
// be added to the cases.
Graph::VarnelDigitalBinaryVersion DigitalVersionFor(DeviceType type)
{
    switch (type) {
    case DeviceType::Kavro:
    case DeviceType::Kavro16:
    case DeviceType::Kavro4:
    case DeviceType::Kavro8:
    case DeviceType::KavroPro8:
    case DeviceType::KavroPro16: return Graph::VarnelDigitalBinaryVersion::Initial;
    default: return Graph::VarnelDigitalBinaryVersion::GapSupport;
    }
}

} // namespace

MsoRecordedChannels MsoRecordedChannelsOf(const MsoCaptureSourceMetadata& metadata)
{
    MsoRecordedChannels recorded;
    const auto& channels = metadata.mOscilloscopeConfiguration.mChannelConfigurations;
    // Bounded by both lists: when the configuration has fewer than four channels, the remaining
    // flags keep their default of false.
    for (size_t index = 0; index < recorded.mScopeAnalog.size() && index < channels.size(); ++index) {
        recorded.mScopeAnalog[index] = channels[index].mAnalogSettings.mEnabled;
        recorded.mScopeDigital[index] = channels[index].mDigitalSettings.mEnabled;
    }
    for (const MsoCaptureSourceMetadata::Probe& probe : metadata.mProbes) {
        MsoRecordedChannels::Probe entry;
        entry.mPort = probe.mPort;
        for (size_t line = 0; line < entry.mChannels.size(); ++line) {
            entry.mChannels[line] = probe.mConfiguration.mChannelConfigurations[line].mEnable;
        }
        recorded.mProbes.push_back(entry);
    }
    return recorded;
}

// Inputs that were not recorded leave no gap. With scope channel 0 recorded both ways, channel 2
// analog only and one probe with its channel 3, the list is digital 0, analog 0, analog 2, probe
// channel 3. Changing this order would attach names to the wrong sources in SourceIdentity.
std::vector<ChannelIdentity> MsoChannelIdentities(const MsoRecordedChannels& recorded)
{
    std::vector<ChannelIdentity> identities;
    for (int32_t index = 0; index < 4; ++index) {
        if (recorded.mScopeDigital[index]) {
            identities.emplace_back(ScopeChannel{index, DataSourceType::Digital});
        }
        if (recorded.mScopeAnalog[index]) {
            identities.emplace_back(ScopeChannel{index, DataSourceType::Analog});
        }
    }
    for (const MsoRecordedChannels::Probe& probe : recorded.mProbes) {
        for (int32_t index = 0; index < 4; ++index) {
            if (probe.mChannels[index]) {
                identities.emplace_back(DigitalProbeChannel{probe.mPort, index});
            }
        }
    }
    return identities;
}

// The arguments are the code span, the lowest code, the volt span and the lowest voltage. For the
// Pro models that means 20/4095 volts per code, counted up from -10 V at code -2048.
LinearTransform DefaultAnalogTransform(DeviceType type)
{
    switch (type) {
    case DeviceType::Kavro4: return LinearTransform::FromRanges(255.0, 0.0, 5.0, 0.0);
    case DeviceType::Kavro8: return LinearTransform::FromRanges(4095.0, -2048.0, 5.0, 0.0);
    case DeviceType::KavroPro8:
    case DeviceType::KavroPro16: return LinearTransform::FromRanges(4095.0, -2048.0, 20.0, -10.0);
    default: return LinearTransform{};
    }
}

LinearTransform AnalogChannelTransform(const Session& session, std::size_t analogPosition)
{
    if (const auto* kavro = std::get_if<KavroCaptureSourceMetadata>(&session.GetSourceMetadata())) {
        // A position past the end of the recorded ranges is no error; it takes the device default
        // below.
        if (analogPosition < kavro->mFullScaleVoltageRanges.size()) {
            const auto& range = kavro->mFullScaleVoltageRanges[analogPosition];
            // The comparison alone would let an infinite bound through, and the scale would become
            // infinite as well.
            if (std::isfinite(range.mMinimumVolts) && std::isfinite(range.mMaximumVolts) &&
                range.mMaximumVolts > range.mMinimumVolts) {
                // 4096 codes have 4095 steps between them. For -10 to 10 V the scale is about
                // 0.004884 and the translation about 0.00244, so code -2048 gives -10 V and code
                // 2047 gives 10 V.
                const double scale = (range.mMaximumVolts - range.mMinimumVolts) / 4095.0;
                return LinearTransform{scale, range.mMinimumVolts + 2048.0 * scale};
            }
        }
    }
    return DefaultAnalogTransform(session.CaptureDeviceId().mDeviceType);
}

Result<ExportPlan, ExportError> BuildExportPlan(App::Context& context, const RawDataExportRequest& request)
{
    Session* session = context.FindSession(request.mCaptureId);
    if (session == nullptr) {
        return InvalidRequest(fmt::format("Capture Id \"{}\" does not exist.", request.mCaptureId));
    }
    if (session->IsCapturing()) {
        return InvalidRequest("Capture must be stopped before export.");
    }
    ExportPlan plan;
    plan.mDataCollections = session->ShareDataCollections();
    DataCollectionManager& collections = *plan.mDataCollections;
    // One snapshot supplies the intervals of all channels, so they are compared as of the same
    // moment.
    const DataCollectionManagerState state = collections.GetState();
    const std::span<const DataSourceDescription> sources = session->DataSources();
    const DeviceType deviceType = session->CaptureDeviceId().mDeviceType;

    std::vector<RawDataExportChannel> channels = request.mChannels;
    // AllChannels leaves out sources without a collection, so the check for missing channels can
    // only reject an explicit selection. If it finds none at all, the request fails further down
    // for lack of data.
    if (channels.empty()) {
        channels = AllChannels(*session, collections, sources);
    }

    // Labels are collected rather than failing at the first one, so a single error names every
    // missing channel. Id and type must both match: a digital source requested as analog counts as
    // missing.
    std::vector<std::string> missing;
    for (const RawDataExportChannel& channel : channels) {
        const bool isSource = std::any_of(sources.begin(), sources.end(), [&](const DataSourceDescription& source) {
            return source.mDataId == channel.mDataId && source.mType == channel.mChannelType;
        });
        if (!isSource || !HasCollection(collections, channel)) {
            missing.push_back(channel.mLabel);
        }
    }
    if (!missing.empty()) {
        return InvalidRequest(
            fmt::format("The capture does not contain the requested channels: {}.", fmt::join(missing, ", ")));
    }

    // Only the exported channels limit the range, of a loaded capture as of a
    // live one: a package holds the live capture's collections unchanged, so
    // both export the same bytes. Collections not exported (the trigger
    // collection ends at the last trigger, a waveform collection with its
    // last whole waveform) take no part.
    std::optional<Graph::GraphInterval> range;
    // Lives beside the range and across both loops, because an empty intersection among the
    // digital channels must also hold for the analog ones.
    bool inverted = false;

    for (const RawDataExportChannel& channel : channels) {
        if (channel.mChannelType != DataSourceType::Digital) {
            continue;
        }
        auto collection = collections.Find_Digital(channel.mDataId);
        const auto entry = state.mDataIntervals.find(channel.mDataId);
        // A channel without a recorded interval or sampling configuration is dropped without an
        // error and does not narrow the range. The export fails only when no channel is left or
        // the range is empty.
        if (collection == nullptr || entry == state.mDataIntervals.end()) {
            continue;
        }
        Graph::DigitalDataCollection2::Reader reader = collection->GetReader();
        if (!reader.GetSamplingConfiguration()) {
            continue;
        }
        // Copied out first, because the reader it comes from is moved into the plan in the next
        // statement.
        const Graph::SamplingConfiguration configuration = *reader.GetSamplingConfiguration();
        plan.mDigitalChannels.push_back(
            {channel.mLabel, request.mDirectory / channel.mFileName, configuration, std::move(reader)});
        // Reached only for channels that entered the plan. A digital channel over 0 to 10 and an
        // analog one over 2 to 8 export 2 to 8 for both.
        IntersectRange(range, inverted, entry->second.mGraphInterval);
    }
    for (const RawDataExportChannel& channel : channels) {
        if (channel.mChannelType != DataSourceType::Analog) {
            continue;
        }
        const auto entry = state.mDataIntervals.find(channel.mDataId);
        if (entry == state.mDataIntervals.end()) {
            continue;
        }
        const std::filesystem::path path = request.mDirectory / channel.mFileName;
        // When an id has both kinds of collection, the analog one is exported.
        if (auto analog = collections.Find_Analog(channel.mDataId)) {
            // The position counts within the capture, not within the selection: exporting just the
            // second analog channel still uses voltage range 1.
            const LinearTransform transform = AnalogChannelTransform(*session, AnalogPosition(sources, channel.mDataId));
            plan.mAnalogChannels.push_back({channel.mLabel, path, transform.mScale, transform.mTranslation,
                                            analog->GetSamplingConfiguration(), analog->GetReader()});
        } else if (auto waveform = collections.Find_Waveform(channel.mDataId)) {
            plan.mWaveformChannels.push_back(
                {channel.mLabel, path,
                 std::make_shared<Graph::WaveformDataCollection::Reader>(waveform->GetReader()), std::nullopt});
        } else {
            continue;
        }
        IntersectRange(range, inverted, entry->second.mGraphInterval);
    }

    const bool nothing =
        plan.mDigitalChannels.empty() && plan.mAnalogChannels.empty() && plan.mWaveformChannels.empty();
    // The strict comparison also rejects a range of a single instant and the zero interval left by
    // IntersectRange.
    if (nothing || !range || !(range->mBegin < range->mEnd)) {
        return ExportFailed("No exportable raw data is available for the requested channels.");
    }
    plan.mGraphInterval = *range;
    plan.mZeroTime = session->CaptureZeroTime();
    plan.mDigitalBinaryVersion = DigitalVersionFor(deviceType);
    return plan;
}

// The plan is built before the directory is created, so a request that is turned down leaves
// nothing on disk. Only the planning occupies the App thread; the wait happens on the calling
// thread.
Result<void, ExportError> ExportRawData(App& app, const RawDataExportRequest& request)
{
    VARNEL_ASSERT(!app.IsOnAppThread(),
                  "ExportRawData blocks for the length of the export; call it off the App thread");
    if (request.mDirectory.empty()) {
        return InvalidRequest("Export directory is required.");
    }
    // Zero, the default of the request record, fails here. The upper limit also keeps the later
    // cast to int32_t within range.
    if (request.mAnalogDownsampleRatio < kMinimumDownsampleRatio ||
        request.mAnalogDownsampleRatio > kMaximumDownsampleRatio) {
        return InvalidRequest(fmt::format("Analog downsample ratio must be between {} and {}.",
                                          kMinimumDownsampleRatio, kMaximumDownsampleRatio));
    }

    Result<ExportPlan, ExportError> planned =
        app.Run([&request](App::Context& context) { return BuildExportPlan(context, request); });
    if (!planned.HasValue()) {
        return planned.Error();
    }
    // The plan stays in this function until the export has ended, and with it the shared ownership
    // of the collections that the readers use.
    ExportPlan plan = std::move(planned).Value();

    std::error_code error;
    // With the error_code overload a failure is reported instead of thrown, and a directory that
    // already exists is no error.
    std::filesystem::create_directories(request.mDirectory, error);
    if (error) {
        return ExportFailed(fmt::format("Could not create export directory \"{}\": {}.",
                                        Utilities::EchoedText(request.mDirectory.string()), error.message()));
    }

    // The exporter's callback refers to this stack object, so it is declared before the exporter
    // and outlives it.
    struct Completion {
        std::mutex mMutex;
        std::condition_variable mCondition;
        bool mFinished = false;
        std::string mError;
    } completion;

    // Both CSV paths are filled in for either format; the per-channel file paths are already in
    // the plan.
    Graph::Exporter::FileSettings files{request.mDirectory / "analog.csv", request.mDirectory / "digital.csv",
                                        std::nullopt};
    auto exporter = std::make_unique<Graph::Exporter>(
        plan.mGraphInterval, request.mFormat, false, plan.mDigitalBinaryVersion, std::move(plan.mDigitalChannels),
        std::move(plan.mAnalogChannels), std::move(plan.mWaveformChannels),
        static_cast<int32_t>(request.mAnalogDownsampleRatio), request.mIso8601Timestamp, plan.mZeroTime,
        std::move(files), [&completion](bool finished, const std::string& message, double) {
            // Progress reports are ignored; the message is kept only from the final call.
            if (!finished) {
                return;
            }
            {
                // The flag changes under the mutex so that the waiter cannot miss it between its
                // test and its sleep. The lock ends before the notify, so the woken thread need
                // not wait for it.
                std::lock_guard lock(completion.mMutex);
                completion.mFinished = true;
                completion.mError = message;
            }
            completion.mCondition.notify_one();
        });
    {
        std::unique_lock lock(completion.mMutex);
        // The predicate covers an export that finished before this line was reached, as well as
        // spurious wakeups.
        completion.mCondition.wait(lock, [&completion] { return completion.mFinished; });
    }
    // Destroyed while the completion record and the plan's collections still exist.
    exporter.reset();
    // An empty message from the final callback means success.
    if (!completion.mError.empty()) {
        return ExportFailed(fmt::format("Export failed: {}.", completion.mError));
    }
    return {};
}

} // namespace Varnel::Automation
