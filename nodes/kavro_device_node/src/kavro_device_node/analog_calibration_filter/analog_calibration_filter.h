#pragma once

// The calibration filter of one analog channel inside a Kavro device's
// processing pipeline: the pipeline makes one per calibrated analog channel
// from that channel's calibration set at the capture's rate, adjusts the
// channel's sampling configuration with it once, and calls Filter on every
// sample buffer of the channel in stream order. The filter state, the
// held-back samples and the discard count carry over for the whole capture.
//
// Driven by the channel's one processor task; not locked. Kept in a nested
// namespace: the graph node of the same role is Varnel::Graph::AnalogCalibrationFilter.

#include "analog_calibration_filter/calibration_filter_core.h"

#include "graph_data/calibration_data.h"
#include "varnel_base/graph_time.h"

#include <gsl/span>

#include <cstdint>
#include <vector>

namespace Varnel::Graph::Pipeline {

class AnalogCalibrationFilter {
public:
    // Throws std::invalid_argument when the set cannot build a filter
    // (FindCalibrationSetError).
    explicit AnalogCalibrationFilter(const Kavro2Device::CalibrationSet& calibration);

    // The calibrated samples of one buffer, possibly none. Throws
    // std::runtime_error "runFilter failed. the sample data size was <count>"
    // when the engine fails.
    [[nodiscard]] std::vector<int16_t> Filter(gsl::span<const int16_t> samples);

    // The configuration of the calibrated stream: the sample-zero time moved by
    // (impulse length - group delay) samples; `configuration` has a positive rate.
    [[nodiscard]] SamplingConfiguration AdjustSamplingConfiguration(SamplingConfiguration configuration) const;

private:
    CalibrationFilterCore mCore;
};

} // namespace Varnel::Graph::Pipeline
