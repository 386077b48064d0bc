// The digital data module: segments of one digital channel for Python
// extensions, iterated transition by transition.

#include "varnel_python/digital_data_module.h"
#include "varnel_python/module_support.h"
#include "varnel_python/timing_module.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>

namespace {

namespace G = Varnel::Graph;
using Reader = G::DigitalDataCollection2::Reader;
using EdgeIterator = G::DigitalDataCollection2::EdgeIterator;

constexpr const char* kSourceFile = "varnel/data/digital_data";
constexpr const char* kDataPickleError =
    "self._bounding_interval,self._reader,self._sampling_config cannot be converted to a Python "
    "object for pickling";
constexpr const char* kIteratorPickleError = "no default __reduce__ due to non-trivial __cinit__";

// tp_alloc hands out zeroed raw memory, so the C++ members begin their lives through placement
// new, in DataNew or NewData. A member added here must be constructed in both. The object refers
// to no other Python object apart from its type, so the type gets by without garbage collection
// support.
struct DataObject {
    PyObject_HEAD
    std::shared_ptr<Reader> mReader;
    // Needed to turn sample numbers into times, for start_time and end_time here and for the pairs
    // an iterator yields.
    G::SamplingConfiguration mConfig;
    // Bounds as sample numbers. The argument of slice_samples is counted from these bounds
    // instead, so the two must not be mixed.
    G::SampleInterval mInterval;
};

// Carries its own copies of the reader pointer, interval and configuration, so stepping does not
// depend on mData. IteratorNew builds the C++ members in place, as tp_alloc gives raw zeroed
// memory.
struct IteratorObject {
    PyObject_HEAD
    PyObject* mData;  // the DigitalData iterated, or None once cleared
    // Keeps the reader the edges point into alive whatever happens to mData.
    std::shared_ptr<Reader> mReader;
    G::SampleInterval mInterval;
    G::SamplingConfiguration mConfig;
    // The transition reached last. IteratorNext moves it before testing the range, so after the
    // final element it can stand beyond mInterval.mEnd.
    EdgeIterator mEdge;
    // Fetched once from the reader. It marks the end of the walk and is also the value IteratorNew
    // compares a FindEdge result with to see whether an edge was found.
    EdgeIterator mEndEdge;
    // True while the transition lying exactly on mInterval.mBegin still has to be yielded. The
    // next step then reports mEdge without moving it.
    bool mStartEdgePending;
};

// Set at the end of a successful ModuleExec, with a reference of its own, so the module outlives
// its removal from sys.modules.
PyObject* gModule = nullptr;
// Owns a reference taken in AddType. Rebinding or deleting the DigitalData attribute of the module
// therefore does not affect NewData or the type check in IteratorNew.
PyTypeObject* gDataType = nullptr;
PyTypeObject* gIteratorType = nullptr;
int64_t gInterpreterId = -1;
bool gExecuted = false;

DataObject* AsData(PyObject* self) { return reinterpret_cast<DataObject*>(self); }
IteratorObject* AsIterator(PyObject* self) { return reinterpret_cast<IteratorObject*>(self); }

PyObject* TimeOf(int64_t sampleNumber, const G::SamplingConfiguration& config)
{
    return Varnel::Python::FromSampleNumber(sampleNumber, config);
}

// A DigitalData of exactly this module's class, fields set, without __init__.
PyObject* NewData(std::shared_ptr<Reader> reader, const G::SamplingConfiguration& config,
                  G::SampleInterval interval)
{
    // Slicing an instance of a subclass also lands here and gives a plain DigitalData. Going
    // through tp_alloc avoids DataInit, which refuses construction.
    PyObject* object = gDataType->tp_alloc(gDataType, 0);
    if (object == nullptr) {
        return nullptr;
    }
    DataObject* data = AsData(object);
    new (&data->mReader) std::shared_ptr<Reader>(std::move(reader));
    new (&data->mConfig) G::SamplingConfiguration(config);
    new (&data->mInterval) G::SampleInterval(interval);
    return object;
}

// ---- DigitalData ----

PyObject* DataNew(PyTypeObject* type, PyObject*, PyObject*)
{
    // Builds the members with their defaults, so an object made through __new__ alone can still be
    // destroyed. Its reader pointer is empty, and the iterator code tests for that.
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) {
        return nullptr;
    }
    DataObject* data = AsData(object);
    new (&data->mReader) std::shared_ptr<Reader>();
    new (&data->mConfig) G::SamplingConfiguration();
    new (&data->mInterval) G::SampleInterval();
    return object;
}

