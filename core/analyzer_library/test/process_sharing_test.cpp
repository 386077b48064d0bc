#include "varnel_base/dynamic_library.h"
#include "varnel_base/varnel_log.h"

#include "test_support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ProbeFunction = const Varnel::LoggerHandle* (*)(const char*);

// Each of our libraries exists once per process: a plug-in sees the logging
// state that the program set up, and neither the plug-in nor the analyzer
// library carries a copy of the program's libraries of its own.
TEST(ProcessSharingTest, PluginsUseTheProgramsLibraries)
{
    Varnel::Testing::LogCapture capture;
    ASSERT_NE(Varnel::Loggers::analyzer, nullptr);

    Varnel::DynamicLibrary plugin(VARNEL_PROBE_PLUGIN);
    const auto probe = reinterpret_cast<ProbeFunction>(plugin.GetSymbol("ProbeAnalyzerLogging"));
    ASSERT_NE(probe, nullptr);
    const Varnel::LoggerHandle* seen = probe("line from the plug-in");
    EXPECT_EQ(seen, &Varnel::Loggers::analyzer);
    EXPECT_EQ(seen->get(), Varnel::Loggers::analyzer.get());
    EXPECT_THAT(capture.Text(), testing::HasSubstr("line from the plug-in"));

    // dlsym on a library searches it and what it depends on, not the program.
    // Mangled names: the category handle and GraphTime's addition.
    const std::string symbols[] = {"_ZN6Varnel7Loggers8analyzerE", "_ZN6Varnel5Graph9GraphTimepLEd"};
    Varnel::DynamicLibrary library(VARNEL_ANALYZER_LIBRARY);
    for (const std::string& symbol : symbols) {
        SCOPED_TRACE(symbol);
        EXPECT_EQ(library.GetSymbol(symbol), nullptr);
        EXPECT_EQ(plugin.GetSymbol(symbol), nullptr);
    }
}

} // namespace
