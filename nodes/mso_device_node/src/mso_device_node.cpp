/*
 * Keeps at most one acquired MSO in a slot that the node shares with its API object, and turns
 * requests into calls on that MSO. Initialize has to come first, since it stores the injector and
 * creates the API whose callbacks acquisition and release run. Those two handlers change the slot
 * and run the callbacks under its mutex. The handlers that drive the device only copy its pointer
 * under the mutex, through RequireDevice, and make their call after letting go. Apart from an
 * unknown device id, which is answered in the result, failures leave the handlers as exceptions.
 */
#include "mso_device_node/mso_device_node.h"

#include "mso_device/device/mso_device.h"
#include "mso_device/board/mso_debug_words.h"

#include "varnel_base/json_converter.h"
#include "varnel_base/type_name.h"
#include "varnel_base/varnel_log.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

namespace Varnel::Graph {

namespace {

// Toward zero, clamped to the unsigned 32-bit range (NaN gives 0).
uint32_t TemperatureWord(double temperature)
{
    // Written as a negation so that NaN, for which every ordering comparison is false, ends here
    // too; "temperature <= 0.0" would let it through to the cast. Converting a double that does
    // not fit the integer type is undefined behaviour, so both range checks must stay ahead of the
    // cast.
    if (!(temperature > 0.0)) {
        return 0;
    }
    // The limit, 4294967295, is exact in a double, so the comparison does not round. Infinity
    // gives the limit, 36.9 gives 36 and -5.0 gives 0.
    if (temperature >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(std::trunc(temperature));
}

} // namespace

std::shared_ptr<MsoDevice> Detail::MsoDeviceSlot::DeviceLocked() const
{
    if (!mHandle) {
        return nullptr;
    }
    // Only MSOs are kept (checked at acquisition).
    return std::static_pointer_cast<MsoDevice>(mHandle->device());
}

// The pointer is null exactly when the error is not NoError, and the error is set on each path, so
// the caller's initial value does not matter. WithInstrument decides by the pointer and passes the
// error on.
std::shared_ptr<MsoInstrument> Detail::MsoDeviceSlot::FindInstrumentLocked(uint8_t instrumentId,
                                                                          MsoError& error) const
{
    const std::shared_ptr<MsoDevice> device = DeviceLocked();
    if (!device) {
        error = MsoError::NoDevice;
        return nullptr;
    }
    std::shared_ptr<MsoInstrument> instrument = device->GetInstrument(instrumentId);
    error = instrument ? MsoError::NoError : MsoError::InvalidInstrumentId;
    return instrument;
}

// Both providers exist from construction, so other nodes can register before a device is acquired,
// and the node can invoke the callbacks without a null check.
MsoDeviceNodeApi::MsoDeviceNodeApi(std::shared_ptr<Detail::MsoDeviceSlot> device)
    : mDeviceAcquiredCallbacks(std::make_shared<Callbacks>()),
      mDeviceReleasedCallbacks(std::make_shared<Callbacks>()),
      mDevice(std::move(device))
{
}

MsoDeviceNodeApi::~MsoDeviceNodeApi() = default;

RegistrationHandle MsoDeviceNodeApi::RegisterDeviceAcquiredCallback(std::function<void()> callback)
{
    return mDeviceAcquiredCallbacks->RegisterCallback(std::move(callback));
}

RegistrationHandle MsoDeviceNodeApi::RegisterDeviceReleasedCallback(std::function<void()> callback)
{
    return mDeviceReleasedCallbacks->RegisterCallback(std::move(callback));
}

VARNEL_DEFINE_TYPE_NAME(MsoDeviceNode, "Varnel::Graph::MsoDeviceNode")

std::vector<std::unique_ptr<Converter>> MsoDeviceNode::GetConverters()
{
    // Filled one by one because unique_ptr cannot be copied out of an initializer list. Results
    // are listed as well as requests; a message added here needs a Serialize specialization.
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<AcquireMsoDeviceRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<AcquireMsoDeviceResult>>());
    converters.push_back(std::make_unique<SerializeConverter<ReleaseDeviceRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<ConnectToInstrument>>());
    converters.push_back(std::make_unique<SerializeConverter<MsoDebugOperationRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<MsoResult>>());
    converters.push_back(std::make_unique<SerializeConverter<AddSimulatedInstrumentRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<AddSimulatedInstrumentResult>>());
    converters.push_back(std::make_unique<SerializeConverter<RemoveSimulatedInstrumentRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<DumpFpgaRegisters>>());
    converters.push_back(std::make_unique<SerializeConverter<ApplyMsoDcCalibrationOffsetsRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<ClearMsoDcCalibrationOffsetsRequest>>());
    return converters;
}

MsoDeviceNode::MsoDeviceNode() : ConvenienceKernel(TypeName()) {}

MsoDeviceNode::~MsoDeviceNode()
{
    mApi.reset();
    // An API that lives on finds the slot empty. The handle goes outside the
    // lock: its reset does not need it and must not run under it.
    std::optional<DeviceHandle> handle;
    {
        // Waits for a WithInstrument call in progress, which holds this mutex while it uses an
        // instrument.
        std::lock_guard lock(mDevice->mMutex);
        handle = std::move(mDevice->mHandle);
        // Moving from an optional leaves it engaged with a moved-from value. Without this reset
        // DeviceLocked would take the slot for occupied and use that empty handle.
        mDevice->mHandle.reset();
    }
    handle.reset();
}

KernelConfiguration MsoDeviceNode::Initialize(DependencyInjector injector, Configuration /*configuration*/)
{
    RegisterRequestHandler(this, &MsoDeviceNode::HandleTestError);
    RegisterRequestHandler(this, &MsoDeviceNode::HandleAcquireMsoDeviceRequest);
    RegisterRequestHandler(this, &MsoDeviceNode::HandleReleaseDeviceRequest);
    RegisterRequestHandler(this, &MsoDeviceNode::HandleAddSimulatedInstrumentRequest);
    RegisterRequestHandler(this, &MsoDeviceNode::HandleRemoveSimulatedInstrumentRequest);
    RegisterRequestHandler(this, &MsoDeviceNode::HandleMsoDebugOperationRequest);
    RegisterRequestHandler(this, &MsoDeviceNode::HandleDumpFpgaRegisters);
    RegisterRequestHandler(this, &MsoDeviceNode::HandleApplyMsoDcCalibrationOffsetsRequest);
    RegisterRequestHandler(this, &MsoDeviceNode::HandleClearMsoDcCalibrationOffsetsRequest);
    RegisterRequestHandler(this, &MsoDeviceNode::HandleConnectToInstrument);
    mInjector = injector;
    // Node and API get the same slot, so a device stored by the acquire handler is visible to
    // WithInstrument at once.
    mApi = std::make_shared<MsoDeviceNodeApi>(mDevice);

    KernelConfiguration configuration;
    configuration.api = mApi;
    return configuration;
}

std::shared_ptr<Tasks::TaskExecutor> MsoDeviceNode::GetTaskExecutor(DependencyInjector& /*injector*/)
{
    // Built on the first call and then reused, so repeated calls return the same single-worker
    // executor.
    if (!mExecutor) {
        mExecutor = std::make_shared<Tasks::TaskExecutor>(1, "MsoDeviceNode");
    }
    return mExecutor;
}

// The lock covers only the copy of the pointer. The caller can then block on the device while
// WithInstrument remains free to run.
std::shared_ptr<MsoDevice> MsoDeviceNode::RequireDevice() const
{
    std::lock_guard lock(mDevice->mMutex);
    std::shared_ptr<MsoDevice> device = mDevice->DeviceLocked();
    if (!device) {
        throw std::runtime_error("No MSO device is acquired");
    }
    return device;
}

void MsoDeviceNode::GiveUpDeviceLocked()
{
    // Giving up an empty slot is silent: a second release in a row succeeds and runs no callbacks.
    if (!mDevice->mHandle) {
        return;
    }
    // The slot is emptied first, so by the time the callbacks run the device is no longer held.
    mDevice->mHandle.reset();
    mApi->mDeviceReleasedCallbacks->InvokeCallbacks();
}

std::shared_ptr<const AcquireMsoDeviceResult> MsoDeviceNode::HandleAcquireMsoDeviceRequest(
    const AcquireMsoDeviceRequest& request)
{
    auto result = std::make_shared<AcquireMsoDeviceResult>();
    std::shared_ptr<DevicesManager> manager = mInjector.Get<DevicesManagerProvider>()->GetDevicesManager();

    // Held to the end of the handler, so an instrument access sees the old device or the final
    // outcome, never the gap between the two.
    std::lock_guard lock(mDevice->mMutex);
    // Throws for an id held by anyone, this node included; nothing changes.
    std::optional<DeviceHandle> handle = manager->AcquireDeviceById(request.mDeviceInstanceId);
    // Comes after AcquireDeviceById, so if that throws, the old device is still held. Switching
    // from one MSO to another runs the released callbacks, then the acquired ones.
    GiveUpDeviceLocked();
    if (!handle) {
        result->mError = AcquireMsoDeviceError::InvalidDeviceInstanceId;
        return result;
    }
    // DeviceLocked casts without checking, so this test must come before the handle is stored. The
    // previous MSO is already gone here: a wrong type leaves the slot empty, with the released
    // callbacks run and the acquired ones not.
    if (dynamic_cast<MsoDevice*>(handle->device().get()) == nullptr) {
        handle.reset();
        throw std::runtime_error("Invalid device type");
    }
    mDevice->mHandle = std::move(handle);
    mApi->mDeviceAcquiredCallbacks->InvokeCallbacks();
    return result;
}

void MsoDeviceNode::HandleReleaseDeviceRequest(const ReleaseDeviceRequest& /*request*/)
{
    std::lock_guard lock(mDevice->mMutex);
    GiveUpDeviceLocked();
}

std::shared_ptr<const AddSimulatedInstrumentResult> MsoDeviceNode::HandleAddSimulatedInstrumentRequest(
    const AddSimulatedInstrumentRequest& request)
{
    const std::shared_ptr<MsoDevice> device = RequireDevice();
    // The device refuses ports outside 1 to 5 and the oscilloscope type before
    // it posts anything; it waits for its mailbox otherwise.
    auto result = std::make_shared<AddSimulatedInstrumentResult>();
    result->mId = device->AddFakeInstrument(request.mPortNumber, request.mInstrumentType);
    return result;
}

void MsoDeviceNode::HandleRemoveSimulatedInstrumentRequest(const RemoveSimulatedInstrumentRequest& request)
{
    // The temporary shared_ptr lives until the end of the full expression, which keeps the device
    // alive throughout the call. The one-line handlers below depend on the same rule.
    RequireDevice()->RemoveFakeInstrument(request.mInstrumentId);
}

std::shared_ptr<const MsoResult> MsoDeviceNode::HandleMsoDebugOperationRequest(const MsoDebugOperationRequest& request)
{
    const std::shared_ptr<MsoDevice> device = RequireDevice();
    auto result = std::make_shared<MsoResult>();
    // The lambda holds the request by reference, so it must have run before this handler returns.
    device->WithInterface([&request](MsoDeviceInterface& interface) {
        if (const auto* set = std::get_if<MsoDebug_SetTemperature>(&request.mOperation)) {
            DebugWordHelpers::OverrideTemperature(interface, set->mComponent, TemperatureWord(set->mTemperature));
        } else if (std::holds_alternative<MsoDebug_ForceFault>(request.mOperation)) {
            interface.ForceFirmwareAssert();
        } else {
            // Reached if the variant lost its value to an exception, or if an alternative is added
            // to MsoDebugOperation without a branch here.
            throw std::bad_variant_access();
        }
    });
    // The error keeps its default NoError; a missing device or a failed access shows up as an
    // exception instead.
    return result;
}

void MsoDeviceNode::HandleDumpFpgaRegisters(const DumpFpgaRegisters& /*request*/)
{
    RequireDevice()->WithInterface([](MsoDeviceInterface& interface) { interface.GetFpga().PrintAllRegisters(); });
}

void MsoDeviceNode::HandleApplyMsoDcCalibrationOffsetsRequest(const ApplyMsoDcCalibrationOffsetsRequest& request)
{
    RequireDevice()->StoreMsoDcCalibrationOffsets(request.mOffsets);
}

void MsoDeviceNode::HandleClearMsoDcCalibrationOffsetsRequest(const ClearMsoDcCalibrationOffsetsRequest& /*request*/)
{
    RequireDevice()->ClearMsoDcCalibrationOffsets();
}

void MsoDeviceNode::HandleConnectToInstrument(const ConnectToInstrument& /*request*/)
{
    throw std::runtime_error("ConnectToInstrument is not handled by the MSO device node");
}

void MsoDeviceNode::HandleTestError(const TestErrorRequest& /*request*/)
{
    // Throws from inside the access, so the error takes the same way out as one raised by a real
    // operation. Without a held device RequireDevice throws first and the test error is not
    // raised.
    RequireDevice()->WithInterface([](MsoDeviceInterface&) { throw DeviceError("Test"); });
}

} // namespace Varnel::Graph
