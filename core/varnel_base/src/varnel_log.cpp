#include "varnel_base/varnel_log.h"

#include "varnel_base/assertions.h"
#include "varnel_base/spd_log_stream.h"
#include "varnel_base/stack_trace.h"
#include "varnel_base/utilities.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace Varnel {

static_assert(LogLevels::Trace == spdlog::level::trace);
static_assert(LogLevels::Debug == spdlog::level::debug);
static_assert(LogLevels::Info == spdlog::level::info);
static_assert(LogLevels::Warn == spdlog::level::warn);
static_assert(LogLevels::Error == spdlog::level::err);
static_assert(LogLevels::Critical == spdlog::level::critical);
static_assert(LogLevels::Off == spdlog::level::off);

namespace Loggers {
LoggerHandle main;
LoggerHandle device;
LoggerHandle graph;
LoggerHandle analyzer;
LoggerHandle node;
LoggerHandle store;
LoggerHandle usb;
LoggerHandle libusb;
LoggerHandle python;
LoggerHandle digital_trigger;
LoggerHandle mso;
LoggerHandle mso__firmware;
LoggerHandle mso__fpga;
LoggerHandle mso__scope;
LoggerHandle mso__sc;
LoggerHandle mso__cmd;
LoggerHandle rendering;
LoggerHandle rendering__manager;
LoggerHandle rendering__frame;
LoggerHandle rendering__actions;
LoggerHandle monitor;
LoggerHandle analytics;
LoggerHandle automation;
LoggerHandle test;
LoggerHandle cli;
LoggerHandle cli__result;
LoggerHandle catch2;
} // namespace Loggers

namespace {

constexpr std::size_t kQueueSize = 8192;
constexpr std::size_t kMaxLogFileBytes = 0x500000;
constexpr std::size_t kMaxRotatedFiles = 3;
constexpr std::size_t kBacktraceMessages = 10000;
constexpr auto kFlushWait = std::chrono::milliseconds(500);
// Upper bound for the logging thread to work off its queue during start-up.
constexpr auto kDrainDeadline = std::chrono::seconds(10);
constexpr const char* kConsolePattern = "[%Y-%m-%d %H:%M:%S.%f] [%^%L%$] [tid %6t] [%n] [%s:%#] %v";

struct Category {
    const char* mIdentifier;
    LoggerHandle* mHandle;
};

// In creation and registration order.
const std::array<Category, 27> kCategories{{
    {"main", &Loggers::main},
    {"device", &Loggers::device},
    {"graph", &Loggers::graph},
    {"analyzer", &Loggers::analyzer},
    {"node", &Loggers::node},
    {"store", &Loggers::store},
    {"usb", &Loggers::usb},
    {"libusb", &Loggers::libusb},
    {"python", &Loggers::python},
    {"digital_trigger", &Loggers::digital_trigger},
    {"mso", &Loggers::mso},
    {"mso__firmware", &Loggers::mso__firmware},
    {"mso__fpga", &Loggers::mso__fpga},
    {"mso__scope", &Loggers::mso__scope},
    {"mso__sc", &Loggers::mso__sc},
    {"mso__cmd", &Loggers::mso__cmd},
    {"rendering", &Loggers::rendering},
    {"rendering__manager", &Loggers::rendering__manager},
    {"rendering__frame", &Loggers::rendering__frame},
    {"rendering__actions", &Loggers::rendering__actions},
    {"monitor", &Loggers::monitor},
    {"analytics", &Loggers::analytics},
    {"automation", &Loggers::automation},
    {"test", &Loggers::test},
    {"cli", &Loggers::cli},
    {"cli__result", &Loggers::cli__result},
    {"catch2", &Loggers::catch2},
}};

// The logging thread, after a line that left the queue empty, waits
// kIdleLinger before it goes back to block on the queue: lines that follow
// within it (a request log line per call under load) then find the thread
// awake, so their loggers wake no thread and the thread wakes at most once
// per kIdleLinger instead of once per line.
constexpr auto kIdleLinger = std::chrono::milliseconds(1);

// On the logging thread, after a line: lingers kIdleLinger when the pool's
// queue is empty, and returns whether lines are queued afterwards. The sinks
// that call it belong to the pool's async loggers only, so it runs on the
// pool's own thread, which the pool joins before it goes: the pool is alive
// here. It takes no reference to the pool: a reference held by this thread
// at the moment shutdown drops the registry's would make this thread the
// pool's last owner, and the pool would then be destroyed on its own thread
// while shutdown returns at once, the queued lines lost.
bool LingerWhileIdle(spdlog::details::thread_pool& pool)
{
    if (pool.queue_size() != 0) {
        return true;
    }
    std::this_thread::sleep_for(kIdleLinger);
    return pool.queue_size() != 0;
}

// Hands every formatted line to a callback. Its flush step, which the logging
// thread reaches when it works off a flush request of main, is counted so that
// start-up can wait until the queue has been worked off. It lingers after a
// line (kIdleLinger) when asked to: without a console sink, which lingers
// itself, nothing else would.
class CallbackLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    CallbackLogSink(spdlog::details::thread_pool& pool, bool linger)
        : mPool(pool)
        , mLinger(linger) {}

