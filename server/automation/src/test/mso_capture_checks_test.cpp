/*
 * Checks ConvertMsoCaptureRequest, which validates an MSO capture request and fills two records:
 * mSource for the capture source and mCapture for the session. Requests are written as protobuf
 * text and parsed by Request; AnalogTrigger and DigitalTrigger wrap the trigger parts. One test
 * runs a table of refusals and edge cases, two follow accepted values into the records, and the
 * last checks SecondsToSamples, the conversion from seconds to a sample count. Scope channels are
 * checked first, then the probes, the number of channels and the capture configuration.
 */
#include "mso_capture_checks.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace Varnel::Automation {
namespace {

namespace api = ::varnel::automation;

// Scope channel 0 analog at 100 MHz.
const std::string kAnalog0 =
    "oscilloscope { analog_sample_rate: 100000000 channels { index: 0 analog { voltage_range: 2 "
    "probe_attenuation: 1 coupling: COUPLING_DC bandwidth_limit: BANDWIDTH_LIMIT_20MHZ } } }";
// The analog part alone, without a channel index or a sample rate, for rows that need it under
// another channel or without a rate.
const std::string kAnalog = "analog { voltage_range: 2 probe_attenuation: 1 coupling: COUPLING_DC "
                            "bandwidth_limit: BANDWIDTH_LIMIT_20MHZ }";
// A minimal valid probe: port 0 with channel 0 enabled, the port's threshold and the channel's
// pulse width left at their defaults.
const std::string kProbe0 = "digital_probes { port_index: 0 configuration { channels { index: 0 } } }";

// Wraps both texts in their messages. With capture left empty the capture_configuration field is
// absent, which is not the same as present with nothing in it.
api::StartCaptureRequest Request(const std::string& mso, const std::string& capture)
{
    api::StartCaptureRequest request;
    const std::string text = "mso_device_configuration { " + mso + " } " +
                             (capture.empty() ? std::string() : "capture_configuration { " + capture + " }");
    // EXPECT and not ASSERT, since ASSERT returns without a value and so compiles only in void
    // functions. A typo in a case's text fails here with the text printed, and the caller then
    // goes on with whatever was parsed.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &request)) << text;
    return request;
}

// The channel is scope channel 0, the one kAnalog0 enables with a rate, so that the condition
// passed in is what decides the outcome.
std::string AnalogTrigger(const std::string& trigger)
{
    return "mso_trigger_capture_mode { analog { channel { index: 0 type: SCOPE_CHANNEL_TYPE_ANALOG } " + trigger +
           " } }";
}

// Unlike AnalogTrigger this names no channel; the caller supplies one, or leaves it out to provoke
// the refusal.
std::string DigitalTrigger(const std::string& trigger)
{
    return "mso_trigger_capture_mode { digital { " + trigger + " } }";
}

// Every refusal of an MSO request with its text, in the order the checks
// run (the first failing check wins), and the requests at the edges that
// pass. An empty text means the request is valid.
TEST(MsoCaptureChecksTest, RefusalsInCheckOrder)
{
    // The order shows in rows that break two rules at once: scope channel 3 lacks a coupling and
    // also has a high threshold of 1 below a low one of 2, yet the coupling is named; a negative
    // pre-trigger duration is reported before the incomplete analog trigger. Moving a check in the
    // converter changes which text such a request gets.
    struct Case {
        const char* mName;
        std::string mMso;
        std::string mCapture;
        // The text after the "10: " prefix, which the loop adds.
        std::string mText;
    };
    // A complete rising-edge trigger on probe port 0, channel 0, to which rows append linked
    // channels, so the linked part is the one thing left to refuse. The trailing space separates
    // the appended text.
    const std::string probeEdge = "trigger_type: DIGITAL_TRIGGER_TYPE_RISING trigger_channel { digital_probe_channel "
                                  "{ port_index: 0 index: 0 } } ";
    // Widths for analog triggers are counted in samples at kAnalog0's 100 MHz. 1e11 s is 1e19
    // samples, beyond the int64_t maximum of about 9.22e18, and 42.94967295 s is 4294967295, one
    // more than the longest accepted. 1.004e-6 s is 100.4 samples and rounds to 100, the same as
    // 1e-6 s, so that range is valid though its minimum is larger in seconds. A minimum of 0
    // counts as a bound, while leaving both out is refused.
    const Case cases[] = {
        {"valid, no capture configuration", kAnalog0, "", ""},
        {"scope channel 4", "oscilloscope { channels { index: 4 " + kAnalog + " } }", "",
         "MSO scope channel 4 is not available."},
        {"scope channel twice", "oscilloscope { channels { index: 2 digital { } } channels { index: 2 " + kAnalog +
         " } }", "", "MSO scope channel 2 is configured twice."},
        {"neither part", "oscilloscope { channels { index: 1 } }", "",
         "MSO scope channel 1 enables neither analog nor digital capture."},
        {"range 0", "oscilloscope { channels { index: 0 analog { probe_attenuation: 1 coupling: COUPLING_DC "
         "bandwidth_limit: BANDWIDTH_LIMIT_20MHZ } } }", "", "MSO scope channel 0 has invalid analog scaling."},
        {"center infinite", "oscilloscope { channels { index: 0 analog { center_voltage: inf voltage_range: 1 "
         "probe_attenuation: 1 coupling: COUPLING_DC bandwidth_limit: BANDWIDTH_LIMIT_20MHZ } } }", "",
         "MSO scope channel 0 has invalid analog scaling."},
        {"attenuation NaN", "oscilloscope { channels { index: 0 analog { voltage_range: 1 probe_attenuation: nan "
         "coupling: COUPLING_DC bandwidth_limit: BANDWIDTH_LIMIT_20MHZ } } }", "",
         "MSO scope channel 0 has invalid analog scaling."},
        {"negative center passes", "oscilloscope { channels { index: 0 analog { center_voltage: -3.5 voltage_range: 1 "
         "probe_attenuation: 1 coupling: COUPLING_AC bandwidth_limit: BANDWIDTH_LIMIT_350MHZ } } }", "", ""},
        {"no coupling, checked before the digital part", "oscilloscope { channels { index: 3 analog { voltage_range: "
         "1 probe_attenuation: 1 bandwidth_limit: BANDWIDTH_LIMIT_20MHZ } digital { threshold_high_voltage: 1 "
         "threshold_low_voltage: 2 } } }", "", "MSO scope channel 3 requires a coupling."},
        {"no bandwidth limit", "oscilloscope { channels { index: 0 analog { voltage_range: 1 probe_attenuation: 1 "
         "coupling: COUPLING_DC } } }", "", "MSO scope channel 0 requires a bandwidth limit."},
        {"equal thresholds pass", "oscilloscope { channels { index: 0 digital { threshold_high_voltage: 1.4 "
         "threshold_low_voltage: 1.4 } } }", "", ""},
        {"high below low", "oscilloscope { channels { index: 0 digital { threshold_high_voltage: 1.0 "
         "threshold_low_voltage: 1.4 } } }", "", "MSO scope channel 0 has invalid digital thresholds."},
        {"negative pulse width", "oscilloscope { channels { index: 0 digital { minimum_pulse_width_seconds: -1 } } }",
         "", "MSO scope channel 0 has an invalid minimum pulse width."},
        {"port 5", "digital_probes { port_index: 5 configuration { channels { index: 0 } } }", "",
         "An MSO digital probe port_index must be between 0 and 4."},
        {"port 4294967295", "digital_probes { port_index: 4294967295 configuration { channels { index: 0 } } }", "",
         "An MSO digital probe port_index must be between 0 and 4."},
        {"port 256", "digital_probes { port_index: 256 configuration { channels { index: 0 } } }", "",
         "An MSO digital probe port_index must be between 0 and 4."},
        {"port twice", kProbe0 + " " + kProbe0, "", "MSO digital probe port_index 0 is configured twice."},
        {"no configuration", "digital_probes { port_index: 2 }", "",
         "MSO digital probe port_index 2 has no configuration."},
        {"threshold NaN", "digital_probes { port_index: 1 configuration { threshold_voltage: nan } }", "",
         "MSO digital probe port_index 1 has an invalid threshold."},
        {"probe channel 4", "digital_probes { port_index: 1 configuration { channels { index: 4 } } }", "",
         "MSO digital probe port_index 1 channel 4 is not available."},
        {"probe channel twice", "digital_probes { port_index: 3 configuration { channels { index: 1 } channels { "
         "index: 1 } } }", "", "MSO digital probe port_index 3 channel 1 is configured twice."},
        {"largest probe pulse width passes", "digital_probes { port_index: 0 configuration { channels { index: 0 "
         "minimum_pulse_width_seconds: 18446744.07370955 } } }", "", ""},
        {"probe pulse width 2e7", "digital_probes { port_index: 0 configuration { channels { index: 2 "
         "minimum_pulse_width_seconds: 2e7 } } }", "", "MSO digital probe port_index 0 channel 2 has an invalid "
         "minimum pulse width."},
        {"nothing", "", "", "At least one MSO channel must be enabled."},
        {"a probe without channels", "digital_probes { port_index: 0 configuration { threshold_voltage: 1 } }", "",
         "At least one MSO channel must be enabled."},
        {"duration infinite", kAnalog0, "timed_capture_mode { duration_seconds: inf }",
         "Capture duration must be finite and greater than zero."},
        {"duration 0", kAnalog0, "timed_capture_mode { }", "Capture duration must be finite and greater than zero."},
        {"pre-trigger negative", kAnalog0, "mso_trigger_capture_mode { pre_trigger_seconds: -1 }",
         "MSO trigger durations must be finite and non-negative."},
        {"post-trigger NaN", kAnalog0, "mso_trigger_capture_mode { post_trigger_seconds: nan }",
         "MSO trigger durations must be finite and non-negative."},
        {"analog scope channel", kAnalog0, DigitalTrigger("trigger_type: DIGITAL_TRIGGER_TYPE_RISING trigger_channel "
         "{ scope_channel { index: 1 type: SCOPE_CHANNEL_TYPE_ANALOG } }"),
         "MSO digital trigger requires a digital scope or probe channel."},
        {"no channel", kAnalog0, DigitalTrigger("trigger_type: DIGITAL_TRIGGER_TYPE_RISING"),
         "MSO digital trigger requires a digital scope or probe channel."},
        {"probe port_index 260 (would wrap to port 5)", kAnalog0, DigitalTrigger("trigger_type: "
         "DIGITAL_TRIGGER_TYPE_RISING trigger_channel { digital_probe_channel { port_index: 260 } }"),
         "MSO digital trigger requires a digital scope or probe channel."},
        {"unconfigured probe port passes here", kAnalog0, DigitalTrigger("trigger_type: DIGITAL_TRIGGER_TYPE_FALLING "
         "trigger_channel { digital_probe_channel { port_index: 3 } }"), ""},
        {"pulse without upper bound passes", kProbe0, DigitalTrigger("trigger_type: DIGITAL_TRIGGER_TYPE_PULSE_HIGH "
         "trigger_channel { digital_probe_channel { } } min_pulse_width_seconds: 5e-6"), ""},
        {"minimum above maximum", kProbe0, DigitalTrigger("trigger_type: DIGITAL_TRIGGER_TYPE_PULSE_HIGH "
         "trigger_channel { digital_probe_channel { } } min_pulse_width_seconds: 5e-6 max_pulse_width_seconds: 1e-6"),
         "MSO digital trigger has invalid pulse-width bounds."},
        {"maximum infinite", kProbe0, DigitalTrigger("trigger_type: DIGITAL_TRIGGER_TYPE_PULSE_LOW "
         "trigger_channel { digital_probe_channel { } } max_pulse_width_seconds: inf"),
         "MSO digital trigger has invalid pulse-width bounds."},
        {"no trigger type", kProbe0, DigitalTrigger("trigger_channel { digital_probe_channel { } }"),
         "MSO digital trigger requires a trigger type."},
        {"linked channel without state", kProbe0, DigitalTrigger(probeEdge + "linked_channels { channel { "
         "scope_channel { index: 0 type: SCOPE_CHANNEL_TYPE_DIGITAL } } }"),
         "MSO digital trigger has an invalid linked channel."},
        {"linked analog channel", kProbe0, DigitalTrigger(probeEdge + "linked_channels { state: "
         "DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_LOW channel { scope_channel { index: 0 type: "
         "SCOPE_CHANNEL_TYPE_ANALOG } } }"), "MSO digital trigger has an invalid linked channel."},
        {"linked probe port_index 4294967295", kProbe0, DigitalTrigger(probeEdge + "linked_channels { state: "
         "DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_HIGH channel { digital_probe_channel { port_index: 4294967295 } } }"),
         "MSO digital trigger has an invalid linked channel."},
        {"no sample rate", "oscilloscope { channels { index: 0 " + kAnalog + " } }",
         AnalogTrigger("edge: MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING"),
         "MSO analog trigger requires an enabled analog scope channel."},
        {"channel records no waveform", kAnalog0, "mso_trigger_capture_mode { analog { channel { index: 1 type: "
         "SCOPE_CHANNEL_TYPE_ANALOG } edge: MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING } }",
         "MSO analog trigger requires an enabled analog scope channel."},
        {"digital channel type", kAnalog0, "mso_trigger_capture_mode { analog { channel { index: 0 type: "
         "SCOPE_CHANNEL_TYPE_DIGITAL } edge: MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING } }",
         "MSO analog trigger requires an enabled analog scope channel."},
        {"negative hysteresis", kAnalog0, AnalogTrigger("hysteresis_voltage: -0.1 edge: "
         "MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING"), "MSO analog trigger has an invalid voltage."},
        {"threshold infinite", kAnalog0, AnalogTrigger("threshold_voltage: -inf edge: "
         "MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING"), "MSO analog trigger has an invalid voltage."},
        {"edge unspecified", kAnalog0, AnalogTrigger("edge: MSO_ANALOG_TRIGGER_EDGE_TYPE_UNSPECIFIED"),
         "MSO analog edge trigger requires an edge type."},
        {"pulse type unspecified", kAnalog0, AnalogTrigger("pulse { minimum_width_seconds: 1e-6 }"),
         "MSO analog pulse trigger requires a pulse type."},
        {"no bound", kAnalog0, AnalogTrigger("pulse { pulse_type: MSO_ANALOG_TRIGGER_PULSE_TYPE_POSITIVE }"),
         "MSO analog pulse trigger requires at least one pulse-width bound."},
        {"minimum 0 alone passes", kAnalog0, AnalogTrigger("pulse { pulse_type: MSO_ANALOG_TRIGGER_PULSE_TYPE_POSITIVE "
         "minimum_width_seconds: 0 }"), ""},
        {"minimum 1e11 s (1e19 samples)", kAnalog0, AnalogTrigger("pulse { pulse_type: "
         "MSO_ANALOG_TRIGGER_PULSE_TYPE_EITHER minimum_width_seconds: 1e11 }"),
         "MSO analog pulse trigger has an invalid minimum width."},
        {"minimum exactly 2^63 samples", kAnalog0, AnalogTrigger("pulse { pulse_type: "
         "MSO_ANALOG_TRIGGER_PULSE_TYPE_EITHER minimum_width_seconds: 92233720368.54775808 }"),
         "MSO analog pulse trigger has an invalid minimum width."},
        // The FPGA's pulse field: 4294967294 samples at 100 MHz.
        {"minimum the FPGA's longest", kAnalog0, AnalogTrigger("pulse { pulse_type: "
         "MSO_ANALOG_TRIGGER_PULSE_TYPE_POSITIVE minimum_width_seconds: 42.94967294 }"), ""},
        {"minimum one sample beyond the FPGA's longest", kAnalog0, AnalogTrigger("pulse { pulse_type: "
         "MSO_ANALOG_TRIGGER_PULSE_TYPE_POSITIVE minimum_width_seconds: 42.94967295 }"),
         "MSO analog pulse trigger has an invalid minimum width."},
        {"maximum the FPGA's longest", kAnalog0, AnalogTrigger("pulse { pulse_type: "
         "MSO_ANALOG_TRIGGER_PULSE_TYPE_POSITIVE maximum_width_seconds: 42.94967294 }"), ""},
        {"maximum one sample beyond the FPGA's longest", kAnalog0, AnalogTrigger("pulse { pulse_type: "
         "MSO_ANALOG_TRIGGER_PULSE_TYPE_POSITIVE minimum_width_seconds: 0 maximum_width_seconds: 42.94967295 }"),
         "MSO analog pulse trigger has an invalid maximum width."},
        {"maximum negative", kAnalog0, AnalogTrigger("pulse { pulse_type: MSO_ANALOG_TRIGGER_PULSE_TYPE_NEGATIVE "
         "maximum_width_seconds: -1e-6 }"), "MSO analog pulse trigger has an invalid maximum width."},
        {"minimum above maximum", kAnalog0, AnalogTrigger("pulse { pulse_type: MSO_ANALOG_TRIGGER_PULSE_TYPE_NEGATIVE "
         "minimum_width_seconds: 2e-6 maximum_width_seconds: 1e-6 }"),
         "MSO analog pulse trigger has an invalid width range."},
        {"equal bounds after rounding pass", kAnalog0, AnalogTrigger("pulse { pulse_type: "
         "MSO_ANALOG_TRIGGER_PULSE_TYPE_NEGATIVE minimum_width_seconds: 1.004e-6 maximum_width_seconds: 1e-6 }"), ""},
        {"neither edge nor pulse", kAnalog0, AnalogTrigger(""),
         "MSO analog trigger requires an edge or pulse condition."},
        {"no trigger", kAnalog0, "mso_trigger_capture_mode { }",
         "MSO trigger capture mode requires a digital or analog trigger."},
        {"digital capture mode", kAnalog0, "digital_capture_mode { }",
         "DigitalTriggerCaptureMode applies only to Kavro devices."},
        {"manual trim negative", kAnalog0, "manual_capture_mode { trim_data_seconds: -1 }",
         "Capture trim duration must be finite and non-negative."},
        {"timed trim NaN", kAnalog0, "timed_capture_mode { duration_seconds: 1 trim_data_seconds: nan }",
         "Capture trim duration must be finite and non-negative."},
        {"scope channels before probes", "oscilloscope { channels { index: 9 } } digital_probes { port_index: 9 }", "",
         "MSO scope channel 9 is not available."},
        {"the channel count before the mode", "", "digital_capture_mode { }", "At least one MSO channel must be enabled."},
        {"durations before the trigger", kAnalog0, "mso_trigger_capture_mode { pre_trigger_seconds: -1 analog { } }",
         "MSO trigger durations must be finite and non-negative."},
    };
    // The large port numbers guard against wrapping. Ports are stored as port_index plus one, so
    // 4294967295 would wrap to 0 in 32 bits, the number used for the scope's own channels, and 256
    // would become port 1 if cut to eight bits. The range check therefore has to come before the
    // conversion.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // A new object per row, so nothing converted for an earlier row can show up in this one.
        MsoCaptureRequest converted;
        const grpc::Status status = ConvertMsoCaptureRequest(Request(c.mMso, c.mCapture), converted);
        if (c.mText.empty()) {
            EXPECT_TRUE(status.ok()) << status.error_message();
        } else {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
            EXPECT_EQ(status.error_message(), "10: " + c.mText);
        }
    }
}

