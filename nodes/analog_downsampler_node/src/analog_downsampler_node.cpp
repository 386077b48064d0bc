#include "analog_downsampler_node/analog_downsampler_node.h"

#include "graph_data/measurement_messages.h"
#include "graph_data/sampling_data.h"
#include "varnel_base/type_name.h"

#include <stdexcept>

namespace Varnel::Graph::AnalogDownsamplerActions {

VARNEL_DEFINE_TYPE_NAME(SetAnalogDownsampleRate,
                        "Varnel::Graph::AnalogDownsamplerActions::SetAnalogDownsampleRate")

SetAnalogDownsampleRate::SetAnalogDownsampleRate() : KernelRequest(TypeName()) {}

SetAnalogDownsampleRate::SetAnalogDownsampleRate(double sampleRate)
    : KernelRequest(TypeName()), mSampleRate(sampleRate)
{
}

SetAnalogDownsampleRate::~SetAnalogDownsampleRate() = default;

} // namespace Varnel::Graph::AnalogDownsamplerActions

namespace Varnel::Graph {

using AnalogDownsamplerActions::SetAnalogDownsampleRate;

VARNEL_DEFINE_TYPE_NAME(AnalogDownsamplerNode, "Varnel::Graph::AnalogDownsamplerNode")

std::vector<std::unique_ptr<Converter>> AnalogDownsamplerNode::GetConverters()
{
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<SetAnalogDownsampleRate>>());
    return converters;
}

AnalogDownsamplerNode::AnalogDownsamplerNode() : Kernel(TypeName()) {}

AnalogDownsamplerNode::~AnalogDownsamplerNode() = default;

KernelConfiguration AnalogDownsamplerNode::Initialize(DependencyInjector /*injector*/,
                                                      Configuration /*configuration*/)
{
    KernelConfiguration result;
    result.inputs["in"] = KernelPortSpec{1, {}};
    result.outputs["out"] = KernelPortSpec{1, {}};
    return result;
}

void AnalogDownsamplerNode::HandlePipeData(const std::string& port, uint64_t pipeIndex,
                                           std::shared_ptr<const Data> data)
{
    if (const auto* chunk = dynamic_cast<const VectorData<int16_t>*>(data.get())) {
        if (!mDownsampler) {
            throw std::runtime_error("Received analog data without a downsampler");
        }
        std::vector<int16_t> kept = mDownsampler->Downsample(*chunk->mValues);
        if (!kept.empty()) {
            SendPipeDataToIndex("out", 0, std::make_shared<VectorData<int16_t>>(std::move(kept)));
        }
        return;
    }
    if (const auto* configuration = dynamic_cast<const SamplingConfigurationData*>(data.get())) {
        if (mDownsampler) {
            throw std::runtime_error("Received sampling config with a downsampler already initialized");
        }
        if (!mOutputSampleRate) {
            throw std::runtime_error("Received sampling config before an output sample rate was set");
        }
        const SamplingConfiguration& input = configuration->mSamplingConfiguration;
        const int64_t inputRate = TruncateSampleRate(input.mSampleRate, "Input sample rate");
        const int64_t outputRate = TruncateSampleRate(*mOutputSampleRate, "Output sample rate");
        AnalogDownsampler downsampler(inputRate, outputRate);
        // The data's real rate: the requested one may carry a fraction that
        // truncation dropped.
        const SamplingConfiguration output{input.mSampleRate / static_cast<double>(downsampler.GetRatio()),
                                           input.mSampleZeroTime};
        mDownsampler = downsampler;
        SendPipeDataToIndex("out", 0, std::make_shared<SamplingConfigurationData>(output));
        return;
    }
    if (dynamic_cast<const PipeDone*>(data.get()) != nullptr && port == "in") {
        SendPipeDataToIndex("out", pipeIndex, std::move(data));
    }
}

std::shared_ptr<const ConvertableObject> AnalogDownsamplerNode::HandleRequest(const KernelRequest& request)
{
    if (const auto* rate = dynamic_cast<const SetAnalogDownsampleRate*>(&request)) {
        if (mDownsampler) {
            throw std::runtime_error("Cannot set downsampler rate after execution has begun");
        }
        mOutputSampleRate = rate->mSampleRate;
        return nullptr;
    }
    return Kernel::HandleRequest(request);
}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::AnalogDownsamplerActions::SetAnalogDownsampleRate>(
    Graph::AnalogDownsamplerActions::SetAnalogDownsampleRate& target, SerializeData& data)
{
    SerializeField(target.mSampleRate, "/sampleRate", data);
}

} // namespace Varnel
