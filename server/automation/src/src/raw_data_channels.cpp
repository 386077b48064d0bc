/*
 * Turns the channel selection of a raw export request into a list of capture sources with labels
 * and file names, or into an invalid-request error at the first entry that cannot be met.
 * ResolveRawDataExportChannels finds the session and picks a resolver by selection kind and, for
 * MSO, by whether the session has a capture system. The Kavro and live MSO resolvers find a source
 * by its position among sources of the same type, so they depend on the order of the source list;
 * the loaded MSO resolver finds it by id. Results follow selection order, and a repeated channel
 * keeps its first place.
 */
#include "raw_data_channels.h"

#include "automation_app/channel_identity.h"
#include "automation_app/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace Varnel::Automation {

namespace api = ::varnel::automation;

namespace {

// Both limits guard indexing into four-element bool arrays, so neither may exceed the array size.
constexpr std::size_t kScopeChannels = 4;
constexpr std::size_t kProbeChannels = 4;

ExportError InvalidRequest(std::string message)
{
    return ExportError{ExportError::kInvalidRequest, std::move(message)};
}

// Compares data ids alone, so two selections that lead to the same source count as duplicates
// whatever their labels.
bool Holds(const std::vector<RawDataExportChannel>& channels, const DataId& dataId)
{
    return std::any_of(channels.begin(), channels.end(),
                       [&](const RawDataExportChannel& channel) { return channel.mDataId == dataId; });
}

// Appends the `ordinal`-th source of `type`, named after `identity` or, without
// one, after the ordinal. Fails with `missing` when there is no such source.
std::optional<ExportError> AddChannel(std::vector<RawDataExportChannel>& channels,
                                      std::span<const DataSourceDescription> sources, DataSourceType type,
                                      uint64_t ordinal, std::string missing,
                                      const std::optional<ChannelIdentity>& identity)
{
    // Counts only sources of the requested type. With sources digital, analog, digital and ordinal
    // 1, the first digital compares 0, the analog is skipped, and the second digital compares 1
    // and is taken.
    uint64_t count = 0;
    for (const DataSourceDescription& source : sources) {
        if (source.mType != type) {
            continue;
        }
        if (count++ != ordinal) {
            continue;
        }
        // A channel selected twice is a success that adds nothing, so no two entries of the result
        // share a source.
        if (Holds(channels, source.mDataId)) {
            return std::nullopt;
        }
        RawDataExportChannel channel{source.mDataId, type, {}, {}};
        if (identity) {
            channel.mLabel = ChannelDisplayName(*identity);
            channel.mFileName = RawExportFileName(*identity);
        } else {
            // Without an identity the ordinal is the channel number, so digital ordinal 3 becomes
            // "Channel 3" in digital_3.bin. The type prefix keeps analog 3 from getting the same
            // file name.
            channel.mLabel = fmt::format("Channel {}", ordinal);
            channel.mFileName = fmt::format("{}_{}.bin", type == DataSourceType::Digital ? "digital" : "analog",
                                            ordinal);
        }
        channels.push_back(std::move(channel));
        return std::nullopt;
    }
    return InvalidRequest(std::move(missing));
}

// Number of recorded channels before position `below`, which is the rank of channel `below` among
// the recorded ones. For {true, false, true, true} and 3 the result is 2. `below` must not exceed
// 4, or the range runs past the array.
uint64_t CountRecorded(const std::array<bool, 4>& recorded, std::size_t below)
{
    return static_cast<uint64_t>(std::count(recorded.begin(), recorded.begin() + below, true));
}

} // namespace

RawDataExportChannels ResolveKavroExportChannels(std::span<const DataSourceDescription> sources,
                                                 DeviceType deviceType, const api::KavroChannels& selection)
{
    std::vector<RawDataExportChannel> channels;
    const bool any = selection.digital_channels_size() > 0 || selection.analog_channels_size() > 0;
    // Only a non-empty integer selection is refused for an MSO; an empty one passes and yields an
    // empty list.
    if (any && deviceType == DeviceType::Mso) {
        return InvalidRequest("Integer channel selections address Kavro devices. Use mso_channels for MSO captures.");
    }
    for (uint32_t index : selection.digital_channels()) {
        if (auto error = AddChannel(channels, sources, DataSourceType::Digital, index,
                                    fmt::format("The capture does not contain digital channel {}.", index),
                                    std::nullopt)) {
            return *error;
        }
    }
    for (uint32_t index : selection.analog_channels()) {
        if (auto error = AddChannel(channels, sources, DataSourceType::Analog, index,
                                    fmt::format("The capture does not contain analog channel {}.", index),
                                    std::nullopt)) {
            return *error;
        }
    }
    return channels;
}

