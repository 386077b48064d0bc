/*
 * Compares frame search queries and moves them to and from JSON. A search query is a tree: And and
 * Or nodes hold further nodes as terms, while the column nodes and True end a branch. Each variant
 * alternative writes its own kVariantId, and the reader of a node uses that id to choose the type
 * to build. Reading recurses once per level of the tree and is bounded by a depth counter kept per
 * thread. FrameQuery is the separate, flat form, a list of filters.
 */
#include "graph_data/frame_query_records.h"

#include "varnel_base/varnel_exception.h"

#include <rapidjson/document.h>

#include <type_traits>
#include <utility>

namespace Varnel::Graph {

namespace FrameSearchQueryNodes {

bool And::operator==(const And& other) const {
    return mTerms == other.mTerms;
}

bool Or::operator==(const Or& other) const {
    return mTerms == other.mTerms;
}

} // namespace FrameSearchQueryNodes

// The alternatives must match before their contents are compared, so an And never equals an Or
// over the same terms. For And and Or the comparison comes back here for the nested terms.
bool operator==(const FrameSearchQueryNode& a, const FrameSearchQueryNode& b) {
    return a.AsVariant() == b.AsVariant();
}

} // namespace Varnel::Graph

namespace Varnel {

namespace {

namespace Values = Graph::FrameSearchSubstringValues;
namespace Nodes = Graph::FrameSearchQueryNodes;

// Depth of the query node being read on this thread.
thread_local std::size_t gQueryReadDepth = 0;

// Counts one level for as long as it lives. Because the destructor lowers the count, a read that
// fails deep in the tree still brings the counter back to where it began, and the next query on
// the thread starts from zero.
class QueryDepthGuard {
public:
    QueryDepthGuard() {
        // Tested before the increment: when a constructor throws, its destructor does not run, so
        // a refused level must not have been counted. With a limit of 3, the third nested node
        // passes and the fourth is refused.
        if (gQueryReadDepth >= Graph::kMaxQueryDepth) {
            throw VarnelException(std::string(Graph::kQueryTooDeepMessage));
        }
        ++gQueryReadDepth;
    }
    ~QueryDepthGuard() { --gQueryReadDepth; }
    // A copy would lower the counter a second time for a level that was raised once.
    QueryDepthGuard(const QueryDepthGuard&) = delete;
    QueryDepthGuard& operator=(const QueryDepthGuard&) = delete;
};

// An equality value is a frame field value: a double may be NaN or an
// infinity (taken from a decoded frame) and travels as the frame text does,
// as NaN, Infinity or -Infinity (see graph_data/frame_json_text.h).
void WriteEqualityValue(Graph::FrameV2Value& value, SerializeData& data) {
    std::visit([&data](auto& alternative) {
        using T = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<T, double>) {
            data.CreateValue()->SetDouble(alternative);
        } else {
            Serialize<T>(alternative, data);
        }
    }, value);
}

// By JSON kind: string, integer within int64, array, boolean; any other
// number is read as a double so that a written double value reads back.
void ReadEqualityValue(Graph::FrameV2Value& value, SerializeData& data) {
    const JsonValue* json = data.GetValue();
    // A missing value is reported in the same way as one of an unsupported kind.
    if (json == nullptr) {
        Detail::ThrowVariantParseFailed();
    }
    if (json->IsString()) {
        std::string text;
        Serialize<std::string>(text, data);
        value = std::move(text);
    } else if (json->IsInt64()) {
        value = json->GetInt64();
    } else if (json->IsNumber()) {
        // Reached only by numbers that IsInt64 refused, which is why that test has to come first.
        // 5 becomes an integer above; 5.0 and 9223372036854775808, one past the int64 range,
        // become doubles here.
        value = json->GetDouble();
    } else if (json->IsArray()) {
        Graph::ByteString bytes;
        Serialize<Graph::ByteString>(bytes, data);
        value = std::move(bytes);
    } else if (json->IsBool()) {
        value = json->GetBool();
    } else {
        Detail::ThrowVariantParseFailed();
    }
}

// Returns false and leaves node alone when the id belongs to another alternative, so calls can be
// chained. On a match the alternative is read in full before it is assigned; if that read throws,
// node keeps its former value.
template <typename Alternative>
bool ReadNodeAlternative(Graph::FrameSearchQueryNode& node, const std::string& type,
                         SerializeData& data) {
    if (type != Alternative::kVariantId) {
        return false;
    }
    Alternative alternative;
    Serialize<Alternative>(alternative, data);
    node = std::move(alternative);
    return true;
}

} // namespace

