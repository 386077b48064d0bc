#include "analyzer_node/analyzer_node.h"
#include "analyzer_node/render_requests.h"

#include "graph_data/analyzer_render_messages.h"

#include <set>
#include <stdexcept>

namespace Varnel::Graph {

void AnalyzerNode::HandleRenderRequest(const std::string& /*port*/, uint64_t pipeIndex,
                                       std::shared_ptr<const AnalyzerRenderRequestData> request)
{
    auto answer = std::make_shared<AnalyzerRenderResultData>();
    answer->mId = request->mId;
    // A view without pixels, or with a zero step, has nothing to draw (and
    // would never finish the bubble walk): the answer carries its id only.
    if (IsRenderRequestDrawable(*request)) {
        // The channels the run reads and its sampling, taken before the
        // results mutex (which ResultsChanged holds while it takes the run
        // data's).
        std::set<uint32_t> analyzed;
        std::optional<SamplingConfiguration> sampling;
        {
            std::lock_guard lock(mRunDataMutex);
            for (const auto& [channel, data] : mChannelData) {
                analyzed.insert(channel);
            }
            sampling = mSamplingConfiguration;
        }
        // The bubbles are built outside mResultsMutex: frame starts of the
        // viewer take it (GetFramesV2Snapshot) and must not wait for a
        // render. Holding mResultsInUseMutex keeps the results alive and
        // their text producers to this thread meanwhile.
        std::lock_guard inUse(mResultsInUseMutex);
        AnalyzerResults* results = nullptr;
        {
            std::lock_guard lock(mResultsMutex);
            results = mResults;
        }
        if (results != nullptr) {
            if (!sampling) {
                throw std::runtime_error("CreateChannelData had not already cached the sampling configuration when "
                                         "GetSamplingConfiguration was called");
            }
            answer->mResult = RenderAnalyzerResults(*request, *results, *sampling, [&analyzed](uint32_t channel) {
                return analyzed.contains(channel);
            });
        }
    }
    SendPipeDataToIndex("results", pipeIndex, answer);
}

} // namespace Varnel::Graph
