#include "varnel_base/varnel_exception.h"

namespace Varnel {

// Skips the constructor's own frame so the trace starts at the throw site.
VarnelException::VarnelException(std::string message)
    : mMessage(std::move(message)), mTrace(StackTrace::Current(1)) {}

VarnelException::~VarnelException() = default;

const char* VarnelException::what() const noexcept {
    if (!mWhat) {
        try {
            mWhat = mMessage + ":\n" + mTrace.ToString();
        } catch (...) {
            return mMessage.c_str();
        }
    }
    return mWhat->c_str();
}

SerializationError::SerializationError(std::string message) : VarnelException(std::move(message)) {}

SerializationError::~SerializationError() = default;

} // namespace Varnel