// Source descriptions are matched by position here, so the ordinals must mirror the source order:
// analog sources by scope channel; digital sources by scope channel first, then probe by probe in
// mProbes order.
RawDataExportChannels ResolveMsoLiveExportChannels(std::span<const DataSourceDescription> sources,
                                                   const MsoRecordedChannels& recorded,
                                                   const api::MsoChannels& selection)
{
    std::vector<RawDataExportChannel> channels;
    for (const api::MsoChannel& entry : selection.channels()) {
        std::optional<ExportError> error;
        // A scope entry of any other type fails this test and goes on to the later branches
        // instead of being taken for digital.
        if (entry.has_scope_channel() && (entry.scope_channel().type() == api::SCOPE_CHANNEL_TYPE_ANALOG ||
                                          entry.scope_channel().type() == api::SCOPE_CHANNEL_TYPE_DIGITAL)) {
            const uint32_t index = entry.scope_channel().index();
            const bool analog = entry.scope_channel().type() == api::SCOPE_CHANNEL_TYPE_ANALOG;
            const std::array<bool, 4>& parts = analog ? recorded.mScopeAnalog : recorded.mScopeDigital;
            std::string missing = fmt::format("The capture does not contain scope {} channel {}.",
                                              analog ? "analog" : "digital", index);
            // The range test must come first, as it protects the array access. The recorded test
            // matters too: with {true, false, true, false}, unrecorded channel 1 would get ordinal
            // 1, which is the source of channel 2.
            if (index >= kScopeChannels || !parts[index]) {
                return InvalidRequest(std::move(missing));
            }
            const DataSourceType type = analog ? DataSourceType::Analog : DataSourceType::Digital;
            error = AddChannel(channels, sources, type, CountRecorded(parts, index), std::move(missing),
                               ScopeChannel{static_cast<int32_t>(index), type});
        } else if (entry.has_digital_probe_channel()) {
            // Widened to 64 bits so that adding 1 for the port number cannot wrap to 0 at the
            // largest port_index.
            const uint64_t portIndex = entry.digital_probe_channel().port_index();
            const uint32_t index = entry.digital_probe_channel().index();
            const auto found = std::find_if(recorded.mProbes.begin(), recorded.mProbes.end(),
                                            [portIndex](const MsoRecordedChannels::Probe& probe) {
                                                return uint64_t{probe.mPort} == portIndex + 1;
                                            });
            if (found == recorded.mProbes.end()) {
                return InvalidRequest(
                    fmt::format("The capture does not contain a digital probe on port_index {}.", portIndex));
            }
            std::string missing = fmt::format("The capture does not contain digital-probe channel {} on port_index {}.",
                                              index, portIndex);
            if (index >= kProbeChannels || !found->mChannels[index]) {
                return InvalidRequest(std::move(missing));
            }
            // Skips the digital sources ahead of this channel: recorded scope digitals, then
            // earlier probes, then lower channels of this probe. With 2 scope digitals, one
            // earlier probe with 4 channels and channel 2 of a fully recorded probe, the ordinal
            // is 2 + 4 + 2 = 8.
            uint64_t ordinal = CountRecorded(recorded.mScopeDigital, kScopeChannels);
            for (auto probe = recorded.mProbes.begin(); probe != found; ++probe) {
                ordinal += CountRecorded(probe->mChannels, kProbeChannels);
            }
            ordinal += CountRecorded(found->mChannels, index);
            error = AddChannel(channels, sources, DataSourceType::Digital, ordinal, std::move(missing),
                               DigitalProbeChannel{found->mPort, static_cast<int32_t>(index)});
        } else {
            return InvalidRequest("An MSO export channel requires a scope or digital-probe channel.");
        }
        if (error) {
            return *error;
        }
    }
    return channels;
}

