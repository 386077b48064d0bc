#pragma once

// The pybind11 types that the program's Python headers name in declarations
// only. A unit that passes these types along without calling into Python
// includes this instead of <pybind11/pybind11.h>; a unit that makes, calls or
// catches them includes <pybind11/pybind11.h> itself.

namespace pybind11 {
class handle;
class object;
class module_;
class error_already_set;
} // namespace pybind11
