/*
 * Helpers for looking up three-byte n-grams: one computes the exclusive end of a prefix scan, the
 * other walks through the ASCII case variants of a string, starting with the string itself.
 */
#include "frame_db/ngram_patterns.h"

#include <stdexcept>

namespace Varnel::FrameDB {

std::optional<std::string> NgramPrefixUpperBound(std::string_view prefix, int freeBits) {
    uint32_t number = 0;
    for (std::size_t i = 0; i < prefix.size() && i < 3; ++i) {
        number |= static_cast<uint32_t>(static_cast<uint8_t>(prefix[i])) << (16 - 8 * i);
    }
    // For "ab" with 8 free bits, 0x616200 + 0x100 gives 0x616300, so the bound is "ac". A carry
    // out of the 24 bits means that no n-gram lies above the prefix range.
    const uint32_t sum = number + (uint32_t{1} << freeBits);
    if (sum >= (uint32_t{1} << 24)) {
        return std::nullopt;
    }
    std::string bound;
    for (std::size_t i = 0; i < prefix.size() && i < 3; ++i) {
        bound.push_back(static_cast<char>((sum >> (16 - 8 * i)) & 0xFFu));
    }
    return bound;
}

namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

} // namespace

AsciiCasePermutations::AsciiCasePermutations(std::string source) : mSource(std::move(source)) {
    if (mSource.size() > 63) {
        throw std::runtime_error("size not supported");
    }
    mCurrent = mSource;
    // One mask bit per character, so 63 characters is the most for which this shift fits.
    mEnd = uint64_t{1} << mSource.size();
}

bool AsciiCasePermutations::Done() const { return mMask >= mEnd; }

const std::string& AsciiCasePermutations::Current() const {
    if (Done()) {
        throw std::out_of_range("iterator is done");
    }
    return mCurrent;
}

bool AsciiCasePermutations::Possible(uint64_t mask) const {
    for (std::size_t i = 0; i < mSource.size(); ++i) {
        if ((mask >> i & 1u) != 0 && !IsAsciiLetter(mSource[i])) {
            return false;
        }
    }
    return true;
}

void AsciiCasePermutations::Next() {
    if (Done()) {
        throw std::out_of_range("iterator is done");
    }
    do {
        // Masks that would flip a non-letter are skipped: "a1b" yields masks 0, 1, 4 and 5.
        ++mMask;
    } while (!Done() && !Possible(mMask));
    if (Done()) {
        return;
    }
    for (std::size_t i = 0; i < mSource.size(); ++i) {
        mCurrent[i] = (mMask >> i & 1u) != 0 ? static_cast<char>(mSource[i] ^ 0x20) : mSource[i];
    }
}

} // namespace Varnel::FrameDB
