/*
 * Pins down how a kernel request looks as JSON and how it behaves as an object. The JSON tests
 * each build a fresh registry and pass text through the write and read helpers, so the converter
 * is picked by type name. The remaining tests work on the objects alone and need no registry.
 */
#include "message_registry.h"
#include "test_support/json_test_util.h"

#include "graph_messages/kernel_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::CaptureFailure;
using Testing::Failure;
using Testing::MissingValue;
using Testing::WrongKind;

TEST(SleepRequestTest, WritesTypeThenMillisecondsOnly) {
    auto registry = Testing::MakeMessageRegistry();
    SleepRequest request(250);
    EXPECT_EQ(Testing::WriteMessage(*registry, request),
              R"({"type":"Varnel::Graph::SleepRequest","sleepTimeMillis":250})");
}

// The value is 2^64 - 1; neither a signed 64-bit integer nor a double could hold it exactly.
TEST(SleepRequestTest, MillisecondsAreUnsigned64Bit) {
    auto registry = Testing::MakeMessageRegistry();
    auto message = Testing::ReadMessage(
        *registry,
        R"({"type":"Varnel::Graph::SleepRequest","sleepTimeMillis":18446744073709551615})");
    auto* request = dynamic_cast<SleepRequest*>(message.get());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->mSleepTimeMillis, UINT64_MAX);
}

// A refusal names the JSON kind that was found, not the value: -1 and 1.5 both fail as "Number",
// since neither fits uint64_t. An absent member has a text of its own, distinct from an explicit
// null.
TEST(SleepRequestTest, RefusesMissingOrMistypedMilliseconds) {
    struct Case {
        const char* mName;
        const char* mJson;
        Failure mExpected;
    };
    const std::vector<Case> cases = {
        {"missing", R"({"type":"Varnel::Graph::SleepRequest"})", MissingValue<uint64_t>()},
        {"negative", R"({"type":"Varnel::Graph::SleepRequest","sleepTimeMillis":-1})",
         WrongKind<uint64_t>("Number")},
        {"fraction", R"({"type":"Varnel::Graph::SleepRequest","sleepTimeMillis":1.5})",
         WrongKind<uint64_t>("Number")},
        {"text", R"({"type":"Varnel::Graph::SleepRequest","sleepTimeMillis":"250"})",
         WrongKind<uint64_t>("String")},
        {"null", R"({"type":"Varnel::Graph::SleepRequest","sleepTimeMillis":null})",
         WrongKind<uint64_t>("Null")},
    };
    auto registry = Testing::MakeMessageRegistry();
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        EXPECT_EQ(CaptureFailure([&] { (void)Testing::ReadMessage(*registry, testCase.mJson); }),
                  testCase.mExpected);
    }
}

// The second assignment destroys the first request through the base pointer, and the type id must
// follow the object now held.
TEST(KernelRequestTest, RequestsAreHeldThroughTheirBase) {
    std::unique_ptr<KernelRequest> request = std::make_unique<SleepRequest>(7);
    EXPECT_EQ(request->GetTypeId(), SleepRequest::TypeName());
    EXPECT_EQ(*request->GetTypeId(), "Varnel::Graph::SleepRequest");
    request = std::make_unique<WorkRequest>();
    EXPECT_EQ(*request->GetTypeId(), "Varnel::Graph::WorkRequest");
}

TEST(MessageParamsTest, DefaultIsImmediateUnderTheDefaultTaskName) {
    MessageParams params;
    EXPECT_TRUE(params.IsImmediate());
    EXPECT_EQ(params.TaskName(), "KernelSelfRequest");
    // One nanosecond, the smallest step of this duration type, already ends the immediate state.
    params.mDelay = std::chrono::nanoseconds(1);
    params.mTaskName = "Retry";
    EXPECT_FALSE(params.IsImmediate());
    EXPECT_EQ(params.TaskName(), "Retry");
}

} // namespace
} // namespace Varnel::Graph
