/*
 * Saves a session to a capture file and loads a capture file as a new session. Both entry points
 * must be called off the App thread; they enter it through App::Run for the steps that touch
 * sessions, and wait for channel data outside it. Saving builds a plan, adds the analyzers, waits
 * for the data to be written and then packs everything. Loading reads the package, gives its
 * channels "loaded-" data ids, reads their data into a session without devices, lets that session
 * adopt the capture and finally restores the analyzers. A load that fails after creating its
 * session closes it again.
 */
#include "capture_file/capture_io.h"

#include "automation_analyzer/analyzer_system.h"
#include "automation_analyzer/hla_system.h"
#include "automation_app/channel_identity.h"
#include "automation_app/session.h"
#include "session/data_collection_manager.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

namespace Varnel::Automation {

namespace {

// Local failures share one error code, so the message alone tells them apart.
CaptureError IoError(std::string message) { return CaptureError{CaptureError::kInvalidRequest, std::move(message)}; }

// Waits for a serialization this save started before its folder goes away.
class SerializationWaiter {
public:
    explicit SerializationWaiter(std::shared_ptr<DataCollectionManager> dataCollections)
        : mDataCollections(std::move(dataCollections))
    {
    }
    // Covers the early returns of SaveCaptureFile too, where data may still be on its way into the
    // folder.
    ~SerializationWaiter()
    {
        if (mDataCollections) {
            // The outcome was reported, or does not matter on this path.
            (void)WaitForSerialization(*mDataCollections, "written");
        }
    }
    SerializationWaiter(const SerializationWaiter&) = delete;
    SerializationWaiter& operator=(const SerializationWaiter&) = delete;

private:
    // Shared ownership keeps the manager alive through the wait even if the session is closed
    // meanwhile.
    std::shared_ptr<DataCollectionManager> mDataCollections;
};

// Accepts a whole decimal number that fits 64 bits. "42" gives 42, while an empty text, "42x", "
// 42", "-1" and anything above 18446744073709551615 give nullopt.
std::optional<uint64_t> ParseDeviceId(const std::string& text)
{
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || rest != end) {
        return std::nullopt;
    }
    return value;
}

// Takes a session of a failed load out of the App again.
void DiscardSession(App& app, SessionId id)
{
    // Sessions are reached through the App context, so the close has to run on the App thread. The
    // load holds just the id between its steps.
    app.Run([id](App::Context& context) {
        // The load's own error is what the client hears.
        (void)context.CloseSession(id);
    });
}

// The largest flat digital channel number a package's channels can have.
constexpr int64_t kLargestDigitalChannelNumber = 4 * 63 + 3;

// Adds the saved analyzers in order and records in nodeIds which new id each saved node id
// received; KeepHighLevelAnalyzers finds its inputs there. An analyzer that cannot be added is
// logged and skipped, so it does not fail the load.
void ReAddAnalyzers(const VnlCapturePackage& package, bool mso, AnalyzerSystem& analyzers,
                    std::map<uint64_t, AnalyzerId>& nodeIds)
{
    for (const PersistedAnalyzer& saved : package.mAnalyzers) {
        AnalyzerConfiguration configuration = LoadedAnalyzerConfiguration(saved, mso);
        auto added = analyzers.AddAnalyzer(configuration);
        if (!added.HasValue()) {
            VARNEL_LOG_WARN(Loggers::main, "The saved analyzer \"{}\" was omitted while loading: {}",
                            saved.mConfiguration.mType, added.Error().mMessage);
            continue;
        }
        // The first analyzer that was added under a node id keeps it. This test follows
        // AddAnalyzer, so a duplicate has to be taken out again, but a failed analyzer does not
        // occupy its node id: if the first with node 7 is rejected, a second one with node 7 is
        // still accepted.
        if (nodeIds.count(saved.mNodeId) != 0) {
            analyzers.RemoveAnalyzer(added.Value());
            VARNEL_LOG_WARN(Loggers::main, "A saved analyzer using duplicate node id {} was omitted while loading.",
                            saved.mNodeId);
            continue;
        }
        nodeIds.emplace(saved.mNodeId, added.Value());
    }
}

// Has to run after ReAddAnalyzers has filled nodeIds. An entry whose input was not restored is
// dropped; the others are handed to the HlaSystem to be kept, not run.
void KeepHighLevelAnalyzers(const VnlCapturePackage& package, const std::map<uint64_t, AnalyzerId>& nodeIds,
                            HlaSystem& hlas)
{
    for (const PersistedHla& saved : package.mHighLevelAnalyzers) {
        const auto input = nodeIds.find(saved.mLlaNodeId);
        if (input == nodeIds.end()) {
            VARNEL_LOG_WARN(Loggers::main,
                            "The saved high level analyzer \"{}\" was omitted because input node {} was not restored.",
                            saved.mConfiguration.mName, saved.mLlaNodeId);
            continue;
        }
        VARNEL_LOG_WARN(Loggers::main, "The saved high level analyzer \"{}\" was omitted while loading: {}",
                        saved.mConfiguration.mName,
                        "high level analyzers of a capture file are not run; it is kept for saving");
        // SaveCaptureFile matches a high level analyzer to its input by mInputAnalyzerId, so the
        // kept copy must carry the id the input received in this session.
        PersistedHla kept = saved;
        kept.mConfiguration.mInputAnalyzerId = input->second;
        hlas.KeepSavedHighLevelAnalyzer(std::move(kept));
    }
}

} // namespace

