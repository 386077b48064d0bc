/*
 * Fixes the JSON form of the device list state, its entries and the node's requests. Most tests
 * write an object, compare the text with the expected JSON and read it back, so a renamed key or a
 * changed representation fails here. The last test feeds in malformed text and checks the exact
 * error for each case. Entry() supplies a filled-in Kavro device that the tests copy and adjust.
 */
#include "device_list_node/device_list_state.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

namespace Varnel::Graph {
namespace {

using namespace Varnel::Testing;

// Leaves mHardwareRevision and mExtraInfo unset, so a test that needs either of them sets it on
// its own copy.
ConnectedDevice Entry()
{
    ConnectedDevice entry;
    entry.mDeviceInstanceId = DeviceInstanceId{1000};
    // The largest 64-bit value, 2^64 - 1, exercises the string form at its limit; passing through
    // a double would round it to 2^64.
    entry.mDeviceId = 18446744073709551615ull;
    entry.mDeviceType = DeviceType::KavroPro16;
    entry.mName = "Kavro Pro 16";
    entry.mIsSimulation = true;
    entry.mHasLimitedBandwidth = false;
    // The second member is unset and therefore missing from the expected JSON, which shows only
    // the type and the progress.
    entry.mState = DSInitializing{0.5, std::nullopt};
    entry.mDataSources = {DeviceDataSource{DataId("d0"), DataSourceType::Digital},
                          DeviceDataSource{DataId("a0"), DataSourceType::Analog}};
    return entry;
}

// An MSO entry carries its block under "/extraInfo"; the six instrument
// ports are always written, an empty port as null, and must be six when read.
TEST(DeviceListStateTest, MsoBlockJson)
{
    ConnectedDevice entry = Entry();
    entry.mDeviceType = DeviceType::Mso;
    entry.mName = "Kavro MSO";
    entry.mDataSources.clear();
    MsoExtraInfo info;
    info.mMsoState.mValue = MsoErrorState::MsoStateReady{MsoErrorState::MsoReady{}};
    info.mDeviceMetadata.mSerial = "F3456";
    info.mFirmwareVersion = "1.2.3";
    info.mFirmwareDetails = "Build date: d, info: i";
    info.mStats.mTransfersReceived = -1;
    // The port must hold a value before the next line can reach into it through the optional.
    info.mInstruments[0] = MsoInstrumentInfo{};
    info.mInstruments[0]->mWaveformDataSources = {DataId("7/waveform/0")};
    entry.mExtraInfo = info;

    const std::string text = WriteJson(entry);
    // The match covers the whole array as one piece of text, so it depends on the order in which
    // members are written. The filled port comes first and the five nulls keep the places of the
    // empty ones.
    EXPECT_NE(text.find(R"("instruments":[{"id":0,"type":"Oscilloscope","firmwarePlugCount":0,)"
                        R"("digitalDataSources":[],"waveformDataSources":[{"value":"7/waveform/0"}]},)"
                        R"(null,null,null,null,null])"),
              std::string::npos)
        << text;
    // The state is a variant inside a variant, so the outer "value" holds an object with a "type"
    // of its own.
    EXPECT_NE(text.find(R"("msoState":{"type":"MsoStateReady","value":{"type":"MsoReady"}})"), std::string::npos)
        << text;
    const ConnectedDevice read = FromJson<ConnectedDevice>(text);
    ASSERT_TRUE(read.mExtraInfo.has_value());
    EXPECT_EQ(read.mExtraInfo->mMsoState, info.mMsoState);
    EXPECT_EQ(read.mExtraInfo->mDeviceMetadata.mSerial, "F3456");
    EXPECT_EQ(read.mExtraInfo->mFirmwareDetails, info.mFirmwareDetails);
    EXPECT_EQ(read.mExtraInfo->mStats, info.mStats);
    EXPECT_EQ(read.mExtraInfo->mInstruments, info.mInstruments);

    // Dropping one null leaves the filled port and four nulls, five elements in all. The text
    // being replaced is known to be there from the first check above.
    std::string five = text;
    five.replace(five.find("null,null,null,null,null]"), std::string("null,null,null,null,null]").size(),
                 "null,null,null,null]");
    // The wrong length inside the block makes the read of the whole entry fail; it is not taken as
    // an entry without a block.
    EXPECT_EQ(CaptureFailure([&] { (void)FromJson<ConnectedDevice>(five); }),
              VarnelError("error deserializing std::array, expected length 6, got 5"));

    // A Kavro entry has no block.
    ConnectedDevice kavro = Entry();
    EXPECT_EQ(WriteJson(kavro).find("extraInfo"), std::string::npos);
}

TEST(DeviceListStateTest, StateJsonRoundTrip)
{
    DeviceListState empty;
    // With no connection error the key is left out of the JSON altogether, while the empty list is
    // still written.
    ExpectConverterRoundTrip(empty, R"({"type":"Varnel::Graph::DeviceListState","connectedDevices":[],
        "overrideUsb2PowerLimit":false,"ready":false})");

