#pragma once

#include "varnel_base/varnel_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

// The logging thread and test threads make forking without re-running the
// test binary unsafe, so death tests of this library re-execute it.
inline void UseThreadsafeDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// For the child of a death test: starts logging without console and sends
// every log line to standard error, where death tests look for it.
inline void LogToStderr() {
    Varnel::InitializeLogger(nullptr, false);
    Varnel::SetLogCallback([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });
}
