/*
 * Pins the JSON form, type names and reported sizes of the frame search requests and answers. The
 * round-trip tests fill a record and hand it, with the exact text expected for it, to a shared
 * helper. The reading tests start from hand-written JSON and look at the resulting record or at
 * the failure it causes. Expected texts are pieced together from the same time and key helpers
 * that have a value counterpart, so text and value must be changed together.
 */
#include "test_support/json_test_util.h"

#include "graph_data/frame_search_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::CaptureFailure;
using Testing::ExpectConverterRoundTrip;
using Testing::ExpectFailures;
using Testing::MissingValue;
using Testing::ReadWithConverter;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteWithConverter;
using Testing::WrongKind;

// JSON for GraphTime(1700000000123, 0.25), the time that MakeKey and the seek case build as a
// value. The fraction 0.25 is exact in binary, so no rounding can disturb the comparison of texts.
constexpr const char* kTime = R"({"unixTimeMilliseconds":1700000000123,"fractionalMilliseconds":0.25})";
// Expected for both ends of the frame interval that AnswersRoundTrip leaves unset. The fraction
// stands as 0.0, not 0.
constexpr const char* kZero = R"({"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0})";

// Text twin of MakeKey: Key(4) is an object with kTime as its startTime and 4 as its index. The
// first literal is wrapped in std::string because two plain character pointers cannot be joined
// with +.
std::string Key(uint64_t index) {
    return std::string(R"({"startTime":)") + kTime + R"(,"index":)" + std::to_string(index) + "}";
}

// The time has to stay equal to kTime, or each expected text built with Key stops matching.
FrameSearchPrimaryKey MakeKey(uint64_t index) {
    return {GraphTime(1700000000123, 0.25), index};
}

TEST(FrameSearchMessagesTest, TypeNamesAndSizes) {
    struct Case {
        // The records share only their base, so each row makes its own type and returns it as
        // Data. The checks below therefore go through the base interface.
        std::function<std::unique_ptr<Data>()> mMake;
        const char* mName;
        // Exact size of a default-built record. A change to a record's members may call for a new
        // number here.
        uint64_t mSize;
    };
    const std::vector<Case> cases = {
        {[] { return std::make_unique<FrameSearchQueryData>(); }, "FrameSearchQueryData", 200},
        {[] { return std::make_unique<FrameSearchDestroyQueryData>(); }, "FrameSearchDestroyQueryData", 32},
        {[] { return std::make_unique<FrameSearchSeekData>(); }, "FrameSearchSeekData", 128},
        {[] { return std::make_unique<FrameSearchRequestFramesData>(); }, "FrameSearchRequestFramesData", 48},
        {[] { return std::make_unique<FrameSearchRequestLengthData>(); }, "FrameSearchRequestLengthData", 40},
        {[] { return std::make_unique<FrameSearchSingleFrameRequest>(); }, "FrameSearchSingleFrameRequest", 224},
        {[] { return std::make_unique<FrameSearchResultData>(); }, "FrameSearchResultData", 280},
        {[] { return std::make_unique<FrameSearchLengthResultData>(); }, "FrameSearchLengthResultData", 80},
        {[] { return std::make_unique<FrameSearchEndReachedData>(); }, "FrameSearchEndReachedData", 40},
        {[] { return std::make_unique<FrameSearchSingleFrameResponse>(); }, "FrameSearchSingleFrameResponse", 40},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        const auto record = testCase.mMake();
        // The full name is the namespace plus the row's short name, and is the same text the
        // messages carry under "type".
        EXPECT_EQ(*record->GetTypeId(), std::string("Varnel::Graph::") + testCase.mName);
        EXPECT_EQ(record->SizeInBytes(), testCase.mSize);
    }
    // Ties the table to the converter list: ten rows call for ten converters, so a newly
    // registered converter needs a row too.
    EXPECT_EQ(GetFrameSearchConverters().size(), cases.size());
}

