#pragma once

// Collects every formatted log line logged from construction to destruction
// (it starts the logger without console output when nobody has yet; lines
// logged earlier and still on their way are left out). One at a time per
// process.

#include <mutex>
#include <string>

namespace Varnel::Testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far, once a marker line logged now has come
    // through the logging thread (or the wait's deadline has passed).
    [[nodiscard]] std::string Text();

private:
    // Guards mText.
    std::mutex mMutex;
    std::string mText;
    int mMarkers = 0;
};

} // namespace Varnel::Testing
