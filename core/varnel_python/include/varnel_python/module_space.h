#pragma once

// The native handle of one Python extension's import context, a
// varnel._module_space.ModuleSpace object. Created by
// PythonManager::CreateModuleSpace; may be entered and destroyed on any thread.

#include "varnel_python/exception_info.h"
#include "varnel_python/pybind11_fwd.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace Varnel::Python {

class ModuleSpace {
public:
    // The view of a space given to work running inside Enter. Its operations
    // need the interpreter lock and the space to be current (asserted).
    class Active {
    public:
        explicit Active(ModuleSpace& moduleSpace);

        // Appends `path` to the space's import path; Python errors throw
        // pybind11::error_already_set.
        void AddPath(const std::filesystem::path& path);
        // Appends the file's directory to the import path and imports the
        // file's module by its stem. Throws pybind11::error_already_set.
        pybind11::module_ LoadModule(const std::filesystem::path& path);

    private:
        ModuleSpace& mModuleSpace;
    };

    // Takes over the reference; no Python call.
    explicit ModuleSpace(pybind11::object moduleSpaceObject);
    ModuleSpace(ModuleSpace&&) noexcept;
    ModuleSpace& operator=(ModuleSpace&&) = delete;
    ModuleSpace(const ModuleSpace&) = delete;
    ModuleSpace& operator=(const ModuleSpace&) = delete;
    // Takes the interpreter lock itself; never throws.
    ~ModuleSpace();

    // Runs `function` between the object's __enter__ and __exit__ with the
    // interpreter lock held (taken here). `exceptionInfo` (not null) is reset,
    // then holds the Python error that ended the run, if any. Other exceptions
    // of `function` leave Enter after __exit__, with the lock released. An
    // error raised by __exit__ itself is captured when nothing else was, else
    // logged; no Python error stays pending.
    void Enter(std::optional<ExceptionInfo>* exceptionInfo,
               const std::function<void(Active&)>& function);

    // True when the held object is varnel._module_space.ModuleSpace.current.
    // Needs the interpreter lock unless the space is empty.
    bool IsCurrent() const;

private:
    // Held by pointer so that this header needs no pybind11; null only in a
    // space that was moved from.
    std::unique_ptr<pybind11::object> mModuleSpaceObject;
};

} // namespace Varnel::Python
