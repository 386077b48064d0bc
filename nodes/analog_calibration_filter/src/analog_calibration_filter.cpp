#include "analog_calibration_filter/analog_calibration_filter.h"

#include "varnel_base/type_name.h"

#include <stdexcept>

namespace Varnel::Graph::AnalogCalibrationFilterActions {

VARNEL_DEFINE_TYPE_NAME(SetCalibration,
                        "Varnel::Graph::AnalogCalibrationFilterActions::SetCalibration")

SetCalibration::SetCalibration() : KernelRequest(TypeName()) {}

SetCalibration::SetCalibration(Kavro2Device::Calibration calibration)
    : KernelRequest(TypeName()), calibration(std::move(calibration))
{
}

SetCalibration::~SetCalibration() = default;

VARNEL_DEFINE_TYPE_NAME(SetChannel, "Varnel::Graph::AnalogCalibrationFilterActions::SetChannel")

SetChannel::SetChannel() : KernelRequest(TypeName()) {}

SetChannel::SetChannel(int32_t channel) : KernelRequest(TypeName()), channel(channel) {}

SetChannel::~SetChannel() = default;

} // namespace Varnel::Graph::AnalogCalibrationFilterActions

namespace Varnel::Graph {

using AnalogCalibrationFilterActions::SetCalibration;
using AnalogCalibrationFilterActions::SetChannel;

VARNEL_DEFINE_TYPE_NAME(AnalogCalibrationFilter, "Varnel::Graph::AnalogCalibrationFilter")

std::vector<std::unique_ptr<Converter>> AnalogCalibrationFilter::GetConverters()
{
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<SetCalibration>>());
    converters.push_back(std::make_unique<SerializeConverter<SetChannel>>());
    return converters;
}

AnalogCalibrationFilter::AnalogCalibrationFilter() : ConvenienceKernel(TypeName()) {}

AnalogCalibrationFilter::~AnalogCalibrationFilter() = default;

KernelConfiguration AnalogCalibrationFilter::Initialize(DependencyInjector /*injector*/,
                                                        Configuration /*configuration*/)
{
    RegisterPipeHandlerFor(typeid(PipeDone), {}, PipeForwarderAll(this, "out"));
    RegisterPipeHandler<SamplingConfigurationData>(this, &AnalogCalibrationFilter::HandleSamplingConfigurationData);
    RegisterPipeHandler<VectorData<int16_t>>(this, &AnalogCalibrationFilter::HandleVectorData);
    RegisterRequestHandler(this, &AnalogCalibrationFilter::HandleSetCalibration);
    RegisterRequestHandler(this, &AnalogCalibrationFilter::HandleSetChannel);

    const std::vector<std::string> types = {"Varnel::Graph::VectorData<int16_t>",
                                            "Varnel::Graph::SamplingConfigurationData"};
    KernelConfiguration result;
    result.inputs["in"] = KernelPortSpec{1, types};
    result.outputs["out"] = KernelPortSpec{0, types};
    return result;
}

void AnalogCalibrationFilter::HandleSamplingConfigurationData(
    const std::string& /*port*/, uint64_t /*pipeIndex*/, std::shared_ptr<const SamplingConfigurationData> data)
{
    if (mSamplingConfiguration) {
        throw std::runtime_error("expect only one SamplingConfigurationData to arrive per run");
    }
    if (!mDeviceCalibration) {
        mSamplingConfiguration = data->mSamplingConfiguration;
        SendPipeData("out", std::move(data));
        return;
    }
    const auto& sets = mDeviceCalibration->mCalibrationSets;
    const auto rate = sets.find(data->mSamplingConfiguration.mSampleRate);
    if (rate == sets.end()) {
        throw std::runtime_error(
            "The provided sample rate does not match the sample rates in our calibration data");
    }
    if (!mChannel) {
        throw std::runtime_error("A calibrated stream needs a channel: SetChannel has not arrived");
    }
    if (*mChannel < 0 || static_cast<uint64_t>(*mChannel) >= rate->second.size()) {
        throw std::runtime_error("The calibration data has no set for channel " + std::to_string(*mChannel) +
                                 " at this sample rate");
    }
    // Throws std::invalid_argument for a set that cannot build a filter; the
    // node stays unconfigured.
    auto filter = std::make_unique<CalibrationFilterCore>(rate->second[static_cast<std::size_t>(*mChannel)]);
    const SamplingConfiguration adjusted = filter->AdjustSamplingConfiguration(data->mSamplingConfiguration);
    mFilter = std::move(filter);
    mSamplingConfiguration = adjusted;
    SendPipeData("out", std::make_shared<SamplingConfigurationData>(adjusted));
}

void AnalogCalibrationFilter::HandleVectorData(const std::string& /*port*/, uint64_t /*pipeIndex*/,
                                               std::shared_ptr<const VectorData<int16_t>> data)
{
    if (!mSamplingConfiguration) {
        throw std::runtime_error("SamplingConfigurationData is required prior to VectorData<AnalogSample>");
    }
    if (!mFilter) {
        SendPipeData("out", std::move(data));
        return;
    }
    std::vector<int16_t> filtered = mFilter->Filter(*data->mValues);
    if (!filtered.empty()) {
        SendPipeData("out", std::make_shared<VectorData<int16_t>>(std::move(filtered)));
    }
}

void AnalogCalibrationFilter::HandleSetCalibration(const SetCalibration& request)
{
    mDeviceCalibration = request.calibration;
    NotifyStateChanged();
}

void AnalogCalibrationFilter::HandleSetChannel(const SetChannel& request)
{
    mChannel = request.channel;
    NotifyStateChanged();
}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::AnalogCalibrationFilterActions::SetCalibration>(
    Graph::AnalogCalibrationFilterActions::SetCalibration& target, SerializeData& data)
{
    SerializeField(target.calibration, "/calibration", data);
}

template <>
void Serialize<Graph::AnalogCalibrationFilterActions::SetChannel>(
    Graph::AnalogCalibrationFilterActions::SetChannel& target, SerializeData& data)
{
    SerializeField(target.channel, "/channel", data);
}

} // namespace Varnel
