#include "kavro_device_node/analog_calibration_filter/analog_calibration_filter.h"

namespace Varnel::Graph::Pipeline {

AnalogCalibrationFilter::AnalogCalibrationFilter(const Kavro2Device::CalibrationSet& calibration)
    : mCore(calibration)
{
}

std::vector<int16_t> AnalogCalibrationFilter::Filter(gsl::span<const int16_t> samples)
{
    return mCore.Filter(samples);
}

SamplingConfiguration AnalogCalibrationFilter::AdjustSamplingConfiguration(SamplingConfiguration configuration) const
{
    return mCore.AdjustSamplingConfiguration(configuration);
}

} // namespace Varnel::Graph::Pipeline
