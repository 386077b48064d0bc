/*
 * Links one instrument of the device node to a set of digital collections and carries its data
 * there. A connect runs inside the API's WithInstrument call, where it looks up the collections,
 * replaces the processors and registers two callbacks. A delivery is posted to the node's mailbox,
 * split by data source and pushed to the processor at the same index, which writes it. The
 * generation number captured by the callbacks ties posted work to its connection, so late work of
 * a replaced or released one is dropped. Both configure requests share one path, which needs an
 * API and an earlier connect.
 */
#include "mso_logic_analyzer_instrument_node/mso_logic_analyzer_instrument_node.h"

#include "mso_device/instruments/mso_logic_analyzer_instrument.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/assertions.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/type_name.h"

#include <array>
#include <chrono>
#include <stdexcept>
#include <variant>

namespace Varnel::Graph {

namespace {

constexpr std::chrono::milliseconds kProcessingSlice{100};

// Adds the processors in mapping order; OnDigitalData relies on this when it uses the data-source
// index as the processor index.
MsoLogicAnalyzerInstrumentNode::Processors BuildProcessingPipeline(
    const std::shared_ptr<Tasks::TaskExecutor>& executor, const MsoLogicAnalyzerInstrumentNode::DataSourceMapping& mapping)
{
    MsoLogicAnalyzerInstrumentNode::Processors processors;
    processors.mGroup = std::make_shared<ProcessorGroup>(executor);
    for (const auto& collection : mapping.mCollections) {
        processors.mProcessors.push_back(processors.mGroup->AddProcessor<MsoLascDigitalDataInternal>(
            "SC Digital", WriteDigitalBatch(collection), kProcessingSlice));
    }
    return processors;
}

// Whether a configuration of `configuration`'s kind fits the instrument's cable.
bool FitsCable(const ProbeConfiguration& configuration, const MsoLogicAnalyzerInstrument& instrument)
{
    const bool differential = std::holds_alternative<DiffDigitalProbeConfiguration>(configuration);
    // Compares two flags: a differential configuration on a single-ended cable gives true ==
    // false, so it does not fit. An instrument type other than DiffDigitalProbe counts as
    // single-ended.
    return differential == (instrument.GetType() == MsoInstrumentType::DiffDigitalProbe);
}

} // namespace

VARNEL_DEFINE_TYPE_NAME(MsoLogicAnalyzerInstrumentNode, "Varnel::Graph::MsoLogicAnalyzerInstrumentNode")

std::vector<std::unique_ptr<Converter>> MsoLogicAnalyzerInstrumentNode::GetConverters()
{
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<ConnectToLogicAnalyzerInstrument>>());
    converters.push_back(std::make_unique<SerializeConverter<LogicAnalyzerInstrumentResult>>());
    converters.push_back(std::make_unique<SerializeConverter<ConfigureLogicAnalyzer>>());
    converters.push_back(std::make_unique<SerializeConverter<ConfigureDiffDigitalProbe>>());
    return converters;
}

MsoLogicAnalyzerInstrumentNode::MsoLogicAnalyzerInstrumentNode() : ConvenienceKernel(TypeName()) {}

// The instrument's and the device node's callbacks capture a raw `this`, so both registrations
// have to end before the members that posted work uses are taken down.
MsoLogicAnalyzerInstrumentNode::~MsoLogicAnalyzerInstrumentNode()
{
    // No batch is posted once the registration is gone.
    mInstrumentConnection.reset();
    mMsoApi.reset();
    mDataSourceMapping = {};
    mProcessors.reset();
}

KernelConfiguration MsoLogicAnalyzerInstrumentNode::Initialize(DependencyInjector injector,
                                                                Configuration /*configuration*/)
{
    RegisterRequestHandler(this, &MsoLogicAnalyzerInstrumentNode::HandleConnectToInstrument);
    RegisterRequestHandler(this, &MsoLogicAnalyzerInstrumentNode::HandleConfigureLogicAnalyzer);
    RegisterRequestHandler(this, &MsoLogicAnalyzerInstrumentNode::HandleConfigureDiffDigitalProbe);
    // Connect uses both services, so Initialize has to run before the first connect request.
    mDataCollectionManager = injector.Get<DataCollectionManager>();
    mTaskExecutor = injector.Get<TaskExecutorProvider>()->GetGeneralExecutor();
    return KernelConfiguration{};
}

