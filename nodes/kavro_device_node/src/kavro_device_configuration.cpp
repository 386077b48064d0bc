#include "kavro_device_node/kavro_device_configuration.h"

namespace Varnel::Graph::KavroDevice {

TypeId KavroDeviceConfiguration::TypeName()
{
    static const std::string name = "Varnel::Graph::KavroDevice::KavroDeviceConfiguration";
    return &name;
}
KavroDeviceConfiguration::KavroDeviceConfiguration() : ConvertableObject(TypeName()) {}
KavroDeviceConfiguration::~KavroDeviceConfiguration() = default;

} // namespace Varnel::Graph::KavroDevice
