/*
 * Stamps packed sample bytes with the current sample rate and passes them on in bounded pieces.
 * The configuration handler writes mSampleRate and mHasSamplingConfiguration, and the sample
 * handler reads both. A configuration is sent on within its own handler, so it leaves on "out"
 * ahead of the segments that carry its rate.
 */
#include "digital_creator_node/digital_creator_node.h"

#include "digital_data/digital_data.h"
#include "graph_data/measurement_messages.h"
#include "graph_data/sampling_data.h"
#include "varnel_base/type_name.h"

#include <algorithm>
#include <span>

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(DigitalCreatorNode, "Varnel::Graph::DigitalCreatorNode")

std::vector<std::unique_ptr<Converter>> DigitalCreatorNode::GetConverters()
{
    return {};
}

DigitalCreatorNode::DigitalCreatorNode() : ConvenienceKernel(TypeName()) {}

DigitalCreatorNode::~DigitalCreatorNode() = default;

KernelConfiguration DigitalCreatorNode::Initialize(DependencyInjector /*injector*/, Configuration /*configuration*/)
{
    RegisterPipeHandlerFor(typeid(PipeDone), {}, PipeForwarderAll(this, "out"));
    RegisterPipeHandler<SamplingConfigurationData>(
        [this](const std::string& /*port*/, uint64_t /*pipeIndex*/,
               std::shared_ptr<const SamplingConfigurationData> data) {
            // Throws std::range_error for a rate without an exact 64-bit
            // fraction; the node keeps its rate and state then.
            mSampleRate = SampleRateToRatio(data->mSamplingConfiguration.mSampleRate);
            // Set only after the conversion has succeeded: a refused first configuration leaves
            // sample vectors dropped, and a refused record is not sent on.
            mHasSamplingConfiguration = true;
            SendPipeData("out", std::move(data));
        });
    RegisterPipeHandler<VectorData<uint8_t>>(
        [this](const std::string& /*port*/, uint64_t /*pipeIndex*/, std::shared_ptr<const VectorData<uint8_t>> data) {
            // Without this check the segments would carry the initial 1/1 rate.
            if (!mHasSamplingConfiguration) {
                return;
            }
            const std::vector<uint8_t>& bytes = *data->mValues;
            // 1,000,000 bytes give offsets 0, 400,000 and 800,000 with lengths 400,000, 400,000
            // and 200,000. An empty vector sends nothing.
            for (std::size_t offset = 0; offset < bytes.size(); offset += kMaxSegmentBytes) {
                const std::size_t length = std::min(kMaxSegmentBytes, bytes.size() - offset);
                SendPipeData("out", std::make_shared<const DigitalData>(
                                        std::span<const uint8_t>(bytes.data() + offset, length),
                                        mSampleRate.Numerator(), mSampleRate.Denominator()));
            }
        });
    KernelConfiguration result;
    result.inputs["in"] = KernelPortSpec{1, {}};
    result.outputs["out"] = KernelPortSpec{12, {}};
    return result;
}

} // namespace Varnel::Graph
