/*
 * Decides whether a frame satisfies a list of filters joined by AND. QueryMatches asks
 * FilterMatches about one filter after another until one fails; that function picks the frame
 * type, one named field or the whole field list, and Test applies the operation to a field's
 * value. Two visitors supply the comparison for each value type: equality stays within the type,
 * while substring search works on text or raw bytes.
 */
#include "analyzer_trigger_node/query_matches.h"

#include <fmt/format.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace Varnel::Graph {

namespace {

// A view of the caller's bytes, not a copy, so it must not outlive them.
std::string_view AsText(const ByteString& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Each byte as an unsigned decimal number, one space between numbers.
std::string DecimalText(const ByteString& bytes)
{
    // Bytes 1 and 35 give "1 35", in which "1 3" is found: a match can begin or end inside a
    // number.
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            text += ' ';
        }
        text += std::to_string(bytes[i]);
    }
    return text;
}

std::string FixedText(double value)
{
    // %f writes six decimals, so 1.5 becomes 1.500000. The longest double takes 317 characters
    // with sign, 309 digits, point and decimals, so the buffer never cuts the text.
    char buffer[512];
    const int length = std::snprintf(buffer, sizeof(buffer), "%f", value);
    return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// Compares without conversion: an integer field looks at mInt64Value alone, and when that is unset
// the answer is false, even if mDoubleValue holds the same number.
struct ValueEquals {
    const FrameQueryValue& mQuery;
    bool operator()(const std::string& value) const { return value == mQuery.mStringValue; }
    bool operator()(int64_t value) const { return mQuery.mInt64Value && *mQuery.mInt64Value == value; }
    bool operator()(const ByteString& value) const { return mQuery.mByteArrayValue && *mQuery.mByteArrayValue == value; }
    bool operator()(double value) const { return mQuery.mDoubleValue && *mQuery.mDoubleValue == value; }
    bool operator()(bool value) const { return mQuery.mBoolValue && *mQuery.mBoolValue == value; }
};

struct ValueContains {
    const FrameQueryValue& mQuery;
    bool operator()(const std::string& value) const { return ContainsBytes(value, mQuery.mStringValue); }
    bool operator()(int64_t value) const { return ContainsBytes(std::to_string(value), mQuery.mStringValue); }
    bool operator()(const ByteString& value) const
    {
        // Given bytes win over the text, and an empty array finds nothing rather than falling back
        // to it.
        if (mQuery.mByteArrayValue) {
            return ContainsBytes(AsText(value), AsText(*mQuery.mByteArrayValue));
        }
        // The decimal text is only built when there is text to look for.
        return !mQuery.mStringValue.empty() && ContainsBytes(DecimalText(value), mQuery.mStringValue);
    }
    bool operator()(double value) const { return ContainsBytes(FixedText(value), mQuery.mStringValue); }
    bool operator()(bool value) const { return ContainsBytes(value ? "1" : "0", mQuery.mStringValue); }
};

bool Test(FrameQueryOp op, const FrameV2Value& value, const FrameQueryValue& query)
{
    switch (op) {
    case FrameQueryOp::Substring:
        return std::visit(ValueContains{query}, value);
    case FrameQueryOp::Equality:
        return std::visit(ValueEquals{query}, value);
    case FrameQueryOp::Disequality:
        // A field whose type has no value in the query counts as different, since ValueEquals is
        // false for it.
        return !std::visit(ValueEquals{query}, value);
    }
    throw std::runtime_error(fmt::format("Unrecognized query op: {}", static_cast<int32_t>(op)));
}

bool FilterMatches(const FrameV2Data& frame, const FrameQueryFilter& filter)
{
    const FrameQueryOp op = filter.mOp;
    // Checked before the field is chosen, so an unknown op throws even when the frame has no
    // fields to test.
    if (op != FrameQueryOp::Substring && op != FrameQueryOp::Equality && op != FrameQueryOp::Disequality) {
        throw std::runtime_error(fmt::format("Unrecognized query op: {}", static_cast<int32_t>(op)));
    }
    const FrameQueryValue& query = filter.mValue;
    if (std::holds_alternative<QueryFieldType>(filter.mField)) {
        switch (op) {
        case FrameQueryOp::Substring:
            return ContainsBytes(frame.mType, query.mStringValue);
        case FrameQueryOp::Equality:
            return frame.mType == query.mStringValue;
        default:
            return frame.mType != query.mStringValue;
        }
    }
    if (const auto* data = std::get_if<QueryFieldData>(&filter.mField)) {
        for (const FrameV2Field& field : frame.mData) {
            if (field.mName == data->mFieldName) {
                return Test(op, field.mValue, query);
            }
        }
        return false;
    }
    // Any field: Disequality holds when no field equals the value.
    if (op == FrameQueryOp::Disequality) {
        // With fields 5 and 7 and the value 5 the result is false, although 7 differs. A frame
        // without fields gives true.
        for (const FrameV2Field& field : frame.mData) {
            if (std::visit(ValueEquals{query}, field.mValue)) {
                return false;
            }
        }
        return true;
    }
    for (const FrameV2Field& field : frame.mData) {
        if (Test(op, field.mValue, query)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool ContainsBytes(std::string_view haystack, std::string_view needle)
{
    // find would report an empty needle at position 0, so it is turned away first.
    if (needle.empty() || needle.size() > haystack.size()) {
        return false;
    }
    return haystack.find(needle) != std::string_view::npos;
}

bool QueryMatches(const FrameV2Data& frame, const std::vector<FrameQueryFilter>& filters)
{
    for (const FrameQueryFilter& filter : filters) {
        if (!FilterMatches(frame, filter)) {
            return false;
        }
    }
    return true;
}

} // namespace Varnel::Graph
