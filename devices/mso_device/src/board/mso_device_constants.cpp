/*
 * Answers what a pod with a given part number can do. The constant table kPods holds one row for
 * each known pod, and MakeConstants joins a row with the values shared by all pods into an
 * MsoDeviceConstants. Lookups by part number go through the map in FindRow; FindPod turns a miss
 * into an exception, while FindPodSpeedGrade returns an empty optional. ADC register sequences are
 * found by sample rate instead. The record can also limit and quantize DAC voltages, and it is
 * transferred to and from JSON member by member.
 */
#include "mso_device/board/mso_device_constants.h"

#include "mso_device/board/component/dac_8565.h"
#include "varnel_base/assertions.h"

#include <cmath>
#include <stdexcept>
#include <unordered_map>

namespace Varnel {

namespace {

// What varies between pods; everything else is shared.
struct PodRow {
    // The rows of kPods are filled by position, so a field added or moved here needs the same
    // change in each row. Neighbours of one type, such as rate and bandwidthHz, could be swapped
    // without a compile error.
    MsoPodPartNumber pod;
    int64_t channels;
    uint32_t adcBits;
    // Upper end of the code range: 2040, which is 255 * 8, in the 9-bit rows and 2047 in the
    // 12-bit rows. The lower end is -2048 for both.
    int16_t maxAdcCode;
    double rate;  // clock, analog and scope-digital rates
    double bandwidthHz;
    uint64_t maxWaveformSamples;
    uint64_t ddrMegabytes;
    FpgaImageType fpgaImage;
    VgaFilter vgaFilter;
    int64_t maxTotalTriggerBuffer;
    double lascSampleRateHz;
    MsoMainBoardPartNumber mainBoard;
    MsoAfeBoardPartNumber afeBoard;
    MsoPodSpeedGrade speedGrade;
    const std::vector<AdcRegisterValue>& (*adcSequence)();  // the ADC's sequence for `rate`
};

// Buffer limits of 250, 500 and 1000 times 2^20, each less 16384; the first comes to 262127616. In
// each row the multiplier equals ddrMegabytes / (1.5 * channels), for example 1500 / (1.5 * 4) =
// 250 and 3000 / (1.5 * 2) = 1000.
constexpr int64_t kTotal250 = 250LL * (1 << 20) - 16384;
constexpr int64_t kTotal500 = 500LL * (1 << 20) - 16384;
constexpr int64_t kTotal1000 = 1000LL * (1 << 20) - 16384;

using P = MsoPodPartNumber;
using M = MsoMainBoardPartNumber;
using A = MsoAfeBoardPartNumber;
constexpr MsoPodSpeedGrade k100 = MsoPodSpeedGrade::Bandwidth100MHz;
constexpr MsoPodSpeedGrade k200 = MsoPodSpeedGrade::Bandwidth200MHz;
// Function pointers rather than the sequences themselves, so the table can be constexpr and a
// sequence is fetched only when FindAdcRegisterSequence calls the function.
constexpr auto kAdc1G = &AdcRegisterSequence_1GSps;
constexpr auto kAdc1_6G = &AdcRegisterSequence_1_6GSps;
// In the 200 MHz rows the rate, FPGA image, VGA filter, speed grade and ADC sequence change
// together. Their lascSampleRateHz is 1.2e9 while rate is 1.6e9, so neither can stand in for the
// other, although they are equal in the 100 MHz rows.
constexpr PodRow kPods[] = {
    {P::MsoPod_2ch_100Mhz_9b_100Ms, 2, 9, 2040, 1.0e9, 1.0e8, 100000000, 1500, FpgaImageType::GSa_1_0, VgaFilter::MHz_200, kTotal500, 1.0e9, M::MsoMain_1_5_GB, A::MsoAfe_2ch_9b, k100, kAdc1G},
    {P::MsoPod_2ch_100Mhz_9b_1000Ms, 2, 9, 2040, 1.0e9, 1.0e8, 1000000000, 3000, FpgaImageType::GSa_1_0, VgaFilter::MHz_200, kTotal1000, 1.0e9, M::MsoMain_3_GB, A::MsoAfe_2ch_9b, k100, kAdc1G},
    {P::MsoPod_2ch_100Mhz_12b_100Ms, 2, 12, 2047, 1.0e9, 1.0e8, 100000000, 1500, FpgaImageType::GSa_1_0, VgaFilter::MHz_200, kTotal500, 1.0e9, M::MsoMain_1_5_GB, A::MsoAfe_2ch_12b, k100, kAdc1G},
    {P::MsoPod_2ch_100Mhz_12b_1000Ms, 2, 12, 2047, 1.0e9, 1.0e8, 1000000000, 3000, FpgaImageType::GSa_1_0, VgaFilter::MHz_200, kTotal1000, 1.0e9, M::MsoMain_3_GB, A::MsoAfe_2ch_12b, k100, kAdc1G},
    {P::MsoPod_4ch_100Mhz_9b_100Ms, 4, 9, 2040, 1.0e9, 1.0e8, 100000000, 1500, FpgaImageType::GSa_1_0, VgaFilter::MHz_200, kTotal250, 1.0e9, M::MsoMain_1_5_GB, A::MsoAfe_4ch_9b, k100, kAdc1G},
    {P::MsoPod_4ch_100Mhz_9b_1000Ms, 4, 9, 2040, 1.0e9, 1.0e8, 1000000000, 6000, FpgaImageType::GSa_1_0, VgaFilter::MHz_200, kTotal1000, 1.0e9, M::MsoMain_6_GB, A::MsoAfe_4ch_9b, k100, kAdc1G},
    {P::MsoPod_4ch_100Mhz_12b_100Ms, 4, 12, 2047, 1.0e9, 1.0e8, 100000000, 1500, FpgaImageType::GSa_1_0, VgaFilter::MHz_200, kTotal250, 1.0e9, M::MsoMain_1_5_GB, A::MsoAfe_4ch_12b, k100, kAdc1G},
    {P::MsoPod_4ch_100Mhz_12b_1000Ms, 4, 12, 2047, 1.0e9, 1.0e8, 1000000000, 6000, FpgaImageType::GSa_1_0, VgaFilter::MHz_200, kTotal1000, 1.0e9, M::MsoMain_6_GB, A::MsoAfe_4ch_12b, k100, kAdc1G},
    {P::MsoPod_4ch_200Mhz_9b_100Ms, 4, 9, 2040, 1.6e9, 2.0e8, 100000000, 1500, FpgaImageType::GSa_1_6, VgaFilter::MHz_350, kTotal250, 1.2e9, M::MsoMain_1_5_GB, A::MsoAfe_4ch_12b, k200, kAdc1_6G},
    {P::MsoPod_4ch_200Mhz_9b_1000Ms, 4, 9, 2040, 1.6e9, 2.0e8, 1000000000, 6000, FpgaImageType::GSa_1_6, VgaFilter::MHz_350, kTotal1000, 1.2e9, M::MsoMain_6_GB, A::MsoAfe_4ch_12b, k200, kAdc1_6G},
    {P::MsoPod_4ch_200Mhz_12b_100Ms, 4, 12, 2047, 1.6e9, 2.0e8, 100000000, 1500, FpgaImageType::GSa_1_6, VgaFilter::MHz_350, kTotal250, 1.2e9, M::MsoMain_1_5_GB, A::MsoAfe_4ch_12b, k200, kAdc1_6G},
    {P::MsoPod_4ch_200Mhz_12b_1000Ms, 4, 12, 2047, 1.6e9, 2.0e8, 1000000000, 6000, FpgaImageType::GSa_1_6, VgaFilter::MHz_350, kTotal1000, 1.2e9, M::MsoMain_6_GB, A::MsoAfe_4ch_12b, k200, kAdc1_6G},
};

MsoDeviceConstants MakeConstants(const PodRow& row)
{
    MsoDeviceConstants c;
    c.mMinInputVoltage = -30.0;
    c.mMaxInputVoltage = 30.0;
    c.mMinAdcCode = -2048;
    c.mMaxAdcCode = row.maxAdcCode;
    c.mAdcResolutionBits = row.adcBits;
    c.mAnalogChannelCount = row.channels;
    c.mSmartCablePortCount = 5;
    c.mClockRateHz = row.rate;
    c.mAnalogSampleRate = row.rate;
    c.mAnalogBandwidthHz = row.bandwidthHz;
    c.mScopeDigitalSampleRate = row.rate;
    c.mMaxWaveformSampleLength = row.maxWaveformSamples;
    c.mMinAnalogSamplesPerPacket = 256;
    c.mMaxAnalogSamplesPerPacket = 7680;
    c.mMinCapableDacVoltage = -2.5;
    c.mMaxCapableDacVoltage = 2.5;
    // The usable range ends 0.25 V inside the capable range on both sides.
    // ClampAndQuantizeDacVoltage clamps to the usable range and asserts that the capable one
    // matches the DAC's own constants.
    c.mMinUsableDacVoltage = -2.25;
    c.mMaxUsableDacVoltage = 2.25;
    c.mDacBitDepth = 16;
    c.mDdrMemoryCapacityMegabytes = row.ddrMegabytes;
    c.mFpgaImageType = row.fpgaImage;
    c.mVgaFilter = row.vgaFilter;
    c.mAnalogLimit_MaxDownsampleRatio = 1300000;
    c.mAnalogLimit_MinTotalTriggerBufferLength = 8;
    c.mAnalogLimit_MaxTotalTriggerBufferLength = row.maxTotalTriggerBuffer;
    // Mirrors the longest trigger buffer, so the index can go as far below zero as that buffer is
    // long.
    c.mAnalogLimit_MinTriggerBufferIndex = -row.maxTotalTriggerBuffer;
    // The one must be 64 bits wide, since an int of 32 bits cannot be shifted by 48, 35 or 47. The
    // three limits come to 281474976694271, 34359738360 and 140737488355320.
    c.mAnalogLimit_MaxTriggerBufferIndex = (int64_t{1} << 48) - 16385;
    c.mAnalogLimit_MaxHoldoffSamples = (int64_t{1} << 35) - 8;
    c.mAnalogLimit_MaxTimeoutSamples = (int64_t{1} << 47) - 8;
    c.mDigitalLimit_MinGlitchFilterLength = 5;
    c.mDigitalLimit_MaxGlitchFilterLength = 250000;
    c.mLascSampleRateHz = row.lascSampleRateHz;
    c.mLascMinAllowedDacVoltage = 0.6;
    c.mLascMaxAllowedDacVoltage = 3.1;
    return c;
}

const PodRow* FindRow(MsoPodPartNumber pod)
{
    // Built on the first call and then reused; C++ runs the initialiser of a local static once
    // even if several threads arrive together. The stored pointers stay valid because kPods lives
    // as long as the program.
    static const std::unordered_map<int64_t, const PodRow*> rows = [] {
        std::unordered_map<int64_t, const PodRow*> map;
        for (const PodRow& row : kPods) {
            map.emplace(static_cast<int64_t>(row.pod), &row);
        }
        return map;
    }();
    const auto found = rows.find(static_cast<int64_t>(pod));
    return found == rows.end() ? nullptr : found->second;
}

// Throwing form of FindRow, for callers that cannot go on without a row.
const PodRow& FindPod(MsoPodPartNumber pod)
{
    const PodRow* row = FindRow(pod);
    if (row == nullptr) {
        throw std::out_of_range("invalid unordered_map<K, T> key");
    }
    return *row;
}

} // namespace

double MsoDeviceConstants::ClampAndQuantizeDacVoltage(double volts) const
{
    // The conversion below uses 2.5 and 32768 as literals. These asserts tie the record, whose
    // members can also come from JSON, to the DAC that the literals belong to.
    VARNEL_ASSERT(mMinCapableDacVoltage == Dac_8565_Constants::DacMinVoltage &&
                  mMaxCapableDacVoltage == Dac_8565_Constants::DacMaxVoltage);
    VARNEL_ASSERT(mMinUsableDacVoltage >= Dac_8565_Constants::DacMinVoltage &&
                  mMaxUsableDacVoltage <= Dac_8565_Constants::DacMaxVoltage);
    VARNEL_ASSERT(mDacBitDepth == Dac_8565_Constants::DacBitCount);
    double clamped = volts;
    if (volts < mMinUsableDacVoltage) {
        clamped = mMinUsableDacVoltage;
    } else if (mMaxUsableDacVoltage < volts) {
        clamped = mMaxUsableDacVoltage;
    }
    // The result is in volts again, but on a DAC step: 2.5 / 32768 is about 76.3 microvolts per
    // code, the same as 5 V / 2^16. A request for 3.0 V has been limited to 2.25 V by now.
    return QuantizeDac8565Voltage(clamped) * 2.5 / 32768.0;
}

int32_t MsoDeviceConstants::GetAdcCodeCount() const
{
    // Both ends of the range count, hence the + 1: 2047 + 2048 + 1 = 4096 codes for 12-bit pods
    // and 2040 + 2048 + 1 = 4089 for 9-bit ones.
    return int32_t{mMaxAdcCode} - int32_t{mMinAdcCode} + 1;
}

MsoDeviceConstants GetMsoDeviceConstants(MsoPodPartNumber pod)
{
    return MakeConstants(FindPod(pod));
}

// The pair does not lead back to one pod: the 200 MHz 9-bit and 12-bit pods of equal memory depth
// have the same two boards.
std::pair<MsoMainBoardPartNumber, MsoAfeBoardPartNumber> GetPodBoardPartNumbers(MsoPodPartNumber pod)
{
    const PodRow& row = FindPod(pod);
    return {row.mainBoard, row.afeBoard};
}

// An unknown part number is an ordinary result here, not an exception, so this can be called
// before it is known whether the pod is in the table.
std::optional<MsoPodSpeedGrade> FindPodSpeedGrade(MsoPodPartNumber pod)
{
    const PodRow* row = FindRow(pod);
    return row == nullptr ? std::nullopt : std::optional(row->speedGrade);
}

const std::vector<AdcRegisterValue>* FindAdcRegisterSequence(double analogSampleRate)
{
    for (const PodRow& row : kPods) {
        // Exact comparison works for a rate taken from these constants, 1.0e9 or 1.6e9. The first
        // hit is enough, because rows of equal rate share one sequence. Other values, 1.2e9
        // included, give nullptr, which the caller must check for.
        if (row.rate == analogSampleRate) {
            return &row.adcSequence();
        }
    }
    return nullptr;
}

// One body serves both directions, so reading and writing cannot drift apart. The key strings are
// the stored format: renaming one changes what is written and what existing JSON must contain.
template <>
void Serialize<MsoDeviceConstants>(MsoDeviceConstants& target, SerializeData& data)
{
    SerializeField(target.mMinInputVoltage, "/minInputVoltage", data);
    SerializeField(target.mMaxInputVoltage, "/maxInputVoltage", data);
    // The ADC codes travel as signed 32-bit numbers, narrowed on reading.
    int32_t minAdcCode = target.mMinAdcCode;
    int32_t maxAdcCode = target.mMaxAdcCode;
    SerializeField(minAdcCode, "/minAdcCode", data);
    SerializeField(maxAdcCode, "/maxAdcCode", data);
    // When writing, this puts the same values back. When reading, only the low 16 bits are kept,
    // so 40000 would become -25536.
    target.mMinAdcCode = static_cast<int16_t>(minAdcCode);
    target.mMaxAdcCode = static_cast<int16_t>(maxAdcCode);
    SerializeField(target.mAdcResolutionBits, "/adcResolutionBits", data);
    SerializeField(target.mAnalogChannelCount, "/analogChannelCount", data);
    SerializeField(target.mSmartCablePortCount, "/smartCablePortCount", data);
    SerializeField(target.mClockRateHz, "/clockRateHz", data);
    SerializeField(target.mAnalogSampleRate, "/analogSampleRate", data);
    SerializeField(target.mAnalogBandwidthHz, "/analogBandwidthHz", data);
    SerializeField(target.mScopeDigitalSampleRate, "/scopeDigitalSampleRate", data);
    SerializeField(target.mMaxWaveformSampleLength, "/maxWaveformSampleLength", data);
    SerializeField(target.mMinAnalogSamplesPerPacket, "/minAnalogSamplesPerPacket", data);
    SerializeField(target.mMaxAnalogSamplesPerPacket, "/maxAnalogSamplesPerPacket", data);
    SerializeField(target.mMinCapableDacVoltage, "/minCapableDacVoltage", data);
    SerializeField(target.mMaxCapableDacVoltage, "/maxCapableDacVoltage", data);
    SerializeField(target.mMinUsableDacVoltage, "/minUsableDacVoltage", data);
    SerializeField(target.mMaxUsableDacVoltage, "/maxUsableDacVoltage", data);
    SerializeField(target.mDacBitDepth, "/dacBitDepth", data);
    SerializeField(target.mDdrMemoryCapacityMegabytes, "/ddrMemoryCapacityMegabytes", data);
    SerializeField(target.mFpgaImageType, "/fpgaImageType", data);
    SerializeField(target.mVgaFilter, "/vgaFilter", data);
    SerializeField(target.mAnalogLimit_MaxDownsampleRatio, "/analogLimit_MaxDownsampleRatio", data);
    SerializeField(target.mAnalogLimit_MinTotalTriggerBufferLength, "/analogLimit_MinTotalTriggerBufferLength", data);
    SerializeField(target.mAnalogLimit_MaxTotalTriggerBufferLength, "/analogLimit_MaxTotalTriggerBufferLength", data);
    SerializeField(target.mAnalogLimit_MinTriggerBufferIndex, "/analogLimit_MinTriggerBufferIndex", data);
    SerializeField(target.mAnalogLimit_MaxTriggerBufferIndex, "/analogLimit_MaxTriggerBufferIndex", data);
    SerializeField(target.mAnalogLimit_MaxHoldoffSamples, "/analogLimit_MaxHoldoffSamples", data);
    SerializeField(target.mAnalogLimit_MaxTimeoutSamples, "/analogLimit_MaxTimeoutSamples", data);
    SerializeField(target.mDigitalLimit_MinGlitchFilterLength, "/digitalLimit_MinGlitchFilterLength", data);
    SerializeField(target.mDigitalLimit_MaxGlitchFilterLength, "/digitalLimit_MaxGlitchFilterLength", data);
    SerializeField(target.mLascSampleRateHz, "/lascSampleRateHz", data);
    SerializeField(target.mLascMinAllowedDacVoltage, "/lascMinAllowedDacVoltage", data);
    SerializeField(target.mLascMaxAllowedDacVoltage, "/lascMaxAllowedDacVoltage", data);
}

} // namespace Varnel
