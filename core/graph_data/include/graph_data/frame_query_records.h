#pragma once

// The frame query model: column selectors, substring values, the query tree
// (FrameSearchQueryNode) carried by frame search messages and analyzer export
// jobs, and the flat filter list (FrameQuery) of the analyzer trigger, with
// their JSON forms. Plain values; copies are deep. The frame database builds
// its evaluation and ordering on these types.
//
// Tagged variants are JSON objects with "/type" holding the alternative's tag
// (its unqualified name) followed by the alternative's members. Reading tries
// the alternatives in index order: a value that is not an object, or whose
// "/type" is no tag, fails with "all variant options failed to parse"; an
// object without a string "/type" fails with the string reader's error.

#include "graph_data/byte_string.h"
#include "graph_data/frame_query_value.h"
#include "graph_data/frame_v2_data.h"

#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Varnel::Graph {

// Column selectors.
struct QueryFieldType {
    static constexpr std::string_view kVariantId = "QueryFieldType";
    [[nodiscard]] bool operator==(const QueryFieldType& other) const = default;
};

struct QueryFieldData {
    static constexpr std::string_view kVariantId = "QueryFieldData";
    std::string mFieldName;  // "/fieldName"
    [[nodiscard]] bool operator==(const QueryFieldData& other) const = default;
};

using QueryFieldExclusion = std::variant<QueryFieldType, QueryFieldData>;

// Every data field of a frame and, for text values, its type text, less the
// excluded ones.
struct QueryFieldAny {
    static constexpr std::string_view kVariantId = "QueryFieldAny";
    std::vector<QueryFieldExclusion> mExclude;  // "/exclude", required
    [[nodiscard]] bool operator==(const QueryFieldAny& other) const = default;
};

using QueryField = std::variant<QueryFieldAny, QueryFieldType, QueryFieldData>;

// Signed bytes of a decimal bytewise substring; JSON integers -128 to 127,
// reading keeps the low 8 bits (200 reads as -56).
using SignedByteString = absl::InlinedVector<int8_t, 8>;

namespace FrameSearchSubstringValues {

struct UnicodeString {
    static constexpr std::string_view kVariantId = "UnicodeString";
    std::string mSubstring;
    [[nodiscard]] bool operator==(const UnicodeString& other) const = default;
};

struct ByteString {
    static constexpr std::string_view kVariantId = "ByteString";
    ::Varnel::Graph::ByteString mSubstring;
    bool mAsciiCaseInsensitive = false;
    [[nodiscard]] bool operator==(const ByteString& other) const = default;
};

// Each element one nibble, 0 to 15.
struct ByteStringNibble {
    static constexpr std::string_view kVariantId = "ByteStringNibble";
    ::Varnel::Graph::ByteString mSubstring;
    [[nodiscard]] bool operator==(const ByteStringNibble& other) const = default;
};

// Each element one bit, 0 or 1.
struct ByteStringBinary {
    static constexpr std::string_view kVariantId = "ByteStringBinary";
    ::Varnel::Graph::ByteString mSubstring;
    [[nodiscard]] bool operator==(const ByteStringBinary& other) const = default;
};

struct ByteStringBe2cDecimalBytewise {
    static constexpr std::string_view kVariantId = "ByteStringBe2cDecimalBytewise";
    std::optional<std::string> mLeadingPartial;
    SignedByteString mInteriorSubstring;
    std::optional<std::string> mTrailingPartial;
    [[nodiscard]] bool operator==(const ByteStringBe2cDecimalBytewise& other) const = default;
};

struct IntegerDecimal {
    static constexpr std::string_view kVariantId = "IntegerDecimal";
    std::string mSubstring;
    [[nodiscard]] bool operator==(const IntegerDecimal& other) const = default;
};

struct IntegerBe2cNibble {
    static constexpr std::string_view kVariantId = "IntegerBe2cNibble";
    ::Varnel::Graph::ByteString mSubstring;
    [[nodiscard]] bool operator==(const IntegerBe2cNibble& other) const = default;
};

struct IntegerBe2cBinary {
    static constexpr std::string_view kVariantId = "IntegerBe2cBinary";
    ::Varnel::Graph::ByteString mSubstring;
    [[nodiscard]] bool operator==(const IntegerBe2cBinary& other) const = default;
};

struct FloatingDecimal {
    static constexpr std::string_view kVariantId = "FloatingDecimal";
    std::string mSubstring;
    [[nodiscard]] bool operator==(const FloatingDecimal& other) const = default;
};

} // namespace FrameSearchSubstringValues

