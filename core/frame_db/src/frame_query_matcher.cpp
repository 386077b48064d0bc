/*
 * Decides whether one frame satisfies a search query by testing the frame's values directly,
 * without any index. FrameQueryMatches walks the And and Or nodes and hands each leaf to
 * AnySelected, which picks the fields, and where asked the frame's type text, that the leaf
 * applies to. A substring leaf then visits SubstringTest, which presents the value as a sequence
 * of units (bytes, nibbles, bits or characters of decimal text) for one shared plain search,
 * Occurs; byte-wise decimal needles have a matcher of their own. An equality leaf compares whole
 * values. Nothing carries over between calls except the capacity of a per-thread text buffer.
 */
#include "frame_db/frame_query_matcher.h"

#include "varnel_base/number_text.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Varnel::Graph {

namespace {

namespace Nodes = FrameSearchQueryNodes;
namespace Values = FrameSearchSubstringValues;

// Changes only A to Z, whatever the locale. Bytes from 0x80 up stay as they are, so the non-ASCII
// characters of UTF-8 text match only byte for byte.
uint8_t FoldAscii(uint8_t unit)
{
    return unit >= 'A' && unit <= 'Z' ? static_cast<uint8_t>(unit + ('a' - 'A')) : unit;
}

struct Exact {
    bool operator()(uint8_t a, uint8_t b) const { return a == b; }
};

struct IgnoreAsciiCase {
    bool operator()(uint8_t a, uint8_t b) const { return FoldAscii(a) == FoldAscii(b); }
};

// The plain search of `needleSize` units in `haystackSize` units: anywhere,
// or starting exactly at `position` (which must lie inside the haystack).
// `haystack(i)` and `needle(i)` give unit i.
template <typename Haystack, typename Needle, typename Equal>
bool Occurs(std::size_t haystackSize, Haystack haystack, std::size_t needleSize, Needle needle,
            const std::optional<uint32_t>& position, Equal equal)
{
    // Does no bounds check of its own: both uses below first make sure that start + needleSize
    // stays within the haystack. An empty needle matches at once.
    const auto matchesAt = [&](std::size_t start) {
        for (std::size_t i = 0; i < needleSize; ++i) {
            if (!equal(haystack(start + i), needle(i))) {
                return false;
            }
        }
        return true;
    };
    if (position) {
        const std::size_t start = *position;
        // The first test keeps the subtraction from wrapping below zero. With 5 units and start 3,
        // a needle of 2 fits and one of 3 does not; start 5 fails even for an empty needle.
        if (start >= haystackSize || needleSize > haystackSize - start) {
            return false;
        }
        return matchesAt(start);
    }
    if (needleSize > haystackSize) {
        return false;
    }
    // The last start tried is haystackSize - needleSize, so a needle as long as the haystack is
    // tried once, at 0.
    for (std::size_t start = 0; start + needleSize <= haystackSize; ++start) {
        if (matchesAt(start)) {
            return true;
        }
    }
    return false;
}

template <typename Sequence, typename Equal>
bool OccursIn(const Sequence& haystack, const Sequence& needle, const std::optional<uint32_t>& position,
              Equal equal)
{
    // Both sides become unsigned bytes before they are compared or folded, so char's signedness
    // plays no part. A position therefore counts bytes, not characters, in UTF-8 text.
    return Occurs(
        haystack.size(), [&](std::size_t i) { return static_cast<uint8_t>(haystack[i]); }, needle.size(),
        [&](std::size_t i) { return static_cast<uint8_t>(needle[i]); }, position, equal);
}

// The view points into the caller's buffer, which must outlive it, and has no terminating zero.
// The longest int64 text is 20 characters with its sign, so 24 are enough.
std::string_view IntegerText(int64_t value, char (&buffer)[24])
{
    const auto end = std::to_chars(buffer, buffer + sizeof(buffer), value).ptr;
    return std::string_view(buffer, static_cast<std::size_t>(end - buffer));
}

// Writes the byte as a signed number: 0x7F gives "127", 0x80 gives "-128" and 0xFF gives "-1". As
// above, the view lives in the caller's buffer.
std::string_view SignedByteText(uint8_t byte, char (&buffer)[8])
{
    const auto end = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<int8_t>(byte)).ptr;
    return std::string_view(buffer, static_cast<std::size_t>(end - buffer));
}

