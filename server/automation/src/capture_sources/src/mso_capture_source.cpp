/*
 * Runs captures on a mixed-signal device: checks a requested configuration, arms the oscilloscope
 * and its digital probes, and passes their data into the session's collections. Configure stores
 * the request, Attach supplies the device, Prepare checks both and resolves the instruments, and
 * Start may follow only after that; Stop disables the instruments again. While a capture runs,
 * data callbacks from the scope and the probes go through Deliver, which serialises them under
 * mMutex, writes them to the collections, checks the buffer's capacity and signals the session. An
 * analog trigger is armed in the oscilloscope itself, whereas a digital trigger is only translated
 * here and handed back from Start. Requests that cannot be met and device failures come back as
 * CaptureError results, and broken call orders hit assertions.
 */
#include "capture_sources/mso_capture_source.h"

#include "automation_app/session.h"
#include "devices_manager/devices_manager.h"
#include "digital_data/digital_data_collection2.h"
#include "mso_device/device/mso_device.h"
#include "mso_device/instruments/mso_configuration_validation.h"
#include "mso_device/instruments/mso_logic_analyzer_instrument.h"
#include "mso_device/instruments/oscilloscope_fpga_settings.h"
#include "mso_device/records/vector_mso_digital_message.h"
#include "session/data_collection_manager.h"
#include "session/trigger_api.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"
#include "waveform_data/waveform_data.h"
#include "waveform_data/waveform_data_collection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <utility>

