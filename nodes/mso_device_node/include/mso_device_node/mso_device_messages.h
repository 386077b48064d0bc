#pragma once

// The requests and results a graph client exchanges with the MSO device node,
// with their JSON forms, and MsoError, the instrument-access outcome all MSO
// nodes share. Plain records: made by a sender or a JSON reader, then only
// read; any thread.
//
// JSON: "type" first (the type name), then the members named below. The
// 8-bit members ("portNumber", "id", "instrumentId" of a removal) refuse a
// number above 255 when read, so a value is never narrowed to another port
// or instrument.

#include "devices_manager/device_instance_id.h"
#include "graph_messages/kernel_request.h"
#include "mso_device/board/mso_dc_calibration_offsets.h"
#include "mso_device/board/mso_debug_words.h"
#include "mso_device/records/mso_instrument_info.h"

#include "varnel_base/convertable_object.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace Varnel::Graph {

// The outcome of an instrument access through MsoDeviceNodeApi.
VARNEL_REFLECTED_ENUM(MsoError, int32_t,
                      NoError = 0,
                      NoDevice = 1,
                      InvalidInstrumentId = 2,
                      InvalidInstrumentType = 3);

// The device node reports only the first two.
VARNEL_REFLECTED_ENUM(AcquireMsoDeviceError, int32_t,
                      NoError = 0,
                      InvalidDeviceInstanceId = 1,
                      DeviceLocked = 2);

// "deviceInstanceId": {"id": ...}.
class AcquireMsoDeviceRequest : public KernelRequest {
public:
    static TypeId TypeName();
    AcquireMsoDeviceRequest();
    ~AcquireMsoDeviceRequest() override;
    AcquireMsoDeviceRequest(const AcquireMsoDeviceRequest&) = default;
    AcquireMsoDeviceRequest& operator=(const AcquireMsoDeviceRequest&) = default;

    DeviceInstanceId mDeviceInstanceId;
};

// "error".
class AcquireMsoDeviceResult : public ConvertableObject {
public:
    static TypeId TypeName();
    AcquireMsoDeviceResult();
    ~AcquireMsoDeviceResult() override;
    AcquireMsoDeviceResult(const AcquireMsoDeviceResult&) = default;
    AcquireMsoDeviceResult& operator=(const AcquireMsoDeviceResult&) = default;

    AcquireMsoDeviceError mError = AcquireMsoDeviceError::NoError;
};

// "portNumber", "instrumentType". The device takes ports 1 to 5 and the two
// probe types; the node refuses anything else.
class AddSimulatedInstrumentRequest : public KernelRequest {
public:
    static TypeId TypeName();
    AddSimulatedInstrumentRequest();
    ~AddSimulatedInstrumentRequest() override;
    AddSimulatedInstrumentRequest(const AddSimulatedInstrumentRequest&) = default;
    AddSimulatedInstrumentRequest& operator=(const AddSimulatedInstrumentRequest&) = default;

    uint8_t mPortNumber = 0;
    MsoInstrumentType mInstrumentType = MsoInstrumentType::DigitalProbe;
};

// "id": the new instrument's id.
class AddSimulatedInstrumentResult : public ConvertableObject {
public:
    static TypeId TypeName();
    AddSimulatedInstrumentResult();
    ~AddSimulatedInstrumentResult() override;
    AddSimulatedInstrumentResult(const AddSimulatedInstrumentResult&) = default;
    AddSimulatedInstrumentResult& operator=(const AddSimulatedInstrumentResult&) = default;

    uint8_t mId = 0;
};

// "instrumentId".
class RemoveSimulatedInstrumentRequest : public KernelRequest {
public:
    static TypeId TypeName();
    RemoveSimulatedInstrumentRequest();
    ~RemoveSimulatedInstrumentRequest() override;
    RemoveSimulatedInstrumentRequest(const RemoveSimulatedInstrumentRequest&) = default;
    RemoveSimulatedInstrumentRequest& operator=(const RemoveSimulatedInstrumentRequest&) = default;

    uint8_t mInstrumentId = 0;
};

// "offsets": an array (required, possibly empty).
class ApplyMsoDcCalibrationOffsetsRequest : public KernelRequest {
public:
    static TypeId TypeName();
    ApplyMsoDcCalibrationOffsetsRequest();
    ~ApplyMsoDcCalibrationOffsetsRequest() override;
    ApplyMsoDcCalibrationOffsetsRequest(const ApplyMsoDcCalibrationOffsetsRequest&) = default;
    ApplyMsoDcCalibrationOffsetsRequest& operator=(const ApplyMsoDcCalibrationOffsetsRequest&) = default;

    std::vector<MsoDcCalibrationOffset> mOffsets;
};

