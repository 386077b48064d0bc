#include "graph_data/sampling_data.h"

#include "varnel_base/type_name.h"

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

VARNEL_DEFINE_TYPE_NAME(SamplingConfigurationData, "Varnel::Graph::SamplingConfigurationData")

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

VARNEL_DEFINE_TYPE_NAME(DisaggregatorSettingsData, "Varnel::Graph::DisaggregatorSettingsData")

DisaggregatorSettingsData::DisaggregatorSettingsData() : Data(TypeName()) {}

DisaggregatorSettingsData::~DisaggregatorSettingsData() = default;

uint64_t DisaggregatorSettingsData::SizeInBytes() const {
    return 1224;
}

} // namespace Varnel::Graph
