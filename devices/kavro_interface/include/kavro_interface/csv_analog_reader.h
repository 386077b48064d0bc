#pragma once

// CsvAnalogReader: recorded analog channels for simulated devices, read from
// CSV files into signed 12-bit samples. Each line gives one sample: the
// value after the first comma (and after the first space that follows it),
// or the whole line without a comma; it is scaled by 1.33 * 2048 and clamped
// to -2048..2047. Text that is no number gives 0.
//
// LoadFiles reads channel i from "<directory>/channel<i + 1>.csv", the
// directory being VARNEL_ANALOG_FILES_PATH or, unset, the folder
// "analog_files" beside the program. The loaded channels are kept for the
// whole run of the program behind one mutex.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Varnel {

class CsvAnalogReader {
public:
    // Appends the file's samples. Throws std::runtime_error "Error opening
    // analog file <path>" when it cannot be read.
    static void LoadFile(const std::string& path, std::vector<int16_t>& samples);
    [[nodiscard]] static std::vector<int16_t> LoadFile(const std::string& path);

    // Loads channels 0 to count - 1 from the analog file directory, each
    // replacing an earlier load of that channel; true when all are loaded.
    // A file that cannot be read throws as LoadFile does; the channels
    // before it stay loaded.
    static bool LoadFiles(uint32_t count);
    // The directory LoadFiles reads.
    [[nodiscard]] static std::filesystem::path AnalogFileDirectory();

    // A copy of the channel's samples; empty for a channel not loaded.
    [[nodiscard]] static std::vector<int16_t> GetChannelSamples(uint32_t channel);

    // samples[index mod size], sign-extended; 0 for no samples.
    [[nodiscard]] static uint32_t GetCyclicSample(const std::vector<int16_t>& samples, uint64_t index);

    // The sample one line gives.
    [[nodiscard]] static int16_t ParseLine(const std::string& line);
};

} // namespace Varnel
