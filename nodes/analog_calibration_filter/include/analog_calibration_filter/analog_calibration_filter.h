#pragma once

// The analog calibration filter node ("Varnel::Graph::AnalogCalibrationFilter"):
// takes one SamplingConfigurationData and then VectorData<int16_t> blocks of
// raw ADC codes on "in" and sends them on "out" calibrated with the channel's
// filter at the stream's sample rate, or unchanged when it has no
// calibration. Configured by the actions SetCalibration and SetChannel before
// the stream starts; a node serves one run.
//
// States: Unconfigured (no sampling configuration yet), Passing (configured
// without a calibration: records leave as they came), Filtering (configured
// with a calibration). A calibration that arrives while Passing changes
// nothing in the running stream. All handlers run on the node's mailbox.

#include "analog_processing/calibration_filter_core.h"

#include "graph_data/calibration_data.h"
#include "graph_data/measurement_messages.h"
#include "graph_data/sampling_data.h"
#include "graph_messages/kernel_request.h"
#include "kernel/convenience_kernel.h"

#include <memory>
#include <optional>
#include <vector>

namespace Varnel::Graph::AnalogCalibrationFilterActions {

class SetCalibration : public KernelRequest {
public:
    static TypeId TypeName();
    SetCalibration();
    explicit SetCalibration(Kavro2Device::Calibration calibration);
    ~SetCalibration() override;

    Kavro2Device::Calibration calibration;  // "/calibration"
};

class SetChannel : public KernelRequest {
public:
    static TypeId TypeName();
    SetChannel();
    explicit SetChannel(int32_t channel);
    ~SetChannel() override;

    int32_t channel = 0;  // "/channel"
};

} // namespace Varnel::Graph::AnalogCalibrationFilterActions

namespace Varnel::Graph {

class AnalogCalibrationFilter : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // SetCalibration's converter, then SetChannel's.
    [[nodiscard]] static std::vector<std::unique_ptr<Converter>> GetConverters();

    AnalogCalibrationFilter();
    ~AnalogCalibrationFilter() override;

    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;

private:
    void HandleSamplingConfigurationData(const std::string& port, uint64_t pipeIndex,
                                         std::shared_ptr<const SamplingConfigurationData> data);
    void HandleVectorData(const std::string& port, uint64_t pipeIndex,
                          std::shared_ptr<const VectorData<int16_t>> data);
    void HandleSetCalibration(const AnalogCalibrationFilterActions::SetCalibration& request);
    void HandleSetChannel(const AnalogCalibrationFilterActions::SetChannel& request);

    std::optional<SamplingConfiguration> mSamplingConfiguration;  // present: configured
    std::optional<Kavro2Device::Calibration> mDeviceCalibration;
    std::optional<int64_t> mChannel;
    std::unique_ptr<CalibrationFilterCore> mFilter;  // present: Filtering
};

} // namespace Varnel::Graph

namespace Varnel {
template <> void Serialize<Graph::AnalogCalibrationFilterActions::SetCalibration>(
    Graph::AnalogCalibrationFilterActions::SetCalibration& target, SerializeData& data);
template <> void Serialize<Graph::AnalogCalibrationFilterActions::SetChannel>(
    Graph::AnalogCalibrationFilterActions::SetChannel& target, SerializeData& data);
} // namespace Varnel
