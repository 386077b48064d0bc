/*
 * Builds the client's error record, storing the kind as its plain int32_t number.
 */
#include "calibration_client/calibration_error.h"

#include <utility>

namespace Varnel::CalibrationClient {

CalibrationError MakeCalibrationError(CalibrationErrorType type, std::string message)
{
    return CalibrationError{static_cast<int32_t>(type), std::move(message)};
}

} // namespace Varnel::CalibrationClient
