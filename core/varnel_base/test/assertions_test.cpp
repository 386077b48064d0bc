/*
 * Checks how a failed assertion is worded, reported and ended. Failures are provoked inside
 * EXPECT_DEATH, which runs its statement in a child process and matches that child's stderr
 * against a pattern, so logging and callbacks set up there never reach the test process. Helpers
 * outside the tests trigger the failures, and PrintAssertionInfo echoes what a callback receives
 * so that a pattern can match it.
 */
#include "varnel_base/assertions.h"

#include "varnel_base/result.h"
#include "varnel_base/varnel_log.h"

#include "death_test_style.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace Varnel {
namespace {

// Writes to stderr because that is the stream a death test matches. Text and condition are printed
// by length, so neither has to end in a NUL, and the function name is merely searched because its
// full spelling can differ between compilers.
void PrintAssertionInfo(const AssertionInfo& info) {
    std::fprintf(stderr, "callback{%.*s|%.*s|%d|%s}\n", static_cast<int>(info.text.size()), info.text.data(),
                 static_cast<int>(info.condition.size()), info.condition.data(), info.line,
                 info.function.find("FailingFunction") != std::string_view::npos ? "function" : "?");
}

void OtherCallback(const AssertionInfo&) {}

void ReadValueOfError() {
    Result<int, std::string> failure(std::string("e"));
    (void)failure.Value();
}

void ReadErrorOfVoidSuccess() {
    const Result<void, std::string> success;
    (void)success.Error();
}

void FailingFunction(int value) { VARNEL_ASSERT(value > 10, "value {} too small", value); }

class AssertionsTest : public ::testing::Test {
protected:
    void SetUp() override { UseThreadsafeDeathTests(); }
};

TEST_F(AssertionsTest, ComposesTextFromMessageAndCondition) {
    struct Case {
        const char* mName;
        const char* mCondition;
        const char* mMessage;
        const char* mText;
    };
    // The " : " separator appears just when both parts exist, and the "Assert: " prefix goes too
    // when both are empty.
    const Case cases[] = {
        {"message and condition", "c", "m", "Assert: m : c"},
        {"condition only", "c", "", "Assert: c"},
        {"message only", "", "m", "Assert: m"},
        {"neither", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(ComposeAssertionText(c.mCondition, c.mMessage), c.mText);
    }
}

TEST_F(AssertionsTest, PassingAssertionDoesNotFormatItsMessage) {
    int formatted = 0;
    // Counts evaluations of the message argument: a macro that built its message before testing
    // the condition would leave formatted at 1.
    const auto count = [&] { return ++formatted; };
    VARNEL_ASSERT(formatted == 0, "{}", count());
    EXPECT_EQ(formatted, 0);
}

// The handler must log the composed text at the site's location, then the
// stack trace, and end the process.
TEST_F(AssertionsTest, FailureLogsTextLocationAndTraceThenEnds) {
    // The source line is matched as digits, so edits that move the macro do not break the pattern.
    EXPECT_DEATH(
        {
            LogToStderr();
            FailingFunction(3);
        },
        "\\[main\\] \\[critical\\] \\[assertions_test.cpp:[0-9]+\\] Assert: value 3 too small : value > 10"
        ".*\\[main\\] \\[critical\\] +0# .*FailingFunction");
}

TEST_F(AssertionsTest, ResultMisuseNamesTheAccessorAndCondition) {
    // The assertion sits in the accessor, so the logged location is result.h and not the calling
    // line.
    EXPECT_DEATH(
        {
            LogToStderr();
            ReadValueOfError();
        },
        "\\[result.h:[0-9]+\\] Assert: Value\\(\\) called on an error Result : HasValue\\(\\)");
    EXPECT_DEATH(
        {
            LogToStderr();
            ReadErrorOfVoidSuccess();
        },
        "Assert: Error\\(\\) called on a success Result : !HasValue\\(\\)");
}

TEST_F(AssertionsTest, CallbackRunsBeforeTheLogWithTheComposedText) {
    // The bracket before the second "Assert:" ties it to the log record, since the callback's own
    // line holds the same text after a brace.
    EXPECT_DEATH(
        {
            LogToStderr();
            SetAssertionCallback(&PrintAssertionInfo);
            FailingFunction(1);
        },
        "callback\\{Assert: value 1 too small : value > 10\\|value > 10\\|[0-9]+\\|function\\}\n"
        ".*\\] Assert: value 1 too small");
}

TEST_F(AssertionsTest, UnreachableBranchPassesFalse) {
    EXPECT_DEATH(
        {
            LogToStderr();
            VARNEL_FAIL("unexpected state {}", 4);
        },
        "Assert: unexpected state 4 : false");
}

TEST_F(AssertionsTest, FailureBeforeLoggingStartsStillEndsTheProcess) {
    // Logging is not set up here and the empty pattern matches whatever is printed, so just the
    // abnormal end is checked.
    EXPECT_DEATH(FailingFunction(0), "");
}

TEST_F(AssertionsTest, CallbackCanBeClearedAndSetAgain) {
    // These calls run in the test process itself, so the last one must clear the callback or it
    // would stay set for later tests.
    SetAssertionCallback(nullptr);
    SetAssertionCallback(&OtherCallback);
    SetAssertionCallback(nullptr);
    SetAssertionCallback(nullptr);
    SetAssertionCallback(&OtherCallback);
    SetAssertionCallback(nullptr);
}

TEST_F(AssertionsTest, SettingASecondCallbackIsFatal) {
    // Without a nullptr in between, the second registration ends the process.
    EXPECT_DEATH(
        {
            SetAssertionCallback(&OtherCallback);
            SetAssertionCallback(&PrintAssertionInfo);
        },
        "");
}

} // namespace
} // namespace Varnel
