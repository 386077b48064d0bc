/*
 * Stores one channel's digital records in a collection shared with API consumers. The first
 * accepted configuration makes the collection ready, wakes waiting consumers and applies held
 * discards; a later one can only add a gap. A DigitalData record passes the write gate, is pushed
 * into the collection, is announced to consumers and then goes to "out". Since the push comes
 * first, callbacks already find the new data in the collection.
 */
#include "digital_store/digital_store.h"

#include "digital/rle.h"
#include "mso_device/records/vector_mso_digital_message.h"
#include "store_common/store_input.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/type_name.h"
#include "varnel_base/varnel_log.h"

#include <cmath>
#include <limits>

namespace Varnel::Graph {

namespace {

// Gap runs are coded in at most 8 bytes.
constexpr int64_t kMaxGapRun = int64_t{1} << 55;

} // namespace

VARNEL_DEFINE_TYPE_NAME(DigitalStore, "Varnel::Graph::DigitalStore")

std::vector<std::unique_ptr<Converter>> DigitalStore::GetConverters()
{
    // The converters shared by store nodes come first, and the state type specific to this store
    // is added to them.
    std::vector<std::unique_ptr<Converter>> converters = GetStoreNodeConverters();
    converters.push_back(std::make_unique<SerializeConverter<DigitalStoreState2>>());
    return converters;
}

// Members are built in declaration order, so mCollection exists when the manager takes its share
// of it. mSerialization is declared last and so destroyed first; its callbacks capture this and
// use the rest of the object.
DigitalStore::DigitalStore()
    : ConvenienceKernel(TypeName()),
      mCollection(std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration())),
      mApiManager(std::make_shared<Detail::DigitalStoreApiManager>(mCollection)),
      mSerialization({"DigitalStore", &Loggers::store, LogLevels::Warn, "", ""},
                     [this](std::function<void()> function) { SendFunctionToSelf(std::move(function)); },
                     [this] { NotifyStateChanged(); })
{
}

DigitalStore::~DigitalStore()
{
    // Must come first: a running save or load still uses the collection and the callbacks into
    // this object, and a load also triggers the memory listener.
    mSerialization.Join();
    // The collection may outlive the store (Api instances keep it): it must
    // not report to the store any more.
    mMemoryRegistration.Reset();
    mApiManager->DetachAll();
}

KernelConfiguration DigitalStore::Initialize(DependencyInjector injector, Configuration configuration)
{
    // Set before the listener is registered, because OnMemoryUsage reads it.
    mMemoryCallback = configuration.updateQueuedBytes;
    (void)injector.Get<TaskExecutorProvider>();
    // Registered after the provider lookup, so a failed lookup leaves no listener behind.
    mMemoryRegistration =
        mCollection->RegisterMemoryUsageCallback([this](uint64_t bytes) { OnMemoryUsage(bytes); });

    RegisterRequestHandler(this, &DigitalStore::HandleSetDiscardData);
    RegisterRequestHandler(this, &DigitalStore::HandleStartSerialization);
    RegisterRequestHandler(this, &DigitalStore::HandleStartDeserialization);
    RegisterRequestHandler(this, &DigitalStore::HandleSetWriteAllowed);
    RegisterPipeHandler<PipeDone>(this, &DigitalStore::HandlePipeDone);
    RegisterPipeHandler<SamplingConfigurationData>(this, &DigitalStore::HandleSamplingConfigurationData);
    RegisterPipeHandler<DigitalData>(this, &DigitalStore::HandleDigitalData);
    RegisterPipeHandler<VectorMsoDigitalMessage>(this, &DigitalStore::HandleVectorDigitalData);

    KernelConfiguration result;
    const std::vector<std::string> types = {*DigitalData::TypeName(), *SamplingConfigurationData::TypeName()};
    result.inputs["in"] = KernelPortSpec{1, types};
    result.outputs["out"] = KernelPortSpec{12, types};
    result.api = mApiManager;
    return result;
}

std::shared_ptr<const ConvertableObject> DigitalStore::GetState()
{
    // The interval goes in as a function, not a value: no reader is opened here unless the helper
    // calls it.
    return BuildStoreState<DigitalStoreState2>(
        mCollection->IsReady(), [this] { return mCollection->GetReader().GetGraphInterval(); },
        mWriteAllowed, mSamplingConfiguration, mSerialization.GetSerializationStatus());
}

bool DigitalStore::IsPriorityRequest(const KernelRequest& request)
{
    return StoreActions::IsPriorityRequest(request);
}

