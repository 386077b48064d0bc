/*
 * Stores identifiers and maps their fields to fixed serialization paths.
 */
#include "varnel_base/ids.h"

namespace Varnel {

DataId::DataId(std::string value) : mValue(std::move(value)) {}

template <>
void Serialize<DataId>(DataId& target, SerializeData& data) {
    SerializeField(target.mValue, "/value", data);
}

template <>
void Serialize<DeviceId>(DeviceId& target, SerializeData& data) {
    // Kept as a string because JSON readers that use doubles lose integer precision above 2^53.
    SerializeUint64AsStringField(target.mDeviceId, "/deviceId", data);
    SerializeField(target.mDeviceType, "/deviceType", data);
}

} // namespace Varnel
