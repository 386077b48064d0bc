/*
 * Queries the operating system's thread id once per thread and caches it.
 */
#include "task_executor/mailbox.h"

#include "varnel_base/utilities.h"

namespace Varnel::Detail {

uint32_t CurrentOsThreadId()
{
    thread_local const uint32_t id = Utilities::GetCurrentOsThreadId();
    return id;
}

} // namespace Varnel::Detail
