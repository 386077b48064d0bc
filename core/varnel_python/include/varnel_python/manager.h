#pragma once

// The embedded interpreter's owner. The first PythonManager of the process
// starts the interpreter once (isolated, with its home and search path, the
// built-in modules imported) and releases the interpreter lock; every later
// one only checks the recorded outcome. The interpreter is never finalised.

#include "task_executor/dependency_injector.h"
#include "varnel_python/module_space.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace Varnel::Python {

// Receives the text that the code of a module space writes; returns the count
// of characters taken, as a stream's write does.
using OutputCallback = std::function<int(const std::string&)>;

class PythonManager : public virtual DependencyInjectionBase {
public:
    // Callable from any thread without the interpreter lock. Throws
    // std::runtime_error with the recorded error text when the start-up failed;
    // a failed start-up is never attempted again.
    PythonManager();
    ~PythonManager() override = default;

    // A new module space whose output goes to `callback` (none when empty).
    // Takes the interpreter lock itself. Throws pybind11::error_already_set.
    ModuleSpace CreateModuleSpace(const OutputCallback& callback);
};

// The Python home: VARNEL_PYTHONHOME when set and not empty, else
// "pythonlibs" beside the running executable.
[[nodiscard]] std::filesystem::path GetPythonHome();

// The one-time start-up; empty on success, else the error text.
[[nodiscard]] std::optional<std::string> InitializeInterpreter();

} // namespace Varnel::Python
