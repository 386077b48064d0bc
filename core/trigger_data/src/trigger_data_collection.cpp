/*
 * Keeps triggers in one sequence ordered by id and by time, and shares it between appending,
 * reading, trimming and saving. Appends go through a Writer, which publishes them when it is
 * destroyed; a Reader is a snapshot of what was published when it was taken. Both trims find their
 * cut point through a reader, then release under a writer and the readers' lock. Saving writes the
 * next id, the count and the records; loading checks each record and appends it after the stored
 * triggers. The memory figure is refreshed when a writer ends, on release and after a load.
 */
#include "trigger_data/trigger_data_collection.h"

#include "allocators/data_reservation.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"

#include <cereal/details/helpers.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace Varnel::Graph {
namespace {

// 4 MiB. Applies to the default Configuration; a caller that sets mAllocator picks its own slab
// size.
constexpr uint64_t kDefaultSlabSize = 0x400000;
// Address space reserved per trigger: a 16-byte key and an 8-byte pointer.
constexpr uint64_t kBytesPerTrigger = 24;

// True for positions 0, 1000, 2000 and so on, and for the last one: a count of 2500 logs at 0,
// 1000, 2000 and 2499.
bool ShouldLogProgress(uint64_t position, uint64_t count)
{
    return position % 1000 == 0 || position + 1 == count;
}

} // namespace

// Each default configuration creates its own slab manager. To share one between collections, or to
// inspect it later, assign mAllocator; it must not be null.
TriggerDataCollection::Configuration::Configuration()
    : mAllocator(std::make_shared<Slab::Manager>(kDefaultSlabSize))
{
}

// ---- Writer ---------------------------------------------------------------

TriggerDataCollection::Writer::Writer(TriggerDataCollection* collection, Map::Writer writer)
    : mCollection(collection), mWriter(std::move(writer))
{
}

// Clears the source's collection pointer, so the moved-from writer skips the usage update in its
// destructor and its push methods assert.
TriggerDataCollection::Writer::Writer(Writer&& other) noexcept
    : mCollection(std::exchange(other.mCollection, nullptr)), mWriter(std::move(other.mWriter))
{
}

// The body runs before mWriter is destroyed, so the usage is read, and the callbacks are called,
// while the writer still holds the map.
TriggerDataCollection::Writer::~Writer()
{
    if (mCollection != nullptr) {
        mCollection->UpdateMemoryUsage(true);
    }
    // mWriter's destructor publishes, unlocks and releases unread data.
}

// Comparing with the last stored trigger is enough, because the ones before it passed the same
// check. The writer's own unpublished appends count as stored, and an empty collection accepts any
// trigger.
void TriggerDataCollection::Writer::CheckOrder(const TriggerData& data, bool checkId) const
{
    if (Begin() == End()) {
        return;
    }
    const TriggerData* end = *(End() - 1);
    // PushTrigger passes false because its id is assigned after this check. When id and time are
    // both wrong, the id assertion is the one that fires.
    if (checkId) {
        VARNEL_ASSERT(end->mId < data.mId, "Triggers must be inserted in ID order");
    }
    VARNEL_ASSERT(end->mTime < data.mTime, "Triggers must be inserted in time order");
}

// Appends under the next free id, overwriting whatever id the caller set, and returns that id.
// Returns nullopt and uses no id while writes are forbidden.
std::optional<uint64_t> TriggerDataCollection::Writer::PushTrigger(TriggerData data)
{
    VARNEL_ASSERT(mCollection != nullptr);
    if (!mCollection->mWriteAllowed) {
        return std::nullopt;
    }
    CheckOrder(data, false);
    // The id is taken before the append, so it stays used up if PushBack throws.
    const uint64_t id = mCollection->mNextTriggerId.fetch_add(1);
    data.mId = id;
    // Copied first, so that the key does not depend on an object that is being moved from in the
    // same call.
    const GraphTime key = data.mTime;
    mWriter.PushBack(key, std::move(data));
    return id;
}

// Appends under the caller's id, which must be above the last stored one. The id counter is left
// alone: after manual ids 2, 4 and 6 in a new collection, GetNextTriggerId still returns 1. While
// writes are forbidden the trigger is dropped without a report.
void TriggerDataCollection::Writer::PushTriggerWithManualId(TriggerData data)
{
    VARNEL_ASSERT(mCollection != nullptr);
    if (!mCollection->mWriteAllowed) {
        return;
    }
    CheckOrder(data, true);
    const GraphTime key = data.mTime;
    mWriter.PushBack(key, std::move(data));
}