void MsoLogicAnalyzerInstrumentNode::SetApi(std::shared_ptr<Api> api, uint64_t apiIndex)
{
    if (apiIndex != 0) {
        throw std::invalid_argument("MsoLogicAnalyzerInstrumentNode takes its API at index 0 only");
    }
    // A null `api` fails this cast too and throws, so an API is removed through ClearApi and not
    // by setting null. The member is assigned after the checks, which keeps the former API on a
    // throw.
    auto msoApi = std::dynamic_pointer_cast<MsoDeviceNodeApi>(api);
    if (!msoApi) {
        throw std::invalid_argument("MsoLogicAnalyzerInstrumentNode takes an MsoDeviceNodeApi only");
    }
    mMsoApi = std::move(msoApi);
}

void MsoLogicAnalyzerInstrumentNode::ClearApi(uint64_t apiIndex)
{
    if (apiIndex != 0) {
        throw std::invalid_argument("MsoLogicAnalyzerInstrumentNode takes its API at index 0 only");
    }
    // The connection and its registrations stay, but connect and configure requests answer
    // NoDevice until an API is set again.
    mMsoApi.reset();
}

std::shared_ptr<const LogicAnalyzerInstrumentResult> MsoLogicAnalyzerInstrumentNode::HandleConnectToInstrument(
    const ConnectToLogicAnalyzerInstrument& request)
{
    auto result = std::make_shared<LogicAnalyzerInstrumentResult>();
    if (!mMsoApi) {
        result->mError = MsoError::NoDevice;
        return result;
    }
    // Checked before the narrowing below: 256 would turn into 0 and reach a different instrument,
    // while 255 is still accepted.
    if (request.mInstrumentId > UINT8_MAX) {
        result->mError = MsoError::InvalidInstrumentId;
        return result;
    }
    const auto instrumentId = static_cast<uint8_t>(request.mInstrumentId);
    // The lambda captures locals by reference, and `result` is returned right after, so this
    // relies on the callback running before WithInstrument returns. On an error Connect is not
    // called, and an earlier connection goes on as it was.
    mMsoApi->WithInstrument<MsoLogicAnalyzerInstrument>(
        instrumentId, [&](MsoError error, MsoLogicAnalyzerInstrument* instrument) {
            if (error != MsoError::NoError) {
                result->mError = error;
                return;
            }
            Connect(instrumentId, *instrument);
        });
    return result;
}

void MsoLogicAnalyzerInstrumentNode::Connect(uint8_t instrumentId, MsoLogicAnalyzerInstrument& instrument)
{
    // Runs under the device node's lock: the instrument stays attached.
    DataSourceMapping mapping;
    // Looked up before anything old is touched, so an exception here leaves the former connection
    // working. Collections are found by name, so connecting again to the same data-source names
    // continues in the existing ones.
    for (const std::string& name : instrument.GetDataSources().digitalDataSources) {
        mapping.mCollections.push_back(mDataCollectionManager->FindOrCreate_Digital(DataId(name)));
    }
    if (mProcessors) {
        mProcessors->mGroup->Stop(false);
        mProcessors.reset();
    }
    // Data the old instrument delivered up to here was merely posted to this mailbox. It is
    // handled after Connect has returned and then fails the generation check.
    mInstrumentConnection.reset();
    mDataSourceMapping = std::move(mapping);
    mProcessors = BuildProcessingPipeline(mTaskExecutor, mDataSourceMapping);

    InstrumentConnection connection;
    connection.mInstrumentId = instrumentId;
    // Numbers start at 1 and grow with each connect: after a second connect the current one is 2,
    // and a batch posted under 1 is ignored. Zero is never given out.
    connection.mGeneration = mNextGeneration++;
    const uint64_t generation = connection.mGeneration;
    connection.mDataCallbackRegistration =
        instrument.RegisterDataCallback([this, generation](std::shared_ptr<VectorMsoDigitalMessage> batch) {
            SendFunctionToSelf([this, generation, batch = std::move(batch)] { OnDigitalData(generation, batch); });
        });
    connection.mReleasedCallbackRegistration = mMsoApi->RegisterDeviceReleasedCallback(
        [this, generation] { SendFunctionToSelf([this, generation] { OnDeviceReleased(generation); }); });
    // Stored last, once both registrations exist; until then the node counts as unconnected.
    mInstrumentConnection = std::move(connection);
}

