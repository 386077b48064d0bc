#pragma once

// The error record of analyzer operations. The server reports types 0 to 2 and
// 4 to clients as an invalid request, type 5 as a failed export and every
// other type as an internal failure; the message reaches the client unchanged.

#include <cstdint>
#include <string>

namespace Varnel::Automation {

struct AddAnalyzerError {
    // The analyzer type is not among the loaded plug-ins.
    static constexpr int32_t kUnknownAnalyzer = 0;
    // A setting value was rejected, or the analyzer refused the settings.
    static constexpr int32_t kInvalidSetting = 1;
    // A channel setting was rejected.
    static constexpr int32_t kInvalidChannel = 2;
    // Any other failure.
    static constexpr int32_t kAnalyzerFailed = 3;
    // The capture holds as many analyzers as it can.
    static constexpr int32_t kTooManyAnalyzers = 4;
    // The analyzer's export could not write its file.
    static constexpr int32_t kExportFailed = 5;

    int32_t mType = kUnknownAnalyzer;
    std::string mMessage;
};

} // namespace Varnel::Automation