TEST(FrameSearchMessagesTest, RequestsRoundTrip) {
    FrameSearchQueryData open;
    open.mSlot = 3;
    open.mQuery = FrameSearchQueryNodes::True{};
    ExpectConverterRoundTrip(
        open, R"({"type":"Varnel::Graph::FrameSearchQueryData","slot":3,"query":{"type":"True"}})");

    // An untouched query is written as an And without terms, not left out, and the slot is written
    // as 0.
    FrameSearchQueryData defaultOpen;
    ExpectConverterRoundTrip(defaultOpen, R"({"type":"Varnel::Graph::FrameSearchQueryData","slot":0,)"
                                          R"("query":{"type":"And","terms":[]}})");

    FrameSearchDestroyQueryData close;
    // The largest 64-bit unsigned value. It must stay an unsigned integer all the way: passing
    // through a double would round it up to 2^64, and a signed type cannot hold it.
    close.mSlot = 18446744073709551615u;
    ExpectConverterRoundTrip(
        close, R"({"type":"Varnel::Graph::FrameSearchDestroyQueryData","slot":18446744073709551615})");

    // Of the three optional starting points only the time is set, and the two unset keys do not
    // appear in the text at all, not even as null.
    FrameSearchSeekData seekTime;
    seekTime.mSlot = 1;
    seekTime.mDirection = FrameSearchDirection::Backward;
    seekTime.mStartInclusiveTime = GraphTime(1700000000123, 0.25);
    ExpectConverterRoundTrip(seekTime,
                             std::string(R"({"type":"Varnel::Graph::FrameSearchSeekData","slot":1,)"
                                         R"("direction":"Backward","startInclusiveTime":)") +
                                 kTime + "}");

    // Both key bounds can be carried in one message. Slot and direction are left alone here, which
    // pins their defaults as 0 and Forward.
    FrameSearchSeekData seekKeys;
    seekKeys.mStartInclusivePrimaryKey = MakeKey(4);
    seekKeys.mStartExclusivePrimaryKey = MakeKey(5);
    ExpectConverterRoundTrip(seekKeys,
                             R"({"type":"Varnel::Graph::FrameSearchSeekData","slot":0,"direction":"Forward",)"
                             R"("startInclusivePrimaryKey":)" + Key(4) +
                                 R"(,"startExclusivePrimaryKey":)" + Key(5) + "}");

    // The three numbers differ, so two members swapped in the converter would change the text.
    FrameSearchRequestFramesData frames;
    frames.mSlot = 2;
    frames.mRequestId = 7;
    frames.mRequestedFrameCount = 100;
    ExpectConverterRoundTrip(frames, R"({"type":"Varnel::Graph::FrameSearchRequestFramesData","slot":2,)"
                                     R"("requestId":7,"requestedFrameCount":100})");

    FrameSearchRequestLengthData length;
    length.mSlot = 2;
    length.mRequestId = 8;
    ExpectConverterRoundTrip(
        length, R"({"type":"Varnel::Graph::FrameSearchRequestLengthData","slot":2,"requestId":8})");

    // The key is nested under "framePk" as a whole object, and the Or query shows that an empty
    // list of terms is written for this node as well.
    FrameSearchSingleFrameRequest single;
    single.mId = 9;
    single.mFramePk = MakeKey(6);
    single.mQuery = FrameSearchQueryNodes::Or{};
    ExpectConverterRoundTrip(single, R"({"type":"Varnel::Graph::FrameSearchSingleFrameRequest","id":9,)"
                                     R"("framePk":)" + Key(6) +
                                         R"(,"query":{"type":"Or","terms":[]}})");
}

TEST(FrameSearchMessagesTest, AnswersRoundTrip) {
    FrameSearchResultData result;
    result.mSlot = 1;
    result.mId = 7;
    result.mFrameIndex = 12;
    result.mFrame.mType = "data";
    // A field's name becomes a member of "data", and its value is wrapped with its type. The
    // int64_t 5 is written as the string "5", not as a JSON number.
    result.mFrame.mData.push_back({"value", int64_t{5}});
    ExpectConverterRoundTrip(
        result, std::string(R"({"type":"Varnel::Graph::FrameSearchResultData","slot":1,"id":7,)"
                            R"("frameIndex":12,"frame":{"type":"data","graphInterval":{"begin":)") +
                    kZero + R"(,"end":)" + kZero +
                    R"(},"data":{"value":{"type":"int64_t","value":"5"}}}})");

    FrameSearchLengthResultData count;
    count.mSlot = 1;
    count.mId = 8;
    count.mUpdatedResultCount = 40;
    count.mLastResultPrimaryKey = MakeKey(39);
    ExpectConverterRoundTrip(count, R"({"type":"Varnel::Graph::FrameSearchLengthResultData","slot":1,)"
                                    R"("id":8,"updatedResultCount":40,"lastResultPrimaryKey":)" +
                                        Key(39) + "}");
    // Without a last result the key member is left out, while the zero slot, id and count are
    // still written.
    FrameSearchLengthResultData noKey;
    ExpectConverterRoundTrip(noKey, R"({"type":"Varnel::Graph::FrameSearchLengthResultData","slot":0,)"
                                    R"("id":0,"updatedResultCount":0})");

    FrameSearchEndReachedData end;
    end.mSlot = 4;
    end.mId = 5;
    ExpectConverterRoundTrip(end, R"({"type":"Varnel::Graph::FrameSearchEndReachedData","slot":4,"id":5})");

    // Only one of the two flags is set, so the text shows that a false flag is written rather than
    // dropped.
    FrameSearchSingleFrameResponse response;
    response.mId = 3;
    response.mIndexed = true;
    ExpectConverterRoundTrip(response, R"({"type":"Varnel::Graph::FrameSearchSingleFrameResponse","id":3,)"
                                       R"("indexed":true,"matchesQuery":false})");
}

