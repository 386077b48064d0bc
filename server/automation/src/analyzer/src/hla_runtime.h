#pragma once

// One registered high-level analyzer of an HlaSystem.

#include "automation_analyzer/hla_system.h"

#include "hla_node/high_level_analyzer.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace Varnel::Automation {

// Shared: the map, a run in progress and a removal may each hold it, and a
// run holds its own reference to the instance, so a reset never frees an
// instance a run still uses. The mutable fields are guarded by the system's
// state lock.
struct HlaSystem::Runtime {
    ~Runtime() { mAnalyzer.reset(); }

    AnalyzerDescription mDescription;
    HlaConfiguration mConfiguration;
    std::shared_ptr<Graph::HighLevelAnalyzer> mAnalyzer;
    // Version of the input collection the instance is bound to.
    std::optional<uint64_t> mInputVersion;
    // Instances built so far; the version of the published output.
    uint64_t mRunCount = 0;
};

} // namespace Varnel::Automation