// The fields of an accepted request land where the capture source and the
// session read them.
TEST(MsoCaptureChecksTest, ConversionFillsBothRecords)
{
    MsoCaptureRequest converted;
    // The channels are out of order and leave gaps: scope channel 2 comes before 0, 1 and 3 are
    // not named, and the probe has channels 1 and 3 on the last port. Results must therefore be
    // stored by index, not by position in the request.
    const std::string mso =
        "oscilloscope { analog_sample_rate: 1000000 channels { index: 2 analog { center_voltage: 1 voltage_range: 4 "
        "probe_attenuation: 10 coupling: COUPLING_AC bandwidth_limit: BANDWIDTH_LIMIT_350MHZ } } channels { index: 0 "
        "digital { threshold_high_voltage: 1.5 threshold_low_voltage: 1 invert: true minimum_pulse_width_seconds: "
        "1e-6 } } } digital_probes { port_index: 4 configuration { threshold_voltage: -0.5 channels { index: 1 "
        "minimum_pulse_width_seconds: 2.5e-9 invert: true } channels { index: 3 minimum_pulse_width_seconds: 0.5e-12 "
        "} } }";
    // Just a minimum width is given, so the stored condition has to be the variant alternative
    // with a lower bound alone.
    const std::string trigger = "mso_trigger_capture_mode { pre_trigger_seconds: 0.25 post_trigger_seconds: 0.5 "
                                "analog { channel { index: 2 type: SCOPE_CHANNEL_TYPE_ANALOG } threshold_voltage: 0.5 "
                                "hysteresis_voltage: 0.1 pulse { pulse_type: MSO_ANALOG_TRIGGER_PULSE_TYPE_NEGATIVE "
                                "minimum_width_seconds: 2.5e-6 } } }";
    const grpc::Status status =
        ConvertMsoCaptureRequest(Request(mso, "buffer_size_megabytes: 1024 " + trigger), converted);
    ASSERT_TRUE(status.ok()) << status.error_message();

    const MsoCaptureSource::Configuration& source = converted.mSource;
    const auto& channels = source.mScopeConfiguration.mChannelConfigurations;
    EXPECT_TRUE(channels[2].mAnalogSettings.mEnabled);
    EXPECT_FALSE(channels[2].mDigitalSettings.mEnabled);
    // Center and range become the two ends of the scale: 1 V minus and plus half of 4 V gives -1 V
    // to 3 V. The probe attenuation of 10 does not enter here; it is kept beside the scale.
    EXPECT_EQ(channels[2].mAnalogSettings.mAfeConfig, AfeConfig(AfeConfig_VoltageScale{-1.0, 3.0}));
    EXPECT_EQ(channels[2].mAnalogSettings.mProbeAttenuation, 10.0);
    EXPECT_EQ(channels[2].mAnalogSettings.mCoupling, ScopeCoupling::AcCoupling);
    EXPECT_EQ(channels[2].mAnalogSettings.mBandwidthLimit, VgaFilter::MHz_350);
    EXPECT_FALSE(channels[0].mAnalogSettings.mEnabled);
    // A scope channel's digital pulse width stays in seconds, while a probe channel's is converted
    // to whole picoseconds further down.
    EXPECT_EQ(channels[0].mDigitalSettings,
              (DigitalDerivedChannelConfiguration{true, 1.5, 1.0, true, 1e-6}));
    // Channels the request does not name must equal a default-constructed configuration, so that
    // nothing of their neighbours spills into them.
    EXPECT_EQ(channels[1], OscilloscopeChannelConfiguration{});
    EXPECT_EQ(channels[3], OscilloscopeChannelConfiguration{});
    EXPECT_EQ(source.mAnalogSampleRate, 1'000'000u);

    // The list has one entry for the configured port rather than a slot for each of the five.
    ASSERT_EQ(source.mDigitalProbes.size(), 1u);
    const MsoProbeSettings& probe = source.mDigitalProbes[0];
    // port_index counts from 0 and the stored number from 1, so index 4 becomes 5. Number 0 is
    // left for the scope's own channels, as the linked channels in the next test show.
    EXPECT_EQ(probe.mPortNumber, 5);
    EXPECT_EQ(probe.mProbe.mThresholdVoltage, -0.5);
    const auto& probeChannels = probe.mProbe.mChannelConfigurations;
    EXPECT_FALSE(probeChannels[0].mEnable);
    EXPECT_TRUE(probeChannels[1].mEnable);
    EXPECT_TRUE(probeChannels[1].mInvert);
    // 2.5e-9 s is 2500 ps. Channel 3's 0.5e-12 s is half a picosecond, which rounds up to 1
    // instead of vanishing to 0.
    EXPECT_EQ(probeChannels[1].mMinimumPulseWidth, PulseWidth(PulseWidth_Picoseconds{2500}));
    EXPECT_EQ(probeChannels[3].mMinimumPulseWidth, PulseWidth(PulseWidth_Picoseconds{1}));

    // The largest width gives the largest count instead of wrapping.
    MsoCaptureRequest largest;
    // The width comes to about 2^64 ps, while uint64_t ends at 2^64 - 1. A double has no value
    // between 2^64 - 2048 and 2^64, so the maximum has to be set as a bound: casting a double that
    // is too large for the type is undefined behaviour.
    ASSERT_TRUE(ConvertMsoCaptureRequest(Request("digital_probes { port_index: 0 configuration { channels { index: 0 "
                                                 "minimum_pulse_width_seconds: 18446744.07370955 } } }",
                                                 ""),
                                         largest)
                    .ok());
    EXPECT_EQ(largest.mSource.mDigitalProbes.at(0).mProbe.mChannelConfigurations[0].mMinimumPulseWidth,
              PulseWidth(PulseWidth_Picoseconds{std::numeric_limits<uint64_t>::max()}));

    ASSERT_TRUE(source.mAnalogTrigger.has_value());
    EXPECT_FALSE(source.mDigitalTrigger.has_value());
    const MsoAnalogTriggerSettings& analog = *source.mAnalogTrigger;
    EXPECT_EQ(analog.mChannelIndex, 2);
    EXPECT_EQ(analog.mThreshold, 0.5);
    EXPECT_EQ(analog.mHysteresis, 0.1);
    // get_if gives null when the variant holds the edge condition instead, and the ASSERT ends the
    // test before the pointer is used.
    const auto* pulse = std::get_if<MsoAnalogPulseCondition>(&analog.mCondition);
    ASSERT_NE(pulse, nullptr);
    EXPECT_EQ(pulse->mPolarity, ScopePulseType::NegativePulse);
    // The analog rate of 1 MHz sets the unit: 2.5e-6 s is 2.5 samples.
    EXPECT_EQ(pulse->mWidths, MsoAnalogPulseWidths(PulseTriggerCondition_Min{3}));  // 2.5 rounds away from zero
    // The two durations are stored twice, here for the capture source and again in the session's
    // capture mode below; a change to one must reach the other.
    EXPECT_EQ(analog.mPreTriggerSeconds, 0.25);
    EXPECT_EQ(analog.mPostTriggerSeconds, 0.5);

    const CaptureConfiguration& capture = converted.mCapture;
    // A megabyte is 2^20 bytes here: 1024 * 1048576 = 1073741824.
    EXPECT_EQ(capture.mBufferSizeBytes, 1'073'741'824u);
    const auto* mode = std::get_if<MsoTriggerCaptureMode>(&capture.mCaptureMode);
    ASSERT_NE(mode, nullptr);
    // The session's mode has a field for the digital trigger, which stays empty as this request
    // triggers on an analog channel.
    EXPECT_FALSE(mode->mDigitalTrigger.has_value());
    EXPECT_EQ(mode->mPreTriggerSeconds, 0.25);
    EXPECT_EQ(mode->mPostTriggerSeconds, 0.5);
    EXPECT_EQ(capture.mTrimDurationSeconds, 0.0);
}

// A digital trigger's channels, condition and linked channels; the rate is
// recorded only with an analog channel; modes, trims and buffer defaults.
TEST(MsoCaptureChecksTest, DigitalTriggersModesAndDefaults)
{
    MsoCaptureRequest converted;
    // The request gives a rate, but scope channel 3 is digital and a probe has no analog part, so
    // the rate must be absent from the result.
    const std::string digitalOnly =
        "oscilloscope { analog_sample_rate: 100000000 channels { index: 3 digital { } } } " + kProbe0;
    // The trigger uses probe port 2, which digitalOnly does not configure; the conversion accepts
    // that.
    const std::string trigger =
        "mso_trigger_capture_mode { digital { trigger_type: DIGITAL_TRIGGER_TYPE_PULSE_LOW trigger_channel { "
        "digital_probe_channel { port_index: 2 index: 1 } } max_pulse_width_seconds: 1e-6 linked_channels { channel { "
        "scope_channel { index: 3 type: SCOPE_CHANNEL_TYPE_DIGITAL } } state: DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_HIGH "
        "} linked_channels { channel { digital_probe_channel { } } state: 7 } } }";
    ASSERT_TRUE(ConvertMsoCaptureRequest(Request(digitalOnly, trigger), converted).ok());
    EXPECT_FALSE(converted.mSource.mAnalogSampleRate.has_value());
    ASSERT_TRUE(converted.mSource.mDigitalTrigger.has_value());
    const MsoDigitalTriggerSettings& digital = *converted.mSource.mDigitalTrigger;
    EXPECT_EQ(digital.mChannel.mPortNumber, 3);
    EXPECT_TRUE(digital.mChannel.mIsProbe);
    EXPECT_EQ(digital.mChannel.mIndex, 1u);
    const auto* pulse = std::get_if<MsoDigitalPulseCondition>(&digital.mCondition);
    ASSERT_NE(pulse, nullptr);
    EXPECT_EQ(pulse->mPolarity, DigitalTriggerType_Pulse::DigitalPulseType::NegativePulse);
    // An unset minimum stays unset rather than turning into 0. The bounds of a digital pulse are
    // kept in seconds, unlike the analog ones, which are converted to samples.
    EXPECT_FALSE(pulse->mMinSeconds.has_value());
    EXPECT_EQ(pulse->mMaxSeconds, 1e-6);
    ASSERT_EQ(digital.mLinkedChannels.size(), 2u);
    // A scope channel is recorded as port number 0 with mIsProbe false; the index 3 is then the
    // scope channel.
    EXPECT_EQ(digital.mLinkedChannels[0].mChannel.mPortNumber, 0);
    EXPECT_FALSE(digital.mLinkedChannels[0].mChannel.mIsProbe);
    EXPECT_EQ(digital.mLinkedChannels[0].mChannel.mIndex, 3u);
    EXPECT_TRUE(digital.mLinkedChannels[0].mHigh);
    // The empty digital_probe_channel message falls back to protobuf's zero defaults, port_index 0
    // and index 0, and so becomes port number 1.
    EXPECT_EQ(digital.mLinkedChannels[1].mChannel.mPortNumber, 1);
    // A state given as the bare number 7 is accepted and does not set mHigh. A linked channel
    // without a state is refused instead, as the table in the first test shows.
    EXPECT_FALSE(digital.mLinkedChannels[1].mHigh);

    struct Mode {
        const char* mName;
        std::string mCapture;
        // Position of the expected alternative in the capture mode variant: 0 for manual, 1 for
        // timed.
        size_t mModeIndex;
        double mTrim;
    };
    // A request without a capture configuration gives the same mode as a manual one, with no trim.
    const Mode modes[] = {
        {"none", "", 0, 0.0},
        {"manual", "manual_capture_mode { trim_data_seconds: 2 }", 0, 2.0},
        {"timed", "timed_capture_mode { duration_seconds: 0.5 trim_data_seconds: 0.25 }", 1, 0.25},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.mName);
        MsoCaptureRequest plain;
        ASSERT_TRUE(ConvertMsoCaptureRequest(Request(kAnalog0, m.mCapture), plain).ok());
        EXPECT_EQ(plain.mCapture.mCaptureMode.index(), m.mModeIndex);
        EXPECT_EQ(plain.mCapture.mTrimDurationSeconds, m.mTrim);
        // None of the three rows sets a buffer size, so the default applies rather than 0 bytes.
        EXPECT_EQ(plain.mCapture.mBufferSizeBytes, CaptureConfiguration::kDefaultBufferSizeBytes);
        EXPECT_EQ(plain.mSource.mAnalogSampleRate, 100'000'000u);
    }

    MsoCaptureRequest either;
    // An edge given as the bare number 7 is taken as Either, while the unspecified value is
    // refused in the first test's table.
    ASSERT_TRUE(ConvertMsoCaptureRequest(Request(kAnalog0, AnalogTrigger("edge: 7")), either).ok());
    ASSERT_TRUE(either.mSource.mAnalogTrigger.has_value());
    const auto* edge = std::get_if<ScopeEdgeType>(&either.mSource.mAnalogTrigger->mCondition);
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(*edge, ScopeEdgeType::Either);
}

