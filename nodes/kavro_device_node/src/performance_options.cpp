#include "kavro_device_node/performance_options.h"

#include "varnel_base/varnel_log.h"

#include <utility>

namespace Varnel::Graph::KavroDevice {

std::vector<SampleRateOption> GetPerformanceOptions(const DeviceSettings& settings)
{
    std::vector<SampleRateOption> options;
    switch (settings.GetPerformanceInterfaceType()) {
    case PerformanceInterfaceType::DigitalOnly:
        settings.GetDigitalOnlyPerforamnceOptions(options);
        break;
    case PerformanceInterfaceType::AnalogBasic:
        settings.GetAnalogBasicPerformanceOptions(options);
        break;
    case PerformanceInterfaceType::AnalogAdvanced: {
        std::vector<std::vector<SampleRateOption>> lists;
        settings.GetAnalogAdvancedPerformanceOptions(lists);
        for (auto& list : lists) {
            options.insert(options.end(), list.begin(), list.end());
        }
        break;
    }
    }
    return options;
}

void SetPerformanceOption(DeviceSettings& settings, const SampleRateOption& option)
{
    switch (settings.GetPerformanceInterfaceType()) {
    case PerformanceInterfaceType::DigitalOnly:
        settings.SetDigitalOnlyPerformanceOption(option);
        break;
    case PerformanceInterfaceType::AnalogBasic:
        settings.SetAnalogBasicPerformanceOption(option);
        break;
    case PerformanceInterfaceType::AnalogAdvanced:
        settings.SetAnalogAdvancedPerformanceOption(option);
        break;
    }
}

SampleRatePair MakeSampleRate(const SampleRateOption& option)
{
    SampleRatePair rate;
    if (option.HasDigitalSampleRate()) {
        rate.digital = static_cast<double>(option.DigitalSampleRateHz());
    }
    if (option.HasAnalogSampleRate()) {
        rate.analog = static_cast<double>(option.AnalogPhysicalSampleRateHz());
    }
    return rate;
}

ChannelCapability ToChannelCapability(int mode)
{
    switch (mode) {
    case 0:
        return ChannelCapability::AlwaysEnabled;
    case 3:
        return ChannelCapability::HardwareDisabled;
    default:
        return ChannelCapability::Toggleable;
    }
}

LedType ToLedType(int value)
{
    switch (value) {
    case 1:
        return LedType::Single;
    case 2:
        return LedType::RGB;
    default:
        return LedType::None;
    }
}

KavroDeviceError ToCaptureErrorCode(uint32_t errorType)
{
    switch (errorType) {
    case 0:
        return KavroDeviceError::NoError;
    case 1:
        return KavroDeviceError::ReadTimeout;
    case 2:
        return KavroDeviceError::ReadQueueError;
    case 4:
        return KavroDeviceError::StartCommandError;
    case 8:
        return KavroDeviceError::DeviceSetupFailure;
    case 16:
        return KavroDeviceError::OtherUsbError;
    default:
        return KavroDeviceError::MultipleErrors;
    }
}

KavroDeviceConfiguration::Capabilities BuildCapabilities(const DeviceSettings& settings, int ledValue)
{
    KavroDeviceConfiguration::Capabilities capabilities;
    capabilities.isPhysicalDevice = !settings.IsSimulation();

    const uint32_t channelCount = settings.ChannelCount();
    for (uint32_t i = 0; i < channelCount; ++i) {
        const ChannelCapabilities& channel = settings.ChannelConfigByIndex(i).GetCapabilities();
        const auto index = static_cast<int32_t>(i);
        capabilities.channelCapabilities.push_back(
            {ChannelType::Digital, index,
             ToChannelCapability(static_cast<int>(channel.GetDigitalAvailability()))});
        if (channel.IsAnalogCapable()) {
            capabilities.channelCapabilities.push_back(
                {ChannelType::Analog, index,
                 ToChannelCapability(static_cast<int>(channel.GetAnalogAvailability()))});
        }
    }

    const std::vector<SampleRateOption> options = GetPerformanceOptions(settings);
    capabilities.sampleRateOptions.reserve(options.size());
    for (const SampleRateOption& option : options) {
        capabilities.sampleRateOptions.push_back(MakeSampleRate(option));
    }

    if (settings.HasDigitalVoltageThresholdOptions()) {
        std::vector<std::string> names;
        settings.GetDigitalVoltageThresholdOptions(names);
        auto& thresholds = capabilities.digitalThresholdOptions.emplace();
        thresholds.reserve(names.size());
        for (std::string& name : names) {
            thresholds.push_back({std::move(name)});
        }
    }

    capabilities.ledType = ToLedType(ledValue);
    capabilities.hasLimitedBandwidth = settings.HasLimitedBandwidth();
    return capabilities;
}

KavroDeviceConfiguration::Settings BuildSettings(const DeviceSettings& settings)
{
    KavroDeviceConfiguration::Settings result;
    const uint32_t channelCount = settings.ChannelCount();
    for (uint32_t i = 0; i < channelCount; ++i) {
        const ChannelConfiguration& channel = settings.ChannelConfigByIndex(i);
        const auto index = static_cast<int32_t>(i);
        if (channel.IsAnalogEnabled()) {
            result.enabledChannels.push_back({ChannelType::Analog, index});
        }
        if (channel.IsDigitalEnabled()) {
            result.enabledChannels.push_back({ChannelType::Digital, index});
        }
    }
    result.sampleRate = MakeSampleRate(settings.GetSampleRateOption());
    if (settings.HasDigitalVoltageThresholdOptions()) {
        std::string name = settings.GetDigitalVoltageThreshold();
        if (!name.empty()) {
            result.digitalThreshold = DigitalThresholdOption{std::move(name)};
        }
    }
    return result;
}

void UpdateConfiguration(KavroDeviceConfiguration& configuration, const DeviceSettings& settings,
                         int ledValue)
{
    configuration.capabilities = BuildCapabilities(settings, ledValue);
    configuration.settings = BuildSettings(settings);
}

void ApplyDefaultConfiguration(KavroDeviceConfiguration& configuration, DeviceSettings& settings,
                               int ledValue)
{
    const std::vector<SampleRateOption> options = GetPerformanceOptions(settings);
    if (options.empty()) {
        VARNEL_LOG_WARN(Loggers::device,
                        "device {} offers no sample rate option (USB speed not known); the sample rate "
                        "stays unset",
                        settings.GetDeviceId());
    } else {
        SetPerformanceOption(settings, options.front());
    }
    if (settings.HasDigitalVoltageThresholdOptions()) {
        std::vector<std::string> names;
        settings.GetDigitalVoltageThresholdOptions(names);
        settings.SetDigitalVoltageThreshold(names.front());
    }
    UpdateConfiguration(configuration, settings, ledValue);
}

std::string FormatOptions(const std::vector<SampleRateOption>& options, std::string_view separator)
{
    return fmt::format("{}", fmt::join(options, separator));
}

std::string FormatNames(const std::vector<std::string>& names, std::string_view separator)
{
    return fmt::format("{}", fmt::join(names, separator));
}

} // namespace Varnel::Graph::KavroDevice

auto fmt::formatter<Varnel::SampleRateOption>::format(const Varnel::SampleRateOption& option,
                                                      fmt::format_context& context) const
    -> fmt::format_context::iterator
{
    const uint32_t digital = option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0;
    const uint32_t analog = option.HasAnalogSampleRate() ? option.AnalogPhysicalSampleRateHz() : 0;
    return fmt::format_to(context.out(), "{{ {}, {} }}", digital, analog);
}
