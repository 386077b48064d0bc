// The frame module: converts the AnalyzerFrame objects of Python analyzers
// into frame records. It has no Python-callable function; the program calls
// its two native entries.

#include "varnel_python/frame_module.h"
#include "varnel_python/module_support.h"
#include "varnel_python/timing_module.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

namespace G = Varnel::Graph;

constexpr const char* kSourceFile = "frame.cpp";
constexpr const char* kObjectEntry = "varnel.data.frame.ParseFrameV2Object";
constexpr const char* kValueEntry = "varnel.data.frame.ParseFrameV2Value";

PyObject* gModule = nullptr;
// Filled by ImportTimingClasses during ModuleExec. ReadTimeField needs it for its type check, so
// parsing an object must wait until the module is imported.
PyTypeObject* gTimeType = nullptr;
int64_t gInterpreterId = -1;
bool gExecuted = false;

// Replaces the pending error by a new one of `type` with `message` when the
// pending one is of `from`; the replaced error becomes the new one's context.
// Returns true when it replaced the error.
bool ReplaceError(PyObject* from, PyObject* type, const char* message)
{
    // An error must be pending on entry, as PyErr_ExceptionMatches requires one. When it returns
    // false that error is untouched, so callers can try another replacement.
    if (!PyErr_ExceptionMatches(from)) {
        return false;
    }
    PyObject* oldType = nullptr;
    PyObject* oldValue = nullptr;
    PyObject* oldTraceback = nullptr;
    PyErr_Fetch(&oldType, &oldValue, &oldTraceback);
    // Makes sure oldValue is a real exception instance, since a traceback or a context can only be
    // attached to one.
    PyErr_NormalizeException(&oldType, &oldValue, &oldTraceback);
    if (oldTraceback != nullptr && oldValue != nullptr) {
        PyException_SetTraceback(oldValue, oldTraceback);
    }
    PyErr_SetString(type, message);
    PyObject* newType = nullptr;
    PyObject* newValue = nullptr;
    PyObject* newTraceback = nullptr;
    PyErr_Fetch(&newType, &newValue, &newTraceback);
    PyErr_NormalizeException(&newType, &newValue, &newTraceback);
    if (newValue != nullptr && oldValue != nullptr) {
        // Clearing oldValue afterwards keeps the release below from dropping a reference that now
        // belongs to the new exception.
        PyException_SetContext(newValue, oldValue);  // steals oldValue
        oldValue = nullptr;
    }
    Py_XDECREF(oldType);
    Py_XDECREF(oldValue);
    Py_XDECREF(oldTraceback);
    PyErr_Restore(newType, newValue, newTraceback);
    return true;
}

// Raises TypeError "Expected <expected>, got <type name of value>".
void RaiseExpected(const char* expected, PyObject* value)
{
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(value)->tp_name);
}

// The bytes belong to the str object, so they are copied. Passing the size keeps embedded null
// characters. Text with lone surrogates has no UTF-8 form and fails with a Python error pending.
bool Utf8Of(PyObject* text, std::string& out)
{
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (bytes == nullptr) {
        return false;
    }
    out.assign(bytes, static_cast<size_t>(size));
    return true;
}

// Reads the VarnelTime attribute `name` of `frame` into `time`.
bool ReadTimeField(PyObject* frame, const char* name, const char* missingMessage,
                   const char* typeMessage, G::GraphTime& time)
{
    PyObject* value = PyObject_GetAttrString(frame, name);
    if (value != nullptr && PyObject_TypeCheck(value, gTimeType) == 0) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name,
                     gTimeType->tp_name);
        // Clearing value sends a wrong type down the same path as a failed attribute read, where
        // the error gets its field-specific message.
        Py_CLEAR(value);
    }
    if (value == nullptr) {
        // A KeyError becomes a ValueError and a TypeError is reworded, with the original kept as
        // context. Errors of other kinds pass through unchanged.
        if (!ReplaceError(PyExc_KeyError, PyExc_ValueError, missingMessage)) {
            ReplaceError(PyExc_TypeError, PyExc_TypeError, typeMessage);
        }
        return false;
    }
    const bool ok = Varnel::Python::ReadGraphTime(value, time);
    Py_DECREF(value);
    return ok;
}

