/*
 * Writes a text report when the process gets a fatal signal, and sends stored reports over HTTP
 * from a background thread. StartCrashReporting prepares the path, the header text and an
 * alternate stack in gCrashState first and installs the handlers after that, so the handler finds
 * its data ready. The handler and the uploader meet only in the crash folder: one leaves report
 * files there, the other picks them up, so a crash is normally sent by a later run of the server.
 * A settings file in that folder holds the upload switch. StopCrashReportUploads ends the thread
 * but leaves the handlers installed.
 */
#include "automation_server/crash_reporting.h"

#include "analytics/usage_analytics_client.h"
#include "automation_version/version.h"

#include "varnel_base/file_descriptor.h"
#include "varnel_base/replace_file.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <curl/curl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

namespace Varnel::Automation {

namespace {

// SIGABRT is in the list so that abort(), and with it an uncaught exception that ends in
// std::terminate, also leaves a report.
constexpr std::array kCrashSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kAlternateStackBytes = 256 * 1024;
// Deeper stacks are cut off here: backtrace fills at most this many entries, starting from the
// innermost frame.
constexpr int kMaxFrames = 128;
// Reports that failed to upload are tried again after this long.
constexpr std::chrono::minutes kUploadRetryInterval{5};

// Written on the main thread before the handlers are installed, then only
// read (by the handler), so the handler needs no lock.
struct CrashState {
    // Ends in "crash-"; the handler adds the time, the pid and ".txt", as in
    // "crash-1700000000-4242.txt". UploadPending looks for the same beginning and ending, so the
    // two must change together.
    std::string mReportPathPrefix;
    // Finished "key: value" lines, joined ahead of time because building strings in the handler
    // could allocate.
    std::string mReportHeader;
    std::filesystem::path mSettingsPath;
    // Empty when no address was given or the given one was refused; both cases mean that uploads
    // cannot be switched on.
    std::string mUploadUrl;
    // The signal handler's stack, registered with sigaltstack for the
    // process's life.
    std::unique_ptr<char[]> mAlternateStack;
};
// Null until StartCrashReporting has got past every step that can fail, so it also serves as the
// "already started" flag.
CrashState* gCrashState = nullptr;
std::atomic<bool> gInHandler{false};

// Async-signal-safe: WriteAll allocates nothing. A failed write is not
// reported; the handler goes on with the rest of the report.
void WriteText(int fd, const char* text) { (void)WriteAll(fd, text, std::strlen(text)); }

// Decimal digits of `value` into `buffer` (at least 21 bytes); async-signal-safe.
const char* FormatUnsigned(unsigned long long value, char* buffer)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits, which with the terminator
    // gives the 21 bytes asked of the caller.
    char* end = buffer + 20;
    *end = '\0';
    // Digits are filled in from the end, lowest first: 407 stores '7', '0', '4' and returns buffer
    // + 17. The result therefore points inside the buffer, usually not at its start, and lives
    // only as long as the buffer does.
    char* cursor = end;
    // The test comes last so that zero still yields one digit, "0".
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

// Writes one report, then restores the default action and raises the signal again, so the process
// still ends as it would have without the handler. The signal is blocked while its own handler
// runs, so the raised one is delivered when this function returns. All buffers are on the stack,
// since the heap may be damaged or locked at the time of the crash.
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
        // Adds a piece only if it fits whole with room for the terminator; a piece that does not
        // fit is left out. This keeps `used` at 4095 or below, so the terminator written after the
        // last piece stays inside the array.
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
        // O_EXCL makes the open fail rather than overwrite an existing report of that name, and
        // mode 0600 limits the file to its owner. If the open fails, no report is written and the
        // signal is still raised again.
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
            (void)WriteAll(fd, gCrashState->mReportHeader.data(), gCrashState->mReportHeader.size());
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

// Replaces the whole file with one line, which must match the text that ReadUploadSetting compares
// with.
bool StoreUploadSetting(const std::filesystem::path& settingsPath, bool enabled)
{
    const auto stored = ReplaceFileAtomically(settingsPath, enabled ? "uploads=true\n" : "uploads=false\n");
    // Stored once the file is replaced, whether or not its folder was flushed.
    return stored.HasValue() || stored.Error().mStep == ReplaceFileStep::SyncFolder;
}

// Uploads are off unless a line is exactly "uploads=true": a missing or unreadable file, or a line
// with a trailing space, counts as off.
bool ReadUploadSetting(const std::filesystem::path& settingsPath)
{
    std::ifstream file(settingsPath);
    std::string line;
    while (std::getline(file, line)) {
        if (line == "uploads=true") {
            return true;
        }
    }
    return false;
}

// Claims the whole block as consumed, since libcurl fails the transfer on any other count. Without
// a write callback libcurl would print the answer to standard output.
size_t DiscardUploadResponse(char*, size_t size, size_t count, void*) { return size * count; }

// Non-zero aborts the transfer.
int AbortUploadWhenStopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // The pointer is the uploader's mStopping, handed over through CURLOPT_XFERINFODATA in Upload.
    return static_cast<const std::atomic<bool>*>(stopping)->load(std::memory_order_acquire) ? 1 : 0;
}

// Sends the pending reports of the crash folder while the stored upload
// switch is on. A report moves to the "uploaded" subfolder only after a 2xx
// answer, so each one is sent once and a failed one stays pending.
class CrashReportUploader {
public:
    CrashReportUploader(std::filesystem::path directory, std::filesystem::path settingsPath, std::string url)
        : mDirectory(std::move(directory)), mSettingsPath(std::move(settingsPath)), mUrl(std::move(url)),
          mThread([this] { Run(); })
    {
    }

