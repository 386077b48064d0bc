#pragma once

// Small wrappers over operating-system services and a few string and number
// helpers. All functions may be called from any thread. Text is UTF-8.

#include "varnel_base/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace Varnel::Utilities {

// --- Environment and text conversion -------------------------------------

// The value of an environment variable; empty when unset or set to "".
[[nodiscard]] std::optional<std::string> GetEnvironmentVariable(std::string_view name);
void SetEnvironmentVariable(std::string_view name, std::string_view value);
void UnsetEnvironmentVariable(std::string_view name);

// The fields of `text` between occurrences of `delimiter`. Adjacent delimiters
// give an empty field, a trailing delimiter no empty last field, an empty text
// no field. Throws std::invalid_argument for an empty delimiter.
[[nodiscard]] std::vector<std::string> Split(std::string_view text, const std::string& delimiter);

// UTF-16 to UTF-8 and back. Malformed input throws std::range_error
// "bad conversion".
[[nodiscard]] std::string ToUtf8(const std::u16string& text);
[[nodiscard]] std::u16string ToWide(const std::string& text);

// --- Paths ----------------------------------------------------------------

// The per-user application data folder joined with `relative`: APPDATA when
// set, else $XDG_DATA_HOME, else $HOME/.local/share; `relative` alone when
// none of them is set.
[[nodiscard]] std::filesystem::path GetAppDataPath(std::string_view relative);

// $HOME/Desktop ("/Desktop" when HOME is unset).
[[nodiscard]] std::filesystem::path GetDesktopPath();

// A folder of this run, made owner-only under the system temporary folder on
// the first call and kept until exit (not removed). A failure to create it is
// logged, not thrown; the path returned may then not exist.
[[nodiscard]] std::filesystem::path GetSessionTemporaryDirectory();

// Writes `bytes` to GetSessionTemporaryDirectory() / `name` and returns that
// path. A failed open or write is not reported.
std::filesystem::path WriteSessionTemporaryFile(std::string name, std::span<const uint8_t> bytes);

// Makes a new owner-only folder named `pattern` with its last six characters,
// "XXXXXX", replaced so that the folder did not exist; its path, or the
// system's error.
[[nodiscard]] Result<std::filesystem::path, std::error_code> CreateUniqueDirectory(std::string pattern);

// True for a folder, not a link to one, that belongs to the process's
// effective user.
[[nodiscard]] bool IsOwnDirectory(const std::filesystem::path& path);

// True when `host` names this machine's loopback interface: "localhost" (any
// case), an IPv4 address in dotted-quad form within 127.0.0.0/8, or the IPv6
// loopback address in brackets ("[::1]").
[[nodiscard]] bool IsLoopbackHost(std::string host);

// --- Error texts ----------------------------------------------------------

// "Error(<code>) " followed by the system's text for the errno value `code`.
[[nodiscard]] std::string GetSystemErrorMessage(uint32_t code);
// The same for the calling thread's errno.
[[nodiscard]] std::string GetLastErrorMessage();

// `text` cut so that it costs at most `maxCost`, on a UTF-8 character
// boundary, with "..." (cost 3) in place of what was cut ("..." alone when
// `maxCost` leaves no room for more); a text that fits is returned unchanged.
// Each byte costs `byteCost` of it, 1 when none is given (`maxCost` is then a
// number of bytes).
[[nodiscard]] std::string CutText(std::string_view text, std::size_t maxCost,
                                  std::size_t (*byteCost)(char) = nullptr);

// A value from outside the program (a request field, a name read from a
// file) as an error text quotes it: cut to kMaxEchoedTextBytes with CutText,
// so that the text around it reaches the client whole however long the
// value is.
inline constexpr std::size_t kMaxEchoedTextBytes = 256;
[[nodiscard]] std::string EchoedText(std::string_view value);

// --- Process and threads --------------------------------------------------

