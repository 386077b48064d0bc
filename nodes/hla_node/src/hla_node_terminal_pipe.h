#pragma once

// The terminal pipe of a high-level analyzer node as the analyzer and the
// node see it: the real pipe while it works. The first failure of the real
// pipe (for example a write after the reader went away) is logged once and
// drops it; from then on the pipe has no reader, drops what is written and
// never throws. Used on the node's mailbox thread only (Cancel included).

#include "named_pipe/named_pipe.h"

#include <cstddef>
#include <memory>
#include <string>

namespace Varnel::Graph {

class HlaTerminalPipe final : public NamedPipe {
public:
    HlaTerminalPipe(std::unique_ptr<NamedPipe> pipe, std::string name);
    ~HlaTerminalPipe() override;

    bool TryConnect() override;
    void Write(const std::string& bytes) override;
    bool Flush(int timeoutMs) override;
    bool IsWritePending() override;
    void Cancel() override;
    std::size_t GetQueuedByteCount() override;

    // A reader is connected and bytes are queued or being written.
    [[nodiscard]] bool HasOutputInFlight();
    [[nodiscard]] bool Failed() const { return mPipe == nullptr; }

private:
    void Drop(const char* what);

    std::unique_ptr<NamedPipe> mPipe;
    std::string mName;
};

} // namespace Varnel::Graph
