/*
 * Pins the JSON form of the MSO device node's messages from both sides: typed messages are checked
 * against the JSON expected for them, and hand-written JSON is read into typed messages or refused
 * with a specific error. A message carries its type name in "type", and the debug request nests a
 * second tagged object whose own "type" picks the variant alternative. The last test compares the
 * node's converter list, by name and order, with a fixed one. The tests share no state.
 */
#include "mso_device_node/mso_device_messages.h"
#include "mso_device_node/mso_device_node.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using namespace Varnel::Testing;

TEST(MsoDeviceMessagesTest, EveryMessageRoundTripsThroughItsConverter)
{
    AcquireMsoDeviceRequest acquire;
    // The instance id is a type of its own, so it travels as the nested object {"id":1004} and not
    // as a bare number.
    acquire.mDeviceInstanceId = DeviceInstanceId{1004};
    ExpectConverterRoundTrip(acquire, R"({"type":"Varnel::Graph::AcquireMsoDeviceRequest","deviceInstanceId":{"id":1004}})");

    AcquireMsoDeviceResult acquired;
    // A default result already means success. Errors travel as names here; the numbers behind two
    // of them are pinned in the reading test below.
    ExpectConverterRoundTrip(acquired, R"({"type":"Varnel::Graph::AcquireMsoDeviceResult","error":"NoError"})");
    acquired.mError = AcquireMsoDeviceError::DeviceLocked;
    ExpectConverterRoundTrip(acquired, R"({"type":"Varnel::Graph::AcquireMsoDeviceResult","error":"DeviceLocked"})");

    AddSimulatedInstrumentRequest add;
    add.mPortNumber = 2;
    add.mInstrumentType = MsoInstrumentType::DiffDigitalProbe;
    ExpectConverterRoundTrip(add, R"({"type":"Varnel::Graph::AddSimulatedInstrumentRequest","portNumber":2,
                                      "instrumentType":"DiffDigitalProbe"})");

    AddSimulatedInstrumentResult added;
    // 255 is the largest value a uint8_t can hold, and it has to appear as a number, not as a
    // character.
    added.mId = 255;
    ExpectConverterRoundTrip(added, R"({"type":"Varnel::Graph::AddSimulatedInstrumentResult","id":255})");

    RemoveSimulatedInstrumentRequest remove;
    remove.mInstrumentId = 200;
    ExpectConverterRoundTrip(remove, R"({"type":"Varnel::Graph::RemoveSimulatedInstrumentRequest","instrumentId":200})");

    ApplyMsoDcCalibrationOffsetsRequest apply;
    // The braces fill channel index, config number and volts in that order, and the array keeps
    // the order of the list. Both voltages are exact in binary, so comparing them after a trip
    // through text is not a matter of rounding.
    apply.mOffsets = {{1, 5, 0.25}, {0, 65, -0.5}};
    ExpectConverterRoundTrip(apply, R"({"type":"Varnel::Graph::ApplyMsoDcCalibrationOffsetsRequest","offsets":[
        {"channelIndex":1,"configNumber":5,"offsetVolts":0.25},{"channelIndex":0,"configNumber":65,"offsetVolts":-0.5}]})");

    ClearMsoDcCalibrationOffsetsRequest clear;
    ExpectConverterRoundTrip(clear, R"({"type":"Varnel::Graph::ClearMsoDcCalibrationOffsetsRequest"})");
    DumpFpgaRegisters dump;
    ExpectConverterRoundTrip(dump, R"({"type":"Varnel::Graph::DumpFpgaRegisters"})");

    MsoDebugOperationRequest debug;
    // A default request is not empty: it already holds a temperature operation for Afe at 0.0.
    ExpectConverterRoundTrip(debug, R"({"type":"Varnel::Graph::MsoDebugOperationRequest","operation":
        {"type":"MsoDebug_SetTemperature","component":"Afe","temperature":0.0}})");
    debug.mOperation = MsoDebug_SetTemperature{DebugWordHelpers::TemperatureComponent::FanCtrl1, 95.5};
    ExpectConverterRoundTrip(debug, R"({"type":"Varnel::Graph::MsoDebugOperationRequest","operation":
        {"type":"MsoDebug_SetTemperature","component":"FanCtrl1","temperature":95.5}})");
    // Assigning another alternative drops the component and temperature set above, so the tag is
    // all that remains in the nested object.
    debug.mOperation = MsoDebug_ForceFault{};
    ExpectConverterRoundTrip(debug, R"({"type":"Varnel::Graph::MsoDebugOperationRequest","operation":
        {"type":"MsoDebug_ForceFault"}})");

    MsoResult result;
    ExpectConverterRoundTrip(result, R"({"type":"Varnel::Graph::MsoResult","error":"NoError"})");

    ConnectToInstrument connect;
    // This id is signed and keeps its minus sign, unlike the instrument id of the removal request,
    // which is refused outside 0 to 255.
    connect.mInstrumentId = -7;
    ExpectConverterRoundTrip(connect, R"({"type":"Varnel::Graph::ConnectToInstrument","instrumentId":-7})");
}

