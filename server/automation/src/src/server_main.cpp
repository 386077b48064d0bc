/*
 * Turns the command line into server options and runs one AutomationServer until a stop signal
 * arrives. The order matters: parsing comes first so that help or a bad argument ends the program
 * before any file is touched, then the logger, then crash reporting, which attaches the log file,
 * and only then the server. The signal handler and the main thread share one atomic flag, which
 * the main thread polls. A std::exception while the server is built, started or run leads to exit
 * code 1.
 */
#include "server_main.h"

#include "automation_server/automation_server.h"
#include "automation_server/crash_reporting.h"
#include "automation_version/version.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>

namespace {

std::atomic<bool> gStopRequested{false};

// Does nothing but set the flag, since very little may be called inside a signal handler; the main
// loop does the actual shutdown.
void HandleStopSignal(int)
{
    gStopRequested.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool IsLoopbackHost(const std::string& host)
{
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]" ||
           host.starts_with("127.");
}

// Sends the program the signal of an invalid memory access rather than
// making one, which would be undefined behaviour (and is stopped before the
// access in sanitizer builds).
[[noreturn]] void CrashOnRequest()
{
    std::raise(SIGSEGV);
    // Reached if a handler for the signal returns; the function is declared noreturn and must not
    // fall through.
    std::abort();
}

} // namespace

namespace Varnel::Automation {

int RunAutomationServer(int argc, char** argv, const BeforeListening& beforeListening)
{

    AutomationServer::Options options;
    CrashReportingOptions crashOptions;
    bool automation = false;
    bool disableUsbScanning = false;
    bool crashOnStart = false;

    CLI::App app("Varnel Kavro 2 automation-compatible headless server");
    app.set_help_flag("-h,--help", "Print this help message and exit");
    app.set_version_flag("--version", std::string(GetApplicationVersion()),
                         "Display program version information and exit");
    app.add_flag("--automation", automation, "Accepted for compatibility with kavro2-automation launch.");
    // The help shows the defaults (the options' values before parsing).
    app.add_option("--automationPort,--port,-p", options.mPort,
                   "Automation server port. 0 picks a free port, which the listening line names.")
        ->type_name("UINT")
        ->expected(1)
        ->capture_default_str();
    app.add_option("--automationHost,--host", options.mHost, "Automation server host.")
        ->type_name("TEXT")
        ->expected(1)
        ->capture_default_str();
    app.add_option("--analyzer-path", options.mAnalyzerPaths,
                   "Directory containing analyzer plugins. Defaults to the Analyzers directory next to this "
                   "executable.")
        ->type_name("TEXT");
    app.add_flag("--allow-uncalibrated-devices", options.mAllowUncalibratedDevices,
                 "Allow supported Kavro devices to become ready without calibration.");
    app.add_flag("--disable-usb-scanning,--no-usb-scan", disableUsbScanning,
                 "Disable real USB device scanning; simulation devices remain available.");
    app.add_flag("--report-analytics", options.mReportAnalytics,
                 "Send anonymous usage analytics to Varnel. Off by default; a client can also change this with "
                 "SetReporting.");
    app.add_flag("--report-crashes", crashOptions.uploadEnabled,
                 "Send crash reports to Varnel. Off by default; crashes are recorded locally either way.");
    app.add_option_group("")->add_flag("--crash-on-start", crashOnStart,
                                       "Crash immediately, to check that crash reporting works.");
    app.footer("The log file, crash reports and calibration cache are kept in KavroAutomation below the\n"
               "per-user data folder: $APPDATA when set, else $XDG_DATA_HOME, else $HOME/.local/share.");

    try {
        // CLI11 also reports --help and --version by throwing a ParseError; app.exit prints the
        // matching text and gives 0 for those, non-zero for real errors.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error, std::cout, std::cerr);
    }

    std::string logFilePath = GetLogFilePath();
    std::error_code ignored;
    // A failure to create the folder is not fatal in itself; the program gives up only if
    // InitializeLogger throws.
    std::filesystem::create_directories(std::filesystem::path(logFilePath).parent_path(), ignored);
    try {
        InitializeLogger(logFilePath.c_str(), true);
    } catch (const std::exception& error) {
        fmt::print(stderr, "Error: {}\n", error.what());
        return 1;
    }

    crashOptions.uploadUrl = GetCrashUploadUrl();
    crashOptions.attachments.push_back(logFilePath);
    (void)StartCrashReporting(crashOptions);

    // Comes after StartCrashReporting, so that the requested crash tests the reporting just set
    // up.
    if (crashOnStart) {
        VARNEL_LOG_CRITICAL(Loggers::main, "Crashing on request.");
        // The logging thread writes the line; the crash handler runs in a
        // signal and cannot flush, so give the thread its time now.
        FlushLogs(true);
        CrashOnRequest();
    }

    // The default applies only when no path was given. For an executable in /opt/kavro/bin it is
    // /opt/kavro/bin/Analyzers; if that is not a directory, the list stays empty and the server
    // still starts. The error_code overload keeps a failed lookup from throwing outside the try
    // block below.
    if (options.mAnalyzerPaths.empty()) {
        std::filesystem::path analyzers =
            std::filesystem::path(Utilities::GetRunningProcessPath()).parent_path() / "Analyzers";
        if (std::filesystem::is_directory(analyzers, ignored)) {
            options.mAnalyzerPaths.push_back(analyzers);
        }
    }
    options.mUsbScanning = !disableUsbScanning;

    if (!IsLoopbackHost(options.mHost)) {
        VARNEL_LOG_WARN(Loggers::main,
                        "Listening on {}, which is not a loopback address: the automation API has no "
                        "authentication, so any peer that can reach the port can drive this server.",
                        options.mHost);
    }

    try {
        // A copy is moved into the server, because options.mHost is still needed for the listening
        // line.
        AutomationServer::Options serverOptions = options;
        AutomationServer server(std::move(serverOptions));
        // The parameter defaults to an empty function, and calling that would throw
        // std::bad_function_call.
        if (beforeListening) {
            beforeListening(server);
        }
        server.Start();
        // Handlers go in before the listening line: a script that signals as
        // soon as it reads the line must get an orderly shutdown.
        std::signal(SIGINT, HandleStopSignal);
        std::signal(SIGTERM, HandleStopSignal);
        // Asks the server for the port, since a requested port of 0 is replaced by a free one.
        fmt::print("Automation server listening on {}:{}\n", options.mHost, static_cast<uint16_t>(server.Port()));
        // Output to a pipe is normally buffered in blocks, so without the flush a waiting script
        // might not see the line.
        std::fflush(stdout);
        // Polling means that a stop request is noticed up to about 100 ms late.
        while (!gStopRequested.load(std::memory_order_seq_cst)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }

        fmt::print("Shutting down.\n");
        std::fflush(stdout);
        server.Shutdown();
    } catch (const std::exception& error) {
        fmt::print(stderr, "Error: {}\n", error.what());
        StopCrashReportUploads();
        FlushLogs(false);
        return 1;
    }
    // Logs are flushed last, as on the error path above, so that lines written while uploads stop
    // are included.
    StopCrashReportUploads();
    FlushLogs(false);
    return 0;
}

} // namespace Varnel::Automation
