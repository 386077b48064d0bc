#include "analyzer_trigger_node/query_matches.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Varnel::Graph {
namespace {

FrameQueryFilter Filter(FrameQueryOp op, QueryField field, FrameQueryValue value)
{
    return FrameQueryFilter{op, std::move(field), std::move(value)};
}

FrameV2Data FrameWith(FrameV2Value value, std::string name = "f")
{
    FrameV2Data frame;
    frame.mType = "data";
    frame.mData.push_back({std::move(name), std::move(value)});
    return frame;
}

TEST(QueryMatchesTest, ComparesFieldValuesByKind)
{
    using Op = FrameQueryOp;
    const QueryField named = QueryFieldData{"f"};
    const QueryField any = QueryFieldAny{};
    struct Case {
        const char* name;
        FrameV2Data frame;
        FrameQueryFilter filter;
        bool expected;
    };
    const Case cases[] = {
        {"equal text", FrameWith(std::string("12")), Filter(Op::Equality, named, FrameQueryValue("12")), true},
        {"equal integer", FrameWith(int64_t{12}), Filter(Op::Equality, named, FrameQueryValue("12")), true},
        {"equal double", FrameWith(12.0), Filter(Op::Equality, named, FrameQueryValue("12")), true},
        {"text 012 is not 12", FrameWith(std::string("012")), Filter(Op::Equality, named, FrameQueryValue("12")), false},
        {"integer digits contain 12", FrameWith(int64_t{3124}), Filter(Op::Substring, named, FrameQueryValue("12")), true},
        {"negative integer text", FrameWith(int64_t{-5}), Filter(Op::Substring, named, FrameQueryValue("-5")), true},
        {"double as %f", FrameWith(1.5), Filter(Op::Substring, named, FrameQueryValue("1.500000")), true},
        {"double contains 1.5", FrameWith(1.5), Filter(Op::Substring, named, FrameQueryValue("1.5")), true},
        {"bool text is a digit", FrameWith(true), Filter(Op::Substring, named, FrameQueryValue("true")), false},
        {"bool true contains 1", FrameWith(true), Filter(Op::Substring, named, FrameQueryValue("1")), true},
        {"bool equality", FrameWith(false), Filter(Op::Equality, named, FrameQueryValue("false")), true},
        {"bytes as decimal text", FrameWith(ByteString{1, 2, 3}), Filter(Op::Substring, named, FrameQueryValue("2 3")), true},
        {"bytes by byte array", FrameWith(ByteString{1, 2, 3}),
         Filter(Op::Substring, named, FrameQueryValue("", ByteString{2, 3})), true},
        {"bytes equal byte array", FrameWith(ByteString{1, 2}),
         Filter(Op::Equality, named, FrameQueryValue("", ByteString{1, 2})), true},
        {"bytes need a byte array to be equal", FrameWith(ByteString{1, 2}),
         Filter(Op::Equality, named, FrameQueryValue("1 2")), false},
        {"empty text matches nothing", FrameWith(std::string("abc")), Filter(Op::Substring, any, FrameQueryValue("")), false},
        {"case is significant", FrameWith(std::string("abc")), Filter(Op::Substring, any, FrameQueryValue("B")), false},
        {"text that is no number is unequal to integers", FrameWith(int64_t{7}),
         Filter(Op::Disequality, named, FrameQueryValue("x")), true},
        {"missing named field never matches", FrameWith(int64_t{7}, "g"),
         Filter(Op::Disequality, named, FrameQueryValue("8")), false},
        {"any field without fields is unequal", FrameV2Data{"t", {}, {}},
         Filter(Op::Disequality, any, FrameQueryValue("8")), true},
        {"any field equal", FrameWith(int64_t{8}), Filter(Op::Disequality, any, FrameQueryValue("8")), false},
        {"the type is no field", FrameV2Data{"data", {}, {}}, Filter(Op::Substring, any, FrameQueryValue("data")), false},
        {"type substring", FrameWith(true), Filter(Op::Substring, QueryFieldType{}, FrameQueryValue("at")), true},
        {"type equality", FrameWith(true), Filter(Op::Equality, QueryFieldType{}, FrameQueryValue("dat")), false},
        {"type disequality", FrameWith(true), Filter(Op::Disequality, QueryFieldType{}, FrameQueryValue("dat")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QueryMatches(c.frame, {c.filter}), c.expected);
    }
}

TEST(QueryMatchesTest, EveryFilterMustMatch)
{
    FrameV2Data frame = FrameWith(int64_t{5});
    frame.mData.push_back({"f", int64_t{6}});  // only the first "f" counts
    const auto five = Filter(FrameQueryOp::Equality, QueryFieldData{"f"}, FrameQueryValue("5"));
    const auto six = Filter(FrameQueryOp::Equality, QueryFieldData{"f"}, FrameQueryValue("6"));
    const auto type = Filter(FrameQueryOp::Equality, QueryFieldType{}, FrameQueryValue("data"));
    EXPECT_TRUE(QueryMatches(frame, {}));
    EXPECT_TRUE(QueryMatches(frame, {five, type}));
    EXPECT_FALSE(QueryMatches(frame, {six}));
    EXPECT_FALSE(QueryMatches(frame, {type, six}));
    EXPECT_TRUE(QueryMatches(frame, {Filter(FrameQueryOp::Equality, QueryFieldAny{}, FrameQueryValue("6"))}));

    try {
        (void)QueryMatches(frame, {Filter(static_cast<FrameQueryOp>(7), QueryFieldType{}, FrameQueryValue("x"))});
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Unrecognized query op: 7");
    }
}

} // namespace
} // namespace Varnel::Graph
