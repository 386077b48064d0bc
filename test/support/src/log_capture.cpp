#include "test_support/log_capture.h"

#include "test_support/wait.h"

#include "varnel_base/varnel_log.h"

#include <gtest/gtest.h>

namespace Varnel::Testing {

LogCapture::LogCapture()
{
    InitializeLogger(nullptr, false);
    SetLogCallback([this](std::string_view line) {
        std::lock_guard lock(mMutex);
        mText.append(line);
    });
    // The logging thread may still be writing lines logged before now (by an
    // earlier test, say): they end at a start marker and are dropped with it.
    const std::string marker = "start of test output";
    VARNEL_LOG_INFO(Loggers::test, "{}", marker);
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mMutex);
        return mText.find(marker) != std::string::npos;
    }));
    std::lock_guard lock(mMutex);
    const std::size_t found = mText.find(marker);
    if (found != std::string::npos) {
        const std::size_t end = mText.find('\n', found);
        mText.erase(0, end == std::string::npos ? mText.size() : end + 1);
    }
}

LogCapture::~LogCapture() { SetLogCallback({}); }

std::string LogCapture::Text()
{
    const std::string marker = "end of test output " + std::to_string(++mMarkers);
    VARNEL_LOG_INFO(Loggers::test, "{}", marker);
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mMutex);
        return mText.find(marker) != std::string::npos;
    }));
    std::lock_guard lock(mMutex);
    return mText;
}

} // namespace Varnel::Testing
