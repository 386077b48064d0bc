/*
 * Converts the device list state, its device entries and the requests sent to the node to and from
 * JSON. One Serialize function per type covers both directions: SerializeData knows whether it is
 * writing or reading, so a single list of keys serves both. Two kinds of member need their own
 * helpers: 64-bit device ids travel as decimal strings, and the six instrument ports travel as an
 * array of fixed length. Bad input is reported by throwing, which can leave the object being read
 * partly filled.
 */
#include "device_list_node/device_list_state.h"

#include "varnel_base/type_name.h"
#include "varnel_base/varnel_exception.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace Varnel::Graph {

// This string appears as "type" in the JSON, so changing it changes the format that readers must
// match.
VARNEL_DEFINE_TYPE_NAME(DeviceListState, "Varnel::Graph::DeviceListState")
DeviceListState::DeviceListState() : ConvertableObject(TypeName()) {}
DeviceListState::~DeviceListState() = default;

VARNEL_DEFINE_TYPE_NAME(AddSimulationDevice, "Varnel::Graph::AddSimulationDevice")
AddSimulationDevice::AddSimulationDevice() : KernelRequest(TypeName()) {}
AddSimulationDevice::~AddSimulationDevice() = default;

VARNEL_DEFINE_TYPE_NAME(RemoveSimulationDevice, "Varnel::Graph::RemoveSimulationDevice")
RemoveSimulationDevice::RemoveSimulationDevice() : KernelRequest(TypeName()) {}
RemoveSimulationDevice::~RemoveSimulationDevice() = default;

VARNEL_DEFINE_TYPE_NAME(SetOverrideUsb2PowerLimit, "Varnel::Graph::SetOverrideUsb2PowerLimit")
SetOverrideUsb2PowerLimit::SetOverrideUsb2PowerLimit() : KernelRequest(TypeName()) {}
SetOverrideUsb2PowerLimit::~SetOverrideUsb2PowerLimit() = default;

VARNEL_DEFINE_TYPE_NAME(StartMsoFirmwareUpdate, "Varnel::Graph::StartMsoFirmwareUpdate")
StartMsoFirmwareUpdate::StartMsoFirmwareUpdate() : KernelRequest(TypeName()) {}
StartMsoFirmwareUpdate::~StartMsoFirmwareUpdate() = default;

// Carries the id as decimal text, since a JSON number held as a double is exact for every integer
// only up to 2^53. Reading accepts digits alone, so a sign, a blank or empty text is refused. The
// member is assigned after the whole text has passed, so a refused id leaves its old value in
// place.
void SerializeClientDeviceId(uint64_t& member, const char* key, SerializeData& data)
{
    if (data.IsWriting()) {
        Detail::SerializeUint64AsStringField(member, key, std::strlen(key), data);
        return;
    }
    SerializeData child = Detail::ReadMember(data, key, std::strlen(key));
    std::string text;
    Serialize<std::string>(text, child);
    if (text.empty()) {
        throw std::invalid_argument("invalid stoull argument");
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            throw std::invalid_argument("invalid stoull argument");
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checks before multiplying, because unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, digit 5 gives a limit of 1844674407370955161 and passes, reaching
        // the 64-bit maximum; digit 6 gives 1844674407370955160 and throws.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            throw std::out_of_range("stoull argument out of range");
        }
        value = value * 10 + digit;
    }
    member = value;
}

} // namespace Varnel::Graph

