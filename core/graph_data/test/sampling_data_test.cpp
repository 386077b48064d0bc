/*
 * Checks the defaults, copied values and size accounting of the sampling records, and the
 * arithmetic that turns per-channel enable flags into the bytes of one cycle.
 */
#include "graph_data/sampling_data.h"

#include <gtest/gtest.h>

#include <variant>

namespace Varnel::Graph {
namespace {

TEST(SamplingConfigurationDataTest, CarriesTheConfigurationItWasBuiltWith) {
    const SamplingConfiguration configuration{12.5e6, GraphTime(1700000000000, 0.25)};
    const SamplingConfigurationData data(configuration);
    EXPECT_EQ(data.mSamplingConfiguration.mSampleRate, 12.5e6);
    EXPECT_EQ(data.mSamplingConfiguration.mSampleZeroTime, GraphTime(1700000000000, 0.25));
    EXPECT_EQ(data.SizeInBytes(), 64u);

    const SamplingConfigurationData empty;
    EXPECT_EQ(empty.mSamplingConfiguration.mSampleRate, 0.0);
    EXPECT_EQ(empty.mSamplingConfiguration.mSampleZeroTime, GraphTime());
}

TEST(DisaggregatorSettingsDataTest, DefaultIsUnknownDeviceWithNothingCaptured) {
    const DisaggregatorSettingsData data;
    EXPECT_EQ(data.mDeviceType, DeviceType::Unknown);
    // Unknown is 100, not 0, so a value-initialised DeviceType would not equal it.
    EXPECT_EQ(static_cast<int64_t>(data.mDeviceType), 100);
    // Stops here if another alternative is held, because the std::get below would throw.
    ASSERT_EQ(data.mSettings.index(), 0u);
    EXPECT_EQ(std::get<KavroDisaggregatorSettings>(data.mSettings).mDigitalSampleRate, 0.0);
    for (std::size_t i = 0; i < kDisaggregatorChannelCount; ++i) {
        EXPECT_EQ(data.mDigitalSamplingConfigurations[i], SamplingConfiguration{});
        EXPECT_EQ(data.mAnalogSamplingConfigurations[i], SamplingConfiguration{});
    }
    EXPECT_EQ(data.SizeInBytes(), 1224u);
}

TEST(DisaggregatorSettingsDataTest, Kavro8CycleCountsOnlyCapturedChannels) {
    Kavro8DisaggregatorSettings settings;
    settings.mDigitalWordsPerCycle = 1;
    settings.mDigitalWordBytes = 2;
    settings.mAnalogGroupsPerCycle = 1;
    settings.mAnalogGroupBytes = 6;
    // The enabled channels are spread out, so the result depends on counting the flags and not on
    // the highest index.
    settings.mDigitalChannelEnabled[0] = 1;
    settings.mDigitalChannelEnabled[3] = 1;
    settings.mDigitalChannelEnabled[15] = 1;
    settings.mAnalogChannelEnabled[1] = 1;
    settings.mAnalogChannelEnabled[2] = 1;
    // Three digital channels with one 2-byte word give 6 and two analog channels with one 6-byte
    // group give 12, 18 in all.
    EXPECT_EQ(settings.CycleBytes(), 3 * 1 * 2 + 2 * 1 * 6);

    // Raising the per-cycle counts scales each part separately: 30 digital plus 24 analog bytes
    // make 54.
    settings.mDigitalWordsPerCycle = 5;
    settings.mAnalogGroupsPerCycle = 2;
    EXPECT_EQ(settings.CycleBytes(), 3 * 5 * 2 + 2 * 2 * 6);
}

} // namespace
} // namespace Varnel::Graph
