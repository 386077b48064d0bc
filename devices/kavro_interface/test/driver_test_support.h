#pragma once

// Helpers of the model drivers' tests: bulk endpoint lists for the fake USB
// device, a recorder of the errors a driver reports, and the cases of a read
// stream's end that every model answers alike.

#include "kavro_interface/logic_analyzer_device.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace Varnel::KavroTesting {

// Bulk endpoints of 512 bytes at `addresses`, in that order.
[[nodiscard]] std::vector<UsbEndpoint> BulkEndpoints(const std::vector<uint8_t>& addresses);

// Records the errors a driver reports (from any thread) while it lives.
class ErrorRecorder {
public:
    explicit ErrorRecorder(LogicAnalyzerDevice& device);
    ErrorRecorder(const ErrorRecorder&) = delete;
    ErrorRecorder& operator=(const ErrorRecorder&) = delete;

    [[nodiscard]] std::vector<KavroError> Get();

private:
    std::mutex mMutex;  // guards mErrors
    std::vector<KavroError> mErrors;
    // Last, so that it unregisters first.
    Graph::RegistrationHandle mRegistration;
};

// A read stream ending with `mError`, the model's stop sequence failing or
// not, and the error code reported (none: nothing reported).
struct StreamEndCase {
    const char* mName;
    bool mStopFails;
    UsbDevice::ReadStreamError mError;
    std::optional<KavroErrorCode> mReported;
};

// Clean end, an error, and a failed stop after each: a failed stop turns a
// clean end into OtherUsbException and keeps a stream error.
[[nodiscard]] const std::vector<StreamEndCase>& StreamEndCases();

// Calls the device's StopCallback with the case's error and checks what
// reached the error callbacks (gtest expectations).
void ExpectStreamEndReport(LogicAnalyzerDevice& device, const StreamEndCase& c);

} // namespace Varnel::KavroTesting