// The flag belongs to the collection, so it outlasts this writer and also governs later ones until
// it is set again.
void TriggerDataCollection::Writer::SetWriteAllowed(bool allowed)
{
    VARNEL_ASSERT(mCollection != nullptr);
    mCollection->mWriteAllowed = allowed;
}

// ---- Reader ---------------------------------------------------------------

TriggerDataCollection::Reader::Reader(TriggerDataCollection* collection, Map::Reader reader)
    : mCollection(collection), mReader(std::move(reader))
{
}

TriggerDataCollection::Reader::~Reader() = default;

// Relies on the time order: the first and last triggers give the bounds. A single trigger at 10 ms
// gives 10 to 10, and an empty snapshot gives a default interval.
GraphInterval TriggerDataCollection::Reader::GetGraphInterval() const
{
    if (Begin() == End()) {
        return {};
    }
    return {(*Begin())->mTime, (*(End() - 1))->mTime};
}

TriggerDataCollection::Iterator TriggerDataCollection::Reader::FindById(uint64_t id) const
{
    return TriggerDataCollection::FindById(Begin(), End(), id);
}

// Finds the first trigger not earlier than the time, within GraphTime's tolerance, or End() if
// there is none.
TriggerDataCollection::Iterator
TriggerDataCollection::Reader::FindIntersectingLowerBound(const GraphTime& time) const
{
    return mReader.FindIntersectingLowerBound(time);
}

// ---- Collection -----------------------------------------------------------

TriggerDataCollection::TriggerDataCollection(Configuration configuration)
    : mCapacity(DataReservationBytes() / kBytesPerTrigger)
{
    // Checked before the next line moves the pointer away. The capacity above rounds down: 100
    // reserved bytes would hold 4 triggers of 24 bytes.
    VARNEL_ASSERT(configuration.mAllocator != nullptr);
    mTriggerMap = std::make_unique<Map>(mCapacity, std::move(configuration.mAllocator));
    // Both run with the map's two locks held, so the usage can be read.
    mTriggerMap->mOnReleaseBefore = [this](TriggerData*) { UpdateMemoryUsage(true); };
    mTriggerMap->mOnReleaseAtAndAfter = [this](TriggerData*) { UpdateMemoryUsage(true); };
}

TriggerDataCollection::~TriggerDataCollection() = default;

// The writer keeps a plain pointer to this collection and must not outlive it. Its appends stay
// invisible to new readers until it is destroyed.
TriggerDataCollection::Writer TriggerDataCollection::GetWriter()
{
    return Writer(this, mTriggerMap->GetWriter());
}

TriggerDataCollection::Reader TriggerDataCollection::GetReader()
{
    return Reader(this, mTriggerMap->GetReader([](const Map::Reader&) {}));
}

uint64_t TriggerDataCollection::GetNextTriggerId() const
{
    return mNextTriggerId.load();
}

// Returns the figure stored by the last update, without taking a lock, so it does not count the
// appends of a writer that is still open.
uint64_t TriggerDataCollection::GetMemoryUsageBytes() const
{
    return mMemoryUsageBytes.load();
}

// Call it with the map held, as the writer's destructor, the release hooks and the load do. The
// value is stored before the callbacks run, so a callback that asks for the usage gets the same
// number.
void TriggerDataCollection::UpdateMemoryUsage(bool notify)
{
    const uint64_t usage = mTriggerMap->MemoryUsageBytes();
    mMemoryUsageBytes.store(usage);
    if (notify) {
        mMemoryUsageCallbacks.InvokeCallbacks(usage);
    }
}

// With triggers at 0 to 999 ms, a time of 900 keeps 900 to 999. A time after the last trigger
// gives the end iterator and releases everything.
void TriggerDataCollection::ReleaseBefore(const GraphTime& time)
{
    Map::Reader reader = mTriggerMap->GetReader([](const Map::Reader&) {});
    const Iterator it = reader.FindIntersectingLowerBound(time);
    {
        // The iterator comes from the reader's snapshot, so the reader has to live through the
        // release. The inner scope then ends the readers' lock and the writer before the reader,
        // whose snapshot still covers the released front.
        Map::Writer writer = mTriggerMap->GetWriter();
        auto readersLock = writer.LockReaders();
        writer.ReleaseBeforeWithoutLock(it);
    }
}

