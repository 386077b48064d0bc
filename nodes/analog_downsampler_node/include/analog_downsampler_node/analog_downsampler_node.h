#pragma once

// The analog downsampler node ("Varnel::Graph::AnalogDownsamplerNode"): a
// client sets the wanted output rate with SetAnalogDownsampleRate; the
// stream's SamplingConfigurationData then fixes the ratio (Configuring ->
// Running, no way back) and every VectorData<int16_t> chunk on "in" leaves on
// "out" decimated. Handlers run on the node's mailbox; refusals throw
// std::runtime_error and leave the node as it was.

#include "analog_processing/analog_downsampler.h"

#include "graph_messages/kernel_request.h"
#include "kernel/kernel.h"

#include <optional>

namespace Varnel::Graph::AnalogDownsamplerActions {

class SetAnalogDownsampleRate : public KernelRequest {
public:
    static TypeId TypeName();
    SetAnalogDownsampleRate();
    explicit SetAnalogDownsampleRate(double sampleRate);
    ~SetAnalogDownsampleRate() override;

    double mSampleRate = 0.0;  // "/sampleRate", Hz
};

} // namespace Varnel::Graph::AnalogDownsamplerActions

namespace Varnel::Graph {

class AnalogDownsamplerNode : public Kernel {
public:
    static TypeId TypeName();
    [[nodiscard]] static std::vector<std::unique_ptr<Converter>> GetConverters();

    AnalogDownsamplerNode();
    ~AnalogDownsamplerNode() override;

    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    // Chunks are decimated, the sampling configuration builds the downsampler
    // and is announced with the real output rate (input rate / ratio), a
    // PipeDone on "in" leaves on "out" with its pipe index; anything else is
    // dropped.
    void HandlePipeData(const std::string& port, uint64_t pipeIndex, std::shared_ptr<const Data> data) override;
    std::shared_ptr<const ConvertableObject> HandleRequest(const KernelRequest& request) override;

private:
    std::optional<double> mOutputSampleRate;
    std::optional<AnalogDownsampler> mDownsampler;  // present: Running
};

} // namespace Varnel::Graph

namespace Varnel {
template <> void Serialize<Graph::AnalogDownsamplerActions::SetAnalogDownsampleRate>(
    Graph::AnalogDownsamplerActions::SetAnalogDownsampleRate& target, SerializeData& data);
} // namespace Varnel
