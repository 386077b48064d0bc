#include "base_device/kavro_calibration_loader.h"

namespace Varnel {

KavroCalibrationLoader::~KavroCalibrationLoader() = default;

} // namespace Varnel
