/*
 * Tests the JSON form of the graph actions and of the serialization targets they carry. Plain
 * actions are written and read through a converter for their own type, so they need no registry.
 * RouteAction carries another request inside it, whose converter has to be found by type name, so
 * its tests run against a full registry. Besides round trips, the tests fix the defaults, the
 * failure for each kind of malformed member, the order of the graph converters and the ownership
 * of the carried request.
 */
#include "message_registry.h"
#include "test_support/json_test_util.h"

#include "graph_messages/graph_actions.h"
#include "graph_messages/node_actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::CaptureFailure;
using Testing::Failure;
using Testing::MissingValue;
using Testing::ReadWithConverter;
using Testing::VarnelError;
using Testing::WriteWithConverter;
using Testing::WrongKind;

// A quarter is exact in binary, so the fraction can be compared with plain equality after a round
// trip. The whole milliseconds need more than 32 bits.
constexpr const char* kTime =
    R"({"unixTimeMilliseconds":1700000000123,"fractionalMilliseconds":0.25})";

// Fixes the defaults as seen by a receiver: Start has nothing but its type, writing is allowed
// unless said otherwise, and a new pipe joins node 0 to node 0 with empty port names.
TEST(GraphActionsTest, DefaultsAreWrittenAsTheyStart) {
    GraphActions::Start start;
    EXPECT_EQ(WriteWithConverter(start), R"({"type":"Varnel::Graph::GraphActions::Start"})");
    GraphActions::SetWriteAllowedGraph writeAllowed;
    EXPECT_EQ(
        WriteWithConverter(writeAllowed),
        R"({"type":"Varnel::Graph::GraphActions::SetWriteAllowedGraph","writeAllowed":true})");
    GraphActions::AddPipe addPipe;
    EXPECT_EQ(WriteWithConverter(addPipe),
              R"({"type":"Varnel::Graph::GraphActions::AddPipe","id":0,"pipe":{)"
              R"("from":{"nodeId":0,"portName":"","portIndex":0},)"
              R"("to":{"nodeId":0,"portName":"","portIndex":0}}})");
}

// Each bound is optional, and an unset one leaves no key, so a reader can tell "no limit given"
// from a limit at time zero.
TEST(GraphActionsTest, TrimDataWritesOnlyTheBoundsThatAreSet) {
    GraphActions::TrimData trim;
    trim.mEnd = GraphTime(1700000000123, 0.25);
    const std::string json = WriteWithConverter(trim);
    EXPECT_EQ(json, std::string(R"({"type":"Varnel::Graph::GraphActions::TrimData","end":)") +
                        kTime + "}");

    auto read = ReadWithConverter<GraphActions::TrimData>(json);
    EXPECT_FALSE(read->mBegin.has_value());
    EXPECT_FALSE(read->mTriggerBegin.has_value());
    // Guards the two dereferences that follow.
    ASSERT_TRUE(read->mEnd.has_value());
    EXPECT_EQ(read->mEnd->mUnixTimeMilliseconds, 1700000000123);
    EXPECT_EQ(read->mEnd->mFractionalMilliseconds, 0.25);

    // A null bound reads like a missing one, and the trigger bound can be set without the other
    // two.
    auto withNull = ReadWithConverter<GraphActions::TrimData>(
        R"({"type":"Varnel::Graph::GraphActions::TrimData","begin":null,"triggerBegin":)" +
        std::string(kTime) + "}");
    EXPECT_FALSE(withNull->mBegin.has_value());
    EXPECT_TRUE(withNull->mTriggerBegin.has_value());
}

