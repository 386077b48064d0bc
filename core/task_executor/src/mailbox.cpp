#include "task_executor/mailbox.h"

#include <unistd.h>

namespace Varnel::Detail {

uint32_t CurrentOsThreadId()
{
    thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
    return id;
}

} // namespace Varnel::Detail
