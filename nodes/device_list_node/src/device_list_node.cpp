#include "device_list_node/device_list_node.h"

#include "base_device/generic_device.h"
#include "mso_device/device/mso_device.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/assertions.h"
#include "varnel_base/type_name.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

constexpr int64_t kStatsPeriodMicroseconds = 100'000;

// The block's parts read under the device-state lock in one piece.
void CopyMsoState(MsoDevice& mso, DeviceState& state, MsoExtraInfo& info)
{
    MsoDevice::HealthStatus status = mso.GetHealthStatus();
    state = std::move(status.mDeviceState);
    info.mMsoState = std::move(status.mMsoState);
    info.mMsoHealth = std::move(status.mHealth);
}

} // namespace

VARNEL_DEFINE_TYPE_NAME(DeviceListNode, "Varnel::Graph::DeviceListNode")

std::vector<std::unique_ptr<Converter>> DeviceListNode::GetConverters()
{
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<DeviceListState>>());
    converters.push_back(std::make_unique<SerializeConverter<SetOverrideUsb2PowerLimit>>());
    converters.push_back(std::make_unique<SerializeConverter<AddSimulationDevice>>());
    converters.push_back(std::make_unique<SerializeConverter<RemoveSimulationDevice>>());
    converters.push_back(std::make_unique<SerializeConverter<StartMsoFirmwareUpdate>>());
    return converters;
}

DeviceListNode::DeviceListNode() : ConvenienceKernel(TypeName()) {}

DeviceListNode::~DeviceListNode()
{
    mUpdateTask.CancelTask();
}

KernelConfiguration DeviceListNode::Initialize(DependencyInjector injector, Configuration /*configuration*/)
{
    auto provider = injector.Get<DevicesManagerProvider>();
    provider->Reset();
    mDevicesManager = provider->GetDevicesManager();
    if (injector.Has<DeviceDriverFactory>()) {
        mDriverFactory = injector.Get<DeviceDriverFactory>();
    }

    RegisterRequestHandler(this, &DeviceListNode::OnSetOverrideUsb2PowerLimit);
    RegisterRequestHandler(this, &DeviceListNode::OnAddSimulationDevice);
    RegisterRequestHandler(this, &DeviceListNode::OnRemoveSimulationDevice);
    RegisterRequestHandler(this, &DeviceListNode::OnStartMsoFirmwareUpdate);

    auto executor = injector.Get<TaskExecutorProvider>()->GetGeneralExecutor();
    mUpdateTask = executor->CreateRepeatingTask(
        [this](Tasks::TaskHandle&) { SendFunctionToSelf([this] { UpdateDeviceStats(); }); }, "UpdateDeviceStats", 0,
        kStatsPeriodMicroseconds);
    mUpdateTask.EnableTask();

    mManagerRegistrations.push_back(mDevicesManager->GetInitialSearchCompleteCallbacks()->RegisterCallback(
        [this] { SendFunctionToSelf([this] { OnInitialDeviceSearchComplete(); }); }));
    mManagerRegistrations.push_back(mDevicesManager->GetDeviceConnectedCallbacks()->RegisterCallback(
        [this](DeviceInstanceId, std::shared_ptr<GenericDevice> device) {
            device.reset();
            SendFunctionToSelf([this] { UpdateConnectedDevices(); });
        }));
    mManagerRegistrations.push_back(mDevicesManager->GetDeviceDisconnectedCallbacks()->RegisterCallback(
        [this](DeviceInstanceId) { SendFunctionToSelf([this] { UpdateConnectedDevices(); }); }));
    mManagerRegistrations.push_back(mDevicesManager->GetConnectionErrorCallbacks()->RegisterCallback(
        [this](ConnectionError error) { SendFunctionToSelf([this, error] { OnConnectionError(error); }); }));

    mDevicesManager->SetOverrideUsb2PowerLimit(mState.overrideUsb2PowerLimit);
    mDevicesManager->Start();
    return {};
}

std::shared_ptr<const ConvertableObject> DeviceListNode::GetState()
{
    return std::make_shared<DeviceListState>(mState);
}

void DeviceListNode::OnInitialDeviceSearchComplete()
{
    for (const StandardSimulatedDevice& standard : kStandardSimulatedDevices) {
        try {
            (void)mDevicesManager->AddFakeDevice(UsbDeviceId{standard.serial}, standard.type);
        } catch (const std::exception& error) {
            // A client may have added one of these already; the others and
            // the ready flag still follow.
            VARNEL_LOG_WARN(Loggers::device, "Standard simulated device {} not added: {}", standard.serial,
                            error.what());
        }
    }
    SendFunctionToSelf([this] {
        mState.ready = true;
        NotifyStateChanged();
    });
}

