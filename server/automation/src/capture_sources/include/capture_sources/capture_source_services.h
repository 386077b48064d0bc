#pragma once

// Hands the real capture-source and trigger-search factories to an App.

#include "automation_app/app.h"
#include "automation_app/capture_source.h"

namespace Varnel::Automation {

// Makes a KavroCaptureSource for every LogicAnalyzerDevice and an
// MsoCaptureSource for every MsoDevice; other devices cannot capture.
class DefaultCaptureSourceFactory : public CaptureSourceFactory {
public:
    [[nodiscard]] std::unique_ptr<CaptureSource> CreateCaptureSource(
        DependencyInjector injector, const std::shared_ptr<GenericDevice>& device) override;
};

// Fills the capture-source and trigger-search factories that `services`
// leaves empty; the program calls it before it makes its App.
void AddCaptureSources(App::Services& services);

} // namespace Varnel::Automation
