#include "base_device/generic_device.h"

#include "device_analytics.h"

#include "varnel_base/assertions.h"
#include "varnel_base/device_type.h"
#include "varnel_base/varnel_log.h"

#include <utility>

namespace Varnel {

GenericDevice::GenericDevice()
    : mDeviceStateCallbacks(std::make_shared<StateCallbacks>())
{
}

GenericDevice::~GenericDevice() = default;

bool GenericDevice::IsSimulation() const { return false; }

void GenericDevice::RecordConnection() {}

std::vector<DataSourceDescription> GenericDevice::GetDataSources() const { return {}; }

DeviceState GenericDevice::GetDeviceState() const
{
    std::lock_guard lock(mMutex);
    return mDeviceState;
}

void GenericDevice::UseState(const std::function<std::optional<DeviceState>(DeviceState)>& update)
{
    DeviceState notified;
    {
        std::unique_lock lock(mMutex);
        // Named as the assertion texts below quote it.
        std::optional<DeviceState> new_device_state = update(mDeviceState);
        if (!new_device_state.has_value()) {
            return;
        }
        if (std::holds_alternative<DSReady>(mDeviceState)) {
            VARNEL_ASSERT(!std::holds_alternative<Varnel::DSInitializing>( new_device_state.value() ),
                          "Cannot move from Ready state to Initializing state");
        }
        if (std::holds_alternative<DSError>(mDeviceState)) {
            VARNEL_ASSERT(std::holds_alternative<Varnel::DSError>( new_device_state.value() ),
                          "Cannot move from Error state to non-Error state state");
            VARNEL_LOG_WARN(Loggers::device,
                            "Device tried to move from one error state to another - ignoring");
            return;
        }

        const DeviceId id = GetDeviceId();
        const std::string typeName(EnumToString(id.mDeviceType));
        VARNEL_LOG_INFO(Loggers::device, "Updating device state ({}/0x{:0X}) from {} to {}",
                        typeName, id.mDeviceId, mDeviceState, *new_device_state);

        if (const auto* error = std::get_if<DSError>(&*new_device_state)) {
            SendDeviceStateErrorEvent(typeName, id.mDeviceId, error->mErrorMessage);
        }

        mDeviceState = std::move(*new_device_state);
        notified = mDeviceState;
    }
    // The registry hands every callback its own copy.
    mDeviceStateCallbacks->InvokeCallbacks(notified);
}

void GenericDevice::SetDeviceState(DeviceState state)
{
    UseState([&state](const DeviceState&) -> std::optional<DeviceState> { return state; });
}

} // namespace Varnel
