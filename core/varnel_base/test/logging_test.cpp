/*
 * Checks the logger's set-up, levels, formats, file rolling, flushing and shutdown from the
 * outside. Most tests hand a body to a child process, which redirects its output or attaches a
 * collector, logs, shuts logging down and leaves files for the parent to compare. The order inside
 * a body matters: output has to be redirected before the lines to be seen are logged, and logging
 * must be finished before the results are complete. The settings parser and the level names need
 * no logger and are tested in the parent itself.
 */
#include "varnel_base/spd_log_stream.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include "death_test_style.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <spdlog/async.h>
#include <spdlog/spdlog.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

// Logging is set up once per process, so every test that initialises it does
// so in a child process (a death test that re-executes this binary). The child
// writes what it saw into files of a folder the parent made; the parent checks
// them.

namespace Varnel {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The environment is inherited when the binary is executed again, while the parent's variables are
// not, so the folder's path travels this way.
constexpr const char* kDirVariable = "VARNEL_LOGGING_TEST_DIR";

// A file that cannot be opened reads as empty text, so tests that care about the difference ask
// the file system whether it exists.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A closing line feed adds no empty line: "a\nb\n" and "a\nb" both give two entries.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Child side: sends standard output to a file, to see the console sinks.
void RedirectStdout(const std::filesystem::path& path) {
    // Text still buffered by stdio belongs to the old output and must leave before the descriptor
    // underneath is exchanged, or it would end up in the file.
    std::fflush(stdout);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

// Child side: works off the queue, stops the logging thread and flushes
// standard output, so every line is where the parent looks for it.
void FinishLogging() {
    // Logging is stopped first because its thread may still be writing to standard output. A flush
    // before that could miss the last lines, and the child ends with _Exit, which flushes nothing.
    ShutdownLogger();
    std::fflush(stdout);
}

// Child side: the level of every registered logger, one "name=level" a line.
std::string RegisteredLevels() {
    // The unnamed logger has an empty key and so becomes a line such as "=info", which ParseLevels
    // can read back.
    std::map<std::string, std::string> levels;
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
        levels[logger->name()] = std::string(LogLevelName(logger->level()));
    });
    std::string text;
    for (const auto& [name, level] : levels) {
        text += name + "=" + level + "\n";
    }
    return text;
}

std::map<std::string, std::string> ParseLevels(const std::string& text) {
    std::map<std::string, std::string> levels;
    for (const std::string& line : Lines(text)) {
        // Splits at the last equals sign. For "=info" that is position 0, which gives the empty
        // name and the level "info".
        const auto at = line.rfind('=');
        levels[line.substr(0, at)] = line.substr(at + 1);
    }
    return levels;
}

// Collects the lines the callback sink hands over.
class LineCollector {
public:
    // The callback keeps a pointer to this collector, so a body has to shut logging down before
    // the collector goes out of scope. It runs on the logging thread while the body may be calling
    // Text, which is why both take the mutex.
    void Attach() {
        SetLogCallback([this](std::string_view line) {
            std::lock_guard lock(mMutex);
            mText.append(line);
        });
    }
    std::string Text() {
        std::lock_guard lock(mMutex);
        return mText;
    }

private:
    std::mutex mMutex;  // guards mText
    std::string mText;
};