    void SetCallback(std::function<void(std::string_view)> callback) {
        std::lock_guard lock(mutex_);
        mCallback = std::move(callback);
    }

    // Queues a flush on `logger` and waits until the logging thread reached it.
    bool Drain(spdlog::logger& logger, std::chrono::steady_clock::duration deadline) {
        std::unique_lock lock(mFlushMutex);
        const uint64_t target = mFlushCount + 1;
        lock.unlock();
        logger.flush();
        lock.lock();
        return mFlushed.wait_for(lock, deadline, [&] { return mFlushCount >= target; });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        if (mCallback) {
            spdlog::memory_buf_t formatted;
            formatter_->format(message, formatted);
            mCallback(std::string_view(formatted.data(), formatted.size()));
        }
        if (mLinger) {
            LingerWhileIdle(mPool);
        }
    }

    void flush_() override {
        {
            std::lock_guard lock(mFlushMutex);
            ++mFlushCount;
        }
        mFlushed.notify_all();
    }

private:
    spdlog::details::thread_pool& mPool;
    const bool mLinger;
    std::function<void(std::string_view)> mCallback;  // guarded by the base's mutex_
    std::mutex mFlushMutex;  // guards mFlushCount
    std::condition_variable mFlushed;
    uint64_t mFlushCount = 0;
};

// The coloured console: lines go to stdout through its buffer, which is
// flushed once the logging thread has found no further message queued for
// kIdleLinger (and on every flush request), so a burst of lines (a request
// log line per call under load) costs one write and no wake-up per line, while
// a quiet server still shows each line within a millisecond.
class ConsoleLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ConsoleLogSink(spdlog::details::thread_pool& pool)
        : mPool(pool)
        , mColour(spdlog::details::os::in_terminal(stdout) && spdlog::details::os::is_color_terminal()) {}

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        const char* text = formatted.data();
        if (mColour && message.color_range_end > message.color_range_start) {
            std::fwrite(text, 1, message.color_range_start, stdout);
            const std::string_view colour = LevelColour(message.level);
            std::fwrite(colour.data(), 1, colour.size(), stdout);
            std::fwrite(text + message.color_range_start, 1,
                        message.color_range_end - message.color_range_start, stdout);
            std::fwrite(kReset.data(), 1, kReset.size(), stdout);
            std::fwrite(text + message.color_range_end, 1, formatted.size() - message.color_range_end, stdout);
        } else {
            std::fwrite(text, 1, formatted.size(), stdout);
        }
        // Lines that follow within the linger share one write; a queued line
        // flushes when its turn comes.
        if (LingerWhileIdle(mPool)) {
            return;
        }
        std::fflush(stdout);
    }

    void flush_() override { std::fflush(stdout); }

private:
    static constexpr std::string_view kReset = "\033[m";

    static std::string_view LevelColour(spdlog::level::level_enum level) {
        switch (level) {
        case spdlog::level::trace: return "\033[37m";
        case spdlog::level::debug: return "\033[36m";
        case spdlog::level::info: return "\033[32m";
        case spdlog::level::warn: return "\033[33m\033[1m";
        case spdlog::level::err: return "\033[31m\033[1m";
        case spdlog::level::critical: return "\033[1m\033[41m";
        default: return "";
        }
    }

    spdlog::details::thread_pool& mPool;
    const bool mColour;
};

