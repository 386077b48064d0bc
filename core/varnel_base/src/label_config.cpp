/*
 * Reads lines of a label and a number into targets supplied by the caller, and requires every
 * expected label exactly once. ReadLabelConfigFile repeats the whole read when it fails. Targets
 * are written as lines are parsed, so a failed read may already have changed some of them.
 */
#include "varnel_base/utilities.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace Varnel::Utilities {

namespace {

// Five attempts have four pauses between them, so a lasting failure is reported after at least 20
// ms.
constexpr int kAttempts = 5;
constexpr auto kRetryDelay = std::chrono::milliseconds(5);

// 2^63: the first double that no int64_t holds.
constexpr double kInt64Limit = 9223372036854775808.0;

void ReadLabelConfigFileOnce(const std::filesystem::path& path, std::vector<LabelConfigEntry> entries) {
    std::ifstream file(path);
    if (!file) {
        throw std::runtime_error(fmt::format("unable to load file {}", path.string()));
    }
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string label;
        double number = 0.0;
        // A blank line fails here as well, while text after the number is ignored.
        if (!(fields >> label >> number)) {
            throw std::runtime_error(fmt::format("unable to parse line {}", line));
        }
        // The colon is optional: "rate: 3" and "rate 3" both set the label rate.
        if (!label.empty() && label.back() == ':') {
            label.pop_back();
        }
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const LabelConfigEntry& candidate) { return candidate.mLabel == label; });
        if (entry == entries.end()) {
            throw std::runtime_error(fmt::format("unkown label {} found in config file", label));
        }
        // Integer targets drop the decimals, so 2.9 is stored as 2.
        if (auto* integer = std::get_if<int64_t*>(&entry->mTarget)) {
            // A number no int64_t holds would make the conversion undefined.
            if (!std::isfinite(number) || number >= kInt64Limit || number < -kInt64Limit) {
                throw std::runtime_error(fmt::format("unable to parse line {}", line));
            }
            **integer = static_cast<int64_t>(number);
        } else {
            *std::get<double*>(entry->mTarget) = number;
        }
        // A label that appears twice is no longer found the second time and is reported as
        // unknown.
        entries.erase(entry);
    }
    if (!entries.empty()) {
        throw std::runtime_error("not all labels read from config file");
    }
}

} // namespace

void ReadLabelConfigFile(const std::filesystem::path& path, std::vector<LabelConfigEntry> entries) {
    for (int attempt = 1;; ++attempt) {
        try {
            // Passes a copy of the entries, because each read erases those it has filled and the
            // next attempt needs the full list.
            ReadLabelConfigFileOnce(path, entries);
            return;
        } catch (const std::runtime_error& error) {
            if (attempt == kAttempts) {
                throw std::runtime_error(error.what());
            }
        }
        // The file may be being rewritten by another program.
        std::this_thread::sleep_for(kRetryDelay);
    }
}

} // namespace Varnel::Utilities
