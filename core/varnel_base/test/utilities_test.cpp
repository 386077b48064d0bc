/*
 * Checks the system helpers on Linux: data and temporary folders, loopback hosts, error texts,
 * process and thread facts, memory figures, string conversions and a mutex tester. Cases that
 * depend on environment variables replace them through scoped objects, and those that change a
 * thread's name or niceness do so on a short-lived thread, so later cases see the process as it
 * was. Where a result varies by machine, the checks use patterns or relations between values
 * instead of fixed text.
 */
#include "varnel_base/utilities.h"

#include "death_test_style.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace Varnel::Utilities {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Linux needs room for 16 bytes here, including the final zero, so 64 is ample. The zeroed buffer
// gives an empty name if the call fails.
std::string CurrentThreadName() {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(AppDataPathTest, FollowsAppDataThenXdgThenHome) {
    Testing::ScopedEnv appData("APPDATA", "/data/app");
    Testing::ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    Testing::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(GetAppDataPath("KavroAutomation"), std::filesystem::path("/data/app/KavroAutomation"));
    {
        // An empty APPDATA counts as not set. Each further object in this block takes away one
        // more source, until the result is the bare application name as a relative path.
        Testing::ScopedEnv noAppData("APPDATA", "");
        EXPECT_EQ(GetAppDataPath("KavroAutomation"), std::filesystem::path("/data/xdg/KavroAutomation"));
        Testing::ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(GetAppDataPath("KavroAutomation"),
                  std::filesystem::path("/home/someone/.local/share/KavroAutomation"));
        Testing::ScopedEnv noHome("HOME", std::nullopt);
        EXPECT_EQ(GetAppDataPath("KavroAutomation"), std::filesystem::path("KavroAutomation"));
    }
}

TEST(AppDataPathTest, DesktopIsBelowHome) {
    Testing::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(GetDesktopPath(), std::filesystem::path("/home/someone/Desktop"));
}

TEST(SessionTemporaryDirectoryTest, IsAFreshOwnerOnlyFolderKeptForTheRun) {
    const std::filesystem::path directory = GetSessionTemporaryDirectory();
    EXPECT_EQ(directory.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_THAT(directory.filename().string(), MatchesRegex("varnel-[0-9]+-......"));
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type bits and leaves the permissions, which must give access to the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The folder belongs to the process, not to the thread: a second thread must get the path that
    // was already made.
    auto other = std::async(std::launch::async, [] { return GetSessionTemporaryDirectory(); });
    EXPECT_EQ(other.get(), directory);

    // The zero byte, line feed and carriage return would show a write that stops at a zero or
    // converts line ends.
    const uint8_t bytes[] = {0x00, 0xFF, 0x0A, 0x0D};
    const std::filesystem::path file = WriteSessionTemporaryFile("debug.bin", bytes);
    EXPECT_EQ(file, directory / "debug.bin");
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(read, (std::vector<char>{0x00, char(0xFF), 0x0A, 0x0D}));
}

// A folder that cannot be made is logged, not thrown, and its path is kept.
TEST(SessionTemporaryDirectoryTest, CreationFailureIsLogged) {
    UseThreadsafeDeathTests();
    // The folder is made once per process, so the failure needs a child that has not asked for it
    // yet, with TMPDIR set before the first call. No folder can be made in /proc. The path that
    // comes back ends after the process id, without the six random characters seen on success. The
    // flush puts the log line ahead of the returned line, the order the pattern expects.
    EXPECT_EXIT(
        {
            LogToStderr();
            setenv("TMPDIR", "/proc", 1);
            const std::filesystem::path directory = GetSessionTemporaryDirectory();
            FlushLogs(true);
            std::fprintf(stderr, "returned %s\n", directory.c_str());
            std::_Exit(directory.parent_path() == "/proc" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "\\[main\\] \\[critical\\] .*Failed to create temp dir to write FPGA debug info: [0-9]+ .*"
        "returned /proc/varnel-[0-9]+\n");
}

TEST(UniqueDirectoryTest, EachCallMakesANewOwnerOnlyFolder) {
    Varnel::Testing::TempDir base;
    const std::string pattern = (base.Path() / "run-XXXXXX").string();
    auto first = CreateUniqueDirectory(pattern);
    // The same pattern is used twice; the six X characters are replaced on each call, so the two
    // names differ.
    auto second = CreateUniqueDirectory(pattern);
    ASSERT_TRUE(first.HasValue() && second.HasValue());
    EXPECT_NE(first.Value(), second.Value());
    EXPECT_THAT(first.Value().filename().string(), MatchesRegex("run-......"));
    struct stat info {};
    ASSERT_EQ(::stat(first.Value().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(IsOwnDirectory(first.Value()));

    // A missing parent is reported as an error value; it is not created on the way.
    auto missing = CreateUniqueDirectory((base.Path() / "missing" / "run-XXXXXX").string());
    ASSERT_FALSE(missing.HasValue());
    EXPECT_EQ(missing.Error(), std::errc::no_such_file_or_directory);

    // Only a folder itself is one's own: not a file, not a link to a folder.
    std::ofstream(base.Path() / "file") << "x";
    // The link points to a folder that passed the check above, so it is refused for being a link.
    // A check that followed links would accept it.
    std::filesystem::create_directory_symlink(first.Value(), base.Path() / "link");
    EXPECT_FALSE(IsOwnDirectory(base.Path() / "file"));
    EXPECT_FALSE(IsOwnDirectory(base.Path() / "link"));
    EXPECT_FALSE(IsOwnDirectory(base.Path() / "none"));
}

TEST(LoopbackHostTest, OnlyLoopbackAddressesAndLocalhost) {
    // The whole 127 range counts, and localhost in either case. An IPv6 address must be in
    // brackets, as in a URL, and may be written in its long form. Names that merely begin with 127
    // are refused, since they could resolve to another machine.
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"localhost", true},  {"LocalHost", true},    {"127.0.0.1", true},          {"127.255.0.9", true},
        {"[::1]", true},      {"[0:0:0:0:0:0:0:1]", true}, {"::1", false},          {"[::2]", false},
        {"128.0.0.1", false}, {"127.0.0.1.example", false}, {"127.example", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
    }
}

TEST(ErrorMessageTest, PrefixesTheCodeToTheSystemText) {
    EXPECT_THAT(GetSystemErrorMessage(5), StartsWith("Error(5) "));
    EXPECT_EQ(GetSystemErrorMessage(ENOENT), "Error(2) No such file or directory");
    // Nothing may run between setting errno and reading it, as many library calls overwrite it.
    errno = EACCES;
    EXPECT_EQ(GetLastErrorMessage(), "Error(13) Permission denied");
}

// Long texts are cut on a character boundary and marked; short ones pass.
TEST(ErrorMessageTest, LongTextsAreCutOnACharacterBoundary) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        const char* name;
        std::string text;
        std::size_t maxBytes;
        std::string expected;
    };
    // The mark of three dots counts towards the limit. With limit 7, four bytes are left for text:
    // after "ab" a three-byte character would need five, so it is dropped whole and the result has
    // 5 bytes. After "a" it fits exactly. With a limit of 2 the full mark is still returned, so
    // the result can be longer than a limit below 3.
    const Case cases[] = {
        {"fits", "abcdef", 6, "abcdef"},
        {"cut", "abcdefgh", 7, "abcd..."},
        {"cut inside a character", "ab" + euro + euro, 7, "ab..."},
        {"cut after a character", "a" + euro + "bcdef", 7, "a" + euro + "..."},
        {"limit below the mark", "abcdef", 2, "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CutText(c.text, c.maxBytes), c.expected);
    }
    // With a cost per byte the bound counts costs, not bytes.
    auto percentCostsThree = [](char c) -> std::size_t { return c == '%' ? 3 : 1; };
    // The text costs 1+3+1+3+1 = 9, which is over 7. The dots cost 3, leaving 4 for "a%". The next
    // text costs exactly 5 and passes unchanged.
    EXPECT_EQ(CutText("a%b%c", 7, percentCostsThree), "a%...");
    EXPECT_EQ(CutText("a%b", 5, percentCostsThree), "a%b");
}

// Quoted outside values keep at most kMaxEchoedTextBytes.
TEST(ErrorMessageTest, EchoedValuesAreBounded) {
    const std::string fits(kMaxEchoedTextBytes, 'x');
    EXPECT_EQ(EchoedText(fits), fits);
    const std::string huge = "/" + std::string(1'000'000, 'x');
    // The slash and the three dots take 4 bytes, so the result is exactly kMaxEchoedTextBytes
    // long.
    EXPECT_EQ(EchoedText(huge), "/" + std::string(kMaxEchoedTextBytes - 4, 'x') + "...");
}

TEST(ProcessTest, RunningProcessPathIsThisTestBinary) {
    const std::string path = GetRunningProcessPath();
    EXPECT_TRUE(std::filesystem::path(path).is_absolute());
    // The folder depends on where the test was built, so the check covers just the end of the
    // path.
    EXPECT_THAT(path, EndsWith("varnel_base_test"));
    EXPECT_EQ(GetCurrentProcessId(), static_cast<uint32_t>(::getpid()));
}

TEST(ProcessTest, ThreadIdHashIsStablePerThreadAndDiffersBetweenThreads) {
    const uint64_t here = GetCurrentThreadIdHash();
    EXPECT_EQ(GetCurrentThreadIdHash(), here);
    // The async policy forces a new thread. With the default policy the call could be put off
    // until get() and run on this thread, giving the same hash.
    const uint64_t there = std::async(std::launch::async, [] { return GetCurrentThreadIdHash(); }).get();
    EXPECT_NE(there, here);
}

TEST(ProcessTest, ProcessAndThreadIdsAreTheSystemsOwn) {
    EXPECT_TRUE(IsProcessRunning(static_cast<int32_t>(::getpid())));
    // No process ever has the id pid_max.
    std::ifstream limit("/proc/sys/kernel/pid_max");
    int32_t pidMax = 0;
    ASSERT_TRUE(limit >> pidMax);
    EXPECT_FALSE(IsProcessRunning(pidMax));
    // Zero and -1 are reported as running too, although neither is the id of an ordinary process.
    EXPECT_TRUE(IsProcessRunning(0));
    EXPECT_TRUE(IsProcessRunning(-1));

    // The main thread's system id is the process id; another thread has its own.
    EXPECT_EQ(GetCurrentOsThreadId(), GetCurrentProcessId());
    const uint32_t other = std::async(std::launch::async, [] { return GetCurrentOsThreadId(); }).get();
    EXPECT_NE(other, GetCurrentOsThreadId());
}

TEST(ProcessTest, ThreadNicenessChangesOnlyTheCallingThread) {
    const int before = ::getpriority(PRIO_PROCESS, 0);
    // On Linux niceness belongs to a thread, and id 0 means the calling one. A separate thread is
    // used because a raised niceness usually cannot be lowered again without privileges. The value
    // is read before that thread ends, then the test thread is checked for no change.
    const int changed = std::async(std::launch::async, [] {
                            EXPECT_TRUE(SetCurrentThreadNiceness(19));
                            return ::getpriority(PRIO_PROCESS, 0);
                        }).get();
    EXPECT_EQ(changed, 19);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);
}

TEST(ThreadNameTest, NamesAreCutToFifteenBytes) {
    struct Case {
        const char* mName;
        std::string mRequested;
        std::string mExpected;
    };
    // Linux keeps 15 bytes of a thread name plus a final zero. In the last case 14 digits and a
    // two-byte character make 16 bytes; a plain cut at 15 would leave half a character, so the
    // whole character goes.
    const Case cases[] = {
        {"short name kept", "TaskWorker", "TaskWorker"},
        {"exactly fifteen bytes kept", "123456789012345", "123456789012345"},
        {"longer name cut", "RenderTaskWorker", "RenderTaskWorke"},
        {"multi-byte character not split", "12345678901234\xC3\xA4", "12345678901234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // The name is set on a new thread, which leaves the test thread's own name alone.
        const std::string name = std::async(std::launch::async, [&] {
                                     SetCurrentThreadName(c.mRequested);
                                     return CurrentThreadName();
                                 }).get();
        EXPECT_EQ(name, c.mExpected);
    }
}

TEST(MemoryStatusTest, FiguresAreConsistent) {
    const MemoryStatus status = GetMemoryStatus();
    EXPECT_GT(status.mTotalPhysical, 0u);
    // These relations compare figures from one call. The text below comes from a later call with
    // its own figures, so its form is matched, not its numbers.
    EXPECT_LE(status.mAvailablePhysical, status.mTotalPhysical);
    EXPECT_LE(status.mMemoryLoad, 100u);
    EXPECT_LE(status.mAvailableVirtual, status.mTotalVirtual);
    EXPECT_THAT(GetMemoryStatusText(),
                MatchesRegex("Load\\([0-9]+\\) PhysAvail\\([0-9]+ MB\\) PhysTotal\\([0-9]+ MB\\) "
                             "PageAvail\\([0-9]+ MB\\) PageTotal\\([0-9]+ MB\\) VirtAvail\\([0-9]+ MB\\) "
                             "VirtTotal\\([0-9]+ MB\\) "));
}

TEST(MemoryStatusTest, TextShowsWholeMebibytesInItsOrder) {
    MemoryStatus status;
    status.mMemoryLoad = 42;
    // One byte short of 4 MiB still shows as 3 MB, and 1048575 bytes further down show as 0 MB,
    // because the division rounds down.
    status.mAvailablePhysical = 3 * 1048576 + 1048575;  // remainder dropped
    status.mTotalPhysical = 8 * 1048576;
    status.mAvailablePageFile = 1048575;
    status.mTotalPageFile = 16 * 1048576;
    status.mAvailableVirtual = 5 * 1048576;
    status.mTotalVirtual = 6 * 1048576;
    EXPECT_EQ(FormatMemoryStatus(status), "Load(42) PhysAvail(3 MB) PhysTotal(8 MB) PageAvail(0 MB) "
                                          "PageTotal(16 MB) VirtAvail(5 MB) VirtTotal(6 MB) ");
    EXPECT_EQ(FormatMemoryStatus(MemoryStatus{}), "Load(0) PhysAvail(0 MB) PhysTotal(0 MB) PageAvail(0 MB) "
                                                  "PageTotal(0 MB) VirtAvail(0 MB) VirtTotal(0 MB) ");
}

TEST(StringTest, TrimRemovesWhiteSpace) {
    EXPECT_EQ(TrimLeft(" \t\na b \r\n"), "a b \r\n");
    EXPECT_EQ(TrimRight(" \t\na b \r\n"), " \t\na b");
    // Vertical tab and form feed count as white space too, while the space between the letters
    // stays.
    EXPECT_EQ(Trim(" \t\na b \r\n\v\f"), "a b");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim(""), "");
    EXPECT_EQ(Trim("\xC3\xA4"), "\xC3\xA4");  // bytes above 0x7F are not white space
}

TEST(StringTest, DoubleToStringDropsTrailingZeros) {
    struct Case {
        double mValue;
        int mPrecision;
        const char* mText;
    };
    // 100.0 with two places is first 100.00, then loses the zeros and the point. With no places
    // there is no point, and the zeros of 100 must stay. 2.5 lies exactly halfway and rounds to
    // the even 2, while 0.126 rounds up to 0.13.
    const Case cases[] = {
        {1.5, 3, "1.5"}, {2.0, 3, "2"},     {100.0, 2, "100"}, {3.0, 2, "3"},      {3.1, 2, "3.1"},
        {-0.5, 1, "-0.5"}, {100.0, 0, "100"}, {2.5, 0, "2"},   {0.126, 2, "0.13"}, {0.0, 4, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mText);
        EXPECT_EQ(DoubleToString(c.mValue, c.mPrecision), c.mText);
    }
}

TEST(StringTest, HexStringToBytesReadsPairs) {
    // Digits may be in either case. Five digits give two bytes, and the single digit left over is
    // dropped, which is also why "7" alone gives nothing.
    EXPECT_THAT(HexStringToBytes("0aFf1"), ElementsAre(0x0a, 0xff));
    EXPECT_THAT(HexStringToBytes(""), ElementsAre());
    EXPECT_THAT(HexStringToBytes("7"), ElementsAre());
    // Leading hex digits count; a pair starting with a non-digit is 0.
    EXPECT_THAT(HexStringToBytes("7gzz10"), ElementsAre(0x07, 0x00, 0x10));
}

TEST(StringTest, PluginLibraryExtension) {
    // The whole extension is compared, with its dot and in lower case. Both endings are accepted,
    // though the one appended below is .so.
    EXPECT_TRUE(HasDllExtension(".dll"));
    EXPECT_TRUE(HasDllExtension(".so"));
    EXPECT_FALSE(HasDllExtension(".DLL"));
    EXPECT_FALSE(HasDllExtension("dll"));
    EXPECT_FALSE(HasDllExtension(".so.1"));
    EXPECT_EQ(AppendDllExtension("libspi"), "libspi.so");
}

TEST(ExclusiveAccessTesterTest, ThrowsWhenTheMutexIsHeld) {
    std::mutex mutex;
    {
        ExclusiveAccessTester tester(mutex);
        // The second attempt needs another thread, because trying to lock a std::mutex that the
        // same thread already holds is undefined. Either outcome comes back as text, so a wrong
        // success shows up in the comparison.
        auto attempt = std::async(std::launch::async, [&] {
            try {
                ExclusiveAccessTester second(mutex);
            } catch (const std::runtime_error& error) {
                return std::string(error.what());
            }
            return std::string("locked");
        });
        EXPECT_EQ(attempt.get(), "ExclusiveAccessTester unable to lock mutex");
    }
    // Released on destruction.
    EXPECT_TRUE(mutex.try_lock());
    // The lock just taken must be given back, since destroying a locked mutex is undefined.
    mutex.unlock();
}

} // namespace
} // namespace Varnel::Utilities