// Drops the trigger found and those after it. Later appends then throw, even if the collection was
// empty. The id counter is not turned back.
void TriggerDataCollection::ReleaseAtAndAfter(const GraphTime& time)
{
    Map::Reader reader = mTriggerMap->GetReader([](const Map::Reader&) {});
    const Iterator it = reader.FindIntersectingLowerBound(time);
    {
        Map::Writer writer = mTriggerMap->GetWriter();
        auto readersLock = writer.LockReaders();
        writer.ReleaseAtAndAfterWithoutLock(it);
    }
}

// Binary search, so the range must be sorted by id. Searching ids 2, 4, 6 for 3 stops at 4, which
// does not match, and returns the given last, not the collection's end.
TriggerDataCollection::Iterator TriggerDataCollection::FindById(Iterator first, Iterator last,
                                                                uint64_t id)
{
    const Iterator found = std::lower_bound(
        first, last, id, [](const TriggerData* trigger, uint64_t value) { return trigger->mId < value; });
    if (found != last && (*found)->mId == id) {
        return found;
    }
    return last;
}

// ---- Trigger store file body ---------------------------------------------

void TriggerDataCollection::serialize(VarnelBinaryOutputArchive& archive)
{
    VARNEL_LOG_DEBUG(Loggers::store, "TriggerDataCollection::serialize: Saving mode");
    const uint64_t nextId = mNextTriggerId.load();
    archive(nextId);
    VARNEL_LOG_DEBUG(Loggers::store, "TriggerDataCollection::serialize: Next trigger ID: {}",
                     nextId);

    // The count and the loop use the same snapshot, so they agree even if another thread appends
    // meanwhile.
    const Reader reader = GetReader();
    const uint64_t count = reader.Size();
    archive(count);
    VARNEL_LOG_DEBUG(Loggers::store, "TriggerDataCollection::serialize: Trigger count: {}", count);

    uint64_t position = 0;
    for (Iterator it = reader.Begin(); it != reader.End(); ++it, ++position) {
        const TriggerData& trigger = **it;
        // Enum, flag and variant index are cast to fixed widths. With the id and the two time
        // parts a record takes 30 bytes, or 38 with a waveform id.
        const auto sourceType = static_cast<uint8_t>(trigger.mSourceType);
        const uint8_t isReal = trigger.mIsReal ? 1 : 0;
        const auto index = static_cast<int32_t>(trigger.mWaveform.index());
        archive(trigger.mId, trigger.mTime.mUnixTimeMilliseconds,
                trigger.mTime.mFractionalMilliseconds, sourceType, isReal, index);
        if (const auto* available = std::get_if<Waveform_DataAvailable>(&trigger.mWaveform)) {
            archive(available->mWaveformId);
        }
        if (ShouldLogProgress(position, count)) {
            VARNEL_LOG_DEBUG(Loggers::store, "TriggerDataCollection::serialize: Saved trigger {}/{}",
                             position + 1, count);
        }
    }
    VARNEL_LOG_DEBUG(Loggers::store, "TriggerDataCollection::serialize: Saving complete");
}

