/*
 * Picks the capture source that fits a device's concrete class and fills in the default factories
 * a service set still lacks. AddCaptureSources installs the factory; CreateCaptureSource later
 * builds a source that is given only the device's id and receives the device itself through
 * Attach.
 */
#include "capture_sources/capture_source_services.h"

#include "capture_sources/digital_trigger_search_task.h"
#include "capture_sources/kavro_capture_source.h"
#include "capture_sources/mso_capture_source.h"

#include "kavro_interface/logic_analyzer_device.h"
#include "mso_device/device/mso_device.h"

#include <memory>
#include <utility>

namespace Varnel::Automation {

std::unique_ptr<CaptureSource> DefaultCaptureSourceFactory::CreateCaptureSource(
    DependencyInjector injector, const std::shared_ptr<GenericDevice>& device)
{
    if (dynamic_cast<LogicAnalyzerDevice*>(device.get()) != nullptr) {
        return std::make_unique<KavroCaptureSource>(std::make_shared<DependencyInjector>(std::move(injector)),
                                                    device->GetDeviceId());
    }
    if (dynamic_cast<MsoDevice*>(device.get()) != nullptr) {
        return std::make_unique<MsoCaptureSource>(std::make_shared<DependencyInjector>(std::move(injector)),
                                                  device->GetDeviceId());
    }
    // A null device ends here too, since both casts then yield null.
    return nullptr;
}

void AddCaptureSources(App::Services& services)
{
    // A factory set beforehand stays, so a second call changes nothing.
    if (!services.mCaptureSourceFactory) {
        services.mCaptureSourceFactory = std::make_shared<DefaultCaptureSourceFactory>();
    }
    if (!services.mTriggerSearchFactory) {
        services.mTriggerSearchFactory = std::make_shared<DefaultDigitalTriggerSearchFactory>();
    }
}

} // namespace Varnel::Automation