void DigitalStore::UpdateSerializationStatus(const SerializationStatus& status)
{
    mSerialization.UpdateSerializationStatus(status);
}

// Turns the collection's absolute totals into the signed changes the callback takes. Totals of
// 1000, 1500 and 300 are reported as +1000, +500 and -1200. The atomic exchange pairs each total
// with exactly one predecessor, so the changes still add up when two threads report.
void DigitalStore::OnMemoryUsage(uint64_t bytes)
{
    const uint64_t previous = mLastMemoryTotal.exchange(bytes);
    if (mMemoryCallback) {
        mMemoryCallback(static_cast<int64_t>(bytes) - static_cast<int64_t>(previous));
    }
}

bool DigitalStore::AcceptsData(bool isConfiguration)
{
    return AcceptsStoreInput("DigitalStore", mWriteAllowed, mSerialization.IsLoadInProgress(), isConfiguration);
}

// Covers both a missing configuration and an exception from the collection, so callers need only
// test the result and skip their notifications on false.
bool DigitalStore::Push(const std::vector<const DigitalData*>& records)
{
    if (!mCollection->IsReady()) {
        VARNEL_LOG_WARN(Loggers::node, "DigitalStore: discarding data received before the sampling configuration");
        return false;
    }
    try {
        // One writer serves the whole batch. It goes out of scope before Push returns, so callers
        // notify consumers with this writer already closed.
        auto writer = mCollection->GetWriter();
        for (const DigitalData* record : records) {
            writer.PushBack(*record);
        }
    } catch (const std::exception& error) {
        VARNEL_LOG_WARN(Loggers::node, "DigitalStore: discarding data the collection refused: {}", error.what());
        return false;
    }
    return true;
}

void DigitalStore::HandleDigitalData(const std::string& /*port*/, uint64_t /*index*/,
                                     std::shared_ptr<const DigitalData> data)
{
    // The gate is tested first, so a dropped record never reaches the collection. A refused record
    // is neither announced nor forwarded.
    if (!AcceptsData(false) || !Push({data.get()})) {
        return;
    }
    mApiManager->NotifyNewData();
    NotifyStateChanged();
    SendPipeData("out", std::move(data));
}

void DigitalStore::HandleVectorDigitalData(const std::string& /*port*/, uint64_t /*index*/,
                                           std::shared_ptr<const VectorMsoDigitalMessage> data)
{
    if (!AcceptsData(false)) {
        return;
    }
    std::vector<const DigitalData*> records;
    for (const MsoDigitalMessage& message : data->mMessages) {
        // Messages without digital data are skipped, which keeps null pointers out of Push, where
        // each one is dereferenced.
        if (message.mDigitalData) {
            records.push_back(message.mDigitalData.get());
        }
    }
    if (!Push(records)) {
        return;
    }
    mApiManager->NotifyNewData();
    NotifyStateChanged();
}

void DigitalStore::HandleSamplingConfigurationData(const std::string& /*port*/, uint64_t /*index*/,
                                                   std::shared_ptr<const SamplingConfigurationData> data)
{
    if (!AcceptsData(true)) {
        return;
    }
    // Only the first configuration is adopted and forwarded. Later ones leave
    // mSamplingConfiguration as it is, so stored sample numbers keep their meaning.
    if (!mCollection->IsReady()) {
        ApplySamplingConfiguration(data->mSamplingConfiguration);
        SendPipeData("out", std::move(data));
        return;
    }
    FillGapBefore(data->mSamplingConfiguration);
}