TEST(MsoDeviceMessagesTest, ReadingTakesNamesNumbersAndOperations)
{
    // The members come in another order than the writer uses, and the unknown member "x" is
    // skipped without an error.
    auto add = ReadWithConverter<AddSimulatedInstrumentRequest>(
        R"({"type":"Varnel::Graph::AddSimulatedInstrumentRequest","instrumentType":"DigitalProbe","portNumber":5,"x":1})");
    EXPECT_EQ(add->mPortNumber, 5);
    EXPECT_EQ(add->mInstrumentType, MsoInstrumentType::DigitalProbe);

    // The tag alone selects the alternative: a stray "component" does not turn the fault into a
    // temperature operation.
    auto fault = ReadWithConverter<MsoDebugOperationRequest>(
        R"({"type":"Varnel::Graph::MsoDebugOperationRequest","operation":{"type":"MsoDebug_ForceFault","component":"Afe"}})");
    EXPECT_TRUE(std::holds_alternative<MsoDebug_ForceFault>(fault->mOperation));

    auto set = ReadWithConverter<MsoDebugOperationRequest>(
        R"({"type":"Varnel::Graph::MsoDebugOperationRequest","operation":
            {"type":"MsoDebug_SetTemperature","temperature":45,"component":"Fpga"}})");
    const auto& temperature = std::get<MsoDebug_SetTemperature>(set->mOperation);
    EXPECT_EQ(temperature.mComponent, DebugWordHelpers::TemperatureComponent::Fpga);
    // The JSON holds the integer 45, which a floating-point member accepts.
    EXPECT_EQ(temperature.mTemperature, 45.0);

    auto result = ReadWithConverter<MsoResult>(R"({"type":"Varnel::Graph::MsoResult","error":"InvalidInstrumentType"})");
    // Names are what the JSON carries, but the enumerator values are fixed too: inserting one
    // before InvalidInstrumentType would shift it from 3 and fail here.
    EXPECT_EQ(static_cast<int>(result->mError), 3);
    auto acquired = ReadWithConverter<AcquireMsoDeviceResult>(
        R"({"type":"Varnel::Graph::AcquireMsoDeviceResult","error":"DeviceLocked"})");
    EXPECT_EQ(static_cast<int>(acquired->mError), 2);

    // An empty list is valid at this level. It is the node that refuses it later, with an error of
    // its own.
    auto empty = ReadWithConverter<ApplyMsoDcCalibrationOffsetsRequest>(
        R"({"type":"Varnel::Graph::ApplyMsoDcCalibrationOffsetsRequest","offsets":[]})");
    EXPECT_TRUE(empty->mOffsets.empty());

    // A second read replaces the list.
    ApplyMsoDcCalibrationOffsetsRequest apply;
    // Starting from two entries shows that the read neither appends, which would leave three, nor
    // overwrites just the first, which would leave two. ReadJson fills the object directly, so
    // this text needs no "type".
    apply.mOffsets = {{3, 3, 3.0}, {2, 2, 2.0}};
    ReadJson(apply, R"({"offsets":[{"channelIndex":1,"configNumber":9,"offsetVolts":0.5}]})");
    EXPECT_EQ(apply.mOffsets, (std::vector<MsoDcCalibrationOffset>{{1, 9, 0.5}}));
}

