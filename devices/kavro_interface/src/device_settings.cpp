/*
 * Keeps the enable state of a device's channels and works out which sample rates they can use on
 * the present USB link. The setters and AddChannel fill the tables; the option getters then filter
 * the rates by active channel counts and the link's bit budget, and the option setters rebuild
 * that list and store the matching entry. Add channels, set the USB speed and rates, and switch
 * channels before picking an option, because a stored option is checked against the selection as
 * it stands at that moment. GetRequiredBitRate combines the stored option with the channels active
 * when it is called.
 */
#include "kavro_interface/device_settings.h"

#include "kavro_interface/device_helpers.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <functional>

namespace Varnel {

namespace {

constexpr const char* kInvalidSampleRate = "attempted to set invalid sample rate";
constexpr const char* kInvalidSampleRateOption = "invalid sample rate option";
constexpr const char* kNoChannelsSelected = "no channels selected";
constexpr const char* kInvalidEnableState = "invalid enable state";
constexpr const char* kDigitalCannotBeEnabled = "digital channel cannot be enabled";
// Sample width handed to DeviceCalculateMixRate. BuildMixedSettings and SetCaptureParameters pass
// a literal 12 for the same argument, so all three must change together. The bit-rate sums use
// mAnalogSampleWidth instead.
constexpr uint32_t kConverterWidthBits = 12;

// A channel without the given side gets NotApplicable, so that it can be told apart from one that
// is merely switched off. A restricted side starts Disabled and the rest start Enabled.
EnableState InitialState(bool hasSide, ChannelAvailability availability) {
    if (!hasSide) {
        return EnableState::NotApplicable;
    }
    return availability == ChannelAvailability::Usb2Restricted ? EnableState::Disabled
                                                               : EnableState::Enabled;
}

// The stored state counts only for a toggleable side. A side with fixed availability is active
// whatever its state says, and a restricted or absent one is inactive even if its state reads
// Enabled.
bool IsActive(bool hasSide, ChannelAvailability availability, EnableState state) {
    if (!hasSide || availability == ChannelAvailability::Usb2Restricted) {
        return false;
    }
    return availability != ChannelAvailability::Toggleable || state == EnableState::Enabled;
}

} // namespace

// ChannelCapabilities

ChannelCapabilities::ChannelCapabilities(float minimumVoltage, float maximumVoltage,
                                         ChannelType type, ChannelAvailability digital,
                                         ChannelAvailability analog)
    : mMinimumVoltage(minimumVoltage),
      mMaximumVoltage(maximumVoltage),
      mChannelType(type),
      mDigitalAvailability(digital),
      mAnalogAvailability(analog) {}

bool ChannelCapabilities::IsDigitalToggleable() const {
    return mDigitalAvailability == ChannelAvailability::Toggleable;
}

bool ChannelCapabilities::IsAnalogToggleable() const {
    return mAnalogAvailability == ChannelAvailability::Toggleable;
}

bool ChannelCapabilities::IsDigitalUsb2Restricted() const {
    return mDigitalAvailability == ChannelAvailability::Usb2Restricted;
}

bool ChannelCapabilities::IsAnalogUsb2Restricted() const {
    return mAnalogAvailability == ChannelAvailability::Usb2Restricted;
}

// ChannelConfiguration

ChannelConfiguration::ChannelConfiguration(const ChannelCapabilities& capabilities)
    : mCapabilities(capabilities),
      mDigitalState(InitialState(capabilities.IsDigitalCapable(),
                                 capabilities.GetDigitalAvailability())),
      mAnalogState(InitialState(capabilities.IsAnalogCapable(),
                                capabilities.GetAnalogAvailability())) {}

bool ChannelConfiguration::IsDigitalActive() const {
    return IsActive(mCapabilities.IsDigitalCapable(), mCapabilities.GetDigitalAvailability(),
                    mDigitalState);
}

bool ChannelConfiguration::IsAnalogActive() const {
    return IsActive(mCapabilities.IsAnalogCapable(), mCapabilities.GetAnalogAvailability(),
                    mAnalogState);
}

// The two directions follow different rules. Enabling is refused only for a restricted side, so it
// also succeeds on a fixed one, while disabling needs a toggleable side. On an error the state
// stays as it was.
Result<void, std::string> ChannelConfiguration::TryEnableDigital(bool enable) {
    if (enable) {
        if (mCapabilities.IsDigitalUsb2Restricted()) {
            return std::string(kDigitalCannotBeEnabled);
        }
        mDigitalState = EnableState::Enabled;
        return {};
    }
    if (!mCapabilities.IsDigitalToggleable()) {
        return std::string(kInvalidEnableState);
    }
    mDigitalState = EnableState::Disabled;
    return {};
}

// Unlike the digital side, both directions need a toggleable channel here, so even enabling a
// fixed analog side returns an error.
Result<void, std::string> ChannelConfiguration::TryEnableAnalog(bool enable) {
    if (!mCapabilities.IsAnalogToggleable()) {
        return std::string(kInvalidEnableState);
    }
    mAnalogState = enable ? EnableState::Enabled : EnableState::Disabled;
    return {};
}

// For callers that have already made sure the change is allowed: a refusal goes to VARNEL_FAIL
// instead of coming back as a result. Use TryEnableDigital where a refusal is an expected outcome.
void ChannelConfiguration::EnableDigital(bool enable) {
    const auto result = TryEnableDigital(enable);
    if (!result.HasValue()) {
        VARNEL_FAIL("{}", result.Error());
    }
}

void ChannelConfiguration::EnableAnalog(bool enable) {
    const auto result = TryEnableAnalog(enable);
    if (!result.HasValue()) {
        VARNEL_FAIL("{}", result.Error());
    }
}

// SampleRateOption

SampleRateOption::SampleRateOption(uint32_t digitalHz)
    : mDigitalSampleRateHz(digitalHz), mHasDigitalSampleRate(true), mIsSet(true) {}

// The physical rate is the one charged against the bit budget and programmed into the device;
// analogHz is the rate delivered after downsampling. Both are plain uint32_t and sit far apart in
// the argument list, so swapping them would still compile.
SampleRateOption::SampleRateOption(uint32_t digitalHz, bool hasDigital, uint32_t analogPhysicalHz,
                                   bool hasAnalog, uint32_t bandwidthLevel, bool analogDownsampled,
                                   uint32_t analogHz)
    : mDigitalSampleRateHz(digitalHz),
      mHasDigitalSampleRate(hasDigital),
      mAnalogSampleRateHz(analogHz),
      mHasAnalogSampleRate(hasAnalog),
      mIsSet(true),
      mAnalogDownsampled(analogDownsampled),
      mAnalogPhysicalSampleRateHz(analogPhysicalHz),
      mBandwidthLevel(bandwidthLevel) {}

// The bandwidth level takes part, so the same pair of rates at level 0 and at level 1 are two
// different options. mAnalogDownsampled does not; the setters therefore store the entry found in
// the list, with the list's own flag, and not the caller's copy.
bool SampleRateOption::operator==(const SampleRateOption& other) const {
    return mIsSet == other.mIsSet && mHasAnalogSampleRate == other.mHasAnalogSampleRate &&
           mAnalogPhysicalSampleRateHz == other.mAnalogPhysicalSampleRateHz &&
           mHasDigitalSampleRate == other.mHasDigitalSampleRate &&
           mDigitalSampleRateHz == other.mDigitalSampleRateHz &&
           mBandwidthLevel == other.mBandwidthLevel &&
           mAnalogSampleRateHz == other.mAnalogSampleRateHz;
}

// Call this only when the option has a digital rate. Code that handles mixed selections checks
// HasDigitalSampleRate or the digital channel count first, since an analog-only option ends in
// VARNEL_FAIL here.
uint32_t SampleRateOption::DigitalSampleRateHz() const {
    if (!mIsSet) {
        VARNEL_FAIL("attempt to read un-set SampleRateOption");
    }
    if (!mHasDigitalSampleRate) {
        VARNEL_FAIL("digital sample rate is not valid");
    }
    return mDigitalSampleRateHz;
}

// SetCaptureParameters derives the analog divider from this rate, not from the delivered one.
uint32_t SampleRateOption::AnalogPhysicalSampleRateHz() const {
    if (!mIsSet) {
        VARNEL_FAIL("attempt to read un-set SampleRateOption");
    }
    if (!mHasAnalogSampleRate) {
        VARNEL_FAIL("analog sample rate is not valid");
    }
    return mAnalogPhysicalSampleRateHz;
}

// Both sides must agree on which rates exist before values are compared. The analog argument is
// held against the physical rate: an option sampled at 50 MHz and delivered at 10 MHz matches
// 50e6, not 10e6. The bandwidth level is ignored, so several options may match the same pair.
bool SampleRateOption::Matches(std::optional<double> digitalHz,
                               std::optional<double> analogHz) const {
    if (mHasDigitalSampleRate != digitalHz.has_value() ||
        mHasAnalogSampleRate != analogHz.has_value()) {
        return false;
    }
    // Exact comparison works because a double holds each uint32_t value without rounding. A
    // request that is off by a fraction of a hertz does not match.
    if (digitalHz && *digitalHz != static_cast<double>(mDigitalSampleRateHz)) {
        return false;
    }
    return !analogHz || *analogHz == static_cast<double>(mAnalogPhysicalSampleRateHz);
}

// VoltageOption

double VoltageOption::GetKavroProIoVoltage() const {
    // The label itself is the key, compared letter for letter, so rewording an option's name
    // elsewhere would send it to the failure at the end.
    if (mName == "1.2 Volts") {
        return 1.2;
    }
    if (mName == "1.8 Volts") {
        return 1.8;
    }
    if (mName == "3.3+ Volts") {
        return 3.3;
    }
    VARNEL_FAIL("Not a valid Pro16 IO voltage option");
}

// DeviceSettings

DeviceSettings::DeviceSettings(DeviceType deviceType, DeviceId deviceId, bool isSimulation)
    : mDeviceType(deviceType), mDeviceId(deviceId), mIsSimulation(isSimulation) {}

// Channels are indexed in the order they are added, and that index is also the bit position in the
// capture masks. The voltage range comes last here but first in ChannelCapabilities.
void DeviceSettings::AddChannel(ChannelType type, ChannelAvailability digital,
                                ChannelAvailability analog, float rangeLow, float rangeHigh) {
    mChannels.emplace_back(ChannelCapabilities(rangeLow, rangeHigh, type, digital, analog));
}

// The order of these calls matters: SetCaptureParameters turns the chosen option's position into a
// register bit, the first giving 1, the second 2 and the third 4. Choosing one at a later position
// trips its assertion.
void DeviceSettings::AddDigitalVoltageThresholdOption(std::string name) {
    mDigitalVoltageThresholdOptions.push_back(std::move(name));
}

// The name is stored without a check. It is looked up among the options when the capture registers
// are written, so it must equal one of the added names exactly.
void DeviceSettings::SetDigitalVoltageThreshold(const std::string& name) {
    mDigitalVoltageThreshold = name;
}

void DeviceSettings::SetUsbSpeed(uint32_t usbSpeed) {
    mUsbSpeed = usbSpeed;
}

// Sorting in descending order puts the fastest rate that fits at the front of the option list.
void DeviceSettings::SetDigitalOnlySampleRates(const std::vector<uint32_t>& rates) {
    mDigitalOnlySampleRates = rates;
    std::sort(mDigitalOnlySampleRates.begin(), mDigitalOnlySampleRates.end(), std::greater<>());
}

// The options keep the caller's order and are not measured against the bit budget. The sample
// width is shared with SetAnalogAdvancedSampleRates, so the later of the two calls decides it.
void DeviceSettings::SetAnalogBasicSampleRateOptions(const std::vector<SampleRateOption>& options,
                                                     uint32_t analogSampleWidth) {
    mAnalogBasicSampleRateOptions = options;
    mAnalogSampleWidth = analogSampleWidth;
}

// The first number of an analog pair is the physical rate and the second the delivered one. The
// digital rates must be in descending order, because the mixed search takes the first one that
// fits and stops.
void DeviceSettings::SetAnalogAdvancedSampleRates(const std::vector<AnalogRatePair>& analogRates,
                                                  const std::vector<uint32_t>& digitalRates,
                                                  uint32_t analogSampleWidth) {
    mAnalogAdvancedDigitalSampleRates = digitalRates;
    std::sort(mAnalogAdvancedDigitalSampleRates.begin(), mAnalogAdvancedDigitalSampleRates.end(),
              std::greater<>());
    mAnalogAdvancedAnalogSampleRates = analogRates;
    // Sorts by delivered rate. Being stable, it keeps the caller's order among pairs that deliver
    // the same rate: 50 MHz reduced to 10 MHz, given before a plain 10 MHz, stays before it.
    std::stable_sort(mAnalogAdvancedAnalogSampleRates.begin(),
                     mAnalogAdvancedAnalogSampleRates.end(),
                     [](const AnalogRatePair& a, const AnalogRatePair& b) {
                         return a.second > b.second;
                     });
    mAnalogSampleWidth = analogSampleWidth;
}

uint32_t DeviceSettings::ChannelCount() const {
    return static_cast<uint32_t>(mChannels.size());
}

ChannelConfiguration& DeviceSettings::ChannelConfigByIndex(uint32_t index) {
    if (index >= mChannels.size()) {
        VARNEL_FAIL("index out of range");
    }
    return mChannels[index];
}

const ChannelConfiguration& DeviceSettings::ChannelConfigByIndex(uint32_t index) const {
    if (index >= mChannels.size()) {
        VARNEL_FAIL("index out of range");
    }
    return mChannels[index];
}

// Counts what is active and not the raw states, so fixed channels are included and restricted ones
// are not. The bit budget depends on this count.
uint32_t DeviceSettings::EnabledDigitalChannelCount() const {
    return static_cast<uint32_t>(std::count_if(
        mChannels.begin(), mChannels.end(),
        [](const ChannelConfiguration& channel) { return channel.IsDigitalActive(); }));
}

uint32_t DeviceSettings::EnabledAnalogChannelCount() const {
    return static_cast<uint32_t>(std::count_if(
        mChannels.begin(), mChannels.end(),
        [](const ChannelConfiguration& channel) { return channel.IsAnalogActive(); }));
}

// Old contents of both vectors are dropped. Indices come out in ascending order, and a channel
// with both sides active appears in both lists.
void DeviceSettings::GetEnabledChannels(std::vector<uint32_t>& digital,
                                        std::vector<uint32_t>& analog) const {
    digital.clear();
    analog.clear();
    for (uint32_t index = 0; index < mChannels.size(); ++index) {
        if (mChannels[index].IsDigitalActive()) {
            digital.push_back(index);
        }
        if (mChannels[index].IsAnalogActive()) {
            analog.push_back(index);
        }
    }
}

bool DeviceSettings::HasAnalogCapableChannels() const {
    return std::any_of(mChannels.begin(), mChannels.end(), [](const ChannelConfiguration& channel) {
        return channel.GetCapabilities().IsAnalogCapable();
    });
}

// Decides which family of option getters and setters a device may use; each option getter checks
// this type first and fails for the other families. A new device type has to be added here before
// it can offer options.
PerformanceInterfaceType DeviceSettings::GetPerformanceInterfaceType() const {
    switch (mDeviceType) {
    case DeviceType::Kavro:
    case DeviceType::Kavro16:
        return PerformanceInterfaceType::DigitalOnly;
    case DeviceType::Kavro4:
        return PerformanceInterfaceType::AnalogBasic;
    case DeviceType::Kavro8:
    case DeviceType::KavroPro8:
    case DeviceType::KavroPro16:
        return PerformanceInterfaceType::AnalogAdvanced;
    default:
        VARNEL_FAIL("Invalid device");
    }
}

// Budgets for payload, set below the signalling rates of USB, which are 12 Mbit/s, 480 Mbit/s and
// 5 Gbit/s. An unknown speed value is caught here and not when SetUsbSpeed stores it.
uint64_t DeviceSettings::GetInterfaceMaximumBitRate() const {
    switch (mUsbSpeed) {
    case kUsbFullSpeed:
        return 6000000;
    case kUsbHighSpeed:
        return 300000000;
    case kUsbSuperSpeed:
        return 3000000000;
    default:
        VARNEL_FAIL("Invalid USB speed");
    }
}

// The Pro models are measured against SuperSpeed and the others against high speed.
bool DeviceSettings::HasLimitedBandwidth() const {
    if (mDeviceType == DeviceType::KavroPro8 || mDeviceType == DeviceType::KavroPro16) {
        return mUsbSpeed != kUsbSuperSpeed;
    }
    return mUsbSpeed != kUsbHighSpeed;
}

// Bits per second for the active channels at the stored option. Four digital channels at 12.5 MHz
// need 50 Mbit/s; one analog channel at 10 MHz with a 12-bit width adds 120 Mbit/s, giving 170
// Mbit/s.
uint64_t DeviceSettings::GetRequiredBitRate() const {
    const uint64_t digitalCount = EnabledDigitalChannelCount();
    const uint64_t analogCount = EnabledAnalogChannelCount();
    uint64_t digital = 0;
    // The rate may be read only when a digital channel is active, since DigitalSampleRateHz fails
    // on an option without one. The analog part is guarded in the same way.
    if (digitalCount > 0) {
        digital = digitalCount * mSampleRateOption.DigitalSampleRateHz();
    }
    uint64_t analog = 0;
    if (analogCount > 0) {
        // A downsampled option is charged at its physical rate, as it is in
        // GetAnalogAdvancedPerformanceOptions.
        const uint64_t rate = mSampleRateOption.IsAnalogDownsampled()
                                  ? mSampleRateOption.AnalogPhysicalSampleRateHz()
                                  : mSampleRateOption.AnalogSampleRateHz();
        analog = analogCount * mAnalogSampleWidth * rate;
    }
    return digital + analog;
}

void DeviceSettings::GetDigitalVoltageThresholdOptions(std::vector<std::string>& options) const {
    options = mDigitalVoltageThresholdOptions;
}

bool DeviceSettings::HasDigitalVoltageThresholdOptions() const {
    return !mDigitalVoltageThresholdOptions.empty();
}

// SetCaptureParameters and BuildMixedSettings choose the same 32 or 16 bits on their own; a new
// model has to be placed the same way in all three, or the mix cycles would no longer agree.
uint32_t DeviceSettings::TransferBusWidthBits() const {
    return mDeviceType == DeviceType::KavroPro8 || mDeviceType == DeviceType::KavroPro16 ? 32 : 16;
}

void DeviceSettings::GetDigitalOnlyPerforamnceOptions(std::vector<SampleRateOption>& options) const {
    if (GetPerformanceInterfaceType() != PerformanceInterfaceType::DigitalOnly) {
        VARNEL_FAIL("invalid performance interface type");
    }
    options.clear();
    const uint64_t budget = GetInterfaceMaximumBitRate();
    const uint64_t digitalCount = EnabledDigitalChannelCount();
    for (const uint32_t rate : mDigitalOnlySampleRates) {
        // Eight channels on a 300 Mbit/s link keep 25 MHz, which needs 200 Mbit/s, and lose 50
        // MHz, which needs 400. With no active channel the product is zero and every rate passes.
        // The count is 64 bits wide, so the product does not wrap.
        if (digitalCount * rate <= budget) {
            options.emplace_back(rate);
        }
    }
}

// Rebuilds the list for the present channels and link, so an option that was valid earlier may be
// refused after a change. TrySetPerformanceOption does the same but returns the error.
void DeviceSettings::SetDigitalOnlyPerformanceOption(const SampleRateOption& option) {
    std::vector<SampleRateOption> options;
    GetDigitalOnlyPerforamnceOptions(options);
    const auto found = std::find(options.begin(), options.end(), option);
    if (found == options.end()) {
        VARNEL_FAIL("{}", kInvalidSampleRate);
    }
    mSampleRateOption = *found;
}

void DeviceSettings::GetAnalogBasicPerformanceOptions(std::vector<SampleRateOption>& options) const {
    if (GetPerformanceInterfaceType() != PerformanceInterfaceType::AnalogBasic) {
        VARNEL_FAIL("invalid performance interface type");
    }
    options.clear();
    // Full speed leaves the list empty, so each attempt to set an option then fails. On faster
    // links all options are offered, whatever channels are active.
    if (mUsbSpeed == kUsbFullSpeed) {
        return;
    }
    options = mAnalogBasicSampleRateOptions;
}

// Stores an option that the caller has already found in the list. One without an analog rate also
// switches the toggleable analog channels off; otherwise GetRequiredBitRate would ask for an
// analog rate the option does not have.
void DeviceSettings::ChooseBasicOption(const SampleRateOption& option) {
    mSampleRateOption = option;
    if (option.HasAnalogSampleRate()) {
        // Channels switched off by an earlier digital-only option stay off; picking an option with
        // an analog rate does not turn them back on.
        return;
    }
    for (ChannelConfiguration& channel : mChannels) {
        if (channel.GetCapabilities().IsAnalogToggleable()) {
            channel.ForceAnalogState(EnableState::Disabled);
        }
    }
}

void DeviceSettings::SetAnalogBasicPerformanceOption(const SampleRateOption& option) {
    std::vector<SampleRateOption> options;
    GetAnalogBasicPerformanceOptions(options);
    const auto found = std::find(options.begin(), options.end(), option);
    if (found == options.end()) {
        VARNEL_FAIL("{}", kInvalidSampleRate);
    }
    ChooseBasicOption(*found);
}

// The shape of the result depends on the active channels. With one kind active it is a single
// list; with both it is one list per bandwidth level, in which an analog rate appears at most
// once, paired with the fastest digital rate that fits.
void DeviceSettings::GetAnalogAdvancedPerformanceOptions(
    std::vector<std::vector<SampleRateOption>>& options) const {
    if (GetPerformanceInterfaceType() != PerformanceInterfaceType::AnalogAdvanced) {
        VARNEL_FAIL("invalid performance interface type");
    }
    options.clear();
    const uint64_t budget = GetInterfaceMaximumBitRate();
    const uint32_t digitalCount = EnabledDigitalChannelCount();
    const uint32_t analogCount = EnabledAnalogChannelCount();
    const uint64_t width = mAnalogSampleWidth;
    // This has to come before the next branch, which would otherwise accept an empty selection and
    // offer every digital rate.
    if (digitalCount == 0 && analogCount == 0) {
        VARNEL_FAIL("{}", kNoChannelsSelected);
    }
    if (analogCount == 0) {
        auto& list = options.emplace_back();
        for (const uint32_t rate : mAnalogAdvancedDigitalSampleRates) {
            if (static_cast<uint64_t>(digitalCount) * rate <= budget) {
                list.emplace_back(rate);
            }
        }
        return;
    }
    if (digitalCount == 0) {
        auto& list = options.emplace_back();
        for (const auto& [physical, delivered] : mAnalogAdvancedAnalogSampleRates) {
            // Starting the product with the 64-bit width matters: 12 bits at 50 MHz on eight
            // channels is 4.8 Gbit/s, more than 32 bits can hold.
            if (width * physical * analogCount <= budget) {
                list.emplace_back(0, false, physical, true, 0, physical != delivered, delivered);
            }
        }
        return;
    }
    const uint32_t busWidth = TransferBusWidthBits();
    // The budget is multiplied before it is divided, so 300 Mbit/s at level 1 gives exactly 240.
    // The factor 10 - 2 * level is unsigned and would wrap at level 6, which limits how far
    // kBandwidthLevelCount can grow.
    for (uint32_t level = 0; level < kBandwidthLevelCount; ++level) {
        // 100, 80, 60, 40, 20 % of the interface's bit rate.
        const uint64_t levelBudget = level == 0 ? budget : budget * (10 - 2 * level) / 10;
        // The list is added before anything is known to fit, so that the outer index stays equal
        // to the level even when a level has no options.
        auto& list = options.emplace_back();
        for (const auto& [physical, delivered] : mAnalogAdvancedAnalogSampleRates) {
            const uint64_t analogBits = width * physical * analogCount;
            for (const uint32_t rate : mAnalogAdvancedDigitalSampleRates) {
                // At level 1 of a 3 Gbit/s link the limit is 2.4. Two analog channels of 12 bits
                // at 50 MHz take 1.2; four digital channels at 500 MHz would add 2.0 and are
                // skipped, while 250 MHz adds 1.0 and fits.
                if (analogBits + static_cast<uint64_t>(digitalCount) * rate > levelBudget) {
                    continue;
                }
                const MixCycle cycle = DeviceCalculateMixRate(digitalCount, analogCount, rate,
                                                              physical, busWidth,
                                                              kConverterWidthBits);
                // A pair can fit the budget and still need too long a mix cycle. The search then
                // goes on with the next slower digital rate. SetCaptureParameters later puts both
                // counts into one-byte registers.
                if (cycle.mDigitalWordsPerCycle > kMaxWordsPerMixCycle ||
                    cycle.mAnalogWordsPerCycle > kMaxWordsPerMixCycle) {
                    continue;
                }
                list.emplace_back(rate, true, physical, true, level, physical != delivered,
                                  delivered);
                // The rates are in descending order, so the first that passes is the fastest.
                // Without this the slower ones would be listed for the same analog rate as well.
                break;
            }
        }
    }
}

// Looks through all levels, but since equality includes the level, an option is found only in the
// list of its own level. It returns a copy because the lists end with this call.
std::optional<SampleRateOption> DeviceSettings::FindAdvancedOption(
    const SampleRateOption& option) const {
    std::vector<std::vector<SampleRateOption>> lists;
    GetAnalogAdvancedPerformanceOptions(lists);
    for (const auto& list : lists) {
        const auto found = std::find(list.begin(), list.end(), option);
        if (found != list.end()) {
            return *found;
        }
    }
    return std::nullopt;
}

void DeviceSettings::SetAnalogAdvancedPerformanceOption(const SampleRateOption& option) {
    const std::optional<SampleRateOption> found = FindAdvancedOption(option);
    if (!found) {
        VARNEL_FAIL("{}", kInvalidSampleRateOption);
    }
    mSampleRateOption = *found;
}

// Reports a refused option as an error string and leaves the stored option and the channels
// untouched in that case.
Result<void, std::string> DeviceSettings::TrySetPerformanceOption(const SampleRateOption& option) {
    switch (GetPerformanceInterfaceType()) {
    case PerformanceInterfaceType::DigitalOnly: {
        std::vector<SampleRateOption> options;
        GetDigitalOnlyPerforamnceOptions(options);
        const auto found = std::find(options.begin(), options.end(), option);
        if (found == options.end()) {
            return std::string(kInvalidSampleRate);
        }
        mSampleRateOption = *found;
        return {};
    }
    case PerformanceInterfaceType::AnalogBasic: {
        std::vector<SampleRateOption> options;
        GetAnalogBasicPerformanceOptions(options);
        const auto found = std::find(options.begin(), options.end(), option);
        if (found == options.end()) {
            return std::string(kInvalidSampleRate);
        }
        ChooseBasicOption(*found);
        return {};
    }
    case PerformanceInterfaceType::AnalogAdvanced: {
        // The option getter treats an empty selection as a failure, so it is caught here first and
        // returned as an ordinary error.
        if (EnabledDigitalChannelCount() == 0 && EnabledAnalogChannelCount() == 0) {
            return std::string(kNoChannelsSelected);
        }
        const std::optional<SampleRateOption> found = FindAdvancedOption(option);
        if (!found) {
            return std::string(kInvalidSampleRateOption);
        }
        mSampleRateOption = *found;
        return {};
    }
    }
    VARNEL_FAIL("Invalid device");
}

} // namespace Varnel
