#include "varnel_base/assertions.h"

#include "varnel_base/spd_log_stream.h"
#include "varnel_base/stack_trace.h"
#include "varnel_base/varnel_log.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

namespace Varnel {

namespace {

// The slot is read without the mutex by the handler; the mutex orders writers.
std::atomic<AssertionFailureCallback> gAssertionCallback{nullptr};
std::mutex gAssertionCallbackMutex;

} // namespace

std::string ComposeAssertionText(std::string_view condition, std::string_view message) {
    std::string text;
    if (!message.empty()) {
        text = "Assert: ";
        text += message;
        if (!condition.empty()) {
            text += " : ";
            text += condition;
        }
    } else if (!condition.empty()) {
        text = "Assert: ";
        text += condition;
    }
    return text;
}

void AssertionFailed(std::string_view condition, std::string_view function, std::string_view file, int32_t line,
                     std::string_view message) {
    const std::string text = ComposeAssertionText(condition, message);
    const AssertionInfo info{condition, function, file, line, text};
    if (AssertionFailureCallback callback = gAssertionCallback.load(std::memory_order_acquire)) {
        callback(info);
    }

    // The asynchronous logger keeps the location by pointer: file and function
    // are the site's static texts.
    spdlog::default_logger_raw()->log(spdlog::source_loc{file.data(), line, function.data()},
                                      spdlog::level::critical, spdlog::string_view_t(text.data(), text.size()));
    {
        SpdLogStream stream(Loggers::main, LogLevels::Critical);
        stream << StackTrace::Current().ToString();
    }
    DebugBreakAfterFlush();
}

void SetAssertionCallback(AssertionFailureCallback callback) {
    std::lock_guard lock(gAssertionCallbackMutex);
    if (callback != nullptr && gAssertionCallback.load(std::memory_order_relaxed) != nullptr) {
        DebugBreakAfterFlush();
    }
    gAssertionCallback.store(callback, std::memory_order_release);
}

void DebugBreakAfterFlush() {
    FlushLogs(true);
    // A trap that a debugger may resume from; resuming only traps again.
    for (;;) {
        __builtin_trap();
    }
}

} // namespace Varnel
