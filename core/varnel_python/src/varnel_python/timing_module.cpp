/*
 * Implements the CPython extension module `timing`: Python types for a wall-clock time, a duration
 * and an interval, with times and durations held as 64-bit whole milliseconds plus a double
 * fraction. Numeric arguments are converted by TryFloat, summed as Pair values through Combine and
 * Normalize, and stored in the native structs. Import runs ModuleCreate and then ModuleExec, which
 * fill the file-level globals; object creation, type checks and the exported MakeGraphTime and
 * FromSampleNumber read them, so the module must be imported first. Failures follow the Python
 * convention of a set exception plus a null, false or -1 result.
 */
#include "varnel_python/timing_module.h"

#include "varnel_python/module_support.h"

#include <Python.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using Varnel::Graph::GraphInterval;
using Varnel::Graph::GraphTime;
using Varnel::Graph::GraphTimeDelta;

// Shared by the type spec and by argument errors, so messages show the same dotted name that
// Python sees on the type.
constexpr const char* kTimeName = "varnel.data.timing.VarnelTime";
constexpr const char* kDeltaName = "varnel.data.timing.VarnelTimeDelta";
constexpr const char* kPickleError =
    "self._inner cannot be converted to a Python object for pickling";

// PyObject_HEAD has to stay first, because the code casts freely between PyObject* and this
// struct. tp_alloc zero-fills the rest, so an object that was created but not initialised holds
// zero milliseconds.
struct TimeObject {
    PyObject_HEAD
    GraphTime mInner;
};

struct DeltaObject {
    PyObject_HEAD
    GraphTimeDelta mInner;
};

struct IntervalObject {
    PyObject_HEAD
    GraphInterval mInner;
    // Owned references to the Python objects for the two end points. None or null means not built
    // yet; IntervalEndPoint fills them on first read.
    PyObject* mBeginCache;
    PyObject* mEndCache;
};

// Process-wide module state, written only while the module initialises.
PyTypeObject* gTimeType = nullptr;
// Set by AddType, which leaves one owned reference here, so the type outlives removal of its
// module attribute.
PyTypeObject* gDeltaType = nullptr;
PyTypeObject* gIntervalType = nullptr;
PyObject* gModule = nullptr;
// Captured from the standard datetime module by ModuleExec, so AsDatetime keeps using these
// classes even if the module attributes of the same names are replaced later.
PyObject* gDatetimeClass = nullptr;
PyObject* gTimezoneClass = nullptr;
// Handed to CheckSingleInterpreter on each ModuleCreate call; -1 is the value before the first
// one.
int64_t gInterpreterId = -1;
// Becomes true as the last act of a successful ModuleExec, so an import that failed halfway does
// not count as done.
bool gExecuted = false;

// The millisecond pair, kept normalised: |frac| < 1, and frac takes the sign
// of whole when both are non-zero. Every step refuses values that would not
// survive a later float-to-integer conversion.
struct Pair {
    // The value is mWhole + mFrac milliseconds, so -1500.25 ms is {-1500, -0.25}.
    int64_t mWhole = 0;
    double mFrac = 0.0;
};

// Restores the Pair rules after arithmetic on the fraction: first moves whole milliseconds out of
// mFrac, then makes the signs agree. {5, 2.5} becomes {7, 0.5}, and {5, -0.25} becomes {4, 0.75}.
// Returns false with an exception set when the value is not finite or does not fit.
bool Normalize(Pair& pair)
{
    // Must come first: NaN fails both range comparisons below and would otherwise pass through as
    // a valid fraction.
    if (!std::isfinite(pair.mFrac)) {
        PyErr_SetString(PyExc_ValueError, "time value is not finite");
        return false;
    }
    if (pair.mFrac <= -1.0 || pair.mFrac >= 1.0) {
        double integral = 0.0;
        pair.mFrac = std::modf(pair.mFrac, &integral);
        // Converting an out-of-range double to int64_t is undefined behaviour, so the range is
        // tested before the cast. The upper bound is exclusive because 2^63 is one more than
        // int64_t can hold, while -2^63 still fits. The addition can overflow separately.
        if (!(integral >= -9.2233720368547758e18 && integral < 9.2233720368547758e18) ||
            __builtin_add_overflow(pair.mWhole, static_cast<int64_t>(integral), &pair.mWhole)) {
            PyErr_SetString(PyExc_OverflowError, "time value out of range");
            return false;
        }
    }
    // Signs differ, so one millisecond is moved between the parts: {-3, 0.25} becomes {-2, -0.75}.
    // The whole part moves towards zero in both branches, so this step cannot overflow.
    if (pair.mWhole != 0 && pair.mFrac != 0.0 && ((pair.mWhole < 0) != (pair.mFrac < 0.0))) {
        if (pair.mFrac < 0.0) {
            pair.mFrac += 1.0;
            pair.mWhole -= 1;
        } else {
            pair.mFrac -= 1.0;
            pair.mWhole += 1;
        }
    }
    return true;
}

// Adds or subtracts the parts separately, which keeps the whole milliseconds in exact integer
// arithmetic, then normalises. `result` may be the same object as `a` or `b`, since each field is
// read before it is overwritten; DeltaInit relies on this to accumulate. On failure `result` holds
// a partial value that callers must discard.
bool Combine(Pair& result, const Pair& a, const Pair& b, bool subtract)
{
    bool overflow = subtract ? __builtin_sub_overflow(a.mWhole, b.mWhole, &result.mWhole)
                             : __builtin_add_overflow(a.mWhole, b.mWhole, &result.mWhole);
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "time value out of range");
        return false;
    }
    result.mFrac = subtract ? a.mFrac - b.mFrac : a.mFrac + b.mFrac;
    return Normalize(result);
}

Pair FromTime(const GraphTime& time) { return {time.mUnixTimeMilliseconds, time.mFractionalMilliseconds}; }
Pair FromDelta(const GraphTimeDelta& delta) { return {delta.mMilliseconds, delta.mFractionalMilliseconds}; }

