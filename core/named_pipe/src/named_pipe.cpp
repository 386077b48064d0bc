#include "named_pipe/named_pipe.h"

namespace Varnel {

NamedPipe::~NamedPipe() = default;

} // namespace Varnel
