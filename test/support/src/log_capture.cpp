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