// Expects a pair that has already been through Normalize, since nothing is checked here.
void StoreTime(GraphTime& time, const Pair& pair)
{
    time.mUnixTimeMilliseconds = pair.mWhole;
    time.mFractionalMilliseconds = pair.mFrac;
}

// Truncates a float to a 64-bit integer with the runtime's own errors.
bool ToInt64(double value, int64_t& result)
{
    // Raises OverflowError for an infinity and ValueError for NaN. Values too large for 64 bits
    // still succeed here and fail in PyLong_AsLongLong.
    PyObject* integer = PyLong_FromDouble(value);
    if (integer == nullptr) {
        return false;
    }
    result = PyLong_AsLongLong(integer);
    Py_DECREF(integer);
    // -1 is both a legal value and the error marker, so the pending exception decides which one it
    // is.
    return !(result == -1 && PyErr_Occurred());
}

void SetArgumentTypeError(const char* name, const char* expected, PyObject* got)
{
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, Py_TYPE(got)->tp_name);
}

// Parses positional and keyword arguments against `names`, with the
// runtime's argument-error texts. The first `positional` names may be given
// by position; the first `required` must be given.
bool ParseArguments(const char* function, PyObject* args, PyObject* kwargs,
                    const char* const* names, Py_ssize_t count, Py_ssize_t positional,
                    Py_ssize_t required, PyObject** values)
{
    // `values` must have room for `count` entries. It receives borrowed references that stay valid
    // while args and kwargs do; names that were not given are left null.
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    // Picks the wording from the limits. A duration (positional 1, required 0) called with two
    // positional arguments reports "at most 1 positional argument (2 given)"; an interval (2 and
    // 2) called with one reports "exactly 2 positional arguments (1 given)". Keyword arguments are
    // not part of the given count.
    auto countError = [&] {
        const bool exact = positional == required;
        const char* quantifier = exact ? "exactly" : (given < required ? "at least" : "at most");
        const Py_ssize_t expected = given < required ? required : positional;
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     function, quantifier, expected, expected == 1 ? "" : "s", given);
        return false;
    };
    // Tested before the copy loop, so surplus positional arguments are reported rather than
    // assigned to keyword-only names.
    if (given > positional) {
        return countError();
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        values[i] = i < given ? PyTuple_GET_ITEM(args, i) : nullptr;
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
                return false;
            }
            Py_ssize_t index = 0;
            while (index < count && PyUnicode_CompareWithASCIIString(key, names[index]) != 0) {
                ++index;
            }
            if (index == count) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             function, key);
                return false;
            }
            // The slot was already filled by position, as in VarnelTime(dt, datetime=dt).
            if (values[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             function, key);
                return false;
            }
            values[index] = value;
        }
    }
    // Runs after the keywords are merged, so a required argument may arrive either way.
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (values[i] == nullptr) {
            return countError();
        }
    }
    return true;
}

// Calls the object's own __float__ instead of float(). Strings have no such method, so "1.5" is
// rejected with a TypeError although float("1.5") would work. Returns a new reference, or null
// with an exception set.
PyObject* TryFloat(PyObject* value)
{
    PyObject* method = PyObject_GetAttrString(value, "__float__");
    PyObject* result = method != nullptr ? PyObject_CallNoArgs(method) : nullptr;
    Py_XDECREF(method);
    // Also catches an AttributeError raised inside __float__ itself; other exceptions pass through
    // unchanged.
    if (result == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "a float or float-convertible type was expected");
    }
    return result;
}

bool TryFloatAsDouble(PyObject* value, double& result)
{
    PyObject* converted = TryFloat(value);
    if (converted == nullptr) {
        return false;
    }
    result = PyFloat_AsDouble(converted);
    Py_DECREF(converted);
    return !(result == -1.0 && PyErr_Occurred());
}

// Allocates directly, without running __init__, because the value is already computed. The result
// has the base type even when the operands were instances of a subclass.
PyObject* NewTime(const Pair& pair)
{
    auto* object = reinterpret_cast<TimeObject*>(gTimeType->tp_alloc(gTimeType, 0));
    if (object != nullptr) {
        StoreTime(object->mInner, pair);
    }
    return reinterpret_cast<PyObject*>(object);
}

PyObject* NewDelta(const Pair& pair)
{
    auto* object = reinterpret_cast<DeltaObject*>(gDeltaType->tp_alloc(gDeltaType, 0));
    if (object != nullptr) {
        object->mInner = {pair.mWhole, pair.mFrac};
    }
    return reinterpret_cast<PyObject*>(object);
}

// Copies the object's value into caller-provided storage and returns that storage, so the call can
// sit inside a Combine argument list. The cast is not checked: `isTime` must match the object's
// real type.
Pair& AsPair(PyObject* object, Pair& storage, bool isTime)
{
    storage = isTime ? FromTime(reinterpret_cast<TimeObject*>(object)->mInner)
                     : FromDelta(reinterpret_cast<DeltaObject*>(object)->mInner);
    return storage;
}

// ---- VarnelTimeDelta ----