    DeviceListState state;
    state.mConnectedDevices.push_back(Entry());
    // Starts as a copy of the first entry, so the device type and the name stay the same. The
    // differences cover an error state, a hardware revision and an empty source list.
    ConnectedDevice real = Entry();
    real.mDeviceInstanceId = DeviceInstanceId{1001};
    real.mDeviceId = 12;
    real.mIsSimulation = false;
    real.mState = DSError{"gone"};
    real.mHardwareRevision = "1.2.3";
    real.mDataSources.clear();
    state.mConnectedDevices.push_back(real);
    state.lastConnectionError = ConnectionErrorRecord{3, ConnectionError::PermissionsFailed};
    state.overrideUsb2PowerLimit = true;
    state.ready = true;
    // The two device ids appear in quotes and the instance ids as objects with a numeric "id".
    // Only the second entry has a "hardwareRevision" key, since it is unset in the first.
    ExpectConverterRoundTrip(state, R"({"type":"Varnel::Graph::DeviceListState","connectedDevices":[
        {"deviceInstanceId":{"id":1000},"deviceId":"18446744073709551615","deviceType":"KavroPro16",
         "name":"Kavro Pro 16","isSimulation":true,"hasLimitedBandwidth":false,
         "state":{"type":"DSInitializing","progress":0.5},
         "dataSources":[{"dataId":{"value":"d0"},"type":"Digital"},{"dataId":{"value":"a0"},"type":"Analog"}]},
        {"deviceInstanceId":{"id":1001},"deviceId":"12","deviceType":"KavroPro16",
         "name":"Kavro Pro 16","isSimulation":false,"hasLimitedBandwidth":false,
         "state":{"type":"DSError","errorMessage":"gone"},"hardwareRevision":"1.2.3","dataSources":[]}],
        "lastConnectionError":{"id":3,"error":"PermissionsFailed"},"overrideUsb2PowerLimit":true,"ready":true})");

    // A null error record reads as none.
    auto read = ReadWithConverter<DeviceListState>(
        R"({"type":"Varnel::Graph::DeviceListState","connectedDevices":[],"lastConnectionError":null,
            "overrideUsb2PowerLimit":false,"ready":true})");
    EXPECT_FALSE(read->lastConnectionError.has_value());
    EXPECT_TRUE(read->ready);
}

TEST(DeviceListStateTest, ActionsJsonRoundTrip)
{
    AddSimulationDevice add;
    add.deviceId = 1000003;
    // The config is left at its defaults, and its part number is still written out.
    add.config = SimulationDeviceConfig::Mso{};
    ExpectConverterRoundTrip(add, R"({"type":"Varnel::Graph::AddSimulationDevice","deviceId":"1000003",
        "config":{"type":"Mso","podPartNumber":"MsoPod_4ch_200Mhz_12b_1000Ms"}})");
    RemoveSimulationDevice remove;
    remove.deviceId = 5;
    ExpectConverterRoundTrip(remove, R"({"type":"Varnel::Graph::RemoveSimulationDevice","deviceId":"5"})");
    // `override` is a keyword only in certain positions of a declaration, so it is allowed as a
    // variable name.
    SetOverrideUsb2PowerLimit override;
    override.overrideUsb2PowerLimit = true;
    ExpectConverterRoundTrip(override,
                             R"({"type":"Varnel::Graph::SetOverrideUsb2PowerLimit","overrideUsb2PowerLimit":true})");
    StartMsoFirmwareUpdate update;
    // Firmware updates name the device by instance id, written as an object, whereas the
    // simulation requests use the device id in string form.
    update.instanceId = DeviceInstanceId{1004};
    ExpectConverterRoundTrip(update, R"({"type":"Varnel::Graph::StartMsoFirmwareUpdate","instanceId":{"id":1004}})");
}

TEST(DeviceListStateTest, ReadingRefusesMalformedInput)
{
    // Pastes its argument into the JSON unquoted, so the caller decides the kind of value: "12"
    // yields a number, while R"("12ab")" yields a string. The inner lambda keeps just the pointer,
    // which is enough for string literals.
    const auto remove = [](const char* deviceId) {
        return [deviceId] {
            (void)ReadWithConverter<RemoveSimulationDevice>(
                std::string(R"({"type":"Varnel::Graph::RemoveSimulationDevice","deviceId":)") + deviceId + "}");
        };
    };
    // Each row holds a label, the call that must fail and the error expected from it. An id given
    // as a number fails on its kind before its digits are looked at. In the row for 2^64, the last
    // digit 6 lowers the limit to 1844674407370955160, one less than the value built so far, so it
    // counts as out of range and not as invalid.
    ExpectFailures({
        {"no device list",
         [] {
             (void)ReadWithConverter<DeviceListState>(
                 R"({"type":"Varnel::Graph::DeviceListState","overrideUsb2PowerLimit":false,"ready":false})");
         },
         VarnelError("json value is not an array")},
        {"id as number", remove("12"), WrongKind<std::string>("Number")},
        {"trailing letters", remove(R"("12ab")"), InvalidArgument("invalid stoull argument")},
        {"letters only", remove(R"("ab")"), InvalidArgument("invalid stoull argument")},
        {"leading blank", remove(R"(" 12")"), InvalidArgument("invalid stoull argument")},
        {"sign", remove(R"("+12")"), InvalidArgument("invalid stoull argument")},
        {"empty", remove(R"("")"), InvalidArgument("invalid stoull argument")},
        {"two to the 64", remove(R"("18446744073709551616")"), OutOfRange("stoull argument out of range")},
        {"unknown state tag",
         [] {
             // Every other field is well formed, so the failure comes from "DSGone", which matches
             // none of the state alternatives.
             ConnectedDevice entry;
             ReadJson(entry, R"({"deviceInstanceId":{"id":1},"deviceId":"1","deviceType":"Kavro","name":"",
                 "isSimulation":false,"hasLimitedBandwidth":false,"state":{"type":"DSGone"},"dataSources":[]})");
         },
         VarnelError("all variant options failed to parse")},
    });
}

} // namespace
} // namespace Varnel::Graph
