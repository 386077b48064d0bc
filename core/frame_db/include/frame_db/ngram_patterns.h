#pragma once

// Helpers of the substring n-gram lookup: the upper bound of a bit prefix
// among byte n-grams and the ASCII case variants of a byte n-gram.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Varnel::FrameDB {

// `prefix` (0 to 3 bytes) read as a big-endian 24-bit number (missing bytes
// 0) plus 2^freeBits, cut back to the prefix's length; none when the sum
// reaches 2^24. Every n-gram that begins with the prefix's 24 - freeBits
// known bits lies in [prefix, bound).
[[nodiscard]] std::optional<std::string> NgramPrefixUpperBound(std::string_view prefix, int freeBits);

// The distinct ASCII case variants of a byte n-gram, the source first, then in
// increasing order of the mask of flipped letters.
class AsciiCasePermutations {
public:
    // Throws std::runtime_error "size not supported" above 63 bytes.
    explicit AsciiCasePermutations(std::string source);

    [[nodiscard]] bool Done() const;
    // Both throw std::out_of_range "iterator is done" once done.
    [[nodiscard]] const std::string& Current() const;
    void Next();

private:
    [[nodiscard]] bool Possible(uint64_t mask) const;

    std::string mSource;
    std::string mCurrent;
    uint64_t mMask = 0;
    uint64_t mEnd = 0;
};

} // namespace Varnel::FrameDB
