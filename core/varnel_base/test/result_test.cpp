/*
 * Covers Result as a holder of either a value or an error, including the form with a void value,
 * which is a success when built without arguments. HasValue tells which side is present, and
 * asking for the other side ends the process, so callers must check first.
 */
#include "varnel_base/result.h"

#include "death_test_style.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Varnel {
namespace {

struct TestError {
    int mCode;
    std::string mText;
};

class ResultTest : public ::testing::Test {
protected:
    void SetUp() override { UseThreadsafeDeathTests(); }
};

TEST_F(ResultTest, HoldsValueOrError) {
    Result<int, TestError> success(42);
    ASSERT_TRUE(success.HasValue());
    EXPECT_EQ(success.Value(), 42);
    success.Value() = 7;
    EXPECT_EQ(success.Value(), 7);

    // A const Result goes through the const accessors, while the success above is changed through
    // Value().
    const Result<int, TestError> failure(TestError{3, "broken"});
    ASSERT_FALSE(failure.HasValue());
    EXPECT_EQ(failure.Error().mCode, 3);
    EXPECT_EQ(failure.Error().mText, "broken");
}

TEST_F(ResultTest, MoveOnlyValueCanBeMovedOut) {
    Result<std::unique_ptr<int>, std::string> result(std::make_unique<int>(5));
    // Value() on an rvalue gives the pointer up to the caller; unique_ptr cannot be copied, so
    // this compiles only if the value is moved.
    std::unique_ptr<int> value = std::move(result).Value();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 5);
}

TEST_F(ResultTest, VoidResultIsSuccessUnlessGivenAnError) {
    const Result<void, std::string> success;
    EXPECT_TRUE(success.HasValue());

    const Result<void, std::string> failure(std::string("no device"));
    ASSERT_FALSE(failure.HasValue());
    EXPECT_EQ(failure.Error(), "no device");
}

TEST_F(ResultTest, ValueOfAnErrorIsFatal) {
    Result<int, std::string> failure(std::string("e"));
    // The empty pattern matches any output: the death itself is what counts.
    EXPECT_DEATH((void)failure.Value(), "");
}

TEST_F(ResultTest, ErrorOfASuccessIsFatal) {
    const Result<int, std::string> success(1);
    EXPECT_DEATH((void)success.Error(), "");
    const Result<void, std::string> voidSuccess;
    EXPECT_DEATH((void)voidSuccess.Error(), "");
}

} // namespace
} // namespace Varnel