using FrameSearchSubstringValue = std::variant<
    FrameSearchSubstringValues::UnicodeString, FrameSearchSubstringValues::ByteString,
    FrameSearchSubstringValues::ByteStringNibble, FrameSearchSubstringValues::ByteStringBinary,
    FrameSearchSubstringValues::ByteStringBe2cDecimalBytewise,
    FrameSearchSubstringValues::IntegerDecimal, FrameSearchSubstringValues::IntegerBe2cNibble,
    FrameSearchSubstringValues::IntegerBe2cBinary, FrameSearchSubstringValues::FloatingDecimal>;

struct FrameSearchQueryNode;

namespace FrameSearchQueryNodes {

// Matches when every term matches; no terms: always.
struct And {
    static constexpr std::string_view kVariantId = "And";
    std::vector<FrameSearchQueryNode> mTerms;  // "/terms", required
    [[nodiscard]] bool operator==(const And& other) const;
};

// Matches when some term matches; no terms: never.
struct Or {
    static constexpr std::string_view kVariantId = "Or";
    std::vector<FrameSearchQueryNode> mTerms;  // "/terms", required
    [[nodiscard]] bool operator==(const Or& other) const;
};

struct ColumnSubstring {
    static constexpr std::string_view kVariantId = "ColumnSubstring";
    QueryField mField;                         // "/field"
    FrameSearchSubstringValue mValue;          // "/value"
    std::optional<uint32_t> mRequiredPosition; // "/requiredPosition", optional
    [[nodiscard]] bool operator==(const ColumnSubstring& other) const = default;
};

// "/value" is the bare JSON value: string, integer (int64), array of bytes,
// number (double) or boolean.
struct ColumnEquality {
    static constexpr std::string_view kVariantId = "ColumnEquality";
    QueryField mField;    // "/field"
    FrameV2Value mValue;  // "/value"
    [[nodiscard]] bool operator==(const ColumnEquality& other) const = default;
};

struct True {
    static constexpr std::string_view kVariantId = "True";
    [[nodiscard]] bool operator==(const True& other) const = default;
};

} // namespace FrameSearchQueryNodes

using FrameSearchQueryNodeVariant =
    std::variant<FrameSearchQueryNodes::And, FrameSearchQueryNodes::Or,
                 FrameSearchQueryNodes::ColumnSubstring, FrameSearchQueryNodes::ColumnEquality,
                 FrameSearchQueryNodes::True>;

// One node of a query tree; a default node is an And without terms. The tree
// is recursive through the terms of And and Or.
struct FrameSearchQueryNode : FrameSearchQueryNodeVariant {
    using FrameSearchQueryNodeVariant::FrameSearchQueryNodeVariant;
    using FrameSearchQueryNodeVariant::operator=;

    [[nodiscard]] const FrameSearchQueryNodeVariant& AsVariant() const { return *this; }
    [[nodiscard]] FrameSearchQueryNodeVariant& AsVariant() { return *this; }
};

[[nodiscard]] bool operator==(const FrameSearchQueryNode& a, const FrameSearchQueryNode& b);

