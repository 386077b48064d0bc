#include "automation_app/app.h"

#include "automation_app/calibration_source.h"
#include "automation_app/device_registry.h"
#include "automation_kavro_calibration_loader.h"

#include "allocators/allocator_provider.h"
#include "graph_data/callback_provider.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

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

// Used when no calibration source is configured: every fetch fails at once.
class UnconfiguredCalibrationSource : public CalibrationSource {
public:
    Result<Graph::Kavro2Device::Calibration, CalibrationSourceError> GetCalibration(DeviceId) override
    {
        return CalibrationSourceError{0, "no calibration service is configured"};
    }
};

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

    std::shared_ptr<CalibrationSource> calibrationSource = std::move(services.mCalibrationSource);
    if (!calibrationSource) {
        calibrationSource = std::make_shared<UnconfiguredCalibrationSource>();
    }
    // Added before the registry provider, whose snapshot of the injector the
    // devices find it through.
    mInjector.Add(std::make_shared<AutomationKavroCalibrationLoader>(
        mOptions.calibrationTimeoutSeconds, mOptions.allowUncalibratedDevices,
        std::move(calibrationSource)));

    auto registryProvider = std::make_shared<DeviceRegistryProvider>(
        mInjector, mOptions.enableUsbScanning, std::move(services.mMakeDeviceRegistry));
    mInjector.Add(registryProvider);
    mDeviceRegistry = registryProvider->GetDeviceRegistry();

    mDeviceSearchRegistration = std::make_unique<Graph::RegistrationHandle>(
        mDeviceRegistry->GetInitialSearchCallbacks()->RegisterCallback([this] { OnInitialSearchComplete(); }));

    for (const SimulatedDevice& device : kSimulatedDevices) {
        mDeviceRegistry->AddSimulatedDevice(device.mDeviceNumber, device.mType);
        mSimulationDeviceIds.insert(device.mDeviceNumber);
    }
    mDeviceRegistry->Start();

    mMailbox.emplace(*executor, [this](std::function<void()> mail) { HandleMail(std::move(mail)); });
}

App::~App()
{
    if (mMailbox) {
        // Sessions close on the App thread while it still runs.
        Run([this](Context&) { mSessions.clear(); });
        mMailbox.reset();
    }
}

std::span<const std::string> App::GetAnalyzerPaths() const { return mOptions.analyzerPaths; }

void App::Post(std::function<void(Context&)> work)
{
    VARNEL_ASSERT(mMailbox.has_value(), "App work posted outside the App's lifetime");
    mMailbox->Send(
        [this, work = std::move(work)] {
            Context context(*this);
            try {
                work(context);
            } catch (const std::exception& error) {
                VARNEL_LOG_ERROR(Loggers::automation, "App thread work threw: {}", error.what());
            } catch (...) {
                VARNEL_LOG_ERROR(Loggers::automation, "App thread work threw an unknown exception");
            }
        },
        false);
}

bool App::IsOnAppThread() const { return tRunningApp == this; }

void App::HandleMail(std::function<void()> mail)
{
    const App* previous = tRunningApp;
    tRunningApp = this;
    mail();
    tRunningApp = previous;
}

void App::OnInitialSearchComplete()
{
    {
        std::lock_guard lock(mDeviceSearchMutex);
        mInitialDeviceSearchComplete = true;
    }
    mDeviceSearchCondition.notify_all();
}

} // namespace Varnel::Automation
