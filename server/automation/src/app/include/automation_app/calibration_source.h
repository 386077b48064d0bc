#pragma once

// Where the App's calibration loader gets a device's calibration from.
//
// TODO: the calibration client (cache and download) is not in the tree yet.
// Until it is, the App is given a CalibrationSource (a test's fake, or none:
// then every fetch fails at once and only devices that may run uncalibrated
// become ready). The client's provider takes this place when it lands.

#include "graph_data/calibration_data.h"
#include "varnel_base/ids.h"
#include "varnel_base/result.h"

#include <cstdint>
#include <string>

namespace Varnel::Automation {

struct CalibrationSourceError {
    int32_t mCode = 0;
    std::string mMessage;
};

// May be called from several threads at once; GetCalibration may block for
// as long as a download takes.
class CalibrationSource {
public:
    virtual ~CalibrationSource();

    [[nodiscard]] virtual Result<Graph::Kavro2Device::Calibration, CalibrationSourceError>
    GetCalibration(DeviceId deviceId) = 0;
};

} // namespace Varnel::Automation
