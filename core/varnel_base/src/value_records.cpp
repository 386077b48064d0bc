/*
 * Implements small measurement records: a range of ADC codes that can be widened, a linear scale
 * from code to voltage with defaults per device type, and the serialization of these and a few
 * graph values. Each Serialize specialization hands its fields one by one to SerializeField under
 * a fixed slash-prefixed path.
 */
#include "varnel_base/value_records.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Varnel {

namespace Graph {

AcquisitionInfo::AcquisitionInfo(int16_t minAdcCode, int16_t maxAdcCode)
    : mMinAdcCode(minAdcCode), mMaxAdcCode(maxAdcCode) {}

// The reversed limits, 32767 as minimum and -32768 as maximum, make this a neutral start for
// Extend: merging in the range -5 to 10 gives exactly -5 to 10.
AcquisitionInfo AcquisitionInfo::MakeEmpty() {
    return {std::numeric_limits<int16_t>::max(), std::numeric_limits<int16_t>::min()};
}

void AcquisitionInfo::Extend(const AcquisitionInfo& other) {
    mMinAdcCode = std::min(mMinAdcCode, other.mMinAdcCode);
    mMaxAdcCode = std::max(mMaxAdcCode, other.mMaxAdcCode);
}

} // namespace Graph

double VoltageScale::Apply(int16_t code) const {
    return static_cast<double>(code) * mGain + mOffset;
}

float VoltageScale::ApplyFloat(int16_t code) const {
    // Gain and offset are narrowed to float before the arithmetic, so the result can differ
    // slightly from Apply rounded to float.
    return static_cast<float>(code) * static_cast<float>(mGain) + static_cast<float>(mOffset);
}

VoltageScale DefaultVoltageScale(DeviceType deviceType) {
    switch (deviceType) {
    case DeviceType::Kavro4:
        // Maps codes 0 to 255 onto 0 to 5.
        return {5.0 / 255.0, 0.0};
    case DeviceType::Kavro8:
        // Maps the signed codes -2048 to 2047 onto 0 to 5; the offset includes half a code step so
        // that both ends meet the limits.
        return {5.0 / 4095.0, 2.5 + 2.5 / 4095.0};
    // Both types map codes -2048 to 2047 onto about -10 to 10, again with an offset of half a
    // step.
    case DeviceType::KavroPro8:
    case DeviceType::KavroPro16:
        // The offset is this exact double, slightly below 10 / 4095.
        return {20.0 / 4095.0, 0.0024420024420024333};
    default:
        throw std::runtime_error("invalid device type");
    }
}

template <>
void Serialize<Graph::AcquisitionInfo>(Graph::AcquisitionInfo& target, SerializeData& data) {
    SerializeField(target.mMinAdcCode, "/minAdcCode", data);
    SerializeField(target.mMaxAdcCode, "/maxAdcCode", data);
}

template <>
void Serialize<VoltageScale>(VoltageScale& target, SerializeData& data) {
    SerializeField(target.mGain, "/gain", data);
    SerializeField(target.mOffset, "/offset", data);
}

template <>
void Serialize<Graph::BigInt64>(Graph::BigInt64& target, SerializeData& data) {
    SerializeField(target.mValue, "/value", data);
}

template <>
void Serialize<Graph::PixelInterval>(Graph::PixelInterval& target, SerializeData& data) {
    SerializeField(target.mBegin, "/begin", data);
    SerializeField(target.mEnd, "/end", data);
}

template <>
void Serialize<Graph::PlusOrMinusValue>(Graph::PlusOrMinusValue& target, SerializeData& data) {
    SerializeField(target.mValue, "/value", data);
    SerializeField(target.mPlusOrMinus, "/plusOrMinus", data);
}

} // namespace Varnel
