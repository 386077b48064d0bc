/*
 * Converts the device, instrument, capture-mode and trigger settings of a capture to JSON objects
 * and back, one writer and one reader per section, so the key names on both sides have to stay in
 * step. Writers build each child value completely and then hand it to its parent, because
 * RapidJSON's AddMember and PushBack move the value and leave the source null. Readers are mostly
 * lenient: missing or mistyped members become defaults or are skipped, while an unknown instrument
 * or probe attenuation name stops the read through FailRead. The trigger kind has no key of its
 * own; it is derived from the event channel and the capture trigger type.
 */
#include "metadata_sections.h"

#include "automation_app/channel_identity.h"
#include "varnel_base/assertions.h"

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace Varnel::Automation::CaptureMetadata {

namespace {

// Merges several lambdas into one callable, so std::visit picks the lambda whose parameter matches
// the alternative held. The using declaration is needed because call operators inherited from
// different bases would otherwise be ambiguous.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets the compiler deduce the lambda types from a braced list; before C++20 an aggregate such as
// this one needs the guide written out.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// One row of the table that maps instrument types in both directions, so the name written and the
// name accepted cannot drift apart.
struct InstrumentTypeName {
    MsoInstrumentType mType;
    std::string_view mName;
};
// The names are compared exactly, including case: "scope" is lower case while the two probe names
// are not. Changing a name here makes packages that hold the old one fail to read.
constexpr InstrumentTypeName kInstrumentTypeNames[] = {
    {MsoInstrumentType::Oscilloscope, "scope"},
    {MsoInstrumentType::DigitalProbe, "DigitalProbe"},
    {MsoInstrumentType::DiffDigitalProbe, "DiffDigitalProbe"},
};

struct ProbeAttenuationName {
    ProbeAttenuationType mType;
    std::string_view mName;
};
// A new attenuation type needs a row here; without one, writing it throws and reading its name
// stops the read.
constexpr ProbeAttenuationName kProbeAttenuationNames[] = {
    {ProbeAttenuationType::BuiltIn, "BuiltIn"},
    {ProbeAttenuationType::Custom, "Custom"},
};

// Searches the table for the type. A type without a row throws std::runtime_error and not
// MetadataReadError, since this runs while writing, where no read is there to be stopped.
std::string_view InstrumentTypeToName(MsoInstrumentType type)
{
    for (const auto& entry : kInstrumentTypeNames) {
        if (entry.mType == type) {
            return entry.mName;
        }
    }
    throw std::runtime_error("No such string");
}

// The reverse lookup. An empty name, which is what the caller passes when "type" is missing,
// matches no row and so fails the read too. No return follows the loop because FailRead is
// declared noreturn.
MsoInstrumentType InstrumentTypeFromName(std::string_view name)
{
    for (const auto& entry : kInstrumentTypeNames) {
        if (entry.mName == name) {
            return entry.mType;
        }
    }
    FailRead("No such value");
}

std::string_view ProbeAttenuationToName(ProbeAttenuationType type)
{
    for (const auto& entry : kProbeAttenuationNames) {
        if (entry.mType == type) {
            return entry.mName;
        }
    }
    throw std::runtime_error("No such string");
}

// Fails the read for any name other than "BuiltIn" or "Custom", including the empty string that
// stands in for a missing "type".
ProbeAttenuationType ProbeAttenuationFromName(std::string_view name)
{
    for (const auto& entry : kProbeAttenuationNames) {
        if (entry.mName == name) {
            return entry.mType;
        }
    }
    FailRead("No such value");
}

// Returns a pointer into the contents, valid as long as they live and keep this device
// alternative, or null when the device variant holds another kind of settings.
const LegacyDeviceSettings* LegacySettingsOf(const VnlCaptureContents& contents)
{
    return std::get_if<LegacyDeviceSettings>(&contents.mMetadata.mDevice);
}

// Builds the channel object with the digital type fixed. Triggers, linked channels and glitch
// filters store a bare index, so the type has to be supplied here.
JsonValue KavroDigitalChannel(int32_t index, JsonAllocator& allocator)
{
    return ChannelJsonObject(LegacyChannel{DataSourceType::Digital, index}, allocator);
}

// Keeps "absent" apart from zero: a missing member or one that is not a number gives nullopt,
// where GetDoubleMember would need a default. Integers count as numbers and are converted, so 5
// reads as 5.0.
std::optional<double> NumberMember(const JsonValue* value, std::string_view name)
{
    const JsonValue* member = FindJsonMember(value, name);
    if (member == nullptr || !member->IsNumber()) {
        return std::nullopt;
    }
    return member->GetDouble();
}

// The leading decimal number of a threshold description ("3.3+ Volts").
std::optional<double> LeadingNumber(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would be mistaken for a failure here.
    errno = 0;
    const double value = std::strtod(begin, &end);
    // Three rejections: no number at the start (end did not move), a value out of double's range,
    // and the words "inf" or "nan", which strtod accepts. For "3.3+ Volts" parsing stops at the
    // plus sign and gives 3.3; "Volts" gives nullopt.
    if (end == begin || errno == ERANGE || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Drops the error text of a malformed channel and returns nullopt, as it does for a channel of
// another identity kind. Callers can thus skip one bad entry in a list and keep the rest of the
// section.
std::optional<LegacyChannel> ReadLegacyChannel(const JsonValue* value)
{
    if (value == nullptr) {
        return std::nullopt;
    }
    auto identity = ReadChannelObject(*value);
    if (!identity.HasValue()) {
        return std::nullopt;
    }
    if (const auto* legacy = std::get_if<LegacyChannel>(&identity.Value())) {
        return *legacy;
    }
    return std::nullopt;
}

uint32_t ReadPortIndex(const JsonValue* object)
{
    const JsonValue* member = FindJsonMember(object, "portIndex");
    // IsUint is false for negative numbers, fractions and values beyond 32 bits, so all of these
    // read as port 0, just like a missing member.
    return member != nullptr && member->IsUint() ? member->GetUint() : 0;
}

// Mirrors WriteScopeChannel key by key. A missing member takes the default given here, with one
// exception: a "probeAttenuation" object must carry a known type, or the whole read stops.
ScopeChannelSettings ReadScopeChannel(const JsonValue& value)
{
    ScopeChannelSettings channel;
    channel.mAnalogEnabled = GetBoolMember(&value, "analogEnabled", false);
    channel.mDigitalEnabled = GetBoolMember(&value, "digitalEnabled", false);
    const JsonValue* probe = FindJsonMember(&value, "probeAttenuation");
    // Without a probe object the three probe members keep the initial values of
    // ScopeChannelSettings, and no name lookup takes place that could fail the read.
    if (probe != nullptr && probe->IsObject()) {
        channel.mProbeAttenuationType = ProbeAttenuationFromName(GetStringMember(probe, "type", ""));
        // The defaults of 1.0 describe a one-to-one probe, so a package without these members gets
        // a neutral ratio instead of a zero that would wipe out the signal or end up as a divisor.
        channel.mProbeInput = GetDoubleMember(probe, "probeInput", 1.0);
        channel.mProbeOutput = GetDoubleMember(probe, "probeOutput", 1.0);
    }
    channel.mScalingFactor = GetDoubleMember(&value, "scalingFactor", 1.0);
    channel.mCoupling = GetStringMember(&value, "coupling", "");
    channel.mBandwidthLimit = GetBoolMember(&value, "bandwidthLimit", false);
    channel.mFixVoltageRange = GetBoolMember(&value, "fixVoltageRange", false);
    channel.mFixedOffsetVoltage = GetDoubleMember(&value, "fixedOffsetVoltage", 0.0);
    channel.mFixedVoltageRange = GetDoubleMember(&value, "fixedVoltageRange", 0.0);
    channel.mUseGlitchFilter = GetBoolMember(&value, "useGlitchFilter", false);
    channel.mGlitchFilterWidthSeconds = GetDoubleMember(&value, "glitchFilterWidthSec", 0.0);
    channel.mInvert = GetBoolMember(&value, "invert", false);
    channel.mThresholdSelection = GetStringMember(&value, "thresholdSelection", "");
    channel.mCustomHighVoltage = GetDoubleMember(&value, "customVHigh", 0.0);
    channel.mCustomLowVoltage = GetDoubleMember(&value, "customVLow", 0.0);
    return channel;
}

ScopeInstrumentSettings ReadScopeInstrument(const JsonValue& value)
{
    ScopeInstrumentSettings scope;
    scope.mPortIndex = ReadPortIndex(&value);
    const JsonValue* channels = FindJsonMember(&value, "channels");
    if (channels != nullptr && channels->IsArray()) {
        // No entry is skipped, so a channel's position in mChannels equals its position in the
        // JSON array.
        for (const JsonValue& channel : channels->GetArray()) {
            scope.mChannels.push_back(ReadScopeChannel(channel));
        }
    }
    scope.mTriggerSampleRate = GetDoubleMember(&value, "triggerSampleRate", 0.0);
    scope.mTriggerSampleRatePriority = GetStringMember(&value, "triggerSampleRatePriority", "");
    scope.mContinuousSampleRate = GetDoubleMember(&value, "continuousSampleRate", 0.0);
    return scope;
}

// Reads one cable with both of its probe setting groups. Both are read regardless of which probe
// is attached, because the writer stores both for every cable.
SmartCableSettings ReadSmartCable(const JsonValue& value)
{
    SmartCableSettings cable;
    cable.mPortIndex = ReadPortIndex(&value);
    const JsonValue* channels = FindJsonMember(&value, "channels");
    if (channels != nullptr && channels->IsArray()) {
        for (const JsonValue& channel : channels->GetArray()) {
            // The braces fill the members by position. Three of the four are booleans, so swapping
            // two of them would still compile and silently exchange settings.
            cable.mChannels.push_back(SmartCableChannelSettings{
                GetBoolMember(&channel, "enabled", false), GetBoolMember(&channel, "useGlitchFilter", false),
                GetDoubleMember(&channel, "glitchFilterWidthSec", 0.0), GetBoolMember(&channel, "invert", false)});
        }
    }
    const JsonValue* singleEnded = FindJsonMember(&value, "singleEndedDigitalProbeSettings");
    cable.mThresholdOption = GetStringMember(singleEnded, "thresholdOption", "");
    cable.mCustomThreshold = GetDoubleMember(singleEnded, "customThreshold", 0.0);
    // The differential settings sit one level deeper than the single-ended ones: an object whose
    // "channelSettings" member holds the array. WriteMsoSettings builds the same nesting.
    const JsonValue* differential = FindJsonPath(&value, {"differentialDigitalProbeSettings", "channelSettings"});
    if (differential != nullptr && differential->IsArray()) {
        for (const JsonValue& channel : differential->GetArray()) {
            cable.mDifferentialChannels.push_back(DifferentialProbeChannelSettings{
                GetStringMember(&channel, "hysteresis", ""), GetStringMember(&channel, "threshold", "")});
        }
    }
    return cable;
}

// Writes every member, defaults included, under the keys ReadScopeChannel looks up. Throws if the
// attenuation type has no row in the name table.
JsonValue WriteScopeChannel(const ScopeChannelSettings& channel, JsonAllocator& allocator)
{
    JsonValue object(rapidjson::kObjectType);
    object.AddMember("analogEnabled", channel.mAnalogEnabled, allocator);
    object.AddMember("digitalEnabled", channel.mDigitalEnabled, allocator);
    JsonValue probe(rapidjson::kObjectType);
    probe.AddMember("type", Text(ProbeAttenuationToName(channel.mProbeAttenuationType), allocator), allocator);
    probe.AddMember("probeInput", channel.mProbeInput, allocator);
    probe.AddMember("probeOutput", channel.mProbeOutput, allocator);
    // The probe object has to be complete at this point: AddMember moves it into the parent and
    // leaves the local value null.
    object.AddMember("probeAttenuation", probe, allocator);
    object.AddMember("scalingFactor", channel.mScalingFactor, allocator);
    object.AddMember("coupling", Text(channel.mCoupling, allocator), allocator);
    object.AddMember("bandwidthLimit", channel.mBandwidthLimit, allocator);
    object.AddMember("fixVoltageRange", channel.mFixVoltageRange, allocator);
    object.AddMember("fixedOffsetVoltage", channel.mFixedOffsetVoltage, allocator);
    object.AddMember("fixedVoltageRange", channel.mFixedVoltageRange, allocator);
    object.AddMember("useGlitchFilter", channel.mUseGlitchFilter, allocator);
    object.AddMember("glitchFilterWidthSec", channel.mGlitchFilterWidthSeconds, allocator);
    object.AddMember("invert", channel.mInvert, allocator);
    object.AddMember("thresholdSelection", Text(channel.mThresholdSelection, allocator), allocator);
    object.AddMember("customVHigh", channel.mCustomHighVoltage, allocator);
    object.AddMember("customVLow", channel.mCustomLowVoltage, allocator);
    return object;
}

// The channel "eventChannel" names, and whether it was written as a Kavro
// channel chosen without a digital trigger (its event type is then "Rising").
std::optional<JsonValue> ChooseEventChannel(const VnlCaptureContents& contents,
                                            const DigitalTriggerDescription* digitalTrigger, JsonAllocator& allocator)
{
    // A digital trigger decides the channel by its index alone; the index is not looked up among
    // the captured channels.
    if (digitalTrigger != nullptr) {
        return KavroDigitalChannel(digitalTrigger->mChannelIndex, allocator);
    }
    const ChannelIdentity* chosen = nullptr;
    const auto& triggerChannel = contents.mMetadata.mTriggerChannel;
    // The remembered trigger channel counts only if it is still among the channels of the capture.
    // Otherwise the search below picks a substitute.
    if (triggerChannel) {
        for (const VnlChannel& channel : contents.mChannels) {
            if (channel.mIdentity == *triggerChannel) {
                chosen = &channel.mIdentity;
                break;
            }
        }
    }
    // The substitute is the first digital channel for a Kavro capture and the first analog channel
    // for any other. The pointer refers to an element of contents.mChannels, which stays unchanged
    // while it is used.
    if (chosen == nullptr) {
        const bool kavro = IsKavroCapture(contents.mMetadata);
        const DataSourceType wanted = kavro ? DataSourceType::Digital : DataSourceType::Analog;
        for (const VnlChannel& channel : contents.mChannels) {
            if (DataSourceChannelType(channel.mIdentity) == wanted) {
                chosen = &channel.mIdentity;
                break;
            }
        }
        // An MSO capture without analog channels falls back to its first digital one. Kavro
        // captures need no second pass, since digital was already what the first pass looked for.
        if (chosen == nullptr && !kavro) {
            for (const VnlChannel& channel : contents.mChannels) {
                if (DataSourceChannelType(channel.mIdentity) == DataSourceType::Digital) {
                    chosen = &channel.mIdentity;
                    break;
                }
            }
        }
    }
    // Reached with no channels at all, or for a Kavro capture that recorded analog channels only.
    // The caller then leaves "eventChannel" out.
    if (chosen == nullptr) {
        return std::nullopt;
    }
    // A legacy identity is written as digital whatever its own type: if the remembered trigger
    // channel is analog 3, the result names digital 3. Other identities are written unchanged.
    if (const auto* legacy = std::get_if<LegacyChannel>(chosen)) {
        return KavroDigitalChannel(legacy->mIndex, allocator);
    }
    return ChannelJsonObject(*chosen, allocator);
}

} // namespace

// Describes the device from its type and the settings used for the capture. The capability lists
// are derived here and not stored in the metadata, and ReadLegacySettings does not read them back.
JsonValue WriteLegacyDevice(const VnlCaptureContents& contents, JsonAllocator& allocator)
{
    const VnlCaptureMetadata& metadata = contents.mMetadata;
    JsonValue device(rapidjson::kObjectType);
    device.AddMember("deviceId", Text(metadata.mDeviceId, allocator), allocator);
    device.AddMember("deviceType", Text(SavedDeviceTypeName(metadata.mDeviceType), allocator), allocator);
    // Unknown gets its display name here, so DeviceTypeToString is called for the other types
    // alone.
    const std::string_view name =
        metadata.mDeviceType == DeviceType::Unknown ? std::string_view("Unknown") : DeviceTypeToString(metadata.mDeviceType);
    device.AddMember("name", Text(name, allocator), allocator);
    device.AddMember("isSimulation", metadata.mIsSimulation, allocator);

    JsonValue capabilities(rapidjson::kObjectType);
    JsonValue channelCapabilities(rapidjson::kArrayType);
    // The pair holds the digital count first and the analog count second. Counts of 8 and 4 would
    // give twelve entries: digital 0 to 7, then analog 0 to 3. A type without known counts still
    // gets the member, as an empty array.
    if (const auto counts = ChannelCountsForDeviceType(metadata.mDeviceType)) {
        const auto addChannels = [&](DataSourceType type, uint32_t count) {
            for (uint32_t index = 0; index < count; ++index) {
                JsonValue entry(rapidjson::kObjectType);
                entry.AddMember("type", Text(DataSourceTypeName(type), allocator), allocator);
                entry.AddMember("index", index, allocator);
                entry.AddMember("capability", "Toggleable", allocator);
                channelCapabilities.PushBack(entry, allocator);
            }
        };
        addChannels(DataSourceType::Digital, counts->first);
        addChannels(DataSourceType::Analog, counts->second);
    }
    capabilities.AddMember("channelCapabilities", channelCapabilities, allocator);

    JsonValue sampleRateOptions(rapidjson::kArrayType);
    const LegacyDeviceSettings* settings = LegacySettingsOf(contents);
    // Lists one option, the rates the capture was made with. With neither rate known the array
    // stays empty, so no empty option object appears in it.
    if (settings != nullptr && (settings->mDigitalSampleRate || settings->mAnalogSampleRate)) {
        JsonValue option(rapidjson::kObjectType);
        if (settings->mDigitalSampleRate) {
            option.AddMember("digital", *settings->mDigitalSampleRate, allocator);
        }
        if (settings->mAnalogSampleRate) {
            option.AddMember("analog", *settings->mAnalogSampleRate, allocator);
        }
        sampleRateOptions.PushBack(option, allocator);
    }
    capabilities.AddMember("sampleRateOptions", sampleRateOptions, allocator);

    if (metadata.mDeviceType == DeviceType::KavroPro8 || metadata.mDeviceType == DeviceType::KavroPro16) {
        JsonValue thresholds(rapidjson::kArrayType);
        for (const char* description : {"1.2 Volts", "1.8 Volts", "3.3+ Volts"}) {
            JsonValue option(rapidjson::kObjectType);
            // StringRef stores the pointer without copying the text. That works because the
            // descriptions are string literals, which outlive the document; text from a local
            // string must not be passed this way.
            option.AddMember("description", rapidjson::StringRef(description), allocator);
            thresholds.PushBack(option, allocator);
        }
        capabilities.AddMember("digitalThresholdOptions", thresholds, allocator);
    }
    capabilities.AddMember("isPhysicalDevice", !metadata.mIsSimulation, allocator);
    device.AddMember("capabilities", capabilities, allocator);
    return device;
}

// Writes the part that ReadLegacySettings reads from "legacySettings"; the voltage ranges go into
// a section of their own through WriteLegacyDeviceCalibration. The contents must hold legacy
// device settings and legacy channels, as the two assertions state.
JsonValue WriteLegacySettings(const VnlCaptureContents& contents, JsonAllocator& allocator)
{
    const LegacyDeviceSettings* settings = LegacySettingsOf(contents);
    VARNEL_ASSERT(settings != nullptr, "legacySettings are written only for Kavro captures");

    JsonValue object(rapidjson::kObjectType);
    JsonValue enabledChannels(rapidjson::kArrayType);
    for (const VnlChannel& channel : contents.mChannels) {
        VARNEL_ASSERT(std::holds_alternative<LegacyChannel>(channel.mIdentity),
                      "The write path only records Kavro captures");
        const auto& legacy = std::get<LegacyChannel>(channel.mIdentity);
        JsonValue entry(rapidjson::kObjectType);
        entry.AddMember("type", Text(DataSourceTypeName(legacy.mType), allocator), allocator);
        entry.AddMember("index", static_cast<uint32_t>(legacy.mIndex), allocator);
        enabledChannels.PushBack(entry, allocator);
    }
    object.AddMember("enabledChannels", enabledChannels, allocator);

    JsonValue sampleRate(rapidjson::kObjectType);
    // An unset rate is left out and not written as 0, so ReadLegacySettings gets nullopt back for
    // it.
    if (settings->mDigitalSampleRate) {
        sampleRate.AddMember("digital", *settings->mDigitalSampleRate, allocator);
    }
    if (settings->mAnalogSampleRate) {
        sampleRate.AddMember("analog", *settings->mAnalogSampleRate, allocator);
    }
    object.AddMember("sampleRate", sampleRate, allocator);

    if (settings->mDigitalThresholdVolts) {
        const double threshold = *settings->mDigitalThresholdVolts;
        // The exact comparison works because parsing "3.3+ Volts" yields the same double as the
        // literal 3.3, so a threshold that was read in is written out with the same text. Other
        // values get one decimal: 1.8 becomes "1.8 Volts".
        const std::string description = threshold == 3.3 ? "3.3+ Volts" : fmt::format("{:.1f} Volts", threshold);
        JsonValue digitalThreshold(rapidjson::kObjectType);
        digitalThreshold.AddMember("description", Text(description, allocator), allocator);
        object.AddMember("digitalThreshold", digitalThreshold, allocator);
    }

    JsonValue glitchFilter(rapidjson::kObjectType);
    // The overall switch is derived from the list. It matters on reading, since ReadLegacySettings
    // ignores the channel list when this flag is false.
    glitchFilter.AddMember("enabled", !settings->mGlitchFilters.empty(), allocator);
    JsonValue channels(rapidjson::kArrayType);
    for (const LegacyGlitchFilter& filter : settings->mGlitchFilters) {
        JsonValue entry(rapidjson::kObjectType);
        entry.AddMember("channel", KavroDigitalChannel(filter.mChannelIndex, allocator), allocator);
        JsonValue width(rapidjson::kObjectType);
        // The settings list only filters that are in use, so each entry is marked enabled; an
        // entry marked false would be dropped on reading.
        width.AddMember("enabled", true, allocator);
        width.AddMember("widthSec", filter.mWidthSeconds, allocator);
        entry.AddMember("filter", width, allocator);
        channels.PushBack(entry, allocator);
    }
    glitchFilter.AddMember("channels", channels, allocator);
    object.AddMember("glitchFilter", glitchFilter, allocator);
    return object;
}

// Unlike WriteLegacySettings this may be called for any capture: a device without legacy settings
// gives the null value as well, instead of an assertion.
JsonValue WriteLegacyDeviceCalibration(const VnlCaptureContents& contents, JsonAllocator& allocator)
{
    const LegacyDeviceSettings* settings = LegacySettingsOf(contents);
    if (settings == nullptr || settings->mFullScaleVoltageRanges.empty()) {
        return JsonValue();
    }
    JsonValue ranges(rapidjson::kArrayType);
    for (const VoltageRange& range : settings->mFullScaleVoltageRanges) {
        JsonValue entry(rapidjson::kObjectType);
        entry.AddMember("minimumVoltage", range.mMinimumVoltage, allocator);
        entry.AddMember("maximumVoltage", range.mMaximumVoltage, allocator);
        ranges.PushBack(entry, allocator);
    }
    JsonValue calibration(rapidjson::kObjectType);
    calibration.AddMember("fullScaleVoltageRanges", ranges, allocator);
    return calibration;
}

// Requires MSO settings in the device variant. Throws if a saved instrument has a type without a
// row in the name table, so a package is not written with a name its reader would refuse.
JsonValue WriteMsoDevice(const VnlCaptureContents& contents, JsonAllocator& allocator)
{
    const auto* settings = std::get_if<MsoDeviceSettings>(&contents.mMetadata.mDevice);
    VARNEL_ASSERT(settings != nullptr, "msoDevice is written only for MSO captures");
    JsonValue device(rapidjson::kObjectType);
    device.AddMember("deviceId", Text(contents.mMetadata.mDeviceId, allocator), allocator);
    device.AddMember("isDemoDevice", contents.mMetadata.mIsSimulation, allocator);
    device.AddMember("deviceName", Text(settings->mDeviceName, allocator), allocator);
    JsonValue instruments(rapidjson::kArrayType);
    for (const SavedInstrument& instrument : settings->mSavedInstruments) {
        JsonValue entry(rapidjson::kObjectType);
        entry.AddMember("type", Text(InstrumentTypeToName(instrument.mType), allocator), allocator);
        entry.AddMember("portIndex", instrument.mPortIndex, allocator);
        instruments.PushBack(entry, allocator);
    }
    device.AddMember("savedInstruments", instruments, allocator);
    JsonValue info(rapidjson::kObjectType);
    info.AddMember("serial", Text(settings->mSerial, allocator), allocator);
    info.AddMember("podPartNumber", settings->mPodPartNumber, allocator);
    device.AddMember("deviceInfo", info, allocator);
    return device;
}

// Puts the optional scope first and the cables after it into one array, in which the "type" of
// each entry tells them apart. These type names are separate from kInstrumentTypeNames and must
// match the two strings ReadMsoDeviceAndSettings compares against.
JsonValue WriteMsoSettings(const MsoDeviceSettings& settings, JsonAllocator& allocator)
{
    JsonValue instruments(rapidjson::kArrayType);
    if (settings.mScope) {
        const ScopeInstrumentSettings& scope = *settings.mScope;
        JsonValue object(rapidjson::kObjectType);
        object.AddMember("type", "scope", allocator);
        object.AddMember("portIndex", scope.mPortIndex, allocator);
        JsonValue channels(rapidjson::kArrayType);
        for (const ScopeChannelSettings& channel : scope.mChannels) {
            channels.PushBack(WriteScopeChannel(channel, allocator), allocator);
        }
        object.AddMember("channels", channels, allocator);
        object.AddMember("triggerSampleRate", scope.mTriggerSampleRate, allocator);
        object.AddMember("triggerSampleRatePriority", Text(scope.mTriggerSampleRatePriority, allocator), allocator);
        object.AddMember("continuousSampleRate", scope.mContinuousSampleRate, allocator);
        instruments.PushBack(object, allocator);
    }
    for (const SmartCableSettings& cable : settings.mSmartCables) {
        JsonValue object(rapidjson::kObjectType);
        object.AddMember("type", "smartCable", allocator);
        object.AddMember("portIndex", cable.mPortIndex, allocator);
        JsonValue channels(rapidjson::kArrayType);
        for (const SmartCableChannelSettings& channel : cable.mChannels) {
            JsonValue entry(rapidjson::kObjectType);
            entry.AddMember("enabled", channel.mEnabled, allocator);
            entry.AddMember("useGlitchFilter", channel.mUseGlitchFilter, allocator);
            entry.AddMember("glitchFilterWidthSec", channel.mGlitchFilterWidthSeconds, allocator);
            entry.AddMember("invert", channel.mInvert, allocator);
            channels.PushBack(entry, allocator);
        }
        object.AddMember("channels", channels, allocator);
        JsonValue singleEnded(rapidjson::kObjectType);
        singleEnded.AddMember("thresholdOption", Text(cable.mThresholdOption, allocator), allocator);
        singleEnded.AddMember("customThreshold", cable.mCustomThreshold, allocator);
        object.AddMember("singleEndedDigitalProbeSettings", singleEnded, allocator);
        JsonValue differentialChannels(rapidjson::kArrayType);
        for (const DifferentialProbeChannelSettings& channel : cable.mDifferentialChannels) {
            JsonValue entry(rapidjson::kObjectType);
            entry.AddMember("hysteresis", Text(channel.mHysteresis, allocator), allocator);
            entry.AddMember("threshold", Text(channel.mThreshold, allocator), allocator);
            differentialChannels.PushBack(entry, allocator);
        }
        // Wraps the array in an object so that it lies at the path ReadSmartCable follows.
        JsonValue differential(rapidjson::kObjectType);
        differential.AddMember("channelSettings", differentialChannels, allocator);
        object.AddMember("differentialDigitalProbeSettings", differential, allocator);
        instruments.PushBack(object, allocator);
    }
    JsonValue object(rapidjson::kObjectType);
    object.AddMember("instruments", instruments, allocator);
    return object;
}

// Writes the settings of all modes whatever the mode of this capture, with zeros for those that do
// not apply. First the mode variant is flattened into local values, then the JSON is built from
// them.
JsonValue WriteCaptureSettings(const VnlCaptureContents& contents, JsonAllocator& allocator)
{
    const VnlCaptureMetadata& metadata = contents.mMetadata;
    double trim = 0.0;
    double stopAfter = 0.0;
    double postTrigger = 0.0;
    const char* mode = "FreeRun";
    const TriggerDescription* trigger = nullptr;
    // A mode added to the variant needs its own lambda here, as std::visit compiles only if every
    // alternative can be handled.
    std::visit(Overloaded{
                   [&](const FreeRunCapture& c) { trim = c.mTrimSeconds; },
                   [&](const TimerCapture& c) {
                       mode = "Timer";
                       trim = c.mTrimSeconds;
                       stopAfter = c.mStopAfterSeconds;
                   },
                   [&](const TriggerCapture& c) {
                       mode = "Trigger";
                       trim = c.mTrimSeconds;
                       postTrigger = c.mPostTriggerSeconds;
                       // Points into the metadata, not at a copy, so the pointer remains valid
                       // after the visit has ended.
                       trigger = &c.mTrigger;
                   },
               },
               metadata.mCaptureMode);
    // At most one of the two is non-null. For the other trigger kinds, and outside trigger mode,
    // both are null and the trigger section is filled with defaults.
    const auto* digital = trigger != nullptr ? std::get_if<DigitalTriggerDescription>(trigger) : nullptr;
    const auto* scope = trigger != nullptr ? std::get_if<ScopeTriggerDescription>(trigger) : nullptr;

    JsonValue settings(rapidjson::kObjectType);
    // Bytes are converted to units of 1048576. The cast comes before the division so that
    // fractions survive: 1572864 bytes give 1.5.
    settings.AddMember("bufferSizeMb", static_cast<double>(metadata.mBufferSizeBytes) / 1048576.0, allocator);
    settings.AddMember("captureMode", rapidjson::StringRef(mode), allocator);
    settings.AddMember("captureTriggerType", "Signal", allocator);
    JsonValue common(rapidjson::kObjectType);
    // The flag follows from the time, and ReadCaptureSettings ignores the time while the flag is
    // false. A trim of 0 is therefore read back as 0 through either member.
    common.AddMember("trimAfterCapture", trim > 0.0, allocator);
    common.AddMember("trimTimeSeconds", trim, allocator);
    settings.AddMember("commonCaptureSettings", common, allocator);
    JsonValue timer(rapidjson::kObjectType);
    timer.AddMember("stopAfterSeconds", stopAfter, allocator);
    settings.AddMember("timerModeSettings", timer, allocator);

    JsonValue triggerSettings(rapidjson::kObjectType);
    if (auto eventChannel = ChooseEventChannel(contents, digital, allocator)) {
        triggerSettings.AddMember("eventChannel", *eventChannel, allocator);
    }
    // The digital event type is written as it stands, even when empty; "Rising" is used only when
    // there is no digital trigger.
    triggerSettings.AddMember("digitalEventType", Text(digital != nullptr ? digital->mEventType : "Rising", allocator),
                              allocator);
    triggerSettings.AddMember("digitalLegacyPostTriggerBufferSeconds", postTrigger, allocator);
    JsonValue linked(rapidjson::kArrayType);
    // Linked channels belong to digital triggers. For all others the member is still written, as
    // an empty array.
    if (digital != nullptr) {
        for (const LinkedChannelState& channel : digital->mLinkedChannels) {
            JsonValue entry(rapidjson::kObjectType);
            entry.AddMember("channel", KavroDigitalChannel(channel.mChannelIndex, allocator), allocator);
            entry.AddMember("state", rapidjson::StringRef(channel.mHigh ? "High" : "Low"), allocator);
            linked.PushBack(entry, allocator);
        }
    }
    triggerSettings.AddMember("digitalLinkedChannels", linked, allocator);
    triggerSettings.AddMember("holdOffSeconds", scope != nullptr ? scope->mHoldOffSeconds : 0.0, allocator);
    triggerSettings.AddMember("mode", "Normal", allocator);
    std::optional<double> minimum;
    std::optional<double> maximum;
    // Both trigger kinds share the one "pulseDuration" object. A bound that is not set is written
    // as 0.0, which is why the reader consults the object for pulse events only.
    if (scope != nullptr) {
        minimum = scope->mMinimumPulseSeconds;
        maximum = scope->mMaximumPulseSeconds;
    } else if (digital != nullptr) {
        minimum = digital->mMinimumPulseSeconds;
        maximum = digital->mMaximumPulseSeconds;
    }
    JsonValue pulse(rapidjson::kObjectType);
    pulse.AddMember("min", minimum.value_or(0.0), allocator);
    pulse.AddMember("max", maximum.value_or(0.0), allocator);
    triggerSettings.AddMember("pulseDuration", pulse, allocator);
    // Here an empty event type is also replaced by "Rising", so the member never holds an empty
    // string.
    const std::string scopeEventType =
        scope != nullptr && !scope->mEventType.empty() ? scope->mEventType : std::string("Rising");
    triggerSettings.AddMember("scopeEventType", Text(scopeEventType, allocator), allocator);
    triggerSettings.AddMember("scopeHysteresisPercentage", scope != nullptr ? scope->mHysteresisPercentage : 0.0,
                              allocator);
    triggerSettings.AddMember("scopeThreshold", scope != nullptr ? scope->mThreshold : 0.0, allocator);
    settings.AddMember("triggerSettings", triggerSettings, allocator);
    return settings;
}

// Collects what it can and leaves unset whatever is missing or has the wrong type. An entry that
// lacks a required part is skipped, and the remaining entries are still read.
LegacyDeviceSettings ReadLegacySettings(const JsonValue* root)
{
    LegacyDeviceSettings settings;
    const JsonValue* legacy = FindJsonMember(root, "legacySettings");
    const JsonValue* sampleRate = FindJsonMember(legacy, "sampleRate");
    settings.mDigitalSampleRate = NumberMember(sampleRate, "digital");
    settings.mAnalogSampleRate = NumberMember(sampleRate, "analog");
    const JsonValue* description = FindJsonPath(legacy, {"digitalThreshold", "description"});
    if (description != nullptr && description->IsString()) {
        settings.mDigitalThresholdVolts =
            LeadingNumber(std::string(description->GetString(), description->GetStringLength()));
    }
    const JsonValue* glitchFilter = FindJsonMember(legacy, "glitchFilter");
    const JsonValue* channels = FindJsonMember(glitchFilter, "channels");
    // With the overall switch off or missing, the list is ignored, even if single entries are
    // marked enabled.
    if (GetBoolMember(glitchFilter, "enabled", false) && channels != nullptr && channels->IsArray()) {
        for (const JsonValue& item : channels->GetArray()) {
            const JsonValue* filter = FindJsonMember(&item, "filter");
            const std::optional<double> width = NumberMember(filter, "widthSec");
            const JsonValue* enabled = FindJsonMember(filter, "enabled");
            // An entry needs a width, but its "enabled" member may be missing: only an explicit
            // false switches it off. So a filter holding just a "widthSec" of 1e-7 is kept.
            if (!width || (enabled != nullptr && enabled->IsFalse())) {
                continue;
            }
            if (const auto channel = ReadLegacyChannel(FindJsonMember(&item, "channel"))) {
                settings.mGlitchFilters.push_back(LegacyGlitchFilter{channel->mIndex, *width});
            }
        }
    }
    // The calibration lies beside "legacySettings" under the root, not inside it, hence the lookup
    // from root.
    const JsonValue* ranges = FindJsonPath(root, {"legacyDeviceCalibration", "fullScaleVoltageRanges"});
    if (ranges != nullptr && ranges->IsArray()) {
        for (const JsonValue& item : ranges->GetArray()) {
            const auto minimum = NumberMember(&item, "minimumVoltage");
            const auto maximum = NumberMember(&item, "maximumVoltage");
            // A range needs both ends; one with a single usable number is dropped instead of being
            // completed with zero.
            if (minimum && maximum) {
                settings.mFullScaleVoltageRanges.push_back(VoltageRange{*minimum, *maximum});
            }
        }
    }
    return settings;
}

// Draws on two places: the device object passed in gives the identity and saved instruments, while
// the instrument settings come from "msoSettings" under the root.
MsoDeviceSettings ReadMsoDeviceAndSettings(const JsonValue* root, const JsonValue& device)
{
    MsoDeviceSettings settings;
    settings.mDeviceName = GetStringMember(&device, "deviceName", "");
    const JsonValue* info = FindJsonMember(&device, "deviceInfo");
    settings.mSerial = GetStringMember(info, "serial", "");
    const JsonValue* part = FindJsonMember(info, "podPartNumber");
    settings.mPodPartNumber = part != nullptr && part->IsUint() ? part->GetUint() : 0;
    const JsonValue* saved = FindJsonMember(&device, "savedInstruments");
    if (saved != nullptr && saved->IsArray()) {
        for (const JsonValue& item : saved->GetArray()) {
            // An unknown type here stops the whole read, in contrast to the settings loop below,
            // which passes over types it does not recognise.
            settings.mSavedInstruments.push_back(
                SavedInstrument{InstrumentTypeFromName(GetStringMember(&item, "type", "")), ReadPortIndex(&item)});
        }
    }
    const JsonValue* instruments = FindJsonPath(root, {"msoSettings", "instruments"});
    if (instruments != nullptr && instruments->IsArray()) {
        for (const JsonValue& item : instruments->GetArray()) {
            const std::string type = GetStringMember(&item, "type", "");
            if (type == "scope") {
                // There is room for one scope, so a later scope entry replaces an earlier one,
                // whereas cables are collected in array order.
                settings.mScope = ReadScopeInstrument(item);
            } else if (type == "smartCable") {
                settings.mSmartCables.push_back(ReadSmartCable(item));
            }
        }
    }
    return settings;
}

// Reads the trim first because all three modes carry it, then builds the alternative that the mode
// name selects. A missing or unrecognised mode name gives a free-run capture that keeps its trim.
CaptureModeSettings ReadCaptureSettings(const JsonValue* root)
{
    const JsonValue* settings = FindJsonMember(root, "captureSettings");
    if (settings == nullptr) {
        return FreeRunCapture{};
    }
    double trim = 0.0;
    const JsonValue* common = FindJsonMember(settings, "commonCaptureSettings");
    // The time counts only with the flag set: false together with a "trimTimeSeconds" of 5 gives a
    // trim of 0.
    if (GetBoolMember(common, "trimAfterCapture", false)) {
        trim = NumberMember(common, "trimTimeSeconds").value_or(0.0);
    }
    const std::string mode = GetStringMember(settings, "captureMode", "FreeRun");
    if (mode == "Timer") {
        // The stop time comes first and the trim second. Both are doubles, so the compiler would
        // not notice if they were swapped.
        return TimerCapture{GetDoubleMember(FindJsonMember(settings, "timerModeSettings"), "stopAfterSeconds", 0.0),
                            trim};
    }
    if (mode == "Trigger") {
        const JsonValue* triggerSettings = FindJsonMember(settings, "triggerSettings");
        const bool analyzer = GetStringMember(settings, "captureTriggerType", "") == "Analyzer";
        // Filled by position: post-trigger time, trim, then the trigger. The settings pointer may
        // be null here; ReadTriggerSettings handles that case.
        return TriggerCapture{GetDoubleMember(triggerSettings, "digitalLegacyPostTriggerBufferSeconds", 0.0), trim,
                              ReadTriggerSettings(triggerSettings, analyzer)};
    }
    return FreeRunCapture{trim};
}

// Works out the trigger kind in a fixed order. The analyzer flag wins over everything else; then
// missing settings give a default digital trigger; then the event channel decides. A non-legacy
// analog channel means a scope trigger, another non-legacy channel a digital probe trigger, and a
// legacy channel or none a digital trigger.
TriggerDescription ReadTriggerSettings(const JsonValue* triggerSettings, bool analyzerTrigger)
{
    if (analyzerTrigger) {
        return AnalyzerTriggerDescription{};
    }
    if (triggerSettings == nullptr || !triggerSettings->IsObject()) {
        return DigitalTriggerDescription{};
    }
    std::optional<ChannelIdentity> eventChannel;
    if (const JsonValue* value = FindJsonMember(triggerSettings, "eventChannel")) {
        // A channel that cannot be read is treated like a missing one, so the result is a digital
        // trigger with its initial channel index and not a failed read.
        auto read = ReadChannelObject(*value);
        if (read.HasValue()) {
            eventChannel = read.Value();
        }
    }
    // Takes the pulse bounds only if the event type contains "Pulse". The writer stores
    // "pulseDuration" for every trigger, so without this test a "Rising" trigger would come back
    // with bounds of 0.0 instead of none.
    const auto readPulse = [&](const std::string& eventType, std::optional<double>& minimum,
                               std::optional<double>& maximum) {
        if (eventType.find("Pulse") != std::string::npos) {
            const JsonValue* pulse = FindJsonMember(triggerSettings, "pulseDuration");
            minimum = NumberMember(pulse, "min");
            maximum = NumberMember(pulse, "max");
        }
    };
    if (eventChannel && !std::holds_alternative<LegacyChannel>(*eventChannel)) {
        if (DataSourceChannelType(*eventChannel) != DataSourceType::Analog) {
            return DigitalProbeTriggerDescription{};
        }
        ScopeTriggerDescription scope;
        scope.mEventType = GetStringMember(triggerSettings, "scopeEventType", "");
        scope.mThreshold = GetDoubleMember(triggerSettings, "scopeThreshold", 0.0);
        scope.mHysteresisPercentage = GetDoubleMember(triggerSettings, "scopeHysteresisPercentage", 0.0);
        scope.mHoldOffSeconds = GetDoubleMember(triggerSettings, "holdOffSeconds", 0.0);
        // Must follow the assignment of mEventType, which decides whether the bounds are read.
        readPulse(scope.mEventType, scope.mMinimumPulseSeconds, scope.mMaximumPulseSeconds);
        return scope;
    }
    DigitalTriggerDescription digital;
    if (eventChannel) {
        // The get cannot throw: every identity other than a legacy one has already returned above.
        digital.mChannelIndex = std::get<LegacyChannel>(*eventChannel).mIndex;
    }
    digital.mEventType = GetStringMember(triggerSettings, "digitalEventType", "");
    const JsonValue* linked = FindJsonMember(triggerSettings, "digitalLinkedChannels");
    if (linked != nullptr && linked->IsArray()) {
        for (const JsonValue& item : linked->GetArray()) {
            const JsonValue* state = FindJsonMember(&item, "state");
            // An entry without a text state is skipped, since neither level could be assumed for
            // it. Any text other than exactly "High" counts as low, "high" included.
            if (state == nullptr || !state->IsString()) {
                continue;
            }
            if (const auto channel = ReadLegacyChannel(FindJsonMember(&item, "channel"))) {
                digital.mLinkedChannels.push_back(
                    LinkedChannelState{channel->mIndex, std::string_view(state->GetString(), state->GetStringLength()) == "High"});
            }
        }
    }
    // Runs after mEventType is set, as for the scope trigger; for other than pulse events both
    // bounds keep their initial values.
    readPulse(digital.mEventType, digital.mMinimumPulseSeconds, digital.mMaximumPulseSeconds);
    return digital;
}

} // namespace Varnel::Automation::CaptureMetadata
