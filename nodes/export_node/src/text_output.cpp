#include "text_output.h"

#include <bit>
#include <charconv>
#include <limits>
#include <cmath>
#include <cstring>
#include <ostream>
#include <stdexcept>

namespace Varnel::Graph::Detail {

namespace {
// Room beyond the flush size: rows are filled in place before the flush.
constexpr size_t kSpareSize = size_t{64} << 10;
// Sign, 309 integer digits of the largest double, point and decimals.
constexpr size_t kMaxNumberSize = 400;

constexpr uint64_t kPowersOfTen[] = {1,
                                     10,
                                     100,
                                     1'000,
                                     10'000,
                                     100'000,
                                     1'000'000,
                                     10'000'000,
                                     100'000'000,
                                     1'000'000'000,
                                     10'000'000'000,
                                     100'000'000'000,
                                     1'000'000'000'000,
                                     10'000'000'000'000,
                                     100'000'000'000'000,
                                     1'000'000'000'000'000,
                                     10'000'000'000'000'000,
                                     100'000'000'000'000'000,
                                     1'000'000'000'000'000'000,
                                     10'000'000'000'000'000'000u};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void WriteFour(char* at, uint32_t value)
{
    const uint32_t high = value / 100;
    std::memcpy(at, kDigitPairs + 2 * high, 2);
    std::memcpy(at + 2, kDigitPairs + 2 * (value - high * 100), 2);
}

// Writes the `digits` decimal digits of `value` (below 10^digits) so that
// they end at `end`. Blocks of eight and four digits are split apart first,
// so the divisions of one block do not wait for another's.
// Inlined into its few callers: the call would cost as much as the digits.
[[gnu::always_inline]] inline void WriteDigits(char* end, uint64_t value, int digits)
{
    for (; digits > 8; digits -= 8) {
        const uint64_t rest = value / 100'000'000;
        const auto block = static_cast<uint32_t>(value - rest * 100'000'000);
        end -= 8;
        const uint32_t high = block / 10'000;
        WriteFour(end, high);
        WriteFour(end + 4, block - high * 10'000);
        value = rest;
    }
    auto small = static_cast<uint32_t>(value);
    if (digits > 4) {
        const uint32_t rest = small / 10'000;
        end -= 4;
        WriteFour(end, small - rest * 10'000);
        small = rest;
        digits -= 4;
    }
    if (digits > 2) {
        const uint32_t rest = small / 100;
        end -= 2;
        std::memcpy(end, kDigitPairs + 2 * (small - rest * 100), 2);
        small = rest;
        digits -= 2;
    }
    if (digits == 2) {
        std::memcpy(end - 2, kDigitPairs + 2 * small, 2);
    } else if (digits == 1) {
        end[-1] = static_cast<char>('0' + small);
    }
}

int DigitCount(uint64_t value)
{
    int digits = 1;
    while (digits < 20 && value >= kPowersOfTen[digits]) {
        ++digits;
    }
    return digits;
}

// printf("%.Nf") of `value` for N up to 12 by exact integer arithmetic on the
// double's bits: the decimal is rounded to nearest, ties to even, as printf
// rounds the exact binary value.
//
// Inlined into WriteFixed once per number of decimals, so that the divisions
// by powers of ten are divisions by constants.
[[gnu::always_inline]] inline char* FormatFixed(char* out, double value, int decimals)
{
    if (!std::isfinite(value)) {
        return nullptr;
    }
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    int exponent = 0;
    if (biased == 0) {
        exponent = -1074;  // subnormal
    } else {
        mantissa |= uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    using U128 = unsigned __int128;
    const uint64_t scale = kPowersOfTen[decimals];
    U128 scaled = 0;  // value x 10^decimals, rounded
    if (exponent >= 0) {
        if (exponent > 30) {
            return nullptr;  // beyond what the integer holds
        }
        scaled = (static_cast<U128>(mantissa) * scale) << exponent;
    } else {
        const U128 product = static_cast<U128>(mantissa) * scale;  // below 2^93
        const int shift = -exponent;
        if (shift >= 100) {
            scaled = 0;  // below half a unit of the last decimal
        } else {
            scaled = product >> shift;
            const U128 remainder = product - (scaled << shift);
            const U128 half = static_cast<U128>(1) << (shift - 1);
            if (remainder > half || (remainder == half && (scaled & 1) != 0)) {
                ++scaled;
            }
        }
    }
    uint64_t whole = 0;
    uint64_t fraction = 0;
    if (scaled <= std::numeric_limits<uint64_t>::max()) {
        const auto small = static_cast<uint64_t>(scaled);
        whole = small / scale;
        fraction = small - whole * scale;
    } else {
        const U128 wide = scaled / scale;
        if (wide > std::numeric_limits<uint64_t>::max()) {
            return nullptr;
        }
        whole = static_cast<uint64_t>(wide);
        fraction = static_cast<uint64_t>(scaled % scale);
    }
    // A value that rounds to zero is written without a sign: "-0.000" would
    // tell two equal times apart.
    if (negative && (whole != 0 || fraction != 0)) {
        *out++ = '-';
    }
    const int wholeDigits = DigitCount(whole);
    out += wholeDigits;
    WriteDigits(out, whole, wholeDigits);
    if (decimals > 0) {
        *out++ = '.';
        out += decimals;
        WriteDigits(out, fraction, decimals);
    }
    return out;
}

} // namespace

TextOutput::TextOutput(std::ostream& stream) : mStream(stream)
{
    mBuffer.resize(kFlushSize + kSpareSize);
}

TextOutput::~TextOutput()
{
    try {
        Flush();
    } catch (...) {
        // The stream's state tells the caller; nothing more to do here.
    }
}

void TextOutput::MakeRoom(size_t bytes)
{
    Flush();
    if (mBuffer.size() < bytes) {
        mBuffer.resize(bytes);
    }
}

void TextOutput::Append(std::string_view text)
{
    char* at = Room(text.size());
    std::memcpy(at, text.data(), text.size());
    Commit(at + text.size());
}

char* TextOutput::WriteFixed(char* out, double value, int decimals)
{
    switch (decimals) {
    case 0:
        return FormatFixed(out, value, 0);
    case 1:
        return FormatFixed(out, value, 1);
    case 2:
        return FormatFixed(out, value, 2);
    case 3:
        return FormatFixed(out, value, 3);
    case 4:
        return FormatFixed(out, value, 4);
    case 5:
        return FormatFixed(out, value, 5);
    case 6:
        return FormatFixed(out, value, 6);
    case 7:
        return FormatFixed(out, value, 7);
    case 8:
        return FormatFixed(out, value, 8);
    case 9:
        return FormatFixed(out, value, 9);
    case 10:
        return FormatFixed(out, value, 10);
    case 11:
        return FormatFixed(out, value, 11);
    case 12:
        return FormatFixed(out, value, 12);
    default:
        return nullptr;
    }
}

void TextOutput::AppendFixed(double value, int decimals)
{
    char* at = Room(kMaxNumberSize);
    if (char* end = WriteFixed(at, value, decimals)) {
        Commit(end);
        return;
    }
    const auto result = std::to_chars(at, at + kMaxNumberSize, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc{}) {
        throw std::runtime_error("number does not fit the export buffer");
    }
    Commit(result.ptr);
}

void TextOutput::AppendTime(const GraphTime& time, const GraphTime& zeroTime, bool wallClock,
                            int decimals)
{
    if (!wallClock) {
        AppendFixed(time - zeroTime, decimals);
        return;
    }
    char* at = Room(kMaxTimeSize);
    if (char* end = WriteIso(at, time)) {
        Commit(end);
    } else {
        Append(time.ToIsoString());
    }
}

namespace {

constexpr int64_t kMillisecondsPerDay = 86'400'000;
constexpr int64_t kNanosecondsPerDay = 86'400'000'000'000;

// GraphTime::SplitDay, done here for a time in normal form (a fraction
// above -1 and below 1 that shares the sign of a nonzero whole part), as
// the sample times are: normalising changes nothing then. Other times go
// to SplitDay.
GraphTime::DayAndNanoseconds SplitDay(const GraphTime& time)
{
    const int64_t whole = time.mUnixTimeMilliseconds;
    const double fraction = time.mFractionalMilliseconds;
    if (!(fraction > -1.0 && fraction < 1.0) || (whole > 0 && fraction < 0.0) || (whole < 0 && fraction > 0.0)) {
        return time.SplitDay();
    }
    // std::floor of a value of at most a million in size.
    const double scaled = fraction * 1'000'000.0 + 0.5;
    auto rounded = static_cast<int64_t>(scaled);
    if (static_cast<double>(rounded) > scaled) {
        --rounded;
    }
    int64_t day = whole / kMillisecondsPerDay;
    int64_t nanoseconds = (whole % kMillisecondsPerDay) * 1'000'000 + rounded;
    if (nanoseconds < 0) {
        nanoseconds += kNanosecondsPerDay;
        --day;
    } else if (nanoseconds >= kNanosecondsPerDay) {
        nanoseconds -= kNanosecondsPerDay;
        ++day;
    }
    return {day, nanoseconds};
}

} // namespace

// The date and clock of the last second written are kept for the next time.
char* TextOutput::WriteIso(char* out, const GraphTime& time)
{
    const GraphTime::DayAndNanoseconds split = SplitDay(time);
    const int64_t day = split.mDay;
    const int64_t ofDay = split.mNanosecondOfDay;
    if (!mHaveIsoDate || day != mIsoDay) {
        const CivilDate civil = CivilDateOfDay(day);
        if (civil.mYear < 0 || civil.mYear > 9999) {
            return nullptr;
        }
        WriteDigits(mIsoPrefix + 4, static_cast<uint64_t>(civil.mYear), 4);
        mIsoPrefix[4] = '-';
        WriteDigits(mIsoPrefix + 7, static_cast<uint64_t>(civil.mMonth), 2);
        mIsoPrefix[7] = '-';
        WriteDigits(mIsoPrefix + 10, static_cast<uint64_t>(civil.mDay), 2);
        mIsoPrefix[10] = 'T';
        mIsoDay = day;
        mIsoSecond = -1;
        mHaveIsoDate = true;
    }
    const int64_t seconds = ofDay / 1'000'000'000;
    const auto fraction = static_cast<uint64_t>(ofDay - seconds * 1'000'000'000);
    if (seconds != mIsoSecond) {
        char* clock = mIsoPrefix + 11;
        const auto second = static_cast<uint64_t>(seconds);
        WriteDigits(clock + 2, second / 3'600, 2);
        clock[2] = ':';
        WriteDigits(clock + 5, second / 60 % 60, 2);
        clock[5] = ':';
        WriteDigits(clock + 8, second % 60, 2);
        clock[8] = '.';
        mIsoSecond = seconds;
    }
    std::memcpy(out, mIsoPrefix, sizeof(mIsoPrefix));
    char* end = out + sizeof(mIsoPrefix) + 9;
    WriteDigits(end, fraction, 9);
    std::memcpy(end, "+00:00", 6);
    return end + 6;
}

void TextOutput::EndLine()
{
    Append('\n');
    EndRow();
}

void TextOutput::Flush()
{
    if (mSize > 0) {
        mStream.write(mBuffer.data(), static_cast<std::streamsize>(mSize));
        mSize = 0;
    }
}

} // namespace Varnel::Graph::Detail
