/*
 * Gives tests one Python manager per process and a capture of log output. The capture's callback
 * appends lines under a mutex, while waiting tests flush the logs and count matches in a copy.
 */
#include "varnel_python_testing/python_test_support.h"

#include "test_support/wait.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <cstdlib>

namespace Varnel::Python::Testing {

PythonManager& StartedManager()
{
    static PythonManager* manager = [] {
        InitializeLogger(nullptr, false);
        // The last argument 0 keeps a value already in the environment.
        setenv("VARNEL_PYTHONHOME", VARNEL_TEST_PYTHONHOME, 0);
        // Never deleted, so it lives until the process ends.
        return new PythonManager();
    }();
    return *manager;
}

LogCapture::LogCapture()
{
    InitializeLogger(nullptr, false);
    ApplyLoggerSettings({{"*", LogLevels::Debug}});
    SetLogCallback([this](std::string_view line) {
        std::lock_guard lock(mMutex);
        mLines.emplace_back(line);
    });
}

LogCapture::~LogCapture()
{
    // Flushed while the callback is still set, so that lines already queued reach it.
    FlushLogs(false);
    SetLogCallback({});
}

bool LogCapture::WaitForCount(std::string_view text, std::size_t count)
{
    return Varnel::Testing::WaitUntil([&] {
        FlushLogs(false);
        auto lines = Lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& line) {
                   return line.find(text) != std::string::npos;
               })) >= count;
    });
}

std::vector<std::string> LogCapture::Lines()
{
    std::lock_guard lock(mMutex);
    return mLines;
}

} // namespace Varnel::Python::Testing
