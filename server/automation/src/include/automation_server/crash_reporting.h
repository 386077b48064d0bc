#pragma once

// Local crash reporting: signal handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) on an alternate stack write a report with the signal, the stack
// trace and the annotations into the crash folder, then let the process die
// of the signal. Started once on the main thread before any other thread.
//
// Reports are always recorded locally. With an upload address
// (VARNEL_CRASH_UPLOAD_URL: https, or http on a loopback address) a background
// thread uploads pending reports while the upload switch, kept in the crash
// folder's "settings" file, is on; an uploaded report moves to the
// "uploaded" subfolder.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace Varnel::Automation {

struct CrashReportingOptions {
    bool uploadEnabled = false;
    // Where reports may be uploaded; empty when none is configured.
    std::string uploadUrl;
    // Files named in every report (main passes the log file).
    std::vector<std::string> attachments;
};

// The per-user application data folder: GetAppDataPath("KavroAutomation").
[[nodiscard]] std::filesystem::path GetAppDataDirectory();
// The app-data folder / "crashes".
[[nodiscard]] std::filesystem::path GetCrashDatabasePath();
// The crash folder / "kavro_automation_server.log".
[[nodiscard]] std::string GetLogFilePath();
// VARNEL_CRASH_UPLOAD_URL when set; nothing is built in.
[[nodiscard]] std::string GetCrashUploadUrl();
// "format", "version", "commitId", "productionBuild".
[[nodiscard]] std::map<std::string, std::string> GetCrashAnnotations();

// Creates the crash folder, stores the upload switch and installs the
// handlers. False, logged, when the folder cannot be created or the handlers
// cannot be installed. Main thread, before other threads start.
bool StartCrashReporting(const CrashReportingOptions& options);
// Stops the upload thread; an upload in progress is abandoned and its report
// stays pending. Call before the process exits.
void StopCrashReportUploads();
// False when crash reporting has not started, when uploads are switched on
// without an upload address, or when the setting cannot be stored.
bool SetCrashUploadsEnabled(bool enabled);

} // namespace Varnel::Automation
