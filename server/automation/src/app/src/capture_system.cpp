/*
 * Takes a set of devices through a capture: they are added while idle, acquired together, captured
 * from, stopped and released. mState guards that order, and calls that come at the wrong time
 * return an error or do nothing. Each device number has a CaptureSource at the same position in a
 * second vector, and the source does the device work once Acquire has attached a handle to it. The
 * checked methods must run on the App thread, so the state needs no lock.
 */
#include "automation_app/capture_system.h"

#include "automation_app/app.h"

#include "session/trigger_api.h"
#include "varnel_base/assertions.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace Varnel::Automation {
namespace {

constexpr const char* kNotConnected =
    "Device is not connected to the system. Please connect a device and try again.";

// The action is worded to fit the sentence: "add a device" with State::Capturing gives "Cannot add
// a device while the capture system is capturing."
CaptureError StateError(const char* action, CaptureSystem::State state)
{
    return {CaptureError::kInvalidRequest, fmt::format("Cannot {} while the capture system is {}.", action,
                                                       CaptureSystem::DescribeState(state))};
}

// The instance id of the first connected device with this number.
std::optional<DeviceInstanceId> FindInstance(const DevicesManager& manager, uint64_t deviceId,
                                             std::shared_ptr<GenericDevice>* device = nullptr)
{
    for (const auto& [instance, candidate] : manager.GetDevices()) {
        if (candidate->GetDeviceId().mDeviceId == deviceId) {
            if (device != nullptr) {
                *device = candidate;
            }
            return instance;
        }
    }
    return std::nullopt;
}

// The start time: 100-ns ticks of the system clock split into whole and
// fractional milliseconds.
GraphTime CurrentStartTime()
{
    // Whole milliseconds are kept apart from the fraction so that the double carries only the
    // small part: 12345678 ticks become 1234 ms and 0.5678 ms.
    const int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() /
                          100;
    return GraphTime(ticks / 10000, static_cast<double>(ticks % 10000) / 10000.0);
}

} // namespace

CaptureSource::~CaptureSource() = default;

// Default for a source that has no last samples to report. CaptureSystem::TakeLastSamples skips
// the empty answer, so it does not affect the common end.
std::optional<GraphTime> CaptureSource::TakeLastSamples(std::optional<GraphTime> /*until*/)
{
    return std::nullopt;
}
CaptureSourceFactory::~CaptureSourceFactory() = default;
DigitalTriggerSearch::~DigitalTriggerSearch() = default;
DigitalTriggerSearchFactory::~DigitalTriggerSearchFactory() = default;

const char* CaptureSystem::DescribeState(State state)
{
    switch (state) {
    case State::Idle:
        return "idle";
    case State::HoldingDevices:
        return "holding its devices";
    case State::Capturing:
        return "capturing";
    }
    // Reached only for a value outside the enumerators. The switch has no default case, so
    // compilers can warn when a new state is not handled.
    return "in an unknown state";
}

CaptureSystem::CaptureSystem(App& app, DependencyInjector injector)
    : mApp(app)
    , mInjector(std::move(injector))
    , mDevicesManager(mInjector.Get<DevicesManagerProvider>()->GetDevicesManager())
{
}

// Stop asserts the App thread, so the object must be destroyed there too.
CaptureSystem::~CaptureSystem()
{
    // The result is dropped: destruction gives the devices back whatever the
    // sources report.
    (void)Stop();
    // Destroys the sources while the injector and devices manager members still exist, whatever
    // order the members are declared in.
    for (auto& source : mCaptureSources) {
        source.reset();
    }
}

void CaptureSystem::AssertOnAppThread() const
{
    VARNEL_ASSERT(mApp.IsOnAppThread(), "CaptureSystem methods must run on the App thread");
}

