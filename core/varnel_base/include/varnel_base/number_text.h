#pragma once

#include <string>

namespace Varnel {

// Appends the shortest text that reads back to `value`, in the ECMAScript
// Number-to-String form (1, 1.5, 1e-7, 1e+21, 0 for -0, Infinity, NaN), and
// returns `out`.
std::string& DoubleToShortestString(std::string& out, double value);

// `value` in fixed notation with `decimals` decimals, rounded to the nearest;
// with decimals other than 0, trailing zeros are then dropped, and the point
// with them when no decimal remains (2.500 gives "2.5", 3.000 gives "3").
[[nodiscard]] std::string DoubleToFixedString(int decimals, double value);
// The same text appended to `out`; returns `out`.
std::string& AppendDoubleFixed(std::string& out, int decimals, double value);

} // namespace Varnel
