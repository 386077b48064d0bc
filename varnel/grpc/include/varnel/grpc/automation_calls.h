#pragma once

// The methods of the service Manager in the order varnel.proto declares them,
// as X(Name) for each; a method's request and reply types are NameRequest and
// NameReply. The server declares one handler per entry and the tests build
// their per-method calls from it. A test checks the list against the generated
// descriptor, so a method added to varnel.proto is added here once and nowhere
// else by hand.

#define VARNEL_AUTOMATION_CALLS(X)                                                                            \
    X(GetAppInfo)                                                                                               \
    X(GetDevices)                                                                                               \
    X(StartCapture)                                                                                             \
    X(StopCapture)                                                                                              \
    X(WaitCapture)                                                                                              \
    X(LoadCapture)                                                                                              \
    X(SaveCapture)                                                                                              \
    X(CloseCapture)                                                                                             \
    X(AddAnalyzer)                                                                                              \
    X(RemoveAnalyzer)                                                                                           \
    X(AddHighLevelAnalyzer)                                                                                     \
    X(RemoveHighLevelAnalyzer)                                                                                  \
    X(ExportRawDataCsv)                                                                                         \
    X(ExportRawDataBinary)                                                                                      \
    X(ExportDataTableCsv)                                                                                       \
    X(LegacyExportAnalyzer)                                                                                     \
    X(SetReporting)
