/*
 * Checks the gtest macros and matchers for Result in both directions: that they pass on a fitting
 * Result, and that a failed check prints the stored error. Expected failures run inside gtest's
 * failure catchers, which swallow them and look for the given text as a substring of the message.
 */
#include "test_support/result_matchers.h"

#include <gtest/gtest-spi.h>

#include <string>

namespace Varnel::Testing {
namespace {

using ::testing::Field;

struct CodeError {
    int mCode;
};

// gtest prints records through PrintTo.
void PrintTo(const CodeError& error, std::ostream* out) { *out << "CodeError{" << error.mCode << "}"; }

Result<int, std::string> Parse(bool ok) {
    if (ok) {
        return 7;
    }
    return std::string("not a number");
}

TEST(ResultMatchersTest, PassOnSuccess) {
    EXPECT_OK(Parse(true));
    ASSERT_OK(Result<void, CodeError>());
    EXPECT_THAT(Parse(true), IsOkAndHolds(7));
    EXPECT_THAT(Parse(false), HoldsError(std::string("not a number")));
    // CodeError has no equality operator, so the error is matched through its field. The extra
    // parentheses keep the comma in the template arguments from splitting the macro's arguments.
    EXPECT_THAT((Result<void, CodeError>(CodeError{3})), HoldsError(Field(&CodeError::mCode, 3)));
}

// A failed check must show the error the Result holds.
TEST(ResultMatchersTest, FailuresPrintTheError) {
    EXPECT_NONFATAL_FAILURE(EXPECT_OK(Parse(false)), "the Result holds an error: not a number");
    EXPECT_FATAL_FAILURE(ASSERT_OK((Result<void, CodeError>(CodeError{12}))),
                         "the Result holds an error: CodeError{12}");
    EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Parse(false), IsOkAndHolds(7)), "holds the error not a number");
    // An empty substring is found in any message, so this asks only that the check fails.
    EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Parse(true), IsOkAndHolds(8)), "");
    EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Parse(true), HoldsError(std::string("x"))), "holds a value");
}

} // namespace
} // namespace Varnel::Testing
