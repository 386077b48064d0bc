/*
 * Moves errors between Python and C++ and wraps a few Python calls so that they throw. A Python
 * exception is reduced to plain strings, its repr and its formatted traceback lines, which can be
 * streamed or rethrown as a std::runtime_error without keeping Python objects. The remaining
 * helpers turn a pending Python error into py::error_already_set. They call into the interpreter,
 * so the GIL must be held.
 */
#include "varnel_python/exception_info.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace py = pybind11;

namespace Varnel::Python {

namespace {

// Must not throw, since it runs while another error is being reported. A failure in repr or in the
// formatting is logged to stderr and leaves info with whatever was stored up to then, perhaps a
// value without traceback lines.
void Capture(ExceptionInfo& info, PyObject* value, PyObject* traceback) noexcept
{
    try {
        py::object text = py::reinterpret_steal<py::object>(PyObject_Repr(value));
        if (!text) {
            // Constructing this exception takes over the pending Python error, so none is left set
            // once the handler below has swallowed it.
            throw py::error_already_set();
        }
        info.value = text.cast<std::string>();
        if (traceback != nullptr && traceback != Py_None) {
            py::object formatted = py::module_::import("traceback")
                                       .attr("format_tb")(py::handle(traceback));
            if (!PyList_Check(formatted.ptr())) {
                formatted = py::reinterpret_steal<py::object>(PySequence_List(formatted.ptr()));
                if (!formatted) {
                    throw py::error_already_set();
                }
            }
            for (py::handle entry : formatted) {
                info.traceback.push_back(entry.cast<std::string>());
            }
        }
    } catch (...) {
        std::cerr << "Failed to format Python exception due to unknown error" << std::endl;
    }
}

} // namespace

ExceptionInfo::ExceptionInfo(const py::error_already_set& error)
{
    Capture(*this, error.value().ptr(), error.trace().ptr());
}

ExceptionInfo::ExceptionInfo(const py::object& value, const py::object& traceback)
{
    Capture(*this, value.ptr(), traceback.ptr());
}

std::ostream& operator<<(std::ostream& stream, const ExceptionInfo& info)
{
    stream << info.value << std::endl;
    for (const auto& entry : info.traceback) {
        // No separator is added, because the strings from format_tb already end in a newline.
        stream << entry;
    }
    return stream;
}

std::optional<ExceptionInfo> TakePendingException()
{
    if (PyErr_Occurred() == nullptr) {
        return std::nullopt;
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching clears the error indicator and passes ownership of the references to this function.
    // The type is released by hand, the other two by their py::object holders.
    PyErr_Fetch(&type, &value, &traceback);
    // Unnormalised errors may carry no instance yet; capture the real object.
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(type);
    auto valueObject = py::reinterpret_steal<py::object>(value);
    auto tracebackObject = py::reinterpret_steal<py::object>(traceback);
    return ExceptionInfo(valueObject, tracebackObject);
}

void PrintPendingException()
{
    if (PyErr_Occurred() != nullptr) {
        // Passing 0 keeps sys.last_value and its companions unset. A pending SystemExit makes this
        // call end the process.
        PyErr_PrintEx(0);
        PyErr_Clear();
    }
}

void ThrowExceptionInfo(const ExceptionInfo& info)
{
    std::ostringstream text;
    text << info;
    throw std::runtime_error(text.str());
}

void ThrowIfPythonError()
{
    if (PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
}

py::object ImportFromPath(const std::string& path)
{
    // Splits at the last dot: "varnel.analyzers.AnalyzerFrame" imports varnel.analyzers and reads
    // AnalyzerFrame from it. A path without a dot is refused before Python is involved.
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) {
        throw std::runtime_error("invalid import path");
    }
    const std::string moduleName = path.substr(0, dot);
    auto module = py::reinterpret_steal<py::object>(PyImport_ImportModule(moduleName.c_str()));
    if (!module) {
        throw py::error_already_set();
    }
    py::str name(path.data() + dot + 1, path.size() - dot - 1);
    auto attribute = py::reinterpret_steal<py::object>(PyObject_GetAttr(module.ptr(), name.ptr()));
    if (!attribute) {
        throw py::error_already_set();
    }
    return attribute;
}

std::string Repr(py::handle object)
{
    // Holds a reference during the call, because a __repr__ written in Python could drop the last
    // other one.
    py::object held = py::reinterpret_borrow<py::object>(object);
    auto text = py::reinterpret_steal<py::object>(PyObject_Repr(held.ptr()));
    if (!text) {
        throw py::error_already_set();
    }
    return text.cast<std::string>();
}

} // namespace Varnel::Python
