#pragma once

// Hands the real capture-source and trigger-search factories to an App.

#include "automation_app/app.h"

namespace Varnel::Automation {

// Fills the capture-source and trigger-search factories that `services`
// leaves empty; the program calls it before it makes its App.
void AddCaptureSources(App::Services& services);

} // namespace Varnel::Automation
