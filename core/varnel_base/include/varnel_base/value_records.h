#pragma once

// Small value records shared by the analog data, measurement and render code.

#include "varnel_base/device_type.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>

namespace Varnel::Graph {

// The range of ADC codes seen in analog data. The empty value, MakeEmpty(),
// is {32767, -32768}, so that the first code merged in sets both ends.
struct AcquisitionInfo {
    int16_t mMinAdcCode = 0;
    int16_t mMaxAdcCode = 0;

    AcquisitionInfo() = default;
    AcquisitionInfo(int16_t minAdcCode, int16_t maxAdcCode);

    [[nodiscard]] static AcquisitionInfo MakeEmpty();
    // Widens this range to cover `other`.
    void Extend(const AcquisitionInfo& other);
    [[nodiscard]] bool operator==(const AcquisitionInfo& other) const = default;
};

// The integer alternative of the measurement value variant (whose owner tags
// it "BigInt64"); on its own it travels as {"value": n}.
struct BigInt64 {
    int64_t mValue = 0;
};

// A range of pixels in the render messages.
struct PixelInterval {
    int64_t mBegin = 0;
    int64_t mEnd = 0;
};

// A measured value and its uncertainty.
struct PlusOrMinusValue {
    double mValue = 0.0;
    double mPlusOrMinus = 0.0;
};

} // namespace Varnel::Graph

namespace Varnel {

// The linear map from ADC codes to volts: volts = code * gain + offset.
struct VoltageScale {
    double mGain = 0.0;    // volts per ADC code
    double mOffset = 0.0;  // volts at code 0

    [[nodiscard]] double Apply(int16_t code) const;
    // The same computed in float.
    [[nodiscard]] float ApplyFloat(int16_t code) const;
};

// The default scale of a device model with analog inputs (Kavro4, Kavro8,
// KavroPro8, KavroPro16); any other throws std::runtime_error
// "invalid device type".
[[nodiscard]] VoltageScale DefaultVoltageScale(DeviceType deviceType);

// The int16 members travel as JSON integers; a number outside the int16 range
// is refused.
template <> void Serialize<Graph::AcquisitionInfo>(Graph::AcquisitionInfo& target,
                                                   SerializeData& data);
template <> void Serialize<VoltageScale>(VoltageScale& target, SerializeData& data);
template <> void Serialize<Graph::BigInt64>(Graph::BigInt64& target, SerializeData& data);
template <> void Serialize<Graph::PixelInterval>(Graph::PixelInterval& target, SerializeData& data);
template <> void Serialize<Graph::PlusOrMinusValue>(Graph::PlusOrMinusValue& target,
                                                    SerializeData& data);

} // namespace Varnel
