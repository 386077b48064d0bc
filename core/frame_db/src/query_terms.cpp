/*
 * Defines strict less-than orders over query fields, substring values and whole column-substring
 * terms, built from three-way comparisons. Each variant is ordered first by the index of its
 * active alternative and then by that alternative's contents, so rearranging a variant's
 * alternatives changes the resulting order. A term is decided by its field, then its value, then
 * its required position, and a later part is consulted only when the earlier ones tie. The public
 * functions reduce the three-way result to a bool, and two inputs that tie give false both ways
 * round.
 */
#include "frame_db/query_terms.h"

#include <algorithm>
#include <compare>
#include <string_view>

namespace Varnel::Graph {

namespace {

namespace Values = FrameSearchSubstringValues;

std::strong_ordering CompareBytes(const std::string& a, const std::string& b)
{
    // std::string compares through char_traits<char>::compare, which orders
    // bytes as unsigned char.
    const int result = std::string_view(a).compare(b);
    return result < 0 ? std::strong_ordering::less
                      : (result > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Element by element, with a proper prefix first: {1, 2} sorts before {1, 2, 0}.
template <typename Vector>
std::strong_ordering CompareElements(const Vector& a, const Vector& b)
{
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

std::strong_ordering CompareOptional(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    // An absent string sorts before a present one, even an empty one. Past this check both sides
    // agree, so testing a alone is enough before dereferencing both.
    if (a.has_value() != b.has_value()) {
        return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    return a.has_value() ? CompareBytes(*a, *b) : std::strong_ordering::equal;
}

std::strong_ordering CompareExclusion(const QueryFieldExclusion& a, const QueryFieldExclusion& b)
{
    if (const auto order = a.index() <=> b.index(); order != 0) {
        return order;
    }
    // The indexes are equal here, so std::get on b cannot throw. Other alternatives tie on index
    // alone.
    if (const auto* data = std::get_if<QueryFieldData>(&a)) {
        return CompareBytes(data->mFieldName, std::get<QueryFieldData>(b).mFieldName);
    }
    return std::strong_ordering::equal;
}

std::strong_ordering CompareField(const QueryField& a, const QueryField& b)
{
    if (const auto order = a.index() <=> b.index(); order != 0) {
        return order;
    }
    if (const auto* any = std::get_if<QueryFieldAny>(&a)) {
        const auto& other = std::get<QueryFieldAny>(b).mExclude;
        // Exclusions are compared in iteration order, so the same exclusions held in a different
        // sequence do not tie.
        return std::lexicographical_compare_three_way(any->mExclude.begin(), any->mExclude.end(),
                                                      other.begin(), other.end(), CompareExclusion);
    }
    if (const auto* data = std::get_if<QueryFieldData>(&a)) {
        return CompareBytes(data->mFieldName, std::get<QueryFieldData>(b).mFieldName);
    }
    return std::strong_ordering::equal;
}

// Members in declaration order; ByteString elements are uint8_t and the
// interior's int8_t, so the element comparisons have the wanted signedness.
std::strong_ordering CompareMembers(const Values::UnicodeString& a, const Values::UnicodeString& b)
{
    return CompareBytes(a.mSubstring, b.mSubstring);
}

std::strong_ordering CompareMembers(const Values::ByteString& a, const Values::ByteString& b)
{
    if (const auto order = CompareElements(a.mSubstring, b.mSubstring); order != 0) {
        return order;
    }
    // For equal bytes, false sorts before true, which keeps the case-sensitive and
    // case-insensitive forms distinct.
    return a.mAsciiCaseInsensitive <=> b.mAsciiCaseInsensitive;
}

std::strong_ordering CompareMembers(const Values::ByteStringBe2cDecimalBytewise& a,
                                    const Values::ByteStringBe2cDecimalBytewise& b)
{
    if (const auto order = CompareOptional(a.mLeadingPartial, b.mLeadingPartial); order != 0) {
        return order;
    }
    if (const auto order = CompareElements(a.mInteriorSubstring, b.mInteriorSubstring); order != 0) {
        return order;
    }
    return CompareOptional(a.mTrailingPartial, b.mTrailingPartial);
}

// Fallback for alternatives without an overload of their own. It looks at mSubstring alone, so an
// alternative with further members needs a dedicated overload, or values differing only in those
// members would tie.
template <typename Value>
std::strong_ordering CompareMembers(const Value& a, const Value& b)
{
    if constexpr (std::is_same_v<decltype(a.mSubstring), std::string>) {
        return CompareBytes(a.mSubstring, b.mSubstring);
    } else {
        return CompareElements(a.mSubstring, b.mSubstring);
    }
}

std::strong_ordering CompareValue(const FrameSearchSubstringValue& a, const FrameSearchSubstringValue& b)
{
    if (const auto order = a.index() <=> b.index(); order != 0) {
        return order;
    }
    // Visiting a alone suffices: equal indexes mean b holds the same alternative, and its type
    // selects the CompareMembers overload.
    return std::visit(
        [&b](const auto& left) {
            using Value = std::decay_t<decltype(left)>;
            return CompareMembers(left, std::get<Value>(b));
        },
        a);
}

} // namespace

bool QueryFieldLess(const QueryField& a, const QueryField& b)
{
    return CompareField(a, b) < 0;
}

bool FrameSearchSubstringValueLess(const FrameSearchSubstringValue& a, const FrameSearchSubstringValue& b)
{
    return CompareValue(a, b) < 0;
}

bool QueryTermLess(const FrameSearchQueryNodes::ColumnSubstring& a,
                   const FrameSearchQueryNodes::ColumnSubstring& b)
{
    if (const auto order = CompareField(a.mField, b.mField); order != 0) {
        return order < 0;
    }
    if (const auto order = CompareValue(a.mValue, b.mValue); order != 0) {
        return order < 0;
    }
    // A term without a position precedes one with a position: none against 3 gives true, 3 against
    // none gives false. When both lack one, the last line returns false, as a strict order
    // requires for equal terms.
    if (a.mRequiredPosition.has_value() != b.mRequiredPosition.has_value()) {
        return !a.mRequiredPosition.has_value();
    }
    return a.mRequiredPosition.has_value() && *a.mRequiredPosition < *b.mRequiredPosition;
}

} // namespace Varnel::Graph
