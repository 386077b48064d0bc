#pragma once

// Assertions on Varnel::Result that print the error a failed Result holds:
//
//   ASSERT_OK(session.TryStart());             // Result<void, E> or Result<T, E>
//   EXPECT_THAT(TryParse("7"), IsOkAndHolds(7));
//   EXPECT_THAT(TryParse("x"), HoldsError(Field(&ParseError::mCode, 3)));
//
// The error is printed with fmt when it is formattable, else as gtest prints
// it (operator<<, PrintTo, or its bytes).

#include "varnel_base/result.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace Varnel::Testing {

template <typename E>
std::string DescribeError(const E& error) {
    if constexpr (fmt::is_formattable<E>::value) {
        return fmt::format("{}", error);
    } else {
        return ::testing::PrintToString(error);
    }
}

template <typename T, typename E>
::testing::AssertionResult IsOk(const Result<T, E>& result) {
    if (result.HasValue()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the Result holds an error: " << DescribeError(result.Error());
}

MATCHER_P(IsOkAndHolds, valueMatcher, "") {
    if (!arg.HasValue()) {
        *result_listener << "holds the error " << ::Varnel::Testing::DescribeError(arg.Error());
        return false;
    }
    return ::testing::ExplainMatchResult(valueMatcher, arg.Value(), result_listener);
}

MATCHER_P(HoldsError, errorMatcher, "") {
    if (arg.HasValue()) {
        *result_listener << "holds a value";
        return false;
    }
    return ::testing::ExplainMatchResult(errorMatcher, arg.Error(), result_listener);
}

} // namespace Varnel::Testing

#define EXPECT_OK(...) EXPECT_TRUE(::Varnel::Testing::IsOk(__VA_ARGS__))
#define ASSERT_OK(...) ASSERT_TRUE(::Varnel::Testing::IsOk(__VA_ARGS__))
