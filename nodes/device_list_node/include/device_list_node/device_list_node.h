#pragma once

// The graph node that tells clients which devices exist. When a graph
// initializes it, it has the DevicesManagerProvider build a fresh
// DevicesManager, follows the manager's events, adds the standard simulated
// devices once the first search is complete, and publishes a
// DeviceListState. It answers four actions (add or remove a simulated device,
// the USB 2 power-limit override, an MSO firmware update) and has no ports.
//
// Threads: every change of the state happens on the node's mailbox thread;
// manager and device callbacks, and the 100 ms "UpdateDeviceStats" task, only
// post work there. The node has no lock of its own.

#include "device_list_node/device_list_state.h"

#include "devices_manager/devices_manager.h"
#include "graph_data/callback_provider.h"
#include "kernel/convenience_kernel.h"
#include "task_executor/task_handle.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace Varnel::Graph {

class DeviceListNode : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // Converters of the state and the four actions.
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    DeviceListNode();
    // Cancels the statistics task first (a run in progress is waited for).
    ~DeviceListNode() override;

    // Throws VarnelException "Unable to obtain desired interface" without a
    // DevicesManagerProvider or a TaskExecutorProvider in the injector.
    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    // A full copy of the state.
    std::shared_ptr<const ConvertableObject> GetState() override;

protected:
    // Mailbox thread only, like everything below.
    void OnConnect(DeviceInstanceId id, std::shared_ptr<GenericDevice> device);
    void RemoveConnectedDevice(DeviceInstanceId id);

private:
    void OnInitialDeviceSearchComplete();
    void UpdateConnectedDevices();
    void OnConnectionError(ConnectionError error);
    void OnDeviceStateChanged(DeviceInstanceId id, const std::shared_ptr<GenericDevice>& device, DeviceState state);
    void RefreshMsoInstruments(DeviceInstanceId id, const std::shared_ptr<GenericDevice>& device);
    void UpdateDeviceStats();

    void OnSetOverrideUsb2PowerLimit(const SetOverrideUsb2PowerLimit& action);
    void OnAddSimulationDevice(const AddSimulationDevice& action);
    void OnRemoveSimulationDevice(const RemoveSimulationDevice& action);
    void OnStartMsoFirmwareUpdate(const StartMsoFirmwareUpdate& action);

    std::shared_ptr<DevicesManager> mDevicesManager;
    // May be empty (no drivers in this program).
    std::shared_ptr<DeviceDriverFactory> mDriverFactory;
    std::unordered_map<DeviceInstanceId, std::vector<RegistrationHandle>> mDeviceCallbackHandles;
    std::vector<RegistrationHandle> mManagerRegistrations;
    Tasks::TaskHandle mUpdateTask;
    DeviceListState mState;
};

} // namespace Varnel::Graph
