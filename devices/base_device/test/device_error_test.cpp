#include "base_device/device_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Varnel {
namespace {

struct ErrorCase {
    const char* mName;
    std::function<void()> mThrow;
    std::string mMessage;
    bool mRecoverable;
};

std::vector<ErrorCase> Cases()
{
    return {
        {"DeviceError", [] { throw DeviceError("boom"); }, "boom", false},
        {"RecoverableException", [] { throw RecoverableException("retry me"); }, "retry me", true},
        {"UsbUnknownError", [] { throw UsbUnknownError("unknown"); }, "unknown", false},
        {"BitslipError", [] { throw BitslipError(); }, "Bitslip lock failed.", false},
        {"DeviceRevisionUnsupportedError", [] { throw DeviceRevisionUnsupportedError("C2"); },
         "Device hardware revision not supported: C2", false},
        {"UsbNakError", [] { throw UsbNakError(); }, "USB Nak", false},
        {"UsbPermissionsError", [] { throw UsbPermissionsError(); }, "USB Permissions", false},
        {"UsbStallError", [] { throw UsbStallError(); }, "USB Stall", false},
        {"UsbTimeoutError", [] { throw UsbTimeoutError(); }, "USB Timeout", false},
        {"UsbTransferLengthError", [] { throw UsbTransferLengthError(512, 100); },
         "USB Transfer Error, expected transfer size=512, actual transfer size=100", false},
    };
}

// Every class is caught as DeviceError with its exact message; only
// RecoverableException itself is caught as RecoverableException.
TEST(DeviceErrorTest, FamilyCatchesByTypeWithExactMessages)
{
    for (const ErrorCase& errorCase : Cases()) {
        SCOPED_TRACE(errorCase.mName);
        try {
            errorCase.mThrow();
            ADD_FAILURE() << "nothing thrown";
        } catch (const RecoverableException& error) {
            EXPECT_TRUE(errorCase.mRecoverable);
            EXPECT_EQ(error.message(), errorCase.mMessage);
        } catch (const DeviceError& error) {
            EXPECT_FALSE(errorCase.mRecoverable);
            EXPECT_EQ(error.message(), errorCase.mMessage);
        }
    }
}

} // namespace
} // namespace Varnel
