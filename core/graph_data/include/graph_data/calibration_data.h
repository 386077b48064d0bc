#pragma once

// The per-unit calibration of second-generation Kavro devices with analog
// inputs: for every supported analog sample rate and every analog channel a
// digital correction filter (five second-order sections in direct form I),
// and for every channel its full-scale voltage range. It reaches the graph
// inside the device node's and the calibration filter's set-calibration
// actions (member "/calibration"); CalibrationData is its graph record.
//
// JSON: "/calibrationSets" is an object with one member per sample rate, named
// with the C format "%f" (500 MS/s is "500000000.000000"), in ascending rate
// order, each an array with one calibration set per channel. A failed read
// leaves the calibration partly filled; callers discard it.

#include "graph_data/data.h"

#include "varnel_base/serialize_data.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Graph::Kavro2Device {

struct VoltageRange {
    double mMinimumVoltage = 0.0;  // "/minimumVoltage", volts
    double mMaximumVoltage = 0.0;  // "/maximumVoltage", volts

    [[nodiscard]] bool operator==(const VoltageRange& other) const = default;
};

// One second-order section; the leading denominator coefficient a0 is not
// stored.
struct BiquadSection {
    double mB0 = 0.0;  // "/b0"
    double mB1 = 0.0;  // "/b1"
    double mB2 = 0.0;  // "/b2"
    double mA1 = 0.0;  // "/a1"
    double mA2 = 0.0;  // "/a2"

    [[nodiscard]] bool operator==(const BiquadSection& other) const = default;
};

inline constexpr std::size_t kBiquadSectionCount = 5;
using BiquadCascade = std::array<BiquadSection, kBiquadSectionCount>;

// The correction filter of one channel at one sample rate.
struct CalibrationSet {
    BiquadCascade mDf1SosCoefficients{};  // "/df1SosCoefficients", exactly 5 entries
    int64_t mGroupDelay = 0;              // "/groupDelay", samples
    int64_t mImpulseLength = 0;           // "/impulseLength", samples of start-up transient

    [[nodiscard]] bool operator==(const CalibrationSet& other) const = default;
};

// Sample rate (samples per second) to one set per analog channel, by channel.
using CalibrationSetsByRate = std::map<double, std::vector<CalibrationSet>>;

struct Calibration {
    std::string mDeviceId;                              // "/deviceId"
    std::vector<VoltageRange> mFullScaleVoltageRanges;  // "/fullScaleVoltageRanges", per channel
    CalibrationSetsByRate mCalibrationSets;             // "/calibrationSets"
    std::optional<double> mHittiteAdcGainRegisterValue = 0.0;  // "/hittiteAdcGainRegisterValue"

    [[nodiscard]] bool operator==(const Calibration& other) const = default;
};

// Builds a set from coefficient rows of six doubles (b0, b1, b2, a0, a1, a2):
// row i becomes section i, a0 dropped; surplus elements after the last whole
// row are ignored and sections without a row stay zero. More than five rows
// throw std::out_of_range "invalid array<T, N> subscript".
[[nodiscard]] CalibrationSet MakeCalibrationSet(const std::vector<double>& coefficients,
                                                int64_t groupDelay, int64_t impulseLength);

} // namespace Varnel::Graph::Kavro2Device

namespace Varnel::Graph {

class CalibrationData : public Data {
public:
    static TypeId TypeName();
    CalibrationData();
    explicit CalibrationData(Kavro2Device::Calibration calibration);
    ~CalibrationData() override;
    CalibrationData(const CalibrationData&) = default;
    CalibrationData& operator=(const CalibrationData&) = default;

    // 112, whatever the sizes of the vectors and the map.
    [[nodiscard]] uint64_t SizeInBytes() const override;

    Kavro2Device::Calibration mCalibration;  // "/calibration"
};

} // namespace Varnel::Graph

namespace Varnel {
template <> void Serialize<Graph::Kavro2Device::VoltageRange>(
    Graph::Kavro2Device::VoltageRange& target, SerializeData& data);
template <> void Serialize<Graph::Kavro2Device::BiquadSection>(
    Graph::Kavro2Device::BiquadSection& target, SerializeData& data);
// Exactly five entries: any other length throws VarnelException "error
// deserializing std::array, expected length 5, got <n>".
template <> void Serialize<Graph::Kavro2Device::BiquadCascade>(
    Graph::Kavro2Device::BiquadCascade& target, SerializeData& data);
template <> void Serialize<Graph::Kavro2Device::CalibrationSet>(
    Graph::Kavro2Device::CalibrationSet& target, SerializeData& data);
// Member names are read with std::stod (std::invalid_argument or
// std::out_of_range for a bad name); a name that is not a finite rate throws
// VarnelException "calibration sample rate is not a finite number: <name>".
template <> void Serialize<Graph::Kavro2Device::CalibrationSetsByRate>(
    Graph::Kavro2Device::CalibrationSetsByRate& target, SerializeData& data);
template <> void Serialize<Graph::Kavro2Device::Calibration>(
    Graph::Kavro2Device::Calibration& target, SerializeData& data);
template <> void Serialize<Graph::CalibrationData>(Graph::CalibrationData& target,
                                                   SerializeData& data);
} // namespace Varnel