// Carries no data besides its id, so the target is not touched.
template <>
void Serialize<Graph::QueryFieldType>(Graph::QueryFieldType& /*target*/, SerializeData& data) {
    SerializeVariantId(Graph::QueryFieldType::kVariantId, data);
}

template <>
void Serialize<Graph::QueryFieldData>(Graph::QueryFieldData& target, SerializeData& data) {
    SerializeVariantId(Graph::QueryFieldData::kVariantId, data);
    SerializeField(target.mFieldName, "/fieldName", data);
}

template <>
void Serialize<Graph::QueryFieldAny>(Graph::QueryFieldAny& target, SerializeData& data) {
    SerializeVariantId(Graph::QueryFieldAny::kVariantId, data);
    SerializeField(target.mExclude, "/exclude", data);
}

template <>
void Serialize<Graph::SignedByteString>(Graph::SignedByteString& target, SerializeData& data) {
    if (data.IsWriting()) {
        Detail::BeginArray(data);
        for (const int8_t byte : target) {
            int32_t number = byte;
            // Shares the parent's allocator, so the element's memory lasts as long as the array it
            // is added to.
            SerializeData child(data.GetAllocator());
            Serialize<int32_t>(number, child);
            Detail::AppendElement(data, child);
        }
        return;
    }
    const std::size_t size = Detail::ArraySize(data);
    // Cleared only once the size is known, so input refused by ArraySize leaves the target as it
    // was.
    target.clear();
    for (std::size_t i = 0; i < size; ++i) {
        SerializeData child = Detail::ArrayElement(data, i);
        int32_t number = 0;
        Serialize<int32_t>(number, child);
        // Only the low eight bits count, so signed and unsigned spellings of a byte meet: -56 and
        // 200 both give 0xC8, stored as -56. Writing always uses the signed form.
        target.push_back(static_cast<int8_t>(static_cast<uint8_t>(number & 0xFF)));
    }
}

// Several of the substring values below have /substring as their only field, so the variant id is
// all that tells them apart in the JSON. Changing an id makes queries written earlier unreadable.
template <>
void Serialize<Values::UnicodeString>(Values::UnicodeString& target, SerializeData& data) {
    SerializeVariantId(Values::UnicodeString::kVariantId, data);
    SerializeField(target.mSubstring, "/substring", data);
}

template <>
void Serialize<Values::ByteString>(Values::ByteString& target, SerializeData& data) {
    SerializeVariantId(Values::ByteString::kVariantId, data);
    SerializeField(target.mSubstring, "/substring", data);
    SerializeField(target.mAsciiCaseInsensitive, "/asciiCaseInsensitive", data);
}

template <>
void Serialize<Values::ByteStringNibble>(Values::ByteStringNibble& target, SerializeData& data) {
    SerializeVariantId(Values::ByteStringNibble::kVariantId, data);
    SerializeField(target.mSubstring, "/substring", data);
}

template <>
void Serialize<Values::ByteStringBinary>(Values::ByteStringBinary& target, SerializeData& data) {
    SerializeVariantId(Values::ByteStringBinary::kVariantId, data);
    SerializeField(target.mSubstring, "/substring", data);
}

template <>
void Serialize<Values::ByteStringBe2cDecimalBytewise>(Values::ByteStringBe2cDecimalBytewise& target,
                                                      SerializeData& data) {
    SerializeVariantId(Values::ByteStringBe2cDecimalBytewise::kVariantId, data);
    SerializeField(target.mLeadingPartial, "/leadingPartial", data);
    SerializeField(target.mInteriorSubstring, "/interiorSubstring", data);
    SerializeField(target.mTrailingPartial, "/trailingPartial", data);
}

template <>
void Serialize<Values::IntegerDecimal>(Values::IntegerDecimal& target, SerializeData& data) {
    SerializeVariantId(Values::IntegerDecimal::kVariantId, data);
    SerializeField(target.mSubstring, "/substring", data);
}

template <>
void Serialize<Values::IntegerBe2cNibble>(Values::IntegerBe2cNibble& target, SerializeData& data) {
    SerializeVariantId(Values::IntegerBe2cNibble::kVariantId, data);
    SerializeField(target.mSubstring, "/substring", data);
}

