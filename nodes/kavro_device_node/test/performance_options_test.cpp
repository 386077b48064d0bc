/*
 * Checks the functions that turn a DeviceSettings into what the node reports and runs on: the list
 * of rate options, the capability and settings records, the default configuration and the
 * disaggregator settings. Several cases build a model device, ask DeviceSettings itself for its
 * lists and compare these with the function's result, so few rates are written out by hand. The
 * remaining cases feed literal values through the small conversions and formatters.
 */
#include "kavro_device_node/configuration_disaggregator_settings.h"
#include "kavro_device_node/performance_options.h"

#include <gtest/gtest.h>

namespace Varnel::Graph::KavroDevice {
namespace {

// Only the USB speed is set in the options; the other fields keep their defaults. The id is the
// fixed 77 combined with the requested type.
DeviceSettings ModelSettings(DeviceType type, uint32_t usbSpeed = kUsbHighSpeed, bool simulated = false)
{
    ModelSettingsOptions options;
    options.mUsbSpeed = usbSpeed;
    return MakeModelDeviceSettings(type, DeviceId{77, type}, simulated, options);
}

TEST(PerformanceOptionsTest, AdvancedListsAreConcatenatedInOrderWithRepeatsKept)
{
    DeviceSettings settings = ModelSettings(DeviceType::Kavro8);
    std::vector<std::vector<SampleRateOption>> lists;
    settings.GetAnalogAdvancedPerformanceOptions(lists);
    std::vector<SampleRateOption> expected;
    for (const auto& list : lists) {
        // Flattening in list order sets the expected order and keeps repeats: lists {a, b} and {b,
        // c} must give {a, b, b, c}, not {a, b, c}.
        expected.insert(expected.end(), list.begin(), list.end());
    }
    // With a single list, joining the lists could not be told apart from returning the first one.
    ASSERT_GT(lists.size(), 1U);
    EXPECT_EQ(GetPerformanceOptions(settings), expected);

    // Every listed option can be selected, the last one included.
    SetPerformanceOption(settings, expected.back());
    EXPECT_EQ(settings.GetSampleRateOption(), expected.back());
}

// Kavro must answer with its digital-only list and Kavro4 with its basic analog list, so the
// source of the options depends on the device type.
TEST(PerformanceOptionsTest, DigitalOnlyAndBasicListsComeFromTheirInterface)
{
    const DeviceSettings kavro = ModelSettings(DeviceType::Kavro);
    std::vector<SampleRateOption> digital;
    kavro.GetDigitalOnlyPerforamnceOptions(digital);
    EXPECT_EQ(GetPerformanceOptions(kavro), digital);

    const DeviceSettings kavro4 = ModelSettings(DeviceType::Kavro4);
    std::vector<SampleRateOption> basic;
    kavro4.GetAnalogBasicPerformanceOptions(basic);
    // Two empty lists would compare equal and prove nothing. Kavro4 does list nothing at
    // kUsbFullSpeed, so this also confirms that the default speed of the helper is in effect.
    ASSERT_FALSE(basic.empty());
    EXPECT_EQ(GetPerformanceOptions(kavro4), basic);
}

TEST(PerformanceOptionsTest, SampleRateAndTextFormKeepAbsentRatesAbsent)
{
    const SampleRateOption digitalOnly(16000000);
    // The missing analog rate is nullopt in the pair, while the text form below prints it as 0.
    EXPECT_EQ(MakeSampleRate(digitalOnly), (SampleRatePair{16000000.0, std::nullopt}));
    EXPECT_EQ(fmt::format("{}", digitalOnly), "{ 16000000, 0 }");

    // The analog side reports the converter's physical rate, not the delivered one.
    const SampleRateOption mixed(12000000, true, 6000000, true, 0, true, 125000);
    // 12000000 and 6000000 reach the pair; the 125000 passed as the last argument appears neither
    // here nor in the text.
    EXPECT_EQ(MakeSampleRate(mixed), (SampleRatePair{12000000.0, 6000000.0}));
    // The separator stands between entries only, with none after the last.
    EXPECT_EQ(FormatOptions({digitalOnly, mixed}, "; "), "{ 16000000, 0 }; { 12000000, 6000000 }");

    EXPECT_EQ(MakeSampleRate(SampleRateOption{}), SampleRatePair{});
    EXPECT_EQ(FormatNames({"a", "b"}, ", "), "a, b");
}

TEST(PerformanceOptionsTest, EnumerationMappings)
{
    // Modes 1 and 2 both become Toggleable, so the mode cannot be recovered from the capability.
    const std::vector<std::pair<int, ChannelCapability>> modes = {
        {0, ChannelCapability::AlwaysEnabled}, {1, ChannelCapability::Toggleable},
        {2, ChannelCapability::Toggleable},    {3, ChannelCapability::HardwareDisabled}};
    for (const auto& [mode, capability] : modes) {
        // Adds the current value to a failure message, since the expectation alone does not tell
        // which row of the table failed.
        SCOPED_TRACE(mode);
        EXPECT_EQ(ToChannelCapability(mode), capability);
    }

    EXPECT_EQ(ToLedType(0), LedType::None);
    EXPECT_EQ(ToLedType(1), LedType::Single);
    EXPECT_EQ(ToLedType(2), LedType::RGB);
    // 3 has no LED type of its own and falls back to None, the same result as 0.
    EXPECT_EQ(ToLedType(3), LedType::None);

    // The flags combine as bits: 1, 2, 4, 8 and 16 alone each have their own error, while 6 (2 +
    // 4) and 3 (1 + 2) become MultipleErrors. 32 is a single bit too, yet it also maps to
    // MultipleErrors.
    const std::vector<std::pair<uint32_t, KavroDeviceError>> errors = {
        {0, KavroDeviceError::NoError},           {1, KavroDeviceError::ReadTimeout},
        {2, KavroDeviceError::ReadQueueError},    {4, KavroDeviceError::StartCommandError},
        {8, KavroDeviceError::DeviceSetupFailure}, {16, KavroDeviceError::OtherUsbError},
        {32, KavroDeviceError::MultipleErrors},   {6, KavroDeviceError::MultipleErrors},
        {3, KavroDeviceError::MultipleErrors}};
    for (const auto& [flags, error] : errors) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(ToCaptureErrorCode(flags), error);
    }
}

TEST(PerformanceOptionsTest, CapabilitiesListDigitalBeforeAnalogAndSettingsTheReverse)
{
    DeviceSettings settings = ModelSettings(DeviceType::Kavro4, kUsbHighSpeed, true);
    // Analog channel 0 is switched on explicitly because the settings half of this case expects it
    // as the first enabled channel.
    settings.ChannelConfigByIndex(0).EnableAnalog(true);

    const auto capabilities = BuildCapabilities(settings, 2);
    // An assertion that stops the test, because the entries are indexed below.
    ASSERT_EQ(capabilities.channelCapabilities.size(), 5U);
    EXPECT_EQ(capabilities.channelCapabilities[0],
              (ChannelCapabilityEntry{ChannelType::Digital, 0, ChannelCapability::AlwaysEnabled}));
    EXPECT_EQ(capabilities.channelCapabilities[1],
              (ChannelCapabilityEntry{ChannelType::Analog, 0, ChannelCapability::Toggleable}));
    EXPECT_EQ(capabilities.channelCapabilities[2],
              (ChannelCapabilityEntry{ChannelType::Digital, 1, ChannelCapability::AlwaysEnabled}));
    EXPECT_EQ(capabilities.sampleRateOptions.size(), GetPerformanceOptions(settings).size());
    // The 2 passed to BuildCapabilities comes out as RGB, in line with ToLedType(2).
    EXPECT_EQ(capabilities.ledType, LedType::RGB);
    // The model was created with simulated set to true, which must show up as not physical.
    EXPECT_FALSE(capabilities.isPhysicalDevice);
    EXPECT_FALSE(capabilities.digitalThresholdOptions.has_value());

    const auto selected = BuildSettings(settings);
    // Only the first two entries are read, so the check sets a lower bound and leaves open how
    // many more channels are enabled.
    ASSERT_GE(selected.enabledChannels.size(), 2U);
    // For the same channel 0 the order is now analog, then digital, whereas the capabilities gave
    // digital, then analog.
    EXPECT_EQ(selected.enabledChannels[0], (DeviceChannel{ChannelType::Analog, 0}));
    EXPECT_EQ(selected.enabledChannels[1], (DeviceChannel{ChannelType::Digital, 0}));
    EXPECT_FALSE(selected.digitalThreshold.has_value());
    EXPECT_FALSE(selected.led.has_value());
}

TEST(PerformanceOptionsTest, ThresholdWithEmptySelectionIsAbsentWhileOptionsAreListed)
{
    // Built by hand instead of from a model, so that it has exactly one channel and one threshold
    // option, and no threshold has been selected.
    DeviceSettings settings(DeviceType::Kavro16, DeviceId{5, DeviceType::Kavro16}, false);
    settings.AddChannel(Varnel::ChannelType::Digital, ChannelAvailability::Toggleable,
                        ChannelAvailability::NotAvailable, 0.0F, 0.0F);
    settings.AddDigitalVoltageThresholdOption("1.8V to 3.6V");
    settings.SetDigitalOnlySampleRates({1000000});

    const auto capabilities = BuildCapabilities(settings, 1);
    ASSERT_TRUE(capabilities.digitalThresholdOptions.has_value());
    EXPECT_EQ(*capabilities.digitalThresholdOptions,
              std::vector<DigitalThresholdOption>{{"1.8V to 3.6V"}});
    EXPECT_TRUE(capabilities.isPhysicalDevice);
    // The analog side was added as NotAvailable and must produce no entry, which leaves the
    // digital one alone.
    EXPECT_EQ(capabilities.channelCapabilities.size(), 1U);
    // The option is offered but was never chosen, so the selection must be absent rather than hold
    // an empty text.
    EXPECT_FALSE(BuildSettings(settings).digitalThreshold.has_value());
}

TEST(PerformanceOptionsTest, DefaultConfigurationSelectsFirstOptionAndThresholdAndClearsLed)
{
    DeviceSettings settings = ModelSettings(DeviceType::Kavro16);
    // Starts from a threshold other than the first one; otherwise the return to "1.8V to 3.6V"
    // would not show that the default was applied.
    settings.SetDigitalVoltageThreshold("3.6V to 5.0V");
    KavroDeviceConfiguration configuration;
    // A leftover LED value, there to show that applying the defaults clears it.
    configuration.settings.led = SingleLed{40};

    // Writes to both arguments: the device settings get the selected option and threshold, and the
    // configuration gets the matching records.
    ApplyDefaultConfiguration(configuration, settings, 1);

    const auto options = GetPerformanceOptions(settings);
    ASSERT_FALSE(options.empty());
    EXPECT_EQ(settings.GetSampleRateOption(), options.front());
    EXPECT_EQ(settings.GetDigitalVoltageThreshold(), "1.8V to 3.6V");
    EXPECT_EQ(configuration.settings.sampleRate, MakeSampleRate(options.front()));
    EXPECT_EQ(configuration.settings.digitalThreshold, DigitalThresholdOption{"1.8V to 3.6V"});
    EXPECT_FALSE(configuration.settings.led.has_value());
    // The last argument must equal the one given to ApplyDefaultConfiguration, since the
    // capabilities depend on it.
    EXPECT_EQ(configuration.capabilities, BuildCapabilities(settings, 1));
}

TEST(PerformanceOptionsTest, DefaultConfigurationWithoutOptionsLeavesRateUnset)
{
    // The basic interface lists nothing until the port speed is known.
    DeviceSettings settings = ModelSettings(DeviceType::Kavro4, kUsbFullSpeed);
    // Guards the premise of the case: without an empty option list, the checks below would test
    // the ordinary default path.
    ASSERT_TRUE(GetPerformanceOptions(settings).empty());
    KavroDeviceConfiguration configuration;

    ApplyDefaultConfiguration(configuration, settings, 2);

    EXPECT_FALSE(settings.GetSampleRateOption().IsSet());
    // The pair stays at its default, the same value that an unset SampleRateOption converts to.
    EXPECT_EQ(configuration.settings.sampleRate, SampleRatePair{});
    EXPECT_TRUE(configuration.capabilities.sampleRateOptions.empty());
}

TEST(PerformanceOptionsTest, DisaggregatorSettingsFromConfigurationMatchCaptureSettings)
{
    KavroDeviceConfiguration::Settings settings;
    settings.enabledChannels = {{ChannelType::Analog, 0}, {ChannelType::Digital, 0}, {ChannelType::Digital, 2}};
    settings.sampleRate = {12000000.0, 6000000.0};
    // Taken once and passed to both calls, because two separate readings of the clock could differ
    // and break the comparison.
    const GraphTime start = GraphTime::Now();

    // Describes the same capture in the other input type: the same three channels in the same
    // order, with the rate pair split into two fields.
    DisaggregatorCaptureSettings capture;
    capture.mEnabledChannels = {{DisaggregatorCaptureSettings::ChannelKind::Analog, 0},
                                {DisaggregatorCaptureSettings::ChannelKind::Digital, 0},
                                {DisaggregatorCaptureSettings::ChannelKind::Digital, 2}};
    capture.mDigitalSampleRate = 12000000.0;
    capture.mAnalogSampleRate = 6000000.0;

    const auto fromConfiguration = BuildDisaggregatorSettings(DeviceType::Kavro4, settings, start);
    const auto expected = BuildDisaggregatorSettings(DeviceType::Kavro4, capture, start);
    EXPECT_EQ(fromConfiguration.mDigitalSamplingConfigurations, expected.mDigitalSamplingConfigurations);
    EXPECT_EQ(fromConfiguration.mAnalogSamplingConfigurations, expected.mAnalogSamplingConfigurations);
    // Checks against a literal rate as well, since the two results could agree with each other and
    // both be wrong.
    EXPECT_EQ(fromConfiguration.mAnalogSamplingConfigurations[0].mSampleRate, 6000000.0);
}

} // namespace
} // namespace Varnel::Graph::KavroDevice
