#pragma once

#include "varnel_python/manager.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Python::Testing {

// The manager of the test process, started once with the package built
// beside the server (VARNEL_PYTHONHOME is set to it when not set already).
PythonManager& StartedManager();

// Collects log lines of the program's loggers while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // Waits (with a deadline) until `count` lines containing `text` arrived.
    bool WaitForCount(std::string_view text, std::size_t count);
    std::vector<std::string> Lines();

private:
    std::mutex mMutex;  // guards mLines
    std::vector<std::string> mLines;
};

} // namespace Varnel::Python::Testing
