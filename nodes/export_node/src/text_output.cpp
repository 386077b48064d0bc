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
constexpr size_t kFlushSize = size_t{1} << 20;
// Sign, 309 integer digits of the largest double, point and decimals.
constexpr size_t kMaxNumberSize = 400;
} // namespace

TextOutput::TextOutput(std::ostream& stream) : mStream(stream)
{
    mBuffer.reserve(kFlushSize + 4096);
}

TextOutput::~TextOutput()
{
    try {
        Flush();
    } catch (...) {
        // The stream's state tells the caller; nothing more to do here.
    }
}

void TextOutput::Append(std::string_view text)
{
    mBuffer.append(text);
}

namespace {

constexpr uint64_t kPowersOfTen[] = {1,           10,           100,           1'000,          10'000,
                                     100'000,     1'000'000,    10'000'000,    100'000'000,    1'000'000'000,
                                     10'000'000'000, 100'000'000'000, 1'000'000'000'000};

// printf("%.Nf") of `value` for N up to 12 by exact integer arithmetic on the
// double's bits: the decimal is rounded to nearest, ties to even, as printf
// rounds the exact binary value. False when the value needs the general path.
bool AppendFixedExact(std::string& buffer, double value, int decimals)
{
    if (decimals < 0 || decimals > 12 || !std::isfinite(value)) {
        return false;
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
            return false;  // beyond what the integer holds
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
        const auto small = static_cast<uint64_t>(scaled);  // 64-bit division is much cheaper
        whole = small / scale;
        fraction = small % scale;
    } else {
        const U128 wide = scaled / scale;
        if (wide > std::numeric_limits<uint64_t>::max()) {
            return false;
        }
        whole = static_cast<uint64_t>(wide);
        fraction = static_cast<uint64_t>(scaled % scale);
    }
    char text[48];
    char* end = text + sizeof(text);
    char* at = end;
    for (int digit = 0; digit < decimals; ++digit) {
        *--at = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    if (decimals > 0) {
        *--at = '.';
    }
    uint64_t integer = whole;
    do {
        *--at = static_cast<char>('0' + integer % 10);
        integer /= 10;
    } while (integer != 0);
    if (negative) {
        *--at = '-';
    }
    buffer.append(at, end);
    return true;
}

} // namespace

void TextOutput::AppendFixed(double value, int decimals)
{
    if (AppendFixedExact(mBuffer, value, decimals)) {
        return;
    }
    char text[kMaxNumberSize];
    const auto result =
        std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc{}) {
        throw std::runtime_error("number does not fit the export buffer");
    }
    mBuffer.append(text, result.ptr);
}

void TextOutput::AppendTime(const GraphTime& time, const GraphTime& zeroTime, bool wallClock,
                            int decimals)
{
    if (wallClock) {
        AppendIso(time);
    } else {
        AppendFixed(time - zeroTime, decimals);
    }
}

void TextOutput::AppendIso(const GraphTime& time)
{
    const GraphTime::DayAndNanoseconds split = time.SplitDay();
    const int64_t day = split.mDay;
    const int64_t ofDay = split.mNanosecondOfDay;
    if (mIsoDate.empty() || day != mIsoDay) {
        const CivilDate civil = CivilDateOfDay(day);
        const int64_t year = civil.mYear;
        const int64_t month = civil.mMonth;
        const int64_t dayOfMonth = civil.mDay;
        if (year < 0 || year > 9999) {
            mBuffer.append(time.ToIsoString());
            return;
        }
        char date[12];
        const auto two = [](char* at, int64_t value) {
            at[0] = static_cast<char>('0' + value / 10);
            at[1] = static_cast<char>('0' + value % 10);
        };
        two(date, year / 100);
        two(date + 2, year % 100);
        date[4] = '-';
        two(date + 5, month);
        date[7] = '-';
        two(date + 8, dayOfMonth);
        date[10] = 'T';
        mIsoDate.assign(date, 11);
        mIsoDay = day;
    }
    mBuffer.append(mIsoDate);
    char clock[25];
    const int64_t seconds = ofDay / 1'000'000'000;
    int64_t fraction = ofDay % 1'000'000'000;
    const auto two = [](char* at, int64_t value) {
        at[0] = static_cast<char>('0' + value / 10);
        at[1] = static_cast<char>('0' + value % 10);
    };
    two(clock, seconds / 3'600);
    clock[2] = ':';
    two(clock + 3, seconds / 60 % 60);
    clock[5] = ':';
    two(clock + 6, seconds % 60);
    clock[8] = '.';
    for (int digit = 17; digit >= 9; --digit) {
        clock[digit] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    std::memcpy(clock + 18, "+00:00", 6);
    mBuffer.append(clock, 24);
}

void TextOutput::EndLine()
{
    mBuffer.push_back('\n');
    if (mBuffer.size() >= kFlushSize) {
        Flush();
    }
}

void TextOutput::Flush()
{
    if (!mBuffer.empty()) {
        mStream.write(mBuffer.data(), static_cast<std::streamsize>(mBuffer.size()));
        mBuffer.clear();
    }
}

} // namespace Varnel::Graph::Detail
