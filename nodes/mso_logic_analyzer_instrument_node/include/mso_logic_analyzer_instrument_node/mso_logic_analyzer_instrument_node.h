#pragma once

// The graph node of one logic-analyzer smart cable of an MSO. Through the
// device node's MsoDeviceNodeApi (API index 0) it connects to the cable's
// instrument by id, configures its single-ended or differential probe, and
// writes the instrument's four channels, run-length coded, into the session's
// digital collections, one processor ("SC Digital") per data source. Every
// request answers a LogicAnalyzerInstrumentResult; it has no pipes and
// publishes no state.
//
// The collections are those named after the instrument a connect reaches:
// a connect to another instrument id builds a new mapping. When the device
// node gives its device up, the node drops its registration at the
// instrument, so no data of that device arrives any more.
//
// Threads: requests, API changes and posted work run on the node's mailbox
// (general executor), so the members need no lock; the instrument's data
// callback and the device node's released callback only post to it. The
// processors run on the general executor beside it.

#include "mso_logic_analyzer_instrument_node/mso_logic_analyzer_messages.h"
#include "mso_logic_analyzer_instrument_node/smart_cable_digital_processing.h"

#include "data_processing/processor_group.h"
#include "digital_data/digital_data_collection2.h"
#include "graph_data/callback_provider.h"
#include "kernel/convenience_kernel.h"
#include "mso_device_node/mso_device_node.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Varnel {
class MsoLogicAnalyzerInstrument;
}

namespace Varnel::Graph {

class MsoLogicAnalyzerInstrumentNode : public ConvenienceKernel {
public:
    // The collections of the connected instrument's digital data sources, in
    // its order: a message's data-source index is its position here.
    struct DataSourceMapping {
        std::vector<std::shared_ptr<DigitalDataCollection2>> mCollections;
    };
    // One processor per mapping entry, processor j writing entry j.
    struct Processors {
        std::shared_ptr<ProcessorGroup> mGroup;
        std::vector<std::shared_ptr<Processor<MsoLascDigitalDataInternal>>> mProcessors;
    };

    static TypeId TypeName();
    // ConnectToLogicAnalyzerInstrument, LogicAnalyzerInstrumentResult,
    // ConfigureLogicAnalyzer, ConfigureDiffDigitalProbe.
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    MsoLogicAnalyzerInstrumentNode();
    // Unregisters from the instrument first, then drops the pipeline (queued
    // items are not written).
    ~MsoLogicAnalyzerInstrumentNode() override;

    // Throws VarnelException "Unable to obtain desired interface" without a
    // DataCollectionManager or a TaskExecutorProvider.
    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    // Index 0 and an MsoDeviceNodeApi only; anything else throws
    // std::invalid_argument and keeps the API set before.
    void SetApi(std::shared_ptr<Api> api, uint64_t apiIndex) override;
    // Index 0 only (std::invalid_argument otherwise). Data keeps flowing.
    void ClearApi(uint64_t apiIndex) override;

    // Without an API, NoDevice; an id above 255, InvalidInstrumentId; else
    // what the device node's WithInstrument reports.
    std::shared_ptr<const LogicAnalyzerInstrumentResult> HandleConnectToInstrument(
        const ConnectToLogicAnalyzerInstrument& request);
    // Without an API or before a successful connect, NoDevice; a
    // configuration of the other cable kind, InvalidInstrumentType (the
    // instrument never sees it).
    std::shared_ptr<const LogicAnalyzerInstrumentResult> HandleConfigureLogicAnalyzer(
        const ConfigureLogicAnalyzer& request);
    std::shared_ptr<const LogicAnalyzerInstrumentResult> HandleConfigureDiffDigitalProbe(
        const ConfigureDiffDigitalProbe& request);

private:
    struct InstrumentConnection {
        uint8_t mInstrumentId = 0;
        // Generation of this connection: batches and release notices of an
        // earlier one are ignored.
        uint64_t mGeneration = 0;
        RegistrationHandle mDataCallbackRegistration;
        RegistrationHandle mReleasedCallbackRegistration;
    };

    // Mailbox: splits a delivery by data source and queues each part.
    void OnDigitalData(uint64_t generation, const std::shared_ptr<VectorMsoDigitalMessage>& messages);
    // Mailbox: the device node gave up the device of connection `generation`.
    void OnDeviceReleased(uint64_t generation);
    // Builds a new mapping and pipeline for `instrument` and registers there.
    void Connect(uint8_t instrumentId, MsoLogicAnalyzerInstrument& instrument);
    [[nodiscard]] std::shared_ptr<const LogicAnalyzerInstrumentResult> Configure(const ProbeConfiguration& configuration);

    std::optional<InstrumentConnection> mInstrumentConnection;
    std::shared_ptr<Tasks::TaskExecutor> mTaskExecutor;
    std::shared_ptr<DataCollectionManager> mDataCollectionManager;
    std::optional<Processors> mProcessors;
    DataSourceMapping mDataSourceMapping;
    std::shared_ptr<MsoDeviceNodeApi> mMsoApi;
    uint64_t mNextGeneration = 1;
};

} // namespace Varnel::Graph
