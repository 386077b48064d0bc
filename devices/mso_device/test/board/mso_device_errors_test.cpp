/*
 * Pins down what callers can read from the device's error classes: the message text, the codes and
 * the attached record. Errors are built directly, without a board, and then copied or thrown to
 * show that nothing is lost on the way to a handler. The metadata cases also fix one numeric
 * result value and separate two kinds of bad argument, an unknown value that throws and a success
 * value that trips an assertion.
 */
#include "mso_device/board/mso_device_errors.h"

#include "usb_device_testing/expect_assertion.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Varnel {
namespace {

TEST(MsoDeviceErrorsTest, FirmwareErrorPrintsCodesUnsignedAndKeepsItsRecord)
{
    ErrorResponse response;
    response.errorCode = 200;
    response.cypressErrorCode = 7;
    response.word1 = 0xABCD;
    const FirmwareError error(200, 7, "bad arg", response);
    EXPECT_EQ(error.message(), "Firmware error 200 (cypressErrorCode=7): bad arg");
    EXPECT_EQ(FirmwareError(5, 0, "bad arg", ErrorResponse{}).message(),
              "Firmware error 5 (cypressErrorCode=0): bad arg");

    const FirmwareError copy = error;
    EXPECT_EQ(copy.ErrorCode(), 200);
    EXPECT_EQ(copy.CypressErrorCode(), 7);
    EXPECT_EQ(copy.Response().word1, 0xABCDU);
    EXPECT_EQ(copy.message(), error.message());
}

TEST(MsoDeviceErrorsTest, EveryClassIsADeviceErrorWithItsText)
{
    // Throws a copy of the argument under its static type and catches it as DeviceError. A class
    // that did not derive from DeviceError would escape the lambda and fail the test.
    const auto textOf = [](const auto& thrown) -> std::string {
        try {
            throw thrown;
        } catch (const DeviceError& error) {
            return error.message();
        }
    };
    EXPECT_EQ(textOf(MsoSerializationError("SerializeScState( &bb, &state )")), "SerializeScState( &bb, &state )");
    EXPECT_EQ(textOf(SmartCableNakError("nak")), "nak");
    EXPECT_EQ(textOf(CypressError(9)), "Cypress error");
    EXPECT_EQ(CypressError(9).CypressErrorCode(), 9);
    EXPECT_EQ(textOf(UnsupportedRevisionError()), "Unsupported revision");

    const MetadataError metadata(MetadataResult::UnrecognizedRevision);
    EXPECT_EQ(textOf(metadata), "Metadata error: UnrecognizedRevision");
    EXPECT_EQ(metadata.Result(), MetadataResult::UnrecognizedRevision);
    EXPECT_EQ(static_cast<uint32_t>(metadata.Result()), 6U);
    EXPECT_EQ(textOf(MetadataError(MetadataResult::InvalidCrc)), "Metadata error: InvalidCrc");
}

TEST(MsoDeviceErrorsTest, MetadataErrorRefusesResultsThatAreNoFailure)
{
    // The value 7 is one past UnrecognizedRevision, which is 6, so the constructor has no name to
    // put into the text.
    EXPECT_THROW(MetadataError(static_cast<MetadataResult>(7)), std::runtime_error);
    EXPECT_ASSERTION(MetadataError(MetadataResult::Success), ".*error_result != MetadataResult::Success");
}

} // namespace
} // namespace Varnel
