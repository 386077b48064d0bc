/*
 * Translates an MSO capture request into the source and capture configurations, refusing it at the
 * first invalid value. ConvertMsoCaptureRequest drives the work: scope channels first, then
 * probes, then the capture mode with its trigger. The order matters because the analog trigger
 * looks up the channels and the sample rate that the scope step has stored. SecondsToSamples and
 * ToMsoDigitalChannelRef are the shared conversions for durations and channel references, and both
 * report bad input by returning no value.
 */
#include "mso_capture_checks.h"

#include "error_status.h"

#include "mso_device/board/component/mso_fpga.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace Varnel::Automation {

namespace api = ::varnel::automation;

namespace {

constexpr uint32_t kScopeChannels = 4;
// The highest index itself is valid, so indexes 0 to 4 name five ports; the channel constants
// around it are counts, whose highest valid index is one less.
constexpr uint32_t kMaxProbePortIndex = 4;
constexpr uint32_t kProbeChannels = 4;
constexpr uint64_t kBytesPerMegabyte = 1048576;
// 2^64 picoseconds, in seconds.
constexpr double kMaxProbePulseWidthSeconds = 18446744.07370955;
// Powers of two are exact in a double, while the largest int64 and uint64 values are not. Range
// tests therefore ask for "less than 2^63" or "less than 2^64" before a cast.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

bool IsFiniteNonNegative(double value) { return std::isfinite(value) && value >= 0.0; }
bool IsFinitePositive(double value) { return std::isfinite(value) && value > 0.0; }

// Scope channel entries into the oscilloscope configuration; sets `anyEntry`
// when at least one entry was accepted.
grpc::Status ConvertScopeChannels(const api::MsoOscilloscopeConfiguration& oscilloscope,
                                  OscilloscopeConfiguration& scope, bool& anyEntry)
{
    std::array<bool, kScopeChannels> seen{};
    for (const api::MsoScopeChannelConfiguration& entry : oscilloscope.channels()) {
        const uint32_t index = entry.index();
        // Must come before the index is used on the array below, which has exactly kScopeChannels
        // entries.
        if (index >= kScopeChannels) {
            return InvalidRequestStatus(fmt::format("MSO scope channel {} is not available.", index));
        }
        if (seen[index]) {
            return InvalidRequestStatus(fmt::format("MSO scope channel {} is configured twice.", index));
        }
        seen[index] = true;
        if (!entry.has_analog() && !entry.has_digital()) {
            return InvalidRequestStatus(
                fmt::format("MSO scope channel {} enables neither analog nor digital capture.", index));
        }
        // Only channels the request lists are written; the others keep the state the caller's
        // configuration came with. One entry may enable analog capture, digital capture or both.
        OscilloscopeChannelConfiguration& record = scope.mChannelConfigurations.at(index);
        if (entry.has_analog()) {
            const api::MsoScopeAnalogChannelConfiguration& analog = entry.analog();
            // The center may be negative, but range and attenuation must be above zero. A positive
            // range puts the lower limit computed below under the upper one.
            if (!std::isfinite(analog.center_voltage()) || !IsFinitePositive(analog.voltage_range()) ||
                !IsFinitePositive(analog.probe_attenuation())) {
                return InvalidRequestStatus(fmt::format("MSO scope channel {} has invalid analog scaling.", index));
            }
            // Only the two named couplings pass, so an unspecified value, or a number this program
            // does not know, is refused instead of being taken for AC further down. The bandwidth
            // limit is treated the same way.
            if (analog.coupling() != api::COUPLING_DC && analog.coupling() != api::COUPLING_AC) {
                return InvalidRequestStatus(fmt::format("MSO scope channel {} requires a coupling.", index));
            }
            if (analog.bandwidth_limit() != api::BANDWIDTH_LIMIT_20MHZ &&
                analog.bandwidth_limit() != api::BANDWIDTH_LIMIT_350MHZ) {
                return InvalidRequestStatus(fmt::format("MSO scope channel {} requires a bandwidth limit.", index));
            }
            AnalogChannelConfiguration& settings = record.mAnalogSettings;
            settings.mEnabled = true;
            // Turns center and range into limits: a center of 1.0 V with a range of 4.0 V gives
            // -1.0 V to 3.0 V.
            const double half = analog.voltage_range() * 0.5;
            settings.mAfeConfig = AfeConfig_VoltageScale{analog.center_voltage() - half, analog.center_voltage() + half};
            settings.mProbeAttenuation = analog.probe_attenuation();
            settings.mCoupling = analog.coupling() == api::COUPLING_DC ? ScopeCoupling::DcCoupling
                                                                       : ScopeCoupling::AcCoupling;
            settings.mBandwidthLimit =
                analog.bandwidth_limit() == api::BANDWIDTH_LIMIT_20MHZ ? VgaFilter::MHz_20 : VgaFilter::MHz_350;
        }
        if (entry.has_digital()) {
            const api::MsoScopeDigitalChannelConfiguration& digital = entry.digital();
            const double high = digital.threshold_high_voltage();
            const double low = digital.threshold_low_voltage();
            // Equal thresholds pass; only a high threshold below the low one is refused. The
            // finite tests are needed because a comparison with NaN is false and would let it
            // through.
            if (!std::isfinite(high) || !std::isfinite(low) || high < low) {
                return InvalidRequestStatus(fmt::format("MSO scope channel {} has invalid digital thresholds.", index));
            }
            if (!IsFiniteNonNegative(digital.minimum_pulse_width_seconds())) {
                return InvalidRequestStatus(
                    fmt::format("MSO scope channel {} has an invalid minimum pulse width.", index));
            }
            DigitalDerivedChannelConfiguration& settings = record.mDigitalSettings;
            settings.mEnabled = true;
            settings.mVinHigh = high;
            settings.mVinLow = low;
            settings.mInvert = digital.invert();
            settings.mMinimumPulseWidthSeconds = digital.minimum_pulse_width_seconds();
        }
        anyEntry = true;
    }
    return grpc::Status::OK;
}

// Probe entries into settings, in request order; sets `anyChannel` when a
// probe lists at least one channel.
grpc::Status ConvertProbes(const api::MsoDeviceConfiguration& mso, std::vector<MsoProbeSettings>& probes,
                           bool& anyChannel)
{
    // One more element than the highest index, so that port_index 4 has a place of its own.
    std::array<bool, kMaxProbePortIndex + 1> portsSeen{};
    for (const api::MsoDigitalProbeConfiguration& entry : mso.digital_probes()) {
        const uint32_t port = entry.port_index();
        if (port > kMaxProbePortIndex) {
            return InvalidRequestStatus("An MSO digital probe port_index must be between 0 and 4.");
        }
        if (portsSeen[port]) {
            return InvalidRequestStatus(fmt::format("MSO digital probe port_index {} is configured twice.", port));
        }
        portsSeen[port] = true;
        if (!entry.has_configuration()) {
            return InvalidRequestStatus(fmt::format("MSO digital probe port_index {} has no configuration.", port));
        }
        const api::MsoSingleEndedDigitalProbeConfiguration& configuration = entry.configuration();
        if (!std::isfinite(configuration.threshold_voltage())) {
            return InvalidRequestStatus(fmt::format("MSO digital probe port_index {} has an invalid threshold.", port));
        }
        MsoProbeSettings settings;
        // The request counts ports from 0 and the instrument from 1, so port_index 0 becomes port
        // 1 and 4 becomes 5. ToMsoDigitalChannelRef applies the same shift, which lets a trigger's
        // channel reference meet the probe it means.
        settings.mPortNumber = static_cast<uint8_t>(port + 1);
        settings.mProbe = DigitalProbeConfiguration{};
        settings.mProbe.mThresholdVoltage = configuration.threshold_voltage();
        // Declared per probe, so the same channel index may appear on different ports but only
        // once on each.
        std::array<bool, kProbeChannels> channelsSeen{};
        for (const api::MsoDigitalProbeChannelConfiguration& channel : configuration.channels()) {
            const uint32_t index = channel.index();
            if (index >= kProbeChannels) {
                return InvalidRequestStatus(
                    fmt::format("MSO digital probe port_index {} channel {} is not available.", port, index));
            }
            if (channelsSeen[index]) {
                return InvalidRequestStatus(
                    fmt::format("MSO digital probe port_index {} channel {} is configured twice.", port, index));
            }
            channelsSeen[index] = true;
            const double width = channel.minimum_pulse_width_seconds();
            if (!IsFiniteNonNegative(width) || width > kMaxProbePulseWidthSeconds) {
                return InvalidRequestStatus(fmt::format(
                    "MSO digital probe port_index {} channel {} has an invalid minimum pulse width.", port, index));
            }
            DigitalProbeChannelConfiguration& record = settings.mProbe.mChannelConfigurations.at(index);
            record.mEnable = true;
            record.mInvert = channel.invert();
            // At the upper bound, width × 10^12 rounds to 2^64 in double
            // arithmetic, one past the largest count.
            const double picoseconds = std::round(width * 1e12);
            // The cast is made only below 2^64, since converting a larger double to uint64_t is
            // undefined; the upper bound takes the largest count instead. A width of 0.000000001 s
            // becomes 1000 picoseconds.
            record.mMinimumPulseWidth = PulseWidth_Picoseconds{
                picoseconds < kTwoTo64 ? static_cast<uint64_t>(picoseconds) : std::numeric_limits<uint64_t>::max()};
            anyChannel = true;
        }
        // A probe that lists no channels is still added, but it does not set anyChannel and so
        // cannot make a request count as having a channel.
        probes.push_back(std::move(settings));
    }
    return grpc::Status::OK;
}

// Builds the settings in a local record and assigns `out` as the last step, so a refused trigger
// leaves `out` as it was.
grpc::Status ConvertDigitalTrigger(const api::MsoDigitalTriggerConfiguration& trigger,
                                   std::optional<MsoDigitalTriggerSettings>& out)
{
    const std::optional<MsoDigitalChannelRef> channel = ToMsoDigitalChannelRef(trigger.trigger_channel());
    if (!channel) {
        return InvalidRequestStatus("MSO digital trigger requires a digital scope or probe channel.");
    }
    MsoDigitalTriggerSettings settings;
    settings.mChannel = *channel;
    switch (trigger.trigger_type()) {
    case api::DIGITAL_TRIGGER_TYPE_RISING:
        settings.mCondition = DigitalTriggerType_Edge::DigitalEdgeType::Rising;
        break;
    case api::DIGITAL_TRIGGER_TYPE_FALLING:
        settings.mCondition = DigitalTriggerType_Edge::DigitalEdgeType::Falling;
        break;
    case api::DIGITAL_TRIGGER_TYPE_PULSE_HIGH:
    case api::DIGITAL_TRIGGER_TYPE_PULSE_LOW: {
        const double minimum = trigger.min_pulse_width_seconds();
        const double maximum = trigger.max_pulse_width_seconds();
        // A maximum of 0 means no upper bound, so the order of the two is checked only when a
        // maximum is given. Minimum 0.002 with maximum 0 passes; minimum 0.002 with maximum 0.001
        // is refused.
        if (!IsFiniteNonNegative(minimum) || !IsFiniteNonNegative(maximum) || (maximum > 0.0 && minimum > maximum)) {
            return InvalidRequestStatus("MSO digital trigger has invalid pulse-width bounds.");
        }
        MsoDigitalPulseCondition pulse;
        pulse.mPolarity = trigger.trigger_type() == api::DIGITAL_TRIGGER_TYPE_PULSE_HIGH
                              ? DigitalTriggerType_Pulse::DigitalPulseType::PositivePulse
                              : DigitalTriggerType_Pulse::DigitalPulseType::NegativePulse;
        // A bound of 0 is not stored, which leaves the field at its default instead of recording a
        // limit of zero seconds.
        if (minimum > 0.0) {
            pulse.mMinSeconds = minimum;
        }
        if (maximum > 0.0) {
            pulse.mMaxSeconds = maximum;
        }
        settings.mCondition = pulse;
        break;
    }
    default: return InvalidRequestStatus("MSO digital trigger requires a trigger type.");
    }
    for (const api::MsoDigitalTriggerLinkedChannel& linked : trigger.linked_channels()) {
        const std::optional<MsoDigitalChannelRef> linkedChannel = ToMsoDigitalChannelRef(linked.channel());
        if (!linkedChannel || linked.state() == api::DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_UNSPECIFIED) {
            return InvalidRequestStatus("MSO digital trigger has an invalid linked channel.");
        }
        // The flag is true for HIGH. Any other state that got past the check above is stored as
        // false.
        settings.mLinkedChannels.push_back(MsoDigitalTriggerSettings::LinkedChannel{
            *linkedChannel, linked.state() == api::DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_HIGH});
    }
    out = std::move(settings);
    return grpc::Status::OK;
}

// A pulse width in samples that the FPGA's pulse field holds.
std::optional<int64_t> PulseWidthSamples(double rateHz, double seconds)
{
    // Joins two refusals into one empty result: a duration that has no int64 sample count, and a
    // count above the trigger's limit.
    const std::optional<int64_t> samples = SecondsToSamples(rateHz, seconds);
    if (!samples || *samples > MsoConstants::MaxTriggerPulseWidthSamples) {
        return std::nullopt;
    }
    return samples;
}

grpc::Status ConvertAnalogTrigger(const api::MsoAnalogTriggerConfiguration& trigger,
                                  const api::MsoTriggerCaptureMode& mode, MsoCaptureSource::Configuration& source)
{
    const api::ScopeChannel& channel = trigger.channel();
    // Relies on the scope step having run: the rate is set only if an analog channel is enabled.
    // The index is tested before the lookup, and short-circuiting keeps an index of 4 or more from
    // reaching it.
    if (!source.mAnalogSampleRate || channel.type() != api::SCOPE_CHANNEL_TYPE_ANALOG ||
        channel.index() >= kScopeChannels ||
        !source.mScopeConfiguration.mChannelConfigurations.at(channel.index()).mAnalogSettings.mEnabled) {
        return InvalidRequestStatus("MSO analog trigger requires an enabled analog scope channel.");
    }
    if (!std::isfinite(trigger.threshold_voltage()) || !IsFiniteNonNegative(trigger.hysteresis_voltage())) {
        return InvalidRequestStatus("MSO analog trigger has an invalid voltage.");
    }
    MsoAnalogTriggerSettings settings;
    settings.mChannelIndex = static_cast<int32_t>(channel.index());
    settings.mThreshold = trigger.threshold_voltage();
    settings.mHysteresis = trigger.hysteresis_voltage();
    switch (trigger.trigger_type_case()) {
    case api::MsoAnalogTriggerConfiguration::kEdge:
        switch (trigger.edge()) {
        case api::MSO_ANALOG_TRIGGER_EDGE_TYPE_UNSPECIFIED:
            return InvalidRequestStatus("MSO analog edge trigger requires an edge type.");
        case api::MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING: settings.mCondition = ScopeEdgeType::Rising; break;
        case api::MSO_ANALOG_TRIGGER_EDGE_TYPE_FALLING: settings.mCondition = ScopeEdgeType::Falling; break;
        // With the unspecified value refused above, every edge value other than rising or falling
        // is taken as either edge.
        default: settings.mCondition = ScopeEdgeType::Either; break;
        }
        break;
    case api::MsoAnalogTriggerConfiguration::kPulse: {
        const api::MsoAnalogTriggerPulse& pulse = trigger.pulse();
        if (pulse.pulse_type() == api::MSO_ANALOG_TRIGGER_PULSE_TYPE_UNSPECIFIED) {
            return InvalidRequestStatus("MSO analog pulse trigger requires a pulse type.");
        }
        // Presence decides here, not the value. An explicit width of 0 counts as a bound, unlike
        // in the digital trigger, where 0 means none.
        if (!pulse.has_minimum_width_seconds() && !pulse.has_maximum_width_seconds()) {
            return InvalidRequestStatus("MSO analog pulse trigger requires at least one pulse-width bound.");
        }
        // The rate is known to be set, because the first check of this function refuses a source
        // without one.
        const auto rate = static_cast<double>(*source.mAnalogSampleRate);
        std::optional<int64_t> minimum;
        std::optional<int64_t> maximum;
        if (pulse.has_minimum_width_seconds()) {
            minimum = PulseWidthSamples(rate, pulse.minimum_width_seconds());
            if (!minimum) {
                return InvalidRequestStatus("MSO analog pulse trigger has an invalid minimum width.");
            }
        }
        if (pulse.has_maximum_width_seconds()) {
            maximum = PulseWidthSamples(rate, pulse.maximum_width_seconds());
            if (!maximum) {
                return InvalidRequestStatus("MSO analog pulse trigger has an invalid maximum width.");
            }
        }
        MsoAnalogPulseCondition condition;
        switch (pulse.pulse_type()) {
        case api::MSO_ANALOG_TRIGGER_PULSE_TYPE_POSITIVE: condition.mPolarity = ScopePulseType::PositivePulse; break;
        case api::MSO_ANALOG_TRIGGER_PULSE_TYPE_NEGATIVE: condition.mPolarity = ScopePulseType::NegativePulse; break;
        default: condition.mPolarity = ScopePulseType::EitherPulse; break;
        }
        if (minimum && maximum) {
            // The bounds are compared as sample counts and may be equal. At 1000000 Hz, 3
            // microseconds for both gives 3 and 3, a range that holds exactly one count.
            if (*minimum > *maximum) {
                return InvalidRequestStatus("MSO analog pulse trigger has an invalid width range.");
            }
            condition.mWidths = PulseTriggerCondition_MinMax{*minimum, *maximum};
        } else if (minimum) {
            condition.mWidths = PulseTriggerCondition_Min{*minimum};
        } else {
            // Reached only with a maximum, since a pulse without either bound was refused above.
            condition.mWidths = PulseTriggerCondition_Max{*maximum};
        }
        settings.mCondition = condition;
        break;
    }
    default: return InvalidRequestStatus("MSO analog trigger requires an edge or pulse condition.");
    }
    // Copied without a check because ConvertMsoCaptureRequest has tested both durations before
    // calling.
    settings.mPreTriggerSeconds = mode.pre_trigger_seconds();
    settings.mPostTriggerSeconds = mode.post_trigger_seconds();
    source.mAnalogTrigger = settings;
    return grpc::Status::OK;
}

} // namespace

