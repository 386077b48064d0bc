/*
 * Wraps process, thread, file and text services of a Linux system in small free functions. Several
 * build on each other: the data and desktop paths read the environment through
 * GetEnvironmentVariable, session files go into a folder made once by CreateUniqueDirectory, and
 * text cutting and thread naming share one UTF-8 boundary helper. Memory figures are parsed from
 * the text files under /proc. Depending on the function, failure shows up as an empty optional, a
 * false return, an error code or an exception.
 */
#include "varnel_base/utilities.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace Varnel::Utilities {

namespace {

// Linux allows 16 bytes for a thread name including the terminating null, and pthread_setname_np
// refuses a longer name instead of shortening it.
constexpr std::size_t kMaxThreadNameBytes = 15;

// The largest length up to `maxBytes` that does not cut a UTF-8 character of
// `text` in two.
std::size_t CharacterBoundary(std::string_view text, std::size_t maxBytes) {
    if (maxBytes >= text.size()) {
        return text.size();
    }
    std::size_t length = maxBytes;
    // UTF-8 continuation bytes have the form 10xxxxxx, so this backs up until text[length] starts
    // a character. The early return above guarantees that this index exists.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0U) == 0x80U) {
        --length;
    }
    return length;
}

[[noreturn]] void ThrowBadConversion() { throw std::range_error("bad conversion"); }

// The lead byte holds the highest bits and each further byte holds six more. U+20AC takes the
// three-byte branch and becomes E2 82 AC. Nothing is validated here; ToUtf8 rejects unpaired
// surrogates before it calls this.
void AppendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Reads "Key:   <number> kB" figures of /proc/meminfo, in bytes.
std::optional<uint64_t> MemInfoBytes(const std::string& meminfo, std::string_view key) {
    std::istringstream lines(meminfo);
    std::string line;
    while (std::getline(lines, line)) {
        // The size check comes first so that line[key.size()] exists, and the colon keeps a key
        // from matching a longer name that merely begins with it.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
            std::istringstream fields(line.substr(key.size() + 1));
            uint64_t kib = 0;
            if (fields >> kib) {
                return kib * 1024;
            }
        }
    }
    return std::nullopt;
}

// If the status file cannot be opened, the first getline fails and the result is empty.
std::optional<uint64_t> ProcessVirtualBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            std::istringstream fields(line.substr(7));
            uint64_t kib = 0;
            if (fields >> kib) {
                return kib * 1024;
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
    // getenv needs a null-terminated string, which a string_view does not promise.
    const std::string terminated(name);
    const char* value = std::getenv(terminated.c_str());
    // A variable set to an empty value counts as unset, which lets GetAppDataPath move on to its
    // next choice.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

void SetEnvironmentVariable(std::string_view name, std::string_view value) {
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void UnsetEnvironmentVariable(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

// Empty fields are kept except at the very end: splitting "a,,b," at "," gives "a", "" and "b".
// Empty text gives no fields.
std::vector<std::string> Split(std::string_view text, const std::string& delimiter) {
    // An empty delimiter would match at every position without moving forward, and the loop below
    // would not end.
    if (delimiter.empty()) {
        throw std::invalid_argument("Split needs a non-empty delimiter");
    }
    std::vector<std::string> fields;
    std::size_t position = 0;
    for (;;) {
        const std::size_t found = text.find(delimiter, position);
        if (found == std::string_view::npos) {
            if (position != text.size()) {
                fields.emplace_back(text.substr(position));
            }
            return fields;
        }
        fields.emplace_back(text.substr(position, found - position));
        position = found + delimiter.size();
    }
}

std::string ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate is valid only when a low surrogate follows; the length test comes
            // first so that text[i + 1] is not read past the last unit.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                ThrowBadConversion();
            }
            // Each surrogate supplies ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200,
            // which is U+1F600. The extra increment below skips the second unit of the pair.
            const char32_t codePoint = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            AppendUtf8(out, codePoint);
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            ThrowBadConversion();
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string ToWide(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t codePoint = 0;
        // The smallest code point that really needs this many bytes, used below to refuse overlong
        // forms such as C0 80 for U+0000.
        char32_t minimum = 0;
        if (lead < 0x80) {
            length = 1;
            codePoint = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07;
            minimum = 0x10000;
        } else {
            // A stray continuation byte or a byte from F8 up cannot begin a character.
            ThrowBadConversion();
        }
        // Must come before the loop, which reads text[i + k] without a bounds check of its own.
        if (i + length > text.size()) {
            ThrowBadConversion();
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto continuation = static_cast<unsigned char>(text[i + k]);
            if ((continuation & 0xC0) != 0x80) {
                ThrowBadConversion();
            }
            codePoint = (codePoint << 6) | (continuation & 0x3F);
        }
        // Refuses overlong forms, values beyond the Unicode range and surrogates encoded as UTF-8.
        // Whatever passes can be turned back into the same bytes by ToUtf8.
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            ThrowBadConversion();
        }
        if (codePoint >= 0x10000) {
            // The reverse of the pairing in ToUtf8: U+1F600 leaves 0xF600, whose upper bits give
            // D83D and whose lower ten bits give DE00.
            codePoint -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
            out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
        } else {
            out += static_cast<char16_t>(codePoint);
        }
        i += length;
    }
    return out;
}

