#pragma once

// Builds calibration documents for the tests; every element can be replaced.

#include <optional>
#include <string>
#include <vector>

namespace Varnel::CalibrationClient::Testing {

struct CalibrationDocument {
    std::string deviceId = "7";
    std::string deviceType = "5";
    std::vector<std::string> rangeItems;
    std::vector<std::string> filterItems;
    std::optional<std::string> adcGain;
    // Inserted inside <px> before everything else.
    std::string extra;

    [[nodiscard]] std::string Xml() const;
};

[[nodiscard]] std::string RangeItem(const std::string& channel, const std::string& minimum,
                                    const std::string& maximum);
// `count` coefficients first, first+1, ... written as whole numbers.
[[nodiscard]] std::string FilterItem(const std::string& channel, const std::string& sampleRate, int count = 30,
                                     int first = 1, const std::string& groupDelay = "3",
                                     const std::string& impulseLength = "4");

} // namespace Varnel::CalibrationClient::Testing