// Covers loading and saving of data collections and the trigger source generation.
TEST(GraphActionsTest, DataCollectionActionsRoundTrip) {
    GraphActions::DeserializeDataCollections load;
    // Request ids are signed, so a negative one must survive the trip, unlike node and pipe ids.
    load.mId = -3;
    SerializationTarget analog;
    analog.mDataId = DataId("analog-1");
    analog.mDataType = DataCollectionType::Analog;
    analog.mFilepath = "/tmp/a.bin";
    SerializationTarget trigger;
    trigger.mDataId = DataId("triggers");
    trigger.mDataType = DataCollectionType::Trigger;
    trigger.mFilepath = "/tmp/t.bin";
    // Two targets of different types show that the array keeps its order and that each type is
    // written by name.
    load.mTargets = {analog, trigger};
    load.mTriggerFilepath = "/tmp/trigger-store.bin";

    const std::string json = WriteWithConverter(load);
    EXPECT_EQ(
        json,
        R"({"type":"Varnel::Graph::GraphActions::DeserializeDataCollections","id":-3,)"
        R"("targets":[{"dataId":{"value":"analog-1"},"dataType":"Analog","filepath":"/tmp/a.bin"},)"
        R"({"dataId":{"value":"triggers"},"dataType":"Trigger","filepath":"/tmp/t.bin"}],)"
        R"("triggerFilepath":"/tmp/trigger-store.bin"})");
    auto read = ReadWithConverter<GraphActions::DeserializeDataCollections>(json);
    EXPECT_EQ(read->mId, -3);
    EXPECT_EQ(read->mTargets, load.mTargets);
    EXPECT_EQ(read->mTriggerFilepath, load.mTriggerFilepath);

    // A save request without targets still writes the empty array, which the reader insists on. No
    // trigger file path appears in its JSON.
    GraphActions::SerializeDataCollections save;
    save.mId = 5;
    EXPECT_EQ(
        WriteWithConverter(save),
        R"({"type":"Varnel::Graph::GraphActions::SerializeDataCollections","id":5,"targets":[]})");
    GraphActions::SetTriggerSourceGeneration generation;
    generation.mGeneration = 9;
    // Writes and reads in one step; the pointer returned by the reader lives until the end of the
    // full expression, long enough to take the number from it.
    EXPECT_EQ(
        ReadWithConverter<GraphActions::SetTriggerSourceGeneration>(WriteWithConverter(generation))
            ->mGeneration,
        9u);
}

TEST(GraphActionsTest, RefusesMalformedMembers) {
    struct Case {
        const char* mName;
        // Each case reads a different action type, which is a template argument, so the read is
        // stored as a callable instead of as JSON text alone.
        std::function<void()> mRead;
        Failure mExpected;
    };
    // The id 2147483648 is one more than a signed 32-bit integer can hold, and it is refused
    // rather than wrapped round. A missing nested object is not reported as such: without "pipe",
    // the failure is the first number missing inside it. A missing "targets" reads as something
    // that is not an array. The connection case gives both node ids, so it is another number in it
    // that is missing.
    const std::vector<Case> cases = {
        {"negative node id",
         [] {
             (void)ReadWithConverter<GraphActions::RemoveNode>(
                 R"({"type":"Varnel::Graph::GraphActions::RemoveNode","id":-1})");
         },
         WrongKind<uint64_t>("Number")},
        {"fractional pipe id",
         [] {
             (void)ReadWithConverter<GraphActions::RemovePipe>(
                 R"({"type":"Varnel::Graph::GraphActions::RemovePipe","id":2.5})");
         },
         WrongKind<uint64_t>("Number")},
        {"request id beyond 32 bits",
         [] {
             (void)ReadWithConverter<GraphActions::SerializeDataCollections>(
                 R"({"type":"Varnel::Graph::GraphActions::SerializeDataCollections",)"
                 R"("id":2147483648,"targets":[]})");
         },
         WrongKind<int32_t>("Number")},
        {"targets as object",
         [] {
             (void)ReadWithConverter<GraphActions::SerializeDataCollections>(
                 R"({"type":"Varnel::Graph::GraphActions::SerializeDataCollections",)"
                 R"("id":1,"targets":{}})");
         },
         VarnelError("json value is not an array")},
        {"targets missing",
         [] {
             (void)ReadWithConverter<GraphActions::SerializeDataCollections>(
                 R"({"type":"Varnel::Graph::GraphActions::SerializeDataCollections","id":1})");
         },
         VarnelError("json value is not an array")},
        {"target data type in lower case",
         [] {
             (void)ReadWithConverter<GraphActions::SerializeDataCollections>(
                 R"({"type":"Varnel::Graph::GraphActions::SerializeDataCollections","id":1,)"
                 R"("targets":[{"dataId":{"value":"a"},"dataType":"analog","filepath":"f"}]})");
         },
         Testing::RuntimeError("No such value")},
        {"pipe missing",
         [] {
             (void)ReadWithConverter<GraphActions::AddPipe>(
                 R"({"type":"Varnel::Graph::GraphActions::AddPipe","id":1})");
         },
         MissingValue<uint64_t>()},
        {"connection missing a member",
         [] {
             (void)ReadWithConverter<GraphActions::ConnectApi>(
                 R"({"type":"Varnel::Graph::GraphActions::ConnectApi","id":1,)"
                 R"("connection":{"fromNodeId":1,"toNodeId":2}})");
         },
         MissingValue<uint64_t>()},
        {"write allowed as number",
         [] {
             (void)ReadWithConverter<GraphActions::SetWriteAllowedGraph>(
                 R"({"type":"Varnel::Graph::GraphActions::SetWriteAllowedGraph","writeAllowed":1})");
         },
         WrongKind<bool>("Number")},
        {"node type missing",
         [] {
             (void)ReadWithConverter<GraphActions::AddNode>(
                 R"({"type":"Varnel::Graph::GraphActions::AddNode","id":1,"name":"n"})");
         },
         MissingValue<std::string>()},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        EXPECT_EQ(CaptureFailure(testCase.mRead), testCase.mExpected);
    }
}

