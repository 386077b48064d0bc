#pragma once

// The limits and rates of one MSO pod variant, looked up by pod part number
// from a table fixed at program start, and the boards each pod is built from,
// its speed grade and its ADC register sequence. A new pod is one row of that
// table (mso_device_constants.cpp).
// The record is a plain value copied by every holder; the look-ups read only
// immutable tables (any thread).

#include "mso_device/board/component/adc_12qj1600.h"
#include "mso_device/board/component/vga_lmh6518.h"
#include "mso_device/board/mso_part_numbers.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace Varnel {

// The offset DAC's fixed range and resolution.
namespace Dac_8565_Constants {
inline constexpr double DacMinVoltage = -2.5;
inline constexpr double DacMaxVoltage = 2.5;
inline constexpr int32_t DacBitCount = 16;
} // namespace Dac_8565_Constants

struct MsoDeviceConstants {
    double mMinInputVoltage = 0.0;  // V
    double mMaxInputVoltage = 0.0;  // V
    int16_t mMinAdcCode = 0;
    int16_t mMaxAdcCode = 0;
    uint32_t mAdcResolutionBits = 0;
    int64_t mAnalogChannelCount = 0;
    int64_t mSmartCablePortCount = 0;
    double mClockRateHz = 0.0;             // FPGA timestamp ticks per second
    double mAnalogSampleRate = 0.0;        // per channel, before downsampling
    double mAnalogBandwidthHz = 0.0;
    double mScopeDigitalSampleRate = 0.0;  // digital signals derived from the scope channels
    uint64_t mMaxWaveformSampleLength = 0;
    uint64_t mMinAnalogSamplesPerPacket = 0;
    uint64_t mMaxAnalogSamplesPerPacket = 0;
    double mMinCapableDacVoltage = 0.0;
    double mMaxCapableDacVoltage = 0.0;
    double mMinUsableDacVoltage = 0.0;
    double mMaxUsableDacVoltage = 0.0;
    int32_t mDacBitDepth = 0;
    uint64_t mDdrMemoryCapacityMegabytes = 0;
    FpgaImageType mFpgaImageType = FpgaImageType::GSa_1_6;
    VgaFilter mVgaFilter = VgaFilter::Full;
    int64_t mAnalogLimit_MaxDownsampleRatio = 0;
    int64_t mAnalogLimit_MinTotalTriggerBufferLength = 0;  // samples
    int64_t mAnalogLimit_MaxTotalTriggerBufferLength = 0;  // samples per channel
    int64_t mAnalogLimit_MinTriggerBufferIndex = 0;        // the negative pre-trigger extent
    int64_t mAnalogLimit_MaxTriggerBufferIndex = 0;
    int64_t mAnalogLimit_MaxHoldoffSamples = 0;
    int64_t mAnalogLimit_MaxTimeoutSamples = 0;
    uint32_t mDigitalLimit_MinGlitchFilterLength = 0;
    uint32_t mDigitalLimit_MaxGlitchFilterLength = 0;
    double mLascSampleRateHz = 0.0;  // logic-analyzer smart cables
    double mLascMinAllowedDacVoltage = 0.0;
    double mLascMaxAllowedDacVoltage = 0.0;

    // The voltage the offset DAC really produces for a request: clamped into
    // the usable range (NaN passes), quantized to a 16-bit code with 65535
    // steps over 5 V and converted back with 32768 codes per 2.5 V; NaN gives
    // 0. A record whose DAC members disagree with Dac_8565_Constants is a
    // programming error (assertion).
    [[nodiscard]] double ClampAndQuantizeDacVoltage(double volts) const;
    // mMaxAdcCode - mMinAdcCode + 1.
    [[nodiscard]] int32_t GetAdcCodeCount() const;

    friend bool operator==(const MsoDeviceConstants&, const MsoDeviceConstants&) = default;
};

// The pod's record. A value that is no pod throws std::out_of_range
// "invalid unordered_map<K, T> key".
[[nodiscard]] MsoDeviceConstants GetMsoDeviceConstants(MsoPodPartNumber pod);
// The main board and AFE board of the pod; the same failure.
[[nodiscard]] std::pair<MsoMainBoardPartNumber, MsoAfeBoardPartNumber> GetPodBoardPartNumbers(MsoPodPartNumber pod);

// The bandwidth group of a pod, which picks its signal offsets.
enum class MsoPodSpeedGrade {
    Bandwidth100MHz,
    Bandwidth200MHz,
};

// The pod's speed grade; none for a value that is no pod.
[[nodiscard]] std::optional<MsoPodSpeedGrade> FindPodSpeedGrade(MsoPodPartNumber pod);
// The ADC's built-in register sequence of the pods whose analog sample rate
// is `analogSampleRate` (pods of one rate share it); none when no pod samples
// at that rate.
[[nodiscard]] const std::vector<AdcRegisterValue>* FindAdcRegisterSequence(double analogSampleRate);

// Every member in declaration order under its key ("/minInputVoltage", ...);
// the ADC codes travel as signed 32-bit integers narrowed to 16 bits.
template <> void Serialize<MsoDeviceConstants>(MsoDeviceConstants& target, SerializeData& data);

} // namespace Varnel