namespace Varnel {

using namespace Graph;

template <>
void Serialize<ConnectionErrorRecord>(ConnectionErrorRecord& target, SerializeData& data)
{
    SerializeField(target.id, "/id", data);
    SerializeField(target.error, "/error", data);
}

namespace {

// A port is identified by its position, so an empty one must keep its place in the array.
void SerializeInstrumentPorts(std::array<std::optional<MsoInstrumentInfo>, 6>& ports, SerializeData& data)
{
    if (data.IsWriting()) {
        Detail::BeginArray(data);
        for (auto& port : ports) {
            SerializeData child(data.GetAllocator());
            if (port) {
                Serialize<MsoInstrumentInfo>(*port, child);
            }
            Detail::AppendElement(data, child);  // null for an empty port
        }
        return;
    }
    const std::size_t size = Detail::ArraySize(data);
    // The length is checked before any port is changed, and the loop below relies on it when it
    // indexes both sides with i.
    if (size != ports.size()) {
        throw VarnelException("error deserializing std::array, expected length " + std::to_string(ports.size()) +
                              ", got " + std::to_string(size));
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        SerializeData child = Detail::ArrayElement(data, i);
        if (Detail::IsAbsentOrNull(child)) {
            ports[i].reset();
        } else {
            // Starts from a default value, so no field keeps what the port held before the read.
            ports[i].emplace();
            Serialize<MsoInstrumentInfo>(*ports[i], child);
        }
    }
}

} // namespace

template <>
void Serialize<MsoExtraInfo>(MsoExtraInfo& target, SerializeData& data)
{
    SerializeField(target.mMsoState, "/msoState", data);
    SerializeField(target.mMsoHealth, "/msoHealth", data);
    SerializeField(target.mDeviceMetadata, "/deviceMetadata", data);
    SerializeField(target.mAfeMetadata, "/afeMetadata", data);
    SerializeField(target.mDeviceConstants, "/deviceConstants", data);
    SerializeField(target.mFirmwareVersion, "/firmwareVersion", data);
    SerializeField(target.mFirmwareDetails, "/firmwareDetails", data);
    SerializeField(target.mStats, "/stats", data);
    SerializeField(target.mDcCalibrationState, "/dcCalibrationState", data);
    if (data.IsWriting()) {
        // The ports bypass SerializeField, so the object is prepared here and the child is
        // attached by hand once it has been filled.
        Detail::PrepareObject(data);
        SerializeData child(data.GetAllocator());
        SerializeInstrumentPorts(target.mInstruments, child);
        Detail::WriteMember(data, "/instruments", std::strlen("/instruments"), child);
    } else {
        SerializeData child = Detail::ReadMember(data, "/instruments", std::strlen("/instruments"));
        SerializeInstrumentPorts(target.mInstruments, child);
    }
}

// An unset optional, such as mExtraInfo on a Kavro entry, leaves no key in the JSON instead of a
// null.
template <>
void Serialize<ConnectedDevice>(ConnectedDevice& target, SerializeData& data)
{
    SerializeField(target.mDeviceInstanceId, "/deviceInstanceId", data);
    SerializeClientDeviceId(target.mDeviceId, "/deviceId", data);
    SerializeField(target.mDeviceType, "/deviceType", data);
    SerializeField(target.mName, "/name", data);
    SerializeField(target.mIsSimulation, "/isSimulation", data);
    SerializeField(target.mHasLimitedBandwidth, "/hasLimitedBandwidth", data);
    SerializeField(target.mState, "/state", data);
    SerializeField(target.mExtraInfo, "/extraInfo", data);
    SerializeField(target.mHardwareRevision, "/hardwareRevision", data);
    SerializeField(target.mDataSources, "/dataSources", data);
}

template <>
void Serialize<DeviceListState>(DeviceListState& target, SerializeData& data)
{
    // On reading, a missing list is an error, while a missing or null lastConnectionError simply
    // means none.
    SerializeField(target.mConnectedDevices, "/connectedDevices", data);
    SerializeField(target.lastConnectionError, "/lastConnectionError", data);
    SerializeField(target.overrideUsb2PowerLimit, "/overrideUsb2PowerLimit", data);
    SerializeField(target.ready, "/ready", data);
}

template <>
void Serialize<AddSimulationDevice>(AddSimulationDevice& target, SerializeData& data)
{
    // The id comes first, so a malformed one throws before the config is touched.
    SerializeClientDeviceId(target.deviceId, "/deviceId", data);
    SerializeField(target.config, "/config", data);
}

template <>
void Serialize<RemoveSimulationDevice>(RemoveSimulationDevice& target, SerializeData& data)
{
    SerializeClientDeviceId(target.deviceId, "/deviceId", data);
}

template <>
void Serialize<SetOverrideUsb2PowerLimit>(SetOverrideUsb2PowerLimit& target, SerializeData& data)
{
    SerializeField(target.overrideUsb2PowerLimit, "/overrideUsb2PowerLimit", data);
}

template <>
void Serialize<StartMsoFirmwareUpdate>(StartMsoFirmwareUpdate& target, SerializeData& data)
{
    SerializeField(target.instanceId, "/instanceId", data);
}

} // namespace Varnel
