#pragma once

#include <string>
#include <vector>

namespace Varnel::Python::Testing {

// Loads test/python/<fileName> in a fresh module space of the started manager
// and returns what its run() reports: one line per failing case. A Python
// error while loading or running becomes a failure line of its own.
std::vector<std::string> RunPythonCases(const std::string& fileName);

} // namespace Varnel::Python::Testing