// Compares the whole list, so a converter that is added, removed or moved fails the test.
// NodeActions::StartExecution comes last and is the one entry that is not a graph action. Actions
// such as TrimData are not in this list.
TEST(GraphActionsTest, GraphConvertersComeInTheirFixedOrder) {
    const std::vector<std::string> expected = {
        "Varnel::Graph::GraphActions::RouteAction",
        "Varnel::Graph::GraphActions::AddNode",
        "Varnel::Graph::GraphActions::RemoveNode",
        "Varnel::Graph::GraphActions::AddPipe",
        "Varnel::Graph::GraphActions::RemovePipe",
        "Varnel::Graph::GraphActions::ConnectApi",
        "Varnel::Graph::GraphActions::DisconnectApi",
        "Varnel::Graph::GraphActions::Start",
        "Varnel::Graph::GraphActions::Stop",
        "Varnel::Graph::NodeActions::StartExecution",
    };
    std::vector<std::string> names;
    for (const auto& converter : GetGraphConverters()) {
        names.emplace_back(converter->GetTypeName());
    }
    EXPECT_EQ(names, expected);
}

// The target is read directly, without a type tag, since it is a plain member of other messages
// and not a message itself.
TEST(SerializationTargetTest, DataTypeReadsByName) {
    SerializationTarget target;
    Testing::ReadJson(target, R"({"dataId":{"value":"t"},"dataType":"Trigger","filepath":"/x"})");
    EXPECT_EQ(target.mDataType, DataCollectionType::Trigger);
    // Pins the number behind the name, so reordering the enumeration is noticed even though JSON
    // carries only the name.
    EXPECT_EQ(static_cast<int>(target.mDataType), 3);
    EXPECT_EQ(target.mDataId.mValue, "t");
    // A target that was never filled in has the id "unset", not an empty string.
    EXPECT_EQ(SerializationTarget().mDataId.mValue, "unset");
}

// Supplies the registry that RouteAction needs to find the converter of the request it carries.
// Each test gets its own.
class RouteActionTest : public ::testing::Test {
protected:
    std::unique_ptr<JsonConverterRegistry> mRegistry = Testing::MakeMessageRegistry();
};

