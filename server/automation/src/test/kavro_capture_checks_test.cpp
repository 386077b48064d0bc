/*
 * Checks the steps that turn a Kavro capture request into DeviceSettings: accept the model, apply
 * the channels, then choose the sample rate, the threshold and the glitch filters. Model and
 * Channels build the inputs, and Rates joins channels and rates in a device configuration. The
 * steps work on one settings object, so their order matters: channels are applied before a rate is
 * selected, and glitch widths are converted with the selected rate. Refusals come back as a
 * grpc::Status with the text for the client.
 */
#include "kavro_capture_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace Varnel::Automation {
namespace {

namespace api = ::varnel::automation;

// The speed defaults to SuperSpeed so that the USB 2.0 restriction stays out of tests that do not
// ask for it.
DeviceSettings Model(DeviceType type, uint32_t usbSpeed = kUsbSuperSpeed)
{
    ModelSettingsOptions options;
    options.mUsbSpeed = usbSpeed;
    return MakeModelDeviceSettings(type, DeviceId{1, type}, true, options);
}

api::KavroChannels Channels(std::vector<uint32_t> digital, std::vector<uint32_t> analog = {})
{
    api::KavroChannels channels;
    for (uint32_t d : digital) {
        channels.add_digital_channels(d);
    }
    for (uint32_t a : analog) {
        channels.add_analog_channels(a);
    }
    return channels;
}

TEST(KavroCaptureChecksTest, OnlyTheKavro8AndTheProModelsCapture)
{
    for (DeviceType type : {DeviceType::Kavro, DeviceType::Kavro16, DeviceType::Kavro4}) {
        SCOPED_TRACE(EnumToString(type));
        grpc::Status status = CheckKavroDeviceType(Model(type));
        EXPECT_EQ(status.error_message(), "10: Device type " + std::string(EnumToString(type)) + " is not supported.");
    }
    for (DeviceType type : {DeviceType::Kavro8, DeviceType::KavroPro8, DeviceType::KavroPro16}) {
        EXPECT_TRUE(CheckKavroDeviceType(Model(type)).ok()) << EnumToString(type);
    }
}

TEST(KavroCaptureChecksTest, NamedChannelsAreEnabledAndEveryOtherOneDisabled)
{
    DeviceSettings settings = Model(DeviceType::KavroPro8);
    // Channel 5 is in both lists and channel 0 in the digital one alone, so the loop sees a
    // channel with both parts, one with digital only and the rest with neither.
    ASSERT_TRUE(ApplyKavroChannels(settings, Channels({0, 5}, {5})).ok());
    for (uint32_t i = 0; i < settings.ChannelCount(); ++i) {
        const ChannelConfiguration& channel = settings.ChannelConfigByIndex(i);
        EXPECT_EQ(channel.IsDigitalEnabled(), i == 0 || i == 5) << i;
        EXPECT_EQ(channel.IsAnalogEnabled(), i == 5) << i;
    }
}

TEST(KavroCaptureChecksTest, UsbTwoBlocksTheUpperProChannels)
{
    // Channel 0 is allowed, so the refusal has to name 8, the first one beyond the eight that pass
    // at the end of this test.
    DeviceSettings refused = Model(DeviceType::KavroPro16, kUsbHighSpeed);
    EXPECT_EQ(ApplyKavroChannels(refused, Channels({0, 8})).error_message(),
              "10: Digital channel 8 is disabled due to USB 2.0 current restrictions. Reconnect your device over USB "
              "3.0.");
    DeviceSettings analog = Model(DeviceType::KavroPro16, kUsbHighSpeed);
    EXPECT_EQ(ApplyKavroChannels(analog, Channels({}, {9})).error_message(),
              "10: Analog channel 9 is disabled due to USB 2.0 current restrictions. Reconnect your device over USB "
              "3.0.");
    // The lower channels pass: the blocked ones start disabled, so nothing
    // has to be switched off there.
    DeviceSettings lower = Model(DeviceType::KavroPro16, kUsbHighSpeed);
    EXPECT_TRUE(ApplyKavroChannels(lower, Channels({0, 1, 2, 3, 4, 5, 6, 7})).ok());
}

// A rate of 0 stands for no rate given, which SelectKavroSampleRate refuses when channels of that
// kind are enabled.
api::KavroDeviceConfiguration Rates(const api::KavroChannels& channels, uint32_t digitalHz, uint32_t analogHz)
{
    api::KavroDeviceConfiguration config;
    *config.mutable_kavro_channels() = channels;
    config.set_digital_sample_rate(digitalHz);
    config.set_analog_sample_rate(analogHz);
    return config;
}

// The allowed-rates refusal lists every option of the model whole, however
// long the list: each pair it names is taken when asked for, and the text
// ends with the last one.
TEST(KavroCaptureChecksTest, AllowedRatesRefusalListsEveryOptionWhole)
{
    const std::string head = "10: A sample rate is required for every enabled channel type. Allowed sample rates with "
                             "channel configuration, as { digital hz, analog hz }: ";
    const std::regex pair(R"(\{ (\d+), (\d+) \})");
    std::size_t longest = 0;
    for (DeviceType type : {DeviceType::Kavro8, DeviceType::KavroPro8, DeviceType::KavroPro16}) {
        // Each model is asked twice, with digital channel 0 alone and with analog channel 0 added,
        // because an analog rate is required in the second case only.
        for (const std::vector<uint32_t>& analog : {std::vector<uint32_t>{}, std::vector<uint32_t>{0}}) {
            SCOPED_TRACE(std::string(EnumToString(type)) + (analog.empty() ? " digital" : " digital and analog"));
            const api::KavroChannels channels = Channels({0}, analog);
            DeviceSettings settings = Model(type);
            ASSERT_TRUE(ApplyKavroChannels(settings, channels).ok());
            const std::string message = SelectKavroSampleRate(settings, Rates(channels, 0, 0)).error_message();
            longest = std::max(longest, message.size());
            ASSERT_EQ(message.rfind(head, 0), 0U) << message;
            ASSERT_EQ(message.back(), '.') << message;
            const std::string list = message.substr(head.size(), message.size() - head.size() - 1);
            std::string rebuilt;
            std::size_t count = 0;
            // Joining the matched pairs with ", " must give the list back, which shows that no
            // text escaped the pattern; a shortened or malformed entry would be missing from
            // rebuilt.
            for (auto it = std::sregex_iterator(list.begin(), list.end(), pair); it != std::sregex_iterator(); ++it) {
                rebuilt += (rebuilt.empty() ? "" : ", ") + it->str();
                ++count;
                // A fresh object for each pair, because a successful selection is stored in the
                // settings and would carry over to the next one.
                DeviceSettings again = Model(type);
                ASSERT_TRUE(ApplyKavroChannels(again, channels).ok());
                // In the digital-only case the pair's analog number is replaced by 0, as no analog
                // channel is there to need it.
                const grpc::Status taken = SelectKavroSampleRate(
                    again, Rates(channels, static_cast<uint32_t>(std::stoul((*it)[1])),
                                 analog.empty() ? 0 : static_cast<uint32_t>(std::stoul((*it)[2]))));
                EXPECT_TRUE(taken.ok()) << it->str() << ": " << taken.error_message();
            }
            EXPECT_EQ(rebuilt, list);
            // The comparison above would also pass for a well-formed list that is too short, so
            // the count is held against the model's own options.
            EXPECT_EQ(count, GetAvailableSampleRateOptions(settings).size());
        }
    }
    // The lists are longer than any bound on echoed values.
    EXPECT_GT(longest, 1000U);
}

TEST(KavroCaptureChecksTest, ThresholdsChooseTheMatchingOptionAndItsVoltage)
{
    struct Case {
        double volts;
        const char* option;
        double ioVoltage;
    };
    for (const Case& c : {Case{1.2, "1.2 Volts", 1.2}, Case{1.8, "1.8 Volts", 1.8}, Case{3.3, "3.3+ Volts", 3.3}}) {
        SCOPED_TRACE(c.option);
        DeviceSettings settings = Model(DeviceType::KavroPro16);
        std::optional<double> ioVoltage;
        ASSERT_TRUE(SelectDigitalThreshold(settings, ioVoltage, c.volts).ok());
        EXPECT_EQ(settings.GetDigitalVoltageThreshold(), c.option);
        EXPECT_EQ(ioVoltage, c.ioVoltage);
    }
    // 0 keeps the device's own choice and reports its voltage.
    DeviceSettings settings = Model(DeviceType::KavroPro8);
    const std::string before = settings.GetDigitalVoltageThreshold();
    std::optional<double> ioVoltage;
    ASSERT_TRUE(SelectDigitalThreshold(settings, ioVoltage, 0.0).ok());
    EXPECT_EQ(settings.GetDigitalVoltageThreshold(), before);
    // The expected voltage is derived from the option that was already set, so the check does not
    // depend on which one the model starts with.
    EXPECT_EQ(ioVoltage, VoltageOption(before).GetKavroProIoVoltage());
    // No options: nothing to report.
    DeviceSettings kavro8 = Model(DeviceType::Kavro8);
    ASSERT_TRUE(SelectDigitalThreshold(kavro8, ioVoltage, 0.0).ok());
    // The variable is reused from the KavroPro8 call, so a value left there has to be cleared, not
    // merely left alone.
    EXPECT_FALSE(ioVoltage.has_value());
    // A negative voltage is refused even on this model, which has no threshold options, and the
    // text lists the volts a request may name.
    EXPECT_EQ(SelectDigitalThreshold(kavro8, ioVoltage, -1.2).error_message(),
              "10: Invalid digital threshold \"-1.2\", available options: 1.2, 1.8, and 3.3.");
}

TEST(KavroCaptureChecksTest, GlitchWidthsRoundToWholeSamplesHalfAwayFromZero)
{
    DeviceSettings settings = Model(DeviceType::KavroPro16);
    api::KavroDeviceConfiguration config;
    *config.mutable_kavro_channels() = Channels({0, 1, 2});
    config.set_digital_sample_rate(500000000);
    ASSERT_TRUE(ApplyKavroChannels(settings, config.kavro_channels()).ok());
    ASSERT_TRUE(SelectKavroSampleRate(settings, config).ok());
    ASSERT_EQ(settings.GetSampleRateOption().DigitalSampleRateHz(), 500000000u);
    // At 500 MHz a sample lasts 2 ns: 1 ns is 0.5 samples and becomes 1, 2.5 ns is 1.25 and
    // becomes 1, 3 ns is 1.5 and becomes 2. Rounding halves to even would turn the first into 0.
    for (auto [channel, seconds] : {std::pair{0u, 1e-9}, std::pair{1u, 2.5e-9}, std::pair{2u, 3e-9}}) {
        auto* filter = config.add_glitch_filters();
        filter->set_channel_index(channel);
        filter->set_pulse_width_seconds(seconds);
    }
    std::unordered_map<uint32_t, int64_t> samples;
    ASSERT_TRUE(BuildGlitchFilters(settings, config, samples).ok());
    EXPECT_EQ(samples, (std::unordered_map<uint32_t, int64_t>{{0, 1}, {1, 1}, {2, 2}}));
}

TEST(KavroCaptureChecksTest, FindsTheNthDigitalSourceSkippingAnalogOnes)
{
    const std::vector<DataSourceDescription> sources = {
        {DataId("1/digital/0"), DataSourceType::Digital},
        {DataId("1/analog/0"), DataSourceType::Analog},
        {DataId("1/digital/1"), DataSourceType::Digital},
    };
    // The index counts digital sources, not positions: digital source 1 stands third in the list,
    // and with two of them index 2 finds nothing.
    EXPECT_EQ(FindDigitalDataSource(sources, 0), DataId("1/digital/0"));
    EXPECT_EQ(FindDigitalDataSource(sources, 1), DataId("1/digital/1"));
    EXPECT_EQ(FindDigitalDataSource(sources, 2), std::nullopt);
}

} // namespace
} // namespace Varnel::Automation
