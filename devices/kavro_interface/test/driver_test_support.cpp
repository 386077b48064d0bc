/*
 * Lets the driver tests share one set of expectations about how a read stream's end is reported.
 * StreamEndCases pairs a stream error, and whether the stop sequence fails, with the expected
 * code. ExpectStreamEndReport plays one such case on a device and reads the outcome from an
 * ErrorRecorder.
 */
#include "driver_test_support.h"

#include <gtest/gtest.h>

namespace Varnel::KavroTesting {

std::vector<UsbEndpoint> BulkEndpoints(const std::vector<uint8_t>& addresses)
{
    std::vector<UsbEndpoint> endpoints;
    for (uint8_t address : addresses) {
        endpoints.emplace_back(address, 512, UsbEndpoint::kBulk);
    }
    return endpoints;
}

// mRegistration is initialized last, so the mutex and the list already exist if an error arrives
// during registration.
ErrorRecorder::ErrorRecorder(LogicAnalyzerDevice& device)
    : mRegistration(device.RegisterErrorCallback([this](DeviceId, const KavroError& error) {
          std::lock_guard lock(mMutex);
          mErrors.push_back(error);
      }))
{
}

std::vector<KavroError> ErrorRecorder::Get()
{
    std::lock_guard lock(mMutex);
    return mErrors;
}

const std::vector<StreamEndCase>& StreamEndCases()
{
    using E = UsbDevice::ReadStreamError;
    static const std::vector<StreamEndCase> cases = {
        {"clean end", false, E::None, std::nullopt},
        {"timeout", false, E::ReadTimeout, KavroErrorCode::ReadTimeoutException},
        {"stop fails after a clean end", true, E::None, KavroErrorCode::OtherUsbException},
        {"stop fails after a timeout", true, E::ReadTimeout, KavroErrorCode::ReadTimeoutException},
        {"stop fails after a queue failure", true, E::TransferSubmissionFailure, KavroErrorCode::ReadQueueException},
    };
    return cases;
}

// The case's mStopFails is not acted on here: the caller must make the device's stop sequence fail
// beforehand.
void ExpectStreamEndReport(LogicAnalyzerDevice& device, const StreamEndCase& c)
{
    ErrorRecorder recorder(device);
    device.StopCallback(c.mError);
    const std::vector<KavroError> errors = recorder.Get();
    if (!c.mReported) {
        EXPECT_TRUE(errors.empty());
        return;
    }
    // Stops here on a wrong count, so errors[0] is not read from an empty list.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, *c.mReported);
    EXPECT_TRUE(errors[0].message.empty());
}

} // namespace Varnel::KavroTesting