// Fails on each path, but checks the arguments first: positional ones raise TypeError, then
// keyword ones do, and a call without arguments gets the RuntimeError. Native code obtains filled
// objects through NewData instead.
int DataInit(PyObject*, PyObject* args, PyObject* kwargs)
{
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     "__init__", "exactly", Py_ssize_t{0}, "s", count);
        return -1;
    }
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // Fetches the first keyword, which is the one named in the message. Key and value are
        // borrowed and must not be released.
        PyDict_Next(kwargs, &position, &key, &value);
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__init__",
                     key);
        return -1;
    }
    PyErr_SetString(PyExc_RuntimeError, "DigitalData cannot be constructed from Python");
    return -1;
}

// Ends the life of the shared pointer by hand, since tp_free releases the memory without running
// C++ destructors. This may drop the last owner of the reader.
void DataDealloc(PyObject* self)
{
    DataObject* data = AsData(self);
    data->mReader.~shared_ptr();
    // An instance of a heap type holds a reference to its type. The type is read before the memory
    // goes and released last, because tp_free is still called through it.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* DataStartTime(PyObject* self, void*)
{
    return TimeOf(AsData(self)->mInterval.mBegin, AsData(self)->mConfig);
}

PyObject* DataEndTime(PyObject* self, void*)
{
    return TimeOf(AsData(self)->mInterval.mEnd, AsData(self)->mConfig);
}

// Goes through the Python attributes rather than the fields, so a subclass that overrides
// start_time or end_time changes the slice too. After a failure the later steps are skipped and
// the first error stays pending. PySlice_New takes references of its own, hence both releases.
PyObject* DataTimeSlice(PyObject* self, void*)
{
    PyObject* start = PyObject_GetAttrString(self, "start_time");
    PyObject* end = start != nullptr ? PyObject_GetAttrString(self, "end_time") : nullptr;
    PyObject* slice = end != nullptr ? PySlice_New(start, end, Py_None) : nullptr;
    Py_XDECREF(start);
    Py_XDECREF(end);
    return slice;
}

// begin + bound for a bound >= 0, else end + bound, as a 64-bit integer.
bool SliceBound(PyObject* bound, int64_t begin, int64_t end, int64_t& out)
{
    // The sign is tested with a Python comparison, so a float bound works as well as an int, while
    // a type that cannot be ordered against 0 raises and ends the call.
    PyObject* zero = PyLong_FromLong(0);
    const int nonNegative = zero != nullptr ? PyObject_RichCompareBool(bound, zero, Py_GE) : -1;
    Py_XDECREF(zero);
    if (nonNegative < 0) {
        return false;
    }
    // With begin 100 and end 200, a bound of 10 gives 110 and a bound of -10 gives 190. The
    // addition uses Python integers, so it cannot overflow before the range check below.
    PyObject* base = PyLong_FromLongLong(nonNegative == 1 ? begin : end);
    PyObject* sum = base != nullptr ? PyNumber_Add(base, bound) : nullptr;
    Py_XDECREF(base);
    if (sum == nullptr) {
        return false;
    }
    // A float sum is truncated, so begin 100 with bound 1.5 gives 101. Other sums must support
    // __index__, or TypeError results.
    PyObject* integer = PyFloat_Check(sum) ? PyNumber_Long(sum) : PyNumber_Index(sum);
    Py_DECREF(sum);
    if (integer == nullptr) {
        return false;
    }
    const long long value = PyLong_AsLongLong(integer);
    Py_DECREF(integer);
    // -1 is also a legitimate value, so only a pending error tells a failed conversion, such as a
    // sum beyond 64 bits, from a real -1.
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    out = value;
    return true;
}

// Accepts any object with step, start and stop attributes, not just a slice. For a segment from
// 100 to 200, slice(10, -10) gives 110 to 190 and slice(-5, None) gives 195 to 200. The result
// shares the reader, so no sample data is copied.
PyObject* SliceSamples(PyObject* self, PyObject* s)
{
    const DataObject* data = AsData(self);
    const int64_t begin = data->mInterval.mBegin;
    const int64_t end = data->mInterval.mEnd;

    PyObject* step = PyObject_GetAttrString(s, "step");
    if (step == nullptr) {
        return nullptr;
    }
    // Comparing with None needs no reference, so step can be released right after. An explicit
    // step of 1 is refused like any other.
    const bool hasStep = step != Py_None;
    Py_DECREF(step);
    if (hasStep) {
        PyErr_SetString(PyExc_ValueError, "step not supported for slicing DigitalData");
        return nullptr;
    }

    int64_t newStart = begin;
    PyObject* start = PyObject_GetAttrString(s, "start");
    if (start == nullptr) {
        return nullptr;
    }
    if (start != Py_None) {
        const bool ok = SliceBound(start, begin, end, newStart);
        Py_DECREF(start);
        if (!ok) {
            return nullptr;
        }
        // Unlike list slicing, bounds outside the segment raise instead of being clamped: for 100
        // to 200, a start of 150 becomes 250 and fails. A start equal to end is allowed and gives
        // an empty segment.
        if (newStart > end || newStart < begin) {
            PyErr_SetString(PyExc_IndexError, "out of range start index");
            return nullptr;
        }
    } else {
        Py_DECREF(start);
    }

    int64_t newStop = end;
    PyObject* stop = PyObject_GetAttrString(s, "stop");
    if (stop == nullptr) {
        return nullptr;
    }
    if (stop != Py_None) {
        const bool ok = SliceBound(stop, begin, end, newStop);
        Py_DECREF(stop);
        if (!ok) {
            return nullptr;
        }
        if (newStop > end || newStop < begin) {
            PyErr_SetString(PyExc_IndexError, "out or range stop index");
            return nullptr;
        }
        // Equal bounds pass, so an empty slice is valid. Start 10 and stop 5 on a segment
        // beginning at 100 become 110 and 105 and are refused. An absent stop needs no such test,
        // because newStart was already limited to end.
        if (newStop < newStart) {
            PyErr_SetString(PyExc_ValueError, "DigitalData does not support inverted slicing");
            return nullptr;
        }
    } else {
        Py_DECREF(stop);
    }
    return NewData(data->mReader, data->mConfig, G::SampleInterval{newStart, newStop});
}

PyObject* DataSliceSamples(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* names[] = {"s", nullptr};
    PyObject* s = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:slice_samples", const_cast<char**>(names),
                                     &s)) {
        return nullptr;
    }
    PyObject* result = SliceSamples(self, s);
    if (result == nullptr) {
        _PyTraceback_Add("varnel.data.digital_data.DigitalData.slice_samples", kSourceFile, 0);
    }
    return result;
}

