#pragma once

// Unpacking of the Kavro 8 family's analog groups: packed 12-bit two's
// complement codes, four in each 6 bytes (the first in the lowest bits,
// little endian). One pass of `count` consecutive groups of `groupBytes`
// bytes (6 or 12) goes to `count` channels: group k's 4 or 8 codes are
// written at outputs[k], which then moves past them.

#include <cstddef>
#include <cstdint>

namespace Varnel::Detail {

using UnpackGroupsFunction = void (*)(const uint8_t* input, std::size_t groupBytes, int16_t** outputs,
                                      std::size_t count);

void UnpackGroupsScalar(const uint8_t* input, std::size_t groupBytes, int16_t** outputs, std::size_t count);
// SSSE3 byte shuffles; built in a unit of its own, for processors that have
// them. Reads no byte outside the groups.
void UnpackGroupsSsse3(const uint8_t* input, std::size_t groupBytes, int16_t** outputs, std::size_t count);

// UnpackGroupsSsse3 where the processor has SSSE3, else UnpackGroupsScalar.
[[nodiscard]] UnpackGroupsFunction ChooseUnpackGroups();

} // namespace Varnel::Detail
