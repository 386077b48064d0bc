#pragma once

// The core object behind the automation interface. The gRPC service builds one
// App at start-up and destroys it at shutdown, after request handling has
// stopped. The App owns the dependency injector every session, node and
// device obtains its services from, the device registry, the open sessions and
// the App thread.
//
// The App thread is a mailbox on the general task executor ("TaskWorker"):
// every piece of session work is a function queued there, run one at a time in
// order. Any thread hands work in with Post (fire and forget) or Run (wait for
// the result). Nothing may Post or Run once the destructor has begun, and the
// App must not be destroyed from App-thread work.

#include "automation_app/capture_error.h"

#include "kavro_interface/device_settings.h"
#include "mso_device/records/mso_instrument_info.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/mailbox.h"
#include "varnel_base/ids.h"
#include "varnel_base/result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Varnel {
namespace CalibrationClient {
class CalibrationFetcher;
} // namespace CalibrationClient
class DeviceDriverFactory;
class DevicesManager;
namespace Graph {
class RegistrationHandle;
} // namespace Graph
} // namespace Varnel

namespace Varnel::Automation {

class CaptureSourceFactory;
class DigitalTriggerSearchFactory;
class Session;

using SessionId = uint64_t;

// Whether a session captures from devices (Use) or receives a capture loaded
// from a file (None).
enum class SessionDevices : int32_t { Use = 0, None = 1 };

// One device as GetDevices lists it.
struct DeviceListEntry {
    DeviceId mDeviceId;
    // One of the devices simulated from start.
    bool mIsSimulation = false;
    bool mIsInitializing = false;
    // When initializing: the state's message, if any.
    std::optional<std::string> mInitializingMessage;
    // When in error: the error message.
    std::optional<std::string> mErrorMessage;
    // MSO devices only: (port 1 to 5, instrument type) of every occupied
    // port, in port order.
    std::vector<std::pair<uint8_t, MsoInstrumentType>> mProbePorts;
};

// Type 0 "Unknown capture id {}.".
[[nodiscard]] CaptureError MakeUnknownCaptureIdError(SessionId id);

class App {
public:
    struct Options {
        // Whether the device registry scans for real devices; the simulated
        // devices exist either way.
        bool enableUsbScanning = true;
        // How long the calibration loader waits for a download.
        int64_t calibrationTimeoutSeconds = 5;
        // Lets Kavro devices become ready without calibration.
        bool allowUncalibratedDevices = false;
        // Directories searched for protocol-analyzer plug-ins, in order.
        std::vector<std::string> analyzerPaths;
    };

    // Services that are chosen by the program (or a test) rather than by the
    // options. Empty members take the defaults.
    struct Services {
        // The device drivers the devices manager builds devices with; without
        // one, no device (simulated or found) can be added.
        std::shared_ptr<DeviceDriverFactory> mDriverFactory;
        // Downloads calibrations that the per-user cache does not hold; empty
        // takes the HTTP fetcher of the build's calibration service (none by
        // default: every download then fails at once).
        std::shared_ptr<CalibrationClient::CalibrationFetcher> mCalibrationFetcher;
        // What makes the capture source of a device and a capture's digital
        // trigger search; without them no device can capture and digital
        // triggers are not searched. AddCaptureSources (capture_sources)
        // fills them with the real ones.
        std::shared_ptr<CaptureSourceFactory> mCaptureSourceFactory;
        std::shared_ptr<DigitalTriggerSearchFactory> mTriggerSearchFactory;
    };

    // The App-thread side of the App: made on the stack for each piece of
    // work run there, valid only during that call. Holding one means being
    // on the App thread.
    class Context {
    public:
        explicit Context(App& app) : mApp(app) {}
        [[nodiscard]] App& GetApp() { return mApp; }

        // Valid during the current piece of work; null when unknown.
        [[nodiscard]] Session* FindSession(SessionId id);
        // A session that captures from devices. Ids start at 1 and are never
        // reused, also when the session's constructor throws.
        [[nodiscard]] Result<SessionId, CaptureError> CreateSession();
        [[nodiscard]] Result<SessionId, CaptureError> CreateSession(SessionDevices devices);
        // Takes the session out of the map, closes it and returns Close's
        // result; type 0 "Unknown capture id {}." when there is none.
        [[nodiscard]] Result<void, CaptureError> CloseSession(SessionId id);
        // Every device the devices manager knows, in its order (as
        // App::ListDevices).
        [[nodiscard]] std::vector<DeviceListEntry> ListDevices();
        // The capture settings of the Kavro device with this number. Errors:
        // not connected (type 1), in error (type 2 with its message), not a
        // Kavro logic analyzer (type 2).
        [[nodiscard]] Result<DeviceSettings, CaptureError> GetCaptureDeviceSettings(uint64_t deviceIdNumber);

    private:
        App& mApp;
    };

    explicit App(const Options& options);
    App(const Options& options, Services services);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    [[nodiscard]] std::span<const std::string> GetAnalyzerPaths() const;
    // Copies share the App's providers. Filled by the constructor.
    [[nodiscard]] const DependencyInjector& GetInjector() const { return mInjector; }
    [[nodiscard]] const std::shared_ptr<DevicesManager>& GetDevicesManager() const
    {
        return mDevicesManager;
    }

    // Queues `work` for the App thread and returns at once. An exception
    // from the work is logged and goes no further. Any thread.
    void Post(std::function<void(Context&)> work);

