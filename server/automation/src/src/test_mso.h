#pragma once

// The simulated MSO that the end-to-end test program and the benchmarks add
// to a server: "F424C", a digital probe on instrument port 1 (port_index 0),
// the default signal on every scope channel. Not offered to users.

#include <cstdint>

namespace Varnel::Automation {

class AutomationServer;

inline constexpr uint64_t kTestMsoNumber = 1000012;  // "F424C"

// Adds the device and waits (at most the App's MSO initialization time-out)
// until it is ready, then plugs in the probe and chooses the signals. Main
// thread, before Start. Throws std::runtime_error when the device does not
// become ready.
void AddTestMso(AutomationServer& server);

} // namespace Varnel::Automation
