/*
 * Supplies the interface's defaults: its destructor and an immediate readiness call.
 */
#include "named_pipe/named_pipe.h"

namespace Varnel {

NamedPipe::~NamedPipe() = default;

void NamedPipe::NotifyWhenReady(std::function<void()> ready)
{
    ready();
}

} // namespace Varnel
