/*
 * Pins the AFE calibration table: its JSON text, its flattening into stored metadata constants,
 * the tests for null and unity entries, the status of a whole profile, and the ADC transform
 * derived from one entry. Most tests start from the reference profile or from a table filled with
 * one repeated entry, then change single cells so that a failure points at one channel and
 * configuration. Values are compared exactly, doubles included, so a change in rounding or number
 * reading shows up here. The tests share only constants and builder helpers.
 */
#include "mso_device/board/mso_calibration_profile.h"

#include "mso_device/board/afe_config.h"
#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel {
namespace {

using Testing::ExpectFailures;
using Testing::VarnelError;

// Configurations whose reference entries are the identity in each channel. The profile check has
// to exempt them, or the reference itself would come out as Incomplete.
const int kUnityConfigs[] = {9, 10, 20, 21, 31, 32, 42, 43, 53, 54, 64, 65};

// The first two arguments form the ADC-to-voltage transform and the third is the separate
// ADC-to-DAC scale, so Entry(0.25, -0.5, 0.125) is the value that kEntry spells as JSON.
AfeConfigCalibration Entry(double scale, double translation, double dacScale)
{
    return AfeConfigCalibration{{scale, translation}, dacScale};
}

MsoCalibrationProfile Filled(const AfeConfigCalibration& entry)
{
    MsoCalibrationProfile profile;
    for (MsoChannelCalibration& channel : profile.mAfeChannels) {
        channel.mAfeConfigCalibrations.fill(entry);
    }
    return profile;
}

// The text of a calibration file with the given number of configurations per
// channel, every entry `entry`.
std::string CalibrationText(const std::vector<int>& configsPerChannel, const std::string& entry)
{
    // Assembled by hand because a profile's arrays have a fixed size and could not be written with
    // a wrong length. {66, 66, 65, 66} gives four channels of which the third is one entry short.
    std::string text = R"({"afeChannels":[)";
    for (std::size_t c = 0; c < configsPerChannel.size(); ++c) {
        text += c == 0 ? R"({"afeConfigCalibrations":[)" : R"(,{"afeConfigCalibrations":[)";
        for (int n = 0; n < configsPerChannel[c]; ++n) {
            text += (n == 0 ? "" : ",") + entry;
        }
        text += "]}";
    }
    return text + "]}";
}

const std::string kEntry = R"({"adcToVoltageTransform":{"scale":0.25,"translation":-0.5},"adcToDacVoltageScale":0.125})";

TEST(MsoCalibrationProfileTest, FileRoundTripKeepsEveryEntryInOrder)
{
    MsoCalibrationProfile profile = GetReferenceCalibrationProfile();
    // One entry that differs from its neighbours, so that a shifted or
    // transposed read shows.
    profile.mAfeChannels[2].mAfeConfigCalibrations[40] = Entry(0.5, -0.25, 3.0);
    const std::string text = Testing::WriteJson(profile);
    // The prefix fixes nesting and member order: channels, then configurations, then the transform
    // with its scale first. On failure only the first 120 characters are printed, since the text
    // holds 4 x 66 entries.
    EXPECT_TRUE(text.starts_with(R"({"afeChannels":[{"afeConfigCalibrations":[{"adcToVoltageTransform":{"scale":)"))
        << text.substr(0, 120);

    EXPECT_EQ(ParseMsoCalibrationProfileJson(text), profile);
    // A leading UTF-8 byte order mark and surrounding white space must not change the result.
    EXPECT_EQ(ParseMsoCalibrationProfileJson("\xEF\xBB\xBF  " + text + "\n"), profile);

    // This text does not come from the writer, so a mistake that writer and reader share cannot
    // hide here.
    const MsoCalibrationProfile uniform = ParseMsoCalibrationProfileJson(CalibrationText({66, 66, 66, 66}, kEntry));
    EXPECT_EQ(uniform, Filled(Entry(0.25, -0.5, 0.125)));
}

TEST(MsoCalibrationProfileTest, FileThatDoesNotSetEveryEntryIsRefused)
{
    const std::string noDacScale = R"({"adcToVoltageTransform":{"scale":1,"translation":0}})";
    const std::string textDacScale =
        R"({"adcToVoltageTransform":{"scale":1,"translation":0},"adcToDacVoltageScale":"1"})";
    // Returns a callable that owns its text, so parsing is put off until the case is run.
    const auto parse = [](std::string text) {
        return [text = std::move(text)] { (void)ParseMsoCalibrationProfileJson(text); };
    };
    // Array lengths must match exactly, neither padded nor cut. Text that is not JSON gets no
    // syntax error of its own: it fails when the channels are read as an array, hence the same
    // message for truncated and empty text.
    ExpectFailures({
        {"three channels", parse(CalibrationText({66, 66, 66}, kEntry)),
         VarnelError("error deserializing std::array, expected length 4, got 3")},
        {"65 configurations", parse(CalibrationText({66, 66, 65, 66}, kEntry)),
         VarnelError("error deserializing std::array, expected length 66, got 65")},
        {"not JSON", parse("{\"afeChannels\": ["), VarnelError("json value is not an array")},
        {"empty text", parse(""), VarnelError("json value is not an array")},
        {"entry without DAC scale", parse(CalibrationText({66, 66, 66, 66}, noDacScale)),
         Testing::MissingValue<double>()},
        {"DAC scale as text", parse(CalibrationText({66, 66, 66, 66}, textDacScale)),
         VarnelError("json value is not a Number. It's a String")},
    });
}

TEST(MsoCalibrationProfileTest, MetadataConstantsAreChannelMajor)
{
    const MsoCalibrationProfile reference = GetReferenceCalibrationProfile();
    // The index is channel x 66 + configuration: 66 is channel 1, configuration 0, and 3 x 66 + 63
    // = 261 is channel 3, configuration 63. With the configuration as the major index, 66 would be
    // configuration 16 of channel 2.
    const auto constants = CalibrationToMetadataConstants(reference);
    const AfeConfigCalibration& channel1Config0 = reference.mAfeChannels[1].mAfeConfigCalibrations[0];
    EXPECT_EQ(constants[66].mScale, channel1Config0.mAdcToVoltageTransform.mScale);
    EXPECT_EQ(constants[66].mTranslation, channel1Config0.mAdcToVoltageTransform.mTranslation);
    EXPECT_EQ(constants[66].mAdcToDacVoltageScale, channel1Config0.mAdcToDacVoltageScale);
    const AfeConfigCalibration& last = reference.mAfeChannels[3].mAfeConfigCalibrations[63];
    EXPECT_EQ(constants[3 * 66 + 63].mScale, last.mAdcToVoltageTransform.mScale);

    EXPECT_EQ(MetadataConstantsToCalibration(constants), reference);
    // Stored constants of a new board are the default entries.
    EXPECT_EQ(MetadataConstantsToCalibration(MsoAfeMetadata{}.mConstants), MsoCalibrationProfile{});
}

TEST(MsoCalibrationProfileTest, ReferenceProfileIsMeasuredExceptInTheUnityConfigurations)
{
    const MsoCalibrationProfile reference = GetReferenceCalibrationProfile();
    EXPECT_EQ(reference.mAfeChannels[0].mAfeConfigCalibrations[0],
              Entry(4.191289382548665e-06, 0.01481380894619305, 4.100071564885503e-06));
    EXPECT_EQ(reference.mAfeChannels[1].mAfeConfigCalibrations[0],
              Entry(4.1802368731865e-06, 0.00904443131142838, 4.0884087331323395e-06));
    // Counts null entries over the whole table. Unity entries are null too, so the 12 checked per
    // channel already account for 4 x 12 = 48, and that total leaves no null entry among the
    // measured ones.
    int nullEntries = 0;
    for (const MsoChannelCalibration& channel : reference.mAfeChannels) {
        for (const int configNumber : kUnityConfigs) {
            EXPECT_TRUE(channel.mAfeConfigCalibrations[configNumber].IsUnity()) << configNumber;
        }
        for (const AfeConfigCalibration& entry : channel.mAfeConfigCalibrations) {
            nullEntries += entry.IsNull() ? 1 : 0;
            EXPECT_GT(entry.mAdcToVoltageTransform.mScale, 0.0);
            EXPECT_GT(entry.mAdcToDacVoltageScale, 0.0);
        }
    }
    EXPECT_EQ(nullEntries, 4 * 12);
}

TEST(MsoCalibrationProfileTest, NullEntriesAreExactlyZeroAndUnity)
{
    struct Case {
        AfeConfigCalibration entry;
        bool null;
        bool unity;
    };
    // Null means exactly (0, 0, 0) or exactly (1, 0, 1), without tolerance: a translation of
    // 1e-300 is enough to make an entry count as set. The default entry (1, 0, 0) is neither,
    // which is why a default profile passes the check below.
    const Case cases[] = {
        {Entry(1, 0, 1), true, true},
        {Entry(0, 0, 0), true, false},
        {Entry(1, 0, 0), false, false},  // the default entry of a file
        {Entry(1, 0, 0.5), false, false},
        {Entry(1, 1e-300, 1), false, false},
        {Entry(0, 0, 1), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.entry.mAdcToVoltageTransform.mScale << ", "
                                        << c.entry.mAdcToVoltageTransform.mTranslation << ", "
                                        << c.entry.mAdcToDacVoltageScale);
        EXPECT_EQ(c.entry.IsNull(), c.null);
        EXPECT_EQ(c.entry.IsUnity(), c.unity);
    }
}

TEST(MsoCalibrationProfileTest, CheckLooksOnlyAtCalibratedConfigurationsOfPresentChannels)
{
    const MsoCalibrationProfile reference = GetReferenceCalibrationProfile();
    const MsoCalibrationProfile unity = Filled(Entry(1, 0, 1));

    MsoCalibrationProfile unityWithOneMeasured = unity;
    // Channel 1 is chosen so that a check of one channel does not reach this entry and still
    // reports Unity, while a check of four reports Incomplete.
    unityWithOneMeasured.mAfeChannels[1].mAfeConfigCalibrations[33] = Entry(4e-4, 0.01, 4e-5);

    MsoCalibrationProfile zeroInExempt = reference;
    // Configuration 22 is exempt although it is not in kUnityConfigs, so the exempt set is wider
    // than the list of unity entries.
    zeroInExempt.mAfeChannels[0].mAfeConfigCalibrations[22] = Entry(0, 0, 0);

    MsoCalibrationProfile zeroInChecked = reference;
    zeroInChecked.mAfeChannels[3].mAfeConfigCalibrations[63] = Entry(0, 0, 0);

    MsoCalibrationProfile unityInChecked = reference;
    unityInChecked.mAfeChannels[0].mAfeConfigCalibrations[0] = Entry(1, 0, 1);

    MsoCalibrationProfile upperChannelsEmpty = reference;
    upperChannelsEmpty.mAfeChannels[2].mAfeConfigCalibrations.fill(Entry(0, 0, 0));
    upperChannelsEmpty.mAfeChannels[3].mAfeConfigCalibrations.fill(Entry(0, 0, 0));

    // The profile is held by reference. The temporary default profile lives as long as the array
    // only because the rows are brace-initialised in place; moving them into a std::vector would
    // leave that reference dangling.
    struct Case {
        const char* name;
        const MsoCalibrationProfile& profile;
        int channels;
        CalibrationProfileStatus status;
    };
    using S = CalibrationProfileStatus;
    // A single null entry in a checked place makes a measured profile Incomplete, and a single
    // measured one does the same to a unity profile. With no channels there is nothing to
    // contradict unity, so the result is Unity.
    const Case cases[] = {
        {"reference", reference, 4, S::Valid},
        {"all unity", unity, 4, S::Unity},
        {"unity with one measured entry", unityWithOneMeasured, 4, S::Incomplete},
        {"unity, the measured entry's channel not checked", unityWithOneMeasured, 1, S::Unity},
        {"zero entry in an exempt configuration", zeroInExempt, 4, S::Valid},
        {"zero entry in a checked configuration", zeroInChecked, 4, S::Incomplete},
        {"unity entry among measured ones", unityInChecked, 4, S::Incomplete},
        {"default file entries", MsoCalibrationProfile{}, 4, S::Valid},
        {"two channels ignore channels 2 and 3", upperChannelsEmpty, 2, S::Valid},
        {"four channels see channel 3", upperChannelsEmpty, 4, S::Incomplete},
        {"no channel", zeroInChecked, 0, S::Unity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckCalibrationProfile(c.profile, c.channels), c.status);
    }
}

TEST(MsoCalibrationProfileTest, CalibratedTransformRemovesTheDacShareAndDividesByTheFactor)
{
    MsoChannelCalibration calibration;
    // Only entry 5 is set, so a lookup under another number would return the default scale of 1
    // instead of 2.
    calibration.mAfeConfigCalibrations[5] = Entry(2.0, 0.5, 4.0);
    AfeConfig_RawHardware configuration = AfeConfig_RawHardware::ForConfigNumber(5);
    configuration.mDacVoltage = 1.0;

    // The translation is 0.5 - 1.0 x 2.0 / 4.0 = 0. The factor then divides the scale: 2.0 / 10 =
    // 0.2 in the second check.
    EXPECT_EQ(CalibratedAdcToVoltageTransform(configuration, calibration, 1.0), (LinearTransform{2.0, 0.0}));
    EXPECT_EQ(CalibratedAdcToVoltageTransform(configuration, calibration, 10.0), (LinearTransform{0.2, 0.0}));

    // Another DAC voltage moves the translation by dac x scale / DAC scale.
    configuration.mDacVoltage = -2.0;
    // 0.5 - (-2.0 x 2.0 / 4.0) = 1.5; the scale does not depend on the DAC voltage.
    EXPECT_EQ(CalibratedAdcToVoltageTransform(configuration, calibration, 1.0), (LinearTransform{2.0, 1.5}));
}

} // namespace
} // namespace Varnel
