/*
 * Turns raw numbers, list positions and text into pod part numbers or integers, and passes a part
 * number field on to the serializer.
 */
#include "mso_device/board/mso_part_numbers.h"

#include <fmt/core.h>

#include <charconv>
#include <stdexcept>

namespace Varnel {

std::optional<MsoPodPartNumber> MsoPodPartNumberFromValue(uint64_t value)
{
    // Comparing against the listed values keeps an unknown number from being cast into the
    // enumeration; it gives nullopt instead.
    for (const MsoPodPartNumber pod : MsoPodPartNumber_impl::kValues) {
        if (static_cast<uint64_t>(pod) == value) {
            return pod;
        }
    }
    return std::nullopt;
}

MsoPodPartNumber MsoPodPartNumberFromIndex(std::size_t index)
{
    // The enumeration lists the pods in part-number order.
    return MsoPodPartNumber_impl::ValueAt(index);
}

uint64_t ParseUnsignedInteger(std::string_view text)
{
    int base = 10;
    std::string_view digits = text;
    // The prefix needs a character after it: "0x1F" is read in base 16 and gives 31, while a bare
    // "0x" stays decimal, parses the 0 and fails below with 1 unparsed character.
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // from_chars skips no spaces and takes no sign for an unsigned value, so "", " 5" and "-5" end
    // here.
    if (error == std::errc::invalid_argument) {
        throw std::invalid_argument(fmt::format("Invalid input '{}'. No conversion could be performed.", text));
    }
    if (error == std::errc::result_out_of_range) {
        throw std::out_of_range(fmt::format("Invalid input '{}'. Number out of range.", text));
    }
    // Parsing stops at the first unusable character: "12ab" leaves 2.
    const auto left = static_cast<std::size_t>(digits.data() + digits.size() - end);
    if (left > 0) {
        throw std::invalid_argument(fmt::format("Invalid input '{}'. {} unparsed characters present.", text, left));
    }
    return value;
}

void SerializePodPartNumberField(MsoPodPartNumber& podPartNumber, SerializeData& data)
{
    SerializeField(podPartNumber, "/podPartNumber", data);
}

} // namespace Varnel
