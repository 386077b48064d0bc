#include "analog_processing_testing/analog_streams.h"

#include <numeric>

namespace Varnel::Testing {

Graph::Kavro2Device::CalibrationSet GainCalibrationSet(double gain, int64_t impulseLength, int64_t groupDelay)
{
    Graph::Kavro2Device::CalibrationSet set;
    for (auto& section : set.mDf1SosCoefficients) {
        section.mB0 = 1.0;
    }
    set.mDf1SosCoefficients[0].mB0 = gain;
    set.mImpulseLength = impulseLength;
    set.mGroupDelay = groupDelay;
    return set;
}

Graph::Kavro2Device::CalibrationSet IdentityCalibrationSet(int64_t impulseLength, int64_t groupDelay)
{
    return GainCalibrationSet(1.0, impulseLength, groupDelay);
}

std::vector<int16_t> Ramp(std::size_t count, int16_t first)
{
    std::vector<int16_t> values(count);
    std::iota(values.begin(), values.end(), first);
    return values;
}

} // namespace Varnel::Testing