void MsoLogicAnalyzerInstrumentNode::OnDeviceReleased(uint64_t generation)
{
    if (mInstrumentConnection && mInstrumentConnection->mGeneration == generation) {
        // The registrations go; the collections and the pipeline stay.
        mInstrumentConnection->mDataCallbackRegistration = {};
        // This drops the registration whose callback led here. That callback posted this call to
        // the mailbox, so the handle is not released from inside the callback.
        mInstrumentConnection->mReleasedCallbackRegistration = {};
        // Zero matches no posted generation, so batches still queued in the mailbox are dropped.
        // The instrument id stays, so a later configure request still asks the device node and
        // answers with its error.
        mInstrumentConnection->mGeneration = 0;
    }
}

void MsoLogicAnalyzerInstrumentNode::OnDigitalData(uint64_t generation,
                                                   const std::shared_ptr<VectorMsoDigitalMessage>& messages)
{
    if (!mInstrumentConnection || mInstrumentConnection->mGeneration != generation || !mProcessors) {
        return;  // posted for an earlier connection or a device given up since
    }
    // Messages of data sources 0, 2, 0 give part 0 two messages and part 2 one; parts 1 and 3 stay
    // empty and are skipped.
    std::array<MsoLascDigitalDataInternal, kSmartCableDataSourceCount> parts = SplitByDataSource(*messages);
    for (std::size_t j = 0; j < kSmartCableDataSourceCount; ++j) {
        if (parts[j].mMessages.empty()) {
            continue;
        }
        // Tested after the skip, so an instrument with fewer than four data sources is fine as
        // long as nothing arrives for the absent ones.
        VARNEL_ASSERT(j < mProcessors->mProcessors.size(), "digital message of an unknown data source");
        mProcessors->mProcessors[j]->Push(std::move(parts[j]));
    }
}

std::shared_ptr<const LogicAnalyzerInstrumentResult> MsoLogicAnalyzerInstrumentNode::Configure(
    const ProbeConfiguration& configuration)
{
    auto result = std::make_shared<LogicAnalyzerInstrumentResult>();
    if (!mMsoApi || !mInstrumentConnection) {
        result->mError = MsoError::NoDevice;
        return result;
    }
    mMsoApi->WithInstrument<MsoLogicAnalyzerInstrument>(
        mInstrumentConnection->mInstrumentId, [&](MsoError error, MsoLogicAnalyzerInstrument* instrument) {
            if (error != MsoError::NoError) {
                result->mError = error;
                return;
            }
            // The cable kind is known from the instrument alone, so this test has to happen inside
            // the callback.
            if (!FitsCable(configuration, *instrument)) {
                result->mError = MsoError::InvalidInstrumentType;
                return;
            }
            (void)instrument->Configure(configuration);  // applied later by the instrument
        });
    // NoError means that the configuration was handed to the instrument, not that it is in effect
    // yet.
    return result;
}

std::shared_ptr<const LogicAnalyzerInstrumentResult> MsoLogicAnalyzerInstrumentNode::HandleConfigureLogicAnalyzer(
    const ConfigureLogicAnalyzer& request)
{
    // The alternative chosen here is what FitsCable later compares with the cable.
    return Configure(ProbeConfiguration(request.mConfiguration));
}

std::shared_ptr<const LogicAnalyzerInstrumentResult>
MsoLogicAnalyzerInstrumentNode::HandleConfigureDiffDigitalProbe(const ConfigureDiffDigitalProbe& request)
{
    return Configure(ProbeConfiguration(request.mConfiguration));
}

} // namespace Varnel::Graph
