/*
 * Turns the settings of an analyzer request into the analyzer system's map and looks up a
 * session's analysis systems. Settings are walked in name order, and an MSO channel among them
 * passes through a resolver that checks it, turns it into a channel identity and then finds the
 * data id of its recorded signal. For a capture recorded here, that last step depends on order:
 * the channel's rank among the enabled digital channels must match the rank of its source among
 * the digital sources. Session access happens inside App::Run, and session pointers stay within
 * it; callers receive values or shared pointers.
 */
#include "analyzer_requests.h"

#include "automation_app/channel_identity.h"
#include "automation_app/session.h"
#include "varnel_base/utilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace Varnel::Automation {

namespace api = ::varnel::automation;

namespace {

// Scope channels and the lines of a probe port both come in fours, matching the arrays of
// MsoChannelLayout.
constexpr uint32_t kChannelsPerGroup = 4;
constexpr uint32_t kLastProbePortIndex = 4;  // API port indexes 0 to 4 are instrument ports 1 to 5

std::string NotInCapture(const std::string& channelText)
{
    return fmt::format("The capture does not contain channel {}.", channelText);
}

// Position of the channel among the digital channels of a recorded capture.
std::optional<size_t> DigitalPosition(const ChannelIdentity& identity, const MsoChannelLayout& layout)
{
    // Counts the digital scope channels with an index below `end`, which may be at most 4. With
    // channels 0 and 2 digital, an `end` of 2 gives 1 and an `end` of 4 gives 2.
    const auto scopeDigitalBelow = [&](size_t end) {
        return static_cast<size_t>(
            std::count(layout.mScopeChannelsDigital.begin(), layout.mScopeChannelsDigital.begin() + end, true));
    };
    if (const auto* scope = std::get_if<ScopeChannel>(&identity)) {
        const auto index = static_cast<size_t>(scope->mIndex);
        // A negative index becomes a huge size_t in the cast above, so this one comparison refuses
        // it before the array is read.
        if (index >= kChannelsPerGroup || !layout.mScopeChannelsDigital[index]) {
            return std::nullopt;
        }
        return scopeDigitalBelow(index);
    }
    const auto* probe = std::get_if<DigitalProbeChannel>(&identity);
    if (probe == nullptr) {
        return std::nullopt;
    }
    // Scope channels come before all probe lines in the order, so a probe's position starts after
    // every digital scope channel.
    size_t position = scopeDigitalBelow(kChannelsPerGroup);
    for (const MsoChannelLayout::ProbePort& port : layout.mPorts) {
        const auto enabledBelow = [&](size_t end) {
            return static_cast<size_t>(std::count(port.mEnabled.begin(), port.mEnabled.begin() + end, true));
        };
        if (port.mNumber != static_cast<uint8_t>(probe->mPortIndex)) {
            position += enabledBelow(kChannelsPerGroup);
            continue;
        }
        const auto index = static_cast<size_t>(probe->mIndex);
        if (index >= kChannelsPerGroup || !port.mEnabled[index]) {
            return std::nullopt;
        }
        return position + enabledBelow(index);
    }
    // No recorded port has the probe's number.
    return std::nullopt;
}

} // namespace

// Ports keep the order of the metadata because DigitalPosition counts through them in that order;
// sorting them would shift the positions.
MsoChannelLayout MsoChannelLayoutOf(const MsoCaptureSourceMetadata& metadata)
{
    MsoChannelLayout layout;
    const auto& channels = metadata.mOscilloscopeConfiguration.mChannelConfigurations;
    // Scope channels that the configuration does not list stay false, that is, not digital.
    for (size_t index = 0; index < layout.mScopeChannelsDigital.size() && index < channels.size(); ++index) {
        layout.mScopeChannelsDigital[index] = channels[index].mDigitalSettings.mEnabled;
    }
    for (const MsoCaptureSourceMetadata::Probe& probe : metadata.mProbes) {
        MsoChannelLayout::ProbePort port;
        port.mNumber = probe.mPort;
        for (size_t line = 0; line < port.mEnabled.size(); ++line) {
            port.mEnabled[line] = probe.mConfiguration.mChannelConfigurations[line].mEnable;
        }
        layout.mPorts.push_back(port);
    }
    return layout;
}