// Bit i of an int64, most significant first, in two's complement.
uint8_t IntegerBit(int64_t value, std::size_t i)
{
    // i must stay below 64, or the shift count would wrap. i = 0 shifts by 63 and gives the sign
    // bit.
    return static_cast<uint8_t>((static_cast<uint64_t>(value) >> (63 - i)) & 1u);
}

uint8_t IntegerNibble(int64_t value, std::size_t i)
{
    // Nibble 0 is the most significant. For 0x1F, i = 14 shifts by 4 and gives 1, and i = 15
    // shifts by 0 and gives 0xF.
    return static_cast<uint8_t>((static_cast<uint64_t>(value) >> (60 - 4 * i)) & 0xFu);
}

// Looks for a run of neighbouring bytes, each read as signed decimal text: the leading partial
// must end the first byte's text, the interior values must equal whole bytes, and the trailing
// partial must begin the next byte's text. Leading "2", interior 5 and trailing "-1" match the
// bytes 12, 5, -16.
bool DecimalBytewiseMatches(const Values::ByteStringBe2cDecimalBytewise& value, const ByteString& bytes)
{
    // A lone partial has no neighbour to tie it to either end of a byte's text, so it may lie
    // anywhere within one: "2" is found in "127", which neither starts nor ends with it.
    const bool onlyOnePartial = value.mInteriorSubstring.empty() &&
                                value.mLeadingPartial.has_value() != value.mTrailingPartial.has_value();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char text[8];
        if (onlyOnePartial) {
            const std::string& partial = value.mLeadingPartial ? *value.mLeadingPartial : *value.mTrailingPartial;
            if (SignedByteText(bytes[i], text).find(partial) != std::string_view::npos) {
                return true;
            }
            continue;
        }
        std::size_t j = i;
        if (value.mLeadingPartial && !SignedByteText(bytes[j], text).ends_with(*value.mLeadingPartial)) {
            continue;
        }
        if (value.mLeadingPartial) {
            ++j;
        }
        const std::size_t interior = value.mInteriorSubstring.size();
        // j is at most bytes.size() here, since i is below it and the leading partial adds at most
        // one, so the subtraction cannot wrap.
        if (interior > bytes.size() - j) {
            continue;
        }
        bool interiorEqual = true;
        for (std::size_t k = 0; k < interior && interiorEqual; ++k) {
            interiorEqual = static_cast<int8_t>(bytes[j + k]) == value.mInteriorSubstring[k];
        }
        if (!interiorEqual) {
            continue;
        }
        j += interior;
        if (!value.mTrailingPartial) {
            return true;
        }
        // The interior may have used up the last byte, leaving none for the trailing partial; j is
        // checked before it is read.
        if (j < bytes.size() && SignedByteText(bytes[j], text).starts_with(*value.mTrailingPartial)) {
            return true;
        }
    }
    return false;
}

// The substring test of one needle kind on one field value.
class SubstringTest {
public:
    // Keeps references only, so the field and the position must outlive the object. std::visit
    // picks the overload for the needle's kind, and each overload answers false when the field
    // holds a different type of value.
    SubstringTest(const FrameV2Value& field, const std::optional<uint32_t>& position)
        : mField(field), mPosition(position)
    {
    }

    bool operator()(const Values::UnicodeString& value) const
    {
        const auto* text = std::get_if<std::string>(&mField);
        if (text == nullptr || text->empty() || value.mSubstring.empty()) {
            return false;
        }
        return OccursIn(std::string_view(*text), std::string_view(value.mSubstring), mPosition, IgnoreAsciiCase{});
    }

    bool operator()(const Values::ByteString& value) const
    {
        const auto* bytes = Bytes();
        if (bytes == nullptr || value.mSubstring.empty()) {
            return false;
        }
        return value.mAsciiCaseInsensitive ? OccursIn(*bytes, value.mSubstring, mPosition, IgnoreAsciiCase{})
                                           : OccursIn(*bytes, value.mSubstring, mPosition, Exact{});
    }

