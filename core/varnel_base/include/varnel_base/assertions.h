#pragma once

// The program-wide assertion handler. A failed assertion is a broken
// invariant of our own code: it is logged with a stack trace, the log is
// flushed and the process ends. Input from outside never reaches one.

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Varnel {

// Describes one failed assertion; valid only while the handler runs.
struct AssertionInfo {
    std::string_view condition;  // as written at the site; "false" for unreachable code
    std::string_view function;   // the enclosing function's pretty name
    std::string_view file;       // full source path
    int32_t line;
    std::string_view text;  // the composed "Assert: ..." text
};

using AssertionFailureCallback = void (*)(const AssertionInfo&);

// Composes "Assert: <message> : <condition>" (parts left out when empty), calls
// the registered callback, logs the text at critical on the default logger
// with the site as source location, logs the stack trace, flushes and ends
// the process. `file` and `function` must be static text (__FILE__ and the
// pretty function name), as the asynchronous logger keeps them by pointer.
[[noreturn]] void AssertionFailed(std::string_view condition, std::string_view function,
                                  std::string_view file, int32_t line, std::string_view message);

// The text AssertionFailed composes from a condition and a message.
[[nodiscard]] std::string ComposeAssertionText(std::string_view condition,
                                               std::string_view message);

// Registers the one callback (null clears it). Setting a second non-null
// callback while one is set is itself fatal. Meant for start-up, before other
// threads run.
void SetAssertionCallback(AssertionFailureCallback callback);

// Flushes the log (with the 500 ms wait) and ends the process with a trap.
[[noreturn]] void DebugBreakAfterFlush();

namespace Detail {
inline std::string FormatAssertionMessage() { return {}; }

template <typename... Args>
std::string FormatAssertionMessage(fmt::format_string<Args...> format, Args&&... args) {
    return fmt::format(format, std::forward<Args>(args)...);
}
} // namespace Detail

} // namespace Varnel

// VARNEL_ASSERT(condition[, format, args...]): the message is formatted only
// when the condition fails.
#define VARNEL_ASSERT(condition, ...)                                                    \
    do {                                                                                 \
        if (!(condition)) [[unlikely]] {                                                 \
            ::Varnel::AssertionFailed(#condition, __PRETTY_FUNCTION__, __FILE__, __LINE__, \
                                      ::Varnel::Detail::FormatAssertionMessage(          \
                                          __VA_OPT__(__VA_ARGS__)));                     \
        }                                                                                \
    } while (false)

// VARNEL_FAIL([format, args...]): a branch that must not be reached.
#define VARNEL_FAIL(...)                                                             \
    ::Varnel::AssertionFailed("false", __PRETTY_FUNCTION__, __FILE__, __LINE__,      \
                              ::Varnel::Detail::FormatAssertionMessage(__VA_OPT__(__VA_ARGS__)))