// Full path of the running executable. A failed query is an assertion failure.
[[nodiscard]] std::string GetRunningProcessPath();
[[nodiscard]] uint32_t GetCurrentProcessId();
// True unless the system reports that no process has the id `pid`. A process
// of another user counts as running, and so does an id of 0 or below (it
// names no single process).
[[nodiscard]] bool IsProcessRunning(int32_t pid);
// The system's id of the calling thread (the one system tools show).
[[nodiscard]] uint32_t GetCurrentOsThreadId();
// The standard library's hash of the calling thread's id.
[[nodiscard]] uint64_t GetCurrentThreadIdHash();
// Names the calling thread for debuggers and crash reports; the system keeps
// at most the first 15 bytes (cut at a UTF-8 character boundary).
void SetCurrentThreadName(const std::string& name);
// Sets the calling thread's niceness (-20, the highest priority, to 19). False,
// with errno set, when the system refuses: without privileges a thread may
// only lower its priority.
[[nodiscard]] bool SetCurrentThreadNiceness(int niceness);
// Writes `question` to the process's controlling terminal and reads what one
// read returns of the answer (up to 16 bytes); none without a terminal, when
// the question cannot be written whole, or when nothing is read.
[[nodiscard]] std::optional<std::string> AskOnTerminal(std::string_view question);
// Restricts the process to the lowest `count` processors it may use now and
// prints the old and new masks to standard output.
void SetProcessAffinity(int count);

// --- Memory ---------------------------------------------------------------

// All zero when the system query fails. "Page file" figures are the commit
// limit and what can still be committed.
struct MemoryStatus {
    uint32_t mMemoryLoad = 0;  // percent of physical memory in use
    uint64_t mTotalPhysical = 0;
    uint64_t mAvailablePhysical = 0;
    uint64_t mTotalPageFile = 0;
    uint64_t mAvailablePageFile = 0;
    uint64_t mTotalVirtual = 0;
    uint64_t mAvailableVirtual = 0;
};

[[nodiscard]] MemoryStatus GetMemoryStatus();
// "Load(n) PhysAvail(n MB) PhysTotal(...) ... VirtTotal(n MB) " in MiB.
[[nodiscard]] std::string GetMemoryStatusText();
[[nodiscard]] std::string FormatMemoryStatus(const MemoryStatus& status);

// --- Strings and numbers --------------------------------------------------

[[nodiscard]] std::string TrimLeft(const std::string& text);
[[nodiscard]] std::string TrimRight(const std::string& text);
[[nodiscard]] std::string Trim(const std::string& text);

// Fixed notation with `precision` decimals; unless precision is 0, trailing
// zeros and then a trailing point are removed.
[[nodiscard]] std::string DoubleToString(double value, int precision);

// Two hex characters per byte; a final odd character is ignored.
[[nodiscard]] std::vector<uint8_t> HexStringToBytes(std::string_view hex);

// True for the extension of a plug-in library: ".dll", or ".so" here.
[[nodiscard]] bool HasDllExtension(std::string_view extension);
// `name` with the plug-in library extension (".so").
[[nodiscard]] std::string AppendDllExtension(std::string name);

// Decimal parsing as the standard sto* functions do it (leading blanks
// skipped, trailing characters ignored). Throws std::invalid_argument
// "invalid stoX argument" or std::out_of_range "stoX argument out of range";
// `out` is written only on success. The 8-bit forms parse 32 bits and keep
// the low 8 bits.
void ParseNumber(int8_t& out, const std::string& text);
void ParseNumber(uint8_t& out, const std::string& text);
void ParseNumber(int32_t& out, const std::string& text);
void ParseNumber(uint32_t& out, const std::string& text);
void ParseNumber(float& out, const std::string& text);
void ParseNumber(double& out, const std::string& text);
void ParseNumber(int64_t& out, const std::string& text);
void ParseNumber(uint64_t& out, const std::string& text);

// --- Label files ----------------------------------------------------------

// One expected label of a label file and where its number goes.
struct LabelConfigEntry {
    std::string mLabel;
    std::variant<int64_t*, double*> mTarget;
};

// Reads lines "<label>[:] <number>" into the entries' targets; every entry
// must appear exactly once. Retries up to 5 times, 5 ms apart, then throws
// std::runtime_error with one of "unable to load file {}",
// "unable to parse line {}", "unkown label {} found in config file",
// or "not all labels read from config file". A number that an integer target
// cannot hold (out of range, infinite, NaN) is "unable to parse line {}".
void ReadLabelConfigFile(const std::filesystem::path& path, std::vector<LabelConfigEntry> entries);

// Holds `mutex` for its lifetime; throws std::runtime_error
// "ExclusiveAccessTester unable to lock mutex" if someone else holds it.
class ExclusiveAccessTester {
public:
    explicit ExclusiveAccessTester(std::mutex& mutex);
    ~ExclusiveAccessTester();
    ExclusiveAccessTester(const ExclusiveAccessTester&) = delete;
    ExclusiveAccessTester& operator=(const ExclusiveAccessTester&) = delete;

private:
    std::unique_lock<std::mutex> mLock;
};

} // namespace Varnel::Utilities