// Outside input never narrows: a port or instrument id above 255 is refused
// instead of naming port 1 or instrument 0.
TEST(MsoDeviceMessagesTest, MalformedRequestsAreRefused)
{
    // Returns a closure so that the read happens inside ExpectFailures and not while the table is
    // built. The text is captured by copy because the parameter is gone by the time the closure
    // runs.
    const auto add = [](std::string members) {
        return [members] {
            (void)ReadWithConverter<AddSimulatedInstrumentRequest>(
                R"({"type":"Varnel::Graph::AddSimulatedInstrumentRequest",)" + members + "}");
        };
    };
    // Unlike in the helper above, the prefix ends without a comma. Callers bring their own leading
    // comma, so an empty string gives a well-formed message that lacks the member.
    const auto debug = [](std::string operation) {
        return [operation] {
            (void)ReadWithConverter<MsoDebugOperationRequest>(
                R"({"type":"Varnel::Graph::MsoDebugOperationRequest")" + operation + "}");
        };
    };
    const auto apply = [](std::string offsets) {
        return [offsets] {
            (void)ReadWithConverter<ApplyMsoDcCalibrationOffsetsRequest>(
                R"({"type":"Varnel::Graph::ApplyMsoDcCalibrationOffsetsRequest")" + offsets + "}");
        };
    };
    // Expected when no alternative accepts the operation: an unknown tag, a value that is not an
    // object, or no operation at all. An object without a tag fails differently, as a missing
    // string.
    const Failure notAVariant = VarnelError("all variant options failed to parse");
    // The type named in a number's failure tells which step refused it. 257 is a good uint32_t and
    // fails as uint8_t, where wrapping would have made it 257 - 256 = 1; -1 and 1.5 already fail
    // as uint32_t. Enumerator names are matched with their case. A missing "offsets" gives the
    // same error as one that is not an array.
    ExpectFailures({
        {"port 257", add(R"("portNumber":257,"instrumentType":"DigitalProbe")"), WrongKind<uint8_t>("Number")},
        {"port -1", add(R"("portNumber":-1,"instrumentType":"DigitalProbe")"), WrongKind<uint32_t>("Number")},
        {"port 1.5", add(R"("portNumber":1.5,"instrumentType":"DigitalProbe")"), WrongKind<uint32_t>("Number")},
        {"type in other case", add(R"("portNumber":1,"instrumentType":"digitalProbe")"), RuntimeError("No such value")},
        {"removal of instrument 256",
         [] {
             (void)ReadWithConverter<RemoveSimulatedInstrumentRequest>(
                 R"({"type":"Varnel::Graph::RemoveSimulatedInstrumentRequest","instrumentId":256})");
         },
         WrongKind<uint8_t>("Number")},
        {"unknown operation", debug(R"(,"operation":{"type":"MsoDebug_Reboot"})"), notAVariant},
        {"operation 5", debug(R"(,"operation":5)"), notAVariant},
        {"no operation", debug(""), notAVariant},
        {"operation without tag", debug(R"(,"operation":{"component":"Afe"})"), MissingValue<std::string>()},
        {"offsets object", apply(R"(,"offsets":{})"), VarnelError("json value is not an array")},
        {"no offsets", apply(""), VarnelError("json value is not an array")},
        {"wrong message type",
         [] {
             (void)ReadWithConverter<MsoResult>(R"({"type":"Varnel::Graph::AcquireMsoDeviceResult","error":"NoError"})");
         },
         RuntimeError("serialization: incorrect type id. expected: Varnel::Graph::MsoResult, actual: "
                      "Varnel::Graph::AcquireMsoDeviceResult")},
        {"no device instance id",
         [] { (void)ReadWithConverter<AcquireMsoDeviceRequest>(R"({"type":"Varnel::Graph::AcquireMsoDeviceRequest"})"); },
         MissingValue<uint64_t>()},
    });
}

TEST(MsoDeviceMessagesTest, NodeListsTwelveConvertersInOrder)
{
    // Comparing whole vectors makes an added, dropped or moved converter fail the test.
    // TestErrorRequest is not in the list, which is why the node's tests send it as an object and
    // not as JSON.
    const std::vector<std::string> expected{
        "Varnel::Graph::AcquireMsoDeviceRequest",       "Varnel::Graph::AcquireMsoDeviceResult",
        "Varnel::Graph::ReleaseDeviceRequest",          "Varnel::Graph::ConnectToInstrument",
        "Varnel::Graph::MsoDebugOperationRequest",      "Varnel::Graph::MsoResult",
        "Varnel::Graph::AddSimulatedInstrumentRequest", "Varnel::Graph::AddSimulatedInstrumentResult",
        "Varnel::Graph::RemoveSimulatedInstrumentRequest", "Varnel::Graph::DumpFpgaRegisters",
        "Varnel::Graph::ApplyMsoDcCalibrationOffsetsRequest", "Varnel::Graph::ClearMsoDcCalibrationOffsetsRequest"};
    std::vector<std::string> names;
    for (const auto& converter : MsoDeviceNode::GetConverters()) {
        names.push_back(converter->GetTypeName());
    }
    EXPECT_EQ(names, expected);
}

} // namespace
} // namespace Varnel::Graph