    bool operator()(const Values::ByteStringNibble& value) const
    {
        const auto* bytes = Bytes();
        if (bytes == nullptr || value.mSubstring.empty()) {
            return false;
        }
        // The high nibble comes first: 0xA5 reads as 0xA, then 0x5. Positions count nibbles, so a
        // match may start in the middle of a byte.
        return Occurs(
            bytes->size() * 2,
            [&](std::size_t i) {
                const uint8_t byte = (*bytes)[i / 2];
                return static_cast<uint8_t>(i % 2 == 0 ? byte >> 4 : byte & 0xFu);
            },
            value.mSubstring.size(), [&](std::size_t i) { return value.mSubstring[i]; }, mPosition, Exact{});
    }

    bool operator()(const Values::ByteStringBinary& value) const
    {
        const auto* bytes = Bytes();
        if (bytes == nullptr || value.mSubstring.empty()) {
            return false;
        }
        // Bits run from the top of each byte: i = 10 is byte 1 shifted right by 5. Positions count
        // bits.
        return Occurs(
            bytes->size() * 8,
            [&](std::size_t i) { return static_cast<uint8_t>(((*bytes)[i / 8] >> (7 - i % 8)) & 1u); },
            value.mSubstring.size(), [&](std::size_t i) { return value.mSubstring[i]; }, mPosition, Exact{});
    }

    bool operator()(const Values::ByteStringBe2cDecimalBytewise& value) const
    {
        const auto* bytes = Bytes();
        return bytes != nullptr && DecimalBytewiseMatches(value, *bytes);
    }

    bool operator()(const Values::IntegerDecimal& value) const
    {
        const auto* integer = std::get_if<int64_t>(&mField);
        if (integer == nullptr) {
            return false;
        }
        char buffer[24];
        // Positions count characters of the decimal text, the minus sign included: in -42 the
        // needle "42" sits at position 1.
        return OccursIn(IntegerText(*integer, buffer), std::string_view(value.mSubstring), mPosition, Exact{});
    }

    bool operator()(const Values::IntegerBe2cNibble& value) const
    {
        const auto* integer = std::get_if<int64_t>(&mField);
        if (integer == nullptr) {
            return false;
        }
        // The integer always has all 16 nibbles, leading zeros included, so for the value 5 the
        // needle 5 is found only at position 15.
        return Occurs(
            16, [&](std::size_t i) { return IntegerNibble(*integer, i); }, value.mSubstring.size(),
            [&](std::size_t i) { return value.mSubstring[i]; }, mPosition, Exact{});
    }

    bool operator()(const Values::IntegerBe2cBinary& value) const
    {
        const auto* integer = std::get_if<int64_t>(&mField);
        if (integer == nullptr) {
            return false;
        }
        return Occurs(
            64, [&](std::size_t i) { return IntegerBit(*integer, i); }, value.mSubstring.size(),
            [&](std::size_t i) { return value.mSubstring[i]; }, mPosition, Exact{});
    }

    bool operator()(const Values::FloatingDecimal& value) const
    {
        const auto* number = std::get_if<double>(&mField);
        if (number == nullptr) {
            return false;
        }
        // Reused per thread: the text is rebuilt for every test without
        // allocating once the buffer has grown.
        thread_local std::string text;
        text.clear();
        DoubleToShortestString(text, *number);
        // Case is ignored so that any letters in the number's text match either way.
        return OccursIn(std::string_view(text), std::string_view(value.mSubstring), mPosition, IgnoreAsciiCase{});
    }

private:
    // A non-empty byte array, or null: an empty one never matches.
    const ByteString* Bytes() const
    {
        const auto* bytes = std::get_if<ByteString>(&mField);
        return bytes != nullptr && !bytes->empty() ? bytes : nullptr;
    }

    const FrameV2Value& mField;
    const std::optional<uint32_t>& mPosition;
};

bool TypeTextContains(const std::string& type, const std::string& needle)
{
    // Without this test an empty needle would be found in an empty type text.
    if (type.empty()) {
        return false;
    }
    return OccursIn(std::string_view(type), std::string_view(needle), std::nullopt, IgnoreAsciiCase{});
}

// Values of different types are never equal: the integer 1 does not match the double 1.0.
bool ValuesEqual(const FrameV2Value& a, const FrameV2Value& b)
{
    // std::variant's == compares doubles with ==, so -0.0 equals 0.0 and a
    // NaN equals nothing.
    return a.index() == b.index() && a == b;
}

