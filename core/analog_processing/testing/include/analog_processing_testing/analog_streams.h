#pragma once

// Inputs for tests of analog stream processing: calibration sets whose output
// can be traced to the input, and ramps of samples.

#include "graph_data/calibration_data.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Varnel::Testing {

// Five sections that pass samples unchanged, the first scaling them by `gain`.
[[nodiscard]] Graph::Kavro2Device::CalibrationSet GainCalibrationSet(double gain, int64_t impulseLength,
                                                                     int64_t groupDelay);

// GainCalibrationSet with a gain of 1.
[[nodiscard]] Graph::Kavro2Device::CalibrationSet IdentityCalibrationSet(int64_t impulseLength,
                                                                         int64_t groupDelay);

// first, first + 1, ... (`count` samples).
[[nodiscard]] std::vector<int16_t> Ramp(std::size_t count, int16_t first);

} // namespace Varnel::Testing
