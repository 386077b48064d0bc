#include "devices_manager/device_instance_id.h"

namespace Varnel {

template <>
void Serialize<DeviceInstanceId>(DeviceInstanceId& target, SerializeData& data)
{
    SerializeField(target.id, "/id", data);
}

} // namespace Varnel
