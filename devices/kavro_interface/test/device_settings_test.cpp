#include "kavro_interface/device_settings.h"

#include "usb_device_testing/expect_assertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace Varnel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr uint32_t k = 1000;
constexpr uint32_t M = 1000000;

DeviceSettings Model(DeviceType type, uint32_t speed, bool overridePowerLimit = false) {
    ModelSettingsOptions options;
    options.mUsbSpeed = speed;
    options.mOverrideUsb2PowerLimit = overridePowerLimit;
    return MakeModelDeviceSettings(type, DeviceId{1234, type}, false, options);
}

// "digital;physical->delivered" with "-" for an absent side, so a failed
// comparison shows the whole list.
std::string Describe(const SampleRateOption& option) {
    const std::string digital =
        option.HasDigitalSampleRate() ? std::to_string(option.DigitalSampleRateHz()) : "-";
    const std::string analog = option.HasAnalogSampleRate()
                                   ? fmt::format("{}->{}", option.AnalogPhysicalSampleRateHz(),
                                                 option.AnalogSampleRateHz())
                                   : "-";
    return digital + ";" + analog;
}

std::vector<std::string> Describe(const std::vector<SampleRateOption>& options) {
    std::vector<std::string> texts;
    for (const auto& option : options) {
        texts.push_back(Describe(option));
    }
    return texts;
}

std::string Digital(uint32_t hz) { return std::to_string(hz) + ";-"; }
std::string Mixed(uint32_t digital, uint32_t physical, uint32_t delivered) {
    return fmt::format("{};{}->{}", digital, physical, delivered);
}

void SetDigital(DeviceSettings& settings, uint32_t count) {
    for (uint32_t i = 0; i < settings.ChannelCount(); ++i) {
        settings.ChannelConfigByIndex(i).EnableDigital(i < count);
    }
}

void SetAnalog(DeviceSettings& settings, uint32_t count) {
    for (uint32_t i = 0; i < settings.ChannelCount(); ++i) {
        settings.ChannelConfigByIndex(i).EnableAnalog(i < count);
    }
}

std::vector<std::vector<std::string>> AdvancedLists(const DeviceSettings& settings) {
    std::vector<std::vector<SampleRateOption>> lists;
    settings.GetAnalogAdvancedPerformanceOptions(lists);
    std::vector<std::vector<std::string>> texts;
    for (const auto& list : lists) {
        texts.push_back(Describe(list));
    }
    return texts;
}

