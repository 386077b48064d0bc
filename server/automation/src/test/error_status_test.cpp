/*
 * Checks the gRPC statuses that carry failures to API clients. A refusal has the code ABORTED, and
 * its message starts with the API's own number, such as "10: ", followed by the text. The tests
 * cover the byte bound on that message, the mapping from error records and exceptions to numbers,
 * and the refusal of paths with a NUL.
 */
#include "error_status.h"

#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace Varnel::Automation {
namespace {

// The system's own texts, long lists included, reach the client whole; only a
// status past the last-resort bound is cut, to exactly that bound.
TEST(ErrorStatusTest, TextsStayWholeUpToTheStatusBound)
{
    const std::string prefix = "10: ";
    const std::string list(3000, '9');
    EXPECT_EQ(InvalidRequestStatus(list).error_message(), prefix + list);
    // The four bytes of the prefix count towards the bound, so this text fills the status exactly
    // and one more byte forces a cut.
    const std::string fits(kMaxErrorStatusBytes - prefix.size(), 'x');
    EXPECT_EQ(InvalidRequestStatus(fits).error_message(), prefix + fits);
    for (const std::string& tooLong : {fits + "x", std::string(1'000'000, 'x')}) {
        const std::string message = InvalidRequestStatus(tooLong).error_message();
        EXPECT_EQ(message.size(), kMaxErrorStatusBytes);
        // The three dots count as well: the text gives up three more bytes so that prefix, kept
        // part and dots together reach the bound.
        EXPECT_EQ(message, prefix + tooLong.substr(0, kMaxErrorStatusBytes - prefix.size() - 3) + "...");
    }
}

std::string Repeated(const std::string& unit, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

// The bound counts bytes as gRPC sends them ("%" and every byte outside
// printable ASCII take three), so a status never exceeds the transport's
// metadata limit, and a cut never splits a character.
TEST(ErrorStatusTest, TheBoundCountsTheBytesAsTheyTravel)
{
    const std::string e = "\xC3\xA9";  // two bytes, six on the wire
    // With 4 bytes of prefix and 3 of dots, 4089 of 4096 remain. At 6 bytes a character that holds
    // 681, and the 3 bytes left over would fit just half of one; at 3 bytes it holds 1363. The
    // 2000 percent signs are cut although they take less than 4096 bytes in memory, because they
    // travel as 6000.
    const struct {
        const char* mName;
        std::string mText;
        std::string mExpected;
    } cases[] = {
        {"fits", Repeated(e, 600), "10: " + Repeated(e, 600)},
        {"two-byte characters", Repeated(e, 500'000), "10: " + Repeated(e, (4096 - 4 - 3) / 6) + "..."},
        {"percent signs", std::string(2000, '%'), "10: " + std::string((4096 - 4 - 3) / 3, '%') + "..."},
        {"control characters", std::string(2000, '\x01'), "10: " + std::string((4096 - 4 - 3) / 3, '\x01') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(InvalidRequestStatus(c.mText).error_message(), c.mExpected);
    }
}

TEST(ErrorStatusTest, PathsWithANulCharacterAreRefused)
{
    EXPECT_TRUE(CheckRequestPath("/tmp/a.cap").ok());
    // The length 15 is given because a view made from the literal alone would end at the NUL,
    // after the 10 characters of /tmp/a.cap, and look like a valid path.
    const grpc::Status refused = CheckRequestPath(std::string_view("/tmp/a.cap\0.txt", 15));
    EXPECT_EQ(refused.error_message(), "10: The path must not contain a NUL character.");
}

TEST(ErrorStatusTest, ErrorRecordsMapToTheirApiCodes)
{
    struct Case {
        grpc::Status status;
        const char* message;
    };
    // The same record number maps differently by type: 1 gives 50 for a capture, 10 for an
    // analyzer and 21 for an export. Numbers without a mapping, such as 7 for a capture, fall back
    // to 1.
    const Case cases[] = {
        {ToStatus(CaptureError{0, "bad"}), "10: bad"},
        {ToStatus(CaptureError{1, "gone"}), "50: gone"},
        {ToStatus(CaptureError{2, "broken"}), "51: broken"},
        {ToStatus(CaptureError{3, "full"}), "52: full"},
        {ToStatus(CaptureError{7, "odd"}), "1: odd"},
        {ToStatus(AddAnalyzerError{0, "a"}), "10: a"},
        {ToStatus(AddAnalyzerError{1, "b"}), "10: b"},
        {ToStatus(AddAnalyzerError{2, "c"}), "10: c"},
        {ToStatus(AddAnalyzerError{3, "d"}), "1: d"},
        {ToStatus(AddAnalyzerError{AddAnalyzerError::kExportFailed, "written"}), "21: written"},
        {ToStatus(ExportError{0, "e"}), "10: e"},
        {ToStatus(ExportError{1, "f"}), "21: f"},
        {ToStatus(ExportError{-1, "g"}), "1: g"},
        {InvalidRequestStatus("h"), "10: h"},
        {MissingDeviceStatus("i"), "50: i"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.status.error_code(), grpc::StatusCode::ABORTED);
        EXPECT_EQ(c.status.error_message(), c.message);
        EXPECT_EQ(c.status.error_details(), "");
    }
}

TEST(ErrorStatusTest, ExceptionsGiveCodeOneWithTheirMessageButNoStackTrace)
{
    EXPECT_EQ(ExceptionStatus(std::runtime_error("boom")).error_message(), "1: boom");
    grpc::Status own = ExceptionStatus(SerializationError("device gone"));
    EXPECT_EQ(own.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(own.error_message(), "1: device gone");
}

} // namespace
} // namespace Varnel::Automation