// Needs no record of which channels were captured: each entry becomes an identity, and the source
// list itself tells whether that channel exists.
RawDataExportChannels ResolveMsoLoadedExportChannels(std::span<const DataSourceDescription> sources,
                                                     const api::MsoChannels& selection)
{
    // Identities hold int32 numbers, so anything larger is refused before the casts below.
    constexpr uint64_t kLargestIdentityNumber = std::numeric_limits<int32_t>::max();
    std::vector<RawDataExportChannel> channels;
    for (const api::MsoChannel& entry : selection.channels()) {
        ChannelIdentity identity;
        if (entry.has_scope_channel() && (entry.scope_channel().type() == api::SCOPE_CHANNEL_TYPE_ANALOG ||
                                          entry.scope_channel().type() == api::SCOPE_CHANNEL_TYPE_DIGITAL)) {
            const uint32_t index = entry.scope_channel().index();
            const bool analog = entry.scope_channel().type() == api::SCOPE_CHANNEL_TYPE_ANALOG;
            if (index > kLargestIdentityNumber) {
                // No identity can name it; say so without narrowing the number.
                return InvalidRequest(fmt::format("The capture does not contain channel scope-{}-{}.",
                                                  analog ? "analog" : "digital", index));
            }
            identity = ScopeChannel{static_cast<int32_t>(index),
                                    analog ? DataSourceType::Analog : DataSourceType::Digital};
        } else if (entry.has_digital_probe_channel()) {
            const uint64_t port = uint64_t{entry.digital_probe_channel().port_index()} + 1;
            const uint32_t index = entry.digital_probe_channel().index();
            // The port is checked after adding 1, so port_index 2147483646 still fits and
            // 2147483647 does not.
            if (port > kLargestIdentityNumber || index > kLargestIdentityNumber) {
                return InvalidRequest(fmt::format("The capture does not contain channel probe-{}-{}.", port, index));
            }
            identity = DigitalProbeChannel{static_cast<int32_t>(port), static_cast<int32_t>(index)};
        } else {
            return InvalidRequest("An MSO export channel is malformed.");
        }
        const DataSourceType type = DataSourceChannelType(identity);
        const std::string idText = DataSourceIdString(identity);
        // This prefix and the identity string must match the ids given to loaded sources exactly;
        // otherwise every selected channel is reported as absent.
        const DataId dataId("loaded-" + idText);
        // The type must agree as well as the id, so a source with the right id but another type
        // counts as absent.
        const bool present = std::any_of(sources.begin(), sources.end(), [&](const DataSourceDescription& source) {
            return source.mDataId == dataId && source.mType == type;
        });
        if (!present) {
            return InvalidRequest(fmt::format("The capture does not contain channel {}.", idText));
        }
        if (!Holds(channels, dataId)) {
            channels.push_back({dataId, type, ChannelDisplayName(identity), RawExportFileName(identity)});
        }
    }
    return channels;
}

// `kavro` wins if both selections are given. With neither, the result is an empty list, not an
// error, though an unknown capture id still fails first.
RawDataExportChannels ResolveRawDataExportChannels(App::Context& context, SessionId captureId,
                                                   const api::KavroChannels* kavro, const api::MsoChannels* mso)
{
    Session* session = context.FindSession(captureId);
    if (session == nullptr) {
        return InvalidRequest(fmt::format("Capture Id \"{}\" does not exist.", captureId));
    }
    const std::span<const DataSourceDescription> sources = session->DataSources();
    if (kavro != nullptr) {
        return ResolveKavroExportChannels(sources, session->CaptureDeviceId().mDeviceType, *kavro);
    }
    if (mso != nullptr) {
        // get_if gives null when the metadata holds another alternative, which is how a non-MSO
        // capture is recognised.
        const auto* metadata = std::get_if<MsoCaptureSourceMetadata>(&session->GetSourceMetadata());
        if (metadata == nullptr) {
            return InvalidRequest("MSO channels were selected for a non-MSO capture.");
        }
        // A session without a capture system is resolved by loaded ids; one that has it is
        // resolved by position from the recorded channels in its metadata.
        if (session->GetCaptureSystem() == nullptr) {
            return ResolveMsoLoadedExportChannels(sources, *mso);
        }
        return ResolveMsoLiveExportChannels(sources, MsoRecordedChannelsOf(*metadata), *mso);
    }
    return std::vector<RawDataExportChannel>{};
}

} // namespace Varnel::Automation