int DeltaInit(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* const kNames[] = {"second", "millisecond", "microsecond", "nanosecond",
                                         "picosecond"};
    // Only "second" may be positional, and nothing is required, so VarnelTimeDelta() is a zero
    // duration.
    PyObject* values[5];
    if (!ParseArguments("__init__", args, kwargs, kNames, 5, 1, 0, values)) {
        return -1;
    }
    double parts[5] = {0, 0, 0, 0, 0};
    // Millisecond first, then second, then the sub-millisecond parts.
    const int order[] = {1, 0, 2, 3, 4};
    // The order decides which argument's error is raised when several are bad, and in which order
    // their __float__ methods run.
    for (int index : order) {
        if (values[index] != nullptr && !TryFloatAsDouble(values[index], parts[index])) {
            return -1;
        }
    }
    // Whole and fractional seconds are scaled apart, so the integer part can be converted to
    // int64_t on its own. For second=1.5 this gives 1000 and 500.0, which Normalize turns into
    // {1500, 0}.
    double secondWhole = 0.0;
    const double secondFrac = std::modf(parts[0], &secondWhole);
    double milliWhole = 0.0;
    const double milliFrac = std::modf(parts[1], &milliWhole);
    int64_t seconds = 0;
    int64_t millis = 0;
    // An infinite or NaN second or millisecond is rejected here, because modf passes it on in the
    // whole part.
    if (!ToInt64(secondWhole * 1000.0, seconds) || !ToInt64(milliWhole, millis)) {
        return -1;
    }
    Pair result{seconds, secondFrac * 1000.0};
    // Smaller units enter as millisecond fractions, and Combine carries whatever reaches a full
    // millisecond: microsecond=1500 is 1.5 ms, adding 1 to the whole part and 0.5 to the fraction.
    // The first failing step ends the chain with its exception set.
    if (!Normalize(result) || !Combine(result, result, Pair{millis, milliFrac}, false) ||
        !Combine(result, result, Pair{0, parts[2] / 1000.0}, false) ||
        !Combine(result, result, Pair{0, parts[3] / 1000000.0}, false) ||
        !Combine(result, result, Pair{0, parts[4] / 1000000000.0}, false)) {
        return -1;
    }
    // Written only after every step succeeded, so a failed __init__ on an existing object leaves
    // its old value in place.
    reinterpret_cast<DeltaObject*>(self)->mInner = {result.mWhole, result.mFrac};
    return 0;
}

