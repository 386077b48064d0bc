#pragma once

// A session's store of trigger events: TriggerData records in strictly
// increasing time (by more than GraphTime's tolerance) and strictly
// increasing id order, searchable by time and by id.
//
// Storage is a PackedTimeMap keyed by the trigger time. One Writer at a time
// holds the map's allocations lock for its whole life and publishes its
// appends when destroyed; any number of Readers see fixed, registered
// snapshots without locks. Memory is freed only for triggers that no reader
// covers and that lie before the release point or were cut from the end.
//
// Owned by the session's DataCollectionManager through std::shared_ptr; used
// from any thread. A thread that holds a Writer must not create another
// Writer, trim, or save/load on the same collection (each of those takes the
// allocations lock). Memory-usage callbacks run with the map's locks held
// (on the thread that ends a writer or runs a release) and must not create
// or destroy a writer or a reader of this collection.
//
// The trigger store file body (serialize) is documented at the two
// overloads below.

#include "graph_data/callback_provider.h"
#include "packed_data_collection/packed_time_map.h"
#include "packed_data_collection/slab.h"
#include "varnel_base/binary_archive.h"
#include "varnel_base/graph_time.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace Varnel::Graph {

struct TriggerSourceType_impl {
    enum TriggerSourceType : uint8_t { Oscilloscope = 0, Digital = 1 };
};
using TriggerSourceType = TriggerSourceType_impl::TriggerSourceType;

// The state of the oscilloscope waveform that belongs to a trigger; the
// alternative's index is part of the trigger store file.
struct Waveform_NotEnabled {};
struct Waveform_UnableToRequest {};
struct Waveform_DataUnavailable {};
struct Waveform_DataAvailable {
    uint64_t mWaveformId = 0;
};
using TriggerWaveform = std::variant<Waveform_NotEnabled, Waveform_UnableToRequest,
                                     Waveform_DataUnavailable, Waveform_DataAvailable>;

struct TriggerData {
    uint64_t mId = 0;
    GraphTime mTime;
    TriggerSourceType mSourceType = TriggerSourceType::Oscilloscope;
    bool mIsReal = false;  // false: produced by a timeout
    TriggerWaveform mWaveform;
};

// Triggers have no extent on the time axis.
[[nodiscard]] inline GraphTime PackedRecordEnd(const TriggerData& trigger)
{
    return trigger.mTime;
}

class TriggerDataCollection {
public:
    using Map = PackedTimeMap<GraphTime, TriggerData>;
    // Dereferences to a TriggerData pointer; steps with wrap-around.
    using Iterator = Map::Iterator;
    using MemoryUsageCallbacks = CallbackProvider<std::function<void(uint64_t)>>;

    struct Configuration {
        // A new slab manager with 4 MiB slabs.
        Configuration();
        std::shared_ptr<Slab::Manager> mAllocator;
    };

    // Holds the allocations lock from GetWriter to its destruction. Movable.
    class Writer {
    public:
        Writer(Writer&& other) noexcept;
        Writer& operator=(Writer&&) = delete;
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;
        // Updates the memory usage and tells the callbacks (lock still held),
        // then publishes the appends, unlocks and releases unread data.
        ~Writer();

        // Appends under the next id and returns it; empty when writes are not
        // allowed (no id is used then). The time must be later than the last
        // stored trigger's (asserted: callers keep the order). Throws
        // std::runtime_error "cannot write to a collection once deletion has
        // occurred from the end" after ReleaseAtAndAfter (the id is used up).
        std::optional<uint64_t> PushTrigger(TriggerData data);
        // Appends with the id the record carries; does nothing when writes are
        // not allowed. Id and time must both exceed the last stored ones
        // (asserted, id first). The next id is not changed.
        void PushTriggerWithManualId(TriggerData data);
        void SetWriteAllowed(bool allowed);

        // Every stored trigger, this writer's unpublished appends included.
        [[nodiscard]] Iterator Begin() const { return mWriter.Begin(); }
        [[nodiscard]] Iterator End() const { return mWriter.End(); }

    private:
        friend class TriggerDataCollection;
        Writer(TriggerDataCollection* collection, Map::Writer writer);
        void CheckOrder(const TriggerData& data, bool checkId) const;

        TriggerDataCollection* mCollection;
        Map::Writer mWriter;
    };

