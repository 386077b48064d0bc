#pragma once

// TODO: the analyzer hosting's own AnalyzerApi (offered by the analyzer node
// and the high-level analyzer node) replaces this declaration when it lands;
// only the two operations the analyzer trigger node uses are declared here.

#include "frame_db/frame_collections.h"
#include "graph_data/callback_provider.h"
#include "kernel/kernel.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Varnel::Graph {

// The frames of an analyzer's current run.
struct AnalyzerFramesSnapshot {
    // Changes whenever the frames belong to a new run.
    uint64_t mGeneration = 0;
    // Empty while the analyzer has no results.
    std::shared_ptr<AnalyzerDataCollection> mFrames;
};

// What a node that produces analyzer frames offers other nodes.
class AnalyzerApi : public Api {
public:
    ~AnalyzerApi() override;

    // `callback` runs, on any thread of the analyzer, when a new run replaces
    // its frames; releasing the handle unregisters it.
    [[nodiscard]] virtual RegistrationHandle RegisterNewRunCallback(std::function<void()> callback) = 0;
    [[nodiscard]] virtual AnalyzerFramesSnapshot GetCurrentFrames() = 0;
};

} // namespace Varnel::Graph