// Checks the class, then reads type, start_time, end_time and data in that order, and stops at the
// first error. The output is written along the way, so after a false return it may be partly
// filled and must not be used.
bool ParseObject(PyObject* frame, G::FrameV2Data& out)
{
    // Resolves the class as a Python global would be, module first and then builtins, so the
    // binding current at the time of the call counts. The reference is borrowed.
    PyObject* frameClass = PyDict_GetItemString(PyModule_GetDict(gModule), "AnalyzerFrame");
    if (frameClass == nullptr) {
        frameClass = PyDict_GetItemString(PyEval_GetBuiltins(), "AnalyzerFrame");
    }
    if (frameClass == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", "AnalyzerFrame");
        return false;
    }
    const int isFrame = PyObject_IsInstance(frame, frameClass);
    if (isFrame < 0) {
        return false;
    }
    if (isFrame == 0) {
        PyErr_SetString(PyExc_TypeError, "AnalyzerFrame object expected for frame");
        return false;
    }

    PyObject* type = PyObject_GetAttrString(frame, "type");
    // Instances of str subclasses are refused too. Clearing the reference leads to the shared
    // error handling below.
    if (type != nullptr && !PyUnicode_CheckExact(type)) {
        RaiseExpected("str", type);
        Py_CLEAR(type);
    }
    if (type == nullptr) {
        if (!ReplaceError(PyExc_KeyError, PyExc_ValueError, "frame must have a \"type\" field")) {
            ReplaceError(PyExc_TypeError, PyExc_TypeError,
                         "frame \"type\" field must be a string");
        }
        return false;
    }
    const bool typeOk = Utf8Of(type, out.mType);
    Py_DECREF(type);
    if (!typeOk) {
        return false;
    }

    if (!ReadTimeField(frame, "start_time", "frame must have a \"start_time\" field",
                       "frame \"start_time\" field must be a VarnelTime",
                       out.mGraphInterval.mBegin) ||
        !ReadTimeField(frame, "end_time", "frame must have a \"end_time\" field",
                       "frame \"end_time\" field must be a VarnelTime", out.mGraphInterval.mEnd)) {
        return false;
    }

    // Emptied before data is read, so a frame without fields does not keep those of an earlier
    // parse into the same record.
    out.mData.clear();
    PyObject* data = PyObject_GetAttrString(frame, "data");
    // The data attribute is optional: both its absence and None give a successful parse with no
    // fields. Other errors from reading it are reported.
    if (data == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return true;
    }
    if (data == Py_None) {
        Py_DECREF(data);
        return true;
    }
    if (data != nullptr && !PyDict_CheckExact(data)) {
        RaiseExpected("dict", data);
        Py_CLEAR(data);
    }
    if (data == nullptr) {
        ReplaceError(PyExc_TypeError, PyExc_TypeError,
                     "frame \"data\" field must be a dictionary or None");
        return false;
    }

    bool ok = true;
    const Py_ssize_t size = PyDict_Size(data);
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    G::FrameV2Value slot;
    std::string name;
    while (ok) {
        // Converting a value can run Python code through its buffer support, and PyDict_Next must
        // not continue over a resized dictionary. The size is therefore compared with the initial
        // one before each step.
        if (PyDict_Size(data) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            ok = false;
            break;
        }
        if (PyDict_Next(data, &position, &key, &value) == 0) {
            break;
        }
        if (!PyUnicode_CheckExact(key)) {
            RaiseExpected("str", key);
            ReplaceError(PyExc_TypeError, PyExc_TypeError,
                         "frame \"data\" field keys must be strings");
            ok = false;
            break;
        }
        // The dictionary holds both; keep them alive while the value converts.
        Py_INCREF(key);
        Py_INCREF(value);
        // Goes through the public entry, so a bad value adds its own traceback line before the one
        // for the whole object.
        ok = Utf8Of(key, name) && Varnel::Python::ParseFrameV2Value(value, slot);
        Py_DECREF(value);
        Py_DECREF(key);
        if (ok) {
            // Moving leaves name and slot valid but unspecified. That is fine, because the next
            // round assigns both before they are stored again.
            out.mData.push_back(G::FrameV2Field{std::move(name), std::move(slot)});
        }
    }
    Py_DECREF(data);
    return ok;
}