    // A registered snapshot; never sees triggers pushed later. Movable; one
    // thread at a time.
    class Reader {
    public:
        Reader(Reader&&) noexcept = default;
        Reader& operator=(Reader&&) noexcept = default;
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        // Unregisters and frees what no reader needs. Safe on a thread that
        // holds this collection's writer: the freeing then waits for the
        // writer's end instead of its lock.
        ~Reader();

        [[nodiscard]] Iterator Begin() const { return mReader.Begin(); }
        [[nodiscard]] Iterator End() const { return mReader.End(); }
        [[nodiscard]] uint64_t Size() const { return static_cast<uint64_t>(End() - Begin()); }
        // [first trigger's time, last trigger's time]; both zero when empty.
        [[nodiscard]] GraphInterval GetGraphInterval() const;
        // The trigger with this id, or End().
        [[nodiscard]] Iterator FindById(uint64_t id) const;
        // The first trigger not earlier than `time` (within the tolerance),
        // or End().
        [[nodiscard]] Iterator FindIntersectingLowerBound(const GraphTime& time) const;

    private:
        friend class TriggerDataCollection;
        Reader(TriggerDataCollection* collection, Map::Reader reader);

        TriggerDataCollection* mCollection;
        Map::Reader mReader;
    };

    explicit TriggerDataCollection(Configuration configuration = Configuration());
    TriggerDataCollection(const TriggerDataCollection&) = delete;
    TriggerDataCollection& operator=(const TriggerDataCollection&) = delete;
    ~TriggerDataCollection();

    // Blocks while another writer exists.
    [[nodiscard]] Writer GetWriter();
    // A snapshot of [release point, published end).
    [[nodiscard]] Reader GetReader();
    // The id the next PushTrigger hands out (1 for a new collection).
    [[nodiscard]] uint64_t GetNextTriggerId() const;
    // Committed ring pages plus record slabs, as of the last writer end,
    // release or load. Lock-free.
    [[nodiscard]] uint64_t GetMemoryUsageBytes() const;
    [[nodiscard]] MemoryUsageCallbacks& GetMemoryUsageCallbacks() { return mMemoryUsageCallbacks; }

    // Triggers earlier than `time` are offered to no new reader and leave
    // memory once no reader covers them. Waits for any writer.
    void ReleaseBefore(const GraphTime& time);
    // Triggers at `time` (within the tolerance) and after it are dropped; every
    // later append throws. Waits for any writer.
    void ReleaseAtAndAfter(const GraphTime& time);

    // The trigger with `id` in [first, last), or `last`.
    [[nodiscard]] static Iterator FindById(Iterator first, Iterator last, uint64_t id);

    // Saves the body of a trigger store file (after the archive's header):
    // next trigger id (uint64), trigger count N (uint64), then per trigger
    // mId (uint64), the two halves of mTime (int64 ms, double fraction),
    // mSourceType (uint8), mIsReal (uint8), the waveform alternative's index
    // (int32) and, for index 3, mWaveformId (uint64). Little-endian, no
    // padding. Saves the snapshot of a reader taken after reading the next id;
    // writers are not blocked. Throws the archive's short-write error.
    void serialize(VarnelBinaryOutputArchive& archive);
    // Loads such a body and appends its triggers (holding the allocations lock
    // throughout); the next trigger id becomes the file's. Everything read is
    // checked before it is stored: the next id must exceed every stored and
    // loaded id, times and ids must increase strictly (also against triggers
    // already stored), fractions must be finite, the source type 0 or 1 and
    // the real flag 0 or 1. Throws SerializationError for a bad value,
    // cereal::Exception "Invalid 'index' selector when deserializing
    // std::variant" (index 4 or more) or "Error traversing variant during
    // load" (negative index), the archive's short-read error, and the map's
    // error for a collection cut from the end. On a failure the triggers read
    // before it stay stored and become visible. Ignores the write permission.
    void serialize(VarnelBinaryInputArchive& archive);

private:
    // REQUIRES: the allocations lock held (a writer, or inside a release).
    void UpdateMemoryUsage(bool notify);

    MemoryUsageCallbacks mMemoryUsageCallbacks;
    uint64_t mCapacity;
    std::unique_ptr<Map> mTriggerMap;  // 128-byte aligned by its own allocation
    std::atomic<uint64_t> mNextTriggerId{1};
    std::atomic<uint64_t> mMemoryUsageBytes{0};
    bool mWriteAllowed = true;  // read and written only under the allocations lock
};

} // namespace Varnel::Graph
