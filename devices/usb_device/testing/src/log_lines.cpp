/*
 * Collects log lines through the logger's callback and lets tests search or wait for them. The
 * logger has one callback setting, which LogLines and LogToStderr both replace.
 */
#include "usb_device_testing/log_lines.h"

#include "test_support/wait.h"
#include "varnel_base/varnel_log.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace Varnel::Testing {

LogLines::LogLines()
{
    InitializeLogger(nullptr, false);
    SetLogCallback([this](std::string_view line) {
        std::lock_guard lock(mMutex);
        mLines.emplace_back(line);
    });
}

// The callback captures `this`, so it must be removed before the members go.
LogLines::~LogLines() { SetLogCallback(nullptr); }

bool LogLines::WaitFor(std::string_view text) const
{
    // Contains locks anew for each check, leaving the callback free to add lines between checks.
    return WaitUntil([&] { return Contains(text); });
}

bool LogLines::Contains(std::string_view text) const { return CountOf(text) > 0; }

std::size_t LogLines::CountOf(std::string_view text) const
{
    std::lock_guard lock(mMutex);
    std::size_t count = 0;
    for (const auto& line : mLines) {
        if (line.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

void LogLines::Sync()
{
    // The running number keeps an earlier Sync's marker from satisfying this wait.
    const std::string marker = "log lines marker " + std::to_string(++mMarkers);
    VARNEL_LOG_INFO(Loggers::test, "{}", marker);
    EXPECT_TRUE(WaitFor(marker));
}

void UseThreadsafeDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

void LogToStderr()
{
    InitializeLogger(nullptr, false);
    SetLogCallback([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });
}

} // namespace Varnel::Testing
