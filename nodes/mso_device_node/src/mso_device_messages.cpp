/*
 * Gives each message of the device node its type name and the paths its members take in JSON. A
 * constructor hands TypeName() to its base class, so an object carries its name from the moment it
 * is made. The Serialize specializations further down pair members with paths, and the converters
 * that MsoDeviceNode::GetConverters builds rely on them. No device logic runs here, and apart from
 * the 8-bit limit a value is judged later, by the node or the device.
 */
#include "mso_device_node/mso_device_messages.h"

#include "varnel_base/type_name.h"

namespace Varnel::Graph {

// The quoted name is what the JSON "type" member carries, so it belongs to the format clients use.
// Renaming the C++ class leaves the JSON as it was; editing the string changes it.
VARNEL_DEFINE_TYPE_NAME(AcquireMsoDeviceRequest, "Varnel::Graph::AcquireMsoDeviceRequest")
AcquireMsoDeviceRequest::AcquireMsoDeviceRequest() : KernelRequest(TypeName()) {}
// Defaulted here and not in the header, which gives the class's virtual functions one home in this
// source file. The other message classes follow the same pattern.
AcquireMsoDeviceRequest::~AcquireMsoDeviceRequest() = default;

VARNEL_DEFINE_TYPE_NAME(AcquireMsoDeviceResult, "Varnel::Graph::AcquireMsoDeviceResult")
AcquireMsoDeviceResult::AcquireMsoDeviceResult() : ConvertableObject(TypeName()) {}
AcquireMsoDeviceResult::~AcquireMsoDeviceResult() = default;

VARNEL_DEFINE_TYPE_NAME(AddSimulatedInstrumentRequest, "Varnel::Graph::AddSimulatedInstrumentRequest")
AddSimulatedInstrumentRequest::AddSimulatedInstrumentRequest() : KernelRequest(TypeName()) {}
AddSimulatedInstrumentRequest::~AddSimulatedInstrumentRequest() = default;

VARNEL_DEFINE_TYPE_NAME(AddSimulatedInstrumentResult, "Varnel::Graph::AddSimulatedInstrumentResult")
AddSimulatedInstrumentResult::AddSimulatedInstrumentResult() : ConvertableObject(TypeName()) {}
AddSimulatedInstrumentResult::~AddSimulatedInstrumentResult() = default;

VARNEL_DEFINE_TYPE_NAME(RemoveSimulatedInstrumentRequest, "Varnel::Graph::RemoveSimulatedInstrumentRequest")
RemoveSimulatedInstrumentRequest::RemoveSimulatedInstrumentRequest() : KernelRequest(TypeName()) {}
RemoveSimulatedInstrumentRequest::~RemoveSimulatedInstrumentRequest() = default;

VARNEL_DEFINE_TYPE_NAME(ApplyMsoDcCalibrationOffsetsRequest, "Varnel::Graph::ApplyMsoDcCalibrationOffsetsRequest")
ApplyMsoDcCalibrationOffsetsRequest::ApplyMsoDcCalibrationOffsetsRequest() : KernelRequest(TypeName()) {}
ApplyMsoDcCalibrationOffsetsRequest::~ApplyMsoDcCalibrationOffsetsRequest() = default;

VARNEL_DEFINE_TYPE_NAME(ClearMsoDcCalibrationOffsetsRequest, "Varnel::Graph::ClearMsoDcCalibrationOffsetsRequest")
ClearMsoDcCalibrationOffsetsRequest::ClearMsoDcCalibrationOffsetsRequest() : KernelRequest(TypeName()) {}
ClearMsoDcCalibrationOffsetsRequest::~ClearMsoDcCalibrationOffsetsRequest() = default;

VARNEL_DEFINE_TYPE_NAME(DumpFpgaRegisters, "Varnel::Graph::DumpFpgaRegisters")
DumpFpgaRegisters::DumpFpgaRegisters() : KernelRequest(TypeName()) {}
DumpFpgaRegisters::~DumpFpgaRegisters() = default;

VARNEL_DEFINE_TYPE_NAME(MsoDebugOperationRequest, "Varnel::Graph::MsoDebugOperationRequest")
MsoDebugOperationRequest::MsoDebugOperationRequest() : KernelRequest(TypeName()) {}
MsoDebugOperationRequest::~MsoDebugOperationRequest() = default;

VARNEL_DEFINE_TYPE_NAME(MsoResult, "Varnel::Graph::MsoResult")
MsoResult::MsoResult() : ConvertableObject(TypeName()) {}
MsoResult::~MsoResult() = default;

// Has a name like the others, because the KernelRequest constructor takes one, but no Serialize
// specialization below.
VARNEL_DEFINE_TYPE_NAME(TestErrorRequest, "Varnel::Graph::TestErrorRequest")
TestErrorRequest::TestErrorRequest() : KernelRequest(TypeName()) {}
TestErrorRequest::~TestErrorRequest() = default;

VARNEL_DEFINE_TYPE_NAME(ConnectToInstrument, "Varnel::Graph::ConnectToInstrument")
ConnectToInstrument::ConnectToInstrument() : KernelRequest(TypeName()) {}
ConnectToInstrument::~ConnectToInstrument() = default;

} // namespace Varnel::Graph

