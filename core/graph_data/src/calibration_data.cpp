/*
 * Builds filter coefficient sets from flat lists of numbers and converts a device calibration to
 * and from JSON. The Serialize specializations follow the nesting of the data: a calibration holds
 * sets grouped by sample rate, a set holds a cascade, and a cascade holds sections of five
 * coefficients. Two containers have code of their own, the cascade because its length is fixed and
 * the rate map because its keys must become text. Both store their entries one at a time, so an
 * exception midway leaves the target partly replaced.
 */
#include "graph_data/calibration_data.h"

#include "varnel_base/type_name.h"
#include "varnel_base/varnel_exception.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace Varnel::Graph::Kavro2Device {

// Cuts the list into rows of six in the order b0, b1, b2, a0, a1, a2. The division rounds down, so
// 13 values give two rows and the last value is ignored. Sections without a row keep what
// CalibrationSet's construction gave them.
CalibrationSet MakeCalibrationSet(const std::vector<double>& coefficients, int64_t groupDelay,
                                  int64_t impulseLength) {
    constexpr std::size_t kRowLength = 6;
    const std::size_t rows = coefficients.size() / kRowLength;
    // Must come before the loop, which indexes the fixed array of sections without a check of its
    // own.
    if (rows > kBiquadSectionCount) {
        throw std::out_of_range("invalid array<T, N> subscript");
    }
    CalibrationSet set;
    set.mGroupDelay = groupDelay;
    set.mImpulseLength = impulseLength;
    for (std::size_t row = 0; row < rows; ++row) {
        // Row 1 starts at element 6, row 2 at element 12.
        const double* values = coefficients.data() + row * kRowLength;
        // values[3] is a0, which the sections do not keep.
        set.mDf1SosCoefficients[row] = {values[0], values[1], values[2], values[4], values[5]};
    }
    return set;
}

} // namespace Varnel::Graph::Kavro2Device

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(CalibrationData, "Varnel::Graph::CalibrationData")

CalibrationData::CalibrationData() : Data(TypeName()) {}

CalibrationData::CalibrationData(Kavro2Device::Calibration calibration)
    : Data(TypeName()), mCalibration(std::move(calibration)) {}

CalibrationData::~CalibrationData() = default;

// Constant, however many calibration sets are held.
uint64_t CalibrationData::SizeInBytes() const {
    return 112;
}

} // namespace Varnel::Graph

namespace Varnel {

using Graph::Kavro2Device::BiquadCascade;
using Graph::Kavro2Device::BiquadSection;
using Graph::Kavro2Device::Calibration;
using Graph::Kavro2Device::CalibrationSet;
using Graph::Kavro2Device::CalibrationSetsByRate;
using Graph::Kavro2Device::VoltageRange;

template <>
void Serialize<VoltageRange>(VoltageRange& target, SerializeData& data) {
    SerializeField(target.mMinimumVoltage, "/minimumVoltage", data);
    SerializeField(target.mMaximumVoltage, "/maximumVoltage", data);
}

template <>
void Serialize<BiquadSection>(BiquadSection& target, SerializeData& data) {
    SerializeField(target.mB0, "/b0", data);
    SerializeField(target.mB1, "/b1", data);
    SerializeField(target.mB2, "/b2", data);
    SerializeField(target.mA1, "/a1", data);
    SerializeField(target.mA2, "/a2", data);
}

template <>
void Serialize<BiquadCascade>(BiquadCascade& target, SerializeData& data) {
    if (data.IsWriting()) {
        Detail::BeginArray(data);
        for (BiquadSection& section : target) {
            SerializeData child(data.GetAllocator());
            Serialize<BiquadSection>(section, child);
            Detail::AppendElement(data, child);
        }
        return;
    }
    const std::size_t size = Detail::ArraySize(data);
    // A std::array cannot grow or shrink, so a cascade of any other length is refused before a
    // section is changed.
    if (size != target.size()) {
        throw VarnelException("error deserializing std::array, expected length " +
                              std::to_string(target.size()) + ", got " + std::to_string(size));
    }
    for (std::size_t i = 0; i < size; ++i) {
        SerializeData child = Detail::ArrayElement(data, i);
        // Starts from a default section so that no old coefficient can survive the read.
        target[i] = BiquadSection{};
        Serialize<BiquadSection>(target[i], child);
    }
}

template <>
void Serialize<CalibrationSet>(CalibrationSet& target, SerializeData& data) {
    SerializeField(target.mDf1SosCoefficients, "/df1SosCoefficients", data);
    SerializeField(target.mGroupDelay, "/groupDelay", data);
    SerializeField(target.mImpulseLength, "/impulseLength", data);
}

template <>
void Serialize<CalibrationSetsByRate>(CalibrationSetsByRate& target, SerializeData& data) {
    if (data.IsWriting()) {
        Detail::BeginMap(data);
        for (auto& [rate, sets] : target) {
            // Six decimals are kept: 1000000.0 becomes "1000000.000000". Rates that agree in that
            // text share a name, and on reading the later entry wins.
            std::string name = std::to_string(rate);  // the C format "%f"
            SerializeData nameData(data.GetAllocator());
            Serialize<std::string>(name, nameData);
            SerializeData value(data.GetAllocator());
            Serialize<std::vector<CalibrationSet>>(sets, value);
            Detail::AppendMapEntry(data, nameData, value);
        }
        return;
    }
    const std::size_t size = Detail::MapSize(data);
    target.clear();
    for (std::size_t i = 0; i < size; ++i) {
        SerializeData nameData = Detail::MapEntryName(data, i);
        std::string name;
        Serialize<std::string>(name, nameData);
        // std::stod throws std::invalid_argument when no number is found and std::out_of_range
        // when it does not fit. It also accepts "nan" and "inf", which is why the result is tested
        // next.
        const double rate = std::stod(name);
        // A NaN key would break the map's ordering.
        if (!std::isfinite(rate)) {
            throw VarnelException("calibration sample rate is not a finite number: " + name);
        }
        SerializeData value = Detail::MapEntryValue(data, i);
        std::vector<CalibrationSet> sets;
        Serialize<std::vector<CalibrationSet>>(sets, value);
        // Moves the sets in and replaces an earlier entry whose name gave the same rate, as "5"
        // and "5.0" do.
        target.insert_or_assign(rate, std::move(sets));
    }
}

template <>
void Serialize<Calibration>(Calibration& target, SerializeData& data) {
    SerializeField(target.mDeviceId, "/deviceId", data);
    SerializeField(target.mFullScaleVoltageRanges, "/fullScaleVoltageRanges", data);
    SerializeField(target.mCalibrationSets, "/calibrationSets", data);
    SerializeField(target.mHittiteAdcGainRegisterValue, "/hittiteAdcGainRegisterValue", data);
}

template <>
void Serialize<Graph::CalibrationData>(Graph::CalibrationData& target, SerializeData& data) {
    SerializeField(target.mCalibration, "/calibration", data);
}

} // namespace Varnel