    // The flag is set under the mutex so that Run cannot test it, miss the change and then sleep
    // through the notification. A running transfer sees the flag in its progress callback and
    // aborts, so the join need not wait for the full transfer timeout.
    ~CrashReportUploader()
    {
        {
            std::lock_guard lock(mMutex);
            mStopping.store(true, std::memory_order_release);
        }
        mWake.notify_all();
        mThread.join();
    }

    // The thread holds `this`, so the object must stay at one address.
    CrashReportUploader(const CrashReportUploader&) = delete;
    CrashReportUploader& operator=(const CrashReportUploader&) = delete;

    // Asks for a pass without waiting for it. A request made during a pass is kept in the flag,
    // and Run then starts another pass at once instead of sleeping.
    void Wake()
    {
        {
            std::lock_guard lock(mMutex);
            mWakeRequested = true;
        }
        mWake.notify_all();
    }

private:
    void Run()
    {
        std::unique_lock lock(mMutex);
        while (!mStopping.load(std::memory_order_acquire)) {
            // Cleared before the pass, not after it; clearing it afterwards would lose a Wake that
            // arrived while reports were being sent.
            mWakeRequested = false;
            // The pass runs unlocked, because file and network work can take long and would
            // otherwise block Wake and the destructor.
            lock.unlock();
            if (ReadUploadSetting(mSettingsPath)) {
                UploadPending();
            } else {
                VARNEL_LOG_INFO(Loggers::main, "Crash report upload pass skipped: uploads are off.");
            }
            lock.lock();
            // Ends on a Wake, on a stop, or after the retry interval; the predicate filters out
            // spurious wakeups. The first pass does not wait, as this comes at the end of the
            // loop.
            mWake.wait_for(lock, kUploadRetryInterval,
                           [this] { return mWakeRequested || mStopping.load(std::memory_order_acquire); });
        }
    }

    void UploadPending()
    {
        // Paths are collected first because MarkUploaded moves files out of the folder, which
        // should not happen while it is being iterated. A folder that cannot be opened gives an
        // empty list.
        std::vector<std::filesystem::path> reports;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(mDirectory, error)) {
            std::string name = entry.path().filename().string();
            // The name test leaves out the settings file and the log, which live in the same
            // folder, and the file test leaves out subfolders.
            if (entry.is_regular_file(error) && name.starts_with("crash-") && name.ends_with(".txt")) {
                reports.push_back(entry.path());
            }
        }
        std::size_t uploaded = 0;
        for (const std::filesystem::path& report : reports) {
            if (mStopping.load(std::memory_order_acquire)) {
                break;
            }
            if (Upload(report) && MarkUploaded(report)) {
                ++uploaded;
            }
        }
        // Pending includes reports not tried because of a stop: 5 found and 3 moved logs "3
        // uploaded, 2 pending".
        VARNEL_LOG_INFO(Loggers::main, "Crash report upload pass: {} uploaded, {} pending.", uploaded,
                        reports.size() - uploaded);
    }

    bool Upload(const std::filesystem::path& report) const
    {
        std::ifstream file(report, std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        // A file that could not be opened leaves the stream in a failed state, which is caught
        // here.
        if (!file) {
            VARNEL_LOG_WARN(Loggers::main, "Could not read crash report {}.", report.string());
            return false;
        }
        std::string body = content.str();

        CURL* curl = curl_easy_init();
        if (curl == nullptr) {
            return false;
        }
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8");
        curl_easy_setopt(curl, CURLOPT_URL, mUrl.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps this pointer and does not copy the data, so `body` must outlive
        // curl_easy_perform. Setting it also makes the request a POST.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        // With the size given, libcurl does not use strlen, so a zero byte in the report does not
        // cut it short.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
        // Keeps libcurl from using signals for its timeouts, which is needed when transfers run in
        // a multithreaded process.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // No redirects: the report goes to the configured address only.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardUploadResponse);
        // The progress callback is called only while this is 0; without it a stop could not
        // interrupt a transfer.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortUploadWhenStopping);
        // The cast is needed because this method is const and libcurl takes a plain void pointer;
        // the callback only reads the flag.
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&mStopping));
        CURLcode result = curl_easy_perform(curl);
        // Stays 0 when no HTTP answer arrived, which the range check below also rejects.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // The header list must exist until the transfer is over, so it is freed only here.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        // A transfer can succeed for libcurl and still be refused by the server: 204 passes, while
        // 302 or 500 leaves the report pending.
        if (result != CURLE_OK || status < 200 || status >= 300) {
            VARNEL_LOG_WARN(Loggers::main, "Crash report {} was not uploaded ({}, HTTP {}); it stays pending.",
                            report.filename().string(), curl_easy_strerror(result), status);
            return false;
        }
        return true;
    }

