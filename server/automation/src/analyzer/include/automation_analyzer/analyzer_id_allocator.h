#pragma once

// One sequence of analyzer ids shared by a session's protocol and high-level
// analyzer systems, so that no two analyzers of a session share an id. Ids are
// never given back. Any thread.

#include "automation_analyzer/analyzer_records.h"

#include <mutex>

namespace Varnel::Automation {

class AnalyzerIdAllocator {
public:
    // 1, then 2, 3, ...
    [[nodiscard]] AnalyzerId Allocate();

private:
    std::mutex mMutex;  // guards mNextId
    AnalyzerId mNextId = 1;
};

} // namespace Varnel::Automation
