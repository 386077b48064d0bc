#include "graph_data/unsigned_key_map.h"

#include <cctype>
#include <limits>
#include <stdexcept>

namespace Varnel::Graph::Detail {

namespace {

// Returns the value of the leading digits of `text` after blanks and an
// optional plus sign; `tooLarge` when it exceeds `maximum`.
bool ParseLeadingDigits(const std::string& text, uint64_t maximum, uint64_t& value,
                        bool& tooLarge) {
    std::size_t position = 0;
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) {
        ++position;
    }
    if (position < text.size() && text[position] == '+') {
        ++position;
    }
    value = 0;
    tooLarge = false;
    bool anyDigit = false;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
        anyDigit = true;
        const uint64_t digit = static_cast<uint64_t>(text[position] - '0');
        if (value > (maximum - digit) / 10) {
            tooLarge = true;
        } else {
            value = value * 10 + digit;
        }
    }
    return anyDigit;
}

} // namespace

uint64_t ParseUint64Key(const std::string& text) {
    uint64_t value = 0;
    bool tooLarge = false;
    if (!ParseLeadingDigits(text, std::numeric_limits<uint64_t>::max(), value, tooLarge)) {
        throw std::invalid_argument("invalid stoull argument");
    }
    if (tooLarge) {
        throw std::out_of_range("stoull argument out of range");
    }
    return value;
}

uint32_t ParseUint32Key(const std::string& text) {
    uint64_t value = 0;
    bool tooLarge = false;
    if (!ParseLeadingDigits(text, std::numeric_limits<uint32_t>::max(), value, tooLarge)) {
        throw std::invalid_argument("invalid stoul argument");
    }
    if (tooLarge) {
        throw std::out_of_range("stoul argument out of range");
    }
    return static_cast<uint32_t>(value);
}

} // namespace Varnel::Graph::Detail