// Needs the device to be connected but does not take it; Acquire does that. Adding a number twice
// succeeds and changes nothing.
Result<void, CaptureError> CaptureSystem::AddDevice(uint64_t deviceId)
{
    AssertOnAppThread();
    if (mState != State::Idle) {
        return StateError("add a device", mState);
    }
    if (std::find(mDevices.begin(), mDevices.end(), deviceId) != mDevices.end()) {
        return {};
    }
    std::shared_ptr<GenericDevice> device;
    if (!FindInstance(*mDevicesManager, deviceId, &device)) {
        return CaptureError{CaptureError::kMissingDevice, kNotConnected};
    }
    std::unique_ptr<CaptureSource> source;
    if (mInjector.Has<CaptureSourceFactory>()) {
        source = mInjector.Get<CaptureSourceFactory>()->CreateCaptureSource(mInjector, device);
    }
    if (!source) {
        return CaptureError{CaptureError::kDeviceError, "Device does not support capturing."};
    }
    // Both vectors grow together, and only once a source exists, so entry i of each belongs to the
    // same device. Acquire and RemoveDevice rely on that.
    mDevices.push_back(deviceId);
    mCaptureSources.push_back(std::move(source));
    return {};
}

Result<void, CaptureError> CaptureSystem::RemoveDevice(uint64_t deviceId)
{
    AssertOnAppThread();
    if (mState != State::Idle) {
        return StateError("remove a device", mState);
    }
    auto it = std::find(mDevices.begin(), mDevices.end(), deviceId);
    if (it != mDevices.end()) {
        // Worked out before the erase, which invalidates the iterator. A number that was not added
        // is no error.
        const auto index = it - mDevices.begin();
        mDevices.erase(it);
        mCaptureSources.erase(mCaptureSources.begin() + index);
    }
    return {};
}

std::span<const uint64_t> CaptureSystem::Devices() const
{
    AssertOnAppThread();
    return mDevices;
}

// Takes all devices or none. When they are already held, or a capture is running, it succeeds
// without doing anything.
Result<void, CaptureError> CaptureSystem::Acquire()
{
    AssertOnAppThread();
    if (mState != State::Idle) {
        return {};
    }
    if (mDevices.empty()) {
        return CaptureError{CaptureError::kInvalidRequest, "The capture system has no devices."};
    }
    // Dropped on every failure, which gives back what was taken.
    std::vector<DeviceHandle> handles;
    handles.reserve(mDevices.size());
    for (uint64_t deviceId : mDevices) {
        // Looked up anew because only the device number was stored; a device unplugged since
        // AddDevice is noticed here.
        const std::optional<DeviceInstanceId> instance = FindInstance(*mDevicesManager, deviceId);
        if (!instance) {
            return CaptureError{CaptureError::kMissingDevice, kNotConnected};
        }
        std::optional<DeviceHandle> handle;
        try {
            handle = mDevicesManager->AcquireDeviceById(*instance);
        } catch (const std::exception&) {
            // Any standard exception from the manager is reported as the device being in use; its
            // own message is dropped.
            return CaptureError{CaptureError::kDeviceError, "Device is currently in use by another session."};
        }
        if (!handle) {
            return CaptureError{CaptureError::kMissingDevice, kNotConnected};
        }
        handles.push_back(std::move(*handle));
    }
    // Attaching waits until every handle is in hand, so a failure above leaves no source with a
    // device. The handles were collected in the order of mDevices, so index i matches its source.
    for (std::size_t i = 0; i < handles.size(); ++i) {
        mCaptureSources[i]->Attach(std::move(handles[i]));
    }
    mState = State::HoldingDevices;
    return {};
}

// Idle is not refused, so Detach also runs on sources that hold no device and has to tolerate
// that.
Result<void, CaptureError> CaptureSystem::Release()
{
    AssertOnAppThread();
    if (mState == State::Capturing) {
        return CaptureError{CaptureError::kInvalidRequest,
                            "The capture must be stopped before releasing its devices."};
    }
    for (auto& source : mCaptureSources) {
        source->Detach();
    }
    mState = State::Idle;
    return {};
}

CaptureSystem::State CaptureSystem::GetState() const
{
    AssertOnAppThread();
    return mState;
}

// Null when the number was not added; otherwise whatever the source returns as its device.
GenericDevice* CaptureSystem::GetDevice(uint64_t deviceId) const
{
    CaptureSource* source = GetCaptureSource(deviceId);
    return source != nullptr ? source->GetDevice() : nullptr;
}

