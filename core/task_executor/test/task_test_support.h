#pragma once

// Helpers shared by the task executor tests: a gate that holds a worker, log
// capture, and assertion expectations for death tests.

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Tasks::Testing {

// Blocks whoever calls Wait until Open; Wait gives up at the default deadline
// and reports whether the gate was opened.
class Gate {
public:
    void Open() { mPromise.set_value(); }
    bool Wait() const
    {
        return mFuture.wait_for(Varnel::Testing::kDefaultWaitDeadline) == std::future_status::ready;
    }

private:
    std::promise<void> mPromise;
    std::shared_future<void> mFuture = mPromise.get_future().share();
};

// Collects every log line while alive. Logging is set up without console or
// file on first use.
class LogCapture {
public:
    LogCapture()
    {
        InitializeLogger(nullptr, false);
        SetLogCallback([this](std::string_view line) {
            std::lock_guard lock(mMutex);
            mLines.emplace_back(line);
        });
    }
    ~LogCapture() { SetLogCallback(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool Contains(std::string_view text) const
    {
        std::lock_guard lock(mMutex);
        for (const auto& line : mLines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    bool WaitForLine(std::string_view text) const
    {
        return Varnel::Testing::WaitUntil([&] { return Contains(text); });
    }

    // Logs a marker and waits for it, so every line logged before has arrived.
    void Sync()
    {
        const std::string marker = "log capture marker " + std::to_string(++mMarkers);
        VARNEL_LOG_INFO(Loggers::main, "{}", marker);
        EXPECT_TRUE(WaitForLine(marker));
    }

private:
    mutable std::mutex mMutex;  // guards mLines
    std::vector<std::string> mLines;
    int mMarkers = 0;
};

// Death tests: the assertion text goes to stderr so EXPECT_DEATH can match it.
inline void PrintAssertion(const AssertionInfo& info)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(info.text.size()), info.text.data());
    std::fflush(stderr);
}

#define EXPECT_VARNEL_ASSERTION(statement, regex)                          \
    EXPECT_DEATH(                                                          \
        {                                                                  \
            ::Varnel::SetAssertionCallback(&::Varnel::Tasks::Testing::PrintAssertion); \
            statement;                                                     \
        },                                                                 \
        regex)

} // namespace Varnel::Tasks::Testing
