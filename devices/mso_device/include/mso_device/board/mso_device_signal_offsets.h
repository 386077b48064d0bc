#pragma once

// The fixed sample shifts that put the MSO's analog, own digital and
// smart-cable digital streams on one time axis, chosen per device after
// bring-up and then applied by the instruments to every chunk. Plain values.

#include "mso_device/board/mso_device_metadata.h"
#include "varnel_base/graph_time.h"

#include <cstdint>
#include <optional>

namespace Varnel {

struct MsoDeviceSignalOffsets {
    int64_t waveformOffset = 0;      // analog samples
    int64_t laOffset = 0;            // smart-cable digital samples
    int64_t scopeDigitalOffset = 0;  // the instrument's own digital samples
    double factor = 0.0;             // further analog shift per unit of a waveform's multiplier

    // From the pod's bandwidth group and the AFE revision: revisions 1 and 2
    // use fixed values, 3 to 5 the ADC/FPGA offset measured at bring-up. A pod
    // or revision outside the tables, or revisions 3 to 5 without a
    // measurement, are programming errors (assertions).
    [[nodiscard]] static MsoDeviceSignalOffsets GetSignalOffsetsForDevice(
        MsoDeviceMetadata device, MsoAfeMetadata afe, std::optional<uint16_t> adc_offset_measurement);

    // Times of sample `sample` of each stream, sample zero at `sampleZero`.
    [[nodiscard]] Graph::GraphTime AnalogSampleTime(int64_t sample, uint32_t multiplier,
                                                    const Graph::GraphTime& sampleZero, double sampleRate) const;
    [[nodiscard]] Graph::GraphTime ScopeDigitalSampleTime(int64_t sample, const Graph::GraphTime& sampleZero,
                                                          double sampleRate) const;
    [[nodiscard]] Graph::GraphTime SmartCableDigitalSampleTime(int64_t sample, const Graph::GraphTime& sampleZero,
                                                               double sampleRate) const;
    // The analog sample nearest `time` (halves away from zero); none before
    // the shifted sample zero.
    [[nodiscard]] std::optional<int64_t> AnalogSampleIndex(const Graph::GraphTime& time, uint32_t multiplier,
                                                           const Graph::GraphTime& sampleZero,
                                                           double sampleRate) const;

    friend bool operator==(const MsoDeviceSignalOffsets&, const MsoDeviceSignalOffsets&) = default;
};

} // namespace Varnel
