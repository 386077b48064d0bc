/*
 * Checks how a requested voltage range or a raw front-end setting becomes a channel hardware
 * configuration: a row of the AllConfigs table, a DAC voltage and a transform from ADC codes to
 * volts. RowOf leads from a chosen configuration back to its row number, so expected results can
 * be stated as rows. Raw builds a raw request from a row number, and expected transforms are
 * worked out separately from the reference calibration profile. The last test covers the
 * assertions that guard the preconditions.
 */
#include "mso_device/board/afe_config.h"

#include "usb_device_testing/expect_assertion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <variant>

namespace Varnel {
namespace {

using Preamp = VgaPreampMode;

// One code of the offset DAC, volts.
constexpr double kDacStep = 2.5 / 32768.0;

// Rows lie in blocks of eleven ladder settings. Rows 22 to 32 and 44 to 54 are therefore whole
// blocks: high gain behind attenuator 1, and high gain behind both attenuators.
const std::set<int> kDisabledRows = {9,  10, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                     42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 64, 65};

MsoDeviceConstants FourChannelConstants()
{
    return GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
}

// The configuration number of the setting a mapping chose.
int RowOf(const ChannelHardwareConfiguration& config)
{
    // The row lookup ignores the fields left unset here. A combination that matches no row trips
    // the assertion in GetConfigNumber.
    AfeConfig_RawHardware raw;
    raw.mAttenuator1 = config.mAttenuator1;
    raw.mAttenuator2 = config.mAttenuator2;
    raw.mVgaConfig.mPreampMode = config.mVga.mPreampMode;
    raw.mVgaConfig.mLadderAttenuation = config.mVga.mLadderAttenuation;
    return raw.GetConfigNumber();
}

TEST(AfeConfigTest, EveryRowMapsToItsNumberWhateverItsOtherFields)
{
    for (int n = 0; n < MsoConstants::TotalAfeConfigurations; ++n) {
        SCOPED_TRACE(n);
        const AfeConfig_RawHardware row = AfeConfig_RawHardware::ForConfigNumber(n);
        EXPECT_EQ(row, AllConfigs[static_cast<std::size_t>(n)]);
        EXPECT_EQ(row.GetConfigNumber(), n);

        // Filter, power mode, DAC voltage and centre flag are moved away from the values the table
        // holds, so a lookup that compared one of them would no longer find row n.
        AfeConfig_RawHardware variant = row;
        variant.mVgaConfig.mFilter = VgaFilter::MHz_20;
        variant.mVgaConfig.mPowerMode = VgaPowerMode::FullPower;
        variant.mDacVoltage = 1.25;
        variant.mCenterCalibratedZero = true;
        EXPECT_EQ(variant.GetConfigNumber(), n);
        EXPECT_EQ(row.IsDisabled(), kDisabledRows.contains(n));
        EXPECT_EQ(IsCalibrationExempt(row), kDisabledRows.contains(n));
    }
}

TEST(AfeConfigTest, TableRowsFollowAttenuatorPreampAndLadder)
{
    struct Case {
        int row;
        bool attenuator1;
        bool attenuator2;
        Preamp preamp;
        int ladder;
    };
    // Ladder attenuation falls by 2 per row within a block, so row 63 is eight steps after row 55,
    // which gives -16, and row 65 ends the block at -20.
    const Case cases[] = {
        {0, false, false, Preamp::HighGain, 0},   {10, false, false, Preamp::HighGain, -20},
        {11, false, false, Preamp::LowGain, 0},   {21, false, false, Preamp::LowGain, -20},
        {22, true, false, Preamp::HighGain, 0},   {33, true, false, Preamp::LowGain, 0},
        {44, true, true, Preamp::HighGain, 0},    {55, true, true, Preamp::LowGain, 0},
        {63, true, true, Preamp::LowGain, -16},   {65, true, true, Preamp::LowGain, -20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const AfeConfig_RawHardware& row = AllConfigs[static_cast<std::size_t>(c.row)];
        EXPECT_EQ(row.mAttenuator1, c.attenuator1);
        EXPECT_EQ(row.mAttenuator2, c.attenuator2);
        EXPECT_EQ(row.mVgaConfig.mPreampMode, c.preamp);
        EXPECT_EQ(row.mVgaConfig.mLadderAttenuation, c.ladder);
        EXPECT_EQ(row.mVgaConfig.mPowerMode, VgaPowerMode::HighImpedance);
        EXPECT_EQ(row.mVgaConfig.mFilter, VgaFilter::MHz_350);
        EXPECT_EQ(row.mDacVoltage, 0.0);
        EXPECT_FALSE(row.mCenterCalibratedZero);
    }

    // Rows 64 and 65 attenuate more but are disabled, which leaves row 63 as the strongest usable
    // setting.
    const AfeConfig_RawHardware& most = AfeConfig_RawHardware::GetMaxAttenuatedConfiguration();
    EXPECT_EQ(most, AllConfigs[63]);
    EXPECT_EQ(most.GetConfigNumber(), 63);
}

AfeConfig Raw(int configNumber, double dacVoltage, bool centre)
{
    AfeConfig_RawHardware raw = AfeConfig_RawHardware::ForConfigNumber(configNumber);
    raw.mDacVoltage = dacVoltage;
    raw.mCenterCalibratedZero = centre;
    return raw;
}

// Each request on the reference profile. A voltage scale is also mapped on a
// profile whose every row covers any request, where the first eligible row
// shows which attenuators the request needs: none (row 0), attenuator 1 (row
// 33) or both (row 55).
TEST(AfeConfigTest, RequestsPickTheMostSensitiveCoveringRow)
{
    const MsoDeviceConstants constants = FourChannelConstants();
    const MsoChannelCalibration reference = GetReferenceCalibrationProfile().mAfeChannels[0];
    MsoChannelCalibration wide;
    // At 1 V per code, codes -2048 to 2047 cover even the +-1000 V request. The offset of 0.001
    // keeps the entry from counting as null, which mapping a voltage scale refuses.
    wide.mAfeConfigCalibrations.fill(AfeConfigCalibration{{1.0, 0.001}, 1.0});

    struct Case {
        const char* name;
        AfeConfig request;
        double probeFactor;
        int referenceRow;
        int wideRow;                // voltage scales only
        std::optional<double> dac;  // a DAC voltage taken as requested
    };
    using V = AfeConfig_VoltageScale;
    // The wide profile shows the attenuators chosen from the volts at the input: +-50 V times 0.1
    // is +-5 V, above the 2.0 V limit but within 20.0 V, so attenuator 1 is needed, row 33. A
    // wideRow of -1 marks raw requests, for which that mapping isn't run.
    const Case cases[] = {
        {"+-1 V: no unattenuated row covers it", V{-1.0, 1.0}, 1.0, 34, 0, {}},
        {"exactly 2.0 V needs no attenuator", V{-2.0, 2.0}, 1.0, 37, 0, {}},
        {"2.0 V on the low side", V{-2.0, 0.5}, 1.0, 35, 0, {}},
        {"exactly 20.0 V needs attenuator 1", V{-20.0, 20.0}, 1.0, 59, 33, {}},
        {"20.5 V needs both", V{-20.5, 20.5}, 1.0, 59, 55, {}},
        {"10:1 probe at +-50 V is +-5 V at the input", V{-50.0, 50.0}, 0.1, 41, 33, {}},
        {"+-1000 V is clamped and nothing covers it", V{-1000.0, 1000.0}, 1.0, 63, 55, {}},
        {"0 to 1 V centres on 0.5 V", V{0.0, 1.0}, 1.0, 19, 0, {}},
        {"raw setting keeps its DAC voltage, even beyond the DAC", Raw(37, 7.3, false), 0.1, 37, -1, 7.3},
        {"raw setting in a disabled row", Raw(25, -0.125, false), 1.0, 25, -1, -0.125},
        {"raw setting centred on 0 V ignores its DAC voltage", Raw(37, 7.3, true), 0.1, 37, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChannelHardwareConfiguration chosen =
            AfeConfigToHardwareConfig(c.request, constants, reference, c.probeFactor);
        EXPECT_EQ(RowOf(chosen), c.referenceRow);

        const AfeConfig_RawHardware& row = AllConfigs[static_cast<std::size_t>(c.referenceRow)];
        EXPECT_EQ(chosen.mVga, CalculateVgaGain(row.mVgaConfig));
        // The range is the transform at the ADC's end codes.
        EXPECT_EQ(chosen.mVoltageScaleMin, chosen.mAdcToVoltageTransform.Apply(-2048.0));
        EXPECT_EQ(chosen.mVoltageScaleMax, chosen.mAdcToVoltageTransform.Apply(2047.0));

        // Front-end volts that should sit at ADC code 0.
        double centre = 0.0;
        if (const auto* scale = std::get_if<AfeConfig_VoltageScale>(&c.request)) {
            const double min = scale->mMinVoltageScale;
            const double max = scale->mMaxVoltageScale;
            EXPECT_EQ(RowOf(AnalogChannelConfigToHardwareConfig(constants, min, max, c.probeFactor, wide)), c.wideRow);
            const bool covers = chosen.mVoltageScaleMin <= min && chosen.mVoltageScaleMax >= max;
            // Row 63 is also the fallback when no row covers the request, as with +-1000 V. In the
            // other voltage-scale cases the chosen range has to contain both requested ends.
            EXPECT_EQ(covers, c.referenceRow != 63) << chosen.mVoltageScaleMin << " " << chosen.mVoltageScaleMax;
            // The probe factor takes the midpoint to volts at the input, where the 30 V limit
            // applies; dividing takes it back to the probe tip, the unit the transform yields. For
            // 0 to 1 V with factor 1 the centre is 0.5 V.
            centre = std::clamp((min + max) * 0.5 * c.probeFactor, -30.0, 30.0) / c.probeFactor;
        }

        if (c.dac) {
            EXPECT_EQ(chosen.mDacVoltage, *c.dac);
            continue;
        }
        // A chosen DAC voltage is a whole DAC code within the usable range
        // and brings the centre to ADC code 0, give or take the quantization.
        EXPECT_LE(std::abs(chosen.mDacVoltage), constants.mMaxUsableDacVoltage);
        // 2.5 / 32768 is exact in binary, so a whole DAC code divides back without rounding error
        // and can be compared exactly.
        const double dacCode = chosen.mDacVoltage / kDacStep;
        EXPECT_EQ(dacCode, std::round(dacCode));
        const double dacScale = reference.mAfeConfigCalibrations[static_cast<std::size_t>(c.referenceRow)]
                                    .mAdcToDacVoltageScale;
        // dacScale is DAC volts per ADC code, so kDacStep / dacScale is the shift in ADC codes
        // made by one DAC step. Two such steps are allowed.
        EXPECT_LE(std::abs(chosen.mAdcToVoltageTransform.Inverse().Apply(centre)), 2 * kDacStep / dacScale);
    }
}

TEST(AfeConfigTest, AsymmetricRequestMapsItsCentreToCodeZero)
{
    const MsoDeviceConstants constants = FourChannelConstants();
    const MsoChannelCalibration reference = GetReferenceCalibrationProfile().mAfeChannels[2];
    const ChannelHardwareConfiguration chosen = AnalogChannelConfigToHardwareConfig(constants, 0.0, 1.0, 1.0, reference);
    const AfeConfigCalibration& cal = reference.mAfeConfigCalibrations[static_cast<std::size_t>(RowOf(chosen))];
    // Solves volts = scale * code + translation for the code that reads 0.5 V, the middle of 0 to
    // 1 V. The DAC has to cancel that code, hence the minus sign in the expected voltage.
    const double centreCode = (0.5 - cal.mAdcToVoltageTransform.mTranslation) / cal.mAdcToVoltageTransform.mScale;
    EXPECT_EQ(chosen.mDacVoltage, constants.ClampAndQuantizeDacVoltage(-centreCode * cal.mAdcToDacVoltageScale));
    EXPECT_NE(chosen.mDacVoltage, 0.0);
}

TEST(AfeConfigTest, RawSettingTransformRemovesTheDacShare)
{
    const MsoDeviceConstants constants = FourChannelConstants();
    const MsoChannelCalibration reference = GetReferenceCalibrationProfile().mAfeChannels[1];
    const AfeConfig_RawHardware raw = std::get<AfeConfig_RawHardware>(Raw(37, 7.3, false));
    const double probeFactor = 0.1;

    const ChannelHardwareConfiguration kept = AfeConfigToHardwareConfig(raw, constants, reference, probeFactor);
    EXPECT_TRUE(kept.mAttenuator1);
    EXPECT_FALSE(kept.mAttenuator2);
    const LinearTransform expected = CalculateAdcToVoltageTransform(raw, reference, probeFactor);
    EXPECT_EQ(kept.mAdcToVoltageTransform, expected);
    const AfeConfigCalibration& cal = reference.mAfeConfigCalibrations[37];
    EXPECT_DOUBLE_EQ(expected.mScale, cal.mAdcToVoltageTransform.mScale / probeFactor);
    // 7.3 V on the DAC moves the reading by 7.3 / mAdcToDacVoltageScale codes; times the scale,
    // that is its share in volts, subtracted before the probe factor is divided out. Dividing by
    // 0.1 makes scale and translation ten times as large.
    EXPECT_DOUBLE_EQ(expected.mTranslation,
                     (cal.mAdcToVoltageTransform.mTranslation -
                      cal.mAdcToVoltageTransform.mScale * 7.3 / cal.mAdcToDacVoltageScale) /
                         probeFactor);

    // Centred: the clamped, quantized DAC voltage that moves 0 V to code 0.
    AfeConfig_RawHardware centredRaw = raw;
    centredRaw.mCenterCalibratedZero = true;
    const ChannelHardwareConfiguration centred = AfeConfigToHardwareConfig(centredRaw, constants, reference, 1.0);
    const double zeroCode = -cal.mAdcToVoltageTransform.mTranslation / cal.mAdcToVoltageTransform.mScale;
    EXPECT_EQ(centred.mDacVoltage, constants.ClampAndQuantizeDacVoltage(-zeroCode * cal.mAdcToDacVoltageScale));
}

TEST(AfeConfigTest, DefaultsAndTextForms)
{
    const ChannelHardwareConfiguration none;
    EXPECT_EQ(none.mVga.mLinearGain, 1.0);
    EXPECT_EQ(none.mVga.mLadderAttenuation, 0);
    EXPECT_EQ(none.mVga.mPreampMode, Preamp::LowGain);
    EXPECT_EQ(none.mAdcToVoltageTransform, (LinearTransform{1.0, 0.0}));
    EXPECT_FALSE(none.mAttenuator1 || none.mAttenuator2);
    EXPECT_EQ(none.mDacVoltage, 0.0);
    EXPECT_EQ(none.mVoltageScaleMin, 0.0);
    EXPECT_EQ(none.mVoltageScaleMax, 0.0);
    EXPECT_EQ(HardwareConfiguration{}.mChannels[3], none);

    AfeConfig_RawHardware raw = AfeConfig_RawHardware::ForConfigNumber(63);
    // The text rounds the DAC voltage to six decimals, while the voltage-scale form below prints
    // 2.0 as plain 2.
    raw.mDacVoltage = -0.0123456789;
    EXPECT_EQ(fmt::format("{}", raw), "AfeConfig_RawHardware(attn1=true, attn2=true, dac=-0.012346, preamp=LowGain, "
                                      "ladder=-16, filter=MHz_350, pwoer=HighImpedance)");
    EXPECT_EQ(fmt::format("{}", AfeConfig_VoltageScale{-1.5, 2.0}), "AfeConfig_VoltageScale(min=-1.5, max=2)");
    EXPECT_EQ(AfeConfigText(AfeConfig{AfeConfig_VoltageScale{0.0, 0.25}}), "AfeConfig_VoltageScale(min=0, max=0.25)");
    EXPECT_EQ(AfeConfigText(AfeConfig{AllConfigs[0]}),
              "AfeConfig_RawHardware(attn1=false, attn2=false, dac=0.000000, preamp=HighGain, ladder=0, "
              "filter=MHz_350, pwoer=HighImpedance)");
}

TEST(AfeConfigDeathTest, BrokenPreconditionsAreProgrammingErrors)
{
    const MsoDeviceConstants constants = FourChannelConstants();
    const MsoChannelCalibration reference = GetReferenceCalibrationProfile().mAfeChannels[0];
    // An entry with scale 1, translation 0 and DAC scale 1 counts as null. Mapping a voltage scale
    // or centring on 0 V refuses such an entry, since both work out a DAC voltage from it.
    MsoChannelCalibration unity;
    unity.mAfeConfigCalibrations.fill(AfeConfigCalibration{{1.0, 0.0}, 1.0});

    AfeConfig_RawHardware odd;
    // Ladder values go in steps of 2, so no row has -3 and the lookup runs off the end of the
    // table.
    odd.mVgaConfig.mLadderAttenuation = -3;
    EXPECT_ASSERTION((void)odd.GetConfigNumber(), ".*it != AllConfigs.end\\(\\)");
    EXPECT_ASSERTION((void)AfeConfig_RawHardware::ForConfigNumber(66), ".*configNumber");
    EXPECT_ASSERTION((void)AnalogChannelConfigToHardwareConfig(constants, 1.0, 1.0, 1.0, reference),
                     ".*min_voltage_scale < max_voltage_scale");
    EXPECT_ASSERTION((void)AnalogChannelConfigToHardwareConfig(constants, -1.0, 1.0, 1.0, unity), ".*!cal.IsNull\\(\\)");

    EXPECT_ASSERTION((void)AnalogChannelConfigToHardwareConfig(constants, -1.0, 1.0, -1.0, reference),
                     ".*probe_factor > 0.0");
    // An infinite probe factor leaves the front-end bound of 0 V undefined.
    EXPECT_ASSERTION((void)AnalogChannelConfigToHardwareConfig(constants, 0.0, 1.0, INFINITY, reference),
                     ".*std::abs\\( adjusted_after_attn_min \\) <= VoltageLimitAfterAttenuators");

    AfeConfig_RawHardware centred = AllConfigs[0];
    centred.mCenterCalibratedZero = true;
    EXPECT_ASSERTION((void)AfeConfigToHardwareConfig(centred, constants, unity, 1.0), ".*!cal.IsNull\\(\\)");
    // Without the centre flag a unity entry is used as it is.
    centred.mCenterCalibratedZero = false;
    EXPECT_EQ(AfeConfigToHardwareConfig(centred, constants, unity, 1.0).mAdcToVoltageTransform,
              (LinearTransform{1.0, 0.0}));
}

} // namespace
} // namespace Varnel
