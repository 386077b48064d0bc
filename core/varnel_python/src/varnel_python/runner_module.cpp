// The measurement runner module: drives both kinds of Python measurer over a
// range of analog data for the measurement host.

#include "varnel_python/runner_module.h"
#include "varnel_python/module_support.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace {

constexpr const char* kQualifiedName = "varnel.measurements.runner";
constexpr const char* kEntryName = "varnel.measurements.runner.run_measurement";
constexpr const char* kSourceFile = "varnel/measurements/runner";

// Set by ModuleExec before the module body runs, and put back to null if the body fails. While it
// is null, LookUp finds only builtins.
PyObject* gModule = nullptr;
int64_t gInterpreterId = -1;

// Lines reported in the traceback entry of a failing step.
enum Line : int {
    kTestV1 = 8,
    kChunks = 10,
    kProcessData = 11,
    kMeasure = 14,
    kNames = 15,
    kMakeInstance = 16,
    kContains = 17,
    kValue = 18,
    kSetAttribute = 19,
    kTestV2 = 21,
    kMeasureRange = 22,
    kUnexpected = 25,
};

// Adds a traceback entry to the pending Python error, so one must already be set. Returns 0, the
// failure value of the steps below, which lets them end with "return Fail(line)"; success is 1.
int Fail(int line)
{
    _PyTraceback_Add(kEntryName, kSourceFile, line);
    return 0;
}

// The module's binding of `name`, else the builtin of that name; a new
// reference, or null with NameError.
PyObject* LookUp(const char* name)
{
    PyObject* value = gModule != nullptr
                          ? PyDict_GetItemString(PyModule_GetDict(gModule), name)
                          : nullptr;
    if (value == nullptr) {
        value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    }
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return nullptr;
    }
    // Both dictionary lookups give borrowed references; this makes the result one the caller must
    // release.
    Py_INCREF(value);
    return value;
}

// 1 when `object` is an instance of the class bound to `name`, 0 when not,
// -1 on error.
int IsInstanceOf(PyObject* object, const char* name)
{
    PyObject* cls = LookUp(name);
    if (cls == nullptr) {
        return -1;
    }
    const int result = PyObject_IsInstance(object, cls);
    Py_DECREF(cls);
    return result;
}

// Passes the chunks of data.raw_chunks() to the measurer's _process_data in iteration order,
// ignoring what it returns. The first failure ends the loop.
int FeedChunks(PyObject* measurer, PyObject* data)
{
    PyObject* chunks = PyObject_CallMethod(data, "raw_chunks", nullptr);
    PyObject* iterator = chunks != nullptr ? PyObject_GetIter(chunks) : nullptr;
    // The iterator keeps what it needs alive, so the chunks object can be released now. The null
    // check below covers a failed raw_chunks call as well as a failed iterator.
    Py_XDECREF(chunks);
    if (iterator == nullptr) {
        return Fail(kChunks);
    }
    while (true) {
        PyObject* chunk = PyIter_Next(iterator);
        if (chunk == nullptr) {
            break;
        }
        PyObject* method = PyUnicode_FromString("_process_data");
        PyObject* ignored =
            method != nullptr ? PyObject_CallMethodOneArg(measurer, method, chunk) : nullptr;
        Py_XDECREF(method);
        Py_DECREF(chunk);
        if (ignored == nullptr) {
            Py_DECREF(iterator);
            return Fail(kProcessData);
        }
        Py_DECREF(ignored);
    }
    Py_DECREF(iterator);
    // PyIter_Next returns null both at the end and on an error; only the pending error tells them
    // apart.
    return PyErr_Occurred() ? Fail(kChunks) : 1;
}

