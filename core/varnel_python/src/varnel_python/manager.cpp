#include "varnel_python/manager.h"

#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"
#include "varnel_python/analog_span.h"
#include "varnel_python/digital_data_module.h"
#include "varnel_python/exception_info.h"
#include "varnel_python/frame_module.h"
#include "varnel_python/runner_module.h"
#include "varnel_python/timing_module.h"

#include <Python.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <exception>
#include <sstream>
#include <stdexcept>

namespace py = pybind11;

namespace Varnel::Python {

namespace {

// Stays null until a successful start-up releases the lock; the main thread
// state is then kept detached for the life of the process.
PyThreadState* gSavedMainThreadState = nullptr;

std::optional<std::string> StatusError(const PyStatus& status)
{
    if (!PyStatus_Exception(status)) {
        return std::nullopt;
    }
    std::string text = "Python initialisation failed: ";
    text += status.err_msg != nullptr ? status.err_msg : "unknown error";
    return text;
}

std::optional<std::string> AppendSearchPath(PyConfig* config, const std::filesystem::path& entry)
{
    const std::wstring text = entry.wstring();
    return StatusError(PyWideStringList_Append(&config->module_search_paths, text.c_str()));
}

std::optional<std::string> SetupPyConfigWithHomeAndPath(PyConfig* config)
{
    VARNEL_ASSERT(config->isolated,
                  "SetupPyConfigWithHomeAndPath overrides search paths and should only be "
                  "used with isolated configs");
    const std::filesystem::path home = GetPythonHome();
    const std::wstring homeText = home.wstring();
    if (auto error = StatusError(PyConfig_SetString(config, &config->home, homeText.c_str()))) {
        return error;
    }
    // The interpreter is Debian's 3.11: its own library, extension modules and
    // packages (NumPy) follow the home's three entries.
    const std::filesystem::path entries[] = {
        home / "python311.zip", home / "lib" / "site-packages", home / "DLLs",
        VARNEL_PYTHON_STDLIB,   VARNEL_PYTHON_DYNLOAD,          VARNEL_PYTHON_SITEARCH,
    };
    for (const auto& entry : entries) {
        if (auto error = AppendSearchPath(config, entry)) {
            return error;
        }
    }
    config->module_search_paths_set = 1;
    return std::nullopt;
}

void ImportBuiltinModules()
{
    static const char* const kModules[] = {
        "varnel._embedded_cython_loader", "numpy",
        "varnel.data.timing", "varnel.data.digital_data",
        "varnel.data.frame", "varnel.data.analog_span",
        "varnel.data._analog_span_wdc", "varnel.measurements._runner"};
    for (const char* name : kModules) {
        PyObject* module = PyImport_ImportModule(name);
        if (module == nullptr) {
            throw py::error_already_set();
        }
        Py_DECREF(module);
    }
}

// Built-in compiled modules join this table as they are added.
bool AppendBuiltinModules()
{
    return PyImport_AppendInittab("varnel.data.timing", &PyInit_timing) == 0 &&
           PyImport_AppendInittab("varnel.data.digital_data", &PyInit_digital_data) == 0 &&
           PyImport_AppendInittab("varnel.data.frame", &PyInit_frame) == 0 &&
           PyImport_AppendInittab("varnel.data.analog_span", &PyInit_analog_span_adc) == 0 &&
           PyImport_AppendInittab("varnel.data._analog_span_wdc", &PyInit_analog_span_wdc) == 0 &&
           PyImport_AppendInittab("varnel.measurements._runner", &PyInit_runner) == 0;
}

std::optional<std::string> StartInterpreter()
{
    if (!AppendBuiltinModules()) {
        return std::string("failed to append Varnel builtin modules to inittab");
    }
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    struct ConfigCleanup {
        PyConfig* mConfig;
        ~ConfigCleanup() { PyConfig_Clear(mConfig); }
    } cleanup{&config};

    if (auto error = StatusError(PyConfig_SetString(&config, &config.program_name, L"varnel"))) {
        return error;
    }
    if (auto error = SetupPyConfigWithHomeAndPath(&config)) {
        return error;
    }
    if (auto error = StatusError(Py_InitializeFromConfig(&config))) {
        return error;
    }

    // From here this thread holds the interpreter lock; every way out gives it up.
    try {
        py::detail::get_internals();
        // Before the module spaces exist: what is loaded then (NumPy and the
        // modules that the built-in ones import) is shared by every space
        // instead of being loaded again inside each.
        ImportBuiltinModules();
        PyObject* moduleSpace = PyImport_ImportModule("varnel._module_space");
        if (moduleSpace == nullptr) {
            throw py::error_already_set();
        }
        Py_DECREF(moduleSpace);
        // varnel._module_space keeps sys.modules the interpreter's own dict, so
        // the registry the import machinery uses is already the one it manages.
        py::object modules = py::module_::import("sys").attr("modules");
        if (modules.ptr() != PyImport_GetModuleDict()) {
            throw std::runtime_error("varnel._module_space replaced sys.modules");
        }
    } catch (const py::error_already_set& error) {
        std::ostringstream text;
        text << ExceptionInfo(error);
        gSavedMainThreadState = nullptr;
        PyEval_SaveThread();
        return text.str();
    } catch (const std::exception& error) {
        PyErr_Clear();
        PyEval_SaveThread();
        return std::string(error.what());
    }
    gSavedMainThreadState = PyEval_SaveThread();
    return std::nullopt;
}

} // namespace

std::filesystem::path GetPythonHome()
{
    if (auto home = Utilities::GetEnvironmentVariable("VARNEL_PYTHONHOME")) {
        return std::filesystem::path(*home);
    }
    return std::filesystem::path(Utilities::GetRunningProcessPath()).parent_path() / "pythonlibs";
}

std::optional<std::string> InitializeInterpreter()
{
    // Any failure becomes the recorded outcome: a started interpreter must
    // never see a second start-up.
    try {
        return StartInterpreter();
    } catch (const std::exception& error) {
        return std::string(error.what());
    } catch (...) {
        return std::string("unknown error during Python start-up");
    }
}

PythonManager::PythonManager()
{
    VARNEL_LOG_DEBUG(Loggers::python, "Initializing PythonManager");
    static const std::optional<std::string> initializeErrorString = InitializeInterpreter();
    if (!initializeErrorString) {
        VARNEL_ASSERT(gSavedMainThreadState != nullptr);
        return;
    }
    VARNEL_LOG_ERROR(Loggers::python, "Error initializing PythonManager: {}",
                     *initializeErrorString);
    throw std::runtime_error(*initializeErrorString);
}

ModuleSpace PythonManager::CreateModuleSpace(const OutputCallback& callback)
{
    py::gil_scoped_acquire gil;
    py::object moduleSpaceClass = py::module_::import("varnel._module_space").attr("ModuleSpace");
    py::object moduleSpaceObject;
    if (callback) {
        moduleSpaceObject = moduleSpaceClass(py::cpp_function(callback));
    } else {
        moduleSpaceObject = moduleSpaceClass();
    }
    return ModuleSpace(std::move(moduleSpaceObject));
}

} // namespace Varnel::Python