// How long a line may wait in the log file's buffer.
constexpr auto kFileFlushInterval = std::chrono::seconds(1);

// Flushes the log file once every kFileFlushInterval, from a thread of its
// own and straight through the file sink, whose mutex orders the flush with
// the logging thread's writes. Going past the logging thread's queue, it
// wakes nothing there and takes no reference to the logging pool (see
// LingerWhileIdle); it holds the sink itself, so it may outlive the loggers.
class LogFileFlusher {
public:
    explicit LogFileFlusher(spdlog::sink_ptr file)
        : mFile(std::move(file))
        , mThread([this] { Run(); }) {}

    ~LogFileFlusher() {
        {
            std::lock_guard lock(mMutex);
            mStop = true;
        }
        mWake.notify_all();
        mThread.join();
    }

    LogFileFlusher(const LogFileFlusher&) = delete;
    LogFileFlusher& operator=(const LogFileFlusher&) = delete;

private:
    void Run() {
        Utilities::SetCurrentThreadName("Log file flush");
        std::unique_lock lock(mMutex);
        while (!mWake.wait_for(lock, kFileFlushInterval, [this] { return mStop; })) {
            lock.unlock();
            try {
                mFile->flush();
            } catch (const std::exception&) {
                // The lines stay buffered for the next flush; a failing file
                // is reported by spdlog's error handler on its next write.
            }
            lock.lock();
        }
    }

    const spdlog::sink_ptr mFile;
    std::mutex mMutex;  // guards mStop
    std::condition_variable mWake;
    bool mStop = false;
    std::thread mThread;  // last: it starts once the members above exist
};

// Written only during initialisation, which runs once before other threads log.
std::vector<spdlog::sink_ptr> gSharedSinks;
std::shared_ptr<CallbackLogSink> gCallbackSink;
spdlog::sink_ptr gPlainConsoleSink;
std::once_flag gInitializeOnce;
std::terminate_handler gPreviousTerminateHandler = nullptr;
// Set with the log file; joined by ShutdownLogger, else at process end.
std::unique_ptr<LogFileFlusher> gFileFlusher;

spdlog::logger* MainOrDefault() {
    return Loggers::main ? Loggers::main.get() : spdlog::default_logger_raw();
}

// Every "__" becomes "."; a lone "_" stays.
std::string LoggerName(std::string_view identifier) {
    std::string name;
    for (std::size_t i = 0; i < identifier.size(); ++i) {
        if (identifier.compare(i, 2, "__") == 0) {
            name += '.';
            ++i;
        } else {
            name += identifier[i];
        }
    }
    return name;
}

void FlushWithWait() {
    spdlog::default_logger_raw()->flush();
    std::this_thread::sleep_for(kFlushWait);
    for (const auto& sink : gSharedSinks) {
        sink->flush();
    }
}

void TerminateHandler() {
    spdlog::default_logger_raw()->info("flushing log due to SetUnhandledExceptionFilter");
    {
        SpdLogStream stream(Loggers::main, LogLevels::Critical);
        stream << StackTrace::Current().ToString();
    }
    FlushWithWait();
    if (gPreviousTerminateHandler != nullptr) {
        gPreviousTerminateHandler();
    }
    std::abort();
}

// The analyzer library is a shared library with its own copy of this file;
// its handles resolve to the program's, so at exit both copies destroy the
// same handles. Emptied first, they survive the second destruction.
void ReleaseCategoryHandles() {
    for (const Category& category : kCategories) {
        category.mHandle->reset();
    }
}

