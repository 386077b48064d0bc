#include "analyzer_node/analyzer_node.h"
#include "analyzer_node/render_requests.h"

#include "graph_data/analyzer_render_messages.h"

#include <stdexcept>

namespace Varnel::Graph {

namespace {

// The results carry the run's sampling configuration from the moment the
// node takes them.
SamplingConfiguration RenderSampling(AnalyzerResults& results)
{
    const auto sampling = results.GetAnalyzerResultsData().GetSamplingConfiguration();
    if (!sampling) {
        throw std::runtime_error("CreateChannelData had not already cached the sampling configuration when "
                                 "GetSamplingConfiguration was called");
    }
    return *sampling;
}

} // namespace

void AnalyzerNode::HandleRenderRequest(const std::string& /*port*/, uint64_t pipeIndex,
                                       std::shared_ptr<const AnalyzerRenderRequestData> request)
{
    auto answer = std::make_shared<AnalyzerRenderResultData>();
    answer->mId = request->mId;
    // A view without pixels, or with a zero step, has nothing to draw (and
    // would never finish the bubble walk): the answer carries its id only.
    if (IsRenderRequestDrawable(*request)) {
        std::lock_guard lock(mResultsMutex);
        if (mResults != nullptr) {
            // TODO: ask the run's channel data once the analysis run keeps it;
            // until then the channels of the applied settings are the ones a
            // run reads.
            answer->mResult = RenderAnalyzerResults(*request, *mResults, RenderSampling(*mResults),
                                                    [this](uint32_t channel) {
                                                        return mChannelIndexToDataId.count(
                                                                   static_cast<int32_t>(channel)) != 0;
                                                    });
        }
    }
    SendPipeDataToIndex("results", pipeIndex, answer);
}

} // namespace Varnel::Graph