namespace Varnel {

using namespace Graph;

// The header declares these specializations because C++ requires that before another source file
// uses them. A new message needs its declaration there as well as its definition here.
template <>
void Serialize<AcquireMsoDeviceRequest>(AcquireMsoDeviceRequest& target, SerializeData& data)
{
    SerializeField(target.mDeviceInstanceId, "/deviceInstanceId", data);
}

template <>
void Serialize<AcquireMsoDeviceResult>(AcquireMsoDeviceResult& target, SerializeData& data)
{
    SerializeField(target.mError, "/error", data);
}

template <>
void Serialize<AddSimulatedInstrumentRequest>(AddSimulatedInstrumentRequest& target, SerializeData& data)
{
    SerializeField(target.mPortNumber, "/portNumber", data);
    SerializeField(target.mInstrumentType, "/instrumentType", data);
}

template <>
void Serialize<AddSimulatedInstrumentResult>(AddSimulatedInstrumentResult& target, SerializeData& data)
{
    // The same id is called "id" in this result and "instrumentId" in the removal request, so a
    // client copies the value from one key to the other.
    SerializeField(target.mId, "/id", data);
}

template <>
void Serialize<RemoveSimulatedInstrumentRequest>(RemoveSimulatedInstrumentRequest& target, SerializeData& data)
{
    SerializeField(target.mInstrumentId, "/instrumentId", data);
}

template <>
void Serialize<ApplyMsoDcCalibrationOffsetsRequest>(ApplyMsoDcCalibrationOffsetsRequest& target, SerializeData& data)
{
    SerializeField(target.mOffsets, "/offsets", data);
}

// The body is empty because the request has no members, yet the specialization is needed:
// GetConverters makes a converter for this type too.
template <>
void Serialize<ClearMsoDcCalibrationOffsetsRequest>(ClearMsoDcCalibrationOffsetsRequest& /*target*/,
                                                    SerializeData& /*data*/)
{
}

template <>
void Serialize<DumpFpgaRegisters>(DumpFpgaRegisters& /*target*/, SerializeData& /*data*/)
{
}

template <>
void Serialize<MsoDebug_SetTemperature>(MsoDebug_SetTemperature& target, SerializeData& data)
{
    // The debug operations are plain structs without a TypeId, so they write their own tag. It
    // tells the variant's alternatives apart; a forced fault, for example, is {"type":
    // "MsoDebug_ForceFault"}.
    SerializeVariantId(MsoDebug_SetTemperature::kVariantId, data);
    SerializeField(target.mComponent, "/component", data);
    SerializeField(target.mTemperature, "/temperature", data);
}

template <>
void Serialize<MsoDebug_ForceFault>(MsoDebug_ForceFault& /*target*/, SerializeData& data)
{
    SerializeVariantId(MsoDebug_ForceFault::kVariantId, data);
}

template <>
void Serialize<MsoDebugOperationRequest>(MsoDebugOperationRequest& target, SerializeData& data)
{
    // A request whose operation was never set holds the variant's first alternative, a
    // SetTemperature for Afe with 0.0. Reordering the alternatives of MsoDebugOperation would
    // change that default.
    SerializeField(target.mOperation, "/operation", data);
}

template <>
void Serialize<MsoResult>(MsoResult& target, SerializeData& data)
{
    SerializeField(target.mError, "/error", data);
}

template <>
void Serialize<ConnectToInstrument>(ConnectToInstrument& target, SerializeData& data)
{
    SerializeField(target.mInstrumentId, "/instrumentId", data);
}

} // namespace Varnel
