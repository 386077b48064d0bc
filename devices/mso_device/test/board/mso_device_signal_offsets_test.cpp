/*
 * Checks how the sample offsets of a device are chosen and how they turn sample numbers into graph
 * times. The first test asks for the offsets of a pod, an AFE revision and an optional measured
 * ADC offset and compares all four values with a table. The second takes one fixed set of offsets
 * through the conversions in both directions.
 */
#include "mso_device/board/mso_device_signal_offsets.h"

#include "usb_device_testing/expect_assertion.h"

#include <gtest/gtest.h>

namespace Varnel {
namespace {

MsoDeviceMetadata Device(MsoPodPartNumber pod)
{
    MsoDeviceMetadata device;
    device.mPodPartNumber = pod;
    return device;
}

MsoAfeMetadata Afe(MsoAfeBoardRevision revision)
{
    MsoAfeMetadata afe;
    afe.mBoardRevision = revision;
    return afe;
}

TEST(MsoDeviceSignalOffsetsTest, OffsetsFollowPodGroupAndAfeRevision)
{
    using P = MsoPodPartNumber;
    using R = MsoAfeBoardRevision;
    // With a 12-bit pod the measured value sets the third offset and is part of the first: 100
    // gives -100 and -21 - 100 = -121, 7 gives -7 and -21 - 7 = -28. The 9-bit pods have -260
    // there, so the 500 in the fourth row changes nothing.
    const struct {
        P pod;
        R revision;
        std::optional<uint16_t> measured;
        MsoDeviceSignalOffsets expected;
    } cases[] = {
        {P::MsoPod_4ch_200Mhz_12b_1000Ms, R::Rev0E, 100, {-121, -80, -100, -47.54}},
        {P::MsoPod_4ch_200Mhz_9b_100Ms, R::Rev01, std::nullopt, {-281, -95, -260, -47.54}},
        {P::MsoPod_2ch_100Mhz_9b_100Ms, R::Rev0A, std::nullopt, {-278, -86, -260, -47.54}},
        {P::MsoPod_2ch_100Mhz_9b_100Ms, R::Rev0A, 500, {-278, -86, -260, -47.54}},
        {P::MsoPod_4ch_100Mhz_12b_1000Ms, R::Rev0F, 7, {-28, -72, -7, -47.54}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(MsoPodPartNumber_impl::ToString(c.pod));
        EXPECT_EQ(MsoDeviceSignalOffsets::GetSignalOffsetsForDevice(Device(c.pod), Afe(c.revision), c.measured),
                  c.expected);
    }
    // A 12-bit pod has no fixed value to fall back on, so a missing measurement ends in an
    // assertion.
    EXPECT_ASSERTION((void)MsoDeviceSignalOffsets::GetSignalOffsetsForDevice(
                             Device(P::MsoPod_4ch_200Mhz_12b_1000Ms), Afe(R::Rev0D), std::nullopt),
                         ".*adc_offset_measurement.has_value()");
}

TEST(MsoDeviceSignalOffsetsTest, SamplesBecomeTimesAndBack)
{
    const MsoDeviceSignalOffsets offsets{-121, -80, -100, -47.54};
    const Graph::GraphTime zero(1000000, 0.0);
    const double rate = 1.0e9;

    // Multiplier 1 shifts by trunc(-47.54) = -47, multiplier 10 by -475.
    EXPECT_EQ(offsets.AnalogSampleTime(0, 1, zero, rate), zero + (-121.0 - 47.0) / rate);
    EXPECT_EQ(offsets.AnalogSampleTime(1000, 10, zero, rate), zero + (-121.0 - 475.0 + 1000.0) / rate);
    EXPECT_EQ(offsets.ScopeDigitalSampleTime(100, zero, rate), zero);
    EXPECT_EQ(offsets.SmartCableDigitalSampleTime(80, zero, rate), zero);
    EXPECT_EQ(MsoDeviceSignalOffsets{}.ScopeDigitalSampleTime(0, zero, rate).mFractionalMilliseconds, 0.0);

    for (const uint32_t multiplier : {1U, 10U}) {
        SCOPED_TRACE(multiplier);
        for (const int64_t sample : {0, 1, 12345}) {
            EXPECT_EQ(offsets.AnalogSampleIndex(offsets.AnalogSampleTime(sample, multiplier, zero, rate), multiplier,
                                                zero, rate),
                      sample);
        }
        // Sample -1 lies before the first sample, so its time has no index: the result is empty,
        // not negative.
        EXPECT_EQ(offsets.AnalogSampleIndex(offsets.AnalogSampleTime(-1, multiplier, zero, rate), multiplier, zero,
                                            rate),
                  std::nullopt);
    }
}

} // namespace
} // namespace Varnel
