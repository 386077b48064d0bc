/*
 * Gives built-in modules their common start-up steps: tying a module to one interpreter, building
 * its object from the import record, and fetching the timing classes. The functions keep no state
 * of their own; the interpreter id and the class slots belong to the caller.
 */
#include "varnel_python/module_support.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace Varnel::Python::Detail {

bool CheckSingleInterpreter(int64_t& interpreterId)
{
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    // -1 means nothing is recorded yet. If the first call comes from interpreter 0, the id becomes
    // 0, and a later call from interpreter 1 fails.
    if (interpreterId == -1) {
        interpreterId = current;
    } else if (interpreterId != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return false;
    }
    return true;
}

PyObject* NewModuleNamedByImportInfo(PyObject* importInfo)
{
    PyObject* name = PyObject_GetAttrString(importInfo, "name");
    if (name == nullptr) {
        return nullptr;
    }
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

PyObject* NewModuleWithImportAttributes(PyObject* importInfo)
{
    PyObject* module = NewModuleNamedByImportInfo(importInfo);
    if (module == nullptr) {
        return nullptr;
    }
    static const char* const kCopied[][2] = {{"loader", "__loader__"},
                                             {"origin", "__file__"},
                                             {"parent", "__package__"},
                                             {"submodule_search_locations", "__path__"}};
    for (const auto& [from, to] : kCopied) {
        PyObject* value = PyObject_GetAttrString(importInfo, from);
        if (value == nullptr) {
            // A failed lookup counts as an absent attribute; its error must not stay pending while
            // a valid module is returned.
            PyErr_Clear();
            continue;
        }
        // The mere presence of __path__ marks a module as a package, so None must not be stored
        // there. The other attributes are set even when None.
        const bool skip = value == Py_None && std::string_view(to) == "__path__";
        const int set = skip ? 0 : PyObject_SetAttrString(module, to, value);
        Py_DECREF(value);
        if (set != 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}

bool ImportTimingClasses(PyTypeObject** timeType, PyObject** timeIntervalClass)
{
    PyObject* timing = PyImport_ImportModule("varnel.data.timing");
    if (timing == nullptr) {
        return false;
    }
    bool ok = true;
    for (const char* name : {"VarnelTime", "VarnelTimeDelta", "VarnelTimeInterval"}) {
        PyObject* value = PyObject_GetAttrString(timing, name);
        if (value == nullptr || !PyType_Check(value)) {
            // A null value already has its error set by the lookup.
            if (value != nullptr) {
                PyErr_Format(PyExc_TypeError, "varnel.data.timing.%s is not a class", name);
            }
            Py_XDECREF(value);
            ok = false;
            break;
        }
        if (timeType != nullptr && std::string_view(name) == "VarnelTime") {
            // The slot takes over the loop's reference, so there is no release here. It keeps the
            // new class even if a later name fails.
            Py_XSETREF(*timeType, reinterpret_cast<PyTypeObject*>(value));
        } else if (timeIntervalClass != nullptr && std::string_view(name) == "VarnelTimeInterval") {
            Py_XSETREF(*timeIntervalClass, value);
        } else {
            Py_DECREF(value);
        }
    }
    Py_DECREF(timing);
    return ok;
}

} // namespace Varnel::Python::Detail
