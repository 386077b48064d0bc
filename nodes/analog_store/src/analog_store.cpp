/*
 * Connects a shared sample collection to the node's mailbox handlers, to a background release task
 * and to an api object that refers to the collection weakly. Initialize has to run before any
 * handler, because it creates the collection and the task. An accepted chunk goes into the
 * collection and then on to "out"; a discard moves the readable bounds, and the collection's
 * release callback enables the task that frees the memory. Size changes come back through Link to
 * OnMemoryDelta, which may run on another thread than the handlers.
 */
#include "analog_store/analog_store.h"

#include "store_common/store_input.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/type_name.h"
#include "varnel_base/varnel_log.h"

#include <cmath>
#include <stdexcept>

namespace Varnel::Graph {

AnalogStoreApi::AnalogStoreApi(std::weak_ptr<AnalogDataCollection> collection,
                               std::shared_ptr<StoreCallbacks> dataAdded,
                               std::shared_ptr<StoreCallbacks> dataReleased)
    : mCollection(std::move(collection)),
      mDataAddedCallbacks(std::move(dataAdded)),
      mDataReleasedCallbacks(std::move(dataReleased))
{
}

AnalogStoreApi::~AnalogStoreApi() = default;

std::shared_ptr<AnalogDataCollection> AnalogStoreApi::Collection() const
{
    // The returned pointer shares ownership, so the collection outlives the caller's expression
    // even when the store lets go of it meanwhile.
    auto collection = mCollection.lock();
    if (!collection) {
        throw std::runtime_error("The analog store has been destroyed");
    }
    return collection;
}

AnalogDataCollection::Reader AnalogStoreApi::GetReader() { return Collection()->GetReader(); }

SamplingConfiguration AnalogStoreApi::GetSamplingConfiguration() { return Collection()->GetSamplingConfiguration(); }

bool AnalogStoreApi::IsReady() { return Collection()->IsReady(); }

RegistrationHandle AnalogStoreApi::RegisterDataAddedCallback(std::function<void()> callback)
{
    // The callback list is shared with the api and needs no collection, so registering does not
    // throw once the store is gone.
    return mDataAddedCallbacks->RegisterCallback(std::move(callback));
}

RegistrationHandle AnalogStoreApi::RegisterDataReleasedCallback(std::function<void()> callback)
{
    return mDataReleasedCallbacks->RegisterCallback(std::move(callback));
}

VARNEL_DEFINE_TYPE_NAME(AnalogStore, "Varnel::Graph::AnalogStore")

std::vector<std::unique_ptr<Converter>> AnalogStore::GetConverters()
{
    std::vector<std::unique_ptr<Converter>> converters = GetStoreNodeConverters();
    converters.push_back(std::make_unique<SerializeConverter<AnalogStoreState2>>());
    return converters;
}

// The link's store pointer stays null and no collection exists until Initialize runs; the two
// functions given to mSerialization capture this, so the destructor joins it before the store
// goes.
AnalogStore::AnalogStore()
    : ConvenienceKernel(TypeName()),
      mLink(std::make_shared<Link>()),
      mDataAddedCallbacks(std::make_shared<StoreCallbacks>()),
      mDataReleasedCallbacks(std::make_shared<StoreCallbacks>()),
      mSerialization({"AnalogStore", &Loggers::main, LogLevels::Info, "AnalogSerializer", "AnalogDeserializer"},
                     [this](std::function<void()> function) { SendFunctionToSelf(std::move(function)); },
                     [this] { NotifyStateChanged(); })
{
}

AnalogStore::~AnalogStore()
{
    // The task's body reaches mDataCollection through this, so it is cancelled before anything is
    // taken down.
    mDeleteTask.CancelTask();
    {
        // Taking the mutex waits for a callback still running on another thread; later callbacks
        // find null and do nothing.
        std::lock_guard lock(mLink->mMutex);
        mLink->mStore = nullptr;
    }
    // The save and load functions dereference mDataCollection, so their thread must end before the
    // reset below.
    mSerialization.Join();
    mDataCollection.reset();
}

KernelConfiguration AnalogStore::Initialize(DependencyInjector injector, Configuration configuration)
{
    mMemoryUsageCallback = std::move(configuration.updateQueuedBytes);
    const auto executors = injector.Get<TaskExecutorProvider>();
    mDeleteTask = executors->GetMemoryDeleterExecutor()->CreateRepeatingTask(
        [this](Tasks::TaskHandle& handle) {
            // Disabling comes before releasing: a release callback that arrives during the work
            // enables the task again and gets another run, while disabling afterwards would lose
            // that request.
            handle.DisableTask();
            mDataCollection->ReleaseUnneededData();
        },
        "DeleteAnalog", 0, 0);

    AnalogDataCollection::Configuration collection;
    // Set without the mutex, which is possible because no collection exists yet that could call
    // back.
    mLink->mStore = this;
    // The callbacks capture the link instead of this, so a reader released after the store's
    // destruction still finds a live mutex to lock. The mutex is recursive, so a callback that
    // sets off another one on the same thread does not block itself.
    collection.mSizeChangedCallback = [link = mLink](int64_t delta) {
        std::lock_guard lock(link->mMutex);
        if (link->mStore != nullptr) {
            link->mStore->OnMemoryDelta(delta);
        }
    };
    collection.mGetSize = [](const AnalogDataCollection::Chunk& chunk) -> int64_t {
        return chunk.mData ? static_cast<int64_t>(chunk.mData->SizeInBytes()) : 0;
    };
    // Enables the task instead of freeing here, so the thread that gave up the data does not pay
    // for the release.
    collection.mReleaseCallback = [link = mLink](const auto& /*store*/) {
        std::lock_guard lock(link->mMutex);
        if (link->mStore != nullptr) {
            link->mStore->mDeleteTask.EnableTask();
        }
    };
    mDataCollection = std::make_shared<AnalogDataCollection>(collection);

    RegisterRequestHandler(this, &AnalogStore::HandleSetDiscardData);
    RegisterRequestHandler(this, &AnalogStore::HandleStartSerialization);
    RegisterRequestHandler(this, &AnalogStore::HandleStartDeserialization);
    RegisterRequestHandler(this, &AnalogStore::HandleSetWriteAllowed);
    RegisterPipeHandler<PipeDone>(this, &AnalogStore::HandlePipeDone);
    RegisterPipeHandler<SamplingConfigurationData>(this, &AnalogStore::HandleSamplingConfigurationData);
    RegisterPipeHandler<AnalogData>(this, &AnalogStore::HandleAnalogData);

    KernelConfiguration result;
    const std::vector<std::string> types = {*AnalogData::TypeName(), *SamplingConfigurationData::TypeName()};
    result.inputs["in"] = KernelPortSpec{1, types};
    result.outputs["out"] = KernelPortSpec{12, types};
    // The collection is converted to a weak pointer here, so an api kept by a client does not keep
    // the samples alive.
    result.api = std::make_shared<AnalogStoreApi>(mDataCollection, mDataAddedCallbacks, mDataReleasedCallbacks);
    return result;
}

// Runs with the link's mutex held, on the thread that changed the size. A delta of +2000 updates
// the counter and the usage callback; -2000 also invokes the data-released callbacks.
void AnalogStore::OnMemoryDelta(int64_t delta)
{
    mMemoryUsageBytes.fetch_add(delta);
    if (mMemoryUsageCallback) {
        mMemoryUsageCallback(delta);
    }
    if (delta < 0) {
        mDataReleasedCallbacks->InvokeCallbacks();
    }
}

std::shared_ptr<const ConvertableObject> AnalogStore::GetState()
{
    // The interval is passed as a function, so no reader is taken unless BuildStoreState asks for
    // one.
    return BuildStoreState<AnalogStoreState2>(
        mDataCollection->IsReady(), [this] { return mDataCollection->GetReader().GetGraphInterval(); },
        mWriteAllowed, mSamplingConfiguration, mSerialization.GetSerializationStatus());
}

bool AnalogStore::IsPriorityRequest(const KernelRequest& request)
{
    return StoreActions::IsPriorityRequest(request);
}

void AnalogStore::UpdateSerializationStatus(const SerializationStatus& status)
{
    mSerialization.UpdateSerializationStatus(status);
}

bool AnalogStore::AcceptsData(bool isConfiguration)
{
    return AcceptsStoreInput("AnalogStore", mWriteAllowed, mSerialization.IsLoadInProgress(), isConfiguration);
}

void AnalogStore::HandleAnalogData(const std::string& /*port*/, uint64_t /*index*/,
                                   std::shared_ptr<const AnalogData> data)
{
    // A refused chunk is neither stored nor forwarded and uses up no sample numbers, so the next
    // accepted chunk continues where the last one ended.
    if (!AcceptsData(false)) {
        return;
    }
    // When this returns false, observers are not told, but the chunk still goes to "out". The
    // pointer is moved only by the send at the end.
    if (mDataCollection->PushBack(data)) {
        NotifyStateChanged();
        mDataAddedCallbacks->InvokeCallbacks();
    }
    SendPipeData("out", std::move(data));
}

void AnalogStore::HandleSamplingConfigurationData(const std::string& /*port*/, uint64_t /*index*/,
                                                  std::shared_ptr<const SamplingConfigurationData> data)
{
    if (!AcceptsData(true)) {
        return;
    }
    // Refusal needs a ready store, a differing value and stored samples: a rate of 2000 after 1000
    // is refused with ten samples stored, but accepted while nothing is.
    const SamplingConfiguration& configuration = data->mSamplingConfiguration;
    // A different time base would silently move every stored sample.
    if (mDataCollection->IsReady() && !(configuration == mSamplingConfiguration) &&
        !mDataCollection->GetReader().GetChunksReader().Empty()) {
        VARNEL_LOG_WARN(Loggers::node,
                        "AnalogStore: refusing a different SamplingConfigurationData while samples are stored");
        return;
    }
    // Set before the held discards run, because ApplyDiscard takes the rate and zero time from
    // this member.
    mSamplingConfiguration = configuration;
    mDataCollection->SetSamplingConfiguration(configuration);
    NotifyStateChanged();
    // The reference configuration points into data, so it must not be used after this move.
    SendPipeData("out", std::move(data));
    // The exchange empties the member first, so each held request is applied once, in arrival
    // order.
    for (const StoreActions::SetDiscardData& held : std::exchange(mHeldDiscards, {})) {
        ApplyDiscard(held);
    }
}

void AnalogStore::HandlePipeDone(const std::string& /*port*/, uint64_t /*index*/, std::shared_ptr<const PipeDone> data)
{
    mWriteAllowed = false;
    NotifyStateChanged();
    SendPipeData("out", std::move(data));
}

// Not a priority request, so chunks queued before it are still judged by the old setting.
void AnalogStore::HandleSetWriteAllowed(const StoreActions::SetWriteAllowed& request)
{
    VARNEL_LOG_INFO(Loggers::node, "AnalogStore::HandleSetWriteAllowed: Write allowed set to {}", request.mWriteAllowed);
    mWriteAllowed = request.mWriteAllowed;
    NotifyStateChanged();
}

void AnalogStore::HandleSetDiscardData(const StoreActions::SetDiscardData& request)
{
    // Before the first configuration the times cannot be turned into sample
    // numbers: the request waits for it (it may have overtaken it).
    if (!mDataCollection->IsReady()) {
        VARNEL_LOG_INFO(Loggers::node, "AnalogStore::HandleSetDiscardData: held until the sampling configuration");
        mHeldDiscards.push_back(request);
        NotifyStateChanged();
        return;
    }
    ApplyDiscard(request);
}

// Turns the times into sample numbers, rounding outwards so that a bound between two samples keeps
// more rather than less: at rate 1000, 2.5 ms gives 2 as begin and 3 as end.
void AnalogStore::ApplyDiscard(const StoreActions::SetDiscardData& request)
{
    const double rate = mSamplingConfiguration.mSampleRate;
    const GraphTime& zero = mSamplingConfiguration.mSampleZeroTime;
    if (request.mBegin) {
        // The slack absorbs rounding in the time difference: at rate 1000 it adds 1e-12 samples,
        // so 2.9999999999995 becomes 3 and not 2. Without a resulting sample number this bound is
        // left alone.
        if (const auto begin = SaturatedSampleNumber(std::floor(((*request.mBegin - zero) + 1e-15) * rate))) {
            mDataCollection->ReleaseBefore(*begin);
        }
    }
    if (request.mEnd) {
        // Here the slack is subtracted, so that 10.0000000000005 rounds up to 10 and not to 11.
        if (const auto end = SaturatedSampleNumber(std::ceil(rate * ((*request.mEnd - zero) - 1e-15)))) {
            mDataCollection->ReleaseAtAndAfter(*end);
        }
    }
    NotifyStateChanged();
}

} // namespace Varnel::Graph
