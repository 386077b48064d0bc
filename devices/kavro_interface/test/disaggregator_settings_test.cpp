/*
 * Checks how BuildDisaggregatorSettings turns a device type, a capture's channels and rates, and a
 * start time into the settings for splitting a sample stream. Capture packs the channel list and
 * the two optional rates into the input. The result holds a variant, whose alternative depends on
 * the device type, and one digital and one analog sampling configuration per channel index. The
 * tests compare those with values built by Flags and measured by AnalogLead, always relative to
 * kStart. The last test covers the inputs that are refused with an exception or an assertion.
 */
#include "kavro_interface/disaggregator_settings.h"

#include "usb_device_testing/expect_assertion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

namespace Varnel::Graph {
namespace {

using Kind = DisaggregatorCaptureSettings::ChannelKind;

// One start time shared by all tests. Digital configurations must carry it unchanged, while analog
// ones are measured back from it.
const GraphTime kStart(1700000000000, 0.25);

// std::nullopt leaves a rate unset, which is a different input from a rate of zero: the tests use
// it to show what happens when a capture has no analog or no digital rate.
DisaggregatorCaptureSettings Capture(std::vector<DisaggregatorCaptureSettings::Channel> channels,
                                     std::optional<double> digital, std::optional<double> analog) {
    DisaggregatorCaptureSettings settings;
    settings.mEnabledChannels = std::move(channels);
    settings.mDigitalSampleRate = digital;
    settings.mAnalogSampleRate = analog;
    return settings;
}

// The empty braces zero every flag first, so comparing with the result also proves that no
// unlisted channel is flagged.
ChannelEnabledFlags Flags(std::initializer_list<std::size_t> indices) {
    ChannelEnabledFlags flags{};
    for (const std::size_t i : indices) {
        flags[i] = 1;
    }
    return flags;
}

// How far before the capture start the analog channels begin.
double AnalogLead(const DisaggregatorSettingsData& data, std::size_t channel) {
    return kStart - data.mAnalogSamplingConfigurations[channel].mSampleZeroTime;
}

// Rates and start times are passed through without arithmetic, so exact equality is right here.
// Channels that are not listed must equal a default configuration, not merely an invalid one.
TEST(DisaggregatorSettingsTest, KavroSetsOnlyListedDigitalChannels) {
    const auto data = BuildDisaggregatorSettings(
        DeviceType::Kavro, Capture({{Kind::Digital, 0}, {Kind::Digital, 3}}, 24e6, std::nullopt),
        kStart);
    EXPECT_EQ(data.mDeviceType, DeviceType::Kavro);
    ASSERT_TRUE(std::holds_alternative<KavroDisaggregatorSettings>(data.mSettings));
    EXPECT_EQ(std::get<KavroDisaggregatorSettings>(data.mSettings).mDigitalSampleRate, 24e6);
    for (std::size_t i = 0; i < kDisaggregatorChannelCount; ++i) {
        SCOPED_TRACE(i);
        const SamplingConfiguration expected =
            i == 0 || i == 3 ? SamplingConfiguration{24e6, kStart} : SamplingConfiguration{};
        EXPECT_EQ(data.mDigitalSamplingConfigurations[i], expected);
        EXPECT_FALSE(data.mAnalogSamplingConfigurations[i].IsValid());
    }
}

// Analog channel 2 is listed on purpose: its index must not leak into the digital flags, which
// stay at 0, 1 and 15.
TEST(DisaggregatorSettingsTest, Kavro16FlagsListedChannels) {
    const auto data = BuildDisaggregatorSettings(
        DeviceType::Kavro16,
        Capture({{Kind::Digital, 0}, {Kind::Digital, 1}, {Kind::Digital, 15}, {Kind::Analog, 2}},
                100e6, std::nullopt),
        kStart);
    ASSERT_TRUE(std::holds_alternative<Kavro16DisaggregatorSettings>(data.mSettings));
    const auto& settings = std::get<Kavro16DisaggregatorSettings>(data.mSettings);
    EXPECT_EQ(settings.mDigitalChannelEnabled, Flags({0, 1, 15}));
    EXPECT_EQ(settings.mDigitalSampleRate, 100e6);
}

// The choice between digital only and mixed hangs on whether the analog rate is present, not on
// the channel list. Both captures below list the same single digital channel and differ in that
// rate alone.
TEST(DisaggregatorSettingsTest, Kavro4AnalogChannelFollowsTheAnalogRate) {
    const auto digitalOnly = BuildDisaggregatorSettings(
        DeviceType::Kavro4, Capture({{Kind::Digital, 0}}, 12e6, std::nullopt), kStart);
    ASSERT_TRUE(std::holds_alternative<Kavro4DisaggregatorSettings>(digitalOnly.mSettings));
    EXPECT_TRUE(std::get<Kavro4DisaggregatorSettings>(digitalOnly.mSettings).mDigitalOnly);
    EXPECT_FALSE(digitalOnly.mAnalogSamplingConfigurations[0].IsValid());

    // Set even though no analog channel is listed.
    const auto mixed = BuildDisaggregatorSettings(
        DeviceType::Kavro4, Capture({{Kind::Digital, 0}}, 12e6, 6e6), kStart);
    EXPECT_FALSE(std::get<Kavro4DisaggregatorSettings>(mixed.mSettings).mDigitalOnly);
    EXPECT_EQ(mixed.mAnalogSamplingConfigurations[0].mSampleRate, 6e6);
    // The expected lead is 6.35e-07 + 4.167e-07 - 8.33e-08, about 9.68e-07. The last term equals
    // one digital period at 12 MHz. A tolerance is needed because the lead comes from subtracting
    // two times.
    EXPECT_NEAR(AnalogLead(mixed, 0), 6.35e-07 + 4.1666666666666667e-07 - 8.333333333333334e-08,
                1e-12);
}

TEST(DisaggregatorSettingsTest, FpgaModelsTakeTheMixCycleAndAnalogDelays) {
    struct Case {
        const char* mName;
        DeviceType mType;
        double mDigitalHz;
        double mAnalogHz;
        int32_t mWords, mWordBytes, mPackets, mPacketBytes;
        double mLead;
    };
    // The fixed part adds up to about 1.308e-06. The rows at 1.25 MHz and 5 MHz add two analog
    // sample periods to it, 1.6e-06 and 4e-07, and the row at 6.25 MHz adds nothing.
    const double kavro8Fixed = 3.922e-07 + 7e-07 + 3.266666666666667e-08 + 1.83e-07;
    // In these rows words to packets is a quarter of the digital to analog rate ratio, in lowest
    // terms. For 20 MHz and 6.25 MHz the ratio is 3.2 and a quarter of it 0.8, so 4 words go with
    // 5 packets.
    const Case cases[] = {
        // 8 digital at 10 MHz and analog at 1.25 MHz: 2 words and 1 packet per channel.
        {"Kavro8 low analog rate", DeviceType::Kavro8, 10e6, 1.25e6, 2, 2, 1, 6,
         kavro8Fixed + 2 / 1.25e6},
        {"Kavro8 at 5 MHz", DeviceType::Kavro8, 20e6, 5e6, 1, 2, 1, 6, kavro8Fixed + 4e-07},
        {"Kavro8 above 5 MHz", DeviceType::Kavro8, 20e6, 6.25e6, 4, 2, 5, 6, kavro8Fixed},
        {"Pro16 at 12.5 MHz", DeviceType::KavroPro16, 100e6, 12.5e6, 2, 4, 1, 12,
         3.9825e-07 + 1.6e-07},
        {"Pro8 at 50 MHz", DeviceType::KavroPro8, 25e6, 50e6, 1, 4, 8, 12, 3.9825e-07},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const auto data = BuildDisaggregatorSettings(
            c.mType,
            Capture({{Kind::Digital, 0}, {Kind::Analog, 1}, {Kind::Analog, 5}, {Kind::Analog, 20}},
                    c.mDigitalHz, c.mAnalogHz),
            kStart);
        // The Pro models share the Kavro8 alternative. The check stops the test here, since
        // std::get throws when the variant holds another type.
        ASSERT_TRUE(std::holds_alternative<Kavro8DisaggregatorSettings>(data.mSettings));
        const auto& mixed = std::get<Kavro8DisaggregatorSettings>(data.mSettings);
        EXPECT_EQ(mixed.mDigitalSampleRate, c.mDigitalHz);
        EXPECT_EQ(mixed.mAnalogSampleRate, c.mAnalogHz);
        EXPECT_EQ(mixed.mDigitalWordsPerCycle, c.mWords);
        EXPECT_EQ(mixed.mDigitalWordBytes, c.mWordBytes);
        EXPECT_EQ(mixed.mAnalogGroupsPerCycle, c.mPackets);
        EXPECT_EQ(mixed.mAnalogGroupBytes, c.mPacketBytes);
        EXPECT_EQ(mixed.mDigitalChannelEnabled, Flags({0}));
        // Index 20 is counted but has no flag and no configuration.
        EXPECT_EQ(mixed.mAnalogChannelEnabled, Flags({1, 5}));
        // The extra parentheses keep the preprocessor from splitting the braced value at its
        // comma.
        EXPECT_EQ(data.mDigitalSamplingConfigurations[0], (SamplingConfiguration{c.mDigitalHz, kStart}));
        EXPECT_NEAR(AnalogLead(data, 1), c.mLead, 1e-12);
        EXPECT_NEAR(AnalogLead(data, 5), c.mLead, 1e-12);
        EXPECT_FALSE(data.mAnalogSamplingConfigurations[0].IsValid());
    }
}

// Without an analog rate the analog start time stays finite.
TEST(DisaggregatorSettingsTest, FpgaModelWithoutAnalogRateHasFiniteAnalogStart) {
    const auto data = BuildDisaggregatorSettings(
        DeviceType::KavroPro16, Capture({{Kind::Digital, 2}, {Kind::Analog, 3}}, 50e6, std::nullopt),
        kStart);
    const auto& mixed = std::get<Kavro8DisaggregatorSettings>(data.mSettings);
    EXPECT_EQ(mixed.mDigitalWordsPerCycle, 1);
    // With no analog rate there is no ratio to reduce, so the cycle falls back to one digital word
    // and no analog group. The lead is then the Pro models' fixed delay alone, with no term
    // divided by the rate.
    EXPECT_EQ(mixed.mAnalogGroupsPerCycle, 0);
    EXPECT_TRUE(std::isfinite(AnalogLead(data, 3)));
    EXPECT_NEAR(AnalogLead(data, 3), 3.9825e-07, 1e-12);
}

// Index 15 is accepted above, so 16 is the first one past the end. NaN needs its own case because
// it compares false with every limit. A missing digital rate is told apart from a bad one by the
// exception type.
TEST(DisaggregatorSettingsTest, RefusesChannelsAndRatesItCannotPlace) {
    EXPECT_THROW((void)BuildDisaggregatorSettings(
                     DeviceType::Kavro, Capture({{Kind::Digital, 16}}, 1e6, std::nullopt), kStart),
                 std::out_of_range);
    EXPECT_THROW((void)BuildDisaggregatorSettings(
                     DeviceType::Kavro16, Capture({{Kind::Digital, -1}}, 1e6, std::nullopt), kStart),
                 std::out_of_range);
    EXPECT_THROW((void)BuildDisaggregatorSettings(
                     DeviceType::Kavro8, Capture({{Kind::Digital, 0}}, 1e10, std::nullopt), kStart),
                 std::out_of_range);
    EXPECT_THROW((void)BuildDisaggregatorSettings(
                     DeviceType::Kavro8,
                     Capture({{Kind::Digital, 0}}, std::numeric_limits<double>::quiet_NaN(),
                             std::nullopt),
                     kStart),
                 std::out_of_range);
    EXPECT_THROW((void)BuildDisaggregatorSettings(
                     DeviceType::KavroPro8, Capture({{Kind::Digital, 0}}, std::nullopt, std::nullopt),
                     kStart),
                 std::invalid_argument);
    EXPECT_ASSERTION((void)BuildDisaggregatorSettings(DeviceType::Mso, Capture({}, 1e6, std::nullopt),
                                                      kStart),
                     "Unknown device type : false");
}

} // namespace
} // namespace Varnel::Graph
