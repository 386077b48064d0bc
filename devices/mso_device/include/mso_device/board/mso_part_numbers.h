#pragma once

// The identities of the MSO's boards and assemblies: part numbers, board
// revisions, metadata-record versions and the FPGA bitstream kind, each a
// reflected enumeration whose enumerator names are its JSON and log texts.
// The part-number values are ours, distinct within each enumeration (the
// pods' are MsoPodPartNumber's, which the devices manager declares). Where two
// enumerators share a value the first declared one gives the name.
// Pure values and functions; any thread.

#include "devices_manager/simulation_device_config.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Varnel {

VARNEL_REFLECTED_ENUM(MsoMainBoardPartNumber, uint64_t,
                      MsoMain_1_5_GB = 101,
                      MsoMain_3_GB = 102,
                      MsoMain_6_GB = 103);

VARNEL_REFLECTED_ENUM(MsoAfeBoardPartNumber, uint64_t,
                      MsoAfe_2ch_9b = 201,
                      MsoAfe_2ch_12b = 202,
                      MsoAfe_4ch_9b = 203,
                      MsoAfe_4ch_12b = 204);

VARNEL_REFLECTED_ENUM(MsoLaSmartCableAssemblyPartNumber, uint64_t,
                      Initial = 301,
                      DiffDigitalProbe = 302);

VARNEL_REFLECTED_ENUM(MsoLaSmartCableBoardPartNumber, uint64_t,
                      Initial = 401,
                      DiffDigitalProbe = 402);

VARNEL_REFLECTED_ENUM(MsoMainBoardRevision, uint32_t,
                      Rev01 = 1,
                      Rev0B = 2,
                      Rev0C = 3);

VARNEL_REFLECTED_ENUM(MsoAfeBoardRevision, uint32_t,
                      Rev01 = 1,
                      Rev0A = 2,
                      Rev0D = 3,
                      Rev0E = 4,
                      Rev0F = 5);

VARNEL_REFLECTED_ENUM(MsoLaSmartCableBoardRevision, uint32_t,
                      Rev01 = 1,
                      Rev0A = 2,
                      Rev0B = 3);

VARNEL_REFLECTED_ENUM(MsoDeviceMetadataVersion, uint16_t,
                      Initial = 1,
                      Current = 1);

VARNEL_REFLECTED_ENUM(MsoAfeMetadataVersion, uint16_t,
                      Initial = 1,
                      Cal2 = 2,
                      Current = 2);

VARNEL_REFLECTED_ENUM(MsoLaSmartCableMetadataVersion, uint16_t,
                      Initial = 1,
                      Current = 1);

// The FPGA bitstream built for the pod's ADC sample rate (1.6 or 1.0 GSa/s).
VARNEL_REFLECTED_ENUM(FpgaImageType, uint8_t,
                      GSa_1_6 = 0,
                      GSa_1_0 = 1);

// The pod whose part number is `value`, or none.
[[nodiscard]] std::optional<MsoPodPartNumber> MsoPodPartNumberFromValue(uint64_t value);

// The twelve pods in part-number order for indices 0 to 11. Any other index
// (12 included) throws std::runtime_error "No such value".
[[nodiscard]] MsoPodPartNumber MsoPodPartNumberFromIndex(std::size_t index);

// An unsigned number: decimal, or hexadecimal after "0x"/"0X" (texts of at
// least three characters). Throws std::invalid_argument "Invalid input '{}'.
// No conversion could be performed." (no digit), std::out_of_range "Invalid
// input '{}'. Number out of range." and std::invalid_argument "Invalid input
// '{}'. {} unparsed characters present.".
[[nodiscard]] uint64_t ParseUnsignedInteger(std::string_view text);

// Transfers a pod part number under "/podPartNumber" by name.
void SerializePodPartNumberField(MsoPodPartNumber& podPartNumber, SerializeData& data);

} // namespace Varnel
