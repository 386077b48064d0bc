#pragma once

// TODO: the analyzer hosting's own AnalyzerApi (offered by the analyzer node
// and the high-level analyzer node) replaces this declaration when it lands;
// only the operations the analyzer trigger node and the frame database
// writer node use are declared here.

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
    // `callback` runs when an analysis run ends with its results final. The
    // default registers nothing.
    [[nodiscard]] virtual RegistrationHandle RegisterAnalysisCompletedCallback(std::function<void()> callback);
    // The generation whose analysis run has ended; the default, -1, is none.
    [[nodiscard]] virtual int64_t GetCompletedAnalysisGeneration();
};

} // namespace Varnel::Graph
