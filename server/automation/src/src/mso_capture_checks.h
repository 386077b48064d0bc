#pragma once

// The checks an MSO StartCapture request passes before the server waits for
// the device, and the conversion of the accepted request into the capture
// source's configuration and the session's capture configuration. They read
// the request alone; any thread.

#include "automation_app/capture_configuration.h"
#include "capture_sources/mso_capture_source.h"

#include <varnel/grpc/varnel.pb.h>

#include <grpcpp/support/status.h>

#include <cstdint>
#include <optional>

namespace Varnel::Automation {

// What an accepted MSO request becomes.
struct MsoCaptureRequest {
    MsoCaptureSource::Configuration mSource;
    CaptureConfiguration mCapture;
};

// Round-half-away-from-zero of rate × seconds. Empty when the time is not
// finite or below 0, or when the product does not fit an int64 (at or above
// 2^63).
[[nodiscard]] std::optional<int64_t> SecondsToSamples(double rateHz, double seconds);

// The digital signal `channel` names: a scope channel of the digital type,
// or a probe channel on port_index 0 to 4 (instrument port port_index + 1).
// Empty for anything else.
[[nodiscard]] std::optional<MsoDigitalChannelRef> ToMsoDigitalChannelRef(const ::varnel::automation::MsoChannel& channel);

// Checks `request` (which holds an MSO device configuration) field by field
// and converts each accepted field into `out`. OK when the request is valid;
// otherwise the invalid-request status of the first failed check, with `out`
// left partly filled.
[[nodiscard]] grpc::Status ConvertMsoCaptureRequest(const ::varnel::automation::StartCaptureRequest& request,
                                                    MsoCaptureRequest& out);

} // namespace Varnel::Automation
