#include "mso_device/board/mso_device_signal_offsets.h"

#include "mso_device/board/mso_device_constants.h"
#include "varnel_base/assertions.h"

#include <cmath>

namespace Varnel {

namespace {

constexpr double kFactor = -47.54;

struct GradeOffsets {
    MsoDeviceSignalOffsets mFixed;  // AFE revisions 1 and 2
    int64_t mMeasuredLaOffset;      // the smart-cable offset of revisions 3 to 5
};

GradeOffsets OffsetsOfGrade(MsoPodSpeedGrade grade)
{
    switch (grade) {
    case MsoPodSpeedGrade::Bandwidth100MHz:
        return {{-278, -86, -260, kFactor}, -72};
    case MsoPodSpeedGrade::Bandwidth200MHz:
        return {{-281, -95, -260, kFactor}, -80};
    }
    VARNEL_FAIL("unknown MSO pod speed grade");
}

Graph::GraphTime ShiftBySamples(const Graph::GraphTime& time, int64_t samples, double sampleRate)
{
    return samples == 0 ? time : time + static_cast<double>(samples) / sampleRate;
}

} // namespace

MsoDeviceSignalOffsets MsoDeviceSignalOffsets::GetSignalOffsetsForDevice(
    MsoDeviceMetadata device, MsoAfeMetadata afe, std::optional<uint16_t> adc_offset_measurement)
{
    const std::optional<MsoPodSpeedGrade> grade = FindPodSpeedGrade(device.mPodPartNumber);
    const auto revision = static_cast<uint32_t>(afe.mBoardRevision);
    if (!grade || revision < 1 || revision > 5) {
        VARNEL_FAIL("unknown/unsupported MSO pod part number or AFE revision");
    }
    const GradeOffsets offsets = OffsetsOfGrade(*grade);
    if (revision <= 2) {
        return offsets.mFixed;
    }
    VARNEL_ASSERT(adc_offset_measurement.has_value());
    const int64_t measured = *adc_offset_measurement;
    return MsoDeviceSignalOffsets{-measured - 21, offsets.mMeasuredLaOffset, -measured, kFactor};
}

Graph::GraphTime MsoDeviceSignalOffsets::AnalogSampleTime(int64_t sample, uint32_t multiplier,
                                                          const Graph::GraphTime& sampleZero, double sampleRate) const
{
    const auto shift = waveformOffset + static_cast<int64_t>(std::trunc(factor * multiplier));
    return ShiftBySamples(sampleZero, shift + sample, sampleRate);
}

Graph::GraphTime MsoDeviceSignalOffsets::ScopeDigitalSampleTime(int64_t sample, const Graph::GraphTime& sampleZero,
                                                                double sampleRate) const
{
    return ShiftBySamples(sampleZero, scopeDigitalOffset + sample, sampleRate);
}

Graph::GraphTime MsoDeviceSignalOffsets::SmartCableDigitalSampleTime(int64_t sample,
                                                                     const Graph::GraphTime& sampleZero,
                                                                     double sampleRate) const
{
    return ShiftBySamples(sampleZero, laOffset + sample, sampleRate);
}

std::optional<int64_t> MsoDeviceSignalOffsets::AnalogSampleIndex(const Graph::GraphTime& time, uint32_t multiplier,
                                                                 const Graph::GraphTime& sampleZero,
                                                                 double sampleRate) const
{
    const auto shift = waveformOffset + static_cast<int64_t>(std::trunc(factor * multiplier));
    const int64_t index = std::llround((time - sampleZero) * sampleRate) - shift;
    if (index < 0) {
        return std::nullopt;
    }
    return index;
}

} // namespace Varnel
