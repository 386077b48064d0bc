#pragma once

// The digital creator node ("Varnel::Graph::DigitalCreatorNode"): cuts every
// VectorData<uint8_t> of packed samples (8 per byte, first sample in the most
// significant bit) into segments of at most 400,000 bytes and sends each as one
// DigitalData carrying the stream's sample rate as an exact fraction, taken
// from the last SamplingConfigurationData that passed. Sample vectors before
// the first configuration are dropped. SamplingConfigurationData and PipeDone
// pass through as the same objects. Handlers run on the node's mailbox.

#include "kernel/convenience_kernel.h"
#include "varnel_base/ratio.h"

namespace Varnel::Graph {

class DigitalCreatorNode : public ConvenienceKernel {
public:
    static constexpr std::size_t kMaxSegmentBytes = 400'000;

    static TypeId TypeName();
    [[nodiscard]] static std::vector<std::unique_ptr<Converter>> GetConverters();

    DigitalCreatorNode();
    ~DigitalCreatorNode() override;

    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;

private:
    bool mHasSamplingConfiguration = false;
    Ratio mSampleRate{1, 1};
};

} // namespace Varnel::Graph
