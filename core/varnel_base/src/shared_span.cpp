/*
 * Treats a list of separate memory segments as one contiguous run of bytes and works on ranges of
 * it. Both list types keep mSize as the running sum of their segment sizes, and one template walks
 * either of them, cutting a range into per-segment pieces that it hands to a callback. Copying,
 * sharing and viewing a range differ only in that callback. A shared sub-range carries the mOwner
 * of its segments along, while an unowned one holds bare spans whose memory something else must
 * keep alive.
 */
#include "varnel_base/shared_span.h"

#include "varnel_base/assertions.h"

#include <cstring>

namespace Varnel {

namespace {

gsl::span<uint8_t> SpanOf(const gsl::span<uint8_t>& segment) {
    return segment;
}

gsl::span<uint8_t> SpanOf(const SharedSpan& segment) {
    return segment.mSpan;
}

template <typename List, typename Function>
void VisitSubSpan(const List& ssl, uint64_t offset, uint64_t count, const Function& function) {
    VARNEL_ASSERT(offset + count <= ssl.mSize);
    // An empty range returns before a segment is touched, so it also works on an empty list, where
    // mSpans[0] does not exist.
    if (count == 0) {
        return;
    }
    std::size_t index = 0;
    // Skip whole segments before the range, never past the last segment.
    while (index + 1 < ssl.mSpans.size() && offset >= SpanOf(ssl.mSpans[index]).size()) {
        // With segments of 4 and 6 bytes, offset 5 and count 3 skip the first segment and leave
        // offset 1, so the callback gets the second segment with offset 1 and length 3.
        offset -= SpanOf(ssl.mSpans[index]).size();
        ++index;
    }
    while (count > 0) {
        const uint64_t length = SpanOf(ssl.mSpans[index]).size();
        const uint64_t n = std::min(length - offset, count);
        function(ssl.mSpans[index], offset, n);
        // Only the first visited segment can start partway in; the following ones are read from
        // their first byte.
        offset = 0;
        count -= n;
        ++index;
    }
}

} // namespace

void SpanList::PushBack(gsl::span<uint8_t> span) {
    mSize += span.size();
    mSpans.push_back(span);
}

void SharedSpanList::PushBack(SharedSpan&& span) {
    mSize += span.mSpan.size();
    mSpans.push_back(std::move(span));
}

void ForEachInSubSpan(
    const SpanList& ssl, uint64_t offset, uint64_t count,
    const std::function<void(const gsl::span<uint8_t>&, uint64_t, uint64_t)>& function) {
    VisitSubSpan(ssl, offset, count, function);
}

void ForEachInSubSpan(const SharedSpanList& ssl, uint64_t offset, uint64_t count,
                      const std::function<void(const SharedSpan&, uint64_t, uint64_t)>& function) {
    VisitSubSpan(ssl, offset, count, function);
}

void SpanList::Copy(void* destination, uint64_t offset, uint64_t count) const {
    auto* cursor = static_cast<uint8_t*>(destination);
    VisitSubSpan(*this, offset, count,
                 [&cursor](const gsl::span<uint8_t>& segment, uint64_t segmentOffset, uint64_t n) {
                     if (n > 0) {
                         std::memcpy(cursor, segment.data() + segmentOffset, n);
                         cursor += n;
                     }
                 });
}

void SharedSpanList::Copy(void* destination, uint64_t offset, uint64_t count) const {
    auto* cursor = static_cast<uint8_t*>(destination);
    VisitSubSpan(*this, offset, count,
                 [&cursor](const SharedSpan& segment, uint64_t segmentOffset, uint64_t n) {
                     if (n > 0) {
                         std::memcpy(cursor, segment.mSpan.data() + segmentOffset, n);
                         cursor += n;
                     }
                 });
}

SharedSpanList SharedSpanList::SharedSubSpan(uint64_t offset, uint64_t count) const {
    SharedSpanList result;
    VisitSubSpan(*this, offset, count,
                 [&result](const SharedSpan& segment, uint64_t segmentOffset, uint64_t n) {
                     // Sharing copies no bytes: the new piece points into the same memory and
                     // takes the segment's mOwner with it.
                     result.PushBack(SharedSpan{segment.mSpan.subspan(segmentOffset, n), segment.mOwner});
                 });
    return result;
}

SpanList SharedSpanList::UnownedSubSpan(uint64_t offset, uint64_t count) const {
    SpanList result;
    VisitSubSpan(*this, offset, count,
                 [&result](const SharedSpan& segment, uint64_t segmentOffset, uint64_t n) {
                     result.PushBack(segment.mSpan.subspan(segmentOffset, n));
                 });
    return result;
}

} // namespace Varnel