TEST_F(RouteActionTest, CarriedRequestRoundTripsAndStaysWithTheAction) {
    GraphActions::RouteAction route;
    route.mNodeId = 4;
    route.mAction = std::make_unique<SleepRequest>(100);
    // Remembers the address so that the test can later tell the same object from an equal
    // replacement.
    const KernelRequest* carried = route.mAction.get();

    const std::string json = Testing::WriteMessage(*mRegistry, route);
    EXPECT_EQ(json, R"({"type":"Varnel::Graph::GraphActions::RouteAction","nodeId":4,)"
                    R"("action":{"type":"Varnel::Graph::SleepRequest","sleepTimeMillis":100}})");
    // Writing must not consume the request: the action still owns the very same object and can be
    // sent or written again.
    EXPECT_EQ(route.mAction.get(), carried);

    auto read = Testing::ReadMessage(*mRegistry, json);
    // The registry returns a base type, so the cast checks that the "type" tag led to a
    // RouteAction. The inner cast below does the same for the carried request.
    auto* readRoute = dynamic_cast<GraphActions::RouteAction*>(read.get());
    ASSERT_NE(readRoute, nullptr);
    EXPECT_EQ(readRoute->mNodeId, 4u);
    auto* sleep = dynamic_cast<SleepRequest*>(readRoute->mAction.get());
    ASSERT_NE(sleep, nullptr);
    EXPECT_EQ(sleep->mSleepTimeMillis, 100u);
}

// The lookup for the inner request fails partway through writing. The exception must not cost the
// caller the request, so the pointer is compared after the throw.
TEST_F(RouteActionTest, WritingFailureKeepsTheAction) {
    GraphActions::RouteAction route;
    route.mAction = std::make_unique<WorkRequest>(); // has no converter
    const KernelRequest* carried = route.mAction.get();
    EXPECT_EQ(CaptureFailure([&] { (void)Testing::WriteMessage(*mRegistry, route); }),
              Testing::RuntimeError("Could not find appropriate Converter for provided JSON type: "
                                    "Varnel::Graph::WorkRequest"));
    EXPECT_EQ(route.mAction.get(), carried);
}

// Covers both directions: JSON that does not yield a usable request, and an action object that has
// none to write.
TEST_F(RouteActionTest, RefusesRouteActionsWithoutARequest) {
    struct Case {
        const char* mName;
        std::string mJson;
        Failure mExpected;
    };
    // Start is a type the registry can read, but it is not a KernelRequest, so it is refused after
    // it has been read, with its name in the message. A missing action shows up as a missing
    // string, the type name. In the node id case the carried request is complete, so the missing
    // number can only be the node id; in the last case it is the sleep time.
    const std::vector<Case> cases = {
        {"action type without converter",
         R"({"type":"Varnel::Graph::GraphActions::RouteAction","nodeId":1,)"
         R"("action":{"type":"Varnel::Graph::WorkRequest"}})",
         Testing::RuntimeError("Could not find appropriate Converter for provided JSON type: "
                               "Varnel::Graph::WorkRequest")},
        {"action that is a graph action",
         R"({"type":"Varnel::Graph::GraphActions::RouteAction","nodeId":1,)"
         R"("action":{"type":"Varnel::Graph::GraphActions::Start"}})",
         VarnelError("RouteAction action is not a KernelRequest: "
                     "Varnel::Graph::GraphActions::Start")},
        {"action missing", R"({"type":"Varnel::Graph::GraphActions::RouteAction","nodeId":1})",
         MissingValue<std::string>()},
        {"node id missing",
         R"({"type":"Varnel::Graph::GraphActions::RouteAction",)"
         R"("action":{"type":"Varnel::Graph::SleepRequest","sleepTimeMillis":1}})",
         MissingValue<uint64_t>()},
        {"carried request malformed",
         R"({"type":"Varnel::Graph::GraphActions::RouteAction","nodeId":1,)"
         R"("action":{"type":"Varnel::Graph::SleepRequest"}})",
         MissingValue<uint64_t>()},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        EXPECT_EQ(CaptureFailure([&] { (void)Testing::ReadMessage(*mRegistry, testCase.mJson); }),
                  testCase.mExpected);
    }

    // A default RouteAction holds a null request, which must give a clear error on writing and not
    // be followed or written as null.
    GraphActions::RouteAction empty;
    EXPECT_EQ(CaptureFailure([&] { (void)Testing::WriteMessage(*mRegistry, empty); }),
              VarnelError("RouteAction has no action"));
}

} // namespace
} // namespace Varnel::Graph