void InitializeOnce(const char* logFilePath, bool consoleOutput,
                    const std::vector<LoggerSetting>& settings) {
    const bool console = consoleOutput && ConsoleLoggingEnabled();

    spdlog::init_thread_pool(kQueueSize, 1, [] { Utilities::SetCurrentThreadName("Logging"); });
    auto threadPool = spdlog::thread_pool();

    gSharedSinks.clear();
    if (console) {
        gSharedSinks.push_back(std::make_shared<ConsoleLogSink>(*threadPool));
    }
    for (const auto& sink : gSharedSinks) {
        sink->set_pattern(kConsolePattern);
    }
    gCallbackSink = std::make_shared<CallbackLogSink>(*threadPool, !console);
    gSharedSinks.push_back(gCallbackSink);

    for (const Category& category : kCategories) {
        const std::string name = LoggerName(category.mIdentifier);
        auto logger = std::make_shared<spdlog::async_logger>(name, gSharedSinks.begin(), gSharedSinks.end(),
                                                             threadPool, spdlog::async_overflow_policy::block);
        *category.mHandle = logger;
        // A first attempt that threw leaves its loggers registered.
        spdlog::drop(name);
        spdlog::register_logger(logger);
        logger->set_level(spdlog::level::info);
    }
    for (LoggerHandle* handle : {&Loggers::mso, &Loggers::mso__firmware, &Loggers::mso__fpga,
                                 &Loggers::mso__scope, &Loggers::mso__sc}) {
        (*handle)->enable_backtrace(kBacktraceMessages);
    }

    if (console) {
        gPlainConsoleSink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
        gPlainConsoleSink->set_pattern("%v");
        gSharedSinks.push_back(gPlainConsoleSink);
    }

    // Making main the default takes spdlog's unnamed initial logger out of the
    // registry; it stays reachable by its empty name and through "*".
    auto initialLogger = spdlog::default_logger();
    spdlog::set_default_logger(Loggers::main);
    if (initialLogger && initialLogger != Loggers::main && !spdlog::get(initialLogger->name())) {
        spdlog::register_logger(initialLogger);
    }

    ApplyLoggerSettings(settings);
    if (auto text = Utilities::GetEnvironmentVariable("VARNEL_LOGGING")) {
        ApplyLoggerSettings(ParseLoggerSettings(*text));
    }

    // The sink lists below are read by the logging thread without a lock: let
    // it work off what the settings logged before they change.
    gCallbackSink->Drain(*Loggers::main, kDrainDeadline);

    for (LoggerHandle* handle : {&Loggers::cli, &Loggers::cli__result, &Loggers::catch2}) {
        (*handle)->sinks().clear();
        if (gPlainConsoleSink) {
            (*handle)->sinks().push_back(gPlainConsoleSink);
        }
    }
    Loggers::catch2->set_level(spdlog::level::info);

    RegisterUnhandledExceptionHandler();
    // Registered after every global of the program: runs before their destructors.
    std::atexit(&ReleaseCategoryHandles);

    if (logFilePath != nullptr) {
        auto fileSink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(logFilePath, kMaxLogFileBytes,
                                                                              kMaxRotatedFiles, false);
        spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
            logger->sinks().push_back(fileSink);
        });
        // The file is written through a buffer. A warning or worse flushes
        // every sink of its logger as soon as the logging thread has written
        // it, and the flusher thread bounds how long any other line waits.
        // Set only after the drain above, which takes any flush of the
        // callback sink for its own.
        spdlog::flush_on(spdlog::level::warn);
        gFileFlusher = std::make_unique<LogFileFlusher>(fileSink);
        SPDLOG_LOGGER_INFO(Loggers::main, "Logfile path set to: {}", logFilePath);
    }

    auto defaultLogger = spdlog::default_logger_raw();
    SPDLOG_LOGGER_CRITICAL(defaultLogger, "Global logging level is set to: {}",
                           spdlog::level::to_string_view(defaultLogger->level()));
}

} // namespace

void InitializeLogger(const char* logFilePath) { InitializeLogger(logFilePath, true, {}); }

void InitializeLogger(const char* logFilePath, bool consoleOutput) {
    InitializeLogger(logFilePath, consoleOutput, {});
}

void InitializeLogger(const char* logFilePath, bool consoleOutput, const std::vector<LoggerSetting>& settings) {
    std::call_once(gInitializeOnce, [&] { InitializeOnce(logFilePath, consoleOutput, settings); });
}