// Replaces digital channel numbers in an MSO analyzer's settings with the data ids that
// RestoreMsoChannels hands out. Kavro configurations come back unchanged. The titles in
// mChannelSettingTitles decide which settings are channels, because a plain integer setting has
// the same type.
AnalyzerConfiguration LoadedAnalyzerConfiguration(const PersistedAnalyzer& saved, bool mso)
{
    AnalyzerConfiguration configuration = saved.mConfiguration;
    if (!mso || !configuration.mSettings) {
        return configuration;
    }
    for (const std::string& title : saved.mChannelSettingTitles) {
        const auto found = configuration.mSettings->find(title);
        if (found == configuration.mSettings->end()) {
            continue;
        }
        // Settings that hold no integer, or one outside 0 to 255, stay as they were saved. The
        // range test also makes the cast to uint32_t below lossless.
        const auto* number = std::get_if<int64_t>(&found->second);
        if (number == nullptr || *number < 0 || *number > kLargestDigitalChannelNumber) {
            continue;
        }
        const ChannelIdentity identity = ChannelIdentityFromDigitalChannelNumber(static_cast<uint32_t>(*number));
        // This id must be formed exactly as in RestoreMsoChannels, or the analyzer would name data
        // the session does not have.
        found->second = AnalyzerChannelSetting{"loaded-" + DataSourceIdString(identity)};
    }
    return configuration;
}

// Lists all channels of the model as data sources, but enables and reads back just those the
// package holds. A Kavro4 package with digital 0 and 2 yields the sources digital 0 to 3 and
// analog 0, with two of them enabled.
RestoredChannels RestoreKavroChannels(const VnlCapturePackage& package)
{
    RestoredChannels restored;
    const auto counts = ChannelCountsForDeviceType(package.mMetadata.mDeviceType);
    for (const DataSourceType type : {DataSourceType::Digital, DataSourceType::Analog}) {
        const bool digital = type == DataSourceType::Digital;
        int64_t count = counts ? (digital ? counts->first : counts->second) : 0;
        for (const VnlChannel& channel : package.mChannels) {
            if (const auto* legacy = std::get_if<LegacyChannel>(&channel.mIdentity); legacy && legacy->mType == type) {
                // For a model without known counts, the highest index present sets the length: a
                // lone digital channel 5 gives sources 0 to 5. The addition is done in 64 bits so
                // that the largest index cannot overflow.
                count = std::max<int64_t>(count, int64_t{legacy->mIndex} + 1);
            }
        }
        for (int32_t index = 0; index < count; ++index) {
            const DataId id(fmt::format("loaded-{}-{}", digital ? "digital" : "analog", index));
            restored.mDataSources.push_back(DataSourceDescription{id, type});
            const ChannelIdentity identity = LegacyChannel{type, index};
            const auto found = std::find_if(package.mChannels.begin(), package.mChannels.end(),
                                            [&](const VnlChannel& channel) { return channel.mIdentity == identity; });
            if (found == package.mChannels.end()) {
                continue;
            }
            restored.mEnabledDataIds.push_back(id);
            // The enabled ids, identities and targets must use the same id, since it is what ties
            // a channel to its data after loading.
            restored.mIdentities.emplace_back(id, identity);
            restored.mTargets.push_back(SerializationTarget{
                id, digital ? DataCollectionType::Digital : DataCollectionType::Analog, found->mDataFile.string()});
        }
    }
    // Read back so that saving the loaded capture again keeps its triggers.
    if (!restored.mTargets.empty() && package.mTriggerStoreFile) {
        restored.mTargets.push_back(
            SerializationTarget{DataId(std::string()), DataCollectionType::Trigger, package.mTriggerStoreFile->string()});
    }
    return restored;
}

