#pragma once

// The anonymous id under which usage events are reported: kept in
// <per-user application data>/KavroAutomation/machine-id, created as a random
// version-4 UUID when missing, "unknown-machine" when it can be neither read
// nor stored. Logs on the "main" category. Any thread.

#include <string>

namespace Varnel::Automation {

inline constexpr const char* kUnknownMachineId = "unknown-machine";

// The id of this process: computed by the first call, the same text after.
[[nodiscard]] std::string GetMachineId();

// Reads the file's first line, or creates, stores and returns a new id; the
// fallback id when the folder or the file cannot be written. GetMachineId
// runs it once.
[[nodiscard]] std::string ReadOrCreateMachineId();

// 36 characters: lowercase hexadecimal groups of 8-4-4-4-12, version 4, variant
// 8, 9, a or b.
[[nodiscard]] std::string GenerateMachineId();

} // namespace Varnel::Automation