// Makes a fresh iterator per call, so several loops over one segment keep separate positions.
PyObject* DataIter(PyObject* self)
{
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(gIteratorType), self);
}

// Ignores both arguments, so the same function can serve the METH_NOARGS and METH_O entries of the
// method table. The copy module also relies on __reduce_ex__, so copying is refused as well.
PyObject* RefuseDataPickling(PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_TypeError, kDataPickleError);
    return nullptr;
}

PyObject* RefuseIteratorPickling(PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_TypeError, kIteratorPickleError);
    return nullptr;
}

PyGetSetDef kDataProperties[] = {
    {"start_time", DataStartTime, nullptr,
     "DigitalData.start_time: VarnelTime\n\nReturns a VarnelTime indicating the start of the "
     "time range covered by this data segment.",
     nullptr},
    {"end_time", DataEndTime, nullptr,
     "DigitalData.end_time: VarnelTime\n\nReturns a VarnelTime indicating the end of the time "
     "range covered by this data segment.",
     nullptr},
    {"time_slice", DataTimeSlice, nullptr,
     "Returns a Python slice of VarnelTime values indicating the time range covered by this "
     "data segment.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags tell the interpreter to pass keywords as a third argument to slice_samples. They must
// match the real signature, since the cast through void* hides a mismatch from the compiler.
PyMethodDef kDataMethods[] = {
    {"slice_samples", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(DataSliceSamples)),
     METH_VARARGS | METH_KEYWORDS, "DigitalData.slice_samples(self, s)"},
    {"__reduce__", RefuseDataPickling, METH_NOARGS, nullptr},
    {"__reduce_ex__", RefuseDataPickling, METH_O, nullptr},
    {"__setstate__", RefuseDataPickling, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kDataSlots[] = {
    {Py_tp_doc, const_cast<char*>("DigitalData()")},
    {Py_tp_new, reinterpret_cast<void*>(DataNew)},
    {Py_tp_init, reinterpret_cast<void*>(DataInit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(DataDealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(DataIter)},
    {Py_tp_getset, kDataProperties},
    {Py_tp_methods, kDataMethods},
    {0, nullptr},
};

PyType_Spec kDataSpec = {"varnel.data.digital_data.DigitalData", sizeof(DataObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kDataSlots};

// ---- DigitalDataIterator ----

PyObject* IteratorNew(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    // Does the whole setup here rather than in an __init__, so a subclass has a usable iterator
    // before its own __init__ runs.
    static const char* names[] = {"data", nullptr};
    PyObject* data = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:DigitalDataIterator",
                                     const_cast<char**>(names), &data)) {
        return nullptr;
    }
    // Subclasses pass the check. Their instances begin with the DataObject layout, which makes the
    // AsData cast below valid; for another type it would read foreign memory.
    if (PyObject_TypeCheck(data, gDataType) == 0) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "data",
                     gDataType->tp_name, Py_TYPE(data)->tp_name);
        return nullptr;
    }
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) {
        return nullptr;
    }
    IteratorObject* it = AsIterator(object);
    const DataObject* source = AsData(data);
    // The argument is borrowed from the caller's tuple, so the iterator needs a reference of its
    // own, released in IteratorClear or IteratorDealloc.
    Py_INCREF(data);
    it->mData = data;
    new (&it->mReader) std::shared_ptr<Reader>(source->mReader);
    new (&it->mInterval) G::SampleInterval(source->mInterval);
    new (&it->mConfig) G::SamplingConfiguration(source->mConfig);
    new (&it->mEdge) EdgeIterator();
    new (&it->mEndEdge) EdgeIterator();
    it->mStartEdgePending = false;
    // A DigitalData made from Python has no reader: its iteration is empty.
    if (it->mReader != nullptr) {
        const Reader& reader = *it->mReader;
        const int64_t begin = it->mInterval.mBegin;
        it->mEdge = reader.FindEdge(begin);
        it->mEndEdge = reader.EdgeEnd();
        // An edge exactly on the first sample needs a decision, because IteratorNext steps before
        // it reports and would skip it. The lookup one sample earlier decides: with begin 100, the
        // edge at 100 is yielded when the lookup for 99 finds an edge that is not flagged.
        // Otherwise iteration starts with the edge after it.
        if (it->mEdge != it->mEndEdge && it->mEdge.GetSampleNumber() == begin) {
            const EdgeIterator previous = reader.FindEdge(begin - 1);
            it->mStartEdgePending = previous != it->mEndEdge && !previous.IsFlagged();
        }
    }
    return object;
}

// Reports the reference to the data, so that a cycle through a subclass instance can be found, and
// the one to the heap type. Py_VISIT skips null, which covers a collection while the object is
// still being filled.
int IteratorTraverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(AsIterator(self)->mData);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Leaves None rather than null and stores it before dropping the old reference, since that release
// can run Python code which reaches this iterator again. Iteration still works afterwards, as
// mReader is untouched.
int IteratorClear(PyObject* self)
{
    IteratorObject* it = AsIterator(self);
    PyObject* old = it->mData;
    Py_INCREF(Py_None);
    it->mData = Py_None;
    Py_XDECREF(old);
    return 0;
}

void IteratorDealloc(PyObject* self)
{
    // Must come first: the releases below can trigger a collection, which must not traverse a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    IteratorObject* it = AsIterator(self);
    Py_CLEAR(it->mData);
    it->mReader.~shared_ptr();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// A new (VarnelTime of `sampleNumber`, level) pair.
PyObject* Element(const IteratorObject* it, int64_t sampleNumber)
{
    PyObject* time = TimeOf(sampleNumber, it->mConfig);
    if (time == nullptr) {
        return nullptr;
    }
    // The level comes from mEdge, not from sampleNumber, so the caller must have mEdge on the
    // transition being reported.
    PyObject* high = PyBool_FromLong(it->mEdge.Bit() == Varnel::Digital::BitState::High);
    PyObject* pair = PyTuple_Pack(2, time, high);
    Py_DECREF(time);
    Py_DECREF(high);
    return pair;
}

// Returning null without a pending error is how tp_iternext signals the end, so the early returns
// here end the loop instead of raising.
PyObject* IteratorNext(PyObject* self)
{
    IteratorObject* it = AsIterator(self);
    if (it->mReader == nullptr) {
        return nullptr;
    }
    if (it->mStartEdgePending) {
        it->mStartEdgePending = false;
        return Element(it, it->mInterval.mBegin);
    }
    // Steps first, then reads. An iterator already on the end edge is not advanced.
    if (it->mEdge == it->mEndEdge || !it->mEdge.Next()) {
        return nullptr;
    }
    const int64_t sample = it->mEdge.GetSampleNumber();
    // The end bound is inclusive for unflagged edges. With mEnd 200, an unflagged edge at 200 is
    // yielded, a flagged one at 200 ends the loop, and so does any edge at 201.
    if (sample > it->mInterval.mEnd ||
        (sample == it->mInterval.mEnd && it->mEdge.IsFlagged())) {
        return nullptr;
    }
    return Element(it, sample);
}

PyObject* IteratorSampleNumber(PyObject* self, void*)
{
    const IteratorObject* it = AsIterator(self);
    // Resolves the name as Python code would, module first and then builtins, so rebinding _clamp
    // in the module changes this property. Both lookups return borrowed references.
    PyObject* clamp = PyDict_GetItemString(PyModule_GetDict(gModule), "_clamp");
    if (clamp == nullptr) {
        clamp = PyDict_GetItemString(PyEval_GetBuiltins(), "_clamp");
    }
    if (clamp == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", "_clamp");
        return nullptr;
    }
    // The edge may stand outside the interval, for example at 205 after a loop over 100 to 200,
    // and clamping then reports 200. Without a reader the start of the interval is used.
    const int64_t sample = it->mReader != nullptr ? it->mEdge.GetSampleNumber()
                                                   : it->mInterval.mBegin;
    return PyObject_CallFunction(clamp, "LLL", static_cast<long long>(sample),
                                 static_cast<long long>(it->mInterval.mBegin),
                                 static_cast<long long>(it->mInterval.mEnd));
}

PyGetSetDef kIteratorProperties[] = {
    {"sample_number", IteratorSampleNumber, nullptr, "DigitalDataIterator.sample_number: int",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kIteratorMethods[] = {
    {"__reduce__", RefuseIteratorPickling, METH_NOARGS, nullptr},
    {"__reduce_ex__", RefuseIteratorPickling, METH_O, nullptr},
    {"__setstate__", RefuseIteratorPickling, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kIteratorSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(IteratorNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(IteratorDealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(IteratorTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(IteratorClear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(IteratorNext)},
    {Py_tp_getset, kIteratorProperties},
    {Py_tp_methods, kIteratorMethods},
    {0, nullptr},
};

// The garbage collection flag obliges the type to supply tp_traverse and the deallocator to
// untrack the object.
PyType_Spec kIteratorSpec = {"varnel.data.digital_data.DigitalDataIterator",
                             sizeof(IteratorObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                             kIteratorSlots};

// ---- _clamp ----

PyObject* Clamp(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* names[] = {"value", "min_value", "max_value", nullptr};
    PyObject* value = nullptr;
    PyObject* low = nullptr;
    PyObject* high = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:_clamp", const_cast<char**>(names), &value,
                                     &low, &high)) {
        return nullptr;
    }
    // Uses Python comparisons, so any mutually orderable objects work, and returns one of the
    // arguments itself with a new reference. The lower limit is tested first and therefore wins if
    // the limits are reversed.
    int below = PyObject_RichCompareBool(value, low, Py_LT);
    if (below < 0) {
        return nullptr;
    }
    if (below == 1) {
        Py_INCREF(low);
        return low;
    }
    int above = PyObject_RichCompareBool(value, high, Py_GT);
    if (above < 0) {
        return nullptr;
    }
    PyObject* result = above == 1 ? high : value;
    Py_INCREF(result);
    return result;
}

PyMethodDef kModuleMethods[] = {
    {"_clamp", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(Clamp)),
     METH_VARARGS | METH_KEYWORDS, "_clamp(value, min_value, max_value)"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Module initialisation ----

PyObject* ModuleCreate(PyObject* importInfo, PyModuleDef*)
{
    if (!Varnel::Python::Detail::CheckSingleInterpreter(gInterpreterId)) {
        return nullptr;
    }
    // A repeated import receives the existing module. ModuleExec then runs on it again and returns
    // at once, so the types are not created twice.
    if (gModule != nullptr) {
        Py_INCREF(gModule);
        return gModule;
    }
    PyObject* module = Varnel::Python::Detail::NewModuleNamedByImportInfo(importInfo);
    return module;
}


// PyModule_AddObjectRef takes its own reference, so the one from type creation stays with the
// global. On failure the Python error is left pending for ModuleExec.
bool AddType(PyObject* module, PyType_Spec* typeSlots, PyTypeObject*& type, const char* name)
{
    type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, typeSlots, nullptr));
    return type != nullptr &&
           PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

int ModuleExec(PyObject* module)
{
    if (gExecuted) {
        if (module == gModule) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'digital_data' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    // Stops at the first failing step. Both types must exist before gExecuted is set, since a
    // later run on the same module skips this setup.
    const bool ok = Varnel::Python::Detail::ImportTimingClasses(nullptr, nullptr) &&
                    AddType(module, &kDataSpec, gDataType, "DigitalData") &&
                    AddType(module, &kIteratorSpec, gIteratorType, "DigitalDataIterator") &&
                    PyModule_AddFunctions(module, kModuleMethods) == 0;
    if (!ok) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "init varnel.data.digital_data");
        }
        _PyTraceback_Add("init varnel.data.digital_data", kSourceFile, 0);
        return -1;
    }
    // Reached on success alone. After a failure gModule and gExecuted keep their initial values,
    // so a later import attempts the setup again.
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
    PyModuleDef_HEAD_INIT, "digital_data", nullptr, 0, nullptr, kModuleSlots,
    nullptr, nullptr, nullptr,
};

} // namespace

extern "C" PyObject* PyInit_digital_data()
{
    return PyModuleDef_Init(&kModuleDefinition);
}

// Entry for native code. Returns a new reference, or null with a Python error pending, and the
// caller must hold the GIL. The module has to be imported beforehand, because gDataType is created
// by ModuleExec.
extern "C" PyObject* Cython_MakeDigitalData(std::shared_ptr<Reader> reader,
                                            const G::SamplingConfiguration& config,
                                            G::SampleInterval interval)
{
    if (gDataType == nullptr) {
        PyErr_SetString(PyExc_ImportError, "varnel.data.digital_data is not imported");
        return nullptr;
    }
    PyObject* data = NewData(std::move(reader), config, interval);
    if (data == nullptr) {
        _PyTraceback_Add("varnel.data.digital_data.Cython_MakeDigitalData", kSourceFile, 0);
    }
    return data;
}
