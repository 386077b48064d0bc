#pragma once

// Positional arguments of the plain benchmark programs (those with a main of
// their own). Anything a program does not understand is refused before it
// starts any work.

#include <optional>
#include <vector>

namespace Varnel::Bench {

struct PositionalArgument {
    double mDefault = 0.0;
    double mMinimum = 0.0;  // inclusive
    double mMaximum = 0.0;  // inclusive
    bool mWhole = false;    // a count: no fraction allowed
};

// The values of `arguments` in order, a missing trailing one taking its
// default. Each given argument must be a plain decimal number within its
// bounds, and there may be no more of them than `arguments`. Otherwise (a
// flag such as "--help" included) writes `usage`, one line starting with
// "usage: ", to standard error and returns nothing.
[[nodiscard]] std::optional<std::vector<double>> ParsePositionalArguments(
    int argc, char** argv, const std::vector<PositionalArgument>& arguments, const char* usage);

} // namespace Varnel::Bench
