#include "analytics/machine_id.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>

namespace Varnel::Automation {

std::string GenerateMachineId()
{
    std::random_device source;
    std::array<uint8_t, 16> bytes{};
    for (std::size_t draw = 0; draw < 4; ++draw) {
        const uint32_t value = source();
        for (std::size_t i = 0; i < 4; ++i) {
            bytes[draw * 4 + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string id;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            id += '-';
        }
        id += fmt::format("{:02x}", bytes[i]);
    }
    return id;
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
    static const std::string id = ReadOrCreateMachineId();
    return id;
}

} // namespace Varnel::Automation