// Python also calls this slot when the duration is the right operand, hence the check on the left.
// NotImplemented lets Python try elsewhere, while a wrong right operand raises at once. As a
// result time + delta works through TimeAdd, but delta + time is a TypeError.
PyObject* DeltaAddSub(PyObject* left, PyObject* right, bool subtract)
{
    if (!PyObject_TypeCheck(left, gDeltaType)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    if (!PyObject_TypeCheck(right, gDeltaType)) {
        SetArgumentTypeError("other", kDeltaName, right);
        return nullptr;
    }
    Pair a;
    Pair b;
    Pair result;
    if (!Combine(result, AsPair(left, a, false), AsPair(right, b, false), subtract)) {
        return nullptr;
    }
    return NewDelta(result);
}

PyObject* DeltaAdd(PyObject* left, PyObject* right) { return DeltaAddSub(left, right, false); }
PyObject* DeltaSubtract(PyObject* left, PyObject* right) { return DeltaAddSub(left, right, true); }

// Handles delta * number and delta / number. With the number on the left, the type check returns
// NotImplemented, so 2 * delta ends in Python's own TypeError.
PyObject* DeltaScale(PyObject* left, PyObject* right, bool divide)
{
    if (!PyObject_TypeCheck(left, gDeltaType)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    PyObject* converted = TryFloat(right);
    if (converted == nullptr) {
        // An operand that cannot become a float may still support the operation itself, so Python
        // gets the chance to try its reflected method. Other exceptions are real failures and
        // propagate.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        return nullptr;
    }
    const double factor = PyFloat_AsDouble(converted);
    Py_DECREF(converted);
    if (factor == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    if (!std::isfinite(factor)) {
        PyErr_SetString(PyExc_ValueError, "duration scalar is not finite");
        return nullptr;
    }
    if (divide && factor == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        return nullptr;
    }
    const auto& inner = reinterpret_cast<DeltaObject*>(left)->mInner;
    // Both parts are scaled separately, and the fraction left over from the whole part is added
    // back. {5, 0.5} / 2 gives 2.5 and 0.25, so the result is {2, 0.75}, that is 2.75 ms.
    const double scaled =
        divide ? static_cast<double>(inner.mMilliseconds) / factor
               : static_cast<double>(inner.mMilliseconds) * factor;
    double integral = 0.0;
    const double fraction = std::modf(scaled, &integral);
    int64_t whole = 0;
    // A finite factor can still push the product beyond 64 bits, or even to infinity; both surface
    // here as OverflowError.
    if (!ToInt64(integral, whole)) {
        return nullptr;
    }
    const double fracPart =
        divide ? inner.mFractionalMilliseconds / factor : inner.mFractionalMilliseconds * factor;
    Pair result{whole, fracPart + fraction};
    if (!Normalize(result)) {
        return nullptr;
    }
    return NewDelta(result);
}

PyObject* DeltaMultiply(PyObject* left, PyObject* right) { return DeltaScale(left, right, false); }
PyObject* DeltaDivide(PyObject* left, PyObject* right) { return DeltaScale(left, right, true); }

// Supports float(delta) and yields seconds: {1500, 0.25} becomes 1.50025.
PyObject* DeltaFloat(PyObject* self)
{
    const auto& inner = reinterpret_cast<DeltaObject*>(self)->mInner;
    return PyFloat_FromDouble(
        (inner.mFractionalMilliseconds + static_cast<double>(inner.mMilliseconds)) / 1000.0);
}

// Orders two values by their difference, treating anything within 1e-15 as equal. `strictEquals`
// matters only when the difference is exactly at that bound: <= and >= then exclude it instead of
// including it.
PyObject* CompareResult(double diff, int op, bool strictEquals)
{
    bool result = false;
    switch (op) {
    case Py_LT: result = diff < -1e-15; break;
    case Py_LE: result = strictEquals ? diff < 1e-15 : diff <= 1e-15; break;
    case Py_EQ: result = std::fabs(diff) <= 1e-15; break;
    // Written as the negation of the equality test, so the two stay opposites even for NaN.
    case Py_NE: result = !(std::fabs(diff) <= 1e-15); break;
    case Py_GT: result = diff > 1e-15; break;
    case Py_GE: result = strictEquals ? diff > -1e-15 : diff >= -1e-15; break;
    default: Py_RETURN_NOTIMPLEMENTED;
    }
    return PyBool_FromLong(result);
}

// Equality with a foreign type is an ordinary "not equal", so such comparisons do not raise.
// Ordering has no meaning there and gives a TypeError.
PyObject* CompareOtherClass(PyObject* other, int op, const char* expected)
{
    if (op == Py_EQ) {
        Py_RETURN_FALSE;
    }
    if (op == Py_NE) {
        Py_RETURN_TRUE;
    }
    SetArgumentTypeError("other", expected, other);
    return nullptr;
}

PyObject* DeltaCompare(PyObject* self, PyObject* other, int op)
{
    if (!PyObject_TypeCheck(self, gDeltaType)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    if (!PyObject_TypeCheck(other, gDeltaType)) {
        return CompareOtherClass(other, op, kDeltaName);
    }
    const auto& a = reinterpret_cast<DeltaObject*>(self)->mInner;
    const auto& b = reinterpret_cast<DeltaObject*>(other)->mInner;
    // The difference is formed as a normalised pair; a difference beyond
    // 64 bits is still ordered correctly by its sign.
    Pair diff{0, a.mFractionalMilliseconds - b.mFractionalMilliseconds};
    // In seconds, the unit CompareResult is given for durations. {1000, 0.25} against {999, 0.75}
    // has the raw difference {1, -0.5}, normalised to {0, 0.5}, which is 0.0005 s.
    double seconds = 0.0;
    if (__builtin_sub_overflow(a.mMilliseconds, b.mMilliseconds, &diff.mWhole)) {
        // When the integer subtraction overflows, the gap is so large that doubles give the right
        // sign and the fractions cannot matter.
        seconds = (static_cast<double>(a.mMilliseconds) - static_cast<double>(b.mMilliseconds)) / 1000.0;
    } else {
        if (!Normalize(diff)) {
            return nullptr;
        }
        seconds = (static_cast<double>(diff.mWhole) + diff.mFrac) / 1000.0;
    }
    return CompareResult(seconds, op, true);
}

// Splits milliseconds into seconds and a remainder from 0 to 999, rounding down rather than
// towards zero as C++ does: -1500 gives -2 and 500. Returns a new reference to the quotient;
// `modulo` is set even if creating that object fails.
PyObject* FloorDivMod(int64_t value, int64_t& modulo)
{
    int64_t quotient = value / 1000;
    modulo = value % 1000;
    if (modulo < 0) {
        modulo += 1000;
        quotient -= 1;
    }
    return PyLong_FromLongLong(quotient);
}

// Writes the value as constructor arguments that add up to it. {-1500, -0.25} prints second=-2,
// millisecond=499.75, and -2000 + 499.75 is -1500.25.
PyObject* DeltaRepr(PyObject* self)
{
    const auto& inner = reinterpret_cast<DeltaObject*>(self)->mInner;
    int64_t modulo = 0;
    PyObject* seconds = FloorDivMod(inner.mMilliseconds, modulo);
    PyObject* millis = PyFloat_FromDouble(static_cast<double>(modulo) + inner.mFractionalMilliseconds);
    PyObject* result = nullptr;
    if (seconds != nullptr && millis != nullptr) {
        result = PyUnicode_FromFormat("VarnelTimeDelta(second=%S, millisecond=%R)", seconds, millis);
    }
    Py_XDECREF(seconds);
    Py_XDECREF(millis);
    return result;
}

// One handler serves the no-argument and one-argument entries, since it ignores what it receives.
// Overriding __reduce_ex__ also makes copy.copy() fail, because that falls back on the pickling
// protocol.
PyObject* RefusePickling(PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_TypeError, kPickleError);
    return nullptr;
}

PyMethodDef kPicklingMethods[] = {
    {"__reduce__", RefusePickling, METH_NOARGS, nullptr},
    {"__reduce_ex__", RefusePickling, METH_O, nullptr},
    {"__setstate__", RefusePickling, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- VarnelTime ----

PyObject* AsDatetime(PyObject* self, PyObject* = nullptr)
{
    // The default for the second parameter lets TimeStr and TimeRepr call this as a plain
    // function. The value passes through a double of seconds and a datetime, which resolves
    // microseconds at best, so finer digits must be taken from mInner.
    const auto& inner = reinterpret_cast<TimeObject*>(self)->mInner;
    PyObject* utc = PyObject_GetAttrString(gTimezoneClass, "utc");
    if (utc == nullptr) {
        return nullptr;
    }
    PyObject* seconds = PyFloat_FromDouble(
        (static_cast<double>(inner.mUnixTimeMilliseconds) + inner.mFractionalMilliseconds) / 1000.0);
    PyObject* fromTimestamp = PyObject_GetAttrString(gDatetimeClass, "fromtimestamp");
    PyObject* result = nullptr;
    if (seconds != nullptr && fromTimestamp != nullptr) {
        PyObject* args = PyTuple_Pack(1, seconds);
        PyObject* kwargs = Py_BuildValue("{s:O}", "tz", utc);
        if (args != nullptr && kwargs != nullptr) {
            // Equivalent to datetime.fromtimestamp(seconds, tz=timezone.utc), giving an aware
            // datetime. Times outside the range datetime supports raise from this call.
            result = PyObject_Call(fromTimestamp, args, kwargs);
        }
        Py_XDECREF(args);
        Py_XDECREF(kwargs);
    }
    Py_XDECREF(fromTimestamp);
    Py_XDECREF(seconds);
    Py_DECREF(utc);
    return result;
}

// Builds the value from the datetime's whole second plus a VarnelTimeDelta holding everything
// smaller. The datetime's microseconds are taken as an integer and added to the microsecond
// argument, so they do not pass through the floating-point timestamp. With 250000 in the datetime
// and microsecond=500, the sum 250500 becomes 250.5 ms.
int TimeInit(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* const kNames[] = {"datetime", "millisecond", "microsecond", "nanosecond",
                                         "picosecond"};
    PyObject* values[5];
    if (!ParseArguments("__init__", args, kwargs, kNames, 5, 1, 1, values)) {
        return -1;
    }
    // Stands in for omitted units. The array entries are borrowed, so this single reference is
    // released only after the last use.
    PyObject* zero = PyLong_FromLong(0);
    for (int i = 1; i < 5; ++i) {
        if (values[i] == nullptr) {
            values[i] = zero;
        }
    }
    int status = -1;
    PyObject* replace = PyObject_GetAttrString(values[0], "replace");
    PyObject* noArgs = PyTuple_New(0);
    PyObject* replaceKwargs = Py_BuildValue("{s:i}", "microsecond", 0);
    PyObject* replaced = nullptr;
    PyObject* timestamp = nullptr;
    PyObject* ownMicro = nullptr;
    PyObject* microSum = nullptr;
    PyObject* deltaKwargs = nullptr;
    PyObject* delta = nullptr;
    // Runs once; a break from any step reaches the shared cleanup with status still -1 and the
    // exception set.
    do {
        if (replace == nullptr || noArgs == nullptr || replaceKwargs == nullptr) break;
        replaced = PyObject_Call(replace, noArgs, replaceKwargs);
        if (replaced == nullptr) break;
        // For a standard datetime without a timezone, timestamp() interprets the fields as local
        // time.
        timestamp = PyObject_CallMethod(replaced, "timestamp", nullptr);
        if (timestamp == nullptr) break;
        const double stamp = PyFloat_AsDouble(timestamp);
        if (stamp == -1.0 && PyErr_Occurred()) break;
        double integral = 0.0;
        const double fraction = std::modf(stamp * 1000.0, &integral);
        int64_t whole = 0;
        if (!ToInt64(integral, whole)) break;
        ownMicro = PyObject_GetAttrString(values[0], "microsecond");
        if (ownMicro == nullptr) break;
        // Added as Python objects, so the microsecond argument must support addition with the
        // datetime's integer; conversion to a float happens later in DeltaInit.
        microSum = PyNumber_Add(values[2], ownMicro);
        if (microSum == nullptr) break;
        deltaKwargs = Py_BuildValue("{s:O,s:O,s:O,s:O}", "millisecond", values[1], "microsecond",
                                    microSum, "nanosecond", values[3], "picosecond", values[4]);
        if (deltaKwargs == nullptr) break;
        // Going through the duration constructor reuses its conversions, carries and error
        // messages for the unit arguments.
        delta = PyObject_Call(reinterpret_cast<PyObject*>(gDeltaType), noArgs, deltaKwargs);
        if (delta == nullptr) break;
        Pair base{whole, fraction};
        Pair offset;
        Pair result;
        if (!Normalize(base) || !Combine(result, base, AsPair(delta, offset, false), false)) break;
        StoreTime(reinterpret_cast<TimeObject*>(self)->mInner, result);
        status = 0;
    } while (false);
    Py_XDECREF(delta);
    Py_XDECREF(deltaKwargs);
    Py_XDECREF(microSum);
    Py_XDECREF(ownMicro);
    Py_XDECREF(timestamp);
    Py_XDECREF(replaced);
    Py_XDECREF(replaceKwargs);
    Py_XDECREF(noArgs);
    Py_XDECREF(replace);
    Py_DECREF(zero);
    return status;
}

// Accepts a duration on the right and nothing else; adding two times is a TypeError.
PyObject* TimeAdd(PyObject* left, PyObject* right)
{
    if (!PyObject_TypeCheck(left, gTimeType)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    if (!PyObject_TypeCheck(right, gDeltaType)) {
        SetArgumentTypeError("other", kDeltaName, right);
        return nullptr;
    }
    Pair a;
    Pair b;
    Pair result;
    if (!Combine(result, AsPair(left, a, true), AsPair(right, b, false), false)) {
        return nullptr;
    }
    return NewTime(result);
}

// The right operand's type decides the result: time - time is a duration, time - duration is an
// earlier or later time. `isTime` therefore selects both how the operand is read and what is
// created.
PyObject* TimeSubtract(PyObject* left, PyObject* right)
{
    if (!PyObject_TypeCheck(left, gTimeType)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    const bool isTime = PyObject_TypeCheck(right, gTimeType);
    if (!isTime && !PyObject_TypeCheck(right, gDeltaType)) {
        PyErr_SetString(PyExc_TypeError,
                        "expected either VarnelTime or VarnelTimeDelta in subtraction operation");
        return nullptr;
    }
    Pair a;
    Pair b;
    Pair result;
    if (!Combine(result, AsPair(left, a, true), AsPair(right, b, isTime), true)) {
        return nullptr;
    }
    return isTime ? NewDelta(result) : NewTime(result);
}

PyObject* TimeCompare(PyObject* self, PyObject* other, int op)
{
    if (!PyObject_TypeCheck(self, gTimeType)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    if (!PyObject_TypeCheck(other, gTimeType)) {
        return CompareOtherClass(other, op, kTimeName);
    }
    const auto& a = reinterpret_cast<TimeObject*>(self)->mInner;
    const auto& b = reinterpret_cast<TimeObject*>(other)->mInner;
    // Uses the native subtraction operator for the difference and the inclusive form of the
    // tolerance bounds.
    return CompareResult(a - b, op, false);
}

// Joins three parts: the datetime down to the second, three millisecond digits, and nine digits of
// the fraction. With 1500 ms and fraction 0.25 the text is 1970-01-01T00:00:01.500250000000Z.
PyObject* TimeStr(PyObject* self)
{
    const auto& inner = reinterpret_cast<TimeObject*>(self)->mInner;
    PyObject* datetime = AsDatetime(self);
    if (datetime == nullptr) {
        return nullptr;
    }
    PyObject* result = nullptr;
    PyObject* frac = PyFloat_FromDouble(inner.mFractionalMilliseconds);
    PyObject* format = PyUnicode_FromString("0.9f");
    PyObject* fracText = (frac && format) ? PyObject_Format(frac, format) : nullptr;
    PyObject* noArgs = PyTuple_New(0);
    // Clearing the microseconds and the timezone makes isoformat() stop after the seconds with no
    // offset, leaving room for the digits and the Z appended below.
    PyObject* kwargs = Py_BuildValue("{s:i,s:O}", "microsecond", 0, "tzinfo", Py_None);
    PyObject* replace = PyObject_GetAttrString(datetime, "replace");
    PyObject* replaced = (replace && noArgs && kwargs) ? PyObject_Call(replace, noArgs, kwargs) : nullptr;
    PyObject* iso = replaced ? PyObject_CallMethod(replaced, "isoformat", nullptr) : nullptr;
    if (fracText != nullptr && iso != nullptr) {
        const Py_ssize_t length = PyUnicode_GetLength(fracText);
        // Drops the leading "0." of text such as "0.250000000", leaving just the decimals.
        PyObject* digits = length > 2 ? PyUnicode_Substring(fracText, 2, length)
                                      : PyUnicode_FromString("");
        int64_t modulo = 0;
        PyObject* quotient = FloorDivMod(inner.mUnixTimeMilliseconds, modulo);
        // Only the remainder is needed here, as the datetime already supplies the seconds.
        Py_XDECREF(quotient);
        if (digits != nullptr) {
            result = PyUnicode_FromFormat("%U.%03d%UZ", iso, static_cast<int>(modulo), digits);
        }
        Py_XDECREF(digits);
    }
    Py_XDECREF(iso);
    Py_XDECREF(replaced);
    Py_XDECREF(replace);
    Py_XDECREF(kwargs);
    Py_XDECREF(noArgs);
    Py_XDECREF(fracText);
    Py_XDECREF(format);
    Py_XDECREF(frac);
    Py_DECREF(datetime);
    return result;
}

// Prints the datetime at whole-second precision and everything below it as one millisecond number,
// so 1500 ms plus 0.25 shows millisecond=500.25. The timezone stays in the datetime, unlike in
// TimeStr.
PyObject* TimeRepr(PyObject* self)
{
    const auto& inner = reinterpret_cast<TimeObject*>(self)->mInner;
    PyObject* datetime = AsDatetime(self);
    if (datetime == nullptr) {
        return nullptr;
    }
    PyObject* result = nullptr;
    PyObject* noArgs = PyTuple_New(0);
    PyObject* kwargs = Py_BuildValue("{s:i}", "microsecond", 0);
    PyObject* replace = PyObject_GetAttrString(datetime, "replace");
    PyObject* replaced = (replace && noArgs && kwargs) ? PyObject_Call(replace, noArgs, kwargs) : nullptr;
    int64_t modulo = 0;
    PyObject* quotient = FloorDivMod(inner.mUnixTimeMilliseconds, modulo);
    Py_XDECREF(quotient);
    PyObject* millis = PyFloat_FromDouble(static_cast<double>(modulo) + inner.mFractionalMilliseconds);
    if (replaced != nullptr && millis != nullptr) {
        result = PyUnicode_FromFormat("VarnelTime(%R, millisecond=%R)", replaced, millis);
    }
    Py_XDECREF(millis);
    Py_XDECREF(replaced);
    Py_XDECREF(replace);
    Py_XDECREF(kwargs);
    Py_XDECREF(noArgs);
    Py_DECREF(datetime);
    return result;
}

PyMethodDef kTimeMethods[] = {
    {"as_datetime", AsDatetime, METH_NOARGS,
     "as_datetime(self: VarnelTime) -> datetime\n\n"
     "Returns a datetime as close as possible to the given value."},
    {"__reduce__", RefusePickling, METH_NOARGS, nullptr},
    {"__reduce_ex__", RefusePickling, METH_O, nullptr},
    {"__setstate__", RefusePickling, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- VarnelTimeInterval ----

int IntervalInit(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* const kNames[] = {"begin", "end"};
    PyObject* values[2];
    // Both end points are required and may be given by position or by name.
    if (!ParseArguments("__init__", args, kwargs, kNames, 2, 2, 2, values)) {
        return -1;
    }
    for (int i = 0; i < 2; ++i) {
        if (!PyObject_TypeCheck(values[i], gTimeType)) {
            SetArgumentTypeError(kNames[i], kTimeName, values[i]);
            return -1;
        }
    }
    auto* interval = reinterpret_cast<IntervalObject*>(self);
    // The native values are copied, so the interval does not keep the caller's two time objects
    // alive.
    interval->mInner.mBegin = reinterpret_cast<TimeObject*>(values[0])->mInner;
    interval->mInner.mEnd = reinterpret_cast<TimeObject*>(values[1])->mInner;
    Py_INCREF(Py_None);
    // Calling __init__ again must drop end-point objects cached from the earlier values.
    // Py_XSETREF takes over a reference to the new value, hence the increment of None before it.
    Py_XSETREF(interval->mBeginCache, Py_None);
    Py_INCREF(Py_None);
    Py_XSETREF(interval->mEndCache, Py_None);
    return 0;
}

// Makes the caches valid before __init__ runs, so an interval made through __new__ alone can
// already be read, traversed and freed.
PyObject* IntervalNew(PyTypeObject* type, PyObject*, PyObject*)
{
    auto* interval = reinterpret_cast<IntervalObject*>(type->tp_alloc(type, 0));
    if (interval != nullptr) {
        Py_INCREF(Py_None);
        interval->mBeginCache = Py_None;
        Py_INCREF(Py_None);
        interval->mEndCache = Py_None;
    }
    return reinterpret_cast<PyObject*>(interval);
}

// Builds the Python object on first access and then returns the same one, so interval.begin is
// interval.begin holds. If creation fails the cache stays empty, and the next access tries again.
PyObject* IntervalEndPoint(PyObject* self, bool begin)
{
    auto* interval = reinterpret_cast<IntervalObject*>(self);
    // A reference to the field, so the assignment below updates the interval itself.
    PyObject*& cache = begin ? interval->mBeginCache : interval->mEndCache;
    if (cache == nullptr || cache == Py_None) {
        PyObject* made = Varnel::Python::MakeGraphTime(begin ? interval->mInner.mBegin
                                                             : interval->mInner.mEnd);
        if (made == nullptr) {
            return nullptr;
        }
        Py_XSETREF(cache, made);
    }
    // The cache keeps its own reference; this one belongs to the caller.
    Py_INCREF(cache);
    return cache;
}

PyObject* IntervalBegin(PyObject* self, void*) { return IntervalEndPoint(self, true); }
PyObject* IntervalEnd(PyObject* self, void*) { return IntervalEndPoint(self, false); }

// Reports to the garbage collector each object the interval owns. The type is included because
// instances of a heap type hold a reference to it.
int IntervalTraverse(PyObject* self, visitproc visit, void* arg)
{
    auto* interval = reinterpret_cast<IntervalObject*>(self);
    Py_VISIT(interval->mBeginCache);
    Py_VISIT(interval->mEndCache);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Breaks reference cycles by dropping the cached objects. Resetting to None rather than null
// leaves the interval usable, since a later read rebuilds the end point from mInner.
int IntervalClear(PyObject* self)
{
    auto* interval = reinterpret_cast<IntervalObject*>(self);
    Py_INCREF(Py_None);
    Py_XSETREF(interval->mBeginCache, Py_None);
    Py_INCREF(Py_None);
    Py_XSETREF(interval->mEndCache, Py_None);
    return 0;
}

void IntervalDealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes first, so a collection triggered while the fields are released cannot visit
    // a half-destroyed object.
    PyObject_GC_UnTrack(self);
    auto* interval = reinterpret_cast<IntervalObject*>(self);
    Py_CLEAR(interval->mBeginCache);
    Py_CLEAR(interval->mEndCache);
    type->tp_free(self);
    // Drops the reference the instance held on its heap type. It must follow tp_free, which is
    // reached through the type, and it needs the pointer saved above because `self` is gone by
    // then.
    Py_DECREF(type);
}

// The null setters make both properties read-only, so cached end points can go out of date only
// through __init__, which clears them.
PyGetSetDef kIntervalProperties[] = {
    {"begin", IntervalBegin, nullptr, nullptr, nullptr},
    {"end", IntervalEnd, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* ModuleTryFloat(PyObject*, PyObject* value) { return TryFloat(value); }

PyMethodDef kModuleMethods[] = {
    {"_try_float", ModuleTryFloat, METH_O,
     "_try_float(value) -> float\n\n"
     "Like the built-in float conversion, but strings are not accepted."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Type specifications ----

PyType_Slot kTimeSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "VarnelTime(datetime, *, millisecond=0, microsecond=0, nanosecond=0, "
                    "picosecond=0)\n\nA high-precision wall clock time.\n\n"
                    "Subtract two times to get a duration. Durations can be added to and "
                    "subtracted from each other and converted to floating-point seconds, and "
                    "added to or subtracted from times to give an offset time.")},
    {Py_tp_init, reinterpret_cast<void*>(TimeInit)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_nb_add, reinterpret_cast<void*>(TimeAdd)},
    {Py_nb_subtract, reinterpret_cast<void*>(TimeSubtract)},
    {Py_tp_richcompare, reinterpret_cast<void*>(TimeCompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_str, reinterpret_cast<void*>(TimeStr)},
    {Py_tp_repr, reinterpret_cast<void*>(TimeRepr)},
    {Py_tp_methods, kTimeMethods},
    {0, nullptr},
};

// Hashing is disabled here as it is for times: equality allows a tolerance, and no useful hash
// could give equal results for values that merely lie close together.
PyType_Slot kDeltaSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "VarnelTimeDelta(second=0, *, millisecond=0, microsecond=0, nanosecond=0, "
                    "picosecond=0)\n\nA high-precision duration.")},
    {Py_tp_init, reinterpret_cast<void*>(DeltaInit)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_nb_add, reinterpret_cast<void*>(DeltaAdd)},
    {Py_nb_subtract, reinterpret_cast<void*>(DeltaSubtract)},
    {Py_nb_multiply, reinterpret_cast<void*>(DeltaMultiply)},
    {Py_nb_true_divide, reinterpret_cast<void*>(DeltaDivide)},
    {Py_nb_float, reinterpret_cast<void*>(DeltaFloat)},
    {Py_tp_richcompare, reinterpret_cast<void*>(DeltaCompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_repr, reinterpret_cast<void*>(DeltaRepr)},
    {Py_tp_methods, kPicklingMethods},
    {0, nullptr},
};

// There is no comparison slot, so intervals compare by identity and keep the default hash, unlike
// times and durations.
PyType_Slot kIntervalSlots[] = {
    {Py_tp_doc, const_cast<char*>("VarnelTimeInterval(begin, end)\n\n"
                                  "Represents a time interval between 2 points.")},
    {Py_tp_init, reinterpret_cast<void*>(IntervalInit)},
    {Py_tp_new, reinterpret_cast<void*>(IntervalNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(IntervalDealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(IntervalTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(IntervalClear)},
    {Py_tp_getset, kIntervalProperties},
    {Py_tp_methods, kPicklingMethods},
    {0, nullptr},
};

// Subclassing is allowed, and MakeGraphTime depends on that when the module's GraphTime attribute
// has been replaced by a derived class.
PyType_Spec kTimeSpec = {kTimeName, sizeof(TimeObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kTimeSlots};
PyType_Spec kDeltaSpec = {kDeltaName, sizeof(DeltaObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kDeltaSlots};
// Needs garbage collection support because its fields refer to other Python objects.
// Py_TPFLAGS_HAVE_GC requires the traverse slot and matches the untracking in IntervalDealloc.
PyType_Spec kIntervalSpec = {"varnel.data.timing.VarnelTimeInterval", sizeof(IntervalObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                             kIntervalSlots};

// ---- Module initialisation ----

PyObject* ModuleCreate(PyObject* importInfo, PyModuleDef*)
{
    if (!Varnel::Python::Detail::CheckSingleInterpreter(gInterpreterId)) {
        return nullptr;
    }
    // A repeated import gets the same module object, so the globals and the types they name stay
    // unique in the process.
    if (gModule != nullptr) {
        Py_INCREF(gModule);
        return gModule;
    }
    gModule = Varnel::Python::Detail::NewModuleNamedByImportInfo(importInfo);
    // One reference stays in gModule and one goes to the import system. After a failure both are
    // null, and a later import tries again.
    Py_XINCREF(gModule);
    return gModule;
}

// Creates the type and publishes the same object under both names, so GraphTime is VarnelTime is
// true in Python. PyModule_AddObjectRef takes its own references and leaves the original one in
// the global.
bool AddType(PyObject* module, PyType_Spec* typeSlots, PyTypeObject*& type, const char* name,
             const char* alias)
{
    type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, typeSlots, nullptr));
    return type != nullptr &&
           PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0 &&
           PyModule_AddObjectRef(module, alias, reinterpret_cast<PyObject*>(type)) == 0;
}

// Runs after ModuleCreate. Executing the same module again does nothing, while a different module
// object is refused because the globals can describe just one.
int ModuleExec(PyObject* module)
{
    if (gExecuted) {
        if (module == gModule) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'timing' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    PyObject* datetimeModule = nullptr;
    PyObject* testDict = nullptr;
    bool ok = AddType(module, &kTimeSpec, gTimeType, "VarnelTime", "GraphTime") &&
              AddType(module, &kDeltaSpec, gDeltaType, "VarnelTimeDelta", "GraphTimeDelta") &&
              AddType(module, &kIntervalSpec, gIntervalType, "VarnelTimeInterval",
                      "GraphTimeInterval");
    if (ok) {
        datetimeModule = PyImport_ImportModule("datetime");
        ok = datetimeModule != nullptr;
    }
    if (ok) {
        // The module attributes `datetime` and `timezone` are the classes, not the datetime
        // module.
        gDatetimeClass = PyObject_GetAttrString(datetimeModule, "datetime");
        gTimezoneClass = PyObject_GetAttrString(datetimeModule, "timezone");
        ok = gDatetimeClass != nullptr && gTimezoneClass != nullptr &&
             PyModule_AddObjectRef(module, "datetime", gDatetimeClass) == 0 &&
             PyModule_AddObjectRef(module, "timezone", gTimezoneClass) == 0;
    }
    if (ok) {
        PyObject* math = PyImport_ImportModule("math");
        // PyModule_AddObject takes over the reference only on success, so the failure path has to
        // release it. The same holds for the dictionary below.
        ok = math != nullptr && PyModule_AddObject(module, "math", math) == 0;
        if (!ok) {
            Py_XDECREF(math);
        }
    }
    if (ok) {
        testDict = PyDict_New();
        ok = testDict != nullptr && PyModule_AddObject(module, "__test__", testDict) == 0;
        if (!ok) {
            Py_XDECREF(testDict);
        }
    }
    Py_XDECREF(datetimeModule);
    if (!ok) {
        return -1;
    }
    gExecuted = true;
    return 0;
}

// These slots select multi-phase initialisation: the import system calls the create function first
// and then passes the module to the exec function.
PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(ModuleCreate)},
    {Py_mod_exec, reinterpret_cast<void*>(ModuleExec)},
    {0, nullptr},
};

PyModuleDef kModuleDefinition = {
    PyModuleDef_HEAD_INIT, "timing", nullptr, 0, kModuleMethods, kModuleSlots,
    nullptr, nullptr, nullptr,
};

} // namespace

extern "C" PyObject* PyInit_timing()
{
    // Returns the definition rather than a finished module; the work happens later, when the
    // import system runs the slots.
    return PyModuleDef_Init(&kModuleDefinition);
}

namespace Varnel::Python {

// Looks the class up in the module on each call, so a subclass stored there as GraphTime is what
// C++ code and interval end points hand out. Construction skips __new__ and __init__ and writes
// the native value directly.
PyObject* MakeGraphTime(const Graph::GraphTime& time)
{
    PyObject* cls = PyObject_GetAttrString(gModule, "GraphTime");
    if (cls == nullptr) {
        return nullptr;
    }
    // The subclass check guarantees that the object begins with the TimeObject layout, which the
    // write to mInner below needs.
    if (!PyType_Check(cls) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), gTimeType)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s",
                     PyType_Check(cls) ? reinterpret_cast<PyTypeObject*>(cls)->tp_name
                                       : Py_TYPE(cls)->tp_name,
                     gTimeType->tp_name);
        Py_DECREF(cls);
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* object = type->tp_alloc(type, 0);
    // Safe to release before the write below: a successfully allocated instance holds its own
    // reference to the type.
    Py_DECREF(cls);
    if (object != nullptr) {
        reinterpret_cast<TimeObject*>(object)->mInner = time;
    }
    return object;
}

// The cast is unchecked, so the caller must pass a VarnelTime or an instance of a subclass. The
// result is true in every case.
bool ReadGraphTime(PyObject* object, Graph::GraphTime& time)
{
    time = reinterpret_cast<TimeObject*>(object)->mInner;
    return true;
}

bool ReadGraphTimeDelta(PyObject* object, Graph::GraphTimeDelta& delta)
{
    delta = reinterpret_cast<DeltaObject*>(object)->mInner;
    return true;
}

// Adds sampleNumber / rate, in milliseconds, to the time of sample zero. Sample 3 at rate 2000
// lies 1.5 ms later, so the step is {1, 0.5}; sample -3 gives {-1, -0.5}.
PyObject* FromSampleNumber(int64_t sampleNumber, const Graph::SamplingConfiguration& configuration)
{
    Pair result = FromTime(configuration.mSampleZeroTime);
    // Sample zero needs no rate, so it works even when the rate is 0; other samples then raise
    // ZeroDivisionError.
    if (sampleNumber != 0) {
        if (configuration.mSampleRate == 0.0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "sample rate is zero");
            return nullptr;
        }
        const double offset = (static_cast<double>(sampleNumber) / configuration.mSampleRate) * 1000.0;
        if (!std::isfinite(offset)) {
            PyErr_SetString(PyExc_ValueError, "time value is not finite");
            return nullptr;
        }
        int64_t whole = 0;
        if (!ToInt64(std::trunc(offset), whole)) {
            return nullptr;
        }
        // Truncation leaves a remainder with the same sign as the whole part, as the Pair rules
        // require.
        Pair step{whole, offset - static_cast<double>(whole)};
        if (!Combine(result, result, step, false)) {
            return nullptr;
        }
    }
    return NewTime(result);
}

} // namespace Varnel::Python
