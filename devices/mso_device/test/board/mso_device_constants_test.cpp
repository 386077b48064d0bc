/*
 * Pins the tables that lead from a pod part number to its limits, boards, signal offsets and ADC
 * register sequence, and with them DAC voltage rounding, number parsing and enumerator names. The
 * part number is the key: it selects a constants record, and the ADC configuration and DAC
 * rounding then work from that record. Expected values are mostly written out as literals, so an
 * edited table row fails here and has to be changed in both places. Most unknown keys must throw;
 * the lookup by part number value returns an empty optional instead.
 */
#include "mso_device/board/mso_device_constants.h"

#include "mso_device/board/component/adc_12qj1600.h"
#include "mso_device/board/mso_device_interface.h"
#include "mso_device/board/mso_device_signal_offsets.h"
#include "usb_device_testing/expect_assertion.h"

#include "test_support/json_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace Varnel {
namespace {

using Testing::CaptureFailure;
using Testing::InvalidArgument;
using Testing::OutOfRange;
using Testing::RuntimeError;

TEST(MsoDeviceConstantsTest, PodsHaveTheirRows)
{
    const MsoDeviceConstants big = GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
    EXPECT_EQ(big.mAnalogChannelCount, 4);
    EXPECT_EQ(big.mAdcResolutionBits, 12U);
    EXPECT_EQ(big.mMinAdcCode, -2048);
    EXPECT_EQ(big.mMaxAdcCode, 2047);
    EXPECT_EQ(big.mClockRateHz, 1.6e9);
    EXPECT_EQ(big.mAnalogSampleRate, 1.6e9);
    EXPECT_EQ(big.mScopeDigitalSampleRate, 1.6e9);
    EXPECT_EQ(big.mAnalogBandwidthHz, 2.0e8);
    EXPECT_EQ(big.mMaxWaveformSampleLength, 1000000000U);
    EXPECT_EQ(big.mDdrMemoryCapacityMegabytes, 6000U);
    EXPECT_EQ(big.mFpgaImageType, FpgaImageType::GSa_1_6);
    EXPECT_EQ(big.mVgaFilter, VgaFilter::MHz_350);
    EXPECT_EQ(big.mAnalogLimit_MaxTotalTriggerBufferLength, 1048559616);
    EXPECT_EQ(big.mAnalogLimit_MinTriggerBufferIndex, -1048559616);
    EXPECT_EQ(big.mAnalogLimit_MaxTriggerBufferIndex, 281474976694271);
    // This limit and the next exceed 32 bits, so the members and the arithmetic on them have to be
    // 64 bits wide.
    EXPECT_EQ(big.mAnalogLimit_MaxHoldoffSamples, 34359738360);
    EXPECT_EQ(big.mAnalogLimit_MaxTimeoutSamples, 140737488355320);
    EXPECT_EQ(big.mLascSampleRateHz, 1.2e9);

    const MsoDeviceConstants small = GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_2ch_100Mhz_9b_100Ms);
    EXPECT_EQ(small.mAnalogChannelCount, 2);
    EXPECT_EQ(small.mAdcResolutionBits, 9U);
    // 9-bit pods still use the 12-bit code range: 2040 = -2048 + 511 x 8, the top of 512 codes
    // spaced 8 apart.
    EXPECT_EQ(small.mMaxAdcCode, 2040);
    EXPECT_EQ(small.mAnalogSampleRate, 1.0e9);
    EXPECT_EQ(small.mAnalogLimit_MaxTotalTriggerBufferLength, 524271616);
    EXPECT_EQ(small.mDdrMemoryCapacityMegabytes, 1500U);
    EXPECT_EQ(small.mFpgaImageType, FpgaImageType::GSa_1_0);
    EXPECT_EQ(small.mVgaFilter, VgaFilter::MHz_200);
    EXPECT_EQ(small.mLascSampleRateHz, 1.0e9) << "smart cables run at 1.0e9 on the 100 MHz pods";

    // Relations that must hold for each pod, including those without literal checks above.
    for (std::size_t i = 0; i < MsoPodPartNumber_impl::Count(); ++i) {
        const MsoPodPartNumber pod = MsoPodPartNumber_impl::ValueAt(i);
        SCOPED_TRACE(MsoPodPartNumber_impl::NameAt(i));
        const MsoDeviceConstants c = GetMsoDeviceConstants(pod);
        // The count is maximum - minimum + 1: 2040 + 2048 + 1 = 4089 for 9 bits and 2047 + 2048 +
        // 1 = 4096 for 12 bits.
        EXPECT_EQ(c.GetAdcCodeCount(), c.mAdcResolutionBits == 9 ? 4089 : 4096);
        EXPECT_EQ(c.mAnalogLimit_MinTriggerBufferIndex, -c.mAnalogLimit_MaxTotalTriggerBufferLength);
        EXPECT_EQ(c.mLascSampleRateHz, c.mAnalogBandwidthHz == 2.0e8 ? 1.2e9 : 1.0e9);
    }

