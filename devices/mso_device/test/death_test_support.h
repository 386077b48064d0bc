#pragma once

#include "usb_device_testing/log_lines.h"

#include <gtest/gtest.h>

// Expects `statement` to end the process through the assertion handler with
// a message matching `text` (a regular expression), in a re-executed child
// that logs to standard error.
#define EXPECT_MSO_ASSERTION(statement, text)         \
    do {                                              \
        ::Varnel::Testing::UseThreadsafeDeathTests(); \
        EXPECT_DEATH(                                 \
            {                                         \
                ::Varnel::Testing::LogToStderr();     \
                statement;                            \
            },                                        \
            "Assert: " text);                         \
    } while (false)