// Expresses the new stream's start in the stored stream's sample numbers and pads up to it with
// low samples. At 1000 samples per second, a zero time 2.5 s later gives start 2500; with data
// stored up to 2000, the gap is 500 samples. A start at or before the stored end adds nothing.
void DigitalStore::FillGapBefore(const SamplingConfiguration& next)
{
    const double offset =
        std::round((next.mSampleZeroTime - mSamplingConfiguration.mSampleZeroTime) * mSamplingConfiguration.mSampleRate);
    const std::optional<int64_t> start = SaturatedSampleNumber(offset);
    const int64_t end = mCollection->GetReader().GetSampleInterval().mEnd;
    if (!start || *start <= end) {
        return;
    }
    // start is greater than end here, so the unsigned difference is exact even where a signed one
    // would overflow, as with a very negative end.
    const uint64_t gap = static_cast<uint64_t>(*start) - static_cast<uint64_t>(end);
    if (gap >= static_cast<uint64_t>(kMaxGapRun)) {
        VARNEL_LOG_WARN(Loggers::node, "DigitalStore: refusing a gap of {} samples before the new stream", gap);
        return;
    }
    // The whole gap is a single run-length entry, so its size in memory hardly depends on its
    // length. The array then belongs to the internals, whose deleter frees it with delete[].
    auto* bytes = new uint8_t[Digital::kMaxRleEntryBytes];
    int64_t length = 0;
    Digital::AppendRle(bytes, length, static_cast<int64_t>(gap));
    auto data = std::make_shared<DigitalData>(Digital::MakeDigitalInternals(
        Digital::Detail::MakeByteArrayInternals(bytes, static_cast<uint64_t>(length),
                                                [](const uint8_t* p, uint64_t) { delete[] p; }),
        Digital::BitState::Low, 1, 1));
    // The configuration record carries no flags byte of its own.
    data->SetFlags(2);
    if (!Push({data.get()})) {
        return;
    }
    mApiManager->NotifyNewData();
    NotifyStateChanged();
    SendPipeData("out", std::move(data));
}

// Can also be called with a collection that is configured already; the collection then keeps its
// own configuration and only the node's copy is set.
void DigitalStore::ApplySamplingConfiguration(const SamplingConfiguration& configuration)
{
    if (!mCollection->IsReady()) {
        mCollection->GetWriter().SetSamplingConfiguration(configuration);
    }
    // Must precede the held discards, since ApplyDiscard converts times with this copy.
    mSamplingConfiguration = configuration;
    mApiManager->NotifyReady();
    NotifyStateChanged();
    // The exchange empties the member before the first discard runs, so no request is applied
    // twice.
    for (const StoreActions::SetDiscardData& held : std::exchange(mHeldDiscards, {})) {
        ApplyDiscard(held);
    }
}

void DigitalStore::HandlePipeDone(const std::string& /*port*/, uint64_t /*index*/, std::shared_ptr<const PipeDone> data)
{
    // Not subject to the gate: the end of the stream is recorded and forwarded even when writing
    // is already off.
    mWriteAllowed = false;
    mApiManager->NotifyDone();
    NotifyStateChanged();
    SendPipeData("out", std::move(data));
}

void DigitalStore::HandleSetWriteAllowed(const StoreActions::SetWriteAllowed& request)
{
    VARNEL_LOG_INFO(Loggers::node, "DigitalStore::HandleSetWriteAllowed: Write allowed set to {}", request.mWriteAllowed);
    // Allowing writing after PipeDone lets data in again, but the manager's done flag stays set.
    mWriteAllowed = request.mWriteAllowed;
    NotifyStateChanged();
}

void DigitalStore::HandleSetDiscardData(const StoreActions::SetDiscardData& request)
{
    // Before the first configuration the times cannot be turned into sample
    // numbers: the request waits for it (it may have overtaken it).
    if (!mCollection->IsReady()) {
        VARNEL_LOG_INFO(Loggers::node, "DigitalStore::HandleSetDiscardData: held until the sampling configuration");
        mHeldDiscards.push_back(request);
        return;
    }
    ApplyDiscard(request);
}

// Turns the request's times into sample numbers and trims either side, both, or neither. With zero
// time 0 and rate 1000, begin 1.2345 gives 1234 and end 2.5 gives 2500: samples 1234 to 2500
// remain, both included. The tiny addend keeps a time that rounding put just below a sample from
// being floored to the previous one.
void DigitalStore::ApplyDiscard(const StoreActions::SetDiscardData& request)
{
    const double rate = mSamplingConfiguration.mSampleRate;
    const GraphTime& zero = mSamplingConfiguration.mSampleZeroTime;
    if (request.mBegin) {
        if (const auto begin = SaturatedSampleNumber(std::floor(((*request.mBegin - zero) + 1e-15) * rate))) {
            mCollection->ReleaseBeforeThisSampleNumber(*begin);
        }
    }
    if (request.mEnd) {
        if (auto end = SaturatedSampleNumber(std::floor(rate * ((*request.mEnd - zero) + 1e-15)))) {
            // The release call drops the given sample too, so the end moves one further to keep
            // the sample at mEnd. At the largest int64_t the increment would overflow and is left
            // out.
            if (*end < std::numeric_limits<int64_t>::max()) {
                ++*end;
            }
            mCollection->ReleaseAtAndAfterThisSampleNumber(*end);
        }
    }
    mApiManager->NotifyDataDiscarded();
    NotifyStateChanged();
}

} // namespace Varnel::Graph
