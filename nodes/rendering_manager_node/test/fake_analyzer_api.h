/*
 * Stands in for an analyzer by handing out whatever collection mFrames points to when a snapshot
 * is requested, which may be null. Callbacks are dropped on registration, so a test that swaps
 * mFrames has to request a new snapshot to see the change, and the completed results generation
 * stays at -1 throughout.
 */
#pragma once

// An analyzer API whose frames the test sets; registrations do nothing.

#include "frame_db/analyzer_api.h"
#include "frame_db/frame_collections.h"

#include <memory>
#include <string>

namespace Varnel::Graph::Testing {

class FakeAnalyzerApi : public AnalyzerApi {
public:
    explicit FakeAnalyzerApi(std::shared_ptr<AnalyzerDataCollection> frames = nullptr)
        : mFrames(std::move(frames))
    {
    }

    RegistrationHandle RegisterResultsChangedCallback(std::function<void()>) override { return {}; }
    RegistrationHandle RegisterAnalysisCompleteCallback(std::function<void()>) override { return {}; }
    RegistrationHandle RegisterProgressCallback(std::function<void(GraphInterval)>) override { return {}; }
    RegistrationHandle RegisterFramesV2CompleteCallback(std::function<void()>) override { return {}; }
    int64_t GetCompletedResultsGeneration() override { return -1; }
    FramesV2Snapshot GetFramesV2Snapshot() override { return FramesV2Snapshot{0, mFrames}; }

    std::shared_ptr<AnalyzerDataCollection> mFrames;
};

} // namespace Varnel::Graph::Testing