// The unnamed logger of spdlog is missing from this list and is checked separately where it
// matters.
const std::vector<std::string> kAllLoggerNames = {
    "main", "device", "graph", "analyzer", "node", "store", "usb", "libusb", "python", "digital_trigger",
    "mso", "mso.firmware", "mso.fpga", "mso.scope", "mso.sc", "mso.cmd", "rendering", "rendering.manager",
    "rendering.frame", "rendering.actions", "monitor", "analytics", "automation", "test", "cli", "cli.result",
    "catch2"};

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In the threadsafe style the child starts the binary afresh and runs the test from its
        // beginning up to the death test that it was started for. This has to be chosen before the
        // first EXPECT_EXIT.
        UseThreadsafeDeathTests();
        // The child re-runs this set-up and must find the parent's folder.
        if (auto dir = Utilities::GetEnvironmentVariable(kDirVariable)) {
            mDir = *dir;
        } else {
            // Reached in the parent only. The child leaves mTemp empty, so it never owns the
            // folder whose files the parent still has to read.
            mTemp.emplace();
            mDirEnv.emplace(kDirVariable, mTemp->Path().string());
            mDir = mTemp->Path();
        }
    }

    std::filesystem::path File(const std::string& name) const { return mDir / name; }

    // Runs `body` in a child process with the given logging environment.
    template <typename Body>
    void RunInChild(const std::optional<std::string>& varnelLogging, const std::optional<std::string>& disableConsole,
                    Body body) {
        // What the body changes in memory is lost with the child, so results have to go through
        // files. The exit code tells the parent how the child ended: 0 when the body returned, 3
        // when it threw, and a body may choose another code of its own. The empty pattern accepts
        // any text on standard error.
        EXPECT_EXIT(
            {
                try {
                    // Both variables are cleared first, so the environment the tests were started
                    // in cannot change the outcome. This has to happen before the body initialises
                    // logging. An absent argument leaves a variable unset, which is not the same
                    // as setting it to an empty string.
                    Utilities::UnsetEnvironmentVariable("VARNEL_LOGGING");
                    Utilities::UnsetEnvironmentVariable("DISABLE_CONSOLE");
                    if (varnelLogging) {
                        Utilities::SetEnvironmentVariable("VARNEL_LOGGING", *varnelLogging);
                    }
                    if (disableConsole) {
                        Utilities::SetEnvironmentVariable("DISABLE_CONSOLE", *disableConsole);
                    }
                    body();
                } catch (const std::exception& error) {
                    // An exception must not leave the death test statement. Its text goes to
                    // standard error and the code 3 makes the parent's expectation fail.
                    std::fprintf(stderr, "child threw: %s\n", error.what());
                    std::_Exit(3);
                }
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }

    std::optional<Testing::TempDir> mTemp;
    std::optional<Testing::ScopedEnv> mDirEnv;
    std::filesystem::path mDir;
};

TEST_F(LoggingTest, ConsoleAndFileLinesFollowTheirFormatsAndLevels) {
    RunInChild("main=debug,device=trace", std::nullopt, [&] {
        RedirectStdout(File("stdout.txt"));
        InitializeLogger(File("server.log").c_str());
        VARNEL_LOG_DEBUG(Loggers::main, "debug line {}", 1);
        VARNEL_LOG_DEBUG(Loggers::graph, "hidden below info");
        VARNEL_LOG_TRACE(Loggers::device, "trace line");
        // Two underscores in the identifier stand for the dot in the logger's name, here
        // "mso.fpga", whereas the single one in digital_trigger stays. The format turns 16 into
        // 0x10.
        VARNEL_LOG_WARN(Loggers::mso__fpga, "register {:#x}", 16);
        VARNEL_LOG_INFO(Loggers::cli, "plain text");
        VARNEL_LOG_INFO(Loggers::digital_trigger, "underscore kept");
        FinishLogging();
    });

    const std::string console = ReadFile(File("stdout.txt"));
    const std::string file = ReadFile(File("server.log"));
    const std::string prefix = "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}\\] ";
    const std::string tid = "\\[tid +[0-9]+\\] ";
    // The four groups capture the level letter, the logger, the source file and the message. The
    // line number is matched but not captured, so moving code about does not break the
    // expectations. A line "[...] [W] [tid 7] [mso.fpga] [logging_test.cpp:50] register 0x10"
    // becomes "W|mso.fpga|logging_test.cpp|register 0x10".
    const std::regex consoleLine(prefix + "\\[([TDIWEC])\\] " + tid + "\\[([a-z_.0-9]+)\\] \\[([a-z_]+\\.cpp):[0-9]+\\] (.*)$");

    std::vector<std::string> formatted;
    for (const std::string& line : Lines(console)) {
        std::smatch match;
        if (std::regex_match(line, match, consoleLine)) {
            formatted.push_back(match[1].str() + "|" + match[2].str() + "|" + match[3].str() + "|" + match[4].str());
        } else {
            // Whatever lacks the full prefix is kept under its own mark. The cli logger prints the
            // bare message on the console, so its line arrives here, and a broken format would
            // show up in the same way.
            formatted.push_back("plain|" + line);
        }
    }
    // The whole console output is listed in order, so an extra line fails the test as well. The
    // graph message is absent because that logger was not raised above its info default. The lines
    // about updated levels carry the critical letter.
    EXPECT_THAT(formatted, ::testing::ElementsAre(
                               "C|main|varnel_log.cpp|Updating logger 'main' to level 'debug'",
                               "C|main|varnel_log.cpp|Updating logger 'device' to level 'trace'",
                               "I|main|varnel_log.cpp|Logfile path set to: " + File("server.log").string(),
                               "C|main|varnel_log.cpp|Global logging level is set to: debug",
                               "D|main|logging_test.cpp|debug line 1",
                               "T|device|logging_test.cpp|trace line",
                               "W|mso.fpga|logging_test.cpp|register 0x10",
                               "plain|plain text",
                               "I|digital_trigger|logging_test.cpp|underscore kept"));

    // The file keeps spdlog's own full format, for every logger.
    const std::string fileLine = "\\[[0-9-]+ [0-9:.]+\\] ";
    EXPECT_THAT(file, ContainsRegex(fileLine + "\\[main\\] \\[info\\] \\[varnel_log.cpp:[0-9]+\\] Logfile path set to: "));
    EXPECT_THAT(file, ContainsRegex(fileLine + "\\[main\\] \\[debug\\] \\[logging_test.cpp:[0-9]+\\] debug line 1"));
    EXPECT_THAT(file, ContainsRegex(fileLine + "\\[mso.fpga\\] \\[warning\\] \\[logging_test.cpp:[0-9]+\\] register 0x10"));
    EXPECT_THAT(file, ContainsRegex(fileLine + "\\[cli\\] \\[info\\] \\[logging_test.cpp:[0-9]+\\] plain text"));
    EXPECT_THAT(file, HasSubstr("Global logging level is set to: debug"));
    EXPECT_THAT(file, Not(HasSubstr("hidden below info")));
}

TEST_F(LoggingTest, DisabledConsoleWritesOnlyTheFile) {
    // The value "0" switches the console off just as "1" does in the tests below.
    RunInChild(std::nullopt, "0", [&] {
        RedirectStdout(File("stdout.txt"));
        InitializeLogger(File("server.log").c_str(), true);
        VARNEL_LOG_INFO(Loggers::main, "to the file");
        VARNEL_LOG_INFO(Loggers::cli__result, "result text");
        FinishLogging();
    });
    EXPECT_THAT(ReadFile(File("stdout.txt")), IsEmpty());
    const std::string file = ReadFile(File("server.log"));
    EXPECT_THAT(file, HasSubstr("to the file"));
    EXPECT_THAT(file, ContainsRegex("\\[cli.result\\] \\[info\\] .*result text"));
    EXPECT_THAT(file, HasSubstr("Global logging level is set to: info"));
}

TEST_F(LoggingTest, LaterInitialisationIsIgnoredAndNullPathMeansNoFile) {
    RunInChild(std::nullopt, std::nullopt, [&] {
        RedirectStdout(File("stdout.txt"));
        InitializeLogger(nullptr, true);
        // Asks for a file and for main at error. If either took effect, server.log would exist or
        // the info line below would be missing from the console.
        InitializeLogger(File("server.log").c_str(), true, {{"main", LogLevels::Error}});
        FlushLogs(false);
        VARNEL_LOG_INFO(Loggers::main, "still at info");
        FinishLogging();
    });
    EXPECT_FALSE(std::filesystem::exists(File("server.log")));
    const std::string console = ReadFile(File("stdout.txt"));
    EXPECT_THAT(console, Not(HasSubstr("Logfile path set to")));
    EXPECT_EQ(CountOf(console, "Global logging level is set to: info"), 1u);
    EXPECT_THAT(console, HasSubstr("still at info"));
}

TEST_F(LoggingTest, SettingsSetLevelsInOrderAndEnvironmentWins) {
    struct Case {
        const char* mName;
        std::vector<LoggerSetting> mCallerSettings;
        std::optional<std::string> mEnvironment;
        // The empty key is the unnamed logger. Every case must list it, because the check at the
        // end of the loop looks it up without a fallback.
        std::map<std::string, std::string> mExpected;  // loggers not named: mDefault
        std::string mDefault;
        std::vector<std::string> mUpdates;
    };
    // Settings are applied one after another and a later one overwrites an earlier one, with the
    // star reaching all loggers but catch2. In the case with caller settings, device first becomes
    // error and usb debug, then the variable sets device to trace. The result is device=trace and
    // usb=debug, with everything else at info.
    const Case cases[] = {
        {"star sets every logger but catch2 stays at info", {}, "*=warn",
         {{"catch2", "info"}, {"", "warning"}}, "warning", {"'*' to level 'warning'"}},
        {"later main wins over star", {}, "*=error,main=debug",
         {{"main", "debug"}, {"catch2", "info"}, {"", "error"}}, "error", {"'*' to level 'error'", "'main' to level 'debug'"}},
        {"later star wins over main", {}, "main=debug,*=error",
         {{"catch2", "info"}, {"", "error"}}, "error", {"'main' to level 'debug'", "'*' to level 'error'"}},
        {"dotted names and trailing comma", {}, "mso.fpga=debug,rendering.actions=off,",
         {{"mso.fpga", "debug"}, {"rendering.actions", "off"}, {"", "info"}}, "info", {"'mso.fpga' to level 'debug'"}},
        {"empty category names the unnamed logger", {}, "=debug", {{"", "debug"}}, "info", {"'' to level 'debug'"}},
        {"environment overrides the caller", {{"device", LogLevels::Error}, {"usb", LogLevels::Debug}}, "device=trace",
         {{"device", "trace"}, {"usb", "debug"}, {"", "info"}}, "info",
         {"'device' to level 'error'", "'usb' to level 'debug'", "'device' to level 'trace'"}},
        {"empty variable applies nothing", {}, "", {{"", "info"}}, "info", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // The child re-runs the test and so builds the case table again, which is why the body can
        // use the case by reference. On the way to a later case it skips the bodies of the earlier
        // ones.
        RunInChild(c.mEnvironment, "1", [&] {
            RedirectStdout(File("stdout.txt"));
            InitializeLogger(nullptr, true, c.mCallerSettings);
            LineCollector lines;
            lines.Attach();
            // The levels are recorded while the loggers are still registered, ahead of the
            // shutdown.
            WriteFile(File("levels.txt"), RegisteredLevels());
            FinishLogging();
        });
        const auto levels = ParseLevels(ReadFile(File("levels.txt")));
        for (const std::string& name : kAllLoggerNames) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(levels.count(name));
            const auto expected = c.mExpected.find(name);
            // A logger that the case does not name must have the default level, so a setting that
            // reaches too many loggers is noticed.
            EXPECT_EQ(levels.at(name), expected != c.mExpected.end() ? expected->second : c.mDefault);
        }
        ASSERT_TRUE(levels.count(""));  // spdlog's unnamed initial logger stays registered
        EXPECT_EQ(levels.at(""), c.mExpected.at(""));
    }
}

// The update messages are logged in order on main, which has no console here:
// check them through the console of a second run.
TEST_F(LoggingTest, UpdateMessagesAreLoggedOncePerSettingInOrder) {
    // The last setting raises every logger named here to warning, and all three update messages
    // must still come out on the console.
    RunInChild("main=debug,device=trace,*=warn", std::nullopt, [&] {
        RedirectStdout(File("stdout.txt"));
        InitializeLogger(nullptr, true);
        FinishLogging();
    });
    const std::string console = ReadFile(File("stdout.txt"));
    const auto first = console.find("Updating logger 'main' to level 'debug'");
    const auto second = console.find("Updating logger 'device' to level 'trace'");
    const auto third = console.find("Updating logger '*' to level 'warning'");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(third, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // The positions above prove the order but say nothing about repeats, since find stops at the
    // first match. The count rules out a message logged twice.
    EXPECT_EQ(CountOf(console, "Updating logger"), 3u);
}

TEST_F(LoggingTest, BadEnvironmentSettingsFailInitialisation) {
    struct Case {
        const char* mName;
        std::string mEnvironment;
        std::string mError;
        bool mLogged;  // the error is also logged on main's console
    };
    // The faults are of two kinds. A pair that is well formed but names no known logger is thrown
    // and also logged, while a pair that cannot be parsed is only thrown. Names are taken
    // literally: neither the identifier spelling nor a leading blank is accepted.
    const Case cases[] = {
        {"identifier instead of dotted name", "mso__fpga=debug", "Invalid logger category: mso__fpga", true},
        {"leading blank", " main=debug", "Invalid logger category:  main", true},
        {"missing level", "main=", "Malformed setting string: main=", false},
        {"unknown level", "main=warning", "Invalid logger level: warning", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        RunInChild(c.mEnvironment, std::nullopt, [&] {
            RedirectStdout(File("stdout.txt"));
            // This text survives when nothing is thrown, so the comparison in the parent then
            // fails with a telling value.
            std::string error = "no exception";
            try {
                InitializeLogger(File("server.log").c_str(), true);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            WriteFile(File("error.txt"), error);
            // Needed after a failed initialisation too, so that an error logged on main has
            // reached the file before the parent looks.
            FinishLogging();
        });
        EXPECT_EQ(ReadFile(File("error.txt")), c.mError);
        const std::string console = ReadFile(File("stdout.txt"));
        // Comparing two booleans checks both directions: the message must appear when it should be
        // logged and must be absent otherwise.
        EXPECT_EQ(console.find(c.mError) != std::string::npos, c.mLogged) << console;
        // The file name was passed in, yet a refused setting must leave no log file behind.
        EXPECT_FALSE(std::filesystem::exists(File("server.log")));
    }
}

TEST(LoggerSettingsParseTest, ParsesPairsAndRefusesMalformedFields) {
    // Five commas' worth of edge cases in one text: "=off" has an empty category but is a valid
    // pair, and the comma at the end adds no fifth setting. An empty field anywhere else is
    // malformed, as the first two cases below show.
    const auto settings = ParseLoggerSettings("main=debug,device=trace,=off,*=critical,");
    ASSERT_EQ(settings.size(), 4u);
    EXPECT_EQ(settings[0].category, "main");
    EXPECT_EQ(settings[0].level, LogLevels::Debug);
    EXPECT_EQ(settings[1].category, "device");
    EXPECT_EQ(settings[1].level, LogLevels::Trace);
    EXPECT_EQ(settings[2].category, "");
    EXPECT_EQ(settings[2].level, LogLevels::Off);
    EXPECT_EQ(settings[3].category, "*");
    EXPECT_EQ(settings[3].level, LogLevels::Critical);
    EXPECT_TRUE(ParseLoggerSettings("").empty());

    struct Case {
        const char* mText;
        const char* mError;
    };
    // Nothing is trimmed or folded: "Debug" and " info" are unknown levels. A field needs exactly
    // one equals sign and a level after it, so "main=debug=x" is refused as a whole.
    const Case cases[] = {
        {"main=debug,,device=info", "Malformed setting string: "},
        {",main=debug", "Malformed setting string: "},
        {"main", "Malformed setting string: main"},
        {"main=", "Malformed setting string: main="},
        {"main=debug=x", "Malformed setting string: main=debug=x"},
        {"main=Debug", "Invalid logger level: Debug"},
        {"main=warning", "Invalid logger level: warning"},
        {"main= info", "Invalid logger level:  info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mText);
        try {
            (void)ParseLoggerSettings(c.mText);
            // Records the failure and carries on with the next case, where FAIL would leave the
            // test.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.mError);
        }
    }
}

// The names given out are not all accepted as input: this function says "warning", whereas a
// setting has to say "warn".
TEST(LoggerLevelNameTest, UsesSpdlogNames) {
    EXPECT_EQ(LogLevelName(LogLevels::Warn), "warning");
    EXPECT_EQ(LogLevelName(LogLevels::Error), "error");
    EXPECT_EQ(LogLevelName(LogLevels::Off), "off");
}

TEST_F(LoggingTest, RotatingFileRollsAtFiveMebibytesAndKeepsThree) {
    RunInChild(std::nullopt, "1", [&] {
        InitializeLogger(File("server.log").c_str(), false);
        const std::string payload(1000, 'x');
        // About 23 MB: enough for four rolls.
        for (int i = 0; i < 22000; ++i) {
            // The number is padded to six digits, so the last line, number 21999, can be found as
            // "021999 x" without matching any other line.
            VARNEL_LOG_INFO(Loggers::store, "{:06d} {}", i, payload);
        }
        FinishLogging();
    });
    // Five times 1024 times 1024. Some 23 million bytes fill this about 4.4 times, so the file
    // rolls four times and would leave five files. Only the current one and three rolled ones are
    // kept, so the oldest lines are gone.
    constexpr std::uintmax_t kMaxBytes = 5242880;
    for (const char* name : {"server.log", "server.1.log", "server.2.log", "server.3.log"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(std::filesystem::exists(File(name)));
        EXPECT_LE(std::filesystem::file_size(File(name)), kMaxBytes);
    }
    EXPECT_FALSE(std::filesystem::exists(File("server.4.log")));
    // A rolled file was filled up to the limit, give or take one line.
    EXPECT_GT(std::filesystem::file_size(File("server.1.log")), kMaxBytes - 1100);
    // The newest lines are in the current file, the older in the rolled ones.
    const std::string current = ReadFile(File("server.log"));
    EXPECT_NE(current.find("021999 x"), std::string::npos);
    const std::string rolled = ReadFile(File("server.1.log"));
    EXPECT_EQ(rolled.find("021999 x"), std::string::npos);
    EXPECT_NE(rolled.find(" x"), std::string::npos);
}

// A reader of the log file sees a running program's lines: an info line
// within about a second, a warning as soon as the logging thread has written
// it. Without console output the callback sink comes before the file in every
// logger's sinks, so once it has seen the line after the warning, the logging
// thread is done with the warning. The child copies what the file held at
// each step.
TEST_F(LoggingTest, LogFileIsFlushedWithinASecondAndAtOnceForWarnings) {
    RunInChild(std::nullopt, "1", [&] {
        InitializeLogger(File("server.log").c_str(), false);
        LineCollector lines;
        lines.Attach();
        // Opens and reads the file afresh at each call, as another program following the log
        // would, so it sees only what has been flushed.
        const auto fileHas = [&](const char* text) {
            return ReadFile(File("server.log")).find(text) != std::string::npos;
        };

        VARNEL_LOG_INFO(Loggers::automation, "GetAppInfo -> OK [0.1 ms]");
        (void)Testing::WaitUntil([&] { return fileHas("GetAppInfo -> OK"); }, std::chrono::seconds(10));
        // The result of the wait is not checked here. After a timeout the copy lacks the line, and
        // the parent's check of this copy fails.
        WriteFile(File("after_info.txt"), ReadFile(File("server.log")));

        VARNEL_LOG_WARN(Loggers::device, "device went away");
        VARNEL_LOG_INFO(Loggers::device, "line after the warning");
        (void)Testing::WaitUntil(
            [&] { return lines.Text().find("line after the warning") != std::string::npos; },
            std::chrono::seconds(10));
        // The copy is made before logging is finished, because shutdown writes out everything and
        // would hide a warning that had not been flushed in time.
        WriteFile(File("after_warning.txt"), ReadFile(File("server.log")));
        FinishLogging();
    });
    EXPECT_THAT(ReadFile(File("after_info.txt")),
                ContainsRegex("\\[automation\\] \\[info\\] .*GetAppInfo -> OK \\[0.1 ms\\]"));
    EXPECT_THAT(ReadFile(File("after_warning.txt")),
                ContainsRegex("\\[device\\] \\[warning\\] .*device went away"));
    // Shutdown still leaves every line in the file.
    EXPECT_THAT(ReadFile(File("server.log")), HasSubstr("line after the warning"));
}

// Shutdown is safe only while the registry is the logging pool's one owner
// besides the caller: a reference the logging thread held at that moment
// would make the thread destroy the pool itself, and shutdown would return
// with lines still queued. Sampled while a burst of lines is worked off
// (without a console, the callback sink lingers after each line).
TEST_F(LoggingTest, LoggingThreadTakesNoReferenceToItsPool) {
    RunInChild(std::nullopt, "1", [&] {
        InitializeLogger(nullptr, false);
        // This copy is the second owner beside the registry, which is where the 2 in the loop
        // below comes from.
        const std::shared_ptr<spdlog::details::thread_pool> pool = spdlog::thread_pool();
        for (int burst = 0; burst < 200; ++burst) {
            for (int i = 0; i < 500; ++i) {
                VARNEL_LOG_INFO(Loggers::store, "line {}", i);
            }
            // Polls without sleeping while the thread works through the 500 lines, to catch even a
            // short-lived extra reference. The 200 bursts give 100,000 lines and many chances to
            // see one. Exit code 4 fails the parent's check and tells this outcome from an
            // exception.
            while (pool->queue_size() != 0) {
                if (pool.use_count() != 2) {
                    std::_Exit(4);
                }
            }
        }
        FinishLogging();
    });
}

TEST_F(LoggingTest, StreamLogsItsTextOnceOnDestruction) {
    RunInChild(std::nullopt, "1", [&] {
        InitializeLogger(nullptr, false);
        LineCollector lines;
        lines.Attach();
        { SpdLogStream empty(Loggers::main, LogLevels::Critical); }
        {
            // Off is no level to log at, and the parent expects this text at info. The surrounding
            // braces end the stream's life here, so its text is queued before logging is finished.
            SpdLogStream stream(Loggers::test, LogLevels::Off);
            stream << "stream " << 42 << "\nsecond line";
        }
        {
            SpdLogStream error(Loggers::mso, LogLevels::Error);
            // Text written through the base class must reach the same message, since code that
            // knows only std::ostream will write that way.
            static_cast<std::ostream&>(error) << "as ostream";
        }
        FinishLogging();
        WriteFile(File("lines.txt"), lines.Text());
    });
    const std::string text = ReadFile(File("lines.txt"));
    // The line feed inside the text does not split the message: the second line follows without a
    // prefix of its own.
    EXPECT_THAT(text, ContainsRegex("\\[test\\] \\[info\\] stream 42\nsecond line\n"));
    EXPECT_THAT(text, ContainsRegex("\\[mso\\] \\[error\\] as ostream\n"));
    // The empty stream logged no (empty) message.
    EXPECT_THAT(text, Not(ContainsRegex("\\] \n")));
}

TEST_F(LoggingTest, MsoBacktraceKeepsMessagesBelowTheLevel) {
    RunInChild(std::nullopt, "1", [&] {
        InitializeLogger(nullptr, false);
        LineCollector lines;
        lines.Attach();
        // Both messages are below the info level and so are not logged at once. The mso.scope
        // logger holds on to its message for a later dump, while mso.cmd does not. This first
        // child never dumps, and the kept message must not appear by itself at shutdown.
        VARNEL_LOG_DEBUG(Loggers::mso__scope, "kept for later");
        VARNEL_LOG_DEBUG(Loggers::mso__cmd, "not kept");
        ShutdownLogger();
        WriteFile(File("before.txt"), lines.Text());
    });
    EXPECT_THAT(ReadFile(File("before.txt")), Not(HasSubstr("kept for later")));

    RunInChild(std::nullopt, "1", [&] {
        InitializeLogger(nullptr, false);
        LineCollector lines;
        lines.Attach();
        VARNEL_LOG_DEBUG(Loggers::mso__scope, "kept for later");
        VARNEL_LOG_DEBUG(Loggers::mso__cmd, "not kept");
        // The only step that differs from the first child. The shutdown that follows works off the
        // queue, so the dumped lines have reached the collector before its text is saved.
        DumpMsoBacktraces();
        ShutdownLogger();
        WriteFile(File("after.txt"), lines.Text());
    });
    const std::string after = ReadFile(File("after.txt"));
    // The message comes out with its original level and source position, not those of the dump.
    EXPECT_THAT(after, ContainsRegex("\\[mso.scope\\] \\[debug\\] \\[logging_test.cpp:[0-9]+\\] kept for later"));
    EXPECT_THAT(after, Not(HasSubstr("not kept")));
}

TEST_F(LoggingTest, UnhandledExceptionLogsTraceAndFlushes) {
    // The process has to die here, so this uses EXPECT_DEATH rather than RunInChild, which expects
    // exit code 0. A death test sees only standard error, hence the logger is pointed there first.
    // The pattern asks for the flush message and, after it, a critical message on main that starts
    // with "0#".
    EXPECT_DEATH(
        {
            LogToStderr();
            std::terminate();
        },
        "\\[main\\] \\[info\\] flushing log due to SetUnhandledExceptionFilter.*\\[main\\] \\[critical\\] +0# ");
}

// Before initialisation the macros fall back to spdlog's default logger.
TEST_F(LoggingTest, MacrosWorkBeforeInitialisation) {
    RunInChild(std::nullopt, std::nullopt, [&] {
        RedirectStdout(File("stdout.txt"));
        VARNEL_LOG_INFO(Loggers::main, "early {}", "line");
        FlushLogs(false);
        // No logger was initialised, so there is no logging thread to stop, and flushing standard
        // output by hand is enough before _Exit discards its buffer.
        std::fflush(stdout);
    });
    EXPECT_THAT(ReadFile(File("stdout.txt")), HasSubstr("early line"));
}

} // namespace
} // namespace Varnel
