#pragma once

// Reflected enumerations: an enumeration declared once through
// VARNEL_REFLECTED_ENUM keeps, in declaration order, a table of its
// identifiers and a table of its values, and converts both ways:
//
//   VARNEL_REFLECTED_ENUM(DeviceType, int64_t, Kavro = 0, Kavro16 = 1, ...);
//
// declares `struct DeviceType_impl` holding the unscoped `enum DeviceType`
// with its lookups (Count, NameAt, ValueAt, ToString, ToStdString, FromString)
// and the alias `DeviceType` for the enum. Being a struct, it may also be
// declared inside a class. Unknown values throw std::runtime_error
// "No such string"; unknown names throw "No such value". fmt prints a
// reflected enum as its identifier.
//
// Enumerator initialisers must not contain commas; at most 64 enumerators.

#include <fmt/core.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

namespace Varnel::Detail {

// Turns "(EnumValueCapture<E>)Name = 4" into the enumerator Name: the cast
// binds first and the assignment is swallowed.
template <typename E>
struct EnumValueCapture {
    constexpr EnumValueCapture(E value) : mValue(value) {}
    template <typename U>
    constexpr EnumValueCapture operator=(U) const {
        return *this;
    }
    constexpr operator E() const { return mValue; }
    E mValue;
};

// The identifier of an enumerator text "Name = 4" or "Name".
constexpr std::string_view EnumNameFromText(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t begin = 0;
    while (begin < text.size() && isBlank(text[begin])) {
        ++begin;
    }
    std::size_t end = begin;
    while (end < text.size() && !isBlank(text[end]) && text[end] != '=') {
        ++end;
    }
    return text.substr(begin, end - begin);
}

[[noreturn]] void ThrowNoSuchValue();
[[noreturn]] void ThrowNoSuchString();
[[noreturn]] void FailEnumNameIndex(std::size_t index, std::size_t count);

// Index of the first name equal to `text`; throws "No such value" when none is.
std::size_t FindEnumName(const std::string_view* names, std::size_t count, std::string_view text);

} // namespace Varnel::Detail

// Applies m(Enum, x) to each argument, separated by commas (at most 64).
#define VARNEL_DETAIL_FE_1(m, E, x) m(E, x)
#define VARNEL_DETAIL_FE_2(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_1(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_3(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_2(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_4(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_3(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_5(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_4(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_6(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_5(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_7(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_6(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_8(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_7(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_9(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_8(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_10(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_9(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_11(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_10(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_12(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_11(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_13(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_12(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_14(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_13(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_15(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_14(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_16(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_15(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_17(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_16(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_18(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_17(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_19(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_18(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_20(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_19(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_21(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_20(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_22(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_21(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_23(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_22(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_24(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_23(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_25(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_24(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_26(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_25(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_27(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_26(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_28(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_27(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_29(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_28(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_30(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_29(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_31(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_30(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_32(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_31(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_33(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_32(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_34(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_33(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_35(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_34(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_36(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_35(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_37(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_36(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_38(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_37(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_39(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_38(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_40(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_39(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_41(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_40(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_42(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_41(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_43(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_42(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_44(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_43(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_45(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_44(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_46(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_45(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_47(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_46(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_48(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_47(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_49(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_48(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_50(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_49(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_51(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_50(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_52(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_51(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_53(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_52(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_54(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_53(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_55(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_54(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_56(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_55(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_57(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_56(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_58(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_57(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_59(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_58(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_60(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_59(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_61(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_60(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_62(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_61(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_63(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_62(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_64(m, E, x, ...) m(E, x), VARNEL_DETAIL_FE_63(m, E, __VA_ARGS__)
#define VARNEL_DETAIL_FE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, _40, _41, _42, _43, _44, _45, _46, _47, _48, _49, _50, _51, _52, _53, _54, _55, _56, _57, _58, _59, _60, _61, _62, _63, _64, NAME, ...) NAME
#define VARNEL_DETAIL_FOR_EACH(m, E, ...) \
    VARNEL_DETAIL_FE_PICK(__VA_ARGS__, VARNEL_DETAIL_FE_64, VARNEL_DETAIL_FE_63, VARNEL_DETAIL_FE_62, VARNEL_DETAIL_FE_61, VARNEL_DETAIL_FE_60, VARNEL_DETAIL_FE_59, VARNEL_DETAIL_FE_58, VARNEL_DETAIL_FE_57, VARNEL_DETAIL_FE_56, VARNEL_DETAIL_FE_55, VARNEL_DETAIL_FE_54, VARNEL_DETAIL_FE_53, VARNEL_DETAIL_FE_52, VARNEL_DETAIL_FE_51, VARNEL_DETAIL_FE_50, VARNEL_DETAIL_FE_49, VARNEL_DETAIL_FE_48, VARNEL_DETAIL_FE_47, VARNEL_DETAIL_FE_46, VARNEL_DETAIL_FE_45, VARNEL_DETAIL_FE_44, VARNEL_DETAIL_FE_43, VARNEL_DETAIL_FE_42, VARNEL_DETAIL_FE_41, VARNEL_DETAIL_FE_40, VARNEL_DETAIL_FE_39, VARNEL_DETAIL_FE_38, VARNEL_DETAIL_FE_37, VARNEL_DETAIL_FE_36, VARNEL_DETAIL_FE_35, VARNEL_DETAIL_FE_34, VARNEL_DETAIL_FE_33, VARNEL_DETAIL_FE_32, VARNEL_DETAIL_FE_31, VARNEL_DETAIL_FE_30, VARNEL_DETAIL_FE_29, VARNEL_DETAIL_FE_28, VARNEL_DETAIL_FE_27, VARNEL_DETAIL_FE_26, VARNEL_DETAIL_FE_25, VARNEL_DETAIL_FE_24, VARNEL_DETAIL_FE_23, VARNEL_DETAIL_FE_22, VARNEL_DETAIL_FE_21, VARNEL_DETAIL_FE_20, VARNEL_DETAIL_FE_19, VARNEL_DETAIL_FE_18, VARNEL_DETAIL_FE_17, VARNEL_DETAIL_FE_16, VARNEL_DETAIL_FE_15, VARNEL_DETAIL_FE_14, VARNEL_DETAIL_FE_13, VARNEL_DETAIL_FE_12, VARNEL_DETAIL_FE_11, VARNEL_DETAIL_FE_10, VARNEL_DETAIL_FE_9, VARNEL_DETAIL_FE_8, VARNEL_DETAIL_FE_7, VARNEL_DETAIL_FE_6, VARNEL_DETAIL_FE_5, VARNEL_DETAIL_FE_4, VARNEL_DETAIL_FE_3, VARNEL_DETAIL_FE_2, VARNEL_DETAIL_FE_1)(m, E, __VA_ARGS__)

