#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {

// The frame addresses of a call stack, captured cheaply; resolved to symbol
// names and source lines only when ToString is first called. Copies carry the
// addresses and, once resolved, the text. Not synchronised.
class StackTrace {
public:
    StackTrace() = default;

    // The calling thread's stack, leaving out `skip` frames above the caller.
    [[nodiscard]] static StackTrace Current(std::size_t skip = 0);

    [[nodiscard]] const std::vector<const void*>& Frames() const { return mFrames; }
    [[nodiscard]] bool Empty() const { return mFrames.empty(); }

    // One frame per line: "<n># <function> at <file>:<line>" as far as known.
    [[nodiscard]] const std::string& ToString() const;

private:
    std::vector<const void*> mFrames;
    mutable std::optional<std::string> mText;
};

} // namespace Varnel