// The first variable that is set and not empty decides the base. With none of them the relative
// path is returned as it is, so it depends on the working directory. An absolute argument would
// replace the base, because that is how the path operator / works.
std::filesystem::path GetAppDataPath(std::string_view relative) {
    if (auto appData = GetEnvironmentVariable("APPDATA")) {
        return std::filesystem::path(*appData) / relative;
    }
    if (auto dataHome = GetEnvironmentVariable("XDG_DATA_HOME")) {
        return std::filesystem::path(*dataHome) / relative;
    }
    if (auto home = GetEnvironmentVariable("HOME")) {
        return std::filesystem::path(*home) / ".local" / "share" / relative;
    }
    return std::filesystem::path(relative);
}

std::filesystem::path GetDesktopPath() {
    return std::filesystem::path(GetEnvironmentVariable("HOME").value_or("") + "/Desktop");
}

std::filesystem::path GetSessionTemporaryDirectory() {
    // The initializer of a local static runs once, even if several threads arrive together, so all
    // callers in the process get the same folder.
    static const std::filesystem::path directory = [] {
        // Nanoseconds divided by 100 give a count of 100 ns ticks since the clock's epoch.
        const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() /
                           100;
        const std::filesystem::path base = std::filesystem::temp_directory_path() / fmt::format("varnel-{}", ticks);
        // mkdtemp replaces the six X characters, so two processes that start in the same tick
        // still get different folders.
        auto created = CreateUniqueDirectory(base.string() + "-XXXXXX");
        if (!created.HasValue()) {
            VARNEL_LOG_CRITICAL(Loggers::main, "Failed to create temp dir to write FPGA debug info: {} {}",
                                created.Error().value(), created.Error().message());
            return base;
        }
        return created.Value();
    }();
    return directory;
}

std::filesystem::path WriteSessionTemporaryFile(std::string name, std::span<const uint8_t> bytes) {
    const std::filesystem::path path = GetSessionTemporaryDirectory() / name;
    // Truncation means that a second write under the same name in this session replaces the
    // earlier content.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The pattern must end in XXXXXX. It is taken by value because mkdtemp writes the chosen name into
// the string itself, which then serves as the result.
Result<std::filesystem::path, std::error_code> CreateUniqueDirectory(std::string pattern) {
    // mkdtemp makes a new owner-only folder; an existing one is never reused.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::error_code(errno, std::generic_category());
    }
    return std::filesystem::path(pattern);
}