// Rounds to the nearest sample: 0.0015 s at 1000000 Hz gives 1500. A negative, infinite or NaN
// duration gives no value, as does a product too large for the result. Zero seconds is valid and
// gives 0 for a finite rate.
std::optional<int64_t> SecondsToSamples(double rateHz, double seconds)
{
    if (!IsFiniteNonNegative(seconds)) {
        return std::nullopt;
    }
    const double samples = rateHz * seconds;
    // At 2^63 and above the count does not fit an int64.
    if (!(samples < kTwoTo63)) {
        return std::nullopt;
    }
    // Rounding cannot push the value up to 2^63: doubles that close to the limit are already whole
    // numbers.
    return static_cast<int64_t>(std::round(samples));
}

std::optional<MsoDigitalChannelRef> ToMsoDigitalChannelRef(const api::MsoChannel& channel)
{
    switch (channel.channel_case()) {
    case api::MsoChannel::kScopeChannel:
        if (channel.scope_channel().type() == api::SCOPE_CHANNEL_TYPE_DIGITAL) {
            // Port 0 marks the scope itself. Probe ports start at 1, so the two kinds of reference
            // never share a port number.
            return MsoDigitalChannelRef{0, false, channel.scope_channel().index()};
        }
        return std::nullopt;
    case api::MsoChannel::kDigitalProbeChannel: {
        // A larger port_index would wrap when narrowed to an instrument port.
        const uint32_t port = channel.digital_probe_channel().port_index();
        if (port > kMaxProbePortIndex) {
            return std::nullopt;
        }
        // The narrowing fits after the check above. For port_index 2 and channel 3 the result is
        // port 3, the probe flag and channel 3.
        return MsoDigitalChannelRef{static_cast<uint8_t>(port + 1), true, channel.digital_probe_channel().index()};
    }
    default: return std::nullopt;
    }
}

