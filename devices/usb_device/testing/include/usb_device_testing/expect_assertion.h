#pragma once

#include "usb_device_testing/log_lines.h"

#include <gtest/gtest.h>

// Expects `statement` to end the process through the assertion handler with
// a message matching `text` (a regular expression). The death test re-runs
// the binary (the logging thread makes plain forking unsafe) and sends the
// log to standard error, where the assertion text is looked for.
#define EXPECT_ASSERTION(statement, text)                   \
    do {                                                    \
        ::Varnel::Testing::UseThreadsafeDeathTests();       \
        EXPECT_DEATH(                                       \
            {                                               \
                ::Varnel::Testing::LogToStderr();           \
                statement;                                  \
            },                                              \
            "Assert: " text);                               \
    } while (false)