TEST(DeviceSettingsTest, DigitalOnlyListFollowsBandwidthAndActiveChannels) {
    struct Case {
        const char* mName;
        DeviceType mType;
        uint32_t mSpeed;
        uint32_t mEnabled;  // Kavro16 only: the first n channels
        std::vector<uint32_t> mRates;
    };
    const std::vector<uint32_t> allKavro{24 * M, 16 * M, 12 * M, 8 * M, 4 * M, 2 * M, 1 * M,
                                         500 * k, 250 * k, 200 * k, 100 * k, 50 * k, 25 * k};
    const std::vector<uint32_t> allKavro16{100 * M, 80 * M, 50 * M, 40 * M, 32 * M,
                                           25 * M,  16 * M, 12500 * k, 10 * M, 8 * M,
                                           5 * M,   4 * M,  2 * M,  1 * M,  500 * k};
    const Case cases[] = {
        {"Kavro full speed: 8 x R <= 6 Mbit/s", DeviceType::Kavro, kUsbFullSpeed, 8,
         {500 * k, 250 * k, 200 * k, 100 * k, 50 * k, 25 * k}},
        {"Kavro high speed", DeviceType::Kavro, kUsbHighSpeed, 8, allKavro},
        {"Kavro16 three channels meet the budget exactly", DeviceType::Kavro16, kUsbHighSpeed, 3,
         allKavro16},
        {"Kavro16 all sixteen", DeviceType::Kavro16, kUsbHighSpeed, 16,
         std::vector<uint32_t>(allKavro16.begin() + 6, allKavro16.end())},
        {"Kavro16 four channels", DeviceType::Kavro16, kUsbHighSpeed, 4,
         std::vector<uint32_t>(allKavro16.begin() + 2, allKavro16.end())},
        {"Kavro16 none active offers every rate", DeviceType::Kavro16, kUsbHighSpeed, 0, allKavro16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        DeviceSettings settings = Model(c.mType, c.mSpeed);
        if (c.mType == DeviceType::Kavro16) {
            SetDigital(settings, c.mEnabled);
        }
        EXPECT_EQ(settings.EnabledDigitalChannelCount(), c.mEnabled);
        std::vector<SampleRateOption> options{SampleRateOption(1)};
        settings.GetDigitalOnlyPerforamnceOptions(options);
        std::vector<std::string> expected;
        for (const uint32_t rate : c.mRates) {
            expected.push_back(Digital(rate));
        }
        EXPECT_THAT(Describe(options), ElementsAreArray(expected));
    }
}

TEST(DeviceSettingsTest, ChosenDigitalOnlyOptionMustBeListed) {
    DeviceSettings settings = Model(DeviceType::Kavro, kUsbFullSpeed);
    EXPECT_TRUE(settings.TrySetPerformanceOption(SampleRateOption(500 * k)).HasValue());
    EXPECT_EQ(settings.GetSampleRateOption(), SampleRateOption(500 * k));

    const auto refused = settings.TrySetPerformanceOption(SampleRateOption(1 * M));
    ASSERT_FALSE(refused.HasValue());
    EXPECT_EQ(refused.Error(), "attempted to set invalid sample rate");
    EXPECT_EQ(settings.GetSampleRateOption(), SampleRateOption(500 * k));
    EXPECT_ASSERTION(settings.SetDigitalOnlyPerformanceOption(SampleRateOption(1 * M)),
                     "attempted to set invalid sample rate : false");
}

TEST(DeviceSettingsTest, BasicListIsTheModelTableExceptAtFullSpeed) {
    DeviceSettings settings = Model(DeviceType::Kavro4, kUsbHighSpeed);
    std::vector<SampleRateOption> options;
    settings.GetAnalogBasicPerformanceOptions(options);
    EXPECT_THAT(Describe(options),
                ElementsAre(Mixed(12 * M, 6 * M, 6 * M), Mixed(12 * M, 6 * M, 125 * k),
                            Mixed(12 * M, 6 * M, 5 * k), Mixed(12 * M, 6 * M, 1 * k),
                            Mixed(12 * M, 6 * M, 100), Mixed(12 * M, 6 * M, 10), Digital(12 * M),
                            Digital(6 * M), Digital(3 * M), Digital(1 * M)));
    EXPECT_FALSE(options[0].IsAnalogDownsampled());
    EXPECT_TRUE(options[1].IsAnalogDownsampled());

    DeviceSettings slow = Model(DeviceType::Kavro4, kUsbFullSpeed);
    slow.GetAnalogBasicPerformanceOptions(options);
    EXPECT_THAT(options, IsEmpty());
    const auto refused = slow.TrySetPerformanceOption(SampleRateOption(12 * M));
    ASSERT_FALSE(refused.HasValue());
    EXPECT_EQ(refused.Error(), "attempted to set invalid sample rate");
    EXPECT_ASSERTION(slow.SetAnalogBasicPerformanceOption(SampleRateOption(12 * M)),
                     "attempted to set invalid sample rate");
}

// A digital-only choice switches the analog input off; a later analog choice
// does not switch it back on.
TEST(DeviceSettingsTest, BasicDigitalOnlyChoiceDisablesToggleableAnalog) {
    DeviceSettings settings = Model(DeviceType::Kavro4, kUsbHighSpeed);
    ASSERT_TRUE(settings.ChannelConfigByIndex(0).IsAnalogEnabled());
    settings.SetAnalogBasicPerformanceOption(SampleRateOption(6 * M));
    EXPECT_FALSE(settings.ChannelConfigByIndex(0).IsAnalogEnabled());
    EXPECT_EQ(settings.EnabledAnalogChannelCount(), 0U);

    settings.SetAnalogBasicPerformanceOption(
        SampleRateOption(12 * M, true, 6 * M, true, 0, true, 125 * k));
    EXPECT_FALSE(settings.ChannelConfigByIndex(0).IsAnalogEnabled());
    EXPECT_EQ(settings.GetSampleRateOption().AnalogSampleRateHz(), 125 * k);
}

TEST(DeviceSettingsTest, AdvancedListsOfKavro8WithEverySideActive) {
    DeviceSettings settings = Model(DeviceType::Kavro8, kUsbHighSpeed);
    ASSERT_EQ(settings.EnabledDigitalChannelCount(), 8U);
    ASSERT_EQ(settings.EnabledAnalogChannelCount(), 8U);
    const auto lists = AdvancedLists(settings);
    ASSERT_EQ(lists.size(), 5U);
    EXPECT_THAT(lists[0], ElementsAre(Mixed(5 * M, 2500 * k, 2500 * k),
                                      Mixed(20 * M, 1250 * k, 1250 * k),
                                      Mixed(25 * M, 625 * k, 625 * k),
                                      Mixed(20 * M, 1250 * k, 125 * k),
                                      Mixed(20 * M, 1250 * k, 5 * k), Mixed(20 * M, 1250 * k, 1 * k),
                                      Mixed(20 * M, 1250 * k, 100), Mixed(20 * M, 1250 * k, 10)));
    EXPECT_THAT(lists[3], ElementsAre(Mixed(5 * M, 625 * k, 625 * k)));
    EXPECT_THAT(lists[4], IsEmpty());
}

TEST(DeviceSettingsTest, AdvancedListsOfKavro8WithOneSideEach) {
    DeviceSettings settings = Model(DeviceType::Kavro8, kUsbHighSpeed);
    SetDigital(settings, 1);
    SetAnalog(settings, 1);
    const auto lists = AdvancedLists(settings);
    ASSERT_EQ(lists.size(), 5U);
    const std::vector<std::pair<uint32_t, uint32_t>> pairs{
        {10 * M, 10 * M},     {5 * M, 5 * M},       {2500 * k, 2500 * k}, {1250 * k, 1250 * k},
        {625 * k, 625 * k},   {1250 * k, 125 * k},  {1250 * k, 5 * k},    {1250 * k, 1 * k},
        {1250 * k, 100},      {1250 * k, 10}};
    std::vector<std::string> expected;
    for (const auto& [physical, delivered] : pairs) {
        expected.push_back(Mixed(100 * M, physical, delivered));
    }
    EXPECT_THAT(lists[0], ElementsAreArray(expected));
    EXPECT_THAT(lists[1], ElementsAreArray(expected));
    ASSERT_FALSE(lists[2].empty());
    EXPECT_EQ(lists[2][0], Mixed(50 * M, 10 * M, 10 * M));
}

TEST(DeviceSettingsTest, AdvancedListsWithOnlyOneKindOfSide) {
    DeviceSettings digitalOnly = Model(DeviceType::Kavro8, kUsbHighSpeed);
    SetAnalog(digitalOnly, 0);
    SetDigital(digitalOnly, 8);
    auto lists = AdvancedLists(digitalOnly);
    ASSERT_EQ(lists.size(), 1U);
    // 8 x R <= 300 Mbit/s.
    EXPECT_THAT(lists[0], ElementsAre(Digital(25 * M), Digital(20 * M), Digital(10 * M),
                                      Digital(8 * M), Digital(5 * M), Digital(4 * M),
                                      Digital(2 * M), Digital(1 * M)));

    DeviceSettings analogOnly = Model(DeviceType::Kavro8, kUsbHighSpeed);
    SetDigital(analogOnly, 0);
    SetAnalog(analogOnly, 8);
    lists = AdvancedLists(analogOnly);
    ASSERT_EQ(lists.size(), 1U);
    // 12 x P x 8 <= 300 Mbit/s.
    EXPECT_THAT(lists[0], ElementsAre("-;2500000->2500000", "-;1250000->1250000",
                                      "-;625000->625000", "-;1250000->125000", "-;1250000->5000",
                                      "-;1250000->1000", "-;1250000->100", "-;1250000->10"));
}

TEST(DeviceSettingsTest, Pro16AtSuperSpeedStartsBelowTheFastestPair) {
    DeviceSettings settings = Model(DeviceType::KavroPro16, kUsbSuperSpeed);
    ASSERT_EQ(settings.EnabledDigitalChannelCount(), 16U);
    ASSERT_EQ(settings.EnabledAnalogChannelCount(), 16U);
    EXPECT_FALSE(settings.HasLimitedBandwidth());
    const auto lists = AdvancedLists(settings);
    ASSERT_EQ(lists.size(), 5U);
    ASSERT_FALSE(lists[0].empty());
    EXPECT_EQ(lists[0][0], Mixed(25 * M, 12500 * k, 12500 * k));
}

// Rates within the budget are skipped while the mix cycle would need more
// than 255 words: with 16 digital channels and the 1.5625 MHz converter rate
// only 6.25 MHz gives a short cycle.
TEST(DeviceSettingsTest, AdvancedListsSkipRatesWithTooLongMixCycles) {
    DeviceSettings settings = Model(DeviceType::KavroPro16, kUsbSuperSpeed);
    SetAnalog(settings, 1);
    const auto lists = AdvancedLists(settings);
    ASSERT_EQ(lists.size(), 5U);
    ASSERT_GE(lists[0].size(), 7U);
    EXPECT_THAT(std::vector<std::string>(lists[0].begin(), lists[0].begin() + 7),
                ElementsAre(Mixed(125 * M, 50 * M, 50 * M), Mixed(125 * M, 12500 * k, 12500 * k),
                            Mixed(125 * M, 6250 * k, 6250 * k), Mixed(125 * M, 3125 * k, 3125 * k),
                            Mixed(6250 * k, 1562500, 1562500), Mixed(6250 * k, 781250, 781250),
                            Mixed(125 * M, 3125 * k, 125 * k)));
}

TEST(DeviceSettingsTest, ChosenAdvancedOptionKeepsItsBandwidthLevel) {
    DeviceSettings settings = Model(DeviceType::Kavro8, kUsbHighSpeed);
    const SampleRateOption levelThree(5 * M, true, 625 * k, true, 3, false, 625 * k);
    ASSERT_TRUE(settings.TrySetPerformanceOption(levelThree).HasValue());
    EXPECT_EQ(settings.GetSampleRateOption().GetBandwidthLevel(), 3U);

    const SampleRateOption wrongLevel(5 * M, true, 625 * k, true, 4, false, 625 * k);
    const auto refused = settings.TrySetPerformanceOption(wrongLevel);
    ASSERT_FALSE(refused.HasValue());
    EXPECT_EQ(refused.Error(), "invalid sample rate option");
    EXPECT_EQ(settings.GetSampleRateOption(), levelThree);
    EXPECT_ASSERTION(settings.SetAnalogAdvancedPerformanceOption(wrongLevel),
                     "invalid sample rate option");

    SetDigital(settings, 0);
    SetAnalog(settings, 0);
    const auto noChannels = settings.TrySetPerformanceOption(levelThree);
    ASSERT_FALSE(noChannels.HasValue());
    EXPECT_EQ(noChannels.Error(), "no channels selected");
    std::vector<std::vector<SampleRateOption>> lists;
    EXPECT_ASSERTION(settings.GetAnalogAdvancedPerformanceOptions(lists), "no channels selected");
}

TEST(DeviceSettingsTest, ProChannelsAboveEightAreRestrictedBelowSuperSpeed) {
    struct Case {
        const char* mName;
        DeviceType mType;
        uint32_t mSpeed;
        bool mOverride;
        bool mRestricted;
        bool mLimited;
    };
    const Case cases[] = {
        {"Pro16 high speed", DeviceType::KavroPro16, kUsbHighSpeed, false, true, true},
        {"Pro16 high speed with override", DeviceType::KavroPro16, kUsbHighSpeed, true, false, true},
        {"Pro16 super speed", DeviceType::KavroPro16, kUsbSuperSpeed, false, false, false},
        {"Pro8 high speed has no channel 8", DeviceType::KavroPro8, kUsbHighSpeed, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        DeviceSettings settings = Model(c.mType, c.mSpeed, c.mOverride);
        EXPECT_EQ(settings.HasLimitedBandwidth(), c.mLimited);
        const uint32_t usable = c.mRestricted ? 8 : settings.ChannelCount();
        EXPECT_EQ(settings.EnabledDigitalChannelCount(), usable);
        EXPECT_EQ(settings.EnabledAnalogChannelCount(), usable);
        if (c.mRestricted) {
            ChannelConfiguration& channel = settings.ChannelConfigByIndex(8);
            EXPECT_EQ(channel.GetDigitalState(), EnableState::Disabled);
            EXPECT_EQ(channel.GetAnalogState(), EnableState::Disabled);
            const auto refused = channel.TryEnableDigital(true);
            ASSERT_FALSE(refused.HasValue());
            EXPECT_EQ(refused.Error(), "digital channel cannot be enabled");
            EXPECT_EQ(channel.GetDigitalState(), EnableState::Disabled);
        }
    }
    DeviceSettings settings = Model(DeviceType::KavroPro16, kUsbHighSpeed);
    EXPECT_ASSERTION(settings.ChannelConfigByIndex(15).EnableDigital(true),
                     "digital channel cannot be enabled");
}

TEST(DeviceSettingsTest, EnableChecksFollowAvailability) {
    DeviceSettings kavro = Model(DeviceType::Kavro, kUsbHighSpeed);
    ChannelConfiguration& always = kavro.ChannelConfigByIndex(0);
    EXPECT_TRUE(always.TryEnableDigital(true).HasValue());
    const auto disable = always.TryEnableDigital(false);
    ASSERT_FALSE(disable.HasValue());
    EXPECT_EQ(disable.Error(), "invalid enable state");
    const auto analog = always.TryEnableAnalog(true);
    ASSERT_FALSE(analog.HasValue());
    EXPECT_EQ(analog.Error(), "invalid enable state");
    EXPECT_EQ(always.GetAnalogState(), EnableState::NotApplicable);
    EXPECT_ASSERTION(kavro.ChannelConfigByIndex(1).EnableDigital(false), "invalid enable state");
    EXPECT_ASSERTION(kavro.ChannelConfigByIndex(1).EnableAnalog(false), "invalid enable state");
    EXPECT_ASSERTION((void)kavro.ChannelConfigByIndex(8), "index out of range");

    // An AlwaysEnabled side counts whatever its state says.
    DeviceSettings kavro4 = Model(DeviceType::Kavro4, kUsbHighSpeed);
    EXPECT_EQ(kavro4.EnabledDigitalChannelCount(), 4U);
    kavro4.ChannelConfigByIndex(0).EnableAnalog(false);
    std::vector<uint32_t> digital{99};
    std::vector<uint32_t> analogChannels{99};
    kavro4.GetEnabledChannels(digital, analogChannels);
    EXPECT_THAT(digital, ElementsAre(0U, 1U, 2U, 3U));
    EXPECT_THAT(analogChannels, IsEmpty());
}

TEST(DeviceSettingsTest, RequiredBitRateUsesThePhysicalRateWhenDownsampled) {
    DeviceSettings kavro4 = Model(DeviceType::Kavro4, kUsbHighSpeed);
    kavro4.SetAnalogBasicPerformanceOption(
        SampleRateOption(12 * M, true, 6 * M, true, 0, true, 5 * k));
    // 4 x 12M digital + 1 x 8 bits x 6M physical.
    EXPECT_EQ(kavro4.GetRequiredBitRate(), 4ULL * 12 * M + 8ULL * 6 * M);

    DeviceSettings pro = Model(DeviceType::KavroPro16, kUsbSuperSpeed);
    const SampleRateOption option(25 * M, true, 12500 * k, true, 0, false, 12500 * k);
    pro.SetAnalogAdvancedPerformanceOption(option);
    EXPECT_EQ(pro.GetRequiredBitRate(), 16ULL * 25 * M + 16ULL * 12 * 12500 * k);
}

TEST(DeviceSettingsTest, InterfaceTypeAndBandwidthChecks) {
    const DeviceSettings kavro = Model(DeviceType::Kavro, kUsbHighSpeed);
    EXPECT_EQ(kavro.GetPerformanceInterfaceType(), PerformanceInterfaceType::DigitalOnly);
    EXPECT_EQ(Model(DeviceType::Kavro4, kUsbHighSpeed).GetPerformanceInterfaceType(),
              PerformanceInterfaceType::AnalogBasic);
    EXPECT_EQ(Model(DeviceType::KavroPro8, kUsbHighSpeed).GetPerformanceInterfaceType(),
              PerformanceInterfaceType::AnalogAdvanced);
    EXPECT_FALSE(kavro.HasLimitedBandwidth());
    EXPECT_TRUE(Model(DeviceType::Kavro, kUsbSuperSpeed).HasLimitedBandwidth());
    EXPECT_EQ(Model(DeviceType::Kavro, kUsbSuperSpeed).GetInterfaceMaximumBitRate(), 3000000000ULL);

    std::vector<SampleRateOption> options;
    EXPECT_ASSERTION(kavro.GetAnalogBasicPerformanceOptions(options),
                     "invalid performance interface type");
    DeviceSettings mso(DeviceType::Mso, DeviceId{1, DeviceType::Mso}, true);
    EXPECT_ASSERTION((void)mso.GetPerformanceInterfaceType(), "Invalid device");
    DeviceSettings badSpeed = Model(DeviceType::Kavro, kUsbHighSpeed);
    badSpeed.SetUsbSpeed(7);
    EXPECT_ASSERTION((void)badSpeed.GetInterfaceMaximumBitRate(), "Invalid USB speed");
}

TEST(SampleRateOptionTest, ReadersAndMatching) {
    const SampleRateOption downsampled(12 * M, true, 6 * M, true, 0, true, 125 * k);
    EXPECT_FALSE(downsampled.Matches(12.0 * M, 125000.0));
    EXPECT_TRUE(downsampled.Matches(12.0 * M, 6.0 * M));
    EXPECT_FALSE(downsampled.Matches(12.0 * M, std::nullopt));
    EXPECT_TRUE(SampleRateOption(6 * M).Matches(6.0 * M, std::nullopt));
    EXPECT_FALSE(SampleRateOption(6 * M).Matches(6.0 * M + 0.5, std::nullopt));

    // The downsampled flag is not compared.
    EXPECT_EQ(downsampled, SampleRateOption(12 * M, true, 6 * M, true, 0, false, 125 * k));
    EXPECT_NE(downsampled, SampleRateOption(12 * M, true, 6 * M, true, 1, true, 125 * k));
    EXPECT_NE(SampleRateOption(), SampleRateOption(0, false, 0, false, 0, false, 0));

    EXPECT_ASSERTION((void)SampleRateOption().DigitalSampleRateHz(),
                     "attempt to read un-set SampleRateOption");
    EXPECT_ASSERTION((void)SampleRateOption(6 * M).AnalogPhysicalSampleRateHz(),
                     "analog sample rate is not valid");
    EXPECT_ASSERTION(
        (void)SampleRateOption(0, false, 6 * M, true, 0, false, 6 * M).DigitalSampleRateHz(),
        "digital sample rate is not valid");
}

TEST(DeviceSettingsTest, CopyKeepsChoicesAndTablesAreSorted) {
    DeviceSettings settings(DeviceType::Kavro16, DeviceId{7, DeviceType::Kavro16}, true);
    settings.SetUsbSpeed(kUsbHighSpeed);
    settings.AddChannel(ChannelType::Digital, ChannelAvailability::Toggleable,
                        ChannelAvailability::NotAvailable, 0.0F, 0.0F);
    settings.SetDigitalOnlySampleRates({1 * M, 4 * M, 2 * M});
    settings.AddDigitalVoltageThresholdOption("low");
    settings.SetDigitalVoltageThreshold("not an option");
    settings.SetDigitalOnlyPerformanceOption(SampleRateOption(2 * M));

    const DeviceSettings copy = settings;
    EXPECT_EQ(copy.GetSampleRateOption(), SampleRateOption(2 * M));
    EXPECT_EQ(copy.GetDigitalVoltageThreshold(), "not an option");
    EXPECT_TRUE(copy.IsSimulation());
    EXPECT_EQ(copy.GetDeviceId(), (DeviceId{7, DeviceType::Kavro16}));
    std::vector<SampleRateOption> options;
    copy.GetDigitalOnlyPerforamnceOptions(options);
    EXPECT_THAT(Describe(options), ElementsAre(Digital(4 * M), Digital(2 * M), Digital(1 * M)));
}

TEST(DeviceSettingsTest, ModelThresholdsAndVoltages) {
    std::vector<std::string> names;
    const DeviceSettings pro = Model(DeviceType::KavroPro8, kUsbSuperSpeed);
    pro.GetDigitalVoltageThresholdOptions(names);
    EXPECT_THAT(names, ElementsAre("1.2 Volts", "1.8 Volts", "3.3+ Volts"));
    EXPECT_EQ(pro.GetDigitalVoltageThreshold(), "3.3+ Volts");
    EXPECT_EQ(VoltageOption("1.2 Volts").GetKavroProIoVoltage(), 1.2);
    EXPECT_EQ(VoltageOption("3.3+ Volts").GetKavroProIoVoltage(), 3.3);
    EXPECT_ASSERTION((void)VoltageOption("3.3 Volts").GetKavroProIoVoltage(),
                     "Not a valid Pro16 IO voltage option");

    ModelSettingsOptions options;
    options.mKavro16ThresholdSelection = 1;
    const DeviceSettings kavro16 =
        MakeModelDeviceSettings(DeviceType::Kavro16, DeviceId{}, true, options);
    EXPECT_EQ(kavro16.GetDigitalVoltageThreshold(), "3.6V to 5.0V");
    EXPECT_FALSE(Model(DeviceType::Kavro8, kUsbHighSpeed).HasDigitalVoltageThresholdOptions());
    EXPECT_FALSE(Model(DeviceType::Kavro, kUsbHighSpeed).HasAnalogCapableChannels());
    EXPECT_TRUE(Model(DeviceType::Kavro4, kUsbHighSpeed).HasAnalogCapableChannels());
}

} // namespace
} // namespace Varnel
