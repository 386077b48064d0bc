#pragma once

// The graph node that stands for one mixed-signal oscilloscope: it acquires
// an MSO from the devices manager by device instance id and gives it up,
// adds and removes simulated smart-cable instruments, stores or clears the
// DC calibration offsets, dumps the FPGA registers to the log and carries
// firmware debug operations. It publishes no state and has no pipes; the
// instrument nodes reach the device's instruments through its API,
// MsoDeviceNodeApi.
//
// Threads: the handlers run one at a time on the node's mailbox, which runs
// on an executor of the node's own ("MsoDeviceNode", one worker): several
// requests wait for the MSO's mailbox, which runs on the general executor,
// and a node mailbox there could take the last worker the MSO needs. Those
// waits happen without the device lock held, so the instrument nodes'
// WithInstrument never waits behind them either.
//
// Lock order: the device lock (MsoDeviceSlot::mMutex), then the MSO's own
// locks, then a callback provider's mutex.

#include "mso_device_node/mso_device_messages.h"

#include "devices_manager/devices_manager.h"
#include "graph/release_device_request.h"
#include "graph_data/callback_provider.h"
#include "kernel/convenience_kernel.h"
#include "mso_device/instruments/mso_instrument.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Varnel {
class MsoDevice;
}

namespace Varnel::Graph {

namespace Detail {

// The device a device node holds, shared by the node and its API: an API
// that outlives its node finds the slot empty (the node empties it when it
// goes), so a late instrument access reports NoDevice.
struct MsoDeviceSlot {
    std::mutex mMutex;  // guards mHandle
    // When set, its device is an MsoDevice.
    std::optional<DeviceHandle> mHandle;

    // REQUIRES: mMutex held. The held MSO, or null.
    [[nodiscard]] std::shared_ptr<MsoDevice> DeviceLocked() const;
    // REQUIRES: mMutex held. The instrument of that id, or the error that
    // says why there is none (NoDevice, InvalidInstrumentId).
    [[nodiscard]] std::shared_ptr<MsoInstrument> FindInstrumentLocked(uint8_t instrumentId, MsoError& error) const;
};

} // namespace Detail

// The device node's side channel to the instrument nodes. One per node; the
// graph hands it to the nodes connected with ConnectApi (index 0).
class MsoDeviceNodeApi : public Api {
public:
    using Callbacks = Detail::CallbackProviderImplementation<std::function<void()>>;

    explicit MsoDeviceNodeApi(std::shared_ptr<Detail::MsoDeviceSlot> device);
    ~MsoDeviceNodeApi() override;

    // Calls `fn` once, on the calling thread: with NoDevice or
    // InvalidInstrumentId and a null instrument after the device lock was
    // released; with InvalidInstrumentType and null, or NoError and the
    // instrument, while the lock is held (the instrument kept alive for the
    // call). `fn` must not call WithInstrument itself nor wait for anything
    // that does. An empty `fn` throws std::bad_function_call; what `fn` throws
    // passes out after the lock was released.
    template <typename T>
    void WithInstrument(uint8_t instrumentId, const std::function<void(MsoError, T*)>& fn)
    {
        if (!fn) {
            throw std::bad_function_call();
        }
        std::unique_lock lock(mDevice->mMutex);
        MsoError error = MsoError::NoError;
        std::shared_ptr<MsoInstrument> instrument = mDevice->FindInstrumentLocked(instrumentId, error);
        if (!instrument) {
            lock.unlock();
            fn(error, nullptr);
            return;
        }
        T* typed = dynamic_cast<T*>(instrument.get());
        fn(typed == nullptr ? MsoError::InvalidInstrumentType : MsoError::NoError, typed);
    }

    // Called after every acquisition of an MSO, and after every give-up of a
    // held one (release, an acquisition of an unknown id or of another
    // device), on the device node's mailbox with the device lock held: a
    // callback must only post work elsewhere. Throw std::runtime_error
    // "Cannot register a nullptr function" for an empty callback.
    [[nodiscard]] RegistrationHandle RegisterDeviceAcquiredCallback(std::function<void()> callback);
    [[nodiscard]] RegistrationHandle RegisterDeviceReleasedCallback(std::function<void()> callback);

    std::shared_ptr<Callbacks> mDeviceAcquiredCallbacks;
    std::shared_ptr<Callbacks> mDeviceReleasedCallbacks;
    // In place of a pointer to the node; see Detail::MsoDeviceSlot.
    std::shared_ptr<Detail::MsoDeviceSlot> mDevice;
};

class MsoDeviceNode : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // The converters of the node's messages (12; TestErrorRequest has none).
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    MsoDeviceNode();
    // Gives up the held device without running callbacks.
    ~MsoDeviceNode() override;

    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    // The node's own one-worker executor (see the file comment).
    std::shared_ptr<Tasks::TaskExecutor> GetTaskExecutor(DependencyInjector& injector) override;

    // Throws VarnelException "Unable to obtain desired interface" without a
    // DevicesManagerProvider, "device is already acquired" for an id held by
    // anyone (the held device stays), std::runtime_error "Invalid device
    // type" for a device that is no MSO (nothing held afterwards). An id no
    // device has answers InvalidDeviceInstanceId, giving up the held device.
    std::shared_ptr<const AcquireMsoDeviceResult> HandleAcquireMsoDeviceRequest(
        const AcquireMsoDeviceRequest& request);
    void HandleReleaseDeviceRequest(const ReleaseDeviceRequest& request);

    // The handlers below throw std::runtime_error "No MSO device is acquired"
    // without a held device, and pass the device's errors on unchanged.
    std::shared_ptr<const AddSimulatedInstrumentResult> HandleAddSimulatedInstrumentRequest(
        const AddSimulatedInstrumentRequest& request);
    void HandleRemoveSimulatedInstrumentRequest(const RemoveSimulatedInstrumentRequest& request);
    std::shared_ptr<const MsoResult> HandleMsoDebugOperationRequest(const MsoDebugOperationRequest& request);
    void HandleDumpFpgaRegisters(const DumpFpgaRegisters& request);
    void HandleApplyMsoDcCalibrationOffsetsRequest(const ApplyMsoDcCalibrationOffsetsRequest& request);
    void HandleClearMsoDcCalibrationOffsetsRequest(const ClearMsoDcCalibrationOffsetsRequest& request);

private:
    void HandleTestError(const TestErrorRequest& request);
    // ConnectToInstrument has a JSON form but nothing to do here: refused
    // with std::runtime_error "ConnectToInstrument is not handled by the MSO
    // device node" (the base kernel's path for unhandled requests ends the
    // process, which outside input must never do).
    void HandleConnectToInstrument(const ConnectToInstrument& request);

    // The held MSO, kept alive for the caller's use without the lock.
    [[nodiscard]] std::shared_ptr<MsoDevice> RequireDevice() const;
    // REQUIRES: the device lock held. Gives up the held device, if any, and
    // then runs the released callbacks.
    void GiveUpDeviceLocked();

    DependencyInjector mInjector;
    std::shared_ptr<Detail::MsoDeviceSlot> mDevice = std::make_shared<Detail::MsoDeviceSlot>();
    std::shared_ptr<MsoDeviceNodeApi> mApi;
    std::shared_ptr<Tasks::TaskExecutor> mExecutor;
};

} // namespace Varnel::Graph
