#pragma once

// What the MSO instruments need of the MSO device they sit on. The device
// implements it; the instruments keep a plain pointer to it (the device owns
// its instruments and outlives them). Only this narrow view is given so that
// instruments can be built and tested without the device itself.

#include "mso_device/board/mso_device_constants.h"
#include "mso_device/board/mso_device_signal_offsets.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"

#include <functional>
#include <optional>

namespace Varnel {

class MsoDeviceInterface;

class MsoInstrumentDevice {
public:
    virtual ~MsoInstrumentDevice();

    // Empty until the device knows its pod.
    [[nodiscard]] virtual std::optional<MsoDeviceConstants> GetDeviceConstants() const = 0;
    // A simulated device gets simulated instruments.
    [[nodiscard]] virtual bool IsSimulation() const = 0;
    // Printed in decimal in the instruments' data-source names.
    [[nodiscard]] virtual DeviceId GetDeviceId() const = 0;
    // The time of device timestamp 0; for a simulated device the time it
    // initialised.
    [[nodiscard]] virtual Graph::GraphTime GetTimeOfTimestampZero() const = 0;
    // Runs `function` on the calling thread under the device's interface
    // lock. Throws DeviceError "Cannot use interface, MsoDevice is in error
    // state." (before `function` runs) while the device is in its error
    // state; a DeviceError from `function` is logged, recorded as the
    // device's error and rethrown; other exceptions pass through.
    virtual void WithInterface(const std::function<void(MsoDeviceInterface&)>& function) = 0;
    // The same refusal and lock, but a DeviceError from `function` passes
    // unchanged without becoming the device's error.
    virtual void WithInterfaceUnguarded(const std::function<void(MsoDeviceInterface&)>& function) = 0;
    // The device's signal offsets; only once it is up.
    [[nodiscard]] virtual MsoDeviceSignalOffsets GetSignalOffsets() const = 0;
    // The device timestamp of `time` (its clock rate times the seconds since
    // the time of timestamp 0, truncated); empty before that time.
    [[nodiscard]] virtual std::optional<uint64_t> GraphTimeToTimestamp(const Graph::GraphTime& time) const = 0;
};

} // namespace Varnel