// Checks the request's form and ranges without looking at a capture; whether the channel was
// recorded is decided later by ResolveMsoChannelDataId.
Result<ChannelIdentity, std::string> MsoChannelIdentity(const ::varnel::automation::MsoChannel& channel)
{
    switch (channel.channel_case()) {
    case api::MsoChannel::kScopeChannel: {
        const api::ScopeChannel& scope = channel.scope_channel();
        DataSourceType type = DataSourceType::Digital;
        if (scope.type() == api::SCOPE_CHANNEL_TYPE_ANALOG) {
            type = DataSourceType::Analog;
        } else if (scope.type() != api::SCOPE_CHANNEL_TYPE_DIGITAL) {
            return std::string("The channel is malformed.");
        }
        // Tested before the index, so an analog channel is refused for its type even when its
        // index is out of range too.
        if (type == DataSourceType::Analog) {
            return std::string("Analyzer channels are digital; an analog scope channel cannot be analyzed.");
        }
        if (scope.index() >= kChannelsPerGroup) {
            return NotInCapture(fmt::format("scope-digital-{}", scope.index()));
        }
        return ChannelIdentity{ScopeChannel{static_cast<int32_t>(scope.index()), type}};
    }
    case api::MsoChannel::kDigitalProbeChannel: {
        const api::DigitalProbeChannel& probe = channel.digital_probe_channel();
        // The unsigned values are checked before they are narrowed to int32_t, so neither the
        // casts nor the + 1 below can overflow.
        if (probe.port_index() > kLastProbePortIndex || probe.index() >= kChannelsPerGroup) {
            return NotInCapture(fmt::format("probe-{}-{}", uint64_t{probe.port_index()} + 1, probe.index()));
        }
        return ChannelIdentity{
            DigitalProbeChannel{static_cast<int32_t>(probe.port_index() + 1), static_cast<int32_t>(probe.index())}};
    }
    default:
        return std::string("The channel is malformed.");
    }
}

// A loaded capture is searched by id and `layout` is not used; a capture recorded here is searched
// by position, and the ids of its sources play no part.
Result<DataId, std::string> ResolveMsoChannelDataId(const ChannelIdentity& identity, const MsoChannelLayout& layout,
                                                    std::span<const DataSourceDescription> sources, bool recordedHere)
{
    const std::string text = DataSourceIdString(identity);
    if (!recordedHere) {
        const DataId candidate("loaded-" + text);
        for (const DataSourceDescription& source : sources) {
            // The type must match as well as the id, so a source of another type is never
            // returned.
            if (source.mType == DataSourceType::Digital && source.mDataId == candidate) {
                return candidate;
            }
        }
        return NotInCapture(text);
    }
    const std::optional<size_t> position = DigitalPosition(identity, layout);
    if (position) {
        // Only digital sources are counted. For position 1 among the sources analog, digital,
        // analog, digital, the result is the fourth source.
        size_t seen = 0;
        for (const DataSourceDescription& source : sources) {
            if (source.mType != DataSourceType::Digital) {
                continue;
            }
            if (seen == *position) {
                return source.mDataId;
            }
            ++seen;
        }
    }
    // Reached when the channel was not enabled in the capture, or when there are fewer digital
    // sources than its position needs.
    return NotInCapture(text);
}

