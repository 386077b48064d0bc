/*
 * Runs C++ callbacks inside a Python module space and hands back what Python raised there as an
 * ExceptionInfo. Enter takes the interpreter lock, calls __enter__ on the held object, passes the
 * callback an Active, and calls __exit__ before the lock goes. Active's methods assert that the
 * lock is held and that their space is the current one, so they belong inside such a callback.
 */
#include "varnel_python/module_space.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <sstream>

namespace py = pybind11;

namespace Varnel::Python {

namespace {

void AppendPath(const py::object& moduleSpaceObject, const std::string& text)
{
    moduleSpaceObject.attr("path").attr("append")(py::str(text));
}

// False both for a null pointer, which a move leaves behind, and for a pointer to an empty handle.
bool HoldsObject(const std::unique_ptr<py::object>& moduleSpaceObject)
{
    return moduleSpaceObject && *moduleSpaceObject;
}

} // namespace

ModuleSpace::Active::Active(ModuleSpace& moduleSpace) : mModuleSpace(moduleSpace) {}

void ModuleSpace::Active::AddPath(const std::filesystem::path& path)
{
    VARNEL_ASSERT(mModuleSpace.mModuleSpaceObject && *mModuleSpace.mModuleSpaceObject);
    VARNEL_ASSERT(PyGILState_Check());
    VARNEL_ASSERT(mModuleSpace.IsCurrent());
    AppendPath(*mModuleSpace.mModuleSpaceObject, path.string());
}

py::module_ ModuleSpace::Active::LoadModule(const std::filesystem::path& path)
{
    VARNEL_ASSERT(mModuleSpace.mModuleSpaceObject && *mModuleSpace.mModuleSpaceObject);
    VARNEL_ASSERT(PyGILState_Check());
    VARNEL_ASSERT(mModuleSpace.IsCurrent());
    const std::string name = path.stem().string();
    // For "/a/b/foo.py" this appends "/a/b" and then imports "foo". As the directory goes last, a
    // "foo" found under an earlier entry wins.
    AppendPath(*mModuleSpace.mModuleSpaceObject, path.parent_path().string());
    PyObject* module = PyImport_ImportModule(name.c_str());
    if (module == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::module_>(module);
}

ModuleSpace::ModuleSpace(py::object moduleSpaceObject)
    : mModuleSpaceObject(std::make_unique<py::object>(std::move(moduleSpaceObject)))
{
}

ModuleSpace::ModuleSpace(ModuleSpace&&) noexcept = default;

ModuleSpace::~ModuleSpace()
{
    if (!HoldsObject(mModuleSpaceObject)) {
        return;
    }
    // Dropping the reference can run Python code, so it happens under the lock. Members are
    // destroyed only after this body has released the lock, so the handle must be empty by then.
    py::gil_scoped_acquire gil;
    *mModuleSpaceObject = py::object();
}

void ModuleSpace::Enter(std::optional<ExceptionInfo>* exceptionInfo,
                        const std::function<void(Active&)>& function)
{
    VARNEL_ASSERT(mModuleSpaceObject && *mModuleSpaceObject);
    exceptionInfo->reset();
    py::gil_scoped_acquire gil;

    // Ends the entered region whichever way the callback leaves. An error of
    // __exit__ must not stay pending: it is kept for the caller when the run
    // itself raised nothing from Python, else logged and dropped.
    std::optional<ExceptionInfo> exitError;
    // Runs from a destructor, possibly during unwinding, so it must not throw: the C call reports
    // failure by returning null instead.
    auto callExit = [&]() noexcept {
        PyObject* result = PyObject_CallMethod(mModuleSpaceObject->ptr(), "__exit__", "OOO",
                                               Py_None, Py_None, Py_None);
        if (result != nullptr) {
            Py_DECREF(result);
            return;
        }
        exitError = TakePendingException();
    };

    try {
        mModuleSpaceObject->attr("__enter__")();
        // Built only after __enter__ has succeeded, so a failed __enter__ gets no matching
        // __exit__.
        struct ExitGuard {
            decltype(callExit)& mExit;
            ~ExitGuard() { mExit(); }
        } guard{callExit};
        Active active(*this);
        function(active);
    } catch (py::error_already_set& error) {
        *exceptionInfo = ExceptionInfo(error);
    } catch (...) {
        if (exitError) {
            std::ostringstream text;
            text << *exitError;
            VARNEL_LOG_ERROR(Loggers::python, "Error leaving module space: {}", text.str());
        }
        throw;
    }
    if (exitError) {
        if (!exceptionInfo->has_value()) {
            *exceptionInfo = std::move(exitError);
        } else {
            std::ostringstream text;
            text << *exitError;
            VARNEL_LOG_ERROR(Loggers::python, "Error leaving module space: {}", text.str());
        }
    }
}

bool ModuleSpace::IsCurrent() const
{
    if (!HoldsObject(mModuleSpaceObject)) {
        return false;
    }
    VARNEL_ASSERT(PyGILState_Check());
    auto module = py::reinterpret_steal<py::object>(PyImport_ImportModule("varnel._module_space"));
    if (!module) {
        throw py::error_already_set();
    }
    py::object current = module.attr("ModuleSpace").attr("current");
    // Compares identity, not Python equality.
    return current.ptr() == mModuleSpaceObject->ptr();
}

} // namespace Varnel::Python