    // A value outside the enumeration must fail in both tables. The expected text is that of
    // std::unordered_map::at in Microsoft's standard library.
    const auto unknown = static_cast<MsoPodPartNumber>(99);
    EXPECT_EQ(CaptureFailure([&] { (void)GetMsoDeviceConstants(unknown); }),
              OutOfRange("invalid unordered_map<K, T> key"));
    EXPECT_EQ(CaptureFailure([&] { (void)GetPodBoardPartNumbers(unknown); }),
              OutOfRange("invalid unordered_map<K, T> key"));
}

TEST(MsoDeviceConstantsTest, PodsMapToTheirBoards)
{
    // The AFE board cannot be derived from the pod's name: the 200 MHz 9-bit pod in the last row
    // carries a 12-bit board. The main board depends on both record length and channel count: the
    // 1000Ms rows get 3 GB with two channels and 6 GB with four.
    const struct {
        MsoPodPartNumber pod;
        MsoMainBoardPartNumber main;
        MsoAfeBoardPartNumber afe;
    } cases[] = {
        {MsoPodPartNumber::MsoPod_2ch_100Mhz_9b_100Ms, MsoMainBoardPartNumber::MsoMain_1_5_GB,
         MsoAfeBoardPartNumber::MsoAfe_2ch_9b},
        {MsoPodPartNumber::MsoPod_2ch_100Mhz_12b_1000Ms, MsoMainBoardPartNumber::MsoMain_3_GB,
         MsoAfeBoardPartNumber::MsoAfe_2ch_12b},
        {MsoPodPartNumber::MsoPod_4ch_100Mhz_9b_1000Ms, MsoMainBoardPartNumber::MsoMain_6_GB,
         MsoAfeBoardPartNumber::MsoAfe_4ch_9b},
        {MsoPodPartNumber::MsoPod_4ch_200Mhz_9b_100Ms, MsoMainBoardPartNumber::MsoMain_1_5_GB,
         MsoAfeBoardPartNumber::MsoAfe_4ch_12b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(MsoPodPartNumber_impl::ToString(c.pod));
        EXPECT_EQ(GetPodBoardPartNumbers(c.pod), std::make_pair(c.main, c.afe));
    }
}

// Every pod keeps its bandwidth group (the signal offsets it gets) and the
// ADC register sequence of its bring-up; a pod missing here fails.
TEST(MsoDeviceConstantsTest, EveryPodKeepsItsSignalOffsetsAndAdcSequence)
{
    using P = MsoPodPartNumber;
    const std::vector<AdcRegisterValue>& oneGs = AdcRegisterSequence_1GSps();
    const std::vector<AdcRegisterValue>& fast = AdcRegisterSequence_1_6GSps();
    // The rows refer to the shared sequences and do not copy them. They must stand in enumerator
    // order, because the loop uses one index for both this table and the enumeration.
    const struct {
        P pod;
        bool is200Mhz;
        const std::vector<AdcRegisterValue>& sequence;
    } cases[] = {
        {P::MsoPod_2ch_100Mhz_9b_100Ms, false, oneGs},  {P::MsoPod_2ch_100Mhz_9b_1000Ms, false, oneGs},
        {P::MsoPod_2ch_100Mhz_12b_100Ms, false, oneGs}, {P::MsoPod_2ch_100Mhz_12b_1000Ms, false, oneGs},
        {P::MsoPod_4ch_100Mhz_9b_100Ms, false, oneGs},  {P::MsoPod_4ch_100Mhz_9b_1000Ms, false, oneGs},
        {P::MsoPod_4ch_100Mhz_12b_100Ms, false, oneGs}, {P::MsoPod_4ch_100Mhz_12b_1000Ms, false, oneGs},
        {P::MsoPod_4ch_200Mhz_9b_100Ms, true, fast},    {P::MsoPod_4ch_200Mhz_9b_1000Ms, true, fast},
        {P::MsoPod_4ch_200Mhz_12b_100Ms, true, fast},   {P::MsoPod_4ch_200Mhz_12b_1000Ms, true, fast},
    };
    // A new pod has to be given a row here before the loop may index the table.
    ASSERT_EQ(std::size(cases), MsoPodPartNumber_impl::Count());
    for (std::size_t i = 0; i < MsoPodPartNumber_impl::Count(); ++i) {
        SCOPED_TRACE(MsoPodPartNumber_impl::NameAt(i));
        const auto& c = cases[i];
        ASSERT_EQ(c.pod, MsoPodPartNumber_impl::ValueAt(i));
        MsoDeviceMetadata device;
        device.mPodPartNumber = c.pod;
        MsoAfeMetadata afe;
        afe.mBoardRevision = MsoAfeBoardRevision::Rev01;
        // On this revision the bandwidth group moves the first two offsets. On Rev0F, called with
        // 7, it moves only the second: -80 for 200 MHz and -72 for 100 MHz.
        EXPECT_EQ(MsoDeviceSignalOffsets::GetSignalOffsetsForDevice(device, afe, std::nullopt),
                  (c.is200Mhz ? MsoDeviceSignalOffsets{-281, -95, -260, -47.54}
                              : MsoDeviceSignalOffsets{-278, -86, -260, -47.54}));
        afe.mBoardRevision = MsoAfeBoardRevision::Rev0F;
        EXPECT_EQ(MsoDeviceSignalOffsets::GetSignalOffsetsForDevice(device, afe, uint16_t{7}),
                  (MsoDeviceSignalOffsets{-28, c.is200Mhz ? -80 : -72, -7, -47.54}));

        // Copied because SetAdcFullScaleRange edits the vector in place, and the row refers to a
        // sequence that other pods use too.
        std::vector<AdcRegisterValue> expected = c.sequence;
        SetAdcFullScaleRange(expected, 0x1234);
        EXPECT_EQ(GetAdcRegisterConfiguration(GetMsoDeviceConstants(c.pod), {0x1234, false}), expected);
    }
}

TEST(MsoDeviceConstantsTest, DacVoltagesClampAndQuantize)
{
    const MsoDeviceConstants c = GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
    // One step is 5 V / 65536, about 76.3 microvolts, from the range of -2.5 to 2.5 V at 16 bits.
    // 1.0 V is 13107.2 steps and must give 13106, while -1.0 V gives -13107; likewise 0.001 V is
    // 13.1 steps and gives 12. Input is first clamped to the usable 2.25 V either way, so 3.0 and
    // 2.25 agree. NaN gives 0.
    const struct {
        double volts;
        double expected;
    } cases[] = {
        {0.0, 0.0},
        {1.0, 0.999908447265625},
        {-1.0, -0.9999847412109375},
        {2.25, 2.249908447265625},
        {3.0, 2.249908447265625},
        {-2.25, -2.2499847412109375},
        {-3.0, -2.2499847412109375},
        {0.001, 0.00091552734375},
        {0.00001, 0.0},
        {std::numeric_limits<double>::quiet_NaN(), 0.0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.volts);
        // The results are whole multiples of 5 / 65536, which a double holds exactly, so no
        // tolerance is needed.
        EXPECT_EQ(c.ClampAndQuantizeDacVoltage(testCase.volts), testCase.expected);
    }

    MsoDeviceConstants changed = c;
    // The rounding works only for the bit count of this DAC. Another depth in the record is caught
    // by an assertion and does not select another step size.
    changed.mDacBitDepth = 12;
    EXPECT_ASSERTION((void)changed.ClampAndQuantizeDacVoltage(1.0), ".*mDacBitDepth == Dac_8565_Constants::DacBitCount");
}

// The default pod's record, members in table order.
TEST(MsoDeviceConstantsTest, JsonListsEveryMemberInOrder)
{
    MsoDeviceConstants c = GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
    Testing::ExpectRoundTrip(
        c, R"({"minInputVoltage":-30.0,"maxInputVoltage":30.0,"minAdcCode":-2048,"maxAdcCode":2047,
        "adcResolutionBits":12,"analogChannelCount":4,"smartCablePortCount":5,"clockRateHz":1600000000.0,
        "analogSampleRate":1600000000.0,"analogBandwidthHz":200000000.0,"scopeDigitalSampleRate":1600000000.0,
        "maxWaveformSampleLength":1000000000,"minAnalogSamplesPerPacket":256,"maxAnalogSamplesPerPacket":7680,
        "minCapableDacVoltage":-2.5,"maxCapableDacVoltage":2.5,"minUsableDacVoltage":-2.25,"maxUsableDacVoltage":2.25,
        "dacBitDepth":16,"ddrMemoryCapacityMegabytes":6000,"fpgaImageType":"GSa_1_6","vgaFilter":"MHz_350",
        "analogLimit_MaxDownsampleRatio":1300000,"analogLimit_MinTotalTriggerBufferLength":8,
        "analogLimit_MaxTotalTriggerBufferLength":1048559616,"analogLimit_MinTriggerBufferIndex":-1048559616,
        "analogLimit_MaxTriggerBufferIndex":281474976694271,"analogLimit_MaxHoldoffSamples":34359738360,
        "analogLimit_MaxTimeoutSamples":140737488355320,"digitalLimit_MinGlitchFilterLength":5,
        "digitalLimit_MaxGlitchFilterLength":250000,"lascSampleRateHz":1200000000.0,"lascMinAllowedDacVoltage":0.6,
        "lascMaxAllowedDacVoltage":3.1})");
    // Reading back must restore each member. The largest integer, 281474976694271, is below 2^53,
    // so it would survive even a reader that keeps numbers as doubles.
    EXPECT_EQ(Testing::FromJson<MsoDeviceConstants>(Testing::WriteJson(c)), c);
}