Result<DataId, std::string> ResolveMsoAnalyzerChannel(App& app, SessionId id,
                                                      const ::varnel::automation::MsoChannel& channel)
{
    // The whole lookup runs in one hop, so the metadata and the data sources it compares belong to
    // the same state of the session.
    return app.Run([&](App::Context& context) -> Result<DataId, std::string> {
        Session* session = context.FindSession(id);
        if (session == nullptr) {
            return fmt::format("Capture Id \"{}\" does not exist.", id);
        }
        const auto* mso = std::get_if<MsoCaptureSourceMetadata>(&session->GetSourceMetadata());
        if (mso == nullptr) {
            return std::string("MSO channel settings require an MSO capture.");
        }
        auto identity = MsoChannelIdentity(channel);
        if (!identity.HasValue()) {
            return identity.Error();
        }
        // A session with a capture system counts as recorded here; one without is treated as
        // loaded.
        return ResolveMsoChannelDataId(identity.Value(), MsoChannelLayoutOf(*mso), session->DataSources(),
                                       session->GetCaptureSystem() != nullptr);
    });
}

Result<AnalyzerSettingsMap, std::string> ToAnalyzerSettings(
    const google::protobuf::Map<std::string, ::varnel::automation::AnalyzerSettingValue>& settings,
    const MsoChannelResolver& resolveMsoChannel)
{
    // Byte-wise name order, so the setting reported first never depends on
    // the request map's order.
    std::vector<const std::string*> names;
    // The pointers refer to keys inside `settings`, which is not changed here, so they stay valid
    // and no name is copied.
    for (const auto& entry : settings) {
        names.push_back(&entry.first);
    }
    std::sort(names.begin(), names.end(), [](const std::string* left, const std::string* right) { return *left < *right; });

    AnalyzerSettingsMap converted;
    for (const std::string* name : names) {
        const api::AnalyzerSettingValue& value = settings.at(*name);
        switch (value.value_case()) {
        case api::AnalyzerSettingValue::kStringValue:
            converted.emplace(*name, value.string_value());
            break;
        case api::AnalyzerSettingValue::kInt64Value:
            converted.emplace(*name, int64_t{value.int64_value()});
            break;
        case api::AnalyzerSettingValue::kBoolValue:
            converted.emplace(*name, value.bool_value());
            break;
        case api::AnalyzerSettingValue::kDoubleValue:
            converted.emplace(*name, value.double_value());
            break;
        case api::AnalyzerSettingValue::kMsoChannelValue: {
            auto resolved = resolveMsoChannel(value.mso_channel_value());
            if (!resolved.HasValue()) {
                // The resolver's text follows the setting's name, so the client learns which
                // setting was refused. Returning here discards the entries converted so far.
                return fmt::format("Analyzer setting \"{}\": {}", Utilities::EchoedText(*name), resolved.Error());
            }
            // The channel is stored in its own wrapper type, which keeps a data id distinct from
            // an ordinary string setting.
            converted.emplace(*name, AnalyzerChannelSetting{resolved.Value().mValue});
            break;
        }
        // The setting is present in the map but none of its value fields was set.
        default:
            return fmt::format("Analyzer setting \"{}\" has no value.", Utilities::EchoedText(*name));
        }
    }
    return converted;
}

std::shared_ptr<AnalyzerSystem> SessionAnalyzers(App& app, SessionId id)
{
    // Ownership is taken inside the hop: the raw session pointer is used only there, while the
    // returned pointer may be used on the calling thread.
    return app.Run([id](App::Context& context) -> std::shared_ptr<AnalyzerSystem> {
        Session* session = context.FindSession(id);
        return session == nullptr ? nullptr : session->ShareAnalyzerSystem();
    });
}

std::shared_ptr<HlaSystem> SessionHlas(App& app, SessionId id)
{
    return app.Run([id](App::Context& context) -> std::shared_ptr<HlaSystem> {
        Session* session = context.FindSession(id);
        return session == nullptr ? nullptr : session->ShareHlaSystem();
    });
}

// Calling SessionAnalyzers and SessionHlas in turn would take two hops, between which the session
// could go away.
SessionAnalysis SessionAnalysisOf(App& app, SessionId id)
{
    return app.Run([id](App::Context& context) -> SessionAnalysis {
        Session* session = context.FindSession(id);
        return session == nullptr ? SessionAnalysis{}
                                  : SessionAnalysis{session->ShareAnalyzerSystem(), session->ShareHlaSystem()};
    });
}

} // namespace Varnel::Automation
