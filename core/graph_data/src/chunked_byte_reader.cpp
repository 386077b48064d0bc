/*
 * Re-cuts a queue of shared byte chunks into runs of whole fixed-size records. Push queues chunks,
 * HasEnough tells whether a full record is waiting, and Pop returns either a view into the front
 * chunk or, for a record that crosses a border, a buffer of its own. mAvailable is the unread
 * total over the queue and has to stay in step with the entries.
 */
#include "graph_data/chunked_byte_reader.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Varnel::Graph {

uint64_t ChunkedByteReader::Entry::Remaining() const {
    return mChunk->GetSpan().size() - mConsumed;
}

ChunkedByteReader::ChunkedByteReader(int32_t recordSize) : mRecordSize(recordSize) {}

void ChunkedByteReader::Push(std::shared_ptr<const OwnedSpan<uint8_t>> chunk) {
    VARNEL_ASSERT(chunk != nullptr);
    mAvailable += chunk->GetSpan().size();
    mEntries.push_back({std::move(chunk), 0});
}

bool ChunkedByteReader::HasEnough() const {
    return mRecordSize > 0 && mAvailable >= static_cast<uint64_t>(mRecordSize);
}

SharedByteSpan ChunkedByteReader::Take(Entry& entry, uint64_t count) {
    if (entry.Remaining() < count) {
        throw std::runtime_error("underrun");
    }
    const gsl::span<const uint8_t> bytes = entry.mChunk->GetSpan();
    SharedByteSpan result{entry.mChunk, bytes.subspan(entry.mConsumed, count)};
    entry.mConsumed += count;
    return result;
}

SharedByteSpan ChunkedByteReader::Pop() {
    VARNEL_ASSERT(mRecordSize > 0, "record size {}", mRecordSize);
    const uint64_t recordSize = static_cast<uint64_t>(mRecordSize);
    // Checked up front so that a failed Pop loses no bytes.
    if (mAvailable < recordSize) {
        throw std::runtime_error("Pop() called with not enough data remaining.");
    }

    Entry& first = mEntries.front();
    const uint64_t remaining = first.Remaining();
    if (remaining >= recordSize) {
        // Hands out all whole records of the front chunk at once: with 10 bytes left and records
        // of 4, the view covers 8, and the last 2 wait for the gathering path.
        SharedByteSpan result = Take(first, remaining - remaining % recordSize);
        mAvailable -= result.mSpan.size();
        if (first.Remaining() == 0) {
            mEntries.pop_front();
        }
        return result;
    }

    // The record straddles chunk borders: gather it into a buffer of its own.
    std::vector<uint8_t> carry;
    carry.reserve(recordSize);
    while (carry.size() < recordSize) {
        Entry& entry = mEntries.front();
        const uint64_t wanted = std::min<uint64_t>(recordSize - carry.size(), entry.Remaining());
        const SharedByteSpan part = Take(entry, wanted);
        carry.insert(carry.end(), part.mSpan.begin(), part.mSpan.end());
        // An empty chunk ends here too: it yields 0 bytes and is dropped.
        if (entry.Remaining() == 0) {
            mEntries.pop_front();
        }
    }
    mAvailable -= recordSize;
    auto record = std::make_shared<const OwnedSpan<uint8_t>>(std::move(carry));
    // Taken before the move in the return empties the pointer; the bytes themselves stay put.
    const gsl::span<const uint8_t> bytes = record->GetSpan();
    return {std::move(record), bytes};
}

} // namespace Varnel::Graph
