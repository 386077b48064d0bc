#pragma once

// The device list node's published state and its four actions, with their
// JSON forms. Every member is written in declaration order; 64-bit device ids
// travel as decimal strings.

#include "devices_manager/device_instance_id.h"
#include "devices_manager/simulation_device_config.h"
#include "mso_device/board/mso_dc_calibration_offsets.h"
#include "mso_device/board/mso_device_constants.h"
#include "mso_device/board/mso_device_metadata.h"
#include "mso_device/device/mso_device_state.h"
#include "mso_device/records/mso_instrument_info.h"

#include "session/data_source_description.h"
#include "session/data_collection_manager_state.h"
#include "base_device/device_state.h"
#include "graph_messages/kernel_request.h"
#include "varnel_base/convertable_object.h"
#include "varnel_base/device_type.h"
#include "varnel_base/ids.h"
#include "varnel_base/serialize_data.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {
class GenericDevice;
}

namespace Varnel::Graph {

// The last connection failure the node was told of; `id` counts the failures
// of the node's life from 0.
struct ConnectionErrorRecord {
    uint64_t id = 0;
    ConnectionError error = ConnectionError::Unknown;
};

// One recorded input of a listed device ("/dataId", "/type").
using DeviceDataSource = DataSourceInfo;

// The MSO block of an entry ("/extraInfo"), copied from the MsoDevice; every
// member is required when read. The AFE record's JSON form leaves out its
// calibration constants. "/instruments" is an array of exactly six ports,
// an empty port written as null.
struct MsoExtraInfo {
    MsoErrorState mMsoState;
    MsoHealth mMsoHealth;
    MsoDeviceMetadata mDeviceMetadata;
    MsoAfeMetadata mAfeMetadata;
    MsoDeviceConstants mDeviceConstants;
    std::string mFirmwareVersion;  // "major.minor.patch"
    std::string mFirmwareDetails;  // "Build date: {}, info: {}"
    MsoStreamStatistics mStats;
    MsoDcCalibrationState mDcCalibrationState;
    std::array<std::optional<MsoInstrumentInfo>, 6> mInstruments;
};

// One listed device.
struct ConnectedDevice {
    DeviceInstanceId mDeviceInstanceId;
    uint64_t mDeviceId = 0;
    DeviceType mDeviceType = DeviceType::Unknown;
    std::string mName;
    bool mIsSimulation = false;
    bool mHasLimitedBandwidth = false;
    DeviceState mState;
    // MSO entries only.
    std::optional<MsoExtraInfo> mExtraInfo;
    std::optional<std::string> mHardwareRevision;
    std::vector<DeviceDataSource> mDataSources;
    // Not part of the JSON form.
    std::weak_ptr<GenericDevice> mDevice;
};

class DeviceListState : public ConvertableObject {
public:
    static TypeId TypeName();
    DeviceListState();
    ~DeviceListState() override;
    DeviceListState(const DeviceListState&) = default;
    DeviceListState& operator=(const DeviceListState&) = default;

    std::vector<ConnectedDevice> mConnectedDevices;
    std::optional<ConnectionErrorRecord> lastConnectionError;
    bool overrideUsb2PowerLimit = false;
    bool ready = false;
};

class AddSimulationDevice : public KernelRequest {
public:
    static TypeId TypeName();
    AddSimulationDevice();
    ~AddSimulationDevice() override;

    uint64_t deviceId = 0;
    SimulationConfig config = SimulationDeviceConfig::Kavro{};
};

class RemoveSimulationDevice : public KernelRequest {
public:
    static TypeId TypeName();
    RemoveSimulationDevice();
    ~RemoveSimulationDevice() override;

    uint64_t deviceId = 0;
};

class SetOverrideUsb2PowerLimit : public KernelRequest {
public:
    static TypeId TypeName();
    SetOverrideUsb2PowerLimit();
    ~SetOverrideUsb2PowerLimit() override;

    bool overrideUsb2PowerLimit = false;
};

class StartMsoFirmwareUpdate : public KernelRequest {
public:
    static TypeId TypeName();
    StartMsoFirmwareUpdate();
    ~StartMsoFirmwareUpdate() override;

    DeviceInstanceId instanceId;
};

// A device id read from a client: digits only, nothing else around them.
// std::invalid_argument "invalid stoull argument" otherwise, std::out_of_range
// "stoull argument out of range" beyond 64 bits.
void SerializeClientDeviceId(uint64_t& member, const char* key, SerializeData& data);

} // namespace Varnel::Graph

namespace Varnel {
template <> void Serialize<Graph::ConnectionErrorRecord>(Graph::ConnectionErrorRecord& target, SerializeData& data);
template <> void Serialize<Graph::MsoExtraInfo>(Graph::MsoExtraInfo& target, SerializeData& data);
template <> void Serialize<Graph::ConnectedDevice>(Graph::ConnectedDevice& target, SerializeData& data);
template <> void Serialize<Graph::DeviceListState>(Graph::DeviceListState& target, SerializeData& data);
template <> void Serialize<Graph::AddSimulationDevice>(Graph::AddSimulationDevice& target, SerializeData& data);
template <> void Serialize<Graph::RemoveSimulationDevice>(Graph::RemoveSimulationDevice& target, SerializeData& data);
template <>
void Serialize<Graph::SetOverrideUsb2PowerLimit>(Graph::SetOverrideUsb2PowerLimit& target, SerializeData& data);
template <> void Serialize<Graph::StartMsoFirmwareUpdate>(Graph::StartMsoFirmwareUpdate& target, SerializeData& data);
} // namespace Varnel
