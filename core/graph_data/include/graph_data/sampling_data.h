#pragma once

// Records of the sample path. Neither has a JSON form.
//
// SamplingConfigurationData announces the time base of one channel's sample
// stream; a producer sends it on the channel's pipe before the first sample
// data of a run.
//
// DisaggregatorSettingsData is the whole configuration of the disaggregator,
// the first stage of a Kavro device's processing pipeline, which splits the
// raw interleaved transfer stream into per-channel samples. The alternative
// of mSettings follows the device model:
//   KavroDisaggregatorSettings    Kavro
//   Kavro16DisaggregatorSettings  Kavro16
//   Kavro4DisaggregatorSettings   Kavro4
//   Kavro8DisaggregatorSettings   Kavro8, KavroPro8, KavroPro16

#include "graph_data/data.h"

#include "varnel_base/device_type.h"
#include "varnel_base/graph_time.h"

#include <array>
#include <cstdint>
#include <variant>

namespace Varnel::Graph {

inline constexpr std::size_t kDisaggregatorChannelCount = 16;

// One flag per channel: 1 when the channel is captured, else 0.
using ChannelEnabledFlags = std::array<uint64_t, kDisaggregatorChannelCount>;

class SamplingConfigurationData : public Data {
public:
    static TypeId TypeName();
    SamplingConfigurationData();
    explicit SamplingConfigurationData(const SamplingConfiguration& samplingConfiguration);
    ~SamplingConfigurationData() override;
    SamplingConfigurationData(const SamplingConfigurationData&) = default;
    SamplingConfigurationData& operator=(const SamplingConfigurationData&) = default;

    // 64.
    [[nodiscard]] uint64_t SizeInBytes() const override;

    SamplingConfiguration mSamplingConfiguration;
};

struct KavroDisaggregatorSettings {
    double mDigitalSampleRate = 0.0;
};

struct Kavro16DisaggregatorSettings {
    double mDigitalSampleRate = 0.0;
    ChannelEnabledFlags mDigitalChannelEnabled{};
};

struct Kavro4DisaggregatorSettings {
    double mDigitalSampleRate = 0.0;
    bool mDigitalOnly = false;  // the analog sample rate is 0
};

// The raw stream repeats one cycle of digital words and packed analog sample
// groups: per captured digital channel mDigitalWordsPerCycle words of
// mDigitalWordBytes bytes, per captured analog channel mAnalogGroupsPerCycle
// groups of mAnalogGroupBytes bytes.
struct Kavro8DisaggregatorSettings {
    double mDigitalSampleRate = 0.0;
    double mAnalogSampleRate = 0.0;
    int32_t mDigitalWordsPerCycle = 0;
    int32_t mDigitalWordBytes = 0;    // 2 for Kavro8, 4 for KavroPro8 and KavroPro16
    int32_t mAnalogGroupsPerCycle = 0;
    int32_t mAnalogGroupBytes = 0;    // 6 for Kavro8, 12 for KavroPro8 and KavroPro16
    ChannelEnabledFlags mDigitalChannelEnabled{};
    ChannelEnabledFlags mAnalogChannelEnabled{};

    // The bytes of one cycle, the record size of the disaggregator's reader.
    [[nodiscard]] int64_t CycleBytes() const;
};

using DisaggregatorSettings = std::variant<KavroDisaggregatorSettings, Kavro16DisaggregatorSettings,
                                           Kavro4DisaggregatorSettings, Kavro8DisaggregatorSettings>;

class DisaggregatorSettingsData : public Data {
public:
    static TypeId TypeName();
    DisaggregatorSettingsData();
    ~DisaggregatorSettingsData() override;
    DisaggregatorSettingsData(const DisaggregatorSettingsData&) = default;
    DisaggregatorSettingsData& operator=(const DisaggregatorSettingsData&) = default;

    // 1224.
    [[nodiscard]] uint64_t SizeInBytes() const override;

    DeviceType mDeviceType = DeviceType::Unknown;
    DisaggregatorSettings mSettings;
    // Element i is the time base of channel i; set only for captured channels.
    std::array<SamplingConfiguration, kDisaggregatorChannelCount> mDigitalSamplingConfigurations{};
    std::array<SamplingConfiguration, kDisaggregatorChannelCount> mAnalogSamplingConfigurations{};
};

} // namespace Varnel::Graph
