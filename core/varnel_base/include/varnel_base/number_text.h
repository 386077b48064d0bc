#pragma once

#include <string>

namespace Varnel {

// Appends the shortest text that reads back to `value`, in the ECMAScript
// Number-to-String form (1, 1.5, 1e-7, 1e+21, 0 for -0, Infinity, NaN), and
// returns `out`.
std::string& DoubleToShortestString(std::string& out, double value);

} // namespace Varnel
