#pragma once

// Steps shared by the initialisation of the built-in C-API modules.

#include <cstdint>

// Python's own declarations of these two, so that including this header
// before <Python.h> leaves the includer's PY_SSIZE_T_CLEAN in force.
typedef struct _object PyObject;
typedef struct _typeobject PyTypeObject;

namespace Varnel::Python::Detail {

// A built-in module lives in one interpreter per process: records the first
// interpreter in `interpreterId`; in any other, sets ImportError and returns
// false.
bool CheckSingleInterpreter(int64_t& interpreterId);

// A new module object named after `importInfo.name`; nullptr with the error set.
PyObject* NewModuleNamedByImportInfo(PyObject* importInfo);

// The same, also given the import record's loader, origin, parent and search
// locations as __loader__, __file__, __package__ and __path__ (those the
// import record lacks, and a None search location, are left out).
PyObject* NewModuleWithImportAttributes(PyObject* importInfo);

// Imports varnel.data.timing and checks that VarnelTime, VarnelTimeDelta and
// VarnelTimeInterval are classes. Where a slot is given, it receives a new
// reference to VarnelTime or VarnelTimeInterval (releasing what it held).
// False with the error set.
bool ImportTimingClasses(PyTypeObject** timeType, PyObject** timeIntervalClass);

} // namespace Varnel::Python::Detail
