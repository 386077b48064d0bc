#pragma once

// How a second-generation Kavro device obtains its calibration: the driver
// finds a KavroCalibrationLoader in its dependency injector, asks whether
// calibration is required and asks it to load the device's calibration. The
// server's App registers the implementation.

#include "graph_data/calibration_data.h"
#include "task_executor/dependency_injector.h"
#include "varnel_base/ids.h"

#include <functional>
#include <memory>
#include <string>

namespace Varnel {

struct KavroCalibrationLoadResult {
    // Empty when there is none.
    std::shared_ptr<Graph::Kavro2Device::Calibration> calibration;
    // Empty on success, the failure text otherwise.
    std::string error;
};

class KavroCalibrationLoader : public virtual DependencyInjectionBase {
public:
    ~KavroCalibrationLoader() override;

    // Returns at once; `callback` is called exactly once, on another thread,
    // with the calibration or the failure.
    virtual void LoadCalibrationAsync(DeviceId deviceId,
                                      std::function<void(KavroCalibrationLoadResult)> callback) = 0;
    // False when devices may become ready without calibration.
    virtual bool IsCalibrationRequired() = 0;
};

} // namespace Varnel