// Accepts formats "B", "?" and "c", with an optional byte-order mark.
bool IsByteFormat(const char* format)
{
    if (format == nullptr) {
        return true;  // no format means unsigned bytes
    }
    // strchr also finds the terminating null, so the second test keeps an empty format from being
    // stepped over. "=B" is reduced to "B" and accepted, while "BB" fails on its second character.
    if (std::strchr("@=<>!", format[0]) != nullptr && format[0] != '\0') {
        ++format;
    }
    return (format[0] == 'B' || format[0] == '?' || format[0] == 'c') && format[1] == '\0';
}

// Stores the bytes of a one-dimensional contiguous byte buffer. Returns 1 when
// stored, 0 when `value` has no such buffer (no error pending), -1 on error.
int ParseBytes(PyObject* value, G::FrameV2Value& out)
{
    if (!PyObject_CheckBuffer(value)) {
        return 0;
    }
    Py_buffer view;
    // Asks for the format and strides too, so a strided view is delivered and then judged below
    // instead of failing here.
    if (PyObject_GetBuffer(value, &view, PyBUF_RECORDS_RO) != 0) {
        // These errors mean the object cannot offer such a buffer, and the caller then reports an
        // unsupported type. Others, such as running out of memory, stay pending.
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
            PyErr_ExceptionMatches(PyExc_BufferError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    // A view such as memoryview(b"abcd")[::2] has gaps between its bytes and is turned down, since
    // the copy below reads view.len bytes in a row.
    const bool fits = view.ndim == 1 && view.itemsize == 1 && IsByteFormat(view.format) &&
                      PyBuffer_IsContiguous(&view, 'C') != 0;
    if (fits) {
        const auto* bytes = static_cast<const uint8_t*>(view.buf);
        out.emplace<G::ByteString>(bytes, bytes + view.len);
    }
    // Must follow the copy, as the exporter may free or resize the memory once the view is
    // released.
    PyBuffer_Release(&view);
    return fits ? 1 : 0;
}

bool ParseValue(PyObject* value, G::FrameV2Value& out)
{
    // Must come before the integer test, because bool is a subclass of int and True would
    // otherwise be stored as 1.
    if (PyBool_Check(value)) {
        out.emplace<bool>(value == Py_True);
        return true;
    }
    if (PyLong_Check(value)) {
        const long long number = PyLong_AsLongLong(value);
        // -1 can be a real value, so the pending error decides. An integer such as 2**63 does not
        // fit and fails with OverflowError.
        if (number == -1 && PyErr_Occurred()) {
            return false;
        }
        out.emplace<int64_t>(static_cast<int64_t>(number));
        return true;
    }
    if (PyFloat_Check(value)) {
        out.emplace<double>(PyFloat_AS_DOUBLE(value));
        return true;
    }
    // Takes exact str objects only. An instance of a subclass goes on to the buffer test and,
    // lacking a buffer, ends in the unsupported type error.
    if (PyUnicode_CheckExact(value)) {
        std::string text;
        if (!Utf8Of(value, text)) {
            return false;
        }
        out.emplace<std::string>(std::move(text));
        return true;
    }
    if (value != Py_None) {
        const int bytes = ParseBytes(value, out);
        // 0 means there was no usable buffer and falls through to the error below. 1 returns
        // success, and -1 returns failure with its error already pending.
        if (bytes != 0) {
            return bytes > 0;
        }
    }
    PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)),
                                            "__qualname__");
    if (name == nullptr) {
        return false;
    }
    PyErr_Format(PyExc_TypeError, "frame data value of unsupported type %S", name);
    Py_DECREF(name);
    return false;
}

