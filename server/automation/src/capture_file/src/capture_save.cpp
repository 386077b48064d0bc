/*
 * Prepares a capture session for saving: it picks the channels to save, translates device
 * settings, trigger and timing into package metadata, and starts the data collections writing to
 * files in a given directory. BuildSavePlan returns a plan that names those files, and
 * WaitForSerialization polls until they are complete, which must happen before the files are
 * packed. A live capture is described from the metadata of its recording device, while a loaded
 * one keeps the metadata it was loaded with and has only gaps filled in.
 */
#include "capture_file/capture_save.h"

#include "automation_app/channel_identity.h"
#include "automation_app/session.h"
#include "graph_messages/serialization_target.h"
#include "mso_device/board/mso_device_constants.h"
#include "session/data_collection_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

namespace Varnel::Automation {

namespace {

// Merges several lambdas into one visitor, so that std::visit picks the branch by the type held.
// Since the lambdas here name their types, a new alternative without a branch fails to compile.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

CaptureError SaveError(std::string message) { return CaptureError{CaptureError::kInvalidRequest, std::move(message)}; }

// Analog data has two collection types: an analog scope channel is stored as a waveform, any other
// analog channel as plain analog. Digital data has one type whatever its source.
DataCollectionType CollectionTypeOf(const ChannelIdentity& identity)
{
    const bool analog = DataSourceChannelType(identity) == DataSourceType::Analog;
    if (std::holds_alternative<ScopeChannel>(identity)) {
        return analog ? DataCollectionType::Waveform : DataCollectionType::Digital;
    }
    return analog ? DataCollectionType::Analog : DataCollectionType::Digital;
}

std::optional<MsoPodConstants> PodConstants(const MsoCaptureSourceMetadata& metadata,
                                            const MsoDeviceConstantsLookup& lookup)
{
    // The lookup may be an empty function object, and calling that would throw, so it is tested
    // along with the metadata. Callers take an empty result to mean that the pod's rates are
    // unknown.
    if (!metadata.mDeviceMetadata || !lookup) {
        return std::nullopt;
    }
    return lookup(static_cast<uint32_t>(metadata.mDeviceMetadata->mPodPartNumber));
}

// The rate the oscilloscope's waveforms were recorded at: the pod's analog
// rate over the downsample ratio; 0 when either is unknown.
double RecordedAnalogRate(const MsoCaptureSourceMetadata& metadata, const std::optional<MsoPodConstants>& pod)
{
    const uint32_t ratio = metadata.mOscilloscopeConfiguration.mAnalogSamplingConfiguration.mDownsampleRatio;
    // A pod rate of 1,000,000 with a ratio of 4 gives 250,000. The test for 0 guards the division.
    return pod && ratio != 0 ? pod->mAnalogSampleRate / ratio : 0.0;
}

// The position of `id` among the digital sources; 0 when it is not one.
int32_t DigitalIndexOf(std::span<const DataSourceDescription> sources, const DataId& id)
{
    int32_t index = 0;
    for (const DataSourceDescription& source : sources) {
        // Sources of other types do not advance the index: in the order analog, digital, digital,
        // the last one has position 1.
        if (source.mType != DataSourceType::Digital) {
            continue;
        }
        if (source.mDataId == id) {
            return index;
        }
        ++index;
    }
    return 0;
}

// Translates the trigger into the saved form, in which channels are numbers instead of data ids.
// The trigger's own channel and the linked ones are both counted among the digital sources only,
// so their numbers can be compared.
DigitalTriggerDescription DescribeKavroTrigger(const DigitalTriggerConfiguration& trigger,
                                               std::span<const DataSourceDescription> sources)
{
    DigitalTriggerDescription description;
    description.mChannelIndex = DigitalIndexOf(sources, trigger.mChannelSource);
    std::visit(Overloaded{
                   [&](const DigitalTriggerType_Edge& edge) {
                       description.mEventType =
                           edge.mEdgeType == DigitalTriggerType_Edge::DigitalEdgeType::Falling ? "Falling" : "Rising";
                   },
                   [&](const DigitalTriggerType_Pulse& pulse) {
                       description.mEventType = pulse.mPulseType == DigitalTriggerType_Pulse::DigitalPulseType::NegativePulse
                                                    ? "NegativePulse"
                                                    : "PositivePulse";
                       description.mMinimumPulseSeconds = pulse.mMinPulseWidthSeconds;
                       description.mMaximumPulseSeconds = pulse.mMaxPulseWidthSeconds;
                   },
               },
               trigger.mType);
    for (const DigitalTriggerChannelCondition& condition : trigger.mChannelConditions) {
        description.mLinkedChannels.push_back(
            LinkedChannelState{DigitalIndexOf(sources, condition.mDataId), condition.mRequiredState});
    }
    return description;
}

// Puts the trigger into words, a marker and a channel, because DescribeLiveCaptureMode saves this
// mode as a free run, which has no trigger fields. The mode's mDigitalTrigger must be set, as it
// is dereferenced without a test.
void DescribeMsoDigitalTrigger(const LiveCaptureFacts& facts, const MsoTriggerCaptureMode& mode,
                               SavedLiveCaptureMode& saved)
{
    const DigitalTriggerConfiguration& trigger = *mode.mDigitalTrigger;
    for (const VnlChannel& channel : facts.mChannels) {
        // Only channels chosen for saving are searched. If the trigger's channel is not among
        // them, mTriggerChannel stays unset and the notes say "unknown channel".
        if (channel.mDataId && *channel.mDataId == trigger.mChannelSource.mValue) {
            saved.mTriggerChannel = channel.mIdentity;
        }
    }
    const std::string wording = std::visit(
        Overloaded{
            [](const DigitalTriggerType_Edge& edge) {
                return std::string(edge.mEdgeType == DigitalTriggerType_Edge::DigitalEdgeType::Falling ? "falling edge"
                                                                                                      : "rising edge");
            },
            [](const DigitalTriggerType_Pulse& pulse) {
                return fmt::format("{} pulse of {:g} to {:g} s",
                                   pulse.mPulseType == DigitalTriggerType_Pulse::DigitalPulseType::NegativePulse
                                       ? "negative"
                                       : "positive",
                                   pulse.mMinPulseWidthSeconds.value_or(0.0), pulse.mMaxPulseWidthSeconds.value_or(0.0));
            },
        },
        trigger.mType);
    const std::string channel =
        saved.mTriggerChannel ? DataSourceIdString(*saved.mTriggerChannel) : std::string("unknown channel");
    std::string outcome = "The capture was stopped before the trigger was found.";
    // A trigger time exists only if the trigger was found. The marker and the notes use the same
    // time, so they agree.
    if (facts.mTriggerSeconds) {
        outcome = fmt::format("The trigger was found {:g} s into the capture and is marked.", *facts.mTriggerSeconds);
        saved.mMarkers.push_back(CaptureMarker{*facts.mTriggerSeconds, "0", "Digital Trigger", true});
    }
    saved.mNotes = fmt::format(
        "Recorded through the automation API in digital trigger mode: {} on {}, keeping {:g} s before and {:g} s "
        "after the trigger. {}",
        wording, channel, mode.mPreTriggerSeconds, mode.mPostTriggerSeconds, outcome);
}

// Relies on the converted device settings for the voltage range, so ConvertMsoSourceMetadata has
// to run first. Whatever cannot be worked out keeps its default in the description.
ScopeTriggerDescription DescribeMsoAnalogTrigger(const LiveCaptureFacts& facts)
{
    ScopeTriggerDescription description;
    const auto* metadata = std::get_if<MsoCaptureSourceMetadata>(&facts.mSourceMetadata);
    if (metadata == nullptr) {
        return description;
    }
    const TriggerConfiguration& trigger = metadata->mOscilloscopeConfiguration.mTriggerConfiguration;
    description.mThreshold = trigger.mThreshold;
    // The trigger names its channel by position in the scope's channel list, so the position is
    // checked against the list's size before it is used.
    if (facts.mMsoSettings != nullptr && facts.mMsoSettings->mScope &&
        trigger.mChannelSource < facts.mMsoSettings->mScope->mChannels.size()) {
        const double range = facts.mMsoSettings->mScope->mChannels[trigger.mChannelSource].mFixedVoltageRange;
        if (range > 0.0) {
            // The result is a share of the full range: a hysteresis of 0.1 V on a range of 10 V
            // gives 0.01.
            description.mHysteresisPercentage = trigger.mHysteresis / range;
        }
    }
    const auto pod = PodConstants(*metadata, facts.mLookup);
    // The hold-off counts samples of the pod's own rate, the pulse widths
    // samples of the recorded rate (the request converted them at it).
    if (pod && pod->mAnalogSampleRate > 0.0) {
        // With a pod rate of 1,000,000, a hold-off of 5,000 samples is 0.005 s, whatever the
        // downsample ratio.
        description.mHoldOffSeconds = static_cast<double>(trigger.mTriggerHoldoffSamples) / pod->mAnalogSampleRate;
    }
    DescribeScopeTrigger(trigger.mType, RecordedAnalogRate(*metadata, pod), description);
    return description;
}

// The begin and end of a collection's recorded data, when it holds any.
std::optional<Graph::GraphInterval> RecordedInterval(const DataCollectionManagerState& state, const std::string& id)
{
    const auto found = state.mDataIntervals.find(DataId(id));
    // An interval that is empty or reversed counts as no data, just like a missing one.
    if (found == state.mDataIntervals.end() ||
        !(found->second.mGraphInterval.mBegin < found->second.mGraphInterval.mEnd)) {
        return std::nullopt;
    }
    return found->second.mGraphInterval;
}

std::optional<double> SampleRateOf(const DataCollectionManagerState& state, const DataId& id)
{
    // The result is empty in two cases: the collection has no interval entry, or its entry carries
    // no rate.
    const auto found = state.mDataIntervals.find(id);
    return found == state.mDataIntervals.end() ? std::nullopt : found->second.mSampleRateHz;
}

// Does the work of BuildSavePlan and may throw. The order matters: refusals come first, then the
// choice of channels, then the metadata that depends on that choice, and the serialization starts
// last, so that an error on the way leaves no write running.
Result<SavePlan, CaptureError> BuildSavePlanOrThrow(App::Context& context, SessionId sessionId,
                                                    const std::filesystem::path& directory,
                                                    const MsoDeviceConstantsLookup& lookup)
{
    Session* session = context.FindSession(sessionId);
    if (session == nullptr) {
        return MakeUnknownCaptureIdError(sessionId);
    }
    if (session->IsCapturing()) {
        return SaveError("The capture is still running. Stop it before saving.");
    }
    SavePlan plan;
    plan.mDataCollections = session->ShareDataCollections();
    plan.mAnalyzerSystem = session->ShareAnalyzerSystem();
    plan.mHlaSystem = session->ShareHlaSystem();
    const std::string alreadySaving = "A save of this capture is already in progress.";
    const DataCollectionManagerState state = plan.mDataCollections->GetState();
    // Only a running save blocks a new one; an earlier save that completed or failed does not.
    if (state.mSerialization && state.mSerialization->mState == SerializationState::Running) {
        return SaveError(alreadySaving);
    }

    const std::span<const DataId> enabled = session->EnabledDataIds();
    const auto isEnabled = [&](const DataId& id) { return std::find(enabled.begin(), enabled.end(), id) != enabled.end(); };
    VnlCaptureContents& contents = plan.mContents;
    std::vector<SerializationTarget> targets;
    // Adds a channel to the package contents and to the serialization targets in one step. Both
    // must name the same file, since the package later reads what the collection writes there.
    const auto saveChannel = [&](const DataId& id, const ChannelIdentity& identity) {
        const std::filesystem::path file = directory / ChannelDataFileName(identity);
        contents.mChannels.push_back(VnlChannel{identity, id.mValue, file});
        targets.push_back(SerializationTarget{id, CollectionTypeOf(identity), file.string()});
    };

    // A session with a capture system recorded its data from a device; one without it is treated
    // below as loaded from a file.
    const bool live = session->GetCaptureSystem() != nullptr;
    const SourceMetadata& sourceMetadata = session->GetSourceMetadata();
    const auto* msoMetadata = std::get_if<MsoCaptureSourceMetadata>(&sourceMetadata);
    const std::span<const DataSourceDescription> sources = session->DataSources();
    std::vector<int32_t> omittedScopeChannels;
    if (live && msoMetadata != nullptr) {
        const std::vector<ChannelIdentity> identities = MsoChannelIdentities(*msoMetadata);
        // The two lists are matched by position in the loop below, so lists of different length
        // could pair a channel with another one's data or run past the end.
        if (identities.size() != sources.size()) {
            return SaveError("The recording configuration disagrees with the session's data sources.");
        }
        for (size_t i = 0; i < sources.size(); ++i) {
            if (!isEnabled(sources[i].mDataId)) {
                continue;
            }
            // Digital channels are saved even when nothing was recorded on them. A scope's analog
            // channel without data is left out and remembered, so that the settings can be
            // adjusted to match.
            if (DataSourceChannelType(identities[i]) == DataSourceType::Digital ||
                RecordedInterval(state, sources[i].mDataId.mValue)) {
                saveChannel(sources[i].mDataId, identities[i]);
            } else if (const auto* scope = std::get_if<ScopeChannel>(&identities[i])) {
                omittedScopeChannels.push_back(scope->mIndex);
            }
        }
    } else if (live) {
        int32_t counters[2] = {0, 0};
        for (const DataSourceDescription& source : sources) {
            const bool digital = source.mType == DataSourceType::Digital;
            // Digital and analog sources are numbered separately, and the number is taken before
            // the enabled test. If the first digital source is disabled, the second is still saved
            // as digital 1.
            const int32_t index = counters[digital ? 0 : 1]++;
            if (isEnabled(source.mDataId)) {
                saveChannel(source.mDataId, LegacyChannel{source.mType, index});
            }
        }
    } else {
        // Every channel that was loaded is saved again; the enabled list is not consulted here.
        for (const auto& [id, identity] : session->LoadedChannelIdentities()) {
            saveChannel(id, identity);
        }
    }
    // This test has to come before the trigger store is added, as the list could not be empty
    // after that.
    if (targets.empty()) {
        return SaveError("The session has no capture to save.");
    }
    contents.mTriggerStoreFile = directory / "trigger-store.bin";
    targets.push_back(SerializationTarget{DataId(std::string()), DataCollectionType::Trigger,
                                          contents.mTriggerStoreFile.string()});

    // This is a reference into the plan, so what is filled in below needs no copying back.
    VnlCaptureMetadata& metadata = contents.mMetadata;
    if (live) {
        const DeviceId deviceId = session->CaptureDeviceId();
        metadata.mDeviceId = fmt::format("{}", deviceId.mDeviceId);
        metadata.mDeviceType = deviceId.mDeviceType;
        metadata.mCaptureStartTime = session->CaptureStartTime();
        if (msoMetadata != nullptr) {
            MsoDeviceSettings settings = ConvertMsoSourceMetadata(*msoMetadata, lookup);
            if (settings.mScope) {
                // A channel whose analog data was left out is marked as not recording analog, so
                // that the settings do not promise a file the package lacks. Its digital setting
                // is untouched.
                for (int32_t channel : omittedScopeChannels) {
                    if (channel >= 0 && static_cast<size_t>(channel) < settings.mScope->mChannels.size()) {
                        settings.mScope->mChannels[static_cast<size_t>(channel)].mAnalogEnabled = false;
                    }
                }
            }
            metadata.mDevice = std::move(settings);
            contents.mUsesMsoChannelSettings = true;
        } else {
            // std::get throws if the session has a third kind of source metadata; BuildSavePlan
            // turns that into an error result.
            const auto& kavro = std::get<KavroCaptureSourceMetadata>(sourceMetadata);
            LegacyDeviceSettings settings;
            settings.mDigitalThresholdVolts = kavro.mDigitalThresholdVolts;
            for (const KavroGlitchFilter& filter : kavro.mGlitchFilters) {
                settings.mGlitchFilters.push_back(
                    LegacyGlitchFilter{static_cast<int32_t>(filter.mChannelIndex), filter.mPulseWidthSeconds});
            }
            for (const auto& range : kavro.mFullScaleVoltageRanges) {
                settings.mFullScaleVoltageRanges.push_back(VoltageRange{range.mMinimumVolts, range.mMaximumVolts});
            }
            for (const DataSourceDescription& source : sources) {
                // The settings have one rate for each type, so among several sources of one type
                // the last one with a known rate decides.
                if (const auto rate = SampleRateOf(state, source.mDataId)) {
                    (source.mType == DataSourceType::Digital ? settings.mDigitalSampleRate : settings.mAnalogSampleRate) =
                        *rate;
                }
            }
            metadata.mDevice = std::move(settings);
        }
        const CaptureConfiguration& configuration = session->CurrentCaptureConfiguration();
        metadata.mBufferSizeBytes = configuration.mBufferSizeBytes;
        const std::optional<double> triggerSeconds = session->TriggerSeconds();
        // The device settings and the channel list must be complete by now: an analog scope
        // trigger reads its voltage range from the first, and a digital one looks up its channel
        // in the second. The settings pointer is null for a Kavro source.
        SavedLiveCaptureMode mode = DescribeLiveCaptureMode(
            LiveCaptureFacts{configuration, sourceMetadata, sources, contents.mChannels, triggerSeconds,
                             std::get_if<MsoDeviceSettings>(&metadata.mDevice), lookup});
        metadata.mCaptureMode = std::move(mode.mMode);
        metadata.mTriggerChannel = mode.mTriggerChannel;
        metadata.mCaptureNotes = std::move(mode.mNotes);
        contents.mMarkers = std::move(mode.mMarkers);
        // If the device is not in the list, mIsSimulation keeps its default.
        for (const DeviceListEntry& device : context.ListDevices()) {
            if (device.mDeviceId == deviceId) {
                metadata.mIsSimulation = device.mIsSimulation;
                break;
            }
        }
    } else {
        metadata = session->LoadedCaptureMetadata();
        contents.mMarkers = metadata.mMarkers;
        if (auto* settings = std::get_if<LegacyDeviceSettings>(&metadata.mDevice)) {
            for (const DataSourceDescription& source : sources) {
                const auto rate = SampleRateOf(state, source.mDataId);
                auto& target =
                    source.mType == DataSourceType::Digital ? settings->mDigitalSampleRate : settings->mAnalogSampleRate;
                // A rate stored in the loaded file wins over the one found in the data. Where none
                // was stored, the first source of that type with a known rate sets it, and later
                // ones leave it alone.
                if (rate && !target) {
                    target = *rate;
                }
            }
        }
    }

    contents.mDigitalTriggerSeconds = session->TriggerSeconds();
    const DataCollectionManagerState recorded = plan.mDataCollections->GetState();
    for (const VnlChannel& channel : contents.mChannels) {
        const auto interval = channel.mDataId ? RecordedInterval(recorded, *channel.mDataId) : std::nullopt;
        if (!interval) {
            continue;
        }
        // Times are made relative to the capture's start, so mCaptureStartTime must be set before
        // this loop. With a start of 1000, an interval from 1002.5 to 1010 becomes 2.5 to 10; a
        // second channel from 1001 to 1008 widens the range to 1 to 10.
        const double begin = interval->mBegin - metadata.mCaptureStartTime;
        const double end = interval->mEnd - metadata.mCaptureStartTime;
        if (!contents.mDataTimeRange) {
            contents.mDataTimeRange = std::make_pair(begin, end);
        } else {
            contents.mDataTimeRange->first = std::min(contents.mDataTimeRange->first, begin);
            contents.mDataTimeRange->second = std::max(contents.mDataTimeRange->second, end);
        }
    }

    // The check at the top can be out of date by now. A refusal here is therefore reported in the
    // same words as a save found running there.
    if (!plan.mDataCollections->StartSerialization(0, targets)) {
        return SaveError(alreadySaving);
    }
    return plan;
}

} // namespace

// The returned function turns a raw part number into the pod's sample rates. A number that is no
// known pod gives an empty result, and the rates derived from it then come out as 0.
MsoDeviceConstantsLookup GetMsoDeviceConstantsLookup()
{
    return [](uint32_t podPartNumber) -> std::optional<MsoPodConstants> {
        const std::optional<MsoPodPartNumber> pod = MsoPodPartNumberFromValue(podPartNumber);
        if (!pod) {
            return std::nullopt;
        }
        const MsoDeviceConstants constants = GetMsoDeviceConstants(*pod);
        return MsoPodConstants{constants.mAnalogSampleRate, constants.mLascSampleRateHz};
    };
}

// The sample rate must be the one that the trigger's pulse widths are counted at. Only fields that
// the trigger defines are written, so the caller's other values in the description survive.
void DescribeScopeTrigger(const TriggerType& trigger, double sampleRate, ScopeTriggerDescription& description)
{
    std::visit(Overloaded{
                   [&](const TriggerType_Edge& edge) { description.mEventType = ScopeEdgeType_impl::ToStdString(edge.mEdgeType); },
                   [&](const TriggerType_Pulse& pulse) {
                       description.mEventType = ScopePulseType_impl::ToStdString(pulse.mPulseType);
                       // Without a known rate the widths cannot be turned into seconds and stay
                       // unset; the event type has already been written.
                       if (!(sampleRate > 0.0)) {
                           return;
                       }
                       const auto seconds = [&](int64_t samples) { return static_cast<double>(samples) / sampleRate; };
                       // A minimum condition fills the lower bound only, a maximum condition the
                       // upper one only, and a combined condition both. The hold condition fills
                       // neither. At a rate of 1,000,000, a width of 50 samples becomes 0.00005 s.
                       std::visit(Overloaded{
                                      [&](const PulseTriggerCondition_Min& c) {
                                          description.mMinimumPulseSeconds = seconds(c.mMinPulseWidthSamples);
                                      },
                                      [&](const PulseTriggerCondition_Max& c) {
                                          description.mMaximumPulseSeconds = seconds(c.mMaxPulseWidthSamples);
                                      },
                                      [&](const PulseTriggerCondition_MinMax& c) {
                                          description.mMinimumPulseSeconds = seconds(c.mMinPulseWidthSamples);
                                          description.mMaximumPulseSeconds = seconds(c.mMaxPulseWidthSamples);
                                      },
                                      [](const PulseTriggerCondition_MinHold&) {},
                                  },
                                  pulse.mCondition);
                   },
               },
               trigger);
}

// The order of the result is a contract, since BuildSavePlanOrThrow pairs it by position with the
// session's data sources. Scope channels come first, digital before analog in each, then the probe
// lines. Channel 0 with both kinds and channel 1 with analog give 0 digital, 0 analog, 1 analog.
std::vector<ChannelIdentity> MsoChannelIdentities(const MsoCaptureSourceMetadata& metadata)
{
    std::vector<ChannelIdentity> identities;
    const auto& channels = metadata.mOscilloscopeConfiguration.mChannelConfigurations;
    for (size_t channel = 0; channel < channels.size(); ++channel) {
        const auto index = static_cast<int32_t>(channel);
        if (channels[channel].mDigitalSettings.mEnabled) {
            identities.push_back(ScopeChannel{index, DataSourceType::Digital});
        }
        if (channels[channel].mAnalogSettings.mEnabled) {
            identities.push_back(ScopeChannel{index, DataSourceType::Analog});
        }
    }
    for (const MsoCaptureSourceMetadata::Probe& probe : metadata.mProbes) {
        for (int32_t line = 0; line < 4; ++line) {
            if (probe.mConfiguration.mChannelConfigurations[static_cast<size_t>(line)].mEnable) {
                // The port number is kept as the metadata has it, while ConvertMsoSourceMetadata
                // lowers it by one for its port index.
                identities.push_back(DigitalProbeChannel{static_cast<int32_t>(probe.mPort), line});
            }
        }
    }
    return identities;
}

// Builds the saved device settings from the recording configuration alone. Without device metadata
// the serial and part number are not set, and without pod constants the rates are 0; neither is an
// error.
MsoDeviceSettings ConvertMsoSourceMetadata(const MsoCaptureSourceMetadata& metadata,
                                           const MsoDeviceConstantsLookup& lookup)
{
    MsoDeviceSettings settings;
    settings.mDeviceName = "Kavro MSO";
    if (metadata.mDeviceMetadata) {
        settings.mSerial = metadata.mDeviceMetadata->mSerial;
        settings.mPodPartNumber = static_cast<uint32_t>(metadata.mDeviceMetadata->mPodPartNumber);
    }
    const auto pod = PodConstants(metadata, lookup);
    const double rate = RecordedAnalogRate(metadata, pod);

    ScopeInstrumentSettings scope;
    scope.mPortIndex = 0;
    scope.mTriggerSampleRate = rate;
    scope.mTriggerSampleRatePriority = "sampleRate";
    scope.mContinuousSampleRate = rate;
    // Channels that are switched off are added too, so that a position in mChannels equals the
    // channel's number. DescribeMsoAnalogTrigger and the handling of omitted channels index the
    // list that way.
    for (const OscilloscopeChannelConfiguration& configuration :
         metadata.mOscilloscopeConfiguration.mChannelConfigurations) {
        const AnalogChannelConfiguration& analog = configuration.mAnalogSettings;
        const DigitalDerivedChannelConfiguration& digital = configuration.mDigitalSettings;
        ScopeChannelSettings channel;
        channel.mAnalogEnabled = analog.mEnabled;
        channel.mDigitalEnabled = digital.mEnabled;
        channel.mProbeAttenuationType = ProbeAttenuationType::BuiltIn;
        // The attenuation is saved as a ratio of input to output with the output fixed at 1, so an
        // attenuation of 10 is stored as 10 to 1.
        channel.mProbeInput = analog.mProbeAttenuation;
        channel.mProbeOutput = 1.0;
        channel.mScalingFactor = 1.0;
        channel.mCoupling = ScopeCoupling_impl::ToStdString(analog.mCoupling);
        channel.mBandwidthLimit = analog.mBandwidthLimit == VgaFilter::MHz_20;
        // The saved form wants a range and its centre instead of two limits: -2 V to 8 V becomes a
        // range of 10 V with an offset of 3 V. Other kinds of front-end configuration leave these
        // fields at their defaults.
        if (const auto* scale = std::get_if<AfeConfig_VoltageScale>(&analog.mAfeConfig)) {
            channel.mFixVoltageRange = true;
            channel.mFixedVoltageRange = scale->mMaxVoltageScale - scale->mMinVoltageScale;
            channel.mFixedOffsetVoltage = (scale->mMinVoltageScale + scale->mMaxVoltageScale) * 0.5;
        }
        channel.mUseGlitchFilter = digital.mMinimumPulseWidthSeconds > 0.0;
        channel.mGlitchFilterWidthSeconds = digital.mMinimumPulseWidthSeconds;
        channel.mInvert = digital.mInvert;
        channel.mThresholdSelection = "Custom";
        channel.mCustomHighVoltage = digital.mVinHigh;
        channel.mCustomLowVoltage = digital.mVinLow;
        scope.mChannels.push_back(std::move(channel));
    }
    settings.mScope = std::move(scope);

    settings.mSavedInstruments.push_back(SavedInstrument{MsoInstrumentType::Oscilloscope, 0});
    const double cableRate = pod ? pod->mSmartCableSampleRateHz : 0.0;
    for (const MsoCaptureSourceMetadata::Probe& probe : metadata.mProbes) {
        // The saved index starts at 0, so port 1 becomes 0 and port 2 becomes 1. Port 0 stays 0,
        // as subtracting from it would wrap round to a huge unsigned number.
        const uint32_t portIndex = probe.mPort > 0 ? probe.mPort - 1U : 0U;
        settings.mSavedInstruments.push_back(SavedInstrument{MsoInstrumentType::DigitalProbe, portIndex});
        SmartCableSettings saved;
        saved.mPortIndex = portIndex;
        saved.mThresholdOption = "Custom";
        saved.mCustomThreshold = probe.mConfiguration.mThresholdVoltage;
        for (const DigitalProbeChannelConfiguration& channel : probe.mConfiguration.mChannelConfigurations) {
            // Widths come in samples or in picoseconds and are saved in seconds: 10 samples at
            // 500,000,000 per second are 2e-8 s, and 5,000 ps are 5e-9 s. Whether the filter is on
            // depends on the count alone, so a width in samples still counts as set when the cable
            // rate is unknown, with 0 seconds.
            const auto [hasWidth, seconds] = std::visit(
                Overloaded{
                    [&](const PulseWidth_Samples& width) {
                        return std::make_pair(width.mSamples > 0, cableRate > 0.0 ? static_cast<double>(width.mSamples) / cableRate : 0.0);
                    },
                    [](const PulseWidth_Picoseconds& width) {
                        return std::make_pair(width.mPicoseconds > 0, static_cast<double>(width.mPicoseconds) * 1e-12);
                    },
                },
                channel.mMinimumPulseWidth);
            saved.mChannels.push_back(SmartCableChannelSettings{channel.mEnable, hasWidth, seconds, channel.mInvert});
        }
        saved.mDifferentialChannels.assign(4, DifferentialProbeChannelSettings{"Mv200", "Mv0"});
        settings.mSmartCables.push_back(std::move(saved));
    }
    return settings;
}

// Maps each way of capturing to its saved counterpart. The trigger channel, notes and markers are
// filled only for the MSO trigger modes; for the others they keep their defaults.
SavedLiveCaptureMode DescribeLiveCaptureMode(const LiveCaptureFacts& facts)
{
    SavedLiveCaptureMode saved;
    const double trim = facts.mConfiguration.mTrimDurationSeconds;
    std::visit(Overloaded{
                   [&](const ManualCaptureMode&) { saved.mMode = FreeRunCapture{trim}; },
                   [&](const TimedCaptureMode& mode) { saved.mMode = TimerCapture{mode.mDurationSeconds, trim}; },
                   [&](const DigitalTriggerCaptureMode& mode) {
                       // The second value is the time kept before the trigger. Here it is the
                       // configured trim duration, while the MSO trigger below has a pre-trigger
                       // time of its own.
                       saved.mMode = TriggerCapture{mode.mAfterTriggerSeconds, trim,
                                                    DescribeKavroTrigger(mode.mTrigger, facts.mDataSources)};
                   },
                   [&](const MsoTriggerCaptureMode& mode) {
                       if (mode.mDigitalTrigger) {
                           // The digital trigger is saved as a free run with the trim duration,
                           // and the description that follows records the trigger in the notes
                           // instead.
                           saved.mMode = FreeRunCapture{trim};
                           DescribeMsoDigitalTrigger(facts, mode, saved);
                           return;
                       }
                       saved.mMode = TriggerCapture{mode.mPostTriggerSeconds, mode.mPreTriggerSeconds,
                                                    DescribeMsoAnalogTrigger(facts)};
                       if (const auto* metadata = std::get_if<MsoCaptureSourceMetadata>(&facts.mSourceMetadata)) {
                           saved.mTriggerChannel = ScopeChannel{
                               metadata->mOscilloscopeConfiguration.mTriggerConfiguration.mChannelSource,
                               DataSourceType::Analog};
                       }
                   },
               },
               facts.mConfiguration.mCaptureMode);
    return saved;
}

// The directory has to stay in place after this returns, because a successful plan means that the
// collections have only begun to write their files there.
Result<SavePlan, CaptureError> BuildSavePlan(App::Context& context, SessionId sessionId,
                                             const std::filesystem::path& directory,
                                             const MsoDeviceConstantsLookup& lookup)
{
    // App-thread work hands back results only.
    try {
        return BuildSavePlanOrThrow(context, sessionId, directory, lookup);
    } catch (const std::exception& error) {
        return SaveError(fmt::format("The capture could not be prepared for saving: {}", error.what()));
    }
}

// Blocks the calling thread until the serialization ends. The verb is put into the error text as a
// past participle: "saved" gives "The capture's data could not be saved."
Result<void, CaptureError> WaitForSerialization(DataCollectionManager& dataCollections, std::string_view verb)
{
    while (true) {
        const DataCollectionManagerState state = dataCollections.GetState();
        // With no serialization there is no end state to wait for, so this is reported as a
        // failure instead of looping on.
        if (!state.mSerialization) {
            return SaveError(fmt::format("The capture's data could not be {}.", verb));
        }
        switch (state.mSerialization->mState) {
        case SerializationState::Complete:
            return {};
        case SerializationState::Error:
            return SaveError(
                fmt::format("The capture's data could not be {}: {}", verb, state.mSerialization->mErrorMessage));
        // Any state other than complete or failed counts as still working. The short sleep keeps
        // the loop from using a whole core, and the state is fetched anew on each round.
        default:
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

} // namespace Varnel::Automation