TEST(MsoPartNumbersTest, PodLookupsAndNumberParsing)
{
    // An index is a position in the enumeration, 0 to 11, whereas FromValue takes the enumerator's
    // own number. They also fail differently: a bad index throws, an unknown value gives an empty
    // optional.
    EXPECT_EQ(MsoPodPartNumberFromIndex(0), MsoPodPartNumber::MsoPod_2ch_100Mhz_9b_100Ms);
    EXPECT_EQ(MsoPodPartNumberFromIndex(11), MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
    EXPECT_EQ(CaptureFailure([] { (void)MsoPodPartNumberFromIndex(12); }), RuntimeError("No such value"));
    EXPECT_EQ(MsoPodPartNumberFromValue(static_cast<uint64_t>(MsoPodPartNumber::MsoPod_4ch_100Mhz_9b_100Ms)),
              MsoPodPartNumber::MsoPod_4ch_100Mhz_9b_100Ms);
    EXPECT_FALSE(MsoPodPartNumberFromValue(0));

    // A row has either a value or a failure. The whole text must be consumed: "12ab" leaves 2
    // characters, and "0x" is read as 0 with the x left over. A sign is refused, so "-1" does not
    // wrap to a huge number. 18446744073709551615 is 2^64 - 1, the largest input that fits.
    const struct {
        const char* text;
        std::optional<uint64_t> value;
        Testing::Failure failure;
    } cases[] = {
        {"12", 12, {}},
        {"0x0C", 12, {}},
        {"0XfF", 255, {}},
        {"0", 0, {}},
        {"18446744073709551615", UINT64_MAX, {}},
        {"", std::nullopt, InvalidArgument("Invalid input ''. No conversion could be performed.")},
        {"0x", std::nullopt, InvalidArgument("Invalid input '0x'. 1 unparsed characters present.")},
        {"zz", std::nullopt, InvalidArgument("Invalid input 'zz'. No conversion could be performed.")},
        {"-1", std::nullopt, InvalidArgument("Invalid input '-1'. No conversion could be performed.")},
        {"12ab", std::nullopt, InvalidArgument("Invalid input '12ab'. 2 unparsed characters present.")},
        {"18446744073709551616", std::nullopt, OutOfRange("Invalid input '18446744073709551616'. Number out of range.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The optional decides which half of the row is compared; the failure of a good row is
        // left empty and not looked at.
        if (c.value) {
            EXPECT_EQ(ParseUnsignedInteger(c.text), *c.value);
        } else {
            EXPECT_EQ(CaptureFailure([&] { (void)ParseUnsignedInteger(c.text); }), c.failure);
        }
    }
}

// Enumerator names: first match for shared values, exact names only.
TEST(MsoPartNumbersTest, EnumeratorNamesAreExact)
{
    // "Cal2" and "Current" both stand for 2. Either name can be read, but writing gives "Cal2", so
    // a round trip may change the name though not the value.
    EXPECT_EQ(MsoAfeMetadataVersion_impl::ToString(static_cast<MsoAfeMetadataVersion>(2)), "Cal2");
    EXPECT_EQ(MsoAfeMetadataVersion_impl::FromString("Current"), 2);
    EXPECT_EQ(MsoDeviceMetadataVersion_impl::ToString(static_cast<MsoDeviceMetadataVersion>(1)), "Initial");
    // The lower-case r is enough to make the name unknown. Reading a bad name and naming a bad
    // value have different messages, "No such value" and "No such string".
    EXPECT_EQ(CaptureFailure([] { (void)MsoMainBoardRevision_impl::FromString("rev0C"); }),
              RuntimeError("No such value"));
    EXPECT_EQ(CaptureFailure([] { (void)MsoAfeBoardRevision_impl::ToString(static_cast<MsoAfeBoardRevision>(6)); }),
              RuntimeError("No such string"));
    // The expected counts follow the order of this array, so an added enumeration needs its number
    // at the same position.
    const std::size_t counts[] = {MsoPodPartNumber_impl::Count(),      MsoMainBoardPartNumber_impl::Count(),
                                  MsoAfeBoardPartNumber_impl::Count(), MsoMainBoardRevision_impl::Count(),
                                  MsoAfeBoardRevision_impl::Count(),   MsoDeviceMetadataVersion_impl::Count(),
                                  MsoAfeMetadataVersion_impl::Count()};
    EXPECT_THAT(counts, ::testing::ElementsAre(12U, 3U, 4U, 3U, 5U, 2U, 3U));
}

} // namespace
} // namespace Varnel