void DeviceListNode::UpdateConnectedDevices()
{
    const auto devices = mDevicesManager->GetDevices();
    auto& listed = mState.mConnectedDevices;
    std::vector<std::pair<DeviceInstanceId, std::shared_ptr<GenericDevice>>> additions;
    for (const auto& [id, device] : devices) {
        const bool known = std::any_of(listed.begin(), listed.end(),
                                       [id = id](const ConnectedDevice& entry) { return entry.mDeviceInstanceId == id; });
        if (!known) {
            additions.emplace_back(id, device);
        }
    }
    std::vector<DeviceInstanceId> removals;
    for (const ConnectedDevice& entry : listed) {
        if (!devices.contains(entry.mDeviceInstanceId)) {
            removals.push_back(entry.mDeviceInstanceId);
        }
    }
    for (auto& [id, device] : additions) {
        OnConnect(id, std::move(device));
    }
    for (const DeviceInstanceId id : removals) {
        RemoveConnectedDevice(id);
    }
}

void DeviceListNode::OnConnectionError(ConnectionError error)
{
    const uint64_t id = mState.lastConnectionError ? mState.lastConnectionError->id + 1 : 0;
    mState.lastConnectionError = ConnectionErrorRecord{id, error};
    NotifyStateChanged();
}

void DeviceListNode::OnConnect(DeviceInstanceId id, std::shared_ptr<GenericDevice> device)
{
    const DeviceId deviceId = device->GetDeviceId();
    ConnectedDevice entry;
    entry.mDeviceInstanceId = id;
    entry.mDeviceId = deviceId.mDeviceId;
    entry.mDeviceType = deviceId.mDeviceType;
    entry.mName = std::string(DeviceTypeToString(deviceId.mDeviceType));
    entry.mIsSimulation = device->IsSimulation();
    entry.mDevice = device;

    VARNEL_ASSERT(!std::any_of(mState.mConnectedDevices.cbegin(), mState.mConnectedDevices.cend(),
                               [id](const auto& listed) { return listed.mDeviceInstanceId == id; }),
                  "device instance listed twice");

    mDeviceCallbackHandles[id].push_back(device->GetDeviceStateCallbacks()->RegisterCallback(
        [this, id, device](DeviceState state) {
            SendFunctionToSelf([this, id, device, state = std::move(state)] {
                OnDeviceStateChanged(id, device, state);
            });
        }));

    // Read after the registration, so a change meanwhile reaches the entry
    // through the callback.
    auto* mso = deviceId.mDeviceType == DeviceType::Mso ? dynamic_cast<MsoDevice*>(device.get()) : nullptr;
    if (mso != nullptr) {
        MsoExtraInfo info;
        CopyMsoState(*mso, entry.mState, info);
        info.mDeviceMetadata = *mso->GetDeviceMetadata();
        info.mAfeMetadata = *mso->GetAfeMetadata();
        info.mDeviceConstants = *mso->GetDeviceConstants();
        info.mDcCalibrationState = mso->GetDcCalibrationState();
        const Version version = mso->GetFirmwareVersion();
        info.mFirmwareVersion = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
        info.mFirmwareDetails = fmt::format("Build date: {}, info: {}", version.BuildDate(), version.Info());
        auto& handles = mDeviceCallbackHandles[id];
        for (const auto* callbacks : {&mso->GetInstrumentAddedCallbacks(), &mso->GetInstrumentErrorCallbacks(),
                                      &mso->GetInstrumentRemovedCallbacks()}) {
            handles.push_back((*callbacks)->RegisterCallback([this, id, device](uint8_t) {
                SendFunctionToSelf([this, id, device] { RefreshMsoInstruments(id, device); });
            }));
        }
        const auto instruments = mso->GetInstruments();
        std::copy(instruments.begin(), instruments.end(), info.mInstruments.begin());
        entry.mExtraInfo = std::move(info);
        entry.mHasLimitedBandwidth = mso->HasUsb2Connection();
    } else {
        entry.mState = device->GetDeviceState();
        const std::optional<bool> limited =
            mDriverFactory ? mDriverFactory->HasLimitedBandwidth(*device) : std::optional<bool>();
        if (!limited) {
            // Not listed: the registration goes with the handles of the id.
            mDeviceCallbackHandles.erase(id);
            throw std::runtime_error("Unexpected device type");
        }
        entry.mHasLimitedBandwidth = *limited;
        if (deviceId.mDeviceType != DeviceType::Mso) {
            entry.mHardwareRevision = mDriverFactory->GetBoardRevision(*device);
        }
    }
    entry.mDataSources = device->GetDataSources();
    mState.mConnectedDevices.push_back(std::move(entry));
    NotifyStateChanged();
}

