/*
 * Sets up the injector and devices manager that sessions draw on and passes session work through
 * one mailbox. Post wraps the work and gives it a Context, HandleMail marks the running thread,
 * and the Context's calls reach the session map from there. The device waits block their caller's
 * thread instead: they poll the devices manager and sleep on one condition variable, which
 * StopWaits notifies to end them. Construction order matters, because providers see only what the
 * injector held when they were made.
 */
#include "automation_app/app.h"

#include "automation_app/session.h"
#include "automation_kavro_calibration_loader.h"

#include "allocators/allocator_provider.h"
#include "devices_manager/devices_manager.h"
#include "kavro_interface/logic_analyzer_device.h"
#include "mso_device/device/mso_device.h"
#include "graph_data/callback_provider.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

namespace Varnel::Automation {
namespace {

struct SimulatedDevice {
    uint64_t mDeviceNumber;
    DeviceType mType;
};

// The devices simulated from start, in the order they are added.
constexpr SimulatedDevice kSimulatedDevices[] = {
    {1000003, DeviceType::Kavro8},
    {1000004, DeviceType::KavroPro8},
    {1000001, DeviceType::KavroPro16},
};

// The App whose mailbox handler the calling thread is running, if any. Set
// only for the length of one piece of work, so that a worker that ran App
// work earlier is not taken for the App thread later.
thread_local const App* tRunningApp = nullptr;

} // namespace

App::App(const Options& options)
    : App(options, Services{})
{
}

App::App(const Options& options, Services services)
    : mOptions(options)
{
    mInjector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    mInjector.Add(std::make_shared<AllocatorProvider>());
    std::shared_ptr<Tasks::TaskExecutor> executor =
        mInjector.Get<Graph::TaskExecutorProvider>()->GetGeneralExecutor();

    // Added before the registry provider, whose snapshot of the injector the
    // devices find it through.
    mInjector.Add(std::make_shared<AutomationKavroCalibrationLoader>(
        mOptions.calibrationTimeoutSeconds, mOptions.allowUncalibratedDevices,
        std::move(services.mCalibrationFetcher)));

    // The devices manager finds the drivers through its snapshot too.
    if (services.mDriverFactory) {
        mInjector.Add(std::move(services.mDriverFactory));
    }

    if (services.mCaptureSourceFactory) {
        mInjector.Add(std::move(services.mCaptureSourceFactory));
    }
    if (services.mTriggerSearchFactory) {
        mInjector.Add(std::move(services.mTriggerSearchFactory));
    }

    auto devicesManagerProvider =
        std::make_shared<DevicesManagerProvider>(mInjector, mOptions.enableUsbScanning ? 1 : 0);
    mInjector.Add(devicesManagerProvider);
    mDevicesManager = devicesManagerProvider->GetDevicesManager();

    // Registered before Start below, so that a search that finishes at once still reaches
    // OnInitialSearchComplete.
    mDeviceSearchRegistration = std::make_unique<Graph::RegistrationHandle>(
        mDevicesManager->GetInitialSearchCompleteCallbacks()->RegisterCallback(
            [this] { OnInitialSearchComplete(); }));

    for (const SimulatedDevice& device : kSimulatedDevices) {
        // A tree without simulated drivers still serves real devices.
        try {
            (void)mDevicesManager->AddFakeDevice(UsbDeviceId{device.mDeviceNumber}, device.mType);
        } catch (const std::exception& error) {
            VARNEL_LOG_ERROR(Loggers::automation, "Could not add the simulated {} device {}: {}", device.mType,
                             device.mDeviceNumber, error.what());
            continue;
        }
        // Reached only when the device was added, so ListDevices does not mark a number as
        // simulated after a failed add.
        mSimulationDeviceIds.insert(device.mDeviceNumber);
    }
    mDevicesManager->Start();

    // Made last, because mail can run on the executor as soon as the mailbox exists and uses the
    // members set up above.
    mMailbox.emplace(*executor, [this](std::function<void()> mail) { HandleMail(std::move(mail)); });
}

App::~App()
{
    // Comes first so that threads blocked in the device waits leave now and do not sit out their
    // time-outs during shutdown.
    StopWaits();
    if (mMailbox) {
        // Sessions close on the App thread while it still runs.
        Run([this](Context&) { mSessions.clear(); });
        // From here on the assertion in Post fails, so no work can be queued for members that are
        // about to be destroyed.
        mMailbox.reset();
    }
}

std::span<const std::string> App::GetAnalyzerPaths() const { return mOptions.analyzerPaths; }

void App::Post(std::function<void(Context&)> work)
{
    VARNEL_ASSERT(mMailbox.has_value(), "App work posted outside the App's lifetime");
    mMailbox->Post(
        [this, work = std::move(work)] {
            // Lives only for this one piece of work, so the work must not keep a reference to it.
            Context context(*this);
            // Exceptions end here and are only logged. Whoever called Post does not learn of them,
            // and HandleMail relies on this to reach the line that restores its marker.
            try {
                work(context);
            } catch (const std::exception& error) {
                VARNEL_LOG_ERROR(Loggers::automation, "App thread work threw: {}", error.what());
            } catch (...) {
                VARNEL_LOG_ERROR(Loggers::automation, "App thread work threw an unknown exception");
            }
        });
}

bool App::IsOnAppThread() const { return tRunningApp == this; }

void App::HandleMail(std::function<void()> mail)
{
    // Restored afterwards instead of set to null, so that mail of one App run inside mail of
    // another gives the outer App its mark back.
    const App* previous = tRunningApp;
    tRunningApp = this;
    mail();
    tRunningApp = previous;
}

void App::OnInitialSearchComplete()
{
    {
        // The waiters test the flag under this mutex. Without it, a waiter could read false, miss
        // the notification and sleep on until its time-out.
        std::lock_guard lock(mDeviceSearchMutex);
        mInitialDeviceSearchComplete = true;
    }
    mDeviceSearchCondition.notify_all();
}

} // namespace Varnel::Automation

