#pragma once

// Base of the program's thrown errors. Each carries a message and the stack
// trace of the place where it was created. Text that reaches a client is
// Message(), never the trace.

#include "varnel_base/stack_trace.h"

#include <exception>
#include <optional>
#include <string>

namespace Varnel {

class VarnelException : public std::exception {
public:
    explicit VarnelException(std::string message);
    ~VarnelException() override;

    VarnelException(const VarnelException&) = default;
    VarnelException& operator=(const VarnelException&) = default;

    // The message, ":", a line break, then the resolved stack trace. Built on
    // the first call and kept, so later calls return the same characters.
    [[nodiscard]] const char* what() const noexcept override;

    [[nodiscard]] const std::string& message() const noexcept { return mMessage; }

    // The trace captured at construction; resolved to symbols on first use.
    [[nodiscard]] const StackTrace& trace() const noexcept { return mTrace; }

private:
    std::string mMessage;
    StackTrace mTrace;
    mutable std::optional<std::string> mWhat;
};

// A message or reply that cannot be decoded.
class SerializationError : public VarnelException {
public:
    explicit SerializationError(std::string message);
    ~SerializationError() override;
    SerializationError(const SerializationError&) = default;
    SerializationError& operator=(const SerializationError&) = default;
};

} // namespace Varnel