void DeviceListNode::RemoveConnectedDevice(DeviceInstanceId id)
{
    auto& listed = mState.mConnectedDevices;
    listed.erase(std::remove_if(listed.begin(), listed.end(),
                                [id](const ConnectedDevice& entry) { return entry.mDeviceInstanceId == id; }),
                 listed.end());
    mDeviceCallbackHandles.erase(id);
    NotifyStateChanged();
}

void DeviceListNode::OnDeviceStateChanged(DeviceInstanceId id, const std::shared_ptr<GenericDevice>& device,
                                          DeviceState state)
{
    auto& listed = mState.mConnectedDevices;
    const auto entry = std::find_if(listed.begin(), listed.end(),
                                    [id](const ConnectedDevice& e) { return e.mDeviceInstanceId == id; });
    if (entry != listed.end()) {
        auto* mso = dynamic_cast<MsoDevice*>(device.get());
        if (entry->mDeviceType == DeviceType::Mso && mso != nullptr && entry->mExtraInfo) {
            // The MSO's entry follows the device itself, not the callback's copy.
            CopyMsoState(*mso, entry->mState, *entry->mExtraInfo);
            entry->mExtraInfo->mDcCalibrationState = mso->GetDcCalibrationState();
        } else if (entry->mDeviceType == DeviceType::Mso) {
            entry->mState = device->GetDeviceState();
        } else {
            entry->mState = std::move(state);
            if (!entry->mHardwareRevision && mDriverFactory) {
                entry->mHardwareRevision = mDriverFactory->GetBoardRevision(*device);
            }
        }
    }
    NotifyStateChanged();
}

void DeviceListNode::RefreshMsoInstruments(DeviceInstanceId id, const std::shared_ptr<GenericDevice>& device)
{
    auto& listed = mState.mConnectedDevices;
    const auto entry = std::find_if(listed.begin(), listed.end(),
                                    [id](const ConnectedDevice& e) { return e.mDeviceInstanceId == id; });
    auto* mso = dynamic_cast<MsoDevice*>(device.get());
    if (entry != listed.end() && entry->mExtraInfo && mso != nullptr) {
        const auto instruments = mso->GetInstruments();
        std::copy(instruments.begin(), instruments.end(), entry->mExtraInfo->mInstruments.begin());
    }
    NotifyStateChanged();
}

void DeviceListNode::UpdateDeviceStats()
{
    bool refreshed = false;
    for (ConnectedDevice& entry : mState.mConnectedDevices) {
        if (entry.mDeviceType != DeviceType::Mso || !entry.mExtraInfo) {
            continue;
        }
        const std::shared_ptr<GenericDevice> device = entry.mDevice.lock();
        auto* mso = dynamic_cast<MsoDevice*>(device.get());
        if (mso == nullptr) {
            continue;
        }
        entry.mExtraInfo->mStats = mso->GetStats();
        entry.mExtraInfo->mDcCalibrationState = mso->GetDcCalibrationState();
        refreshed = true;
    }
    if (refreshed) {
        NotifyStateChanged();
    }
}

void DeviceListNode::OnSetOverrideUsb2PowerLimit(const SetOverrideUsb2PowerLimit& action)
{
    mState.overrideUsb2PowerLimit = action.overrideUsb2PowerLimit;
    mDevicesManager->SetOverrideUsb2PowerLimit(action.overrideUsb2PowerLimit);
    NotifyStateChanged();
}

void DeviceListNode::OnAddSimulationDevice(const AddSimulationDevice& action)
{
    (void)mDevicesManager->AddFakeDevice(UsbDeviceId{action.deviceId}, action.config);
}

void DeviceListNode::OnRemoveSimulationDevice(const RemoveSimulationDevice& action)
{
    const auto& listed = mState.mConnectedDevices;
    const auto entry = std::find_if(listed.begin(), listed.end(),
                                    [&](const ConnectedDevice& e) { return e.mDeviceId == action.deviceId; });
    if (entry == listed.end()) {
        throw std::runtime_error("device not found");
    }
    if (!entry->mIsSimulation) {
        throw std::runtime_error("must be a simulation device");
    }
    mDevicesManager->RemoveFakeDataDevice(DeviceId{entry->mDeviceId, entry->mDeviceType});
}

void DeviceListNode::OnStartMsoFirmwareUpdate(const StartMsoFirmwareUpdate& action)
{
    const auto devices = mDevicesManager->GetDevices();
    const auto found = devices.find(action.instanceId);
    if (found == devices.end()) {
        return;
    }
    if (!mDriverFactory || !mDriverFactory->StartMsoFirmwareUpdate(*found->second)) {
        throw std::runtime_error("Tried to start firmware upgrade for a non-MSO device");
    }
}

} // namespace Varnel::Graph
