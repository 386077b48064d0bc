// A plug-in for the process sharing test: it reports which logging state it
// sees, through the analyzer library as the shipped plug-ins are linked.

#include "analyzer_library/analyzer.h"
#include "varnel_base/varnel_log.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// Logs `text` on the analyzer category and returns the category's handle as
// this plug-in binds it.
PLUGIN_EXPORT const Varnel::LoggerHandle* ProbeAnalyzerLogging(const char* text)
{
    VARNEL_LOG_INFO(Varnel::Loggers::analyzer, "{}", text);
    return &Varnel::Loggers::analyzer;
}
