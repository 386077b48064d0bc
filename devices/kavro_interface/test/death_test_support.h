#pragma once

#include "varnel_base/varnel_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

namespace Varnel::KavroTesting {

// For the child of a death test: the logging thread makes plain forking
// unsafe, so the binary is re-run, and every log line goes to standard error
// where the death test looks for the assertion text.
inline void PrepareAssertionDeath() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

inline void LogToStderr() {
    InitializeLogger(nullptr, false);
    SetLogCallback([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });
}

} // namespace Varnel::KavroTesting

// Expects `statement` to end the process through the assertion handler with
// a message containing `text` (a regular expression).
#define EXPECT_ASSERTION(statement, text)                 \
    do {                                                  \
        ::Varnel::KavroTesting::PrepareAssertionDeath();       \
        EXPECT_DEATH(                                     \
            {                                             \
                ::Varnel::KavroTesting::LogToStderr();         \
                statement;                                \
            },                                            \
            "Assert: " text);                             \
    } while (false)
