#pragma once

// The oscilloscope's hardware writes as the fake MSO board saw them, in
// order, one short name per operation, so that tests can compare whole
// command sequences:
//   "trigger off"                    register 112 with the trigger disabled
//   "trigger"                        the analog trigger record (116 to 164, 112)
//   "enables analog=abcd derived=abcd"  register 448, one digit per channel 0-3
//   "test data pattern=0|1"          registers 48 and 52
//   "sampling"                       registers 84 to 104 and 64
//   "derived holdoff"                register 148
//   "derived filter ch N", "derived thresholds ch N", "derived id V"
//   "scope ids V"                    registers 68 to 80 (V: the first id)
//   "software trigger"               registers 152 and 156
//   "timestamp"                      a read of registers 200 and 204
//   "VGA ch N", "DAC ch N", "ADC"    SPI words by their chip select
//   "AFE"                            writes to the attenuation expander
//   "write R"                        any other FPGA register
// Repeated writes of one multi-register record give one name. Reads other
// than the timestamp and the chip-select expander's writes (SPI framing and
// coupling pins) are left out.

#include "mso_device_testing/fake_mso_board.h"

#include <string>
#include <vector>

namespace Varnel::MsoTesting {

// Read while no transfer runs.
[[nodiscard]] std::vector<std::string> ScopeCommandTrace(FakeMsoBoard& board);

} // namespace Varnel::MsoTesting