class ClearMsoDcCalibrationOffsetsRequest : public KernelRequest {
public:
    static TypeId TypeName();
    ClearMsoDcCalibrationOffsetsRequest();
    ~ClearMsoDcCalibrationOffsetsRequest() override;
    ClearMsoDcCalibrationOffsetsRequest(const ClearMsoDcCalibrationOffsetsRequest&) = default;
    ClearMsoDcCalibrationOffsetsRequest& operator=(const ClearMsoDcCalibrationOffsetsRequest&) = default;
};

class DumpFpgaRegisters : public KernelRequest {
public:
    static TypeId TypeName();
    DumpFpgaRegisters();
    ~DumpFpgaRegisters() override;
    DumpFpgaRegisters(const DumpFpgaRegisters&) = default;
    DumpFpgaRegisters& operator=(const DumpFpgaRegisters&) = default;
};

// Makes the firmware report `mTemperature` as the component's reading.
// "component", "temperature".
struct MsoDebug_SetTemperature {
    static constexpr std::string_view kVariantId = "MsoDebug_SetTemperature";
    DebugWordHelpers::TemperatureComponent mComponent = DebugWordHelpers::TemperatureComponent::Afe;
    double mTemperature = 0.0;
};

// Makes the firmware assert.
struct MsoDebug_ForceFault {
    static constexpr std::string_view kVariantId = "MsoDebug_ForceFault";
};

using MsoDebugOperation = std::variant<MsoDebug_SetTemperature, MsoDebug_ForceFault>;

// "operation": an object tagged by "type".
class MsoDebugOperationRequest : public KernelRequest {
public:
    static TypeId TypeName();
    MsoDebugOperationRequest();
    ~MsoDebugOperationRequest() override;
    MsoDebugOperationRequest(const MsoDebugOperationRequest&) = default;
    MsoDebugOperationRequest& operator=(const MsoDebugOperationRequest&) = default;

    MsoDebugOperation mOperation;
};

// "error".
class MsoResult : public ConvertableObject {
public:
    static TypeId TypeName();
    MsoResult();
    ~MsoResult() override;
    MsoResult(const MsoResult&) = default;
    MsoResult& operator=(const MsoResult&) = default;

    MsoError mError = MsoError::NoError;
};

// Runs the device's error path; no JSON form, so only senders in this process
// can send it.
class TestErrorRequest : public KernelRequest {
public:
    static TypeId TypeName();
    TestErrorRequest();
    ~TestErrorRequest() override;
    TestErrorRequest(const TestErrorRequest&) = default;
    TestErrorRequest& operator=(const TestErrorRequest&) = default;
};

// "instrumentId" (signed 64-bit). Read by the device node's converters; the
// node has no handler for it.
class ConnectToInstrument : public KernelRequest {
public:
    static TypeId TypeName();
    ConnectToInstrument();
    ~ConnectToInstrument() override;
    ConnectToInstrument(const ConnectToInstrument&) = default;
    ConnectToInstrument& operator=(const ConnectToInstrument&) = default;

    int64_t mInstrumentId = 0;
};

} // namespace Varnel::Graph

namespace Varnel {
template <> void Serialize<Graph::AcquireMsoDeviceRequest>(Graph::AcquireMsoDeviceRequest& target, SerializeData& data);
template <> void Serialize<Graph::AcquireMsoDeviceResult>(Graph::AcquireMsoDeviceResult& target, SerializeData& data);
template <>
void Serialize<Graph::AddSimulatedInstrumentRequest>(Graph::AddSimulatedInstrumentRequest& target, SerializeData& data);
template <>
void Serialize<Graph::AddSimulatedInstrumentResult>(Graph::AddSimulatedInstrumentResult& target, SerializeData& data);
template <>
void Serialize<Graph::RemoveSimulatedInstrumentRequest>(Graph::RemoveSimulatedInstrumentRequest& target,
                                                        SerializeData& data);
template <>
void Serialize<Graph::ApplyMsoDcCalibrationOffsetsRequest>(Graph::ApplyMsoDcCalibrationOffsetsRequest& target,
                                                           SerializeData& data);
template <>
void Serialize<Graph::ClearMsoDcCalibrationOffsetsRequest>(Graph::ClearMsoDcCalibrationOffsetsRequest& target,
                                                           SerializeData& data);
template <> void Serialize<Graph::DumpFpgaRegisters>(Graph::DumpFpgaRegisters& target, SerializeData& data);
template <> void Serialize<Graph::MsoDebug_SetTemperature>(Graph::MsoDebug_SetTemperature& target, SerializeData& data);
template <> void Serialize<Graph::MsoDebug_ForceFault>(Graph::MsoDebug_ForceFault& target, SerializeData& data);
template <>
void Serialize<Graph::MsoDebugOperationRequest>(Graph::MsoDebugOperationRequest& target, SerializeData& data);
template <> void Serialize<Graph::MsoResult>(Graph::MsoResult& target, SerializeData& data);
template <> void Serialize<Graph::ConnectToInstrument>(Graph::ConnectToInstrument& target, SerializeData& data);
} // namespace Varnel
