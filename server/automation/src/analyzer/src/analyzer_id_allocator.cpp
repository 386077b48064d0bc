/*
 * Hands out ids in increasing order, one per call, under a lock.
 */
#include "automation_analyzer/analyzer_id_allocator.h"

namespace Varnel::Automation {

AnalyzerId AnalyzerIdAllocator::Allocate()
{
    std::lock_guard lock(mMutex);
    return mNextId++;
}

} // namespace Varnel::Automation
