#pragma once

// The graph node that keeps one analog channel: it appends the AnalogData
// arriving on "in" while writing is allowed, passes everything it accepted
// through to "out" (PipeDone always), trims on SetDiscardData, frees trimmed
// memory in its "DeleteAnalog" task on the memory-deleter executor, saves or
// loads its collection on a background thread, and offers an AnalogStoreApi.
// Handlers run on the node's mailbox.
//
// Write gate: open at construction; closed by PipeDone, SetWriteAllowed
// false and a completed load; opened by SetWriteAllowed true. While a load
// runs, arriving data and configurations are dropped as if it were closed.
// Save and load run one at a time through StoreSerialization.

#include "analog_data/analog_data_collection.h"
#include "graph_data/callback_provider.h"
#include "graph_data/sampling_data.h"
#include "graph_messages/node_actions.h"
#include "kernel/convenience_kernel.h"
#include "store_common/store_serialization.h"
#include "store_common/store_state.h"
#include "task_executor/task_handle.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Varnel::Graph {

// A whole analog channel store file: the archive header (file type 101) and
// the collection's body. No progress; throws as the archive and body do.
void WriteAnalogStoreFile(std::ostream& stream, AnalogDataCollection& collection);
void ReadAnalogStoreFile(std::istream& stream, AnalogDataCollection& collection);

using StoreCallbacks = Detail::CallbackProviderImplementation<std::function<void()>>;

// Reads of the store's collection from any thread. Once the store is gone the
// reads throw std::runtime_error "The analog store has been destroyed";
// readers taken before stay safe (they fail cleanly).
class AnalogStoreApi : public Api {
public:
    AnalogStoreApi(std::weak_ptr<AnalogDataCollection> collection,
                   std::shared_ptr<StoreCallbacks> dataAdded, std::shared_ptr<StoreCallbacks> dataReleased);
    ~AnalogStoreApi() override;

    [[nodiscard]] AnalogDataCollection::Reader GetReader();
    [[nodiscard]] SamplingConfiguration GetSamplingConfiguration();
    [[nodiscard]] bool IsReady();
    // After a chunk is stored and after a load set the configuration.
    [[nodiscard]] RegistrationHandle RegisterDataAddedCallback(std::function<void()> callback);
    // Whenever the stored byte count decreases (on the memory-deleter thread).
    [[nodiscard]] RegistrationHandle RegisterDataReleasedCallback(std::function<void()> callback);

private:
    [[nodiscard]] std::shared_ptr<AnalogDataCollection> Collection() const;

    std::weak_ptr<AnalogDataCollection> mCollection;
    std::shared_ptr<StoreCallbacks> mDataAddedCallbacks;
    std::shared_ptr<StoreCallbacks> mDataReleasedCallbacks;
};

class AnalogStore : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // SetDiscardData, SetWriteAllowed, StartSerialization,
    // StartDeserialization, AnalogStoreState2.
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    AnalogStore();
    // Cancels the release task, waits for a running save or load.
    ~AnalogStore() override;

    // Throws VarnelException "Unable to obtain desired interface" without a
    // TaskExecutorProvider.
    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    std::shared_ptr<const ConvertableObject> GetState() override;
    // True exactly for SetDiscardData.
    bool IsPriorityRequest(const KernelRequest& request) override;

    // Any thread: stores the status on the mailbox, in posting order.
    void UpdateSerializationStatus(const SerializationStatus& status);

private:
    void HandleAnalogData(const std::string& port, uint64_t index, std::shared_ptr<const AnalogData> data);
    void HandleSamplingConfigurationData(const std::string& port, uint64_t index,
                                         std::shared_ptr<const SamplingConfigurationData> data);
    void HandlePipeDone(const std::string& port, uint64_t index, std::shared_ptr<const PipeDone> data);
    void HandleSetDiscardData(const StoreActions::SetDiscardData& request);
    void HandleSetWriteAllowed(const StoreActions::SetWriteAllowed& request);
    void HandleStartSerialization(const NodeActions::StartSerialization& request);
    void HandleStartDeserialization(const NodeActions::StartDeserialization& request);

    // What the collection's callbacks reach the store through: they may run
    // on other threads, also after the store began to go (a reader released
    // late), so the destructor cuts the link first.
    struct Link {
        std::recursive_mutex mMutex;  // guards mStore; held while a callback runs
        AnalogStore* mStore = nullptr;
    };

    bool AcceptsData(bool isConfiguration);
    void ApplyDiscard(const StoreActions::SetDiscardData& request);
    void OnMemoryDelta(int64_t delta);

    // On the mailbox after a good load.
    void FinishDeserialization();

    SamplingConfiguration mSamplingConfiguration;
    std::shared_ptr<Link> mLink;
    std::function<void(int64_t)> mMemoryUsageCallback;
    std::atomic<int64_t> mMemoryUsageBytes{0};
    Tasks::TaskHandle mDeleteTask;
    std::shared_ptr<AnalogDataCollection> mDataCollection;
    bool mWriteAllowed = true;
    std::shared_ptr<StoreCallbacks> mDataAddedCallbacks;
    std::shared_ptr<StoreCallbacks> mDataReleasedCallbacks;
    // Discards that arrived before the first configuration; applied once it is known.
    std::vector<StoreActions::SetDiscardData> mHeldDiscards;
    StoreSerialization mSerialization;
};

} // namespace Varnel::Graph
