#pragma once

// The devices a session captures with: one capture source per device, the
// devices' leases while the session needs them, and the state
//
//   Idle --Acquire--> HoldingDevices --Start--> Capturing
//   Capturing --Stop--> HoldingDevices --Release--> Idle
//
// Devices are added and removed only in Idle. Owned by its session. Every
// operation but the constructor and GetMemoryUsageBytes runs on the App
// thread (asserted).

#include "automation_app/capture_error.h"
#include "automation_app/capture_source.h"

#include "task_executor/dependency_injector.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Varnel::Automation {

class App;

// What a successful Start reports.
struct StartedCapture {
    std::vector<DataSourceDescription> mDataSources;
    DeviceId mDeviceId;
    // When Start began (system clock).
    GraphTime mStartTime;
    SourceMetadata mSourceMetadata;
    std::optional<DigitalTriggerConfiguration> mDigitalTrigger;
};

class CaptureSystem {
public:
    enum class State : int32_t { Idle = 0, HoldingDevices = 1, Capturing = 2 };

    // Text of a state for messages: "idle", "holding its devices",
    // "capturing", else "in an unknown state".
    [[nodiscard]] static const char* DescribeState(State state);

    // Throws VarnelException "Unable to obtain desired interface" when the
    // injector holds no devices manager provider.
    CaptureSystem(App& app, DependencyInjector injector);
    // Stops a running capture and gives every device back.
    ~CaptureSystem();
    CaptureSystem(const CaptureSystem&) = delete;
    CaptureSystem& operator=(const CaptureSystem&) = delete;

    // Adds the connected device with this number and makes its capture
    // source; adding a device twice adds it once. Errors: not Idle (type 0),
    // not connected (type 1), cannot capture (type 2).
    [[nodiscard]] Result<void, CaptureError> AddDevice(uint64_t deviceId);
    // Only in Idle; an unknown id changes nothing.
    [[nodiscard]] Result<void, CaptureError> RemoveDevice(uint64_t deviceId);
    [[nodiscard]] std::span<const uint64_t> Devices() const;
    // Acquires every device and attaches it to its source; all or none. Does
    // nothing outside Idle.
    [[nodiscard]] Result<void, CaptureError> Acquire();
    // Detaches every source (giving the devices back) and goes Idle; refused
    // while capturing.
    [[nodiscard]] Result<void, CaptureError> Release();
    [[nodiscard]] State GetState() const;
    // The attached device of the source for this number; null while
    // detached or unknown.
    [[nodiscard]] GenericDevice* GetDevice(uint64_t deviceId) const;
    // The source for this number, in every state; null when unknown.
    [[nodiscard]] CaptureSource* GetCaptureSource(uint64_t deviceId) const;
    [[nodiscard]] std::vector<DataSourceDescription> GetDataSources() const;
    // Only from HoldingDevices, with exactly one source.
    [[nodiscard]] Result<StartedCapture, CaptureError> Start(DataCollectionManager& dataCollections,
                                                             std::shared_ptr<Graph::TriggerApi> triggerApi,
                                                             std::function<void()> signal,
                                                             std::function<void(GraphTime)> onTrigger,
                                                             std::function<void(std::string)> onDeviceError);
    // Has every source hand out its last samples up to `until` (CaptureSource::
    // TakeLastSamples); nothing when not capturing. The earliest time a
    // source reports its channels to end at.
    [[nodiscard]] std::optional<GraphTime> TakeLastSamples(std::optional<GraphTime> until);
    // Stops every source (all of them, even after a failure) and returns the
    // first error; success and no effect when not capturing.
    [[nodiscard]] Result<void, CaptureError> Stop();
    // Any thread.
    [[nodiscard]] uint64_t GetMemoryUsageBytes() const;

private:
    void AssertOnAppThread() const;

    App& mApp;
    DependencyInjector mInjector;
    std::shared_ptr<DevicesManager> mDevicesManager;
    State mState = State::Idle;
    std::vector<uint64_t> mDevices;
    // Element i belongs to mDevices[i].
    std::vector<std::unique_ptr<CaptureSource>> mCaptureSources;
};

} // namespace Varnel::Automation
