/*
 * Checks that an exception carries its message and the stack trace of the place where it was made,
 * and that both survive copying. The text from what() joins the two, and is compared with the
 * exception's own trace because frames differ between builds. One helper throws the derived error,
 * which gives the trace a known function name and lets the handlers catch it by its base type.
 */
#include "varnel_base/varnel_exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace Varnel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Without noinline the function could be merged into its caller, and its name might be missing
// from the trace.
[[noreturn]] __attribute__((noinline)) void ThrowFromHere(const std::string& message) {
    throw SerializationError(message);
}

TEST(VarnelExceptionTest, WhatIsMessageColonLineBreakThenTrace) {
    const VarnelException error("x");
    EXPECT_EQ(error.message(), "x");
    const std::string what = error.what();
    EXPECT_THAT(what, StartsWith("x:\n"));
    EXPECT_EQ(what, "x:\n" + error.trace().ToString());
    EXPECT_FALSE(error.trace().Empty());
}

TEST(VarnelExceptionTest, WhatIsBuiltOnceAndKept) {
    const VarnelException error("kept");
    const char* first = error.what();
    const char* second = error.what();
    // Comparing addresses, not text, shows that the second call returns the same buffer, so the
    // first pointer is still usable.
    EXPECT_EQ(first, second);
}

TEST(VarnelExceptionTest, TraceStartsWhereTheExceptionWasMade) {
    try {
        ThrowFromHere("read past the end");
        FAIL() << "no exception";
    } catch (const VarnelException& error) {
        EXPECT_EQ(error.message(), "read past the end");
        const std::string& trace = error.trace().ToString();
        EXPECT_THAT(trace, StartsWith(" 0# "));
        EXPECT_THAT(trace, HasSubstr("ThrowFromHere"));
        // The base constructor that captured the trace is not part of it.
        EXPECT_THAT(trace, Not(HasSubstr("VarnelException::VarnelException")));
    }
}

// Device code stores an exception and throws a copy later.
TEST(VarnelExceptionTest, CopyCarriesMessageAndTrace) {
    const VarnelException original("stored");
    // The text is built before the copy here, while the second pair below is copied before any
    // text was asked for. Both orders must give equal traces.
    const std::string originalWhat = original.what();
    VarnelException copy = original;
    EXPECT_EQ(copy.message(), "stored");
    EXPECT_EQ(copy.trace().Frames(), original.trace().Frames());
    EXPECT_EQ(std::string(copy.what()), originalWhat);

    const VarnelException unresolved("fresh");
    const VarnelException unresolvedCopy = unresolved;
    EXPECT_EQ(unresolvedCopy.trace().ToString(), unresolved.trace().ToString());
}

TEST(VarnelExceptionTest, SerializationErrorIsAVarnelException) {
    try {
        ThrowFromHere("bad reply");
    } catch (const VarnelException& error) {
        // Catching by reference keeps the real type, so the cast to the derived class must
        // succeed.
        EXPECT_NE(dynamic_cast<const SerializationError*>(&error), nullptr);
        EXPECT_EQ(error.message(), "bad reply");
        // Returning here skips the failure below, which is reached when no exception arrives.
        return;
    }
    FAIL() << "not caught as VarnelException";
}

} // namespace
} // namespace Varnel