namespace Varnel::Automation {

CaptureError MakeUnknownCaptureIdError(SessionId id)
{
    return {CaptureError::kInvalidRequest, fmt::format("Unknown capture id {}.", id)};
}

// Returns null for an unknown id. The pointer is borrowed from the map's shared_ptr, so it must
// not be kept past the closing of that session.
Session* App::Context::FindSession(SessionId id)
{
    auto it = mApp.mSessions.find(id);
    return it != mApp.mSessions.end() ? it->second.get() : nullptr;
}

Result<SessionId, CaptureError> App::Context::CreateSession()
{
    return mApp.CreateSessionOnAppThread(SessionDevices::Use);
}

Result<SessionId, CaptureError> App::Context::CreateSession(SessionDevices devices)
{
    return mApp.CreateSessionOnAppThread(devices);
}

Result<SessionId, CaptureError> App::CreateSessionOnAppThread(SessionDevices devices)
{
    // The id is used up even if building the session throws, so a later session does not get the
    // same number.
    const SessionId id = mNextSessionId++;
    auto session = std::make_shared<Session>(*this, id, mInjector, devices);
    mSessions.emplace(id, std::move(session));
    return id;
}

Result<void, CaptureError> App::Context::CloseSession(SessionId id)
{
    auto it = mApp.mSessions.find(id);
    if (it == mApp.mSessions.end()) {
        return MakeUnknownCaptureIdError(id);
    }
    // The session leaves the map before it closes: a lookup during Close finds nothing, and the
    // entry is gone even if Close reports an error. The local shared_ptr keeps the object alive
    // through the call.
    std::shared_ptr<Session> session = std::move(it->second);
    mApp.mSessions.erase(it);
    return session->Close();
}

std::vector<DeviceListEntry> App::Context::ListDevices() { return mApp.ListDevices(); }

// The manager's registry, each device's state and an MSO's instruments are
// guarded by their owners; mSimulationDeviceIds is fixed by the constructor.
std::vector<DeviceListEntry> App::ListDevices() const
{
    std::vector<DeviceListEntry> entries;
    for (const auto& [instance, device] : mDevicesManager->GetDevices()) {
        DeviceListEntry entry;
        entry.mDeviceId = device->GetDeviceId();
        entry.mIsSimulation = mSimulationDeviceIds.count(entry.mDeviceId.mDeviceId) != 0;
        const DeviceState state = device->GetDeviceState();
        // A device in neither of these two states leaves the entry's initializing and error fields
        // at their defaults.
        if (const auto* initializing = std::get_if<DSInitializing>(&state)) {
            entry.mIsInitializing = true;
            entry.mInitializingMessage = initializing->mMessage;
        } else if (const auto* error = std::get_if<DSError>(&state)) {
            entry.mErrorMessage = error->mErrorMessage;
        }
        if (const auto* mso = dynamic_cast<const MsoDevice*>(device.get())) {
            const auto instruments = mso->GetInstruments();
            // The index is the port number and slot 0 is skipped: with five slots, ports 1 to 4
            // are looked at and the empty ones left out.
            for (uint8_t port = 1; port < instruments.size(); ++port) {
                if (instruments[port]) {
                    entry.mProbePorts.emplace_back(port, instruments[port]->mType);
                }
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The first device with this number decides the answer. Only an error state is turned away, so a
// device that is still initializing passes on to the type check.
Result<DeviceSettings, CaptureError> App::Context::GetCaptureDeviceSettings(uint64_t deviceIdNumber)
{
    for (const auto& [instance, device] : mApp.mDevicesManager->GetDevices()) {
        if (device->GetDeviceId().mDeviceId != deviceIdNumber) {
            continue;
        }
        const DeviceState state = device->GetDeviceState();
        if (const auto* error = std::get_if<DSError>(&state)) {
            return CaptureError{CaptureError::kDeviceError, error->mErrorMessage};
        }
        if (const auto* logicAnalyzer = dynamic_cast<const LogicAnalyzerDevice*>(device.get())) {
            return logicAnalyzer->GetDeviceSettings();
        }
        return CaptureError{CaptureError::kDeviceError, "Device does not support capturing."};
    }
    return CaptureError{CaptureError::kMissingDevice,
                        "Device is not connected to the system. Please connect a device and try again."};
}

// Blocks in two phases: for the initial search, at most kDeviceReadyTimeout, then until no device
// holds the wait. The second loop has no deadline of its own; AnyDeviceHoldsWait ends it by giving
// each device a limited time from when it was first seen initializing.
void App::WaitForDevicesReady()
{
    {
        std::unique_lock lock(mDeviceSearchMutex);
        mDeviceSearchCondition.wait_for(lock, kDeviceReadyTimeout,
                                        [this] { return mInitialDeviceSearchComplete || mStopWaits; });
    }
    for (;;) {
        // Asked before the lock is taken, so that calls into the devices manager do not run under
        // the mutex that OnInitialSearchComplete needs.
        const bool wait = AnyDeviceHoldsWait();
        std::unique_lock lock(mDeviceSearchMutex);
        if (!wait || mStopWaits) {
            return;
        }
        mDeviceSearchCondition.wait_for(lock, std::chrono::milliseconds(10), [this] { return mStopWaits; });
    }
}

// Answers at once what WaitForDevicesReady blocks for. After StopWaits it says true, so that a
// polling caller moves on. An unfinished search gives false with no time limit, so the caller has
// to bring its own.
bool App::DevicesReady()
{
    {
        std::lock_guard lock(mDeviceSearchMutex);
        if (mStopWaits) {
            return true;
        }
        if (!mInitialDeviceSearchComplete) {
            return false;
        }
    }
    return !AnyDeviceHoldsWait();
}

bool App::AnyDeviceHoldsWait()
{
    const auto now = std::chrono::steady_clock::now();
    bool holds = false;
    for (const auto& [instance, device] : mDevicesManager->GetDevices()) {
        if (!std::holds_alternative<DSInitializing>(device->GetDeviceState())) {
            continue;
        }
        std::lock_guard lock(mInitMutex);
        // try_emplace keeps a time that is already stored, so repeated polls measure from the
        // first sighting and the device's allowance does not start over with each call.
        const auto first = mInitStartTimes.try_emplace(device->GetDeviceId().mDeviceId, now).first->second;
        if (now - first < kDeviceReadyTimeout) {
            // The loop goes on after a hit, because the remaining devices need their start times
            // recorded in this same pass.
            holds = true;
        }
    }
    return holds;
}

// Returns true when the caller should poll again, and false once waits are stopped or the deadline
// has passed. The sleep is not cut to the deadline: with 10 ms left and an interval of 50 ms, the
// caller wakes about 40 ms late, checks once more and then gets false.
bool App::PauseWait(std::chrono::milliseconds interval, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(mDeviceSearchMutex);
    if (mStopWaits || std::chrono::steady_clock::now() >= deadline) {
        return false;
    }
    return !mDeviceSearchCondition.wait_for(lock, interval, [this] { return mStopWaits; });
}

// Without a number, every MSO has to leave the initializing state; with one, only that device
// counts. It returns at once when no MSO matches, and it does not tell the caller whether the time
// ran out.
void App::WaitForMsoInitialization(std::optional<uint64_t> deviceIdNumber)
{
    const auto deadline = std::chrono::steady_clock::now() + kMsoInitializationTimeout;
    for (;;) {
        bool initializing = false;
        for (const auto& [instance, device] : mDevicesManager->GetDevices()) {
            if (dynamic_cast<const MsoDevice*>(device.get()) == nullptr ||
                (deviceIdNumber && device->GetDeviceId().mDeviceId != *deviceIdNumber)) {
                continue;
            }
            if (std::holds_alternative<DSInitializing>(device->GetDeviceState())) {
                initializing = true;
                break;
            }
        }
        if (!initializing || !PauseWait(std::chrono::milliseconds(50), deadline)) {
            return;
        }
    }
}

// All ports must be present on one and the same MSO: ports 1 and 2 spread over two devices do not
// end the wait. Without a number, the first MSO that has them all is enough. Running out of time
// is not reported.
void App::WaitForMsoProbePorts(std::optional<uint64_t> deviceIdNumber, std::span<const uint8_t> ports)
{
    if (ports.empty()) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kMsoProbePortsTimeout;
    for (;;) {
        for (const auto& [instance, device] : mDevicesManager->GetDevices()) {
            const auto* mso = dynamic_cast<const MsoDevice*>(device.get());
            if (mso == nullptr || (deviceIdNumber && device->GetDeviceId().mDeviceId != *deviceIdNumber)) {
                continue;
            }
            const auto instruments = mso->GetInstruments();
            const bool all = std::all_of(ports.begin(), ports.end(), [&](uint8_t port) {
                // The range check comes first, so a port number beyond the slots counts as not
                // present and is not used as an index.
                return port < instruments.size() && instruments[port].has_value();
            });
            if (all) {
                return;
            }
        }
        if (!PauseWait(std::chrono::milliseconds(100), deadline)) {
            return;
        }
    }
}

void App::StopWaits()
{
    {
        std::lock_guard lock(mDeviceSearchMutex);
        // Nothing here clears the flag again, so a wait that begins later makes at most one pass
        // over the devices before it returns.
        mStopWaits = true;
    }
    mDeviceSearchCondition.notify_all();
}

} // namespace Varnel::Automation
