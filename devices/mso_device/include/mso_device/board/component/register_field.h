#pragma once

// Bit-field helpers with which every register image of the MSO's chips is
// composed (FPGA registers, ADC, amplifier and DAC words). Bits are numbered
// from 0; a field is bits msb..lsb, both included. The register type T is an
// unsigned 8-, 16-, 32- or 64-bit integer or a signed 64-bit one.
//
// Misuse (msb < lsb, a field beyond T, a value that does not fit its field, a
// field that already holds bits when it is set) is a programming error and
// ends in the assertion handler; no bit of the target changes then.

#include "varnel_base/assertions.h"

#include <cstdint>
#include <type_traits>

namespace Varnel::Utilities {

namespace Detail {

template <typename T>
inline constexpr bool kIsRegisterWord = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                                        std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> ||
                                        std::is_same_v<T, int64_t>;

// `width` ones in the low bits; 64 gives all ones.
constexpr uint64_t LowOnes(uint64_t width)
{
    return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

// A field value as 64 bits: bool as 0/1, enumerations by their numeric value,
// signed values sign-extended.
template <typename V>
constexpr uint64_t FieldBits(V value)
{
    if constexpr (std::is_same_v<V, bool>) {
        return value ? 1 : 0;
    } else if constexpr (std::is_enum_v<V>) {
        return FieldBits(static_cast<std::underlying_type_t<V>>(value));
    } else {
        static_assert(std::is_integral_v<V> && sizeof(V) <= 8, "field values are bool, integers or enumerations");
        return static_cast<uint64_t>(static_cast<std::conditional_t<std::is_signed_v<V>, int64_t, uint64_t>>(value));
    }
}

template <typename V>
constexpr bool IsNegative(V value)
{
    if constexpr (std::is_enum_v<V>) {
        return IsNegative(static_cast<std::underlying_type_t<V>>(value));
    } else if constexpr (std::is_signed_v<V>) {
        return value < 0;
    } else {
        return false;
    }
}

} // namespace Detail

// The mask of type T with bits lsb..msb set.
template <typename T>
[[nodiscard]] T BitMask(uint64_t msb, uint64_t lsb)
{
    static_assert(Detail::kIsRegisterWord<T>);
    VARNEL_ASSERT(msb >= lsb);
    VARNEL_ASSERT(msb < ( sizeof( T ) * 8 ));
    return static_cast<T>(Detail::LowOnes(msb - lsb + 1) << lsb);
}

// ORs `fieldValue` into bits msb..lsb of `target`. The value must fit the
// field: an unsigned value or enumeration has no bit above the field's
// width; a negative signed value is all ones from the field's top bit up
// (two's complement that the field can hold). With `check`, the field must be
// clear in `target` beforehand; without it, bits already set stay set.
// Values are checked in 64 bits, so a value wider than T cannot lose bits
// silently.
template <typename T, typename V, bool check>
void SetFieldInternal(T& target, V fieldValue, uint64_t msb, uint64_t lsb)
{
    static_assert(Detail::kIsRegisterWord<T>);
    VARNEL_ASSERT(msb >= lsb);
    VARNEL_ASSERT(msb < ( sizeof( T ) * 8 ));
    const uint64_t width = msb - lsb + 1;
    const uint64_t mask = Detail::LowOnes(width);
    const uint64_t value = Detail::FieldBits(fieldValue);
    if constexpr (!std::is_same_v<V, bool>) {
        if (Detail::IsNegative(fieldValue)) {
            // The field's own top bit belongs to the sign.
            const uint64_t upper_mask = ~Detail::LowOnes(width - 1);
            VARNEL_ASSERT(( value & upper_mask ) == upper_mask,
                          "Trying to set a value that is outside the range of the bits being set");
        } else {
            const uint64_t upper_mask = ~mask;
            VARNEL_ASSERT(( value & upper_mask ) == 0,
                          "Trying to set a value that is outside the range of the bits being set");
        }
    }
    if constexpr (check) {
        const uint64_t target_value = static_cast<uint64_t>(target);
        VARNEL_ASSERT(( target_value & ( mask << lsb ) ) == 0, "Value being updated already has bits set");
    }
    target = static_cast<T>(static_cast<uint64_t>(target) | ((value & mask) << lsb));
}

// SetFieldInternal with the clear-field check.
template <typename T, typename V>
void SetField(T& target, V value, uint64_t msb, uint64_t lsb)
{
    SetFieldInternal<T, V, true>(target, value, msb, lsb);
}

// The single-bit form.
template <typename T, typename V>
void SetField(T& target, V value, uint64_t bit)
{
    SetFieldInternal<T, V, true>(target, value, bit, bit);
}

template <typename T>
void ClearField(T& target, uint64_t msb, uint64_t lsb)
{
    target = static_cast<T>(target & static_cast<T>(~BitMask<T>(msb, lsb)));
}

// Bits msb..lsb of `value`, shifted down to bit 0.
template <typename T>
[[nodiscard]] T GetField(T value, uint64_t msb, uint64_t lsb)
{
    return static_cast<T>(static_cast<uint64_t>(value & BitMask<T>(msb, lsb)) >> lsb);
}

template <typename T>
[[nodiscard]] bool IsFieldNonZero(T value, uint64_t msb, uint64_t lsb)
{
    return (value & BitMask<T>(msb, lsb)) != 0;
}

// Bits msb..lsb of `value` in place.
template <typename T>
[[nodiscard]] T MaskField(T value, uint64_t msb, uint64_t lsb)
{
    return static_cast<T>(value & BitMask<T>(msb, lsb));
}

} // namespace Varnel::Utilities