template <>
void Serialize<Values::IntegerBe2cBinary>(Values::IntegerBe2cBinary& target, SerializeData& data) {
    SerializeVariantId(Values::IntegerBe2cBinary::kVariantId, data);
    SerializeField(target.mSubstring, "/substring", data);
}

template <>
void Serialize<Values::FloatingDecimal>(Values::FloatingDecimal& target, SerializeData& data) {
    SerializeVariantId(Values::FloatingDecimal::kVariantId, data);
    SerializeField(target.mSubstring, "/substring", data);
}

// Reading the terms leads back into the node transfer while the guard of the enclosing node is
// still alive. Depth therefore measures nesting and not size: an And over 100 plain column nodes
// is two levels deep.
template <>
void Serialize<Nodes::And>(Nodes::And& target, SerializeData& data) {
    SerializeVariantId(Nodes::And::kVariantId, data);
    SerializeField(target.mTerms, "/terms", data);
}

template <>
void Serialize<Nodes::Or>(Nodes::Or& target, SerializeData& data) {
    SerializeVariantId(Nodes::Or::kVariantId, data);
    SerializeField(target.mTerms, "/terms", data);
}

template <>
void Serialize<Nodes::ColumnSubstring>(Nodes::ColumnSubstring& target, SerializeData& data) {
    SerializeVariantId(Nodes::ColumnSubstring::kVariantId, data);
    SerializeField(target.mField, "/field", data);
    SerializeField(target.mValue, "/value", data);
    SerializeField(target.mRequiredPosition, "/requiredPosition", data);
}

// The value is transferred by hand, since an equality value is told apart by its JSON kind and has
// no variant id. The write and read branches must use the same path.
template <>
void Serialize<Nodes::ColumnEquality>(Nodes::ColumnEquality& target, SerializeData& data) {
    SerializeVariantId(Nodes::ColumnEquality::kVariantId, data);
    SerializeField(target.mField, "/field", data);
    if (data.IsWriting()) {
        SerializeData child(data.GetAllocator());
        WriteEqualityValue(target.mValue, child);
        // 6 is the length of "/value" with its slash; it has to change together with the path,
        // here and in the read below.
        Detail::WriteMember(data, "/value", 6, child);
        return;
    }
    SerializeData child = Detail::ReadMember(data, "/value", 6);
    ReadEqualityValue(target.mValue, child);
}

template <>
void Serialize<Nodes::True>(Nodes::True& /*target*/, SerializeData& data) {
    SerializeVariantId(Nodes::True::kVariantId, data);
}

// Writing adds no wrapper, as each alternative puts down its own id. Reading looks at that id
// first and then offers it to the alternatives in turn. An alternative added to the variant also
// needs a line in the read chain, or it could be written but not read back.
template <>
void Serialize<Graph::FrameSearchQueryNode>(Graph::FrameSearchQueryNode& target,
                                            SerializeData& data) {
    if (data.IsWriting()) {
        // A valueless node throws std::bad_variant_access here.
        std::visit([&data](auto& alternative) {
            Serialize<std::decay_t<decltype(alternative)>>(alternative, data);
        }, target.AsVariant());
        return;
    }
    // Held until the function returns, so it covers the reads of all nested terms. Writing does
    // not count depth.
    QueryDepthGuard guard;
    const std::string type = Detail::ReadVariantType(data);
    // Filled apart from the target, which keeps its old query if the read throws.
    Graph::FrameSearchQueryNode node;
    // The || chain stops at the first alternative that accepts the id; an id that none accepts is
    // an error.
    if (!(ReadNodeAlternative<Nodes::And>(node, type, data) ||
          ReadNodeAlternative<Nodes::Or>(node, type, data) ||
          ReadNodeAlternative<Nodes::ColumnSubstring>(node, type, data) ||
          ReadNodeAlternative<Nodes::ColumnEquality>(node, type, data) ||
          ReadNodeAlternative<Nodes::True>(node, type, data))) {
        Detail::ThrowVariantParseFailed();
    }
    target = std::move(node);
}

template <>
void Serialize<Graph::FrameQueryFilter>(Graph::FrameQueryFilter& target, SerializeData& data) {
    SerializeField(target.mOp, "/op", data);
    SerializeField(target.mField, "/field", data);
    SerializeField(target.mValue, "/value", data);
}

// The filters form a plain list with no nodes nested in it, so no depth guard is needed.
template <>
void Serialize<Graph::FrameQuery>(Graph::FrameQuery& target, SerializeData& data) {
    SerializeField(target.mFilters, "/filters", data);
}

} // namespace Varnel
