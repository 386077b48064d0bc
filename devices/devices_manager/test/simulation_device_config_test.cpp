/*
 * Checks that each simulated model's configuration maps back to its device type, and pins the JSON
 * form of configurations, instance ids and connection errors. The expected texts are literals, so
 * renaming a tag, field or enumerator in the JSON makes a test fail. Malformed input is checked by
 * the exact error it should give.
 */
#include "devices_manager/device_instance_id.h"
#include "devices_manager/simulation_device_config.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

namespace Varnel {
namespace {

using namespace Testing;

TEST(SimulationDeviceConfigTest, DefaultConfigOfEveryModelGivesItsTypeBack)
{
    // The list is written by hand and leaves out Unknown; a new model is covered only once it is
    // added here.
    const DeviceType types[] = {DeviceType::Kavro,     DeviceType::Kavro16,    DeviceType::Kavro4, DeviceType::Kavro8,
                                DeviceType::KavroPro8, DeviceType::KavroPro16, DeviceType::Mso};
    for (const DeviceType type : types) {
        SCOPED_TRACE(EnumReflection<DeviceType>::ToStdString(type));
        const SimulationConfig config = SimulationDeviceConfig::DefaultConfigForDeviceType(type);
        EXPECT_EQ(SimulationDeviceConfig::GetDeviceType(config), type);
    }
    const auto mso = SimulationDeviceConfig::DefaultConfigForDeviceType(DeviceType::Mso);
    EXPECT_EQ(std::get<SimulationDeviceConfig::Mso>(mso).podPartNumber, MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
}

TEST(SimulationDeviceConfigTest, JsonNamesTheModelAndTheMsoPod)
{
    SimulationConfig kavro = SimulationDeviceConfig::KavroPro16{};
    ExpectRoundTrip(kavro, R"({"type":"KavroPro16"})");
    // This pod differs from the default one expected above, so a default filled in by mistake
    // would not pass for the value that was read.
    SimulationConfig mso = SimulationDeviceConfig::Mso{MsoPodPartNumber::MsoPod_2ch_100Mhz_9b_100Ms};
    ExpectRoundTrip(mso, R"({"type":"Mso","podPartNumber":"MsoPod_2ch_100Mhz_9b_100Ms"})");

    // A Kavro configuration reads nothing but its tag.
    EXPECT_TRUE(std::holds_alternative<SimulationDeviceConfig::Kavro>(
        FromJson<SimulationConfig>(R"({"type":"Kavro","podPartNumber":7})")));

    // An unmatched tag gives the general variant error, while a fault inside a matched Mso gives
    // its own, more precise one.
    ExpectFailures({
        {"unknown tag", [] { (void)FromJson<SimulationConfig>(R"({"type":"Logic"})"); },
         VarnelError("all variant options failed to parse")},
        {"mso without pod", [] { (void)FromJson<SimulationConfig>(R"({"type":"Mso"})"); },
         MissingValue<std::string>()},
        {"unknown pod", [] { (void)FromJson<SimulationConfig>(R"({"type":"Mso","podPartNumber":"MsoPod_8ch"})"); },
         RuntimeError("No such value")},
    });
}

TEST(SimulationDeviceConfigTest, InstanceIdAndConnectionErrorJson)
{
    DeviceInstanceId id{1002};
    ExpectRoundTrip(id, R"({"id":1002})");
    ConnectionError error = ConnectionError::DeviceReconnectTimeout;
    ExpectRoundTrip(error, R"("DeviceReconnectTimeout")");
    // No enumerator has the value 5, so writing it must fail instead of producing a bare number.
    ConnectionError invalid = static_cast<ConnectionError>(5);
    ExpectFailures({
        {"unnamed value", [&] { (void)WriteJson(invalid); }, RuntimeError("No such string")},
        {"other capitalisation", [] { (void)FromJson<ConnectionError>(R"("unknown")"); }, RuntimeError("No such value")},
    });
}

} // namespace
} // namespace Varnel
