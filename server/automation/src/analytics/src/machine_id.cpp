/*
 * Keeps one id per user in a small text file and hands it out for the life of the process.
 * GetMachineId caches what ReadOrCreateMachineId returns, which is the stored line, a fresh id
 * from GenerateMachineId once it is written, or the fallback.
 */
#include "analytics/machine_id.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <uuid/uuid.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace Varnel::Automation {

std::string GenerateMachineId()
{
    // libuuid draws the bytes from the system's random source and sets the
    // version (4) and variant bits.
    uuid_t bytes;
    uuid_generate_random(bytes);
    // 36 characters plus the terminating NUL that libuuid writes.
    std::array<char, 37> text{};
    uuid_unparse_lower(bytes, text.data());
    return std::string(text.data(), 36);
}

std::string ReadOrCreateMachineId()
{
    const std::filesystem::path folder = Utilities::GetAppDataPath("KavroAutomation");
    const std::filesystem::path file = folder / "machine-id";
    {
        std::ifstream input(file);
        std::string line;
        if (input.is_open() && std::getline(input, line)) {
            // A file written with Windows line ends keeps its CR on Linux.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // An empty first line counts as a missing id, so the file is rewritten below.
            if (!line.empty()) {
                return line;
            }
        }
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        VARNEL_LOG_WARN(Loggers::main, "Could not create {}: {}", folder.string(), error.message());
        return kUnknownMachineId;
    }
    std::string id = GenerateMachineId();
    std::ofstream output(file, std::ios::trunc);
    if (output.is_open()) {
        output << id << '\n';
        // Flushed before the stream is tested, since a buffered write may fail only here.
        output.flush();
        if (output) {
            return id;
        }
    }
    VARNEL_LOG_WARN(Loggers::main, "Could not write {}; analytics will report this machine as {}.", file.string(),
                    kUnknownMachineId);
    return kUnknownMachineId;
}

std::string GetMachineId()
{
    // Concurrent first calls wait for one initialization. A fallback id is kept as well, until the
    // process restarts.
    static const std::string id = ReadOrCreateMachineId();
    return id;
}

} // namespace Varnel::Automation
