#pragma once

// The graph node that keeps one digital channel: it appends the DigitalData
// arriving on "in" while writing is allowed and forwards what it stored on
// "out", fills the gap when a later stream starts after the stored data,
// trims on SetDiscardData, saves or loads its collection on a background
// thread, and offers a DigitalStoreApi. Handlers run on the node's mailbox.
//
// Write gate: open at construction; closed by PipeDone, SetWriteAllowed
// false and a completed load; opened by SetWriteAllowed true. While a load
// runs, arriving data and configurations are dropped as if the gate were
// closed.
// Save and load run one at a time through StoreSerialization.

#include "digital_store/digital_store_api.h"

#include "digital_data/digital_data.h"
#include "digital_data/digital_data_collection2.h"
#include "graph_data/callback_provider.h"
#include "graph_data/sampling_data.h"
#include "graph_messages/node_actions.h"
#include "kernel/convenience_kernel.h"
#include "store_common/store_serialization.h"
#include "store_common/store_state.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Varnel::Graph {

class VectorMsoDigitalMessage;

// A whole digital channel store file: the archive header (file type 100) and
// the collection's body. No progress; throws as the archive and body do.
void WriteDigitalStoreFile(std::ostream& stream, DigitalDataCollection2& collection);
void ReadDigitalStoreFile(std::istream& stream, DigitalDataCollection2& collection);

class DigitalStore : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // SetDiscardData, SetWriteAllowed, StartSerialization,
    // StartDeserialization, DigitalStoreState2.
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    DigitalStore();
    // Waits for a running save or load, then detaches the Api instances.
    ~DigitalStore() override;

    // Throws VarnelException "Unable to obtain desired interface" without a
    // TaskExecutorProvider.
    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    std::shared_ptr<const ConvertableObject> GetState() override;
    // True exactly for SetDiscardData.
    bool IsPriorityRequest(const KernelRequest& request) override;

    // Any thread: stores the status on the mailbox, in posting order.
    void UpdateSerializationStatus(const SerializationStatus& status);

private:
    void HandleDigitalData(const std::string& port, uint64_t index, std::shared_ptr<const DigitalData> data);
    void HandleVectorDigitalData(const std::string& port, uint64_t index,
                                 std::shared_ptr<const VectorMsoDigitalMessage> data);
    void HandleSamplingConfigurationData(const std::string& port, uint64_t index,
                                         std::shared_ptr<const SamplingConfigurationData> data);
    void HandlePipeDone(const std::string& port, uint64_t index, std::shared_ptr<const PipeDone> data);
    void HandleSetDiscardData(const StoreActions::SetDiscardData& request);
    void HandleSetWriteAllowed(const StoreActions::SetWriteAllowed& request);
    void HandleStartSerialization(const NodeActions::StartSerialization& request);
    void HandleStartDeserialization(const NodeActions::StartDeserialization& request);

    // False (with the log line) when a record must be dropped.
    bool AcceptsData(bool isConfiguration);
    // Pushes the records under one writer; false when the collection refused.
    bool Push(const std::vector<const DigitalData*>& records);
    void ApplySamplingConfiguration(const SamplingConfiguration& configuration);
    void ApplyDiscard(const StoreActions::SetDiscardData& request);
    void FillGapBefore(const SamplingConfiguration& next);
    void OnMemoryUsage(uint64_t bytes);

    // On the mailbox after a good load.
    void FinishDeserialization();

    SamplingConfiguration mSamplingConfiguration;
    std::function<void(int64_t)> mMemoryCallback;
    std::atomic<uint64_t> mLastMemoryTotal{0};  // the listener runs on the mailbox or the load thread
    RegistrationHandle mMemoryRegistration;
    std::shared_ptr<DigitalDataCollection2> mCollection;
    bool mWriteAllowed = true;
    // Discards that arrived before the first configuration; applied once it is known.
    std::vector<StoreActions::SetDiscardData> mHeldDiscards;
    std::shared_ptr<Detail::DigitalStoreApiManager> mApiManager;
    StoreSerialization mSerialization;
};

} // namespace Varnel::Graph