CaptureSource* CaptureSystem::GetCaptureSource(uint64_t deviceId) const
{
    AssertOnAppThread();
    for (const auto& source : mCaptureSources) {
        if (source->GetDeviceId().mDeviceId == deviceId) {
            return source.get();
        }
    }
    return nullptr;
}

std::vector<DataSourceDescription> CaptureSystem::GetDataSources() const
{
    AssertOnAppThread();
    std::vector<DataSourceDescription> sources;
    for (const auto& source : mCaptureSources) {
        auto own = source->GetDataSources();
        sources.insert(sources.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    }
    return sources;
}

Result<StartedCapture, CaptureError> CaptureSystem::Start(DataCollectionManager& dataCollections,
                                                          std::shared_ptr<Graph::TriggerApi> triggerApi,
                                                          std::function<void()> signal,
                                                          std::function<void(GraphTime)> onTrigger,
                                                          std::function<void(std::string)> onDeviceError)
{
    AssertOnAppThread();
    if (mState != State::HoldingDevices) {
        return StateError("start a capture", mState);
    }
    // Read once, so that the source and the returned StartedCapture carry the same start time.
    const GraphTime startTime = CurrentStartTime();
    if (mCaptureSources.size() != 1) {
        return CaptureError{CaptureError::kInvalidRequest, "Captures currently require exactly one device."};
    }
    for (auto& source : mCaptureSources) {
        auto prepared = source->Prepare();
        if (!prepared.HasValue()) {
            // Stops every source, whether or not its Prepare had run, so Stop has to be valid on a
            // source that was not started.
            for (auto& other : mCaptureSources) {
                (void)other->Stop();  // the Prepare error is what the caller needs
            }
            return prepared.Error();
        }
    }
    auto started = mCaptureSources.front()->Start(CaptureSourceStartContext{
        dataCollections, std::move(triggerApi), std::move(signal), std::move(onTrigger),
        std::move(onDeviceError), startTime});
    // The state is still HoldingDevices here, so after a failed start the caller can try again or
    // release the devices.
    if (!started.HasValue()) {
        return started.Error();
    }
    StartedCaptureSource& source = started.Value();
    mState = State::Capturing;
    return StartedCapture{std::move(source.mDataSources), source.mDeviceId, startTime,
                          std::move(source.mSourceMetadata), std::move(source.mDigitalTrigger)};
}

// Returns the earliest end that the sources report, which is as far as all the reporting ones have
// data: ends of 5 and 3 and one empty answer give 3. The result is empty when no capture is
// running or no source reports an end.
std::optional<GraphTime> CaptureSystem::TakeLastSamples(std::optional<GraphTime> until)
{
    AssertOnAppThread();
    std::optional<GraphTime> end;
    if (mState != State::Capturing) {
        return end;
    }
    for (auto& source : mCaptureSources) {
        const std::optional<GraphTime> reached = source->TakeLastSamples(until);
        if (reached && (!end || *reached < *end)) {
            end = reached;
        }
    }
    return end;
}

Result<void, CaptureError> CaptureSystem::Stop()
{
    AssertOnAppThread();
    if (mState != State::Capturing) {
        return {};
    }
    // Changed before the sources are stopped, so that even after an error the devices can be
    // released and a second Stop returns success without touching the sources.
    mState = State::HoldingDevices;
    std::optional<CaptureError> firstError;
    for (auto& source : mCaptureSources) {
        auto stopped = source->Stop();
        // The loop goes on after a failure so that every source is stopped; only the first error
        // is kept for the caller.
        if (!stopped.HasValue() && !firstError) {
            firstError = stopped.Error();
        }
    }
    if (firstError) {
        return *firstError;
    }
    return {};
}

uint64_t CaptureSystem::GetMemoryUsageBytes() const
{
    uint64_t total = 0;
    for (const auto& source : mCaptureSources) {
        total += source->GetMemoryUsageBytes();
    }
    return total;
}

} // namespace Varnel::Automation
