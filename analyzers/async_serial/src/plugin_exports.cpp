// The exports through which the analyzer node loads this plug-in.

#include "async_serial/async_serial_analyzer.h"

extern "C" {

__attribute__((visibility("default"))) const char* GetAnalyzerName()
{
    return kAsyncSerialName;
}

__attribute__((visibility("default"))) Analyzer* CreateAnalyzer()
{
    return new AsyncSerialAnalyzer();
}

__attribute__((visibility("default"))) void DestroyAnalyzer(Analyzer* analyzer)
{
    delete analyzer;
}
}