// Fills `out` as it goes, so a refusal can leave it partly written and its content counts only
// after OK. The channels are converted before the capture mode because the analog trigger is
// checked against them.
grpc::Status ConvertMsoCaptureRequest(const api::StartCaptureRequest& request, MsoCaptureRequest& out)
{
    const api::MsoDeviceConfiguration& mso = request.mso_device_configuration();
    MsoCaptureSource::Configuration& source = out.mSource;

    bool anyScopeEntry = false;
    if (mso.has_oscilloscope()) {
        if (grpc::Status status = ConvertScopeChannels(mso.oscilloscope(), source.mScopeConfiguration, anyScopeEntry);
            !status.ok()) {
            return status;
        }
        const bool anyAnalog = std::any_of(source.mScopeConfiguration.mChannelConfigurations.begin(),
                                           source.mScopeConfiguration.mChannelConfigurations.end(),
                                           [](const auto& channel) { return channel.mAnalogSettings.mEnabled; });
        // The rate is stored only when it is nonzero and some analog channel is enabled. Otherwise
        // it stays as the caller set it up; with no rate there, ConvertAnalogTrigger refuses the
        // trigger.
        if (mso.oscilloscope().analog_sample_rate() != 0 && anyAnalog) {
            source.mAnalogSampleRate = mso.oscilloscope().analog_sample_rate();
        }
    }

    bool anyProbeChannel = false;
    if (grpc::Status status = ConvertProbes(mso, source.mDigitalProbes, anyProbeChannel); !status.ok()) {
        return status;
    }
    // Tested after both conversions, since a scope entry or a probe channel alone is enough.
    // Probes that list no channels do not satisfy it.
    if (!anyScopeEntry && !anyProbeChannel) {
        return InvalidRequestStatus("At least one MSO channel must be enabled.");
    }

    const api::CaptureConfiguration& capture = request.capture_configuration();
    CaptureConfiguration& configuration = out.mCapture;
    // Manual capture is the starting value; a request that sets no capture mode passes through the
    // default case of the switch and keeps it.
    configuration.mCaptureMode = ManualCaptureMode{};
    // A size of 0 selects the default. The value is widened to 64 bits before the multiplication:
    // 4096 megabytes is 4294967296 bytes, one more than a 32-bit product could hold.
    configuration.mBufferSizeBytes = capture.buffer_size_megabytes() == 0
                                         ? CaptureConfiguration::kDefaultBufferSizeBytes
                                         : uint64_t{capture.buffer_size_megabytes()} * kBytesPerMegabyte;
    // Set only by the timed and manual modes. It stays 0 in trigger mode, which brings its own
    // durations, and then passes the common check at the end.
    double trim = 0.0;
    switch (capture.capture_mode_case()) {
    case api::CaptureConfiguration::kTimedCaptureMode: {
        const api::TimedCaptureMode& mode = capture.timed_capture_mode();
        if (!IsFinitePositive(mode.duration_seconds())) {
            return InvalidRequestStatus("Capture duration must be finite and greater than zero.");
        }
        configuration.mCaptureMode = TimedCaptureMode{mode.duration_seconds()};
        trim = mode.trim_data_seconds();
        break;
    }
    case api::CaptureConfiguration::kMsoTriggerCaptureMode: {
        const api::MsoTriggerCaptureMode& mode = capture.mso_trigger_capture_mode();
        // Must precede the trigger conversion, because ConvertAnalogTrigger copies both durations
        // into its settings as they are.
        if (!IsFiniteNonNegative(mode.pre_trigger_seconds()) || !IsFiniteNonNegative(mode.post_trigger_seconds())) {
            return InvalidRequestStatus("MSO trigger durations must be finite and non-negative.");
        }
        switch (mode.trigger_case()) {
        case api::MsoTriggerCaptureMode::kDigital:
            if (grpc::Status status = ConvertDigitalTrigger(mode.digital(), source.mDigitalTrigger); !status.ok()) {
                return status;
            }
            break;
        case api::MsoTriggerCaptureMode::kAnalog:
            if (grpc::Status status = ConvertAnalogTrigger(mode.analog(), mode, source); !status.ok()) {
                return status;
            }
            break;
        default: return InvalidRequestStatus("MSO trigger capture mode requires a digital or analog trigger.");
        }
        // Assigned only once the trigger has been converted. The trigger's own conditions are kept
        // in the source configuration, while the capture configuration gets the durations around
        // it.
        configuration.mCaptureMode =
            MsoTriggerCaptureMode{std::nullopt, mode.pre_trigger_seconds(), mode.post_trigger_seconds()};
        break;
    }
    case api::CaptureConfiguration::kDigitalCaptureMode:
        return InvalidRequestStatus("DigitalTriggerCaptureMode applies only to Kavro devices.");
    case api::CaptureConfiguration::kManualCaptureMode: trim = capture.manual_capture_mode().trim_data_seconds(); break;
    default: break;
    }
    // One check after the switch covers the trim of both the timed and the manual mode; a trim of
    // 0 is accepted.
    if (!IsFiniteNonNegative(trim)) {
        return InvalidRequestStatus("Capture trim duration must be finite and non-negative.");
    }
    configuration.mTrimDurationSeconds = trim;
    return grpc::Status::OK;
}

} // namespace Varnel::Automation