bool IsOwnDirectory(const std::filesystem::path& path) {
    struct stat status {};
    // lstat does not follow a symbolic link, so a link to a directory gives false whoever owns the
    // target. Ownership is compared with the effective user, the one that file access is checked
    // against.
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

// Decides from the text alone, without a name lookup, so another host name that happens to resolve
// to this machine gives false. The parameter is a copy because it is lowercased in place.
bool IsLoopbackHost(std::string host) {
    for (char& c : host) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (host == "localhost") {
        return true;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        // IPv6 is recognized only in brackets. Comparing the parsed bytes accepts any spelling of
        // the address, so [::1] and [0:0:0:0:0:0:0:1] both match.
        in6_addr address{};
        return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1 &&
               std::memcmp(&address, &in6addr_loopback, sizeof(address)) == 0;
    }
    in_addr address{};
    // inet_pton takes only the dotted-quad form, so "127.0.0.1.example" fails.
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

std::string GetSystemErrorMessage(uint32_t code) {
    return fmt::format("Error({}) {}", code, std::system_category().message(static_cast<int>(code)));
}

// Call this directly after the failing call, since any library call in between may change errno.
std::string GetLastErrorMessage() { return GetSystemErrorMessage(static_cast<uint32_t>(errno)); }

// Without byteCost each byte costs 1; a caller can pass a function that charges more for some
// bytes. With maxCost 10, "abcdefghijkl" becomes "abcdefg...", because seven bytes plus the
// ellipsis use up the limit.
std::string CutText(std::string_view text, std::size_t maxCost, std::size_t (*byteCost)(char)) {
    constexpr std::string_view kEllipsis = "...";
    std::size_t cost = 0;
    std::size_t fits = 0;  // bytes that leave room for the ellipsis
    // The scan stops once the limit is passed, so a very long text is not read to its end.
    for (std::size_t i = 0; i < text.size() && cost <= maxCost; ++i) {
        cost += byteCost != nullptr ? byteCost(text[i]) : 1;
        if (cost + kEllipsis.size() <= maxCost) {
            fits = i + 1;
        }
    }
    // Text that costs exactly maxCost is returned whole; the room for the ellipsis matters only
    // when something is cut.
    if (cost <= maxCost) {
        return std::string(text);
    }
    std::string cut(text.substr(0, CharacterBoundary(text, fits)));
    cut += kEllipsis;
    return cut;
}

std::string EchoedText(std::string_view value) { return CutText(value, kMaxEchoedTextBytes); }

std::string GetRunningProcessPath() {
    constexpr std::size_t buffer_size = 4096;
    char buffer[buffer_size];
    const ssize_t count = ::readlink("/proc/self/exe", buffer, buffer_size);
    VARNEL_ASSERT(count > 0);
    // readlink adds no terminator and silently cuts a long path. A completely filled buffer could
    // therefore hold a partial path, so it is not accepted.
    VARNEL_ASSERT(count < static_cast<ssize_t>(buffer_size));
    return std::string(buffer, static_cast<std::size_t>(count));
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

// Only a definite ESRCH from kill counts as not running; any other failure is taken to mean that
// the process exists.
bool IsProcessRunning(int32_t pid) {
    if (pid <= 0) {
        return true;  // names a process group, not one process
    }
    // Signal 0 only checks; EPERM means a process of another user has the id.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// This is the kernel's thread number, while GetCurrentThreadIdHash hashes the C++ library's id, so
// the two cannot be compared with each other.
uint32_t GetCurrentOsThreadId() { return static_cast<uint32_t>(::gettid()); }

uint64_t GetCurrentThreadIdHash() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

void SetCurrentThreadName(const std::string& name) {
    // Fourteen ASCII letters followed by a two-byte character make 16 bytes; the cut falls back to
    // 14 instead of keeping half of that character.
    const std::string shortName = name.substr(0, CharacterBoundary(name, kMaxThreadNameBytes));
    ::pthread_setname_np(::pthread_self(), shortName.c_str());
}

bool SetCurrentThreadNiceness(int niceness) {
    // On Linux, PRIO_PROCESS with a thread id changes that one thread. Going below the current
    // niceness usually needs extra privileges, and a refusal gives false.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness) == 0;
}

std::optional<std::string> AskOnTerminal(std::string_view question) {
    // Opening the controlling terminal reaches the user even when standard input and output are
    // redirected. A process without one gets an empty result.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> answer;
    if (::write(fd, question.data(), question.size()) == static_cast<ssize_t>(question.size())) {
        char buffer[16] = {};
        // A single read takes at most 16 bytes, and the answer normally still contains the newline
        // the user typed.
        const ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count > 0) {
            answer.emplace(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(fd);
    return answer;
}

// Narrows the process to the first count CPUs it is already allowed to use: with an allowed mask
// of F0 and a count of 2, the new mask is 30. Only CPUs 0 to 63 are considered, which is the width
// of the printed masks.
void SetProcessAffinity(int count) {
    cpu_set_t current;
    CPU_ZERO(&current);
    ::sched_getaffinity(0, sizeof(current), &current);
    uint64_t currentMask = 0;
    uint64_t newMask = 0;
    cpu_set_t next;
    CPU_ZERO(&next);
    int remaining = count;
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (CPU_ISSET(cpu, &current)) {
            currentMask |= uint64_t{1} << cpu;
            if (remaining > 0) {
                newMask |= uint64_t{1} << cpu;
                CPU_SET(cpu, &next);
                --remaining;
            }
        }
    }
    std::cout << "Setting process affinity: current(" << std::hex << currentMask << ") new(" << newMask << ")"
              << std::dec << std::endl;
    ::sched_setaffinity(0, sizeof(next), &next);
}

MemoryStatus GetMemoryStatus() {
    MemoryStatus status;
    std::ifstream file("/proc/meminfo");
    if (!file) {
        return status;
    }
    // Reading the file once lets all four figures come from the same text.
    std::ostringstream content;
    content << file.rdbuf();
    const std::string meminfo = content.str();
    const auto total = MemInfoBytes(meminfo, "MemTotal");
    const auto available = MemInfoBytes(meminfo, "MemAvailable");
    const auto commitLimit = MemInfoBytes(meminfo, "CommitLimit");
    const auto committed = MemInfoBytes(meminfo, "Committed_AS");
    // The physical figures are filled in all together or not at all, and a zero total is refused
    // because it is the divisor below.
    if (!total || !available || !commitLimit || !committed || *total == 0) {
        return status;
    }
    status.mTotalPhysical = *total;
    status.mAvailablePhysical = *available;
    // The inner min keeps the unsigned subtraction from wrapping. With 16 GiB in total and 4 GiB
    // available the load is 12 * 100 / 16 = 75 percent.
    status.mMemoryLoad = static_cast<uint32_t>((*total - std::min(*available, *total)) * 100 / *total);
    status.mTotalPageFile = *commitLimit;
    // Linux can commit more memory than the limit when overcommit is allowed, so the difference is
    // held at zero.
    status.mAvailablePageFile = *commitLimit > *committed ? *commitLimit - *committed : 0;

    // User address space: the address-space limit when one is set, else the
    // 47 bits of a 64-bit Linux process.
    uint64_t totalVirtual = uint64_t{1} << 47;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        totalVirtual = std::min<uint64_t>(totalVirtual, limit.rlim_cur);
    }
    // If the current usage cannot be read it counts as zero, and the whole address space is then
    // reported as available.
    const uint64_t usedVirtual = ProcessVirtualBytes().value_or(0);
    status.mTotalVirtual = totalVirtual;
    status.mAvailableVirtual = totalVirtual > usedVirtual ? totalVirtual - usedVirtual : 0;
    return status;
}

std::string FormatMemoryStatus(const MemoryStatus& status) {
    // The figures labelled MB are units of 1048576 bytes, rounded down.
    constexpr uint64_t kMiB = 1048576;
    return fmt::format("Load({}) PhysAvail({} MB) PhysTotal({} MB) PageAvail({} MB) PageTotal({} MB) "
                       "VirtAvail({} MB) VirtTotal({} MB) ",
                       status.mMemoryLoad, status.mAvailablePhysical / kMiB, status.mTotalPhysical / kMiB,
                       status.mAvailablePageFile / kMiB, status.mTotalPageFile / kMiB,
                       status.mAvailableVirtual / kMiB, status.mTotalVirtual / kMiB);
}

std::string GetMemoryStatusText() { return FormatMemoryStatus(GetMemoryStatus()); }

std::string TrimLeft(const std::string& text) {
    std::size_t begin = 0;
    // The cast matters because isspace is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    return text.substr(begin);
}

std::string TrimRight(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(0, end);
}

std::string Trim(const std::string& text) { return TrimLeft(TrimRight(text)); }

std::string DoubleToString(double value, int precision) {
    std::ostringstream stream;
    stream << std::fixed << std::setprecision(precision) << value;
    std::string text = stream.str();
    // Strips zeros only after a decimal point: with precision 3, 2.5 gives "2.5" and 3 gives "3",
    // while 100 with precision 0 keeps its zeros.
    if (precision != 0 && text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') {
            text.pop_back();
        }
        if (!text.empty() && text.back() == '.') {
            text.pop_back();
        }
    }
    return text;
}

// Accepts any input without reporting an error. A pair with a bad first digit gives 0, a pair with
// a bad second digit gives the first digit alone, and an unpaired last character is dropped:
// "7f4zz1a" yields 127, 4 and 0.
std::vector<uint8_t> HexStringToBytes(std::string_view hex) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::vector<uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        uint8_t byte = 0;
        if (high >= 0) {
            byte = static_cast<uint8_t>(low >= 0 ? high * 16 + low : high);
        }
        bytes.push_back(byte);
    }
    return bytes;
}

// The comparison is case-sensitive and expects the leading dot.
bool HasDllExtension(std::string_view extension) { return extension == ".dll" || extension == ".so"; }

// Plug-in libraries are shared objects here.
std::string AppendDllExtension(std::string name) { return name + ".so"; }

// Tries the lock instead of waiting, so a mutex held by another thread causes an exception at
// once. On success it stays locked until this object is destroyed. The calling thread must not
// already hold the mutex, since try_lock on an owned std::mutex is undefined.
ExclusiveAccessTester::ExclusiveAccessTester(std::mutex& mutex) : mLock(mutex, std::try_to_lock) {
    if (!mLock.owns_lock()) {
        throw std::runtime_error("ExclusiveAccessTester unable to lock mutex");
    }
}

ExclusiveAccessTester::~ExclusiveAccessTester() = default;

} // namespace Varnel::Utilities