// Unlike the Kavro counterpart, this lists no channels beyond those in the package, so the data
// sources and the enabled ids cover the same channels.
RestoredChannels RestoreMsoChannels(const VnlCapturePackage& package)
{
    RestoredChannels restored;
    for (const VnlChannel& channel : package.mChannels) {
        const DataSourceType type = DataSourceChannelType(channel.mIdentity);
        const DataId id("loaded-" + DataSourceIdString(channel.mIdentity));
        if (std::find(restored.mEnabledDataIds.begin(), restored.mEnabledDataIds.end(), id) !=
            restored.mEnabledDataIds.end()) {
            // Two channels of one identity: the first one's data are read.
            continue;
        }
        restored.mDataSources.push_back(DataSourceDescription{id, type});
        restored.mEnabledDataIds.push_back(id);
        restored.mIdentities.emplace_back(id, channel.mIdentity);
        // An MSO's analog data are read as a Waveform collection, where RestoreKavroChannels uses
        // Analog.
        restored.mTargets.push_back(SerializationTarget{
            id, type == DataSourceType::Analog ? DataCollectionType::Waveform : DataCollectionType::Digital,
            channel.mDataFile.string()});
    }
    if (package.mTriggerStoreFile) {
        restored.mTargets.push_back(
            SerializationTarget{DataId(std::string()), DataCollectionType::Trigger, package.mTriggerStoreFile->string()});
    }
    return restored;
}

// The temporary folder comes first because the plan is built around its path, and packing comes
// last because it needs both the analyzers and the finished data files. The folder is removed on
// every way out, after the waiter has waited.
Result<void, CaptureError> SaveCaptureFile(App& app, SessionId sessionId, const std::filesystem::path& target,
                                           const MsoDeviceConstantsLookup& lookup)
{
    VARNEL_ASSERT(!app.IsOnAppThread(), "SaveCaptureFile writes a whole capture; call it off the App thread");
    auto directory = CreateTemporaryCaptureDirectory();
    if (!directory) {
        return IoError("A temporary directory to save the capture through could not be created.");
    }
    // The lambda borrows locals by reference, which works because Run hands back its result only
    // once it has run. What is needed later leaves the App thread inside the plan.
    auto built = app.Run([&](App::Context& context) {
        return BuildSavePlan(context, sessionId, directory->Path(), lookup);
    });
    if (!built.HasValue()) {
        return built.Error();
    }
    SavePlan& plan = built.Value();
    // Declared after the folder: waits before the folder is removed.
    const SerializationWaiter waiter(plan.mDataCollections);

    // Collected before the wait below, so an error here can return while data are still being
    // written; the waiter covers that case.
    auto analyzers = plan.mAnalyzerSystem->PersistAnalyzers();
    if (!analyzers.HasValue()) {
        return IoError(fmt::format("The capture's analyzers could not be saved. {}", analyzers.Error().mMessage));
    }
    plan.mContents.mAnalyzers = std::move(analyzers).Value();
    std::vector<PersistedHla> hlas = plan.mHlaSystem->PersistHighLevelAnalyzers();
    for (PersistedHla& hla : hlas) {
        // One high level analyzer without a saved input fails the whole save, so the user does not
        // lose it unnoticed.
        const auto input = std::find_if(plan.mContents.mAnalyzers.begin(), plan.mContents.mAnalyzers.end(),
                                        [&](const PersistedAnalyzer& analyzer) {
                                            return analyzer.mNodeId == hla.mConfiguration.mInputAnalyzerId;
                                        });
        if (input == plan.mContents.mAnalyzers.end()) {
            return IoError(
                "The capture contains a high level analyzer whose input is another high level analyzer. Kavro's "
                "capture format cannot represent that relationship.");
        }
        // KeepHighLevelAnalyzers looks the input up by this node id when the file is loaded.
        hla.mLlaNodeId = input->mNodeId;
    }
    plan.mContents.mHighLevelAnalyzers = std::move(hlas);

    // Packing before this wait has succeeded could put half-written channel data into the file.
    auto written = WaitForSerialization(*plan.mDataCollections, "written");
    if (!written.HasValue()) {
        return written.Error();
    }
    auto packaged = WriteCapturePackage(target, plan.mContents);
    if (!packaged.HasValue()) {
        return IoError(packaged.Error());
    }
    return {};
}