bool Excluded(const QueryFieldAny& any, const std::string& fieldName)
{
    for (const QueryFieldExclusion& exclusion : any.mExclude) {
        // Only exclusions by field name count here; one of the type text leaves every field
        // selected.
        if (const auto* data = std::get_if<QueryFieldData>(&exclusion); data && data->mFieldName == fieldName) {
            return true;
        }
    }
    return false;
}

bool ExcludesType(const QueryFieldAny& any)
{
    for (const QueryFieldExclusion& exclusion : any.mExclude) {
        if (std::holds_alternative<QueryFieldType>(exclusion)) {
            return true;
        }
    }
    return false;
}

// Tests `test` on every field the selector picks; `typeTest` decides for the
// type text when the selector includes it.
template <typename FieldTest, typename TypeTest>
bool AnySelected(const QueryField& field, const FrameV2Data& frame, FieldTest test, TypeTest typeTest)
{
    if (const auto* data = std::get_if<QueryFieldData>(&field)) {
        for (const FrameV2Field& candidate : frame.mData) {
            // A frame may hold several fields of one name, so the search goes on after a field
            // whose value fails.
            if (candidate.mName == data->mFieldName && test(candidate.mValue)) {
                return true;
            }
        }
        return false;
    }
    if (std::holds_alternative<QueryFieldType>(field)) {
        return typeTest();
    }
    // The selector must be QueryFieldAny by now; std::get would throw for any other alternative.
    const auto& any = std::get<QueryFieldAny>(field);
    for (const FrameV2Field& candidate : frame.mData) {
        if (!Excluded(any, candidate.mName) && test(candidate.mValue)) {
            return true;
        }
    }
    // The type text comes last, only when no field matched, and an exclusion of the type takes it
    // out.
    return !ExcludesType(any) && typeTest();
}

bool SubstringMatches(const Nodes::ColumnSubstring& leaf, const FrameV2Data& frame)
{
    return AnySelected(
        leaf.mField, frame,
        [&](const FrameV2Value& value) { return std::visit(SubstringTest(value, leaf.mRequiredPosition), leaf.mValue); },
        [&] {
            // Only a text needle can match the type text; byte, integer and floating needles
            // answer false.
            const auto* text = std::get_if<Values::UnicodeString>(&leaf.mValue);
            return text != nullptr && TypeTextContains(frame.mType, text->mSubstring);
        });
}

bool EqualityMatches(const Nodes::ColumnEquality& leaf, const FrameV2Data& frame)
{
    return AnySelected(
        leaf.mField, frame, [&](const FrameV2Value& value) { return ValuesEqual(value, leaf.mValue); },
        [&] {
            // The type must equal the text exactly, case included, whereas the substring test
            // ignores ASCII case.
            const auto* text = std::get_if<std::string>(&leaf.mValue);
            return text != nullptr && frame.mType == *text;
        });
}

} // namespace

bool FrameQueryMatches(const FrameSearchQueryNode& query, const FrameV2Data& frame)
{
    if (const auto* all = std::get_if<Nodes::And>(&query)) {
        // Stops at the first term that fails. An And without terms matches every frame.
        for (const FrameSearchQueryNode& term : all->mTerms) {
            if (!FrameQueryMatches(term, frame)) {
                return false;
            }
        }
        return true;
    }
    if (const auto* some = std::get_if<Nodes::Or>(&query)) {
        // Stops at the first term that matches. An Or without terms matches no frame.
        for (const FrameSearchQueryNode& term : some->mTerms) {
            if (FrameQueryMatches(term, frame)) {
                return true;
            }
        }
        return false;
    }
    if (const auto* substring = std::get_if<Nodes::ColumnSubstring>(&query)) {
        return SubstringMatches(*substring, frame);
    }
    if (const auto* equality = std::get_if<Nodes::ColumnEquality>(&query)) {
        return EqualityMatches(*equality, frame);
    }
    // Of the nodes not handled above, only True matches; any other kind answers false.
    return std::holds_alternative<Nodes::True>(query);
}

} // namespace Varnel::Graph