// Steps 4a to 4d for one name.
int StoreResult(PyObject* measurer, PyObject* results, PyObject* name)
{
    PyObject* instanceClass = LookUp("MeasureInstance");
    PyObject* instance =
        instanceClass != nullptr ? PyObject_CallOneArg(instanceClass, Py_True) : nullptr;
    Py_XDECREF(instanceClass);
    if (instance == nullptr) {
        return Fail(kMakeInstance);
    }
    // A name missing from the results is no error. With results {"a": 3} and names "a" and "b",
    // "a" gets an instance whose value is 3.0, while "b" gets one left as its constructor made it.
    const int present = PySequence_Contains(results, name);
    if (present < 0) {
        Py_DECREF(instance);
        return Fail(kContains);
    }
    if (present == 1) {
        PyObject* item = PyObject_GetItem(results, name);
        // Converts integers and other number-like results to a Python float; a result that cannot
        // be converted fails the step.
        PyObject* number = item != nullptr ? PyNumber_Float(item) : nullptr;
        Py_XDECREF(item);
        const bool set = number != nullptr && PyObject_SetAttrString(instance, "value", number) == 0;
        Py_XDECREF(number);
        if (!set) {
            Py_DECREF(instance);
            return Fail(kValue);
        }
    }
    const bool stored = PyObject_SetAttr(measurer, name, instance) == 0;
    Py_DECREF(instance);
    return stored ? 1 : Fail(kSetAttribute);
}

// Feeds all the data first, then calls measure() once and spreads its results over the measurer's
// attributes. If a name fails, the attributes set for earlier names stay set.
int RunRangeMeasurer(PyObject* measurer, PyObject* data, PyObject* names)
{
    if (FeedChunks(measurer, data) == 0) {
        return 0;
    }
    PyObject* results = PyObject_CallMethod(measurer, "measure", nullptr);
    if (results == nullptr) {
        return Fail(kMeasure);
    }
    PyObject* iterator = PyObject_GetIter(names);
    if (iterator == nullptr) {
        Py_DECREF(results);
        return Fail(kNames);
    }
    int ok = 1;
    while (ok == 1) {
        PyObject* name = PyIter_Next(iterator);
        if (name == nullptr) {
            ok = PyErr_Occurred() ? Fail(kNames) : 1;
            break;
        }
        ok = StoreResult(measurer, results, name);
        Py_DECREF(name);
    }
    Py_DECREF(iterator);
    Py_DECREF(results);
    return ok;
}

// ---- Module initialisation ----

PyObject* ModuleCreate(PyObject* importInfo, PyModuleDef*)
{
    if (!Varnel::Python::Detail::CheckSingleInterpreter(gInterpreterId)) {
        return nullptr;
    }
    // A repeated creation hands out the existing module with a new reference. ModuleExec then
    // recognises the same pointer and does not run the body again.
    if (gModule != nullptr) {
        Py_INCREF(gModule);
        return gModule;
    }
    return Varnel::Python::Detail::NewModuleWithImportAttributes(importInfo);
}

bool ImportName(PyObject* module, const char* from, const char* name, const char* as)
{
    PyObject* source = PyImport_ImportModule(from);
    if (source == nullptr) {
        return false;
    }
    PyObject* value = PyObject_GetAttrString(source, name);
    Py_DECREF(source);
    if (value == nullptr) {
        // Replaces the lookup's own error with ImportError.
        PyErr_Format(PyExc_ImportError, "cannot import name %s", name);
        return false;
    }
    // PyModule_AddObject takes over the reference only on success, so the failure path must
    // release it.
    if (PyModule_AddObject(module, as, value) != 0) {
        Py_DECREF(value);
        return false;
    }
    return true;
}

