/*
 * Checks the device part of a Kavro capture request step by step and writes what passes into the
 * device settings. The steps build on each other: ApplyKavroChannels sets the enabled channels,
 * which decide the rate options SelectKavroSampleRate can choose from, and BuildGlitchFilters
 * converts pulse widths with the digital rate then in force. Each function returns at its first
 * failed check, so its results count only when it returned OK.
 */
#include "kavro_capture_checks.h"

#include "error_status.h"

#include "varnel_base/device_type.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace Varnel::Automation {

namespace api = ::varnel::automation;

namespace {

bool Contains(const google::protobuf::RepeatedField<uint32_t>& list, uint32_t value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Moves one side of a channel to the wanted state. `enable` is the side's
// Try... setter; `toggleable` whether the side may be switched off.
template <typename Enable>
grpc::Status SetSide(uint32_t index, bool wanted, EnableState current, bool toggleable, const char* kind,
                     Enable&& enable)
{
    // A side already in the wanted state is left alone, so a side that cannot be switched off
    // passes as long as the request names it.
    if (wanted == (current == EnableState::Enabled)) {
        return grpc::Status::OK;
    }
    // Only switching off is refused here. Whether a side may be switched on is left to the setter,
    // whose error text is passed on below.
    if (!wanted && !toggleable) {
        return InvalidRequestStatus(fmt::format("{} channel {} cannot be disabled on this device.", kind, index));
    }
    auto result = enable(wanted);
    if (!result.HasValue()) {
        return InvalidRequestStatus(fmt::format("{} channel {}: {}", kind, index, result.Error()));
    }
    return grpc::Status::OK;
}

} // namespace

grpc::Status CheckKavroDeviceType(const DeviceSettings& settings)
{
    switch (settings.GetDeviceType()) {
    case DeviceType::Kavro8:
    case DeviceType::KavroPro8:
    case DeviceType::KavroPro16: return grpc::Status::OK;
    default:
        return InvalidRequestStatus(
            fmt::format("Device type {} is not supported.", EnumToString(settings.GetDeviceType())));
    }
}

grpc::Status ApplyKavroChannels(DeviceSettings& settings, const api::KavroChannels& channels)
{
    const auto& digital = channels.digital_channels();
    const auto& analog = channels.analog_channels();
    if (digital.empty() && analog.empty()) {
        return InvalidRequestStatus("At least 1 digital or analog channel must be enabled.");
    }
    const uint32_t count = settings.ChannelCount();
    for (uint32_t d : digital) {
        // The range test comes first, so no configuration is looked up for an index the device
        // does not have. With 8 channels, index 7 is looked up and index 8 is refused.
        if (d >= count || !settings.ChannelConfigByIndex(d).GetCapabilities().IsDigitalCapable()) {
            return InvalidRequestStatus(fmt::format("Digital channel {} is not available on this device.", d));
        }
    }
    for (uint32_t a : analog) {
        if (a >= count || !settings.ChannelConfigByIndex(a).GetCapabilities().IsAnalogCapable()) {
            return InvalidRequestStatus(fmt::format("Analog channel {} is not available on this device.", a));
        }
    }
    // The USB 2.0 checks wait until both lists have passed the availability checks. The indexes
    // are therefore known to be in range, and a channel the device lacks is reported before a
    // restricted one.
    for (uint32_t d : digital) {
        if (settings.ChannelConfigByIndex(d).GetCapabilities().IsDigitalUsb2Restricted()) {
            return InvalidRequestStatus(fmt::format(
                "Digital channel {} is disabled due to USB 2.0 current restrictions. Reconnect your device over USB 3.0.",
                d));
        }
    }
    for (uint32_t a : analog) {
        if (settings.ChannelConfigByIndex(a).GetCapabilities().IsAnalogUsb2Restricted()) {
            return InvalidRequestStatus(fmt::format(
                "Analog channel {} is disabled due to USB 2.0 current restrictions. Reconnect your device over USB 3.0.",
                a));
        }
    }
    // Walks the device's channels rather than the request's lists, because channels the request
    // leaves out must be switched off too. A channel listed twice has no further effect. A refusal
    // in this loop leaves the channels already visited changed.
    for (uint32_t i = 0; i < count; ++i) {
        ChannelConfiguration& channel = settings.ChannelConfigByIndex(i);
        const ChannelCapabilities& caps = channel.GetCapabilities();
        if (caps.IsDigitalCapable()) {
            auto status = SetSide(i, Contains(digital, i), channel.GetDigitalState(),
                                  caps.GetDigitalAvailability() == ChannelAvailability::Toggleable, "Digital",
                                  [&](bool on) { return channel.TryEnableDigital(on); });
            if (!status.ok()) {
                return status;
            }
        }
        if (caps.IsAnalogCapable()) {
            auto status = SetSide(i, Contains(analog, i), channel.GetAnalogState(),
                                  caps.GetAnalogAvailability() == ChannelAvailability::Toggleable, "Analog",
                                  [&](bool on) { return channel.TryEnableAnalog(on); });
            if (!status.ok()) {
                return status;
            }
        }
    }
    return grpc::Status::OK;
}

// Which query applies depends on the performance interface type; a type without a case gives an
// empty list. The order of the options matters, since SelectKavroSampleRate takes the first match.
std::vector<SampleRateOption> GetAvailableSampleRateOptions(const DeviceSettings& settings)
{
    std::vector<SampleRateOption> options;
    switch (settings.GetPerformanceInterfaceType()) {
    case PerformanceInterfaceType::DigitalOnly: settings.GetDigitalOnlyPerforamnceOptions(options); break;
    case PerformanceInterfaceType::AnalogBasic: settings.GetAnalogBasicPerformanceOptions(options); break;
    case PerformanceInterfaceType::AnalogAdvanced: {
        // Without an enabled channel the options are not queried and the list stays empty.
        if (settings.EnabledDigitalChannelCount() == 0 && settings.EnabledAnalogChannelCount() == 0) {
            break;
        }
        std::vector<std::vector<SampleRateOption>> lists;
        settings.GetAnalogAdvancedPerformanceOptions(lists);
        // The advanced interface delivers a list of lists, joined here in order so that callers
        // see one flat list as with the other types.
        for (auto& list : lists) {
            options.insert(options.end(), list.begin(), list.end());
        }
        break;
    }
    }
    return options;
}

grpc::Status SelectKavroSampleRate(DeviceSettings& settings, const api::KavroDeviceConfiguration& config)
{
    const auto& channels = config.kavro_channels();
    const bool wantsDigital = !channels.digital_channels().empty();
    const bool wantsAnalog = !channels.analog_channels().empty();
    // With no channels requested there is no rate to match, and the settings keep the one they
    // have.
    if (!wantsDigital && !wantsAnalog) {
        return grpc::Status::OK;
    }
    const std::vector<SampleRateOption> options = GetAvailableSampleRateOptions(settings);
    for (const SampleRateOption& option : options) {
        // A rate is compared only if its channel type is requested. A request with digital
        // channels alone at 1000000 Hz matches any option with that digital rate, whatever its
        // analog rate and whatever analog rate the request carries.
        const bool digitalMatches = !wantsDigital || (option.HasDigitalSampleRate() &&
                                                      option.DigitalSampleRateHz() == config.digital_sample_rate());
        const bool analogMatches = !wantsAnalog || (option.HasAnalogSampleRate() &&
                                                    option.AnalogPhysicalSampleRateHz() == config.analog_sample_rate());
        if (digitalMatches && analogMatches) {
            auto selected = settings.TrySetPerformanceOption(option);
            if (!selected.HasValue()) {
                return InvalidRequestStatus(selected.Error());
            }
            return grpc::Status::OK;
        }
    }
    // The request is refused either way; this only chooses the wording, telling a rate left at 0
    // for a requested channel type from one that no option offers.
    const bool missingRate =
        (wantsDigital && config.digital_sample_rate() == 0) || (wantsAnalog && config.analog_sample_rate() == 0);
    std::string allowed;
    for (const SampleRateOption& option : options) {
        if (!allowed.empty()) {
            allowed += ", ";
        }
        // Doubled braces print as single ones, and a missing rate prints as 0: an option with only
        // a digital rate of 1000000 Hz reads "{ 1000000, 0 }".
        allowed += fmt::format("{{ {}, {} }}", option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0u,
                               option.HasAnalogSampleRate() ? option.AnalogPhysicalSampleRateHz() : 0u);
    }
    return InvalidRequestStatus(fmt::format(
        "{}. Allowed sample rates with channel configuration, as {{ digital hz, analog hz }}: {}.",
        missingRate ? "A sample rate is required for every enabled channel type" : "Invalid supplied sample rate",
        allowed));
}

grpc::Status SelectDigitalThreshold(DeviceSettings& settings, std::optional<double>& ioVoltage,
                                    double thresholdVolts)
{
    // Cleared first, so that a refusal, or a device without threshold options, never leaves a
    // voltage from an earlier call in place.
    ioVoltage.reset();
    std::vector<std::string> names;
    settings.GetDigitalVoltageThresholdOptions(names);
    if (thresholdVolts == 0.0) {
        if (!names.empty()) {
            ioVoltage = VoltageOption(settings.GetDigitalVoltageThreshold()).GetKavroProIoVoltage();
        }
        return grpc::Status::OK;
    }
    // The comparison is exact on purpose of the three literals: a double 1.2 passes, while a float
    // 1.2 widened to double differs in its low digits and is refused.
    if (thresholdVolts != 1.2 && thresholdVolts != 1.8 && thresholdVolts != 3.3) {
        return InvalidRequestStatus(fmt::format(
            "Invalid digital threshold \"{}\", available options: 1.2, 1.8, and 3.3.", thresholdVolts));
    }
    // One decimal gives "1.2", "1.8" or "3.3", and the first option whose name contains that text
    // is chosen. The I/O voltage is then derived from the same name, which keeps the two in step.
    const std::string wanted = fmt::format("{:.1f}", thresholdVolts);
    for (const std::string& name : names) {
        if (name.find(wanted) != std::string::npos) {
            settings.SetDigitalVoltageThreshold(name);
            ioVoltage = VoltageOption(name).GetKavroProIoVoltage();
            return grpc::Status::OK;
        }
    }
    return InvalidRequestStatus(fmt::format(
        "Digital threshold \"{}\" requested, but the requested device does not support that threshold voltage.",
        thresholdVolts));
}

grpc::Status BuildGlitchFilters(const DeviceSettings& settings, const api::KavroDeviceConfiguration& config,
                                std::unordered_map<uint32_t, int64_t>& samplesByChannel)
{
    if (config.glitch_filters().empty()) {
        return grpc::Status::OK;
    }
    const SampleRateOption option = settings.GetSampleRateOption();
    // A rate of 0 stands for an option without a digital rate and is refused in the loop, after
    // the entry's channel and width checks.
    const double rate = option.HasDigitalSampleRate() ? static_cast<double>(option.DigitalSampleRateHz()) : 0.0;
    const auto& digital = config.kavro_channels().digital_channels();
    for (const api::GlitchFilterEntry& entry : config.glitch_filters()) {
        const uint32_t channel = entry.channel_index();
        if (!Contains(digital, channel)) {
            return InvalidRequestStatus(
                fmt::format("Glitch filter channel {} is not enabled as a digital channel.", channel));
        }
        const double width = entry.pulse_width_seconds();
        // Written as a negated comparison so that NaN is refused as well; isfinite then catches
        // infinity.
        if (!(width > 0.0) || !std::isfinite(width)) {
            return InvalidRequestStatus("Glitch filter pulse width must be greater than 0.");
        }
        if (rate == 0.0) {
            return InvalidRequestStatus("Glitch filters require a digital sample rate.");
        }
        // 2^63 itself does not fit an int64_t either.
        const double samples = rate * width;
        if (samples >= 9223372036854775808.0) {
            return InvalidRequestStatus("Glitch filter pulse width is too large.");
        }
        // Rounds to the nearest whole sample. At 1000000 Hz a width of 2.4 microseconds becomes 2
        // samples, while 0.4 microseconds becomes 0 and is refused below.
        const auto rounded = static_cast<int64_t>(std::round(samples));
        if (rounded < 1) {
            return InvalidRequestStatus("Glitch filter pulse width is too small for the selected sample rate.");
        }
        // emplace never overwrites, so a second entry for a channel is detected here and the first
        // width stays in the map.
        if (!samplesByChannel.emplace(channel, rounded).second) {
            return InvalidRequestStatus(fmt::format("Duplicate glitch filter for channel {}.", channel));
        }
    }
    return grpc::Status::OK;
}

// Counts from zero and skips other source types. For the sources analog, digital, digital, n = 1
// gives the third one's id; n = 2 finds none and gives no value.
std::optional<DataId> FindDigitalDataSource(std::span<const DataSourceDescription> sources, uint32_t n)
{
    uint32_t seen = 0;
    for (const DataSourceDescription& source : sources) {
        if (source.mType != DataSourceType::Digital) {
            continue;
        }
        if (seen == n) {
            return source.mDataId;
        }
        ++seen;
    }
    return std::nullopt;
}

} // namespace Varnel::Automation
