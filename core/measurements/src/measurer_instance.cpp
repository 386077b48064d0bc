/*
 * Loads a measurer class from a Python extension into its own module space and runs it over a
 * range of analog or digital samples. Construction imports the class. Each run then builds a new
 * measurer from the metric names, feeds it data through `_process_data`, calls `measure` and
 * passes the result to ExtractDict, which fills the caller's map. Python work goes through the
 * module space's Enter, which reports a Python error through an optional: the constructor throws
 * that error, while the runs return it.
 */
#include "measurements/measurer_instance.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"
#include "varnel_python/conversions.h"
#include "varnel_python/manager.h"

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include <cctype>
#include <cmath>
#include <string_view>
#include <utility>

namespace py = pybind11;

namespace Varnel::Graph {
namespace {

constexpr const char* kNotADictOfNumbers =
    "return value of measurer should be a dictionary with string keys and numeric values";

// The Python error has to be set first, because error_already_set picks up the pending error when
// it is constructed. The caller must hold the GIL.
[[noreturn]] void RaiseValueError(const std::string& text)
{
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw py::error_already_set();
}

// The metric names as a Python list of str; a name that is not valid UTF-8
// raises the decoding error.
py::list MetricList(const std::vector<std::string>& metrics)
{
    py::list list;
    for (const std::string& metric : metrics) {
        // The size is passed along, so a name with an embedded NUL is not cut short. The null
        // error mode means strict decoding.
        PyObject* name = PyUnicode_DecodeUTF8(metric.data(), static_cast<Py_ssize_t>(metric.size()), nullptr);
        if (name == nullptr) {
            throw py::error_already_set();
        }
        // The decoder returned a new reference; stealing it leaves the temporary as its owner,
        // while the list takes its own.
        list.append(py::reinterpret_steal<py::object>(name));
    }
    return list;
}

// A key as bytes: str (as UTF-8) or bytes; nullopt otherwise. (A bytearray
// cannot be a dict key.)
std::optional<std::string> KeyText(py::handle key)
{
    if (PyUnicode_Check(key.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        // A str holding a lone surrogate has no UTF-8 form. The pending error is cleared because
        // the caller raises its own ValueError instead.
        if (text == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        return std::string(text, static_cast<size_t>(size));
    }
    if (PyBytes_Check(key.ptr())) {
        return std::string(PyBytes_AS_STRING(key.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(key.ptr())));
    }
    return std::nullopt;
}

// A float as it is, another number through float(); nullopt otherwise.
std::optional<double> ItemValue(py::handle item)
{
    if (PyFloat_Check(item.ptr())) {
        return PyFloat_AS_DOUBLE(item.ptr());
    }
    // This test keeps strings out: PyNumber_Float would parse "1.5" as a number. A bool passes, so
    // True becomes 1.0.
    if (!PyNumber_Check(item.ptr())) {
        return std::nullopt;
    }
    // This can run the object's own `__float__` and can fail, for example with an overflow for an
    // int such as 10**400. Such a failure counts as not being a number.
    PyObject* converted = PyNumber_Float(item.ptr());
    if (converted == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const double value = PyFloat_AS_DOUBLE(converted);
    Py_DECREF(converted);
    return value;
}

} // namespace

// Imports the extension's class, or throws the Python error as ExceptionInfo. The class slot
// starts as an empty object and is filled by the import within the module space.
MeasurerInstance::MeasurerInstance(Python::PythonManager& python, const RangeMeasurerPythonSpecData& pythonData)
    : mModuleSpace(python.CreateModuleSpace(&MeasurerInstance::LogPythonOutput)),
      mClass(std::make_unique<py::object>())
{
    std::optional<Python::ExceptionInfo> error;
    mModuleSpace.Enter(&error, [&](Python::ModuleSpace::Active& active) {
        active.AddPath(pythonData.mExtensionRoot);
        *mClass = Python::ImportFromPath(pythonData.mEntryPoint);
    });
    if (error) {
        // The class is not kept; the module space goes with this object.
        throw Python::ExceptionInfo(*error);
    }
}

MeasurerInstance::~MeasurerInstance()
{
    // Dropping a Python reference needs the GIL. The slot is emptied while the lock is held, so
    // the later destruction of the member has nothing left to release. Without a class the lock is
    // not taken.
    if (*mClass) {
        py::gil_scoped_acquire gil;
        *mClass = py::object();
    }
}

// Feeds the chunks that overlap [mBegin, mEnd) to a new measurer in order, then collects its
// values. The range must not be empty, since the last chunk is found from mEnd - 1. Returns
// nullopt on success; after an error the output may already hold some of the values.
std::optional<Python::ExceptionInfo> MeasurerInstance::RunMeasurementsAnalog(const std::vector<std::string>& metrics,
                                                                          SampleInterval range, VoltageScale scale,
                                                                          AnalogDataCollection::Reader& reader,
                                                                          std::map<std::string, double>* output)
{
    VARNEL_ASSERT(output != nullptr, "output != nullptr");
    std::optional<Python::ExceptionInfo> error;
    mModuleSpace.Enter(&error, [&](Python::ModuleSpace::Active&) {
        py::object measurer = (*mClass)(MetricList(metrics));
        const uint64_t firstChunk = reader.ChunkIndexForSample(range.mBegin);
        const uint64_t lastChunk = reader.ChunkIndexForSample(range.mEnd - 1);
        py::object processData = measurer.attr("_process_data");
        // With chunks of 100 samples and the range [150, 320), chunks 1 to 3 are visited: chunk 1
        // is sliced from 50, chunk 2 goes in whole and chunk 3 is sliced up to 20.
        for (uint64_t index = firstChunk; index <= lastChunk; ++index) {
            const AnalogDataCollection::Chunk& chunk = reader.ChunkAt(index);
            py::object data = Python::ToPython(chunk, reader.GetSamplingConfiguration(), scale);
            // The end chunks are always sliced, even when the slice is whole.
            if (index == firstChunk || index == lastChunk) {
                // None leaves that side of the slice open. When the range lies within one chunk,
                // both sides are set on the same slice.
                py::object start = py::none();
                py::object stop = py::none();
                if (index == firstChunk) {
                    start = py::int_(range.mBegin - chunk.mSampleInterval.mBegin);
                }
                if (index == lastChunk) {
                    stop = py::int_(range.mEnd - chunk.mSampleInterval.mBegin);
                }
                data = data.attr("slice_samples")(py::slice(start, stop, py::none()));
            }
            processData(data);
        }
        py::object value = measurer.attr("measure")();
        ExtractDict(value, output);
    });
    return error;
}

// Unlike the analog run, this makes a single `_process_data` call, with one object that covers the
// whole range. The caller's share of the reader is moved into the conversion. The rules for errors
// and partial output are the same.
std::optional<Python::ExceptionInfo> MeasurerInstance::RunMeasurementsDigital(
    const std::vector<std::string>& metrics, SampleInterval range,
    std::shared_ptr<DigitalDataCollection2::Reader> reader, std::map<std::string, double>* output)
{
    VARNEL_ASSERT(output != nullptr, "output != nullptr");
    std::optional<Python::ExceptionInfo> error;
    mModuleSpace.Enter(&error, [&](Python::ModuleSpace::Active&) {
        py::object measurer = (*mClass)(MetricList(metrics));
        py::object data = Python::ToPython(std::move(reader), range);
        measurer.attr("_process_data")(data);
        py::object value = measurer.attr("measure")();
        ExtractDict(value, output);
    });
    return error;
}

// Serves as the module space's output callback. It returns the full size of the text, as a Python
// write() does, even when leading whitespace is left out of the log. Text of whitespace alone logs
// nothing, such as the newline that print() writes separately.
int MeasurerInstance::LogPythonOutput(const std::string& text)
{
    size_t begin = 0;
    // The cast is needed because isspace is undefined for negative char values, which bytes above
    // 127 can be.
    while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin])) != 0) {
        ++begin;
    }
    if (begin < text.size()) {
        VARNEL_LOG_INFO(Loggers::python, "Python: {}", std::string_view(text).substr(begin));
    }
    return static_cast<int>(text.size());
}