namespace Varnel::Automation {

namespace {

// Bounds the channel loops for the scope as well as for each probe. An instrument may name fewer
// data sources than this, so Prepare compares each enabled index with the length of the
// instrument's own name list.
constexpr size_t kChannelsPerInstrument = 4;

// Joins several lambdas into one callable for std::visit, with overload resolution choosing the
// lambda by the type of the active alternative. A variant alternative that no lambda accepts is a
// compile error, so a new kind of condition cannot slip through unnoticed.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas passed to it; their types have no names
// that could be written out.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Marks refusals that come from the request or the order of calls; DeviceFailure below marks those
// that come from the state or the answers of the hardware.
CaptureError InvalidRequest(std::string message)
{
    return CaptureError{CaptureError::kInvalidRequest, std::move(message)};
}

CaptureError DeviceFailure(std::string message)
{
    return CaptureError{CaptureError::kDeviceError, std::move(message)};
}

// The lowest rate the rule admits: the base rate over the largest admitted
// ratio that divides it exactly (ratio 1 always does).
double LowestSupportedRate(double baseRateHz)
{
    // Integer division rounds the start down to a multiple of 8, and going downwards makes the
    // first exact divisor the largest. With a base of 100 Hz and a largest ratio of 24, the ratios
    // 24, 16, 8 and 6 each leave a remainder of 4, then 4 divides exactly and the result is 25 Hz.
    // The unsigned counter ends at 0 and never wraps.
    for (uint32_t ratio = MsoConstants::MaxDownsampleRatio / 8 * 8; ratio >= 8; ratio -= 8) {
        if (std::fmod(baseRateHz, ratio) == 0.0) {
            return baseRateHz / ratio;
        }
    }
    for (const uint32_t ratio : {6U, 4U, 2U}) {
        if (std::fmod(baseRateHz, ratio) == 0.0) {
            return baseRateHz / ratio;
        }
    }
    return baseRateHz;
}

// Builds the explanation that the rate refusals end with, without a final full stop because the
// callers' format strings add one. The sentence about the cap appears only when a cap is passed,
// which Prepare does for captures without an analog trigger.
std::string SupportedRates(double baseRateHz, std::optional<uint32_t> capHz)
{
    std::string sentence = fmt::format(
        "Supported rates divide the device's base rate of {} Hz by 1, 2, 4, 6, or a multiple of 8 no larger than {} "
        "(the lowest rate is {} Hz)",
        static_cast<uint64_t>(baseRateHz), MsoConstants::MaxDownsampleRatio / 8 * 8,
        static_cast<uint64_t>(LowestSupportedRate(baseRateHz)));
    if (capHz) {
        sentence += fmt::format(", up to {} Hz for a continuous capture on this connection (captures with an analog "
                                "trigger are exempt from the cap)",
                                *capHz);
    }
    return sentence;
}

// Digital scope channels do not count here: a scope that records digital data alone needs no
// analog sample rate and no continuous analog trigger.
bool AnyAnalogEnabled(const OscilloscopeConfiguration& configuration)
{
    return std::any_of(configuration.mChannelConfigurations.begin(), configuration.mChannelConfigurations.end(),
                       [](const OscilloscopeChannelConfiguration& c) { return c.mAnalogSettings.mEnabled; });
}

// Translates the request's edge or pulse condition into the trigger type the oscilloscope takes.
// Both lambdas spell out their return type, since std::visit needs the same one for each
// alternative.
TriggerType ScopeTriggerType(const std::variant<ScopeEdgeType, MsoAnalogPulseCondition>& condition)
{
    return std::visit(Overloaded{
                          [](ScopeEdgeType edge) -> TriggerType { return TriggerType_Edge{edge}; },
                          [](const MsoAnalogPulseCondition& pulse) -> TriggerType {
                              TriggerType_Pulse type;
                              type.mPulseType = pulse.mPolarity;
                              // The inner visit converts whichever width condition is active into
                              // the common PulseTriggerCondition; without the explicit return type
                              // the alternatives would yield different types and the visit would
                              // not compile.
                              type.mCondition = std::visit(
                                  [](const auto& widths) -> PulseTriggerCondition { return widths; }, pulse.mWidths);
                              return type;
                          },
                      },
                      condition);
}

// The counterpart of ScopeTriggerType for the digital trigger, whose result goes to the session's
// search rather than to the oscilloscope. The pulse's bounds are passed on in seconds.
DigitalTriggerType DigitalType(
    const std::variant<DigitalTriggerType_Edge::DigitalEdgeType, MsoDigitalPulseCondition>& condition)
{
    return std::visit(Overloaded{
                          [](DigitalTriggerType_Edge::DigitalEdgeType edge) -> DigitalTriggerType {
                              return DigitalTriggerType_Edge{edge};
                          },
                          [](const MsoDigitalPulseCondition& pulse) -> DigitalTriggerType {
                              return DigitalTriggerType_Pulse{pulse.mPolarity, pulse.mMinSeconds, pulse.mMaxSeconds};
                          },
                      },
                      condition);
}

// The probe configuration with every channel switched off.
DigitalProbeConfiguration Disabled(DigitalProbeConfiguration configuration)
{
    // Changes the by-value copy, so the prepared configuration that DisableProbes passes in keeps
    // its enabled channels.
    for (DigitalProbeChannelConfiguration& channel : configuration.mChannelConfigurations) {
        channel.mEnable = false;
    }
    return configuration;
}

// A trigger window's sample count: the rounded count when an int64 holds it,
// else the largest one, which the oscilloscope's validator refuses (llround
// has no defined result there, and negating it could overflow).
int64_t WindowSamples(double samples)
{
    // Two to the 63rd is exact as a double, while the largest int64, one less, is not and would be
    // rounded up to this same value.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // Written as a negated comparison so that NaN takes this branch too, instead of reaching
    // llround.
    if (!(samples < kTwoTo63)) {
        return std::numeric_limits<int64_t>::max();
    }
    return std::llround(samples);
}

// The request's words for the validator's refusal of a scope channel: the
// request checks and the trigger window leave a channel's digital minimum
// pulse width (against the device's digital rate) and its analog scaling
// (the span and the probe attenuation against the calibrated front end).
// Each channel is validated alone, first its digital part, then the whole;
// nothing when every channel passes alone.
std::optional<std::string> ScopeRefusal(const OscilloscopeConfiguration& scope, const MsoDeviceConstants& constants,
                                        const MsoCalibrationProfile& calibration)
{
    for (size_t index = 0; index < kChannelsPerInstrument; ++index) {
        const OscilloscopeChannelConfiguration& channel = scope.mChannelConfigurations[index];
        // A fresh configuration for each channel keeps the other channels' settings out of the
        // check, so a refusal can be pinned on this index.
        OscilloscopeConfiguration alone;
        alone.mTriggerConfiguration.mMode = TriggerConfiguration::TriggerMode::Continuous;
        if (channel.mDigitalSettings.mEnabled) {
            alone.mChannelConfigurations[index].mDigitalSettings = channel.mDigitalSettings;
            if (!ValidateOscilloscopeConfiguration(alone, constants, calibration).HasValue()) {
                return fmt::format("MSO scope channel {} has an invalid minimum pulse width.", index);
            }
        }
        if (channel.mAnalogSettings.mEnabled) {
            // Replaces the whole channel, including the digital part. If that part is enabled it
            // has already passed above, so a refusal at this point is put down to the analog
            // settings.
            alone.mChannelConfigurations[index] = channel;
            if (!ValidateOscilloscopeConfiguration(alone, constants, calibration).HasValue()) {
                return fmt::format("MSO scope channel {} has invalid analog scaling.", index);
            }
        }
    }
    return std::nullopt;
}

// Calls get only once the future is ready, so a timeout returns false without blocking further. A
// ready future that holds false counts as not applied, and one that holds an exception rethrows it
// here, which is why Start and Stop wait inside their try blocks.
bool WaitOnFuture(std::future<bool>& applied, std::chrono::seconds timeout)
{
    return applied.wait_for(timeout) == std::future_status::ready && applied.get();
}

} // namespace

// Turns the requested rate into a downsample ratio and, from that, fills in the scope's sampling
// window and trigger inside the given configuration. With a base of 1,000,000 Hz, a request of
// 250,000 Hz gives ratio 4, while 300,000 Hz gives 3.33 and is refused. The caller must make sure
// that a rate is present.
Result<void, CaptureError> ApplyMsoSampleRate(MsoCaptureSource::Configuration& configuration, double baseRateHz,
                                              std::optional<uint32_t> continuousCapHz)
{
    VARNEL_ASSERT(configuration.mAnalogSampleRate.has_value(), "The sample-rate rule needs a requested rate");
    const uint32_t rate = *configuration.mAnalogSampleRate;
    // A rate of zero is kept out of the division and refused by the next test.
    const double quotient = rate == 0 ? 0.0 : baseRateHz / rate;
    // The quotient must be a whole number from 1 to the largest uint32. The lower bound refuses
    // rates above the base rate, and its negated form refuses NaN as well; the upper bound keeps
    // the cast below defined.
    if (rate == 0 || !(quotient >= 1.0) || quotient > 4294967295.0 || std::floor(quotient) != quotient) {
        return InvalidRequest(fmt::format(
            "The requested MSO analog sample rate of {} Hz does not exactly divide the device's base rate. {}.", rate,
            SupportedRates(baseRateHz, continuousCapHz)));
    }
    const auto ratio = static_cast<uint32_t>(quotient);
    OscilloscopeConfiguration& scope = configuration.mScopeConfiguration;
    scope.mAnalogSamplingConfiguration.mDownsampleMode = DownsampleMode::Drop;
    scope.mAnalogSamplingConfiguration.mDownsampleRatio = ratio;
    // A whole quotient can still be a ratio the device does not offer, such as 5. Flooring leaves
    // a supported ratio unchanged, so a difference means the request would otherwise be sampled at
    // another rate than the one asked for.
    if (DownsampleRatioFloor(DownsampleMode::Drop, ratio) != ratio) {
        return InvalidRequest(fmt::format(
            "The requested MSO analog sample rate of {} Hz maps to the unsupported downsample ratio {}. {}.", rate,
            ratio, SupportedRates(baseRateHz, continuousCapHz)));
    }
    const double effectiveRate = baseRateHz / ratio;
    TriggerConfiguration& trigger = scope.mTriggerConfiguration;
    // With an analog trigger the oscilloscope fires once and records a window around that moment.
    // This path returns before the continuous cap is looked at, in line with the exemption that
    // SupportedRates describes.
    if (const auto& analog = configuration.mAnalogTrigger) {
        // Indices count samples relative to the trigger, so the part before it is negative. At
        // 1,000,000 Hz, 0.002 s before and 0.005 s after become -2000 and 5000. WindowSamples tops
        // out at the largest int64, whose negation still fits.
        scope.mAnalogSamplingConfiguration.mPreTriggerIndex = -WindowSamples(effectiveRate * analog->mPreTriggerSeconds);
        scope.mAnalogSamplingConfiguration.mPostTriggerIndex = WindowSamples(effectiveRate * analog->mPostTriggerSeconds);
        trigger.mEnabled = true;
        trigger.mMode = TriggerConfiguration::TriggerMode::OneShot;
        trigger.mChannelSource = static_cast<uint8_t>(analog->mChannelIndex);
        trigger.mThreshold = analog->mThreshold;
        trigger.mHysteresis = analog->mHysteresis;
        trigger.mType = ScopeTriggerType(analog->mCondition);
        return {};
    }
    // Without an enabled analog channel there is no waveform to trigger on, so the trigger
    // settings stay as they were given.
    if (!AnyAnalogEnabled(scope)) {
        return {};
    }
    // The cap limits the rate the device really uses, and a rate equal to the cap is accepted.
    if (continuousCapHz && effectiveRate > *continuousCapHz) {
        return InvalidRequest(fmt::format(
            "The requested MSO analog sample rate of {} Hz exceeds the limit for continuous captures on this "
            "connection. {}.",
            rate, SupportedRates(baseRateHz, continuousCapHz)));
    }
    trigger.mEnabled = true;
    trigger.mMode = TriggerConfiguration::TriggerMode::Continuous;
    // The continuous trigger must fire on a recorded channel, or no waveform
    // would ever come (and a timed capture would never end).
    for (size_t index = 0; index < scope.mChannelConfigurations.size(); ++index) {
        // The first enabled channel becomes the source. One exists, because the AnyAnalogEnabled
        // test above has already returned otherwise.
        if (scope.mChannelConfigurations[index].mAnalogSettings.mEnabled) {
            trigger.mChannelSource = static_cast<uint8_t>(index);
            break;
        }
    }
    return {};
}

// Compares the window with what the device can hold around a trigger at the chosen ratio. It reads
// the sample indices and the ratio that ApplyMsoSampleRate writes, so it has to run after it.
// Without an analog trigger or a rate there is no window to check.
Result<void, CaptureError> CheckMsoTriggerWindow(const MsoCaptureSource::Configuration& configuration,
                                                 const MsoDeviceConstants& constants)
{
    const auto& analog = configuration.mAnalogTrigger;
    if (!analog || !configuration.mAnalogSampleRate) {
        return {};
    }
    const AnalogSamplingConfiguration& sampling = configuration.mScopeConfiguration.mAnalogSamplingConfiguration;
    const TriggerWindowLimits limits = GetTriggerWindowLimits(constants, sampling.mDownsampleRatio);
    const uint32_t rate = *configuration.mAnalogSampleRate;
    // Neither count is negative, nor above the largest int64.
    const int64_t before = -sampling.mPreTriggerIndex;
    const int64_t after = sampling.mPostTriggerIndex;
    // Subtracts instead of adding, since the two counts together could overflow when WindowSamples
    // returned its largest value. The first comparison keeps the difference from going negative.
    // If the longest window is 10,000 samples and 4,000 lie before the trigger, 7,000 after it
    // exceed the remaining 6,000 and are refused.
    if (before > limits.mLongest || after > limits.mLongest - before) {
        return InvalidRequest(fmt::format(
            "The MSO trigger window of pre_trigger_seconds {} and post_trigger_seconds {} holds more than the {} "
            "samples ({} s) this device records around a trigger at {} Hz.",
            analog->mPreTriggerSeconds, analog->mPostTriggerSeconds, limits.mLongest,
            static_cast<double>(limits.mLongest) / rate, rate));
    }
    // The sum cannot overflow here, because it is now known to be within the longest window. Each
    // side was rounded by itself: at 1,000 Hz, 0.0004 s before and 0.0004 s after count as 0 + 0
    // samples, although together they come closer to one.
    if (before + after < limits.mShortest) {
        return InvalidRequest(fmt::format(
            "The MSO trigger window of pre_trigger_seconds {} and post_trigger_seconds {} holds {} samples at {} Hz; "
            "it needs at least {} ({} s) at that rate, each time counted to the nearest sample.",
            analog->mPreTriggerSeconds, analog->mPostTriggerSeconds, before + after, rate, limits.mShortest,
            static_cast<double>(limits.mShortest) / rate));
    }
    return {};
}

// Starts without a device: the id is kept so that Attach can compare it with the device it is
// given. The scope wait is the plain future wait until SetScopeWait replaces it.
MsoCaptureSource::MsoCaptureSource(std::shared_ptr<DependencyInjector> injector, DeviceId deviceId)
    : mInjector(std::move(injector)),
      mDeviceId(deviceId),
      mScopeWait(WaitOnFuture)
{
}

MsoCaptureSource::~MsoCaptureSource()
{
    (void)Stop();
    // No callback may run once the functions it calls are gone.
    RemoveCallbacks();
    // Releases run from users to owners: first the session's functions and the collections, then
    // the instruments, then the raw device pointer, and last the handle that the pointer was taken
    // from.
    mWaveforms.mOnTrigger = nullptr;
    mOnDataProcessed = nullptr;
    mWaveforms.mTriggers.reset();
    mTriggerApi.reset();
    mScopeDigital = MsoDigitalIntake{};
    mWaveforms.mCollections.clear();
    mProbes.clear();
    mConfiguration.reset();
    mScope.reset();
    mDevice = nullptr;
    mHandle.reset();
}

// The function replaces the wait for arming the scope in Start as well as for disabling it in
// Stop. It gets the future and kScopeTimeout, and returning false makes either of them report a
// timeout.
void MsoCaptureSource::SetScopeWait(ScopeWait wait)
{
    mScopeWait = std::move(wait);
}

// Stores a request after checking its probe ports. The checks come before the move, so a refused
// request leaves the earlier configuration and its prepared state untouched.
Result<void, CaptureError> MsoCaptureSource::Configure(Configuration configuration)
{
    if (mCapturing) {
        return InvalidRequest("A capturing MSO source cannot be configured.");
    }
    std::vector<uint8_t> seen;
    for (const MsoProbeSettings& probe : configuration.mDigitalProbes) {
        // Port numbers run from 1 to 5 here, while the messages speak of port_index 0 to 4. The
        // number doubles as the index into the device's instrument list, where 0 is the
        // oscilloscope.
        if (probe.mPortNumber < 1 || probe.mPortNumber > 5) {
            return InvalidRequest("An MSO digital probe port_index must be between 0 and 4.");
        }
        // A port listed twice would give two prepared entries for one instrument, each registering
        // callbacks and sending its own configuration.
        if (std::find(seen.begin(), seen.end(), probe.mPortNumber) != seen.end()) {
            return InvalidRequest("An MSO digital probe port cannot be configured twice.");
        }
        seen.push_back(probe.mPortNumber);
    }
    mConfiguration = std::move(configuration);
    // Forces another Prepare before the next Start, since the resolved probes and the trigger
    // belong to the previous request.
    mPrepared = false;
    return {};
}

// Takes over the handle and keeps a raw pointer to its device as an MsoDevice. The pointer is
// valid only while mHandle is held, so Detach and the destructor clear both together. A second
// Attach needs a Detach in between.
void MsoCaptureSource::Attach(DeviceHandle handle)
{
    VARNEL_ASSERT(!mHandle, "An MSO capture source cannot attach twice");
    auto* device = dynamic_cast<MsoDevice*>(handle.device().get());
    VARNEL_ASSERT(device != nullptr, "MsoCaptureSource requires an MsoDevice");
    VARNEL_ASSERT(device->GetDeviceId().mDeviceId == mDeviceId.mDeviceId,
                  "A device handle's serial must match its MSO capture source");
    VARNEL_ASSERT(device->GetDeviceId().mDeviceType == mDeviceId.mDeviceType,
                  "A device handle's type must match its MSO capture source");
    mHandle.emplace(std::move(handle));
    mDevice = device;
}

// Lets go of the device and all that was resolved from it, but keeps mConfiguration: after another
// Attach, Prepare can run again without a new Configure. Callbacks go first, because they write to
// the intakes and collections cleared after them.
void MsoCaptureSource::Detach()
{
    VARNEL_ASSERT(!mCapturing, "A capturing MSO source cannot be detached");
    RemoveCallbacks();
    mScopeDigital = MsoDigitalIntake{};
    mWaveforms.mCollections.clear();
    mProbes.clear();
    mPreparedTrigger.reset();
    mScope.reset();
    mDevice = nullptr;
    mHandle.reset();
    mPrepared = false;
}

// Checks the stored request against the attached device and resolves what Start needs: the
// oscilloscope, the probes and the digital trigger. It sends no configuration to an instrument, so
// a refusal leaves the hardware as it was. The rate comes before the window check and the
// validator, which both read the values derived from it, and the digital trigger comes last
// because it looks up channels in mProbes.
Result<void, CaptureError> MsoCaptureSource::Prepare()
{
    if (!mConfiguration) {
        return InvalidRequest("The MSO device has not been configured.");
    }
    VARNEL_ASSERT(mDevice != nullptr, "An MSO capture source must be attached before preparing");

    // An error or a device still initialising ends the preparation; the remaining states are taken
    // as ready.
    const DeviceState state = mDevice->GetDeviceState();
    if (const auto* error = std::get_if<DSError>(&state)) {
        return DeviceFailure(error->mErrorMessage);
    }
    if (const auto* initializing = std::get_if<DSInitializing>(&state)) {
        if (initializing->mMessage && !initializing->mMessage->empty()) {
            return DeviceFailure(fmt::format("MSO device is not ready to capture: {}.", *initializing->mMessage));
        }
        return DeviceFailure("MSO device is not ready to capture.");
    }

    // One snapshot serves the whole method. Index 0 is the oscilloscope and the indices from 1 on
    // are the probe ports.
    const auto instruments = mDevice->GetInstruments();
    if (!instruments[0]) {
        return DeviceFailure("MSO device has no oscilloscope instrument.");
    }
    mScope = std::dynamic_pointer_cast<MsoOscilloscopeInstrument>(mDevice->GetInstrument(instruments[0]->mId));
    if (!mScope) {
        return DeviceFailure("MSO instrument 0 is not an oscilloscope.");
    }

    Configuration& configuration = *mConfiguration;
    OscilloscopeConfiguration& scope = configuration.mScopeConfiguration;
    const MsoDeviceConstants constants = mScope->GetDeviceConstants();
    const double baseRate = constants.mAnalogSampleRate;
    std::optional<uint32_t> cap;
    // The cap stays empty with an analog trigger, which also leaves its sentence out of the
    // messages. Otherwise the limit depends on whether the device is connected over USB 2.
    if (!configuration.mAnalogTrigger) {
        cap = mDevice->HasUsb2Connection() ? kUsb2ContinuousRateLimitHz : kContinuousRateLimitHz;
    }
    if (!configuration.mAnalogSampleRate && AnyAnalogEnabled(scope)) {
        return InvalidRequest(fmt::format("MSO analog capture requires an analog sample rate. {}.",
                                          SupportedRates(baseRate, cap)));
    }
    // A given rate is checked even if no analog channel is enabled. The window check reads what
    // the rate step has just written into the configuration, so the two cannot be swapped.
    if (configuration.mAnalogSampleRate) {
        if (auto applied = ApplyMsoSampleRate(configuration, baseRate, cap); !applied.HasValue()) {
            return applied.Error();
        }
        if (auto window = CheckMsoTriggerWindow(configuration, constants); !window.HasValue()) {
            return window.Error();
        }
    }

    const MsoInstrumentDataSources scopeNames = mScope->GetDataSources();
    // Start looks up the names with at(), which throws for an index past the end; refusing such
    // channels here turns that into a clear answer to the request.
    for (size_t index = 0; index < kChannelsPerInstrument; ++index) {
        const OscilloscopeChannelConfiguration& channel = scope.mChannelConfigurations[index];
        if (channel.mDigitalSettings.mEnabled && index >= scopeNames.digitalDataSources.size()) {
            return InvalidRequest("A configured MSO scope digital channel is not available on this device.");
        }
        if (channel.mAnalogSettings.mEnabled && index >= scopeNames.waveformDataSources.size()) {
            return InvalidRequest("A configured MSO scope analog channel is not available on this device.");
        }
    }
    // The instruments assert what these refuse.
    if (auto valid = ValidateOscilloscopeConfiguration(scope, constants, mScope->GetCalibration()); !valid.HasValue()) {
        // Prefers the wording that names one channel. When each channel passes by itself, the
        // refusal comes from their combination or from other settings, and the validator's own
        // text is used.
        return InvalidRequest(ScopeRefusal(scope, constants, mScope->GetCalibration()).value_or(valid.Error()));
    }

    // Gathers the empty ports before refusing, so that one message names them all. Port numbers 2
    // and 4 appear as port_index 1, 3.
    std::vector<std::string> missing;
    for (const MsoProbeSettings& probe : configuration.mDigitalProbes) {
        if (!instruments[probe.mPortNumber]) {
            missing.push_back(std::to_string(probe.mPortNumber - 1));
        }
    }
    if (!missing.empty()) {
        return DeviceFailure(fmt::format("No digital probe is connected on port_index {}. Probes can take several "
                                         "seconds to appear after the device becomes ready.",
                                         fmt::join(missing, ", ")));
    }

    // Rebuilt from nothing on each call, so that probes from an earlier preparation do not linger.
    mProbes.clear();
    for (const MsoProbeSettings& probe : configuration.mDigitalProbes) {
        const std::optional<MsoInstrumentInfo>& info = instruments[probe.mPortNumber];
        if (!info) {
            return DeviceFailure("A configured MSO digital probe is not connected.");
        }
        // Type and error are read from the snapshot before the instrument itself is fetched, which
        // gives an unsupported or faulty probe a more telling message than the failed cast below
        // would.
        if (info->mType != MsoInstrumentType::DigitalProbe) {
            return DeviceFailure("A configured MSO probe port has an unsupported probe type.");
        }
        if (info->mError) {
            return DeviceFailure(info->mError->mReason);
        }
        auto instrument = std::dynamic_pointer_cast<MsoLogicAnalyzerInstrument>(mDevice->GetInstrument(info->mId));
        if (!instrument) {
            return DeviceFailure("A configured MSO probe is not a digital-probe instrument.");
        }
        const MsoInstrumentDataSources names = instrument->GetDataSources();
        for (size_t index = 0; index < kChannelsPerInstrument; ++index) {
            if (probe.mProbe.mChannelConfigurations[index].mEnable && index >= names.digitalDataSources.size()) {
                return InvalidRequest("A configured MSO digital probe channel is not available on the connected probe.");
            }
        }
        if (auto valid = ValidateProbeConfiguration(probe.mProbe, SmartCableType::DigitalProbe); !valid.HasValue()) {
            return InvalidRequest(valid.Error());
        }
        // Keeps its own copy of the probe's settings next to the instrument. The digital intake
        // stays empty until Start sizes it.
        mProbes.push_back(PreparedProbe{probe.mPortNumber, info->mId, std::move(instrument), probe.mProbe, {}});
    }
    // Must follow the loop above: a trigger on a probe channel is resolved through mProbes.
    if (auto trigger = PrepareDigitalTrigger(scopeNames); !trigger.HasValue()) {
        return trigger;
    }
    mPrepared = true;
    return {};
}

// Translates the requested digital trigger into the form the session's search uses. The reset at
// the top drops the trigger of an earlier preparation, so a request without one, or a refusal,
// leaves none behind.
Result<void, CaptureError> MsoCaptureSource::PrepareDigitalTrigger(const MsoInstrumentDataSources& scopeNames)
{
    mPreparedTrigger.reset();
    const auto& digital = mConfiguration->mDigitalTrigger;
    if (!digital) {
        return {};
    }
    // Resolution fails when the channel's probe port was not prepared or its index lies past the
    // names of its instrument.
    const std::optional<DataId> source = ResolveDigitalChannel(digital->mChannel, scopeNames);
    if (!source) {
        return InvalidRequest("The MSO digital trigger source is not recorded.");
    }
    DigitalTriggerConfiguration trigger;
    trigger.mEnabled = true;
    trigger.mChannelSource = *source;
    trigger.mType = DigitalType(digital->mCondition);
    // The mode, the holdoff and both timeouts are fixed here and not taken from the request.
    trigger.mMode = DigitalTriggerMode::OneShot;
    trigger.mHoldoffSeconds = 0.01;
    trigger.mRealTimeoutSeconds = 1.0;
    trigger.mAutoTimeoutSeconds = 1.0;
    for (const MsoDigitalTriggerSettings::LinkedChannel& linked : digital->mLinkedChannels) {
        const std::optional<DataId> channel = ResolveDigitalChannel(linked.mChannel, scopeNames);
        if (!channel) {
            return InvalidRequest("An MSO digital trigger linked channel is not recorded.");
        }
        trigger.mChannelConditions.push_back({*channel, linked.mHigh});
    }
    // The trigger search's runner asserts what this refuses: a linked
    // channel that is the trigger channel, or one listed twice.
    if (auto checked = CheckDigitalTriggerConfiguration(trigger); !checked.HasValue()) {
        return InvalidRequest(checked.Error());
    }
    // Stored only after the check has passed; Start hands it to the session together with the
    // started source.
    mPreparedTrigger = std::move(trigger);
    return {};
}

// Connects the instruments to the session's collections, then configures the probes and finally
// arms the scope. Callbacks, streams and collections are all in place before the first
// configuration is sent, since data may arrive as soon as an instrument gets it. A timeout or an
// exception while configuring goes through failStart and leaves the source not capturing.
Result<StartedCaptureSource, CaptureError> MsoCaptureSource::Start(CaptureSourceStartContext context)
{
    VARNEL_ASSERT(mPrepared && mScope && mDevice, "An MSO capture source must be prepared before starting");
    // Callbacks left from an earlier start must be gone before the intakes and collections they
    // write to are replaced.
    RemoveCallbacks();
    mScopeDigital = MsoDigitalIntake{};
    mWaveforms.mCollections.clear();

    // A plain pointer into the caller's context: the collections have to outlive the registered
    // callbacks, which use it in Deliver.
    mDataCollections = &context.mDataCollections;
    // The instruments' streams come in slices of their own: a full buffer
    // lets every channel reach the data that filled it.
    mDataCollections->SetCatchUpToFill(true);
    mTriggerApi = context.mTriggerApi;
    mWaveforms.mTriggers = context.mTriggerApi;
    mOnDataProcessed = std::move(context.mSignal);
    // The oscilloscope's own triggers are the capture's only with an analog
    // trigger. Otherwise the scope runs continuously and triggers on its
    // signal's crossings, which say nothing about a digital trigger: the
    // session's search finds that one in the recorded digital data.
    mWaveforms.mOnTrigger = mConfiguration->mAnalogTrigger ? std::move(context.mOnTrigger) : nullptr;

    const OscilloscopeConfiguration& scope = mConfiguration->mScopeConfiguration;
    const MsoInstrumentDataSources scopeNames = mScope->GetDataSources();
    // Streams and waveform collections are indexed by channel number and sized to the instrument's
    // names. A channel that is not enabled keeps an empty collection pointer, which Stop tests
    // for.
    mScopeDigital.mStreams.resize(scopeNames.digitalDataSources.size());
    mWaveforms.mCollections.resize(scopeNames.waveformDataSources.size());
    for (size_t index = 0; index < kChannelsPerInstrument; ++index) {
        const OscilloscopeChannelConfiguration& channel = scope.mChannelConfigurations[index];
        if (channel.mDigitalSettings.mEnabled) {
            mScopeDigital.mStreams.at(index).mCollection =
                context.mDataCollections.FindOrCreate_Digital(DataId(scopeNames.digitalDataSources.at(index)));
        }
        if (channel.mAnalogSettings.mEnabled) {
            mWaveforms.mCollections.at(index) =
                context.mDataCollections.FindOrCreate_Waveform(DataId(scopeNames.waveformDataSources.at(index)));
        }
    }

    const auto onError = context.mOnDeviceError;
    {
        // These fields are shared with the delivery callbacks, which use them under the same
        // mutex. Clearing mDeliveryFailed lets a new capture record again after an earlier one had
        // failed.
        std::lock_guard lock(mMutex);
        mOnDeviceError = onError;
        mDeliveryFailed = false;
        mWindowAwaited = mConfiguration->mAnalogTrigger.has_value();
        mWindowEnd.reset();
    }
    // Captures the error function by copy and not this, so instrument errors are passed on without
    // taking mMutex or touching the source's state.
    const auto forwardError = [onError](MsoInstrumentError error) {
        if (onError) {
            onError(std::move(error.mReason));
        }
    };
    mRegistrations.push_back(mScope->RegisterDigitalCallback([this](std::shared_ptr<Graph::VectorMsoDigitalMessage> messages) {
        Deliver("oscilloscope digital data", [&] { return IngestMsoDigitalBatch(mScopeDigital, std::move(messages)); });
    }));
    mRegistrations.push_back(mScope->RegisterErrorCallback(forwardError));
    mRegistrations.push_back(mScope->RegisterWaveformCallback([this](std::shared_ptr<Graph::VectorRawWaveformData> waveforms) {
        // A capture that ends when its buffer fills takes no more than the
        // slice that passes it, cut there; waveforms behind the data that
        // filled it take their slices whole, up to there and past it.
        Deliver("waveforms", [&] {
            DropDataBeforeWindow(*waveforms);
            // A cut of the waveforms ends the capture there: the data of
            // the channels ahead of them past the cut (the scope's digital
            // streams come a slice before their waveform, the probes run on
            // their own), and the digital channels' data past a trigger
            // window's end, are trimmed when it ends, and take no room.
            const std::optional<uint64_t> room =
                mDataCollections->FillTime() ? std::nullopt : mDataCollections->CapacityLeft();
            // The state is fetched at most once per delivery, and only if the ingest asks how much
            // a cut would free.
            std::optional<DataCollectionManagerState> state;
            const auto freedPast = [&](GraphTime cut) {
                if (!state) {
                    state = mDataCollections->GetState();
                }
                // The earlier of the cut and the window's end counts, because data past either is
                // trimmed when the capture ends. With the window ending at 5 s and a cut at 7 s,
                // the estimate covers all data after 5 s.
                return EstimateBytesAfter(*state, mWindowEnd && *mWindowEnd < cut ? *mWindowEnd : cut);
            };
            return IngestMsoWaveforms(mWaveforms, mScopeCallId, *waveforms, room, &mCutAt, freedPast);
        });
    }));

    if (mTriggerApi && AnyAnalogEnabled(scope)) {
        // Only a weak reference to the registry, which owns the callback; the
        // scope is held by value so that a callback still running while Stop
        // removes it never reaches a gone instrument.
        std::weak_ptr<Graph::TriggerApi> registry = mTriggerApi;
        std::shared_ptr<MsoOscilloscopeInstrument> scopeInstrument = mScope;
        mTriggerApi->SetTriggerCallback([registry, scopeInstrument](uint64_t triggerId, GraphTime time) {
            const auto api = registry.lock();
            if (!api) {
                // The registry has gone, so there is nothing left to request a waveform for.
                return Graph::TriggerCallbackResult::Pending;
            }
            return RequestMsoTriggerWaveform(*api, triggerId, time, [&scopeInstrument](uint64_t id, GraphTime at) {
                return scopeInstrument->RequestWaveform(id, at, MsoOscilloscopeInstrument::RequestWaveformOpts{},
                                                        nullptr);
            });
        });
        // Remembers that the registry's callback is this source's own, so that RemoveCallbacks
        // clears it just once and leaves the registry alone otherwise.
        mTriggerCallbackInstalled = true;
    }

    // The data callback finds its probe by index, so mProbes must keep its order and size for as
    // long as the registrations exist.
    for (size_t k = 0; k < mProbes.size(); ++k) {
        PreparedProbe& probe = mProbes[k];
        const MsoInstrumentDataSources names = probe.mInstrument->GetDataSources();
        probe.mDigital = MsoDigitalIntake{};
        probe.mDigital.mStreams.assign(names.digitalDataSources.size(), MsoDigitalStream{});
        for (size_t index = 0; index < kChannelsPerInstrument; ++index) {
            if (probe.mProbeConfiguration.mChannelConfigurations[index].mEnable) {
                probe.mDigital.mStreams.at(index).mCollection =
                    context.mDataCollections.FindOrCreate_Digital(DataId(names.digitalDataSources.at(index)));
            }
        }
        mRegistrations.push_back(
            probe.mInstrument->RegisterDataCallback([this, k](std::shared_ptr<Graph::VectorMsoDigitalMessage> messages) {
                Deliver("probe digital data",
                        [&] { return IngestMsoDigitalBatch(mProbes[k].mDigital, std::move(messages)); });
            }));
        mRegistrations.push_back(probe.mInstrument->RegisterErrorCallback(forwardError));
    }

    // The removal callback works on its own copy of instrument ids and ports, so it needs neither
    // mProbes nor the mutex. The removal of an instrument that this capture does not use is
    // ignored.
    std::vector<std::pair<uint8_t, uint8_t>> prepared;
    for (const PreparedProbe& probe : mProbes) {
        prepared.emplace_back(probe.mInstrumentId, probe.mPort);
    }
    mRegistrations.push_back(
        mDevice->GetInstrumentRemovedCallbacks()->RegisterCallback([prepared, onError](uint8_t instrumentId) {
            const auto found = std::find_if(prepared.begin(), prepared.end(),
                                            [&](const auto& entry) { return entry.first == instrumentId; });
            if (found != prepared.end() && onError) {
                onError(fmt::format("Configured MSO digital probe on port {} was disconnected.",
                                    static_cast<unsigned>(found->second - 1)));
            }
        }));

    // A failed start switches off again what it configured and leaves no
    // callback behind that refers to this source.
    const auto failStart = [this](CaptureError error, bool scopeSent) {
        // Callbacks go before the instruments are switched off, so that nothing arriving during
        // the clean-up is recorded.
        RemoveCallbacks();
        (void)DisableProbes();
        if (scopeSent) {
            // An exception from the clean-up is only logged; it must not replace the error that
            // made the start fail.
            try {
                // Not waited for: the failure is reported either way.
                (void)mScope->SetConfigurationWithFuture(OscilloscopeConfiguration{}, ++mScopeConfigurationCallCount);
            } catch (const std::exception& exception) {
                VARNEL_LOG_WARN(Loggers::automation, "Could not disable the MSO oscilloscope: {}", exception.what());
            }
        }
        return error;
    };

    // Becomes true once the scope has accepted a configuration call. If that call itself throws it
    // stays false, and failStart does not try to undo it.
    bool scopeSent = false;
    try {
        std::vector<uint64_t> probeIds;
        // All probes are configured before the first is waited for, so their delays overlap
        // instead of adding up.
        for (PreparedProbe& probe : mProbes) {
            const uint64_t id = probe.mInstrument->Configure(probe.mProbeConfiguration);
            probeIds.push_back(id);
            // What the probe delivered before the id was known.
            Deliver("probe digital data", [&] { return SetMsoDigitalConfigurationId(probe.mDigital, id); });
        }
        // The probes' streams run before the oscilloscope is armed, so that
        // they hold the whole window after its first trigger.
        for (size_t k = 0; k < mProbes.size(); ++k) {
            const PreparedProbe& probe = mProbes[k];
            if (!WaitForProbe(probe, probeIds[k])) {
                return failStart(DeviceFailure(fmt::format("Timed out applying the MSO digital probe configuration "
                                                           "on port {}.",
                                                           static_cast<unsigned>(probe.mPort - 1))),
                                 scopeSent);
            }
        }
        // Unlike the id that the call below returns, this count is chosen here. Publishing it in
        // mScopeCallId before the scope is configured means that even the first waveform can be
        // matched to this capture.
        ++mScopeConfigurationCallCount;
        {
            std::lock_guard lock(mMutex);
            mScopeCallId = mScopeConfigurationCallCount;
        }
        auto [applied, id] = mScope->SetConfigurationWithFuture(scope, mScopeConfigurationCallCount);
        scopeSent = true;
        // The id for digital data is known only after the call, so messages that came earlier are
        // dealt with now, as was done for the probes.
        Deliver("oscilloscope digital data", [&] { return SetMsoDigitalConfigurationId(mScopeDigital, id); });
        if (!WaitForScope(applied)) {
            return failStart(DeviceFailure("Timed out applying the MSO oscilloscope configuration."), scopeSent);
        }
    } catch (const std::exception& exception) {
        return failStart(DeviceFailure(exception.what()), scopeSent);
    }

    // Describes what was really sent, including the ratio, window and trigger derived in Prepare,
    // and not the raw request.
    MsoCaptureSourceMetadata metadata;
    metadata.mOscilloscopeConfiguration = scope;
    for (const PreparedProbe& probe : mProbes) {
        metadata.mProbes.push_back({probe.mPort, probe.mInstrumentId, probe.mProbeConfiguration});
    }
    metadata.mDeviceMetadata = mDevice->GetDeviceMetadata();
    // Set only on success. After a failed start Stop returns at once, because failStart has
    // already undone the work.
    mCapturing = true;
    return StartedCaptureSource{mDeviceId, GetDataSources(), std::move(metadata), mPreparedTrigger};
}

// The one path by which instrument data enters the collections. Holding mMutex keeps the callbacks
// of the scope and the probes from writing at the same time. An ingest that returns false ends
// quietly without a signal, while the first exception stops recording for the rest of the capture
// and is reported once.
void MsoCaptureSource::Deliver(const char* what, const std::function<bool()>& ingest)
{
    std::string failure;
    std::function<void(std::string)> onError;
    {
        std::lock_guard lock(mMutex);
        if (mDeliveryFailed) {
            return;
        }
        try {
            // Clears a cut left by a delivery that threw or returned early; it would otherwise be
            // taken for this one's.
            mCutAt.reset();
            if (!ingest()) {
                return;
            }
            // Writing stops in every channel once the data passes the buffer,
            // where the waveforms that passed it were cut.
            mDataCollections->CheckCapacity(std::exchange(mCutAt, std::nullopt));
            // Runs with mMutex held and usually inside an instrument's callback. It must not stop
            // this source directly, since RemoveCallbacks waits for that same callback to finish.
            if (mOnDataProcessed) {
                mOnDataProcessed();
            }
            return;
        } catch (const VarnelException& error) {
            failure = error.message();
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown exception";
        }
        mDeliveryFailed = true;
        // Copied under the lock but called after its release, so that the session's handler does
        // not run with mMutex held.
        onError = mOnDeviceError;
    }
    VARNEL_LOG_ERROR(Loggers::automation, "Could not record the MSO {}: {}", what, failure);
    if (onError) {
        onError(fmt::format("Could not record the MSO {}: {}", what, failure));
    }
}

// Waits for the first waveform of an analog-trigger capture, then trims older data and notes where
// the window ends. It is called from the waveform ingest inside Deliver, so mMutex is already
// held.
void MsoCaptureSource::DropDataBeforeWindow(const Graph::VectorRawWaveformData& waveforms)
{
    if (!mWindowAwaited) {
        return;
    }
    for (const Graph::RawWaveformData& chunk : waveforms.mWaveforms) {
        // Only the first chunk of a waveform from this capture's own configuration marks the
        // window's start; waveforms still arriving from an earlier configuration carry another
        // call id.
        if (mScopeCallId && chunk.mConfigurationCallId == *mScopeCallId && chunk.mWaveformChunkIndex == 0) {
            // The capture keeps its window from its first sample: the digital
            // channels' data before it, recorded since the capture's start,
            // takes no room of the buffer the window needs.
            mWindowAwaited = false;
            // The post-trigger time is added to the time of the chunk's fractional sample: 2.000 s
            // with 0.005 s after it ends the window at 2.005 s. The trim on the next line uses the
            // chunk's beginning instead, so the pre-trigger part is kept.
            mWindowEnd = chunk.GetTimeOfFractionalSample() + mConfiguration->mAnalogTrigger->mPostTriggerSeconds;
            mDataCollections->TrimData(chunk.GetGraphInterval().mBegin, std::nullopt, std::nullopt);
            return;
        }
    }
}

// Returns the earliest time at which one of the simulated instruments stopped, or nothing if the
// device is real, no capture runs or none reported an end. It finishes the data but not the
// capture: Stop still has to be called to close the collections and disable the instruments.
std::optional<GraphTime> MsoCaptureSource::TakeLastSamples(std::optional<GraphTime> until)
{
    // A simulated device steps every 100 ms: what its instruments sampled
    // since their last step is handed out now, up to the stop (or the timed
    // end before it) and no further. Then the callbacks go, before any step
    // can run again, so that every slice the simulation hands out reaches
    // every channel or none. A simulation that lags catches up only as much
    // as its last step's bounds allow; the channels then end where the
    // slowest stream did.
    if (!mCapturing || !mDevice->IsSimulation()) {
        return std::nullopt;
    }
    const GraphTime now = GraphTime::Now();
    const auto began = std::chrono::steady_clock::now();
    // Never reaches into the future: with a timed end of 3.00 s and a present of 3.05 s the bound
    // is 3.00 s, and with an end of 3.10 s it is 3.05 s.
    const GraphTime bound = until && *until < now ? *until : now;
    // The scope's step in progress gives way while the probes' holds are
    // waited for: the two waits overlap rather than add up.
    const std::shared_ptr<void> scopeNotice = mScope->AnnounceSimulationHold();
    // The locks stand in the same order as mProbes, so held[k] belongs to probe k below. All are
    // taken before the scope's last step begins.
    std::vector<std::unique_lock<std::mutex>> held;
    for (const PreparedProbe& probe : mProbes) {
        held.push_back(probe.mInstrument->HoldSimulation());
    }
    std::optional<GraphTime> end;
    // Keeps the smallest of the times reported and skips instruments that report none.
    const auto earlier = [&end](std::optional<GraphTime> reached) {
        if (reached && (!end || *reached < *end)) {
            end = reached;
        }
    };
    (void)mScope->SimulateLastStep(bound, began, [&](std::optional<GraphTime> scopeEnd,
                                                     std::optional<GraphTime> scopeBegin) {
        earlier(scopeEnd);
        // Probe data past the scope's end would have no scope data beside it, so the probes aim no
        // further than the scope got.
        const GraphTime probesUntil = scopeEnd && *scopeEnd < bound ? *scopeEnd : bound;
        // The probes start before the scope: however slow they are, they
        // reach a slice into the scope's streams, so that a capture stopped
        // early never ends before the scope's first sample.
        std::optional<GraphTime> probesAtLeast;
        // The minimum is one slice past the scope's beginning, but not beyond the probes' own
        // limit. With a slice of 0.01 s and a beginning at 1.00 s it is 1.01 s, or 1.005 s if the
        // probes may only run that far.
        if (scopeBegin) {
            probesAtLeast = *scopeBegin + MsoSimulation::kSliceSeconds;
            if (probesUntil < *probesAtLeast) {
                probesAtLeast = probesUntil;
            }
        }
        for (size_t k = 0; k < mProbes.size(); ++k) {
            // The elapsed time is read afresh for each probe, so what the scope and earlier probes
            // used up counts when the budget is worked out.
            earlier(mProbes[k].mInstrument->SimulateLastStep(
                probesUntil, MsoSimulation::LastStepBudget(std::chrono::steady_clock::now() - began), held[k],
                probesAtLeast));
        }
        // Destroying a registration waits for its running callback; none of
        // the simulations' can run now.
        mRegistrations.clear();
    });
    return end;
}

// Ends the capture in a fixed order: callbacks off, digital writers closed, scope disabled, probes
// disabled. Calling it when nothing is capturing succeeds without effect, which lets the
// destructor call it regardless.
Result<void, CaptureError> MsoCaptureSource::Stop()
{
    if (!mCapturing) {
        return {};
    }
    // Cleared before the work that can fail, so a stop that reports an error still counts as
    // stopped and is not repeated by the destructor.
    mCapturing = false;
    RemoveCallbacks();
    if (mTriggerApi) {
        mTriggerApi->SetTriggerCallback({});
    }

    // Closes the digital writers after the callbacks have gone, so no message can follow into a
    // finished collection. Streams of disabled channels have no collection and are skipped, as are
    // collections already done.
    const auto finish = [](std::vector<MsoDigitalStream>& streams) {
        for (MsoDigitalStream& stream : streams) {
            if (stream.mCollection && !stream.mCollection->IsDone()) {
                stream.mCollection->GetWriter().SetDone();
            }
        }
    };
    finish(mScopeDigital.mStreams);
    for (PreparedProbe& probe : mProbes) {
        finish(probe.mDigital.mStreams);
    }

    std::optional<CaptureError> failure;
    try {
        // A default configuration replaces the capture's own to switch the scope off, under a new
        // call count so that it is told apart from the one Start sent.
        auto [applied, id] =
            mScope->SetConfigurationWithFuture(OscilloscopeConfiguration{}, ++mScopeConfigurationCallCount);
        (void)id;
        if (!WaitForScope(applied)) {
            failure = DeviceFailure("Timed out disabling the MSO oscilloscope.");
        }
    } catch (const std::exception& exception) {
        failure = DeviceFailure(exception.what());
    }
    // The probes are disabled even if the scope failed; the scope's error, being first, is the one
    // returned.
    if (auto text = DisableProbes(); text && !failure) {
        failure = DeviceFailure(std::move(*text));
    }
    if (failure) {
        return *failure;
    }
    return {};
}

// Lists the enabled channels: the scope's first, with digital before analog for each index, then
// those of the probes in the order they were configured. Before a scope has been resolved the list
// is empty.
std::vector<DataSourceDescription> MsoCaptureSource::GetDataSources() const
{
    std::vector<DataSourceDescription> sources;
    if (!mConfiguration || !mScope) {
        return sources;
    }
    const MsoInstrumentDataSources names = mScope->GetDataSources();
    for (size_t index = 0; index < kChannelsPerInstrument; ++index) {
        const OscilloscopeChannelConfiguration& channel = mConfiguration->mScopeConfiguration.mChannelConfigurations[index];
        if (channel.mDigitalSettings.mEnabled) {
            sources.push_back({DataId(names.digitalDataSources.at(index)), DataSourceType::Digital});
        }
        if (channel.mAnalogSettings.mEnabled) {
            sources.push_back({DataId(names.waveformDataSources.at(index)), DataSourceType::Analog});
        }
    }
    for (const PreparedProbe& probe : mProbes) {
        const MsoInstrumentDataSources probeNames = probe.mInstrument->GetDataSources();
        for (size_t index = 0; index < kChannelsPerInstrument; ++index) {
            if (probe.mProbeConfiguration.mChannelConfigurations[index].mEnable) {
                sources.push_back({DataId(probeNames.digitalDataSources.at(index)), DataSourceType::Digital});
            }
        }
    }
    return sources;
}

uint64_t MsoCaptureSource::GetMemoryUsageBytes() const
{
    return 0;
}

// Null until Attach and again after Detach. The caller gets a borrowed pointer, valid while this
// source holds its handle.
GenericDevice* MsoCaptureSource::GetDevice() const
{
    return mDevice;
}

DeviceId MsoCaptureSource::GetDeviceId() const
{
    return mDeviceId;
}

// Maps a channel reference from the request to the id of its recorded data, or to nothing if there
// is no such channel. A probe reference with port 3 and index 2 yields the third digital name of
// the probe prepared on port 3, so mProbes has to be filled first.
std::optional<DataId> MsoCaptureSource::ResolveDigitalChannel(const MsoDigitalChannelRef& channel,
                                                              const MsoInstrumentDataSources& scopeNames) const
{
    if (!channel.mIsProbe) {
        if (channel.mIndex >= scopeNames.digitalDataSources.size()) {
            return std::nullopt;
        }
        return DataId(scopeNames.digitalDataSources[channel.mIndex]);
    }
    const auto probe = std::find_if(mProbes.begin(), mProbes.end(),
                                    [&](const PreparedProbe& p) { return p.mPort == channel.mPortNumber; });
    if (probe == mProbes.end()) {
        return std::nullopt;
    }
    const MsoInstrumentDataSources names = probe->mInstrument->GetDataSources();
    if (channel.mIndex >= names.digitalDataSources.size()) {
        return std::nullopt;
    }
    return DataId(names.digitalDataSources[channel.mIndex]);
}

// Sends each probe its configuration with the channels off and does not wait until it is applied.
// An exception ends the loop and its text is returned for the caller to report; nothing is
// returned when each call succeeded.
std::optional<std::string> MsoCaptureSource::DisableProbes()
{
    for (const PreparedProbe& probe : mProbes) {
        try {
            (void)probe.mInstrument->Configure(Disabled(probe.mProbeConfiguration));
        } catch (const std::exception& exception) {
            return std::string(exception.what());
        }
    }
    return std::nullopt;
}

bool MsoCaptureSource::WaitForProbe(const PreparedProbe& probe, uint64_t configurationId) const
{
    // The instrument's configuration task applies it within milliseconds;
    // it offers no completion to wait on.
    const auto deadline = std::chrono::steady_clock::now() + kScopeTimeout;
    // Ids are compared with less-than, so a later configuration that has overtaken this one also
    // ends the wait. The test comes before the deadline check, and an id already applied returns
    // without sleeping.
    while (probe.mInstrument->GetAppliedConfigurationId() < configurationId) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Safe to repeat: Start, Stop, Detach and the destructor all call it, and a second call finds
// nothing left to remove. Once it returns, no instrument callback registered here can touch the
// source.
void MsoCaptureSource::RemoveCallbacks()
{
    // Destroying a registration waits for its running callback, which may
    // hold mMutex: never with mMutex held.
    mRegistrations.clear();
    if (mTriggerCallbackInstalled && mTriggerApi) {
        mTriggerApi->SetTriggerCallback({});
    }
    mTriggerCallbackInstalled = false;
    // Comes last, so that no delivery can refill the pending data after it has been cleared.
    ClearIdsAndWaveforms();
}

// Forgets the ids and the data still waiting for them, so that leftovers cannot be matched to the
// next capture. Stop closes the collections held by the digital streams after this has run, so the
// reset must leave those in place.
void MsoCaptureSource::ClearIdsAndWaveforms()
{
    std::lock_guard lock(mMutex);
    ResetMsoDigitalIntake(mScopeDigital);
    mScopeCallId.reset();
    for (PreparedProbe& probe : mProbes) {
        ResetMsoDigitalIntake(probe.mDigital);
    }
    mWaveforms.mPending.clear();
    mWaveforms.mDroppedBeforeTrigger.clear();
}

// Gives arming and disabling the scope the same timeout and the same replaceable wait.
bool MsoCaptureSource::WaitForScope(std::future<bool>& applied)
{
    return mScopeWait(applied, kScopeTimeout);
}

} // namespace Varnel::Automation