TEST(MsoCaptureChecksTest, SecondsToSamplesRoundsAndRefusesWhatDoesNotFit)
{
    // The arguments are the rate in hertz and the time in seconds: 1e6 * 2.5e-6 = 2.5, and the
    // half rounds up to 3.
    EXPECT_EQ(SecondsToSamples(1e6, 2.5e-6), 3);
    EXPECT_EQ(SecondsToSamples(1e6, 0.0), 0);
    EXPECT_EQ(SecondsToSamples(1e9, 1.0), 1'000'000'000);
    // -1e-9 s at 1 MHz is -0.001 samples, which would round to 0, so the sign has to be checked
    // before rounding.
    EXPECT_FALSE(SecondsToSamples(1e6, -1e-9).has_value());
    EXPECT_FALSE(SecondsToSamples(1e6, std::nan("")).has_value());
    // 1e9 * 1e10 is 1e19, above the int64_t maximum of 9223372036854775807.
    EXPECT_FALSE(SecondsToSamples(1e9, 1e10).has_value());
    // 2^63 is one more than int64_t holds. The maximum itself has no exact double and rounds up to
    // 2^63, so a comparison that lets the bound itself pass would accept this value and overflow
    // in the cast.
    EXPECT_FALSE(SecondsToSamples(1.0, 9223372036854775808.0).has_value());
    // 2^63 - 1024, the largest double below 2^63, still has to pass unchanged.
    EXPECT_EQ(SecondsToSamples(1.0, 9223372036854774784.0), 9223372036854774784);
}

} // namespace
} // namespace Varnel::Automation
