/*
 * Keeps track of what the node is wired to: connected APIs are sorted by their runtime type, and
 * attached pipes are recorded by port name. An analyzer or the measurement link counts as
 * connected only while both its request and its response pipe are attached, and the two may arrive
 * in either order. Analyzer pipes are paired by index, so both directions of one analyzer must use
 * the same index, while measurement needs just two flags. Both disconnect methods end by checking
 * whether the render in flight can now complete.
 */
#include "rendering_manager_node/rendering_manager_node.h"

#include "frame_db/analyzer_api.h"
#include "measurement_node/measurement_node.h"
#include "mso_oscilloscope_instrument_node/mso_oscilloscope_instrument_node.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

namespace Varnel::Graph {

namespace {

constexpr std::string_view kAnalyzerResponses = "analyzer-render-responses";
constexpr std::string_view kMeasurementResponses = "measurement-render-responses";
constexpr std::string_view kAnalyzerRequests = "analyzer-render-requests";
constexpr std::string_view kMeasurementRequests = "measurement-render-requests";

bool IsKnownInputPort(std::string_view port)
{
    return port == "events-in" || port == "trigger-events-in" || port == kAnalyzerResponses ||
           port == kMeasurementResponses;
}

bool IsKnownOutputPort(std::string_view port)
{
    return port == "frame-out" || port == kAnalyzerRequests || port == kMeasurementRequests;
}

} // namespace

// The casts are tried in order and the first match wins, so an object offering several of these
// interfaces is stored under one only. A null api fails every cast and ends in the warning.
void RenderingManagerNode::SetApi(std::shared_ptr<Api> api, uint64_t index)
{
    if (auto analyzer = std::dynamic_pointer_cast<AnalyzerApi>(api)) {
        VARNEL_LOG_INFO(Loggers::rendering__manager, "Connecting analyzer API");
        mAnalyzerApis.emplace(index, std::move(analyzer));
    } else if (auto oscilloscope = std::dynamic_pointer_cast<MsoOscilloscopeNodeApi>(api)) {
        VARNEL_LOG_INFO(Loggers::rendering__manager, "Connecting oscilloscope API");
        mOscilloscopeApiIndex = index;
        mOscilloscopeApi = std::move(oscilloscope);
    } else if (auto measurement = std::dynamic_pointer_cast<MeasurementNodeApi>(api)) {
        VARNEL_LOG_INFO(Loggers::rendering__manager, "Connecting measurement API");
        mMeasurementApiIndex = index;
        mMeasurementApi = std::move(measurement);
    } else {
        // The graph connects whatever a client names; an API the node cannot
        // use is refused instead of ending the process.
        VARNEL_LOG_WARN(Loggers::rendering__manager, "Unsupported API type");
    }
}

void RenderingManagerNode::ClearApi(uint64_t index)
{
    mAnalyzerApis.erase(index);
    // An empty stored index equals no number, so clearing another API's index leaves this one
    // alone.
    if (mOscilloscopeApiIndex == index) {
        mOscilloscopeApi.reset();
        mOscilloscopeApiIndex.reset();
    }
    if (mMeasurementApiIndex == index) {
        mMeasurementApi.reset();
        mMeasurementApiIndex.reset();
    }
}

void RenderingManagerNode::ConnectInputPipe(std::string_view port, uint64_t pipeIndex)
{
    if (port == kAnalyzerResponses) {
        mAnalyzerResponsePipes.insert(pipeIndex);
        // Whichever direction comes second completes the pair: response pipe 3 alone is only
        // remembered, and request pipe 3 then puts 3 into mAnalyzerPipes.
        if (mAnalyzerRequestPipes.count(pipeIndex) != 0) {
            mAnalyzerPipes.insert(pipeIndex);
        }
    } else if (port == kMeasurementResponses) {
        mMeasurementResponsesConnected = true;
        mMeasurementConnected = mMeasurementRequestsConnected;
    } else if (!IsKnownInputPort(port)) {
        // Reached only by names outside the known set; the event ports pass without any
        // bookkeeping.
        VARNEL_ASSERT(false, "Unknown input port: {}", port);
    }
}

void RenderingManagerNode::DisconnectInputPipe(std::string_view port, uint64_t pipeIndex)
{
    if (port == kAnalyzerResponses) {
        mAnalyzerResponsePipes.erase(pipeIndex);
        // The request half stays recorded, so reattaching the response pipe alone restores the
        // pair.
        mAnalyzerPipes.erase(pipeIndex);
    } else if (port == kMeasurementResponses) {
        mMeasurementResponsesConnected = false;
        mMeasurementConnected = false;
    } else if (!IsKnownInputPort(port)) {
        VARNEL_ASSERT(false, "Unknown input port: {}", port);
    }
    // A render waiting only on a detached analyzer completes.
    CheckRenderCompletion();
}

void RenderingManagerNode::ConnectOutputPipe(std::string_view port, uint64_t pipeIndex)
{
    if (port == kAnalyzerRequests) {
        mAnalyzerRequestPipes.insert(pipeIndex);
        if (mAnalyzerResponsePipes.count(pipeIndex) != 0) {
            mAnalyzerPipes.insert(pipeIndex);
        }
    } else if (port == kMeasurementRequests) {
        mMeasurementRequestsConnected = true;
        mMeasurementConnected = mMeasurementResponsesConnected;
    } else if (!IsKnownOutputPort(port)) {
        VARNEL_ASSERT(false, "Unknown output port: {}", port);
    }
}

void RenderingManagerNode::DisconnectOutputPipe(std::string_view port, uint64_t pipeIndex)
{
    if (port == kAnalyzerRequests) {
        mAnalyzerRequestPipes.erase(pipeIndex);
        mAnalyzerPipes.erase(pipeIndex);
    } else if (port == kMeasurementRequests) {
        mMeasurementRequestsConnected = false;
        mMeasurementConnected = false;
    } else if (!IsKnownOutputPort(port)) {
        VARNEL_ASSERT(false, "Unknown output port: {}", port);
    }
    // Runs after the pair is removed, so the check sees the reduced set of analyzers.
    CheckRenderCompletion();
}

} // namespace Varnel::Graph
