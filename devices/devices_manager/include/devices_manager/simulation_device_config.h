#pragma once

// The configuration of a simulated device: one alternative per model that can
// be simulated. A namespace cannot share its name with a type, so the
// alternatives and the two functions live in the namespace
// SimulationDeviceConfig and the variant is SimulationConfig.

#include "varnel_base/device_type.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <string_view>
#include <variant>

namespace Varnel {

// The pod an MSO carries: channel count, bandwidth, converter resolution and
// sample rate. Values rise in the order listed; they are the part numbers the
// MSO's main-board metadata stores (devices/mso_device reads and writes them).
VARNEL_REFLECTED_ENUM(MsoPodPartNumber, int64_t,
                      MsoPod_2ch_100Mhz_9b_100Ms = 1,
                      MsoPod_2ch_100Mhz_9b_1000Ms = 2,
                      MsoPod_2ch_100Mhz_12b_100Ms = 3,
                      MsoPod_2ch_100Mhz_12b_1000Ms = 4,
                      MsoPod_4ch_100Mhz_9b_100Ms = 5,
                      MsoPod_4ch_100Mhz_9b_1000Ms = 6,
                      MsoPod_4ch_100Mhz_12b_100Ms = 7,
                      MsoPod_4ch_100Mhz_12b_1000Ms = 8,
                      MsoPod_4ch_200Mhz_9b_100Ms = 9,
                      MsoPod_4ch_200Mhz_9b_1000Ms = 10,
                      MsoPod_4ch_200Mhz_12b_100Ms = 11,
                      MsoPod_4ch_200Mhz_12b_1000Ms = 12);

namespace SimulationDeviceConfig {

// Each alternative's kVariantId is its "/type" tag in JSON.
struct Kavro {
    static constexpr std::string_view kVariantId = "Kavro";
};
struct Kavro16 {
    static constexpr std::string_view kVariantId = "Kavro16";
};
struct Kavro4 {
    static constexpr std::string_view kVariantId = "Kavro4";
};
struct Kavro8 {
    static constexpr std::string_view kVariantId = "Kavro8";
};
struct KavroPro8 {
    static constexpr std::string_view kVariantId = "KavroPro8";
};
struct KavroPro16 {
    static constexpr std::string_view kVariantId = "KavroPro16";
};
struct Mso {
    static constexpr std::string_view kVariantId = "Mso";

    MsoPodPartNumber podPartNumber = MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms;
};

} // namespace SimulationDeviceConfig

using SimulationConfig =
    std::variant<SimulationDeviceConfig::Kavro, SimulationDeviceConfig::Kavro16, SimulationDeviceConfig::Kavro4,
                 SimulationDeviceConfig::Kavro8, SimulationDeviceConfig::KavroPro8,
                 SimulationDeviceConfig::KavroPro16, SimulationDeviceConfig::Mso>;

namespace SimulationDeviceConfig {

// The default configuration of a model. A type that cannot be simulated
// (Unknown) is an assertion failure: callers pass only the types above.
[[nodiscard]] SimulationConfig DefaultConfigForDeviceType(DeviceType type);

// The model an alternative simulates; std::bad_variant_access for a variant
// without a value.
[[nodiscard]] DeviceType GetDeviceType(const SimulationConfig& config);

} // namespace SimulationDeviceConfig

template <> void Serialize<SimulationDeviceConfig::Kavro>(SimulationDeviceConfig::Kavro& target, SerializeData& data);
template <> void Serialize<SimulationDeviceConfig::Kavro16>(SimulationDeviceConfig::Kavro16& target, SerializeData& data);
template <> void Serialize<SimulationDeviceConfig::Kavro4>(SimulationDeviceConfig::Kavro4& target, SerializeData& data);
template <> void Serialize<SimulationDeviceConfig::Kavro8>(SimulationDeviceConfig::Kavro8& target, SerializeData& data);
template <>
void Serialize<SimulationDeviceConfig::KavroPro8>(SimulationDeviceConfig::KavroPro8& target, SerializeData& data);
template <>
void Serialize<SimulationDeviceConfig::KavroPro16>(SimulationDeviceConfig::KavroPro16& target, SerializeData& data);
template <> void Serialize<SimulationDeviceConfig::Mso>(SimulationDeviceConfig::Mso& target, SerializeData& data);

} // namespace Varnel
