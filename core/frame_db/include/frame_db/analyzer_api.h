#pragma once

// The typed side channel through which downstream nodes follow an analyzer's
// results: callbacks on new results, completed runs, progress and finished
// FrameV2 streams, and shared snapshots of the FrameV2 frames with their
// generation. Reached from the producer's Api by dynamic cast (a producer may
// offer FrameDBApi on the same object). Any thread may call it; callbacks run
// on the producer's threads with their provider's mutex held, so they must
// not register or unregister on the same provider.
//
// Generations: a snapshot names the results it comes from; its frames are
// final once GetCompletedResultsGeneration equals its generation.

#include "frame_db/frame_collections.h"
#include "graph_data/callback_provider.h"
#include "kernel/kernel.h"
#include "varnel_base/graph_time.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Varnel::Graph {

// The frames of the current results (-1 and null before any results).
struct FramesV2Snapshot {
    int64_t mGeneration = -1;
    std::shared_ptr<AnalyzerDataCollection> mFrames;
};

class AnalyzerApi : public virtual Api {
public:
    ~AnalyzerApi() override = default;

    // Each throws std::runtime_error "Cannot register a nullptr function" for
    // an empty callback.
    [[nodiscard]] virtual RegistrationHandle RegisterResultsChangedCallback(std::function<void()> callback) = 0;
    [[nodiscard]] virtual RegistrationHandle RegisterAnalysisCompleteCallback(std::function<void()> callback) = 0;
    // Called with the processed interval.
    [[nodiscard]] virtual RegistrationHandle RegisterProgressCallback(
        std::function<void(GraphInterval)> callback) = 0;
    [[nodiscard]] virtual RegistrationHandle RegisterFramesV2CompleteCallback(std::function<void()> callback) = 0;
    // Runs once for each started run that ends without completing (the
    // plug-in failed, the run fell behind, was stopped or could not build its
    // channel data, a frame stream failed), with the reason; a completed run
    // fires the complete callbacks instead. Nodes that run no analysis keep
    // this default, which registers nothing.
    [[nodiscard]] virtual RegistrationHandle RegisterAnalysisFailedCallback(
        std::function<void(std::string)> callback)
    {
        (void)callback;
        return {};
    }
    // -1 until a run completes.
    [[nodiscard]] virtual int64_t GetCompletedResultsGeneration() = 0;
    [[nodiscard]] virtual FramesV2Snapshot GetFramesV2Snapshot() = 0;
};

} // namespace Varnel::Graph
