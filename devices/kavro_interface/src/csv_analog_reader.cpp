#include "kavro_interface/csv_analog_reader.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace Varnel {
namespace {

constexpr const char* kDirectoryVariable = "VARNEL_ANALOG_FILES_PATH";

struct LoadedChannels {
    std::mutex mutex;
    std::map<int, std::vector<int16_t>> channels;
};

LoadedChannels& Loaded()
{
    static LoadedChannels loaded;
    return loaded;
}

} // namespace

int16_t CsvAnalogReader::ParseLine(const std::string& line)
{
    std::string::size_type start = 0;
    if (const auto comma = line.find(','); comma != std::string::npos) {
        const auto space = line.find(' ', comma);
        start = space != std::string::npos ? space + 1 : comma + 1;
    }
    const double value = std::strtod(line.c_str() + start, nullptr) * 1.33 * 2048.0;
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<int16_t>(std::trunc(std::fmax(-2048.0, std::fmin(2047.0, value))));
}

void CsvAnalogReader::LoadFile(const std::string& path, std::vector<int16_t>& samples)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("Error opening analog file " + path);
    }
    std::string line;
    while (std::getline(file, line)) {
        samples.push_back(ParseLine(line));
    }
    if (file.bad()) {
        throw std::runtime_error("Error reading analog file " + path);
    }
}

std::vector<int16_t> CsvAnalogReader::LoadFile(const std::string& path)
{
    std::vector<int16_t> samples;
    LoadFile(path, samples);
    return samples;
}

std::filesystem::path CsvAnalogReader::AnalogFileDirectory()
{
    if (const auto configured = Utilities::GetEnvironmentVariable(kDirectoryVariable); configured && !configured->empty()) {
        return *configured;
    }
    return std::filesystem::path(Utilities::GetRunningProcessPath()).parent_path() / "analog_files";
}

bool CsvAnalogReader::LoadFiles(uint32_t count)
{
    const std::filesystem::path directory = AnalogFileDirectory();
    for (uint32_t i = 0; i < count; ++i) {
        const std::filesystem::path path = directory / ("channel" + std::to_string(i + 1) + ".csv");
        std::vector<int16_t> samples = LoadFile(path.string());
        VARNEL_LOG_INFO(Loggers::main, "AnalogFile {} loaded!", i);
        LoadedChannels& loaded = Loaded();
        std::lock_guard lock(loaded.mutex);
        loaded.channels[static_cast<int>(i)] = std::move(samples);
    }
    return true;
}

std::vector<int16_t> CsvAnalogReader::GetChannelSamples(uint32_t channel)
{
    LoadedChannels& loaded = Loaded();
    std::lock_guard lock(loaded.mutex);
    const auto found = loaded.channels.find(static_cast<int>(channel));
    return found != loaded.channels.end() ? found->second : std::vector<int16_t>{};
}

uint32_t CsvAnalogReader::GetCyclicSample(const std::vector<int16_t>& samples, uint64_t index)
{
    if (samples.empty()) {
        return 0;
    }
    return static_cast<uint32_t>(static_cast<int32_t>(samples[index % samples.size()]));
}

} // namespace Varnel
