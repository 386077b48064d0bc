#pragma once

// The checks a configuration from outside (client JSON, a capture request)
// passes before an instrument takes it. The instruments' pipelines, the
// front-end mapping and the FPGA conversions assert their preconditions;
// these validators refuse every configuration that would reach one of those
// assertions, or an undefined conversion, with a message naming the field and
// its value. The capture source and the MSO nodes call them first. Pure
// functions; any thread.

#include "mso_device/board/mso_calibration_profile.h"
#include "mso_device/board/mso_device_constants.h"
#include "mso_device/records/digital_probe_configuration.h"
#include "mso_device/records/mso_instrument_info.h"
#include "mso_device/records/oscilloscope_configuration.h"
#include "varnel_base/result.h"

#include <cstdint>
#include <string>

namespace Varnel {

// An oscilloscope configuration for a device with `constants` and
// `calibration`. Refused:
// - a channel with analog or digital settings enabled at or beyond the
//   device's analog channel count, a trigger source beyond it;
// - an enumerator without a name (coupling, bandwidth limit, downsample
//   mode, DDR overflow override, trigger mode, edge or pulse type);
// - for each channel of the device: a probe attenuation that is not finite,
//   not above 0 or without a finite reciprocal; an enabled voltage-scale
//   request whose bounds are not finite or whose minimum is not below its
//   maximum; a raw setting that is no row of the front-end table or whose DAC
//   voltage is not finite; a calibration entry the mapping needs (every
//   enabled table row for an enabled voltage-scale request, the raw setting's
//   row, the most attenuated row for a disabled channel) that is not finite,
//   has a zero scale or a zero DAC scale, or gives a non-finite voltage range
//   with the probe factor, and an entry that is null where the mapping
//   requires calibration (voltage scales, raw settings that centre zero; also
//   when unity calibration is allowed); non-finite digital thresholds or a
//   minimum pulse width that is negative, not finite or beyond 2^32 - 1
//   samples at the derived-digital rate;
// - the MinMax downsample mode, a ratio other than its floor;
// - outside Continuous mode: a pre-trigger index not below the post-trigger
//   index, or a window (after padding to 256 samples while statistics are on)
//   outside the FPGA's and the device's trigger-buffer limits;
// - non-finite trigger threshold or hysteresis;
// - for an enabled trigger: pulse widths outside 0 to 4294967294 samples;
//   outside Continuous mode time-outs, hold-off and the initial and repeated
//   trigger masks outside the FPGA's fields.
[[nodiscard]] Result<void, std::string> ValidateOscilloscopeConfiguration(const OscilloscopeConfiguration& configuration,
                                                                          const MsoDeviceConstants& constants,
                                                                          const MsoCalibrationProfile& calibration);

// The trigger windows the validator above admits for a device with
// `constants` at downsample `ratio`, in output samples from the window's
// first sample to one past its last (postTriggerIndex - preTriggerIndex), for
// a window that begins at or before the trigger and ends at or after it.
// mShortest: the fewest, 1 while statistics are on (the instrument pads the
// window to a step of 256), else the FPGA's shortest window. mLongest: the
// most whose padded length, indices and trigger masks (the part before the
// trigger counted with the front end's longest settling) fit; a multiple of
// the step.
struct TriggerWindowLimits {
    int64_t mShortest = 0;
    int64_t mLongest = 0;
};
[[nodiscard]] TriggerWindowLimits GetTriggerWindowLimits(const MsoDeviceConstants& constants, uint32_t ratio);

// A probe configuration for a cable of kind `cableKind`. Refused: the
// configuration of the other kind, a single-ended threshold that is not
// finite, a negative minimum pulse width in samples, an enumerator without a
// name, and a pattern-generator setting whose sample counts are not multiples
// of 10 (or too large for the FPGA's 32-bit words after division by 10) or
// whose transition counts exceed 10 bits.
[[nodiscard]] Result<void, std::string> ValidateProbeConfiguration(const ProbeConfiguration& configuration,
                                                                   SmartCableType cableKind);

} // namespace Varnel