    // Runs `work` on the App thread and returns its result: at once when
    // called on the App thread, else after waiting for the App thread. An
    // exception from the work reaches the caller. Any thread; the caller must
    // hold no lock that App-thread work takes.
    template <typename F>
    auto Run(F&& work) -> std::invoke_result_t<F&, Context&>
    {
        using R = std::invoke_result_t<F&, Context&>;
        if (IsOnAppThread()) {
            Context context(*this);
            return work(context);
        }
        // The work writes its result into the caller's frame, which outlives
        // it: the caller returns only once the signal is set, or dropped with
        // work that never ran. Shared with the queued work, so that dropping
        // the work breaks the signal instead of leaving the caller waiting.
        auto signal = std::make_shared<Tasks::CompletionSignal>();
        Tasks::Completion done = signal->GetCompletion();
        if constexpr (std::is_void_v<R>) {
            Post([signal, &work](Context& context) {
                try {
                    work(context);
                    signal->SetDone();
                } catch (...) {
                    signal->SetError(std::current_exception());
                }
            });
            done.Get();
        } else {
            std::optional<RunResult<R>> result;
            Post([signal, &work, &result](Context& context) {
                try {
                    result.emplace(RunResult<R>{work(context)});
                    signal->SetDone();
                } catch (...) {
                    signal->SetError(std::current_exception());
                }
            });
            done.Get();
            return std::forward<R>(result->mValue);
        }
    }

    // True while the calling thread runs work of this App's mailbox.
    [[nodiscard]] bool IsOnAppThread() const;

    // Every device the devices manager knows, in its order, with its state
    // as of the call: read from the manager's own snapshot of its registry,
    // so it needs no App-thread work. Any thread.
    [[nodiscard]] std::vector<DeviceListEntry> ListDevices() const;

    // Whether WaitForDevicesReady would return at once now: the first device
    // search has ended and no device holds the wait, or StopWaits has been
    // called. Never blocks. Any thread.
    [[nodiscard]] bool DevicesReady();

    // Blocks a request thread until the first device search has ended and no
    // device is initializing. A device holds the wait for at most
    // kDeviceReadyTimeout from the first time a wait saw it initializing, and
    // the search for at most the same time; the caller then finds the device
    // still initializing. Returns at once once StopWaits has been called.
    // Not on the App thread.
    void WaitForDevicesReady();
    // Blocks a request thread until no MSO (only the one numbered
    // `deviceIdNumber`, when given) is initializing, polling every 50 ms, for
    // at most kMsoInitializationTimeout. Reports nothing: the caller checks
    // the device afterwards. Returns at once once StopWaits has been called.
    // Not on the App thread.
    void WaitForMsoInitialization(std::optional<uint64_t> deviceIdNumber);
    // Blocks a request thread until an MSO (only the one numbered
    // `deviceIdNumber`, when given) has an instrument on every instrument
    // port in `ports`, polling every 100 ms, for at most
    // kMsoProbePortsTimeout; at once for no port. A port of 6 or more is
    // never satisfied. Returns at once once StopWaits has been called. Not on
    // the App thread.
    void WaitForMsoProbePorts(std::optional<uint64_t> deviceIdNumber, std::span<const uint8_t> ports);
    // Releases every wait for devices, now and later; called at shutdown
    // before request handling stops (and by the destructor).
    void StopWaits();

    static constexpr std::chrono::seconds kDeviceReadyTimeout{60};
    static constexpr std::chrono::seconds kMsoInitializationTimeout{60};
    static constexpr std::chrono::seconds kMsoProbePortsTimeout{15};

private:
    // Holds what Run's work returned, a reference included.
    template <typename R>
    struct RunResult {
        R mValue;
    };

    void HandleMail(std::function<void()> mail);
    // Sleeps `interval` unless StopWaits ends it; false when StopWaits was
    // called or `deadline` has passed.
    [[nodiscard]] bool PauseWait(std::chrono::milliseconds interval, std::chrono::steady_clock::time_point deadline);
    void OnInitialSearchComplete();
    // Whether a device is initializing and has been so for less than
    // kDeviceReadyTimeout since a wait first saw it (the first sighting is
    // recorded here).
    [[nodiscard]] bool AnyDeviceHoldsWait();
    // REQUIRES: on the App thread.
    Result<SessionId, CaptureError> CreateSessionOnAppThread(SessionDevices devices);

    Options mOptions;
    DependencyInjector mInjector;
    std::shared_ptr<DevicesManager> mDevicesManager;
    std::set<uint64_t> mSimulationDeviceIds;
    // Guards mInitialDeviceSearchComplete and mStopWaits.
    std::mutex mDeviceSearchMutex;
    std::condition_variable mDeviceSearchCondition;
    bool mInitialDeviceSearchComplete = false;
    bool mStopWaits = false;
    // Guards mInitStartTimes.
    std::mutex mInitMutex;
    // Per device number, when a wait first saw it initializing; only grows.
    std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> mInitStartTimes;
    std::unique_ptr<Graph::RegistrationHandle> mDeviceSearchRegistration;
    SessionId mNextSessionId = 1;  // App thread only
    std::map<SessionId, std::shared_ptr<Session>> mSessions;  // App thread only
    std::optional<Mailbox<std::function<void()>>> mMailbox;
};

} // namespace Varnel::Automation
