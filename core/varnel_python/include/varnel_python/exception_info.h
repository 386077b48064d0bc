#pragma once

// Python errors as program data, and the helpers that move errors between
// Python and native code. Every function here needs the interpreter lock held
// by the calling thread; none takes it.

#include "varnel_python/pybind11_fwd.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Varnel::Python {

// A captured Python exception: repr() of the exception object (empty when
// repr() failed) and the entries of traceback.format_tb for its traceback,
// outermost frame first, each with its own line breaks.
struct ExceptionInfo {
    ExceptionInfo() = default;
    // Never throw: a failure while capturing writes "Failed to format Python
    // exception due to unknown error" to std::cerr and keeps what was captured.
    explicit ExceptionInfo(const pybind11::error_already_set& error);
    // `traceback` may be null.
    ExceptionInfo(const pybind11::object& value, const pybind11::object& traceback);

    std::string value;
    std::vector<std::string> traceback;
};

// Writes `value`, a line break, then the traceback entries.
std::ostream& operator<<(std::ostream& stream, const ExceptionInfo& info);

// Takes the pending Python error out of the interpreter; empty when none.
[[nodiscard]] std::optional<ExceptionInfo> TakePendingException();
// Prints the pending error (if any) to Python's stderr and clears it.
void PrintPendingException();
// Throws std::runtime_error whose message is the text form of `info`.
[[noreturn]] void ThrowExceptionInfo(const ExceptionInfo& info);
// Throws pybind11::error_already_set when a Python error is pending.
void ThrowIfPythonError();
// Resolves "package.module.attribute" to the attribute. Throws
// std::runtime_error "invalid import path" for a path without a dot and
// pybind11::error_already_set for import or attribute errors.
[[nodiscard]] pybind11::object ImportFromPath(const std::string& path);
// UTF-8 repr() of the object; throws pybind11::error_already_set.
[[nodiscard]] std::string Repr(pybind11::handle object);

} // namespace Varnel::Python
