#pragma once

// The base of every device driver object the devices manager hands out. Always
// owned through std::shared_ptr. Holds the device state (see device_state.h
// for the transition rules) and the registry of callbacks told of every
// accepted state change.
//
// Thread safety: GetDeviceState, UseState and SetDeviceState may be called
// from any thread.

#include "session/data_source_description.h"
#include "base_device/device_state.h"

#include "graph_data/callback_provider.h"
#include "varnel_base/ids.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Varnel {

class GenericDevice : public std::enable_shared_from_this<GenericDevice> {
public:
    using StateCallbacks = Graph::Detail::CallbackProviderImplementation<std::function<void(DeviceState)>>;

    GenericDevice();
    virtual ~GenericDevice();
    GenericDevice(const GenericDevice&) = delete;
    GenericDevice& operator=(const GenericDevice&) = delete;

    // Starts bringing the device up.
    virtual void Initialize() = 0;
    // Returns the device to its default configuration; called when a device
    // handle is released.
    virtual void ResetToDefault() = 0;
    virtual bool IsSimulation() const;
    // Hook for drivers that keep a connection history; does nothing here.
    virtual void RecordConnection();
    // The device's recorded inputs; none here.
    virtual std::vector<DataSourceDescription> GetDataSources() const;
    virtual DeviceId GetDeviceId() const = 0;

    // A copy of the current state.
    [[nodiscard]] DeviceState GetDeviceState() const;

    // Changes the state: `update` receives a copy of the current state and
    // returns the new one, or nothing to leave it unchanged. `update` runs
    // with the device's lock held, so it must not call GetDeviceState,
    // UseState or SetDeviceState of this device. An accepted transition is
    // logged, a move into DSError is reported to usage analytics, and then the
    // state callbacks run on the calling thread, outside the device's lock.
    // An empty `update` throws std::bad_function_call; an exception from
    // `update` leaves the state unchanged; an exception from a callback
    // propagates after the state has changed. An illegal transition is an
    // assertion failure; a second error is ignored with a warning.
    void UseState(const std::function<std::optional<DeviceState>(DeviceState)>& update);

    // Subscribers register here and keep the handle.
    [[nodiscard]] const std::shared_ptr<StateCallbacks>& GetDeviceStateCallbacks() const
    {
        return mDeviceStateCallbacks;
    }

protected:
    // Sets the state whatever it is now; UseState's rules apply.
    void SetDeviceState(DeviceState state);

private:
    std::shared_ptr<StateCallbacks> mDeviceStateCallbacks;
    // Guards mDeviceState.
    mutable std::mutex mMutex;
    DeviceState mDeviceState;
};

} // namespace Varnel