// On reading, a null key and an absent time both end as empty optionals, and the key that follows
// the null is still read.
TEST(FrameSearchMessagesTest, NullStartMembersReadAsEmpty) {
    const auto seek = ReadWithConverter<FrameSearchSeekData>(
        R"({"type":"Varnel::Graph::FrameSearchSeekData","slot":1,"direction":"Forward",)"
        R"("startInclusivePrimaryKey":null,"startExclusivePrimaryKey":)" + Key(2) + "}");
    EXPECT_FALSE(seek->mStartInclusiveTime.has_value());
    EXPECT_FALSE(seek->mStartInclusivePrimaryKey.has_value());
    // Must be fatal, since the next line dereferences the optional.
    ASSERT_TRUE(seek->mStartExclusivePrimaryKey.has_value());
    EXPECT_EQ(*seek->mStartExclusivePrimaryKey, MakeKey(2));
}

TEST(FrameSearchMessagesTest, RefusesMalformedMessages) {
    // Each entry breaks one rule and names the exact failure. Enum names are case-sensitive, -1 is
    // a number but not a uint64_t, and the request id and the key's index are required, unlike the
    // optional starting points of a seek. In the last entry the slot and id would fit the expected
    // record, so the type name alone causes the refusal.
    ExpectFailures({
        {"direction in lower case",
         [] {
             (void)ReadWithConverter<FrameSearchSeekData>(
                 R"({"type":"Varnel::Graph::FrameSearchSeekData","slot":1,"direction":"forward"})");
         },
         RuntimeError("No such value")},
        {"negative slot",
         [] {
             (void)ReadWithConverter<FrameSearchDestroyQueryData>(
                 R"({"type":"Varnel::Graph::FrameSearchDestroyQueryData","slot":-1})");
         },
         WrongKind<uint64_t>("Number")},
        {"missing request id",
         [] {
             (void)ReadWithConverter<FrameSearchRequestLengthData>(
                 R"({"type":"Varnel::Graph::FrameSearchRequestLengthData","slot":1})");
         },
         MissingValue<uint64_t>()},
        {"query not a node",
         [] {
             (void)ReadWithConverter<FrameSearchQueryData>(
                 R"({"type":"Varnel::Graph::FrameSearchQueryData","slot":1,"query":[]})");
         },
         VarnelError("all variant options failed to parse")},
        {"key without index",
         [] {
             (void)ReadWithConverter<FrameSearchSingleFrameRequest>(
                 R"({"type":"Varnel::Graph::FrameSearchSingleFrameRequest","id":1,"framePk":{"startTime":)" +
                 std::string(kTime) + R"(},"query":{"type":"True"}})");
         },
         MissingValue<uint64_t>()},
        {"another record's type",
         [] {
             (void)ReadWithConverter<FrameSearchEndReachedData>(
                 R"({"type":"Varnel::Graph::FrameSearchResultData","slot":1,"id":1})");
         },
         RuntimeError("serialization: incorrect type id. expected: "
                      "Varnel::Graph::FrameSearchEndReachedData, actual: "
                      "Varnel::Graph::FrameSearchResultData")},
    });
    FrameSearchSeekData seek;
    // A direction with no name can only come from a cast. Writing it fails with "No such string",
    // the counterpart of "No such value" when an unknown name is read.
    seek.mDirection = static_cast<FrameSearchDirection>(2);
    EXPECT_EQ(CaptureFailure([&] { (void)WriteWithConverter(seek); }), RuntimeError("No such string"));
}

} // namespace
} // namespace Varnel::Graph
