#include "capture_sources/capture_source_services.h"

#include "capture_sources/digital_trigger_search_task.h"
#include "capture_sources/kavro_capture_source.h"

#include <memory>

namespace Varnel::Automation {

void AddCaptureSources(App::Services& services)
{
    if (!services.mCaptureSourceFactory) {
        services.mCaptureSourceFactory = std::make_shared<DefaultCaptureSourceFactory>();
    }
    if (!services.mTriggerSearchFactory) {
        services.mTriggerSearchFactory = std::make_shared<DefaultDigitalTriggerSearchFactory>();
    }
}

} // namespace Varnel::Automation