// Deepest query tree read from JSON: a node nested deeper is refused with
// VarnelException kQueryTooDeepMessage, so outside input cannot exhaust the
// stack.
inline constexpr std::size_t kMaxQueryDepth = 64;
inline constexpr std::string_view kQueryTooDeepMessage =
    "frame query is nested deeper than 64 levels";

// The flat filter list of the analyzer trigger.
VARNEL_REFLECTED_ENUM(FrameQueryOp, int32_t, Substring = 0, Equality = 1, Disequality = 2);

struct FrameQueryFilter {
    FrameQueryOp mOp = FrameQueryOp::Substring;  // "/op"
    QueryField mField;                           // "/field"
    FrameQueryValue mValue;                      // "/value"
    [[nodiscard]] bool operator==(const FrameQueryFilter& other) const = default;
};

struct FrameQuery {
    std::vector<FrameQueryFilter> mFilters;  // "/filters", required
    [[nodiscard]] bool operator==(const FrameQuery& other) const = default;
};

// The frame database's query model names the same types this way.
using QueryFilterOp = FrameQueryOp;
using QueryFilter = FrameQueryFilter;
using QueryFilterList = FrameQuery;

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::QueryFieldType>(Graph::QueryFieldType& target, SerializeData& data);
template <> void Serialize<Graph::QueryFieldData>(Graph::QueryFieldData& target, SerializeData& data);
template <> void Serialize<Graph::QueryFieldAny>(Graph::QueryFieldAny& target, SerializeData& data);
template <> void Serialize<Graph::SignedByteString>(Graph::SignedByteString& target,
                                                    SerializeData& data);
template <> void Serialize<Graph::FrameSearchSubstringValues::UnicodeString>(
    Graph::FrameSearchSubstringValues::UnicodeString& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchSubstringValues::ByteString>(
    Graph::FrameSearchSubstringValues::ByteString& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchSubstringValues::ByteStringNibble>(
    Graph::FrameSearchSubstringValues::ByteStringNibble& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchSubstringValues::ByteStringBinary>(
    Graph::FrameSearchSubstringValues::ByteStringBinary& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchSubstringValues::ByteStringBe2cDecimalBytewise>(
    Graph::FrameSearchSubstringValues::ByteStringBe2cDecimalBytewise& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchSubstringValues::IntegerDecimal>(
    Graph::FrameSearchSubstringValues::IntegerDecimal& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchSubstringValues::IntegerBe2cNibble>(
    Graph::FrameSearchSubstringValues::IntegerBe2cNibble& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchSubstringValues::IntegerBe2cBinary>(
    Graph::FrameSearchSubstringValues::IntegerBe2cBinary& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchSubstringValues::FloatingDecimal>(
    Graph::FrameSearchSubstringValues::FloatingDecimal& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchQueryNodes::And>(Graph::FrameSearchQueryNodes::And& target,
                                                              SerializeData& data);
template <> void Serialize<Graph::FrameSearchQueryNodes::Or>(Graph::FrameSearchQueryNodes::Or& target,
                                                             SerializeData& data);
template <> void Serialize<Graph::FrameSearchQueryNodes::ColumnSubstring>(
    Graph::FrameSearchQueryNodes::ColumnSubstring& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchQueryNodes::ColumnEquality>(
    Graph::FrameSearchQueryNodes::ColumnEquality& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchQueryNodes::True>(
    Graph::FrameSearchQueryNodes::True& target, SerializeData& data);
// Reading goes into a fresh node that replaces `target` only on success; a
// tree deeper than kMaxQueryDepth is refused. Writing a valueless node throws
// std::bad_variant_access.
template <> void Serialize<Graph::FrameSearchQueryNode>(Graph::FrameSearchQueryNode& target,
                                                        SerializeData& data);
template <> void Serialize<Graph::FrameQueryFilter>(Graph::FrameQueryFilter& target,
                                                    SerializeData& data);
template <> void Serialize<Graph::FrameQuery>(Graph::FrameQuery& target, SerializeData& data);

} // namespace Varnel
