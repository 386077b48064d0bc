#pragma once

// The side channel through which downstream nodes read the frames of a
// high-level analyzer node, as they read a protocol analyzer's:
//   results changed      = a new analyzer instance (generation) exists;
//   analysis complete    = the completed generation was stored (also after a
//                          failure; may repeat for one generation);
//   frames V2 complete   = runs exactly with analysis complete;
//   analysis failed      = the instance of a generation failed, once per
//                          generation, with the error text, just before its
//                          analysis-complete round;
//   progress             = the processed interval after every state update.
// Callbacks run on the node's mailbox thread with their registry's lock held.
//
// Any thread may call it. The node detaches it when it is destroyed; from
// then on snapshots carry no frames (the last generations stay reported) and
// registrations return empty handles.

#include "frame_db/analyzer_api.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Varnel::Graph {

class HlaNode;

class HlaNodeApi final : public AnalyzerApi {
public:
    explicit HlaNodeApi(HlaNode* node);
    ~HlaNodeApi() override;

    RegistrationHandle RegisterResultsChangedCallback(std::function<void()> callback) override;
    RegistrationHandle RegisterAnalysisCompleteCallback(std::function<void()> callback) override;
    RegistrationHandle RegisterProgressCallback(std::function<void(GraphInterval)> callback) override;
    RegistrationHandle RegisterFramesV2CompleteCallback(std::function<void()> callback) override;
    RegistrationHandle RegisterAnalysisFailedCallback(std::function<void(std::string)> callback) override;
    int64_t GetCompletedResultsGeneration() override;
    FramesV2Snapshot GetFramesV2Snapshot() override;

    // Called by the node's destructor: after it returns no call reaches the
    // node. Lock order: this object's mutex, then the node's analyzer mutex.
    void Detach(int64_t generation, int64_t completedGeneration);

private:
    std::mutex mMutex;  // guards the three below
    HlaNode* mNode;
    int64_t mDetachedGeneration = -1;
    int64_t mDetachedCompletedGeneration = -1;
};

} // namespace Varnel::Graph