// Checks that need no session come first, so their errors leave nothing to undo. From adoption
// onwards the session belongs to the App, and analyzers that cannot be restored are logged instead
// of failing the load.
Result<SessionId, CaptureError> LoadCaptureFile(App& app, const std::filesystem::path& path)
{
    VARNEL_ASSERT(!app.IsOnAppThread(), "LoadCaptureFile reads a whole capture; call it off the App thread");
    auto read = ReadCapturePackage(path);
    if (!read.HasValue()) {
        return IoError(read.Error());
    }
    // The package also owns the extraction folder. It has to stay alive until the channel data
    // have been read, which is why this is a reference into a local that lasts for the whole
    // function.
    const VnlCapturePackage& package = read.Value();
    const bool mso = package.mMetadata.mDeviceType == DeviceType::Mso;
    RestoredChannels restored = mso ? RestoreMsoChannels(package) : RestoreKavroChannels(package);
    if (restored.mEnabledDataIds.empty()) {
        return IoError("The capture does not contain any channel data.");
    }
    // Refused before a session exists, so no cleanup is needed.
    const auto deviceNumber = ParseDeviceId(package.mMetadata.mDeviceId);
    if (!deviceNumber) {
        return IoError(fmt::format("The capture's device id \"{}\" is not a decimal number.",
                                   Utilities::EchoedText(package.mMetadata.mDeviceId)));
    }

    using Started = std::pair<SessionId, std::shared_ptr<DataCollectionManager>>;
    auto started = app.Run([&](App::Context& context) -> Result<Started, CaptureError> {
        auto created = context.CreateSession(SessionDevices::None);
        if (!created.HasValue()) {
            return created.Error();
        }
        // The shared handle lets the wait below run off the App thread without holding a pointer
        // to the session.
        auto dataCollections = context.FindSession(created.Value())->ShareDataCollections();
        // On failure the session is closed right here, because its id does not leave the lambda
        // with the error.
        if (!dataCollections->StartDeserialization(0, restored.mTargets)) {
            (void)context.CloseSession(created.Value());
            return IoError("The capture's data could not be read.");
        }
        return Started{created.Value(), std::move(dataCollections)};
    });
    if (!started.HasValue()) {
        return started.Error();
    }
    const SessionId id = started.Value().first;
    auto loadedData = WaitForSerialization(*started.Value().second, "read");
    if (!loadedData.HasValue()) {
        // The session was created in the step above and is still without its capture, so it must
        // not stay behind.
        DiscardSession(app, id);
        return loadedData.Error();
    }

    // The ids handed over here are the ones the data were just deserialized under, so the session
    // finds its data by them.
    Session::LoadedCapture loaded;
    loaded.mDataSources = restored.mDataSources;
    loaded.mEnabledDataIds = restored.mEnabledDataIds;
    loaded.mDeviceId = DeviceId{*deviceNumber, package.mMetadata.mDeviceType};
    loaded.mStartTime = package.mMetadata.mCaptureStartTime;
    loaded.mTriggerSeconds = package.mDigitalTriggerSeconds;
    if (mso) {
        loaded.mSourceMetadata = MsoCaptureSourceMetadata{};
    } else {
        KavroCaptureSourceMetadata kavro;
        // If the device settings are of another kind, the list of voltage ranges stays empty.
        if (const auto* settings = std::get_if<LegacyDeviceSettings>(&package.mMetadata.mDevice)) {
            for (const VoltageRange& range : settings->mFullScaleVoltageRanges) {
                kavro.mFullScaleVoltageRanges.push_back({range.mMinimumVoltage, range.mMaximumVoltage});
            }
        }
        loaded.mSourceMetadata = std::move(kavro);
    }
    loaded.mMetadata = package.mMetadata;
    loaded.mChannelIdentities = restored.mIdentities;

    using Systems = std::pair<std::shared_ptr<AnalyzerSystem>, std::shared_ptr<HlaSystem>>;
    auto adopted = app.Run([&](App::Context& context) -> Result<Systems, CaptureError> {
        // Looked up again by id, since the session may have been closed between the two App::Run
        // calls.
        Session* session = context.FindSession(id);
        if (session == nullptr) {
            return MakeUnknownCaptureIdError(id);
        }
        auto outcome = session->AdoptLoadedCapture(std::move(loaded));
        if (!outcome.HasValue()) {
            (void)context.CloseSession(id);
            return outcome.Error();
        }
        return Systems{session->ShareAnalyzerSystem(), session->ShareHlaSystem()};
    });
    if (!adopted.HasValue()) {
        // Nothing is left to discard: the session is either gone or was closed inside the lambda.
        return adopted.Error();
    }

    std::map<uint64_t, AnalyzerId> nodeIds;
    // Analyzers follow adoption because their channel settings name data ids of the loaded
    // capture. The high level ones come second, as they need the filled nodeIds.
    ReAddAnalyzers(package, mso, *adopted.Value().first, nodeIds);
    KeepHighLevelAnalyzers(package, nodeIds, *adopted.Value().second);
    return id;
}

} // namespace Varnel::Automation