#define VARNEL_DETAIL_ENUM_VALUE(E, x) ((::Varnel::Detail::EnumValueCapture<E>)x)
#define VARNEL_DETAIL_ENUM_NAME(E, x) ::Varnel::Detail::EnumNameFromText(#x)

#define VARNEL_REFLECTED_ENUM(Name, Underlying, ...)                                         \
    struct Name##_impl {                                                                     \
        enum Name : Underlying { __VA_ARGS__ };                                              \
        static constexpr Name kValues[] = {                                                  \
            VARNEL_DETAIL_FOR_EACH(VARNEL_DETAIL_ENUM_VALUE, Name, __VA_ARGS__)};            \
        static constexpr std::string_view kNames[] = {                                       \
            VARNEL_DETAIL_FOR_EACH(VARNEL_DETAIL_ENUM_NAME, Name, __VA_ARGS__)};             \
        static constexpr std::size_t Count() { return std::size(kValues); }                  \
        /* The index must be below Count() (an assertion). */                               \
        static std::string_view NameAt(std::size_t index) {                                  \
            if (index >= Count()) {                                                          \
                ::Varnel::Detail::FailEnumNameIndex(index, Count());                         \
            }                                                                                \
            return kNames[index];                                                            \
        }                                                                                    \
        static Name ValueAt(std::size_t index) {                                             \
            if (index >= Count()) {                                                          \
                ::Varnel::Detail::ThrowNoSuchValue();                                        \
            }                                                                                \
            return kValues[index];                                                           \
        }                                                                                    \
        static std::string_view ToString(Name value) {                                       \
            for (std::size_t i = 0; i < Count(); ++i) {                                      \
                if (kValues[i] == value) {                                                   \
                    return kNames[i];                                                        \
                }                                                                            \
            }                                                                                \
            ::Varnel::Detail::ThrowNoSuchString();                                           \
        }                                                                                    \
        static std::string ToStdString(Name value) { return std::string(ToString(value)); }  \
        static Name FromString(std::string_view text) {                                      \
            return kValues[::Varnel::Detail::FindEnumName(kNames, Count(), text)];           \
        }                                                                                    \
        friend constexpr const Name##_impl* VarnelReflectedEnum(Name) { return nullptr; }   \
    };                                                                                       \
    using Name = Name##_impl::Name

namespace Varnel {

template <typename E>
concept ReflectedEnum = std::is_enum_v<E> && requires(E value) { VarnelReflectedEnum(value); };

// The struct that holds the tables and lookups of a reflected enum.
template <ReflectedEnum E>
using EnumReflection = std::remove_pointer_t<decltype(VarnelReflectedEnum(E{}))>;

template <ReflectedEnum E>
std::string_view EnumToString(E value) {
    return EnumReflection<E>::ToString(value);
}

template <ReflectedEnum E>
E EnumFromString(std::string_view text) {
    return EnumReflection<E>::FromString(text);
}

namespace Detail {
// Writes `name` as `formatter` would write a string (its fill, width and
// alignment apply). Defined in one unit, where fmt/format.h gives the string
// formatter's definition, so that this header needs only fmt/core.h.
fmt::format_context::iterator FormatEnumName(const fmt::formatter<std::string_view, char>& formatter,
                                             std::string_view name, fmt::format_context& context);
} // namespace Detail

} // namespace Varnel

template <Varnel::ReflectedEnum E>
struct fmt::formatter<E, char> : fmt::formatter<std::string_view, char> {
    auto format(E value, fmt::format_context& context) const {
        return Varnel::Detail::FormatEnumName(*this, Varnel::EnumToString(value), context);
    }
};