bool ExecBody(PyObject* module)
{
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (builtins == nullptr || PyModule_AddObject(module, "__builtins__", builtins) != 0) {
        Py_XDECREF(builtins);
        return false;
    }
    // Py_Version holds the major version in its top byte and the minor in the next: 0x030B0000
    // gives 3 and 11. The patch level is not compared. A mismatch only warns, unless the warning
    // filters turn warnings into errors.
    if (PY_MAJOR_VERSION != Py_Version >> 24 ||
        PY_MINOR_VERSION != ((Py_Version >> 16) & 0xff)) {
        if (PyErr_WarnFormat(nullptr, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime "
                             "version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, kQualifiedName, "does not match",
                             static_cast<int>(Py_Version >> 24),
                             static_cast<int>((Py_Version >> 16) & 0xff)) != 0) {
            return false;
        }
    }
    // The module is imported as varnel.measurements._runner, so this also makes it reachable under
    // the name without the underscore. An entry already there is kept.
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, kQualifiedName) == nullptr &&
        PyDict_SetItemString(modules, kQualifiedName, module) != 0) {
        return false;
    }
    // Both measurer classes are called AnalogMeasurer at their source, so they are bound under
    // separate names. run_measurement and StoreResult find these bindings through LookUp and
    // depend on their exact spelling.
    if (!ImportName(module, "varnel.range_measurements", "AnalogMeasurer", "AnalogMeasurerV1") ||
        !ImportName(module, "varnel.measurements", "AnalogMeasurer", "AnalogMeasurerV2") ||
        !ImportName(module, "varnel.measurements.measure", "MeasureInstance", "MeasureInstance")) {
        return false;
    }
    PyObject* tests = PyDict_New();
    if (tests == nullptr || PyModule_AddObject(module, "__test__", tests) != 0) {
        Py_XDECREF(tests);
        return false;
    }
    return true;
}

int ModuleExec(PyObject* module)
{
    // Running again on the same module does nothing; a second module object is refused, because
    // the state here is global to the process.
    if (gModule != nullptr) {
        if (module == gModule) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'runner' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    gModule = module;
    if (!ExecBody(module)) {
        // Python expects an exception whenever an exec slot returns -1, so one is supplied if the
        // body left none.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "init varnel.measurements.runner");
        }
        _PyTraceback_Add("init varnel.measurements.runner", kSourceFile, 0);
        // Lets a later import start afresh instead of being given the half-built module.
        gModule = nullptr;
        return -1;
    }
    return 0;
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(ModuleCreate)},
    {Py_mod_exec, reinterpret_cast<void*>(ModuleExec)},
    {0, nullptr},
};

// The zero size means no per-module storage; the module's state lives in the globals above.
PyModuleDef kModuleDefinition = {
    PyModuleDef_HEAD_INIT, "runner", nullptr, 0, nullptr, kModuleSlots, nullptr, nullptr, nullptr,
};

} // namespace

// Returns only the definition. The import machinery then runs the create slot and after it the
// exec slot, so no module object exists yet at this point.
extern "C" PyObject* PyInit_runner()
{
    return PyModuleDef_Init(&kModuleDefinition);
}

// Returns 1 on success and 0 with a Python error set. The caller must hold the interpreter lock,
// since nothing here takes it. The V1 test comes first, so an object that is an instance of both
// classes takes the chunk-feeding path.
extern "C" int run_measurement(PyObject* measurer, PyObject* data, PyObject* names)
{
    const int isV1 = IsInstanceOf(measurer, "AnalogMeasurerV1");
    if (isV1 < 0) {
        return Fail(kTestV1);
    }
    if (isV1 == 1) {
        return RunRangeMeasurer(measurer, data, names);
    }
    const int isV2 = IsInstanceOf(measurer, "AnalogMeasurerV2");
    if (isV2 < 0) {
        return Fail(kTestV2);
    }
    // This kind receives the whole data object in one call. The names are not used and the return
    // value is dropped, so only an exception counts as failure.
    if (isV2 == 1) {
        PyObject* method = PyUnicode_FromString("measure_range");
        PyObject* ignored =
            method != nullptr ? PyObject_CallMethodOneArg(measurer, method, data) : nullptr;
        Py_XDECREF(method);
        if (ignored == nullptr) {
            return Fail(kMeasureRange);
        }
        Py_DECREF(ignored);
        return 1;
    }
    PyErr_SetString(PyExc_RuntimeError, "Unexpected measurer type");
    return Fail(kUnexpected);
}
