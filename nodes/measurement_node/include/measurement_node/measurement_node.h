#pragma once

// The measurement node ("Varnel::Graph::MeasurementNode"): scans Python
// measurement extensions, keeps one configuration of extensions per data
// source and answers the measurement requests that arrive on "in" with one
// MeasurementsResultData each on "out", to the pipe index the request came in
// on. Handlers run on the node's mailbox, one message at a time; every scan
// entry and every measured entry loads its extension afresh.

#include "graph_data/callback_provider.h"
#include "kernel/convenience_kernel.h"
#include "measurement_node/measurement_node_messages.h"

#include <functional>
#include <memory>
#include <optional>

namespace Varnel {
class DataCollectionManager;
namespace Python {
class PythonManager;
} // namespace Python
} // namespace Varnel

namespace Varnel::Graph {

class WaveformDataCollection;

using ConfigurationChangedCallbacks =
    Detail::CallbackProviderImplementation<std::function<void()>>;

// The node's API: registration for configuration changes. Holds a share of
// the node's callback provider, so a call after the node is gone is harmless.
class MeasurementNodeApi : public Api {
public:
    explicit MeasurementNodeApi(std::shared_ptr<ConfigurationChangedCallbacks> callbacks);
    ~MeasurementNodeApi() override;

    // Called after every configuration replacement (also an equal one) on the
    // node's thread until the handle is dropped. An empty function throws
    // std::runtime_error "Cannot register a nullptr function".
    [[nodiscard]] RegistrationHandle RegisterConfigurationChangedCallback(
        std::function<void()> callback);

private:
    std::shared_ptr<ConfigurationChangedCallbacks> mCallbacks;
};

class MeasurementNode : public ConvenienceKernel {
public:
    static TypeId TypeName();
    [[nodiscard]] static std::vector<std::unique_ptr<Converter>> GetConverters();

    MeasurementNode();
    ~MeasurementNode() override;

    // Needs a PythonManager and a DataCollectionManager in the injector, else
    // throws VarnelException "Unable to obtain desired interface".
    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;

    std::shared_ptr<const ScanMeasurersResult> HandleScanMeasurersRequest(
        const ScanMeasurersRequest& request);
    void HandleSetMeasurementConfigurationRequest(const SetMeasurementConfigurationRequest& request);
    void HandleMeasureRangeAllRequest(const std::string& port, uint64_t pipeIndex,
                                      std::shared_ptr<const MeasureRangeAllRequest> request);
    void HandleMeasureRangeRequest(const std::string& port, uint64_t pipeIndex,
                                   std::shared_ptr<const MeasureRangeRequest> request);
    void HandleMeasureInstantenousRequest(const std::string& port, uint64_t pipeIndex,
                                          std::shared_ptr<const MeasureInstantenousRequest> request);

    // Appends one result per configured measurer, in order, to
    // result.mResult.mMeasurerResults.
    void MeasureRange(const MeasurementConfiguration& configuration, GraphInterval interval,
                      std::optional<uint64_t> waveformId, MeasurementsResultData& result);

private:
    // The result of one entry whose source is a waveform collection.
    MeasurementResult MeasureWaveform(const MeasurerConfiguration& entry,
                                      WaveformDataCollection& waveforms, GraphInterval interval,
                                      std::optional<uint64_t> waveformId);

    std::shared_ptr<Python::PythonManager> mPythonManager;
    std::shared_ptr<DataCollectionManager> mDataCollectionManager;
    MeasurementConfiguration mConfiguration;
    std::shared_ptr<ConfigurationChangedCallbacks> mConfigurationChangedCallbacks;
};

} // namespace Varnel::Graph
