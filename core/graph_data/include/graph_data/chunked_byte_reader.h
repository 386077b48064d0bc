#pragma once

// ChunkedByteReader: cuts a stream that arrives as byte chunks of any length
// (raw device transfers, each an OwnedSpan<uint8_t>) into whole records of a
// fixed size. Records inside one chunk are handed out as views of the chunk,
// as many at once as the first chunk holds; only a record that straddles a
// chunk border is copied, into a fresh buffer of exactly one record.
//
// Not a graph record and without a lock: it belongs to one consumer (the
// disaggregator) and is used from that consumer's task only.

#include "graph_data/owned_span.h"

#include <gsl/span>

#include <cstdint>
#include <deque>
#include <memory>

namespace Varnel::Graph {

// Bytes that stay valid as long as the result is held: mOwner holds them.
struct SharedByteSpan {
    std::shared_ptr<const OwnedSpan<uint8_t>> mOwner;
    gsl::span<const uint8_t> mSpan;
};

class ChunkedByteReader {
public:
    // One queued chunk and how much of it has been handed out.
    struct Entry {
        std::shared_ptr<const OwnedSpan<uint8_t>> mChunk;
        uint64_t mConsumed = 0;

        [[nodiscard]] uint64_t Remaining() const;
    };

    // Record size 0: set a positive size before the first Pop.
    ChunkedByteReader() = default;
    explicit ChunkedByteReader(int32_t recordSize);

    [[nodiscard]] int32_t RecordSize() const { return mRecordSize; }

    // Queues a chunk (non-null) after the ones already held.
    void Push(std::shared_ptr<const OwnedSpan<uint8_t>> chunk);

    // The unconsumed bytes of all chunks reach one record.
    [[nodiscard]] bool HasEnough() const;
    // The unconsumed bytes of all chunks.
    [[nodiscard]] uint64_t Available() const { return mAvailable; }

    // The next whole records: a view of every whole record left in the first
    // chunk, or one record copied together across chunk borders. Fully
    // consumed chunks are dropped from the reader (the result still holds its
    // own). Requires a positive record size. Throws std::runtime_error
    // "Pop() called with not enough data remaining." when less than one
    // record is held; nothing is consumed then.
    [[nodiscard]] SharedByteSpan Pop();

    // The next `count` unconsumed bytes of `entry` as a view of its chunk.
    // Throws std::runtime_error "underrun" when fewer are left; nothing is
    // consumed then.
    [[nodiscard]] static SharedByteSpan Take(Entry& entry, uint64_t count);

private:
    int32_t mRecordSize = 0;
    std::deque<Entry> mEntries;  // oldest first
    uint64_t mAvailable = 0;     // sum of Remaining() over mEntries
};

} // namespace Varnel::Graph
