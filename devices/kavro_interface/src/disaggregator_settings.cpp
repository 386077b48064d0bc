/*
 * Translates a capture's channels, rates and start time into the data a disaggregator needs to
 * split the device's stream. BuildDisaggregatorSettings gives each listed digital channel its rate
 * and start, then a switch on the device type adds the model's own settings and the analog timing.
 * The models that mix both kinds in one stream go through BuildMixedSettings and
 * MixedAnalogStartTime. The functions share no state; a missing rate travels through as zero.
 */
#include "kavro_interface/disaggregator_settings.h"

#include "kavro_interface/device_helpers.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

using ChannelKind = DisaggregatorCaptureSettings::ChannelKind;

bool IsListed(const DisaggregatorCaptureSettings& settings, ChannelKind kind, int32_t index) {
    return std::any_of(settings.mEnabledChannels.begin(), settings.mEnabledChannels.end(),
                       [&](const auto& channel) {
                           return channel.mType == kind && channel.mIndex == index;
                       });
}

// One flag per channel slot, as 1 or 0. The order of the list does not matter, and a channel
// listed twice still sets one flag.
ChannelEnabledFlags ListedFlags(const DisaggregatorCaptureSettings& settings, ChannelKind kind) {
    ChannelEnabledFlags flags{};
    for (std::size_t i = 0; i < flags.size(); ++i) {
        flags[i] = IsListed(settings, kind, static_cast<int32_t>(i)) ? 1 : 0;
    }
    return flags;
}

// Converting a double outside the uint32_t range is undefined behaviour, so NaN, infinities,
// negatives and anything from 2^32 up are rejected first. Fractions are cut off: 0.5 becomes 0.
uint32_t RateAsInteger(double rate) {
    if (!std::isfinite(rate) || rate < 0.0 || rate >= 4294967296.0) {
        throw std::out_of_range("sample rate out of range");
    }
    return static_cast<uint32_t>(rate);
}

// Channels are counted by list entries, so each one must be listed once; a duplicate would raise
// the count and change the mix cycle while its flag stayed the same.
Kavro8DisaggregatorSettings BuildMixedSettings(DeviceType deviceType,
                                               const DisaggregatorCaptureSettings& settings,
                                               double digitalRate, double analogRate) {
    const bool isKavro8 = deviceType == DeviceType::Kavro8;
    const auto countOf = [&](ChannelKind kind) {
        return static_cast<uint32_t>(std::count_if(
            settings.mEnabledChannels.begin(), settings.mEnabledChannels.end(),
            [kind](const auto& channel) { return channel.mType == kind; }));
    };
    const uint32_t digitalRateHz = RateAsInteger(digitalRate);
    const uint32_t analogRateHz = RateAsInteger(analogRate);
    // Tests the truncated rates, so two rates below 1 Hz count as unset too. One of them may be
    // zero.
    if (digitalRateHz == 0 && analogRateHz == 0) {
        throw std::invalid_argument("At least one sample rate must be set");
    }
    // SetCaptureParameters programs the FPGA from the same calculation. Bus width, converter
    // width, rates and counts must agree with it, or the stream would be split at the wrong
    // places.
    const MixCycle cycle =
        DeviceCalculateMixRate(countOf(ChannelKind::Digital), countOf(ChannelKind::Analog),
                               digitalRateHz, analogRateHz, isKavro8 ? 16 : 32, 12);

    Kavro8DisaggregatorSettings mixed;
    mixed.mDigitalSampleRate = digitalRate;
    mixed.mAnalogSampleRate = analogRate;
    mixed.mDigitalWordsPerCycle = static_cast<int32_t>(cycle.mDigitalWordsPerChannel);
    mixed.mDigitalWordBytes = isKavro8 ? 2 : 4;
    mixed.mAnalogGroupsPerCycle = static_cast<int32_t>(cycle.mAnalogPacketsPerChannel);
    // The smallest groups that hold both whole 12-bit samples and whole bus words: 6 bytes are
    // four samples or three 16-bit words, 12 bytes are eight samples or three 32-bit words.
    mixed.mAnalogGroupBytes = isKavro8 ? 6 : 12;
    mixed.mDigitalChannelEnabled = ListedFlags(settings, ChannelKind::Digital);
    mixed.mAnalogChannelEnabled = ListedFlags(settings, ChannelKind::Analog);
    return mixed;
}

