/*
 * Maps between device types and the alternatives of the SimulationConfig variant, and serializes
 * each alternative. DefaultConfigForDeviceType and GetDeviceType undo each other for the supported
 * types: DeviceType::Mso gives Mso{}, and visiting that gives DeviceType::Mso again. Every
 * Serialize specialization here handles the variant id of its alternative, and Mso alone carries a
 * field besides. A new simulated model needs an entry in the switch, the visitor and the
 * specializations.
 */
#include "devices_manager/simulation_device_config.h"

#include "varnel_base/assertions.h"

namespace Varnel {

namespace SimulationDeviceConfig {

SimulationConfig DefaultConfigForDeviceType(DeviceType type)
{
    switch (type) {
    case DeviceType::Kavro:
        return Kavro{};
    case DeviceType::Kavro16:
        return Kavro16{};
    case DeviceType::Kavro4:
        return Kavro4{};
    case DeviceType::Kavro8:
        return Kavro8{};
    case DeviceType::KavroPro8:
        return KavroPro8{};
    case DeviceType::KavroPro16:
        return KavroPro16{};
    case DeviceType::Mso:
        return Mso{};
    // Covers every device type that has no simulation alternative; such a type leaves the switch
    // and reaches the assertion.
    default:
        break;
    }
    // Callers must pass a type listed above. The return after the assertion only gives this path a
    // value, so its Kavro{} is no meaningful default.
    VARNEL_ASSERT(false, "device type does not support simulation");
    return Kavro{};
}

DeviceType GetDeviceType(const SimulationConfig& config)
{
    // There is no catch-all overload, so a variant alternative that none of these accepts stops
    // std::visit from compiling instead of yielding a wrong type at run time.
    struct Visitor {
        DeviceType operator()(const Kavro&) const { return DeviceType::Kavro; }
        DeviceType operator()(const Kavro16&) const { return DeviceType::Kavro16; }
        DeviceType operator()(const Kavro4&) const { return DeviceType::Kavro4; }
        DeviceType operator()(const Kavro8&) const { return DeviceType::Kavro8; }
        DeviceType operator()(const KavroPro8&) const { return DeviceType::KavroPro8; }
        DeviceType operator()(const KavroPro16&) const { return DeviceType::KavroPro16; }
        DeviceType operator()(const Mso&) const { return DeviceType::Mso; }
    };
    return std::visit(Visitor{}, config);
}

} // namespace SimulationDeviceConfig

template <>
void Serialize<SimulationDeviceConfig::Kavro>(SimulationDeviceConfig::Kavro& /*target*/, SerializeData& data)
{
    SerializeVariantId(SimulationDeviceConfig::Kavro::kVariantId, data);
}

template <>
void Serialize<SimulationDeviceConfig::Kavro16>(SimulationDeviceConfig::Kavro16& /*target*/, SerializeData& data)
{
    SerializeVariantId(SimulationDeviceConfig::Kavro16::kVariantId, data);
}

template <>
void Serialize<SimulationDeviceConfig::Kavro4>(SimulationDeviceConfig::Kavro4& /*target*/, SerializeData& data)
{
    SerializeVariantId(SimulationDeviceConfig::Kavro4::kVariantId, data);
}

template <>
void Serialize<SimulationDeviceConfig::Kavro8>(SimulationDeviceConfig::Kavro8& /*target*/, SerializeData& data)
{
    SerializeVariantId(SimulationDeviceConfig::Kavro8::kVariantId, data);
}

template <>
void Serialize<SimulationDeviceConfig::KavroPro8>(SimulationDeviceConfig::KavroPro8& /*target*/,
                                                  SerializeData& data)
{
    SerializeVariantId(SimulationDeviceConfig::KavroPro8::kVariantId, data);
}

template <>
void Serialize<SimulationDeviceConfig::KavroPro16>(SimulationDeviceConfig::KavroPro16& /*target*/,
                                                   SerializeData& data)
{
    SerializeVariantId(SimulationDeviceConfig::KavroPro16::kVariantId, data);
}

template <>
void Serialize<SimulationDeviceConfig::Mso>(SimulationDeviceConfig::Mso& target, SerializeData& data)
{
    // The id goes first and the part number second, the one alternative here whose target is used.
    SerializeVariantId(SimulationDeviceConfig::Mso::kVariantId, data);
    SerializeField(target.podPartNumber, "/podPartNumber", data);
}

} // namespace Varnel
