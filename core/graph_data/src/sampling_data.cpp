#include "graph_data/sampling_data.h"

#include <string>

namespace Varnel::Graph {

namespace {

int64_t CountEnabled(const ChannelEnabledFlags& flags) {
    int64_t count = 0;
    for (const uint64_t flag : flags) {
        count += flag != 0 ? 1 : 0;
    }
    return count;
}

} // namespace

TypeId SamplingConfigurationData::TypeName() {
    static const std::string name = "Varnel::Graph::SamplingConfigurationData";
    return &name;
}

SamplingConfigurationData::SamplingConfigurationData() : Data(TypeName()) {}

SamplingConfigurationData::SamplingConfigurationData(
    const SamplingConfiguration& samplingConfiguration)
    : Data(TypeName()), mSamplingConfiguration(samplingConfiguration) {}

SamplingConfigurationData::~SamplingConfigurationData() = default;

uint64_t SamplingConfigurationData::SizeInBytes() const {
    return 64;
}

int64_t Kavro8DisaggregatorSettings::CycleBytes() const {
    return CountEnabled(mDigitalChannelEnabled) * mDigitalWordsPerCycle * mDigitalWordBytes +
           CountEnabled(mAnalogChannelEnabled) * mAnalogGroupsPerCycle * mAnalogGroupBytes;
}

TypeId DisaggregatorSettingsData::TypeName() {
    static const std::string name = "Varnel::Graph::DisaggregatorSettingsData";
    return &name;
}

DisaggregatorSettingsData::DisaggregatorSettingsData() : Data(TypeName()) {}

DisaggregatorSettingsData::~DisaggregatorSettingsData() = default;

uint64_t DisaggregatorSettingsData::SizeInBytes() const {
    return 1224;
}

} // namespace Varnel::Graph
