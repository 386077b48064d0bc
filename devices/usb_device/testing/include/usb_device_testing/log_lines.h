#pragma once

// Log helpers for the USB layer's tests: capturing log lines, and sending the
// log to standard error in the child of a death test.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Testing {

// Records every log line while it exists.
class LogLines {
public:
    LogLines();
    ~LogLines();
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // Waits (with the default deadline) until a line contains `text`.
    [[nodiscard]] bool WaitFor(std::string_view text) const;
    // Whether a line recorded so far contains `text`.
    [[nodiscard]] bool Contains(std::string_view text) const;
    // Lines recorded so far that contain `text`.
    [[nodiscard]] std::size_t CountOf(std::string_view text) const;
    // Logs a marker and waits for it, so every line logged before has arrived.
    void Sync();

private:
    mutable std::mutex mMutex;  // guards mLines
    std::vector<std::string> mLines;
    int mMarkers = 0;
};

// For the child of a death test: re-executed death tests, and the log sent to
// standard error, where death tests look for the assertion text.
void UseThreadsafeDeathTests();
void LogToStderr();

} // namespace Varnel::Testing
