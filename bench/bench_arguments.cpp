/*
 * Turns the command line into one number per table entry, or into nothing. Each text must pass a
 * strict parse and its entry's checks; the first failure stops the loop and prints the usage line,
 * so a caller never sees a partly filled list.
 */
#include "bench_arguments.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <string_view>

namespace Varnel::Bench {

namespace {

std::optional<double> ParseNumber(std::string_view text, const PositionalArgument& argument)
{
    double value = 0.0;
    // from_chars skips no leading space and accepts no plus sign. For "5s" it stops at the "s", so
    // `end` falls short of the text's end and the argument is refused.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    // NaN fails both bounds.
    if (!(value >= argument.mMinimum && value <= argument.mMaximum)) {
        return std::nullopt;
    }
    if (argument.mWhole && std::trunc(value) != value) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<std::vector<double>> ParsePositionalArguments(
    int argc, char** argv, const std::vector<PositionalArgument>& arguments, const char* usage)
{
    std::vector<double> values;
    // The count check keeps the index into `arguments` within range in the loop below.
    bool understood = argc >= 1 && static_cast<std::size_t>(argc - 1) <= arguments.size();
    for (int index = 1; understood && index < argc; ++index) {
        const std::optional<double> value = ParseNumber(argv[index], arguments[values.size()]);
        understood = value.has_value();
        if (understood) {
            values.push_back(*value);
        }
    }
    if (!understood) {
        fmt::print(stderr, "{}\n", usage);
        return std::nullopt;
    }
    for (std::size_t index = values.size(); index < arguments.size(); ++index) {
        values.push_back(arguments[index].mDefault);
    }
    return values;
}

} // namespace Varnel::Bench
