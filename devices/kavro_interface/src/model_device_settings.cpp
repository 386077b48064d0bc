/*
 * Builds the settings that describe one device model: its channels, the sample rates on offer and,
 * for some models, the digital voltage thresholds. MakeModelDeviceSettings creates the object,
 * stores the USB speed, and passes it by reference to the one filler chosen by device type. The
 * fillers keep no state of their own and only write into the object they are given. Options reach
 * them as plain arguments, so the rule for USB power is worked out once, before the choice.
 */
#include "kavro_interface/device_settings.h"

#include "varnel_base/assertions.h"

namespace Varnel {

namespace {

// Multipliers for the rate tables. The largest product, 500 * M, is 500,000,000 and fits in
// uint32_t, whose limit is about 4.29 billion.
constexpr uint32_t k = 1000;
constexpr uint32_t M = 1000000;

void FillKavro(DeviceSettings& settings) {
    for (int channel = 0; channel < 8; ++channel) {
        settings.AddChannel(ChannelType::Digital, ChannelAvailability::AlwaysEnabled,
                            ChannelAvailability::NotAvailable, 0.0F, 0.0F);
    }
    settings.SetDigitalOnlySampleRates({24 * M, 16 * M, 12 * M, 8 * M, 4 * M, 2 * M, 1 * M, 500 * k,
                                        250 * k, 200 * k, 100 * k, 50 * k, 25 * k});
}

void FillKavro16(DeviceSettings& settings, int32_t thresholdSelection) {
    for (int channel = 0; channel < 16; ++channel) {
        settings.AddChannel(ChannelType::Digital, ChannelAvailability::Toggleable,
                            ChannelAvailability::NotAvailable, 0.0F, 0.0F);
    }
    settings.AddDigitalVoltageThresholdOption("1.8V to 3.6V");
    settings.AddDigitalVoltageThresholdOption("3.6V to 5.0V");
    // Only the value 1 picks the higher range; 0, negative and unexpected values all fall back to
    // the lower one. The strings repeat the two options added above, so change the wording in both
    // places.
    settings.SetDigitalVoltageThreshold(thresholdSelection == 1 ? "3.6V to 5.0V" : "1.8V to 3.6V");
    settings.SetDigitalOnlySampleRates({100 * M, 80 * M, 50 * M, 40 * M, 32 * M, 25 * M, 16 * M,
                                        12500 * k, 10 * M, 8 * M, 5 * M, 4 * M, 2 * M, 1 * M,
                                        500 * k});
}

void FillKavro4(DeviceSettings& settings) {
    settings.AddChannel(ChannelType::DigitalAndAnalog, ChannelAvailability::AlwaysEnabled,
                        ChannelAvailability::Toggleable, 0.0F, 5.0F);
    // Starts at 1 because channel 0, the only one with analog, was added above.
    for (int channel = 1; channel < 4; ++channel) {
        settings.AddChannel(ChannelType::Digital, ChannelAvailability::AlwaysEnabled,
                            ChannelAvailability::NotAvailable, 0.0F, 0.0F);
    }
    // Every mixed option shares the 12 M and 6 M rates and differs only in the delivered one. The
    // flag before it is false just when nothing is reduced: mixed(6 * M) passes false, while
    // mixed(125 * k) passes true, a 48th of 6 M.
    const auto mixed = [](uint32_t delivered) {
        return SampleRateOption(12 * M, true, 6 * M, true, 0, delivered != 6 * M, delivered);
    };
    settings.SetAnalogBasicSampleRateOptions(
        {mixed(6 * M), mixed(125 * k), mixed(5 * k), mixed(1 * k), mixed(100), mixed(10),
         SampleRateOption(12 * M), SampleRateOption(6 * M), SampleRateOption(3 * M),
         SampleRateOption(1 * M)},
        8);
}

void FillKavro8(DeviceSettings& settings) {
    for (int channel = 0; channel < 8; ++channel) {
        settings.AddChannel(ChannelType::DigitalAndAnalog, ChannelAvailability::Toggleable,
                            ChannelAvailability::Toggleable, 0.0F, 5.0F);
    }
    // In the first five pairs both rates are equal. After that the first stays at 1250 k while the
    // second drops, so {1250 * k, 10} has a ratio of 125,000 to 1.
    settings.SetAnalogAdvancedSampleRates(
        {{10 * M, 10 * M},
         {5 * M, 5 * M},
         {2500 * k, 2500 * k},
         {1250 * k, 1250 * k},
         {625 * k, 625 * k},
         {1250 * k, 125 * k},
         {1250 * k, 5 * k},
         {1250 * k, 1 * k},
         {1250 * k, 100},
         {1250 * k, 10}},
        {100 * M, 50 * M, 40 * M, 25 * M, 20 * M, 10 * M, 8 * M, 5 * M, 4 * M, 2 * M, 1 * M}, 12);
}

void FillKavroPro(DeviceSettings& settings, uint32_t channelCount, bool usb2Restricted) {
    for (uint32_t channel = 0; channel < channelCount; ++channel) {
        // The restriction starts at the ninth channel: with 16 channels, 0 to 7 stay toggleable
        // and 8 to 15 are restricted. An 8-channel device therefore comes out the same whatever
        // the flag says.
        const ChannelAvailability availability = usb2Restricted && channel >= 8
                                                     ? ChannelAvailability::Usb2Restricted
                                                     : ChannelAvailability::Toggleable;
        settings.AddChannel(ChannelType::DigitalAndAnalog, availability, availability, -10.0F,
                            10.0F);
    }
    settings.AddDigitalVoltageThresholdOption("1.2 Volts");
    settings.AddDigitalVoltageThresholdOption("1.8 Volts");
    settings.AddDigitalVoltageThresholdOption("3.3+ Volts");
    settings.SetDigitalVoltageThreshold("3.3+ Volts");
    // 1562500 and 781250 are written out because they are not whole multiples of k; they continue
    // the halving from 6250 k and 3125 k.
    settings.SetAnalogAdvancedSampleRates(
        {{50 * M, 50 * M},
         {12500 * k, 12500 * k},
         {6250 * k, 6250 * k},
         {3125 * k, 3125 * k},
         {1562500, 1562500},
         {781250, 781250},
         {3125 * k, 125 * k},
         {3125 * k, 5 * k},
         {3125 * k, 1 * k},
         {3125 * k, 100},
         {3125 * k, 10}},
        {500 * M, 250 * M, 125 * M, 100 * M, 50 * M, 25 * M, 20 * M, 12500 * k, 10 * M, 6250 * k,
         5 * M, 4 * M, 2500 * k, 2 * M, 1 * M},
        12);
}

} // namespace

DeviceSettings MakeModelDeviceSettings(DeviceType deviceType, DeviceId deviceId,
                                       bool isSimulation, const ModelSettingsOptions& options) {
    DeviceSettings settings(deviceType, deviceId, isSimulation);
    settings.SetUsbSpeed(options.mUsbSpeed);
    // Any speed other than super speed counts as restricted, unless the override option is set.
    const bool usb2Restricted =
        options.mUsbSpeed != kUsbSuperSpeed && !options.mOverrideUsb2PowerLimit;
    switch (deviceType) {
    case DeviceType::Kavro:
        FillKavro(settings);
        break;
    case DeviceType::Kavro16:
        FillKavro16(settings, options.mKavro16ThresholdSelection);
        break;
    case DeviceType::Kavro4:
        FillKavro4(settings);
        break;
    case DeviceType::Kavro8:
        FillKavro8(settings);
        break;
    case DeviceType::KavroPro8:
        FillKavroPro(settings, 8, usb2Restricted);
        break;
    case DeviceType::KavroPro16:
        FillKavroPro(settings, 16, usb2Restricted);
        break;
    default:
        VARNEL_FAIL("Invalid device");
    }
    return settings;
}

} // namespace Varnel
