#pragma once

// The settings of one capture, as the StartCapture request gives them: how it
// ends (manual, timed, digital trigger, MSO trigger), its memory limit and the
// time it keeps at the end.

#include "digital_trigger/digital_trigger_configuration.h"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace Varnel::Automation {

struct ManualCaptureMode {};
struct TimedCaptureMode {
    double mDurationSeconds = 0.0;
};
struct DigitalTriggerCaptureMode {
    DigitalTriggerConfiguration mTrigger;
    double mAfterTriggerSeconds = 0.0;
};
struct MsoTriggerCaptureMode {
    // Present for a digital trigger, absent for an analog one.
    std::optional<DigitalTriggerConfiguration> mDigitalTrigger;
    double mPreTriggerSeconds = 0.0;
    double mPostTriggerSeconds = 0.0;
};

// Index order is fixed: 0 manual, 1 timed, 2 digital trigger, 3 MSO trigger.
using CaptureMode = std::variant<ManualCaptureMode, TimedCaptureMode, DigitalTriggerCaptureMode,
                                 MsoTriggerCaptureMode>;

struct CaptureConfiguration {
    static constexpr uint64_t kDefaultBufferSizeBytes = 3221225472;

    CaptureMode mCaptureMode;
    // The capture's memory limit.
    uint64_t mBufferSizeBytes = kDefaultBufferSizeBytes;
    // Seconds kept before the end of the data (or before the trigger); 0 keeps
    // everything.
    double mTrimDurationSeconds = 0.0;
};

} // namespace Varnel::Automation