// The converter's pipeline and the FPGA's sample path delay analog samples
// against digital ones; sample zero of an analog channel lies that much
// before the capture start. Below the rate limits the decimation filter adds
// two sample periods. Without an analog rate there is no period to add.
GraphTime MixedAnalogStartTime(DeviceType deviceType, GraphTime startTime, double analogRate) {
    GraphTime time = startTime;
    double rateLimit = 0.0;
    if (deviceType == DeviceType::Kavro8) {
        // The four delays add up to about 1.308 microseconds. At 5 MHz, which still counts as
        // below the limit, the filter adds 0.4, so sample zero lies about 1.708 microseconds
        // before the start; at 10 MHz it stays at 1.308.
        time -= 3.922e-07;
        time -= 7e-07;
        time -= 3.266666666666667e-08;
        time -= 1.83e-07;
        rateLimit = 5000000.0;
    } else {
        time -= 3.9825e-07;
        rateLimit = 12500000.0;
    }
    if (analogRate > 0.0 && analogRate <= rateLimit) {
        time -= 2.0 / analogRate;
    }
    return time;
}

} // namespace

DisaggregatorSettingsData BuildDisaggregatorSettings(DeviceType deviceType,
                                                     const DisaggregatorCaptureSettings& settings,
                                                     GraphTime startTime) {
    DisaggregatorSettingsData data;
    data.mDeviceType = deviceType;
    // From here on zero stands for no rate, and the comparisons with zero below rely on it.
    const double digitalRate = settings.mDigitalSampleRate.value_or(0.0);
    const double analogRate = settings.mAnalogSampleRate.value_or(0.0);

    for (const auto& channel : settings.mEnabledChannels) {
        if (channel.mType != ChannelKind::Digital) {
            continue;
        }
        // The index comes from the caller as a signed number and selects a slot in a fixed set, so
        // both ends are checked before the write.
        if (channel.mIndex < 0 ||
            static_cast<std::size_t>(channel.mIndex) >= kDisaggregatorChannelCount) {
            throw std::out_of_range("digital channel index out of range");
        }
        data.mDigitalSamplingConfigurations[static_cast<std::size_t>(channel.mIndex)] =
            SamplingConfiguration{digitalRate, startTime};
    }

    switch (deviceType) {
    case DeviceType::Kavro:
        data.mSettings = KavroDisaggregatorSettings{digitalRate};
        break;
    case DeviceType::Kavro16:
        data.mSettings =
            Kavro16DisaggregatorSettings{digitalRate, ListedFlags(settings, ChannelKind::Digital)};
        break;
    case DeviceType::Kavro4:
        data.mSettings = Kavro4DisaggregatorSettings{digitalRate, analogRate == 0.0};
        // Analog timing goes into slot 0 alone, and only if there is a rate. The three corrections
        // together put sample zero about 0.968 microseconds before the start.
        if (analogRate != 0.0) {
            GraphTime analogStart = startTime;
            analogStart -= 6.35e-07;
            analogStart -= 4.1666666666666667e-07;
            analogStart += 8.333333333333334e-08;
            data.mAnalogSamplingConfigurations[0] = SamplingConfiguration{analogRate, analogStart};
        }
        break;
    case DeviceType::Kavro8:
    case DeviceType::KavroPro8:
    case DeviceType::KavroPro16: {
        // This call comes first because it rejects a capture without any rate before the timing is
        // worked out.
        Kavro8DisaggregatorSettings mixed =
            BuildMixedSettings(deviceType, settings, digitalRate, analogRate);
        const GraphTime analogStart = MixedAnalogStartTime(deviceType, startTime, analogRate);
        for (std::size_t i = 0; i < kDisaggregatorChannelCount; ++i) {
            if (mixed.mAnalogChannelEnabled[i] != 0) {
                data.mAnalogSamplingConfigurations[i] = SamplingConfiguration{analogRate, analogStart};
            }
        }
        data.mSettings = mixed;
        break;
    }
    default:
        VARNEL_FAIL("Unknown device type");
    }
    return data;
}

} // namespace Varnel::Graph