void TriggerDataCollection::serialize(VarnelBinaryInputArchive& archive)
{
    VARNEL_LOG_DEBUG(Loggers::store, "TriggerDataCollection::serialize: Loading mode");
    uint64_t nextId = 0;
    archive(nextId);
    VARNEL_LOG_DEBUG(Loggers::store, "TriggerDataCollection::serialize: Next trigger ID: {}",
                     nextId);

    // Held for the whole load, so no other writer can append between the order checks and the
    // pushes. Using the map's writer directly lets bad input end in an exception where Writer
    // would assert.
    Map::Writer writer = mTriggerMap->GetWriter();
    // The triggers already stored; loaded ones must follow the last of them.
    std::optional<TriggerData> last;
    if (writer.Begin() != writer.End()) {
        last = **(writer.End() - 1);
    }
    // Tested before the counter changes, so a refusal leaves the collection as it was. With last
    // id 3, a next id of 3 is refused and 4 passes.
    if (last && nextId <= last->mId) {
        throw SerializationError("Invalid trigger store: next trigger id " + std::to_string(nextId) +
                                 " is not above stored trigger id " + std::to_string(last->mId));
    }
    mNextTriggerId.store(nextId);

    try {
        uint64_t count = 0;
        archive(count);
        VARNEL_LOG_DEBUG(Loggers::store, "TriggerDataCollection::serialize: Trigger count: {}",
                         count);
        // Nothing is reserved from the count. If it exceeds the records present, a read throws and
        // the triggers loaded so far stay.
        for (uint64_t i = 0; i < count; ++i) {
            TriggerData trigger;
            uint8_t sourceType = 0;
            uint8_t isReal = 0;
            int32_t index = 0;
            archive(trigger.mId, trigger.mTime.mUnixTimeMilliseconds,
                    trigger.mTime.mFractionalMilliseconds, sourceType, isReal, index);
            // The comparison is signed, so 4 is rejected here, while -1 passes and ends in the
            // switch's default. The index must be settled first, since it decides whether a
            // waveform id follows.
            if (index >= static_cast<int32_t>(std::variant_size_v<TriggerWaveform>)) {
                throw cereal::Exception("Invalid 'index' selector when deserializing std::variant");
            }
            switch (index) {
            case 0:
                trigger.mWaveform = Waveform_NotEnabled{};
                break;
            case 1:
                trigger.mWaveform = Waveform_UnableToRequest{};
                break;
            case 2:
                trigger.mWaveform = Waveform_DataUnavailable{};
                break;
            case 3: {
                Waveform_DataAvailable available;
                archive(available.mWaveformId);
                trigger.mWaveform = available;
                break;
            }
            default:
                throw cereal::Exception("Error traversing variant during load");
            }

            const std::string where = "Invalid trigger store: trigger " + std::to_string(i) + ": ";
            if (sourceType > TriggerSourceType::Digital) {
                throw SerializationError(where + "unknown source type " +
                                         std::to_string(sourceType));
            }
            if (isReal > 1) {
                throw SerializationError(where + "invalid real-trigger flag " +
                                         std::to_string(isReal));
            }
            // The first record may have no predecessor to be compared with, so the order checks
            // below could not catch a NaN there.
            if (!std::isfinite(trigger.mTime.mFractionalMilliseconds)) {
                throw SerializationError(where + "time fraction is not finite");
            }
            // Keeps the counter above the loaded ids, which PushTrigger relies on because it does
            // not check ids itself.
            if (trigger.mId >= nextId) {
                throw SerializationError(where + "id " + std::to_string(trigger.mId) +
                                         " is not below the next trigger id " +
                                         std::to_string(nextId));
            }
            if (last && !(last->mId < trigger.mId)) {
                throw SerializationError(where + "id " + std::to_string(trigger.mId) +
                                         " does not follow id " + std::to_string(last->mId));
            }
            // Uses the same comparison as CheckOrder, so a gap within GraphTime's tolerance counts
            // as not later.
            if (last && !(last->mTime < trigger.mTime)) {
                throw SerializationError(where + "time " + trigger.mTime.ToLogString() +
                                         " is not after " + last->mTime.ToLogString());
            }
            // Counts the triggers stored before the load as well. Exactly mCapacity triggers fit;
            // the next one is refused.
            if (static_cast<uint64_t>(writer.End() - writer.Begin()) >= mCapacity) {
                throw SerializationError(where + "more triggers than the collection can hold");
            }
            trigger.mSourceType = static_cast<TriggerSourceType>(sourceType);
            trigger.mIsReal = isReal == 1;

            // Copied before the move below, because the next record is checked against it.
            last = trigger;
            const GraphTime key = trigger.mTime;
            writer.PushBack(key, std::move(trigger));
            if (ShouldLogProgress(i, count)) {
                VARNEL_LOG_DEBUG(Loggers::store,
                                 "TriggerDataCollection::serialize: Loaded trigger {}/{}", i + 1,
                                 count);
            }
        }
    } catch (...) {
        // The writer was declared outside the try block and is still held here, so the figure
        // covers a partial load. Callbacks are not called.
        UpdateMemoryUsage(false);
        throw;  // the writer publishes what was loaded while the error propagates
    }
    UpdateMemoryUsage(false);
    VARNEL_LOG_DEBUG(Loggers::store, "TriggerDataCollection::serialize: Loading complete");
}

} // namespace Varnel::Graph