// ---- Module initialisation ----

PyObject* ModuleCreate(PyObject* importInfo, PyModuleDef*)
{
    if (!Varnel::Python::Detail::CheckSingleInterpreter(gInterpreterId)) {
        return nullptr;
    }
    // Handing back the existing module lets ModuleExec recognise a repeated import and return
    // early.
    if (gModule != nullptr) {
        Py_INCREF(gModule);
        return gModule;
    }
    PyObject* module = Varnel::Python::Detail::NewModuleNamedByImportInfo(importInfo);
    return module;
}


bool ImportAnalyzerFrame(PyObject* module)
{
    PyObject* package = PyImport_ImportModule("varnel.analyzers");
    if (package == nullptr) {
        return false;
    }
    PyObject* frameClass = PyObject_GetAttrString(package, "AnalyzerFrame");
    Py_DECREF(package);
    if (frameClass == nullptr) {
        // Replaces the pending attribute error by an ImportError, much as a failed from-import
        // does in Python.
        PyErr_Format(PyExc_ImportError, "cannot import name %s", "AnalyzerFrame");
        return false;
    }
    // PyModule_AddObject takes over the reference on success alone, so a failure has to release it
    // here.
    if (PyModule_AddObject(module, "AnalyzerFrame", frameClass) != 0) {
        Py_DECREF(frameClass);
        return false;
    }
    return true;
}

int ModuleExec(PyObject* module)
{
    if (gExecuted) {
        if (module == gModule) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'frame' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    if (!Varnel::Python::Detail::ImportTimingClasses(&gTimeType, nullptr) || !ImportAnalyzerFrame(module)) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "init varnel.data.frame");
        }
        _PyTraceback_Add("init varnel.data.frame", kSourceFile, 0);
        return -1;
    }
    // The extra reference keeps the module, and with it the AnalyzerFrame lookup in ParseObject,
    // available for native callers. Setting gModule last makes ParseFrameV2Object report a missing
    // import until setup has succeeded.
    Py_INCREF(module);
    gModule = module;
    gExecuted = true;
    return 0;
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(ModuleCreate)},
    {Py_mod_exec, reinterpret_cast<void*>(ModuleExec)},
    {0, nullptr},
};

PyModuleDef kModuleDefinition = {
    PyModuleDef_HEAD_INIT, "frame", nullptr, 0, nullptr, kModuleSlots, nullptr, nullptr, nullptr,
};

} // namespace

extern "C" PyObject* PyInit_frame()
{
    return PyModuleDef_Init(&kModuleDefinition);
}

namespace Varnel::Python {

// Entry for native code. The caller must hold the GIL and, on false, deal with the pending Python
// error. The import check comes first because ParseObject reads the module dictionary.
bool ParseFrameV2Object(PyObject* frame, Graph::FrameV2Data& out)
{
    if (gModule == nullptr) {
        PyErr_SetString(PyExc_ImportError, "varnel.data.frame is not imported");
        return false;
    }
    if (!ParseObject(frame, out)) {
        _PyTraceback_Add(kObjectEntry, kSourceFile, 0);
        return false;
    }
    return true;
}

// Needs no import check, since ParseValue uses no module state. ParseObject also calls it for each
// dictionary value.
bool ParseFrameV2Value(PyObject* value, Graph::FrameV2Value& out)
{
    if (!ParseValue(value, out)) {
        _PyTraceback_Add(kValueEntry, kSourceFile, 0);
        return false;
    }
    return true;
}

} // namespace Varnel::Python
