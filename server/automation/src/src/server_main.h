#pragma once

// The body of the server program: reads the command line, starts logging and
// crash reporting, serves the automation API until SIGINT or SIGTERM, then
// shuts down. Main thread.

#include <functional>

namespace Varnel::Automation {

class AutomationServer;

// Runs on the main thread once the server (and its App) is built, before it
// listens and prints its listening line.
using BeforeListening = std::function<void(AutomationServer&)>;

// The program's exit code.
[[nodiscard]] int RunAutomationServer(int argc, char** argv, const BeforeListening& beforeListening = {});

} // namespace Varnel::Automation
