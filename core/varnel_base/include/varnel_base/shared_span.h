#pragma once

// One continuous byte sequence made of several spans, so that sample bytes
// spread over several buffers need not be copied into one block. SpanList
// holds plain views; SharedSpanList's segments also hold a share of their
// buffer, keeping the bytes alive as long as any list refers to them.
//
// Invariant: mSize is the sum of the segment lengths. Byte k of the sequence
// lies in the first segment whose cumulative end exceeds k. Segments may be empty.
// Plain values without locks; the bytes are read-only once in a list.

#include <absl/container/inlined_vector.h>
#include <gsl/span>

#include <cstdint>
#include <functional>
#include <memory>

namespace Varnel {

struct SharedSpan {
    gsl::span<uint8_t> mSpan;
    std::shared_ptr<const void> mOwner;  // may be empty
};

struct SpanList {
    absl::InlinedVector<gsl::span<uint8_t>, 2> mSpans;
    uint64_t mSize = 0;

    void PushBack(gsl::span<uint8_t> span);
    [[nodiscard]] uint64_t Size() const { return mSize; }

    // Copies bytes [offset, offset + count) to `destination`, which must hold
    // `count` bytes. The range must lie within the list (an assertion).
    void Copy(void* destination, uint64_t offset, uint64_t count) const;
};

struct SharedSpanList {
    absl::InlinedVector<SharedSpan, 2> mSpans;
    uint64_t mSize = 0;

    void PushBack(SharedSpan&& span);
    [[nodiscard]] uint64_t Size() const { return mSize; }

    void Copy(void* destination, uint64_t offset, uint64_t count) const;

    // The range as a new list whose segments share the owners of their sources.
    [[nodiscard]] SharedSpanList SharedSubSpan(uint64_t offset, uint64_t count) const;
    // The range as plain views, valid only while the buffers stay alive.
    [[nodiscard]] SpanList UnownedSubSpan(uint64_t offset, uint64_t count) const;
};

// Calls `function` once per segment touched by [offset, offset + count), with the
// part of that segment (offset within the segment, count). An empty segment inside
// the range is passed with count 0; a count of 0 visits nothing. The range
// must lie within the list: offset + count <= mSize (an assertion).
void ForEachInSubSpan(
    const SpanList& ssl, uint64_t offset, uint64_t count,
    const std::function<void(const gsl::span<uint8_t>& segment, uint64_t segmentOffset,
                             uint64_t segmentCount)>& function);
void ForEachInSubSpan(
    const SharedSpanList& ssl, uint64_t offset, uint64_t count,
    const std::function<void(const SharedSpan& segment, uint64_t segmentOffset, uint64_t segmentCount)>&
        function);

} // namespace Varnel