// Copies a measurer's result into the map, replacing values under equal keys. Entries are written
// one by one, so those before a bad entry stay in the map when this throws. The keys "a" and b"a"
// give the same text, and the later one wins. The GIL must be held.
void ExtractDict(py::object& value, std::map<std::string, double>* output)
{
    VARNEL_ASSERT(output != nullptr, "output != nullptr");
    py::object dict = value;
    if (!PyDict_Check(dict.ptr())) {
        // Calling dict() on the value also admits other mappings and iterables of pairs: [("a",
        // 1)] becomes {"a": 1}. What dict() refuses keeps Python's own error.
        PyObject* made = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr());
        if (made == nullptr) {
            throw py::error_already_set();
        }
        dict = py::reinterpret_steal<py::object>(made);
    }
    // A copy of the items, so that nothing the conversions run can change the
    // dict under the walk.
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(dict.ptr()));
    if (!items) {
        throw py::error_already_set();
    }
    for (py::handle entry : items) {
        const auto pair = py::reinterpret_borrow<py::tuple>(entry);
        const std::optional<double> number = ItemValue(pair[1]);
        if (!number) {
            RaiseValueError(kNotADictOfNumbers);
        }
        std::optional<std::string> key = KeyText(pair[0]);
        if (!key) {
            RaiseValueError(kNotADictOfNumbers);
        }
        // The answer's JSON carries only finite numbers.
        if (!std::isfinite(*number)) {
            RaiseValueError(fmt::format("measured value of '{}' is not a finite number", *key));
        }
        (*output)[std::move(*key)] = *number;
    }
}

} // namespace Varnel::Graph
