#include "automation_server/crash_reporting.h"

#include "automation_server/version.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>

namespace Varnel::Automation {

namespace {

constexpr std::array kCrashSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kAlternateStackBytes = 256 * 1024;
constexpr int kMaxFrames = 128;

// Written on the main thread before the handlers are installed, then only
// read (by the handler), so the handler needs no lock.
struct CrashState {
    std::string mReportPathPrefix;
    std::string mReportHeader;
    std::filesystem::path mSettingsPath;
    std::string mUploadUrl;
};
CrashState* gCrashState = nullptr;
std::atomic<bool> gInHandler{false};

void WriteAll(int fd, const char* text, std::size_t size)
{
    while (size > 0) {
        ssize_t written = ::write(fd, text, size);
        if (written <= 0) {
            return;
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

void WriteText(int fd, const char* text) { WriteAll(fd, text, std::strlen(text)); }

// Decimal digits of `value` into `buffer` (at least 21 bytes); async-signal-safe.
const char* FormatUnsigned(unsigned long long value, char* buffer)
{
    char* end = buffer + 20;
    *end = '\0';
    char* cursor = end;
    do {
        *--cursor = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return cursor;
}

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

void HandleCrashSignal(int signal, siginfo_t*, void*)
{
    // A crash inside the handler goes straight to the default action.
    if (!gInHandler.exchange(true) && gCrashState != nullptr) {
        char timeDigits[21];
        char pidDigits[21];
        char path[4096];
        const char* timeText = FormatUnsigned(static_cast<unsigned long long>(::time(nullptr)), timeDigits);
        const char* pidText = FormatUnsigned(static_cast<unsigned long long>(::getpid()), pidDigits);
        const std::string& prefix = gCrashState->mReportPathPrefix;
        std::size_t used = 0;
        auto append = [&](const char* text) {
            std::size_t length = std::strlen(text);
            if (used + length < sizeof(path)) {
                std::memcpy(path + used, text, length);
                used += length;
            }
        };
        append(prefix.c_str());
        append(timeText);
        append("-");
        append(pidText);
        append(".txt");
        path[used] = '\0';
        int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char signalDigits[21];
            WriteText(fd, "signal: ");
            WriteText(fd, FormatUnsigned(static_cast<unsigned long long>(signal), signalDigits));
            WriteText(fd, " (");
            WriteText(fd, SignalName(signal));
            WriteText(fd, ")\npid: ");
            WriteText(fd, pidText);
            WriteText(fd, "\n");
            WriteAll(fd, gCrashState->mReportHeader.data(), gCrashState->mReportHeader.size());
            WriteText(fd, "stack trace:\n");
            void* frames[kMaxFrames];
            int count = ::backtrace(frames, kMaxFrames);
            ::backtrace_symbols_fd(frames, count, fd);
            ::fsync(fd);
            ::close(fd);
            WriteText(STDERR_FILENO, "The server crashed; a crash report was written to ");
            WriteText(STDERR_FILENO, path);
            WriteText(STDERR_FILENO, "\n");
        }
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

bool StoreUploadSetting(const std::filesystem::path& settingsPath, bool enabled)
{
    std::filesystem::path temporary = settingsPath;
    temporary += ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << "uploads=" << (enabled ? "true" : "false") << "\n";
        file.flush();
        if (!file) {
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, settingsPath, error);
    return !error;
}

} // namespace

std::filesystem::path GetAppDataDirectory() { return Utilities::GetAppDataPath("KavroAutomation"); }

std::filesystem::path GetCrashDatabasePath() { return GetAppDataDirectory() / "crashes"; }

std::string GetLogFilePath() { return (GetCrashDatabasePath() / "kavro_automation_server.log").string(); }

std::string GetCrashUploadUrl() { return Utilities::GetEnvironmentVariable("VARNEL_CRASH_UPLOAD_URL").value_or(""); }

std::map<std::string, std::string> GetCrashAnnotations()
{
    return {{"format", "minidump"},
            {"version", std::string(GetApplicationVersion())},
            {"commitId", std::string(GetCommitId())},
            {"productionBuild", IsProductionBuild() ? "true" : "false"}};
}

bool StartCrashReporting(const CrashReportingOptions& options)
{
    if (gCrashState != nullptr) {
        return true;
    }
    std::filesystem::path directory = GetCrashDatabasePath();
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        VARNEL_LOG_WARN(Loggers::main, "Crash reporting disabled: could not create {}: {}", directory.string(),
                        error.message());
        return false;
    }

    auto state = std::make_unique<CrashState>();
    state->mReportPathPrefix = (directory / "crash-").string();
    state->mSettingsPath = directory / "settings";
    state->mUploadUrl = options.uploadUrl;
    for (const auto& [key, value] : GetCrashAnnotations()) {
        state->mReportHeader += key + ": " + value + "\n";
    }
    for (const std::string& attachment : options.attachments) {
        state->mReportHeader += "attachment: " + attachment + "\n";
    }

    bool uploads = options.uploadEnabled && !state->mUploadUrl.empty();
    if (options.uploadEnabled && !uploads) {
        VARNEL_LOG_WARN(Loggers::main, "Crash report uploads stay off: no upload address is configured.");
    }
    // The result is not looked at: a failed store leaves the previous setting.
    (void)StoreUploadSetting(state->mSettingsPath, uploads);

    // backtrace loads its unwinder on first use, which must not happen
    // inside the handler.
    void* frames[1];
    (void)::backtrace(frames, 1);

    stack_t alternateStack{};
    alternateStack.ss_sp = new char[kAlternateStackBytes];
    alternateStack.ss_size = kAlternateStackBytes;
    if (::sigaltstack(&alternateStack, nullptr) != 0) {
        delete[] static_cast<char*>(alternateStack.ss_sp);
        VARNEL_LOG_WARN(Loggers::main, "Crash reporting disabled: the crash handler could not be started.");
        return false;
    }
    gCrashState = state.release();
    struct sigaction action{};
    action.sa_sigaction = HandleCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kCrashSignals) {
        ::sigaction(signal, &action, nullptr);
    }
    VARNEL_LOG_INFO(Loggers::main, "Crash reporting started. Reports in {}. Upload: {}.", directory.string(),
                    uploads);
    return true;
}

bool SetCrashUploadsEnabled(bool enabled)
{
    if (gCrashState == nullptr) {
        return false;
    }
    if (enabled && gCrashState->mUploadUrl.empty()) {
        VARNEL_LOG_WARN(Loggers::main, "Crash report uploads cannot be switched on: no upload address is configured.");
        return false;
    }
    if (!StoreUploadSetting(gCrashState->mSettingsPath, enabled)) {
        VARNEL_LOG_WARN(Loggers::main, "Could not change the crash report upload setting.");
        return false;
    }
    VARNEL_LOG_INFO(Loggers::main, "Crash report uploads {}.", enabled ? "enabled" : "disabled");
    return true;
}

} // namespace Varnel::Automation