    bool MarkUploaded(const std::filesystem::path& report) const
    {
        std::filesystem::path uploadedDirectory = mDirectory / "uploaded";
        std::error_code error;
        // A folder that already exists is not an error.
        std::filesystem::create_directories(uploadedDirectory, error);
        if (!error) {
            std::filesystem::rename(report, uploadedDirectory / report.filename(), error);
        }
        if (error) {
            VARNEL_LOG_WARN(Loggers::main, "Uploaded crash report {} could not be marked as uploaded: {}",
                            report.filename().string(), error.message());
            return false;
        }
        return true;
    }

    const std::filesystem::path mDirectory;
    const std::filesystem::path mSettingsPath;
    const std::string mUrl;
    // Atomic because the progress callback and UploadPending read it without holding mMutex.
    std::atomic<bool> mStopping{false};
    std::mutex mMutex;
    std::condition_variable mWake;
    // Guarded by mMutex.
    bool mWakeRequested = false;
    // Last: starts once everything it uses is in place.
    std::thread mThread;
};

// Null when there is no upload address, when the thread could not be started, and after
// StopCrashReportUploads; users must check it.
std::unique_ptr<CrashReportUploader> gUploader;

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

// Returns true once the handlers are installed, even if uploads are unavailable. A later call
// returns true at once and ignores its options.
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

    // Owned locally until everything that can fail is done, so an early return frees it and leaves
    // gCrashState null.
    auto state = std::make_unique<CrashState>();
    state->mReportPathPrefix = (directory / "crash-").string();
    state->mSettingsPath = directory / "settings";
    state->mUploadUrl = options.uploadUrl;
    if (!state->mUploadUrl.empty() && !IsAllowedAnalyticsEndpoint(state->mUploadUrl)) {
        VARNEL_LOG_WARN(Loggers::main,
                        "Crash upload address {} refused: it must be https, or http on a loopback address.",
                        state->mUploadUrl);
        state->mUploadUrl.clear();
    }
    // The map is sorted by key, so the header lines come in the order commitId, format,
    // productionBuild, version.
    for (const auto& [key, value] : GetCrashAnnotations()) {
        state->mReportHeader += key + ": " + value + "\n";
    }
    for (const std::string& attachment : options.attachments) {
        state->mReportHeader += "attachment: " + attachment + "\n";
    }

    // A wish for uploads without a usable address is stored as off.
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

    state->mAlternateStack = std::make_unique<char[]>(kAlternateStackBytes);
    // A handler cannot run on a stack that has overflowed, so it gets its own. sigaltstack
    // registers it for the calling thread.
    stack_t alternateStack{};
    alternateStack.ss_sp = state->mAlternateStack.get();
    alternateStack.ss_size = kAlternateStackBytes;
    if (::sigaltstack(&alternateStack, nullptr) != 0) {
        VARNEL_LOG_WARN(Loggers::main, "Crash reporting disabled: the crash handler could not be started.");
        return false;
    }
    // Must precede the sigaction calls, since the handler reads it. Ownership is given up for
    // good: the handler may need the state at any later moment, so it is never freed.
    gCrashState = state.release();
    struct sigaction action{};
    action.sa_sigaction = HandleCrashSignal;
    // SA_SIGINFO selects the three-argument handler form, and SA_ONSTACK makes it run on the
    // alternate stack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kCrashSignals) {
        ::sigaction(signal, &action, nullptr);
    }
    VARNEL_LOG_INFO(Loggers::main, "Crash reporting started. Reports in {}. Upload: {}.", directory.string(),
                    uploads);
    // Started even while uploads are off, so that SetCrashUploadsEnabled can switch them on later
    // without a restart.
    if (!gCrashState->mUploadUrl.empty()) {
        try {
            gUploader = std::make_unique<CrashReportUploader>(directory, gCrashState->mSettingsPath,
                                                              gCrashState->mUploadUrl);
        } catch (const std::system_error& threadError) {
            VARNEL_LOG_WARN(Loggers::main, "Crash report uploads unavailable: {}", threadError.what());
        }
    }
    return true;
}

// Blocks until the upload thread has ended; unsent reports stay in the folder. Calling it again,
// or without an uploader, does nothing.
void StopCrashReportUploads() { gUploader.reset(); }

// Needs a successful StartCrashReporting. The setting is stored before the uploader is woken,
// because Run reads it from the file. Switching off needs no wake: it takes effect at the next
// pass.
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
    if (enabled && gUploader) {
        gUploader->Wake();
    }
    return true;
}

} // namespace Varnel::Automation