void ApplyLoggerSettings(const std::vector<LoggerSetting>& settings) {
    for (const LoggerSetting& setting : settings) {
        if (setting.category == "*") {
            spdlog::apply_all(
                [&](const std::shared_ptr<spdlog::logger>& logger) { logger->set_level(setting.level); });
        } else {
            auto logger = spdlog::get(setting.category);
            if (!logger) {
                const std::string text = fmt::format("Invalid logger category: {}", setting.category);
                SPDLOG_LOGGER_CRITICAL(MainOrDefault(), "{}", text);
                FlushLogs(true);
                throw std::runtime_error(text);
            }
            logger->set_level(setting.level);
        }
        SPDLOG_LOGGER_CRITICAL(MainOrDefault(), "Updating logger '{}' to level '{}'", setting.category,
                               spdlog::level::to_string_view(setting.level));
    }
}

std::vector<LoggerSetting> ParseLoggerSettings(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kLevelNames{"trace", "debug",    "info", "warn",
                                                                 "error", "critical", "off"};
    std::vector<LoggerSetting> settings;
    for (const std::string& field : Utilities::Split(text, ",")) {
        const std::vector<std::string> parts = Utilities::Split(field, "=");
        if (parts.size() != 2) {
            throw std::runtime_error("Malformed setting string: " + field);
        }
        std::size_t level = 0;
        while (level < kLevelNames.size() && kLevelNames[level] != parts[1]) {
            ++level;
        }
        if (level == kLevelNames.size()) {
            throw std::runtime_error("Invalid logger level: " + parts[1]);
        }
        settings.push_back(LoggerSetting{parts[0], static_cast<LogLevel>(level)});
    }
    return settings;
}

void ApplyLoggerSettingsFromEnvironment() {
    if (auto text = Utilities::GetEnvironmentVariable("VARNEL_LOGGING")) {
        ApplyLoggerSettings(ParseLoggerSettings(*text));
    }
}

bool ConsoleLoggingEnabled() {
    static const bool enabled = !Utilities::GetEnvironmentVariable("DISABLE_CONSOLE").has_value();
    return enabled;
}

void FlushLogs(bool wait) {
    spdlog::default_logger_raw()->flush();
    if (wait) {
        std::this_thread::sleep_for(kFlushWait);
    }
    for (const auto& sink : gSharedSinks) {
        sink->flush();
    }
}

void DumpMsoBacktraces() {
    for (LoggerHandle* handle : {&Loggers::mso, &Loggers::mso__firmware, &Loggers::mso__fpga,
                                 &Loggers::mso__scope, &Loggers::mso__sc}) {
        if (*handle) {
            (*handle)->dump_backtrace();
        }
    }
}

void RegisterUnhandledExceptionHandler() {
    static const bool registered = [] {
        gPreviousTerminateHandler = std::set_terminate(&TerminateHandler);
        return true;
    }();
    (void)registered;
}

void SetLogCallback(std::function<void(std::string_view line)> callback) {
    VARNEL_ASSERT(gCallbackSink != nullptr, "SetLogCallback called before InitializeLogger");
    gCallbackSink->SetCallback(std::move(callback));
}

void ShutdownLogger() {
    gFileFlusher.reset();
    // The flush requests queue behind every message; the pool works them all
    // off before its thread ends, so files hold every line afterwards.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    spdlog::shutdown();
}

std::string_view LogLevelName(LogLevel level) {
    const auto name = spdlog::level::to_string_view(level);
    return {name.data(), name.size()};
}

bool ShouldLog(const LoggerHandle& logger, LogLevel level) {
    const spdlog::logger* target = logger ? logger.get() : spdlog::default_logger_raw();
    return target->should_log(level) || target->should_backtrace();
}

void LogMessage(const LoggerHandle& logger, LogLevel level, const LogSourceLocation& location,
                std::string_view text) {
    spdlog::logger* target = logger ? logger.get() : spdlog::default_logger_raw();
    target->log(spdlog::source_loc{location.mFile, location.mLine, location.mFunction}, level,
                spdlog::string_view_t(text.data(), text.size()));
}

} // namespace Varnel
