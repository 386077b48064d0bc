#include "device_list_node/device_list_state.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

namespace Varnel::Graph {
namespace {

using namespace Varnel::Testing;

ConnectedDevice Entry()
{
    ConnectedDevice entry;
    entry.mDeviceInstanceId = DeviceInstanceId{1000};
    entry.mDeviceId = 18446744073709551615ull;
    entry.mDeviceType = DeviceType::KavroPro16;
    entry.mName = "Kavro Pro 16";
    entry.mIsSimulation = true;
    entry.mHasLimitedBandwidth = false;
    entry.mState = DSInitializing{0.5, std::nullopt};
    entry.mDataSources = {DeviceDataSource{DataId("d0"), DataSourceType::Digital},
                          DeviceDataSource{DataId("a0"), DataSourceType::Analog}};
    return entry;
}

TEST(DeviceListStateTest, StateJsonRoundTrip)
{
    DeviceListState empty;
    ExpectConverterRoundTrip(empty, R"({"type":"Varnel::Graph::DeviceListState","connectedDevices":[],
        "overrideUsb2PowerLimit":false,"ready":false})");

    DeviceListState state;
    state.mConnectedDevices.push_back(Entry());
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
    add.config = SimulationDeviceConfig::Mso{};
    ExpectConverterRoundTrip(add, R"({"type":"Varnel::Graph::AddSimulationDevice","deviceId":"1000003",
        "config":{"type":"Mso","podPartNumber":"MsoPod_4ch_200Mhz_12b_1000Ms"}})");
    RemoveSimulationDevice remove;
    remove.deviceId = 5;
    ExpectConverterRoundTrip(remove, R"({"type":"Varnel::Graph::RemoveSimulationDevice","deviceId":"5"})");
    SetOverrideUsb2PowerLimit override;
    override.overrideUsb2PowerLimit = true;
    ExpectConverterRoundTrip(override,
                             R"({"type":"Varnel::Graph::SetOverrideUsb2PowerLimit","overrideUsb2PowerLimit":true})");
    StartMsoFirmwareUpdate update;
    update.instanceId = DeviceInstanceId{1004};
    ExpectConverterRoundTrip(update, R"({"type":"Varnel::Graph::StartMsoFirmwareUpdate","instanceId":{"id":1004}})");
}

TEST(DeviceListStateTest, ReadingRefusesMalformedInput)
{
    const auto remove = [](const char* deviceId) {
        return [deviceId] {
            (void)ReadWithConverter<RemoveSimulationDevice>(
                std::string(R"({"type":"Varnel::Graph::RemoveSimulationDevice","deviceId":)") + deviceId + "}");
        };
    };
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
             ConnectedDevice entry;
             ReadJson(entry, R"({"deviceInstanceId":{"id":1},"deviceId":"1","deviceType":"Kavro","name":"",
                 "isSimulation":false,"hasLimitedBandwidth":false,"state":{"type":"DSGone"},"dataSources":[]})");
         },
         VarnelError("all variant options failed to parse")},
    });
}

} // namespace
} // namespace Varnel::Graph
