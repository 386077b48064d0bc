#pragma once

// The program's logging: 27 asynchronous category loggers on one background
// thread, a coloured console sink, a rotating log file and a callback sink.
// The log file is flushed at once after a warning or worse and at least once a
// second otherwise.
//
// spdlog stays out of this header: loggers are handled through forward-declared
// `std::shared_ptr<spdlog::logger>` handles and messages are written with the
// VARNEL_LOG_* macros, which format with fmt at the call site (only when the
// level is enabled) and hand the text with its source location to one
// function in varnel_log.cpp.

#include <fmt/core.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
namespace level {
enum level_enum : int;
} // namespace level
} // namespace spdlog

namespace Varnel {

using LogLevel = spdlog::level::level_enum;

// spdlog's level numbers, usable without spdlog's headers.
namespace LogLevels {
inline constexpr LogLevel Trace{0};
inline constexpr LogLevel Debug{1};
inline constexpr LogLevel Info{2};
inline constexpr LogLevel Warn{3};
inline constexpr LogLevel Error{4};
inline constexpr LogLevel Critical{5};
inline constexpr LogLevel Off{6};
} // namespace LogLevels

using LoggerHandle = std::shared_ptr<spdlog::logger>;

// The category loggers. Empty until InitializeLogger has run; never reset.
// A logger's name is its identifier with "__" replaced by "." (mso__fpga is
// "mso.fpga"). Passing an empty handle to the VARNEL_LOG macros writes to
// spdlog's default logger instead (main after initialisation).
namespace Loggers {
extern LoggerHandle main;
extern LoggerHandle device;
extern LoggerHandle graph;
extern LoggerHandle analyzer;
extern LoggerHandle node;
extern LoggerHandle store;
extern LoggerHandle usb;
extern LoggerHandle libusb;
extern LoggerHandle python;
extern LoggerHandle digital_trigger;
extern LoggerHandle mso;
extern LoggerHandle mso__firmware;
extern LoggerHandle mso__fpga;
extern LoggerHandle mso__scope;
extern LoggerHandle mso__sc;
extern LoggerHandle mso__cmd;
extern LoggerHandle rendering;
extern LoggerHandle rendering__manager;
extern LoggerHandle rendering__frame;
extern LoggerHandle rendering__actions;
extern LoggerHandle monitor;
extern LoggerHandle analytics;
extern LoggerHandle automation;
extern LoggerHandle test;
extern LoggerHandle cli;
extern LoggerHandle cli__result;
extern LoggerHandle catch2;
} // namespace Loggers

struct LoggerSetting {
    // A dotted logger name ("mso.fpga"), or "*" for every registered logger.
    std::string category;
    LogLevel level;
};

// Sets up logging once per process; later calls return at once and ignore
// their arguments. `logFilePath` (UTF-8) may be null for no log file. Levels
// come from `settings`, then from VARNEL_LOGGING, which wins.
// Throws std::runtime_error on a malformed VARNEL_LOGGING or an unknown
// category, and spdlog's error when the log file cannot be opened; a throw
// leaves the once flag unset.
void InitializeLogger(const char* logFilePath);
void InitializeLogger(const char* logFilePath, bool consoleOutput);
void InitializeLogger(const char* logFilePath, bool consoleOutput,
                      const std::vector<LoggerSetting>& settings);

// Applies settings in order. Throws std::runtime_error
// "Invalid logger category: {}" for a name no logger has (earlier settings
// stay applied).
void ApplyLoggerSettings(const std::vector<LoggerSetting>& settings);

// Parses the VARNEL_LOGGING grammar "category=level[,category=level...]".
// Throws std::runtime_error "Malformed setting string: ..." or
// "Invalid logger level: ...".
[[nodiscard]] std::vector<LoggerSetting> ParseLoggerSettings(std::string_view text);

// Reads, parses and applies VARNEL_LOGGING; nothing when unset or empty.
void ApplyLoggerSettingsFromEnvironment();

// False when DISABLE_CONSOLE holds a non-empty value. Read once per process.
[[nodiscard]] bool ConsoleLoggingEnabled();

// Flushes the log. With `wait`, gives the logging thread 500 ms first.
void FlushLogs(bool wait);

// Writes out the kept backtraces of the five mso loggers.
void DumpMsoBacktraces();

// Installs, once per process, a std::terminate handler that logs a stack
// trace and flushes the log before the previous handler runs.
void RegisterUnhandledExceptionHandler();

// Replaces the callback that receives every formatted line (with its line
// end) on the logging thread; an empty function removes it. Only after
// InitializeLogger.
void SetLogCallback(std::function<void(std::string_view line)> callback);

// Flushes every logger, stops the logging thread after the queue drains and
// drops all loggers from spdlog's registry.
void ShutdownLogger();

// Logs the name of the level as spdlog writes it ("warning" for Warn).
[[nodiscard]] std::string_view LogLevelName(LogLevel level);

struct LogSourceLocation {
    const char* mFile;  // static text, kept by pointer until the line is written
    int mLine;
    const char* mFunction;  // static text
};

// Used by the VARNEL_LOG macros. An empty handle means spdlog's default logger.
[[nodiscard]] bool ShouldLog(const LoggerHandle& logger, LogLevel level);
void LogMessage(const LoggerHandle& logger, LogLevel level, const LogSourceLocation& location,
                std::string_view text);

} // namespace Varnel

// VARNEL_LOG(logger, level, format, args...): formats only when `level` is on.
#define VARNEL_LOG(logger, level, ...)                                                    \
    do {                                                                                  \
        if (::Varnel::ShouldLog((logger), (level))) {                                     \
            ::Varnel::LogMessage((logger), (level),                                       \
                                 ::Varnel::LogSourceLocation{__FILE__, __LINE__, __func__}, \
                                 ::fmt::format(__VA_ARGS__));                             \
        }                                                                                 \
    } while (false)

#define VARNEL_LOG_TRACE(logger, ...) VARNEL_LOG(logger, ::Varnel::LogLevels::Trace, __VA_ARGS__)
#define VARNEL_LOG_DEBUG(logger, ...) VARNEL_LOG(logger, ::Varnel::LogLevels::Debug, __VA_ARGS__)
#define VARNEL_LOG_INFO(logger, ...) VARNEL_LOG(logger, ::Varnel::LogLevels::Info, __VA_ARGS__)
#define VARNEL_LOG_WARN(logger, ...) VARNEL_LOG(logger, ::Varnel::LogLevels::Warn, __VA_ARGS__)
#define VARNEL_LOG_ERROR(logger, ...) VARNEL_LOG(logger, ::Varnel::LogLevels::Error, __VA_ARGS__)
#define VARNEL_LOG_CRITICAL(logger, ...) \
    VARNEL_LOG(logger, ::Varnel::LogLevels::Critical, __VA_ARGS__)
