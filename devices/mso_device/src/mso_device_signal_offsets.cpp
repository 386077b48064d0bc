/*
 * Converts between sample indexes and graph times for streams that lie a device-dependent number
 * of samples away from sample zero. GetSignalOffsetsForDevice picks the offsets from the pod type,
 * the board revision and, from revision 3 on, an ADC measurement. The sample time methods then add
 * their stream's offset to an index and divide by the sample rate. AnalogSampleIndex goes the
 * other way and has to use the same shift as AnalogSampleTime, or the two no longer invert each
 * other.
 */
#include "mso_device/mso_device_signal_offsets.h"

#include "varnel_base/assertions.h"

#include <cmath>

namespace Varnel {

namespace {

constexpr double kFactor = -47.54;

bool Is200MhzPod(MsoPodPartNumber pod)
{
    switch (pod) {
    case MsoPodPartNumber::MsoPod_4ch_200Mhz_9b_100Ms:
    case MsoPodPartNumber::MsoPod_4ch_200Mhz_9b_1000Ms:
    case MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_100Ms:
    case MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms:
        return true;
    default:
        return false;
    }
}

bool Is100MhzPod(MsoPodPartNumber pod)
{
    // Any part number the conversion recognises counts as 100 MHz unless the switch above lists
    // it, so a new 200 MHz pod has to be added there.
    return !Is200MhzPod(pod) && MsoPodPartNumberFromValue(static_cast<uint64_t>(pod)).has_value();
}

Graph::GraphTime ShiftBySamples(const Graph::GraphTime& time, int64_t samples, double sampleRate)
{
    return samples == 0 ? time : time + static_cast<double>(samples) / sampleRate;
}

} // namespace

MsoDeviceSignalOffsets MsoDeviceSignalOffsets::GetSignalOffsetsForDevice(
    MsoDeviceMetadata device, MsoAfeMetadata afe, std::optional<uint16_t> adc_offset_measurement)
{
    const bool is200Mhz = Is200MhzPod(device.mPodPartNumber);
    const auto revision = static_cast<uint32_t>(afe.mBoardRevision);
    if (!(is200Mhz || Is100MhzPod(device.mPodPartNumber)) || revision < 1 || revision > 5) {
        VARNEL_FAIL("unknown/unsupported MSO pod part number or AFE revision");
    }
    if (revision <= 2) {
        return is200Mhz ? MsoDeviceSignalOffsets{-281, -95, -260, kFactor}
                        : MsoDeviceSignalOffsets{-278, -86, -260, kFactor};
    }
    VARNEL_ASSERT(adc_offset_measurement.has_value());
    const int64_t measured = *adc_offset_measurement;
    // A measurement of 260 on a 200 MHz pod gives -281, -80 and -260: the first and third equal
    // the fixed values of revisions 1 and 2.
    return MsoDeviceSignalOffsets{-measured - 21, is200Mhz ? -80 : -72, -measured, kFactor};
}

Graph::GraphTime MsoDeviceSignalOffsets::AnalogSampleTime(int64_t sample, uint32_t multiplier,
                                                          const Graph::GraphTime& sampleZero, double sampleRate) const
{
    // The product is cut towards zero: with kFactor, multiplier 1 adds -47 and multiplier 2 adds
    // -95. A waveformOffset of -281 and multiplier 1 thus shift by -328 samples.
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
    // A time before sample 0 has no index. The upper end is not checked here: an index past the
    // last sample is returned as it is.
    if (index < 0) {
        return std::nullopt;
    }
    return index;
}

} // namespace Varnel
