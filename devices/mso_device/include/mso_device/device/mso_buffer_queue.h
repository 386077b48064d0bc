#pragma once

// The FIFO of received bulk transfers that the MSO device cuts into packets.
// Bytes are consumed from the front without copying: a read returns span
// segments that share their transfers' ownership.
//
// Invariants: every queued buffer's size is a multiple of 4 (so a header word
// never straddles two buffers); mOffsetIntoFirstBuffer is a multiple of 4 and
// below the first buffer's size (a buffer leaves the moment it is consumed);
// Size() == mTotalBytes - mOffsetIntoFirstBuffer. The preconditions below are
// assertions: callers check outside data before it gets here.
//
// Plain value without a lock; the owner guards it.

#include "usb_device/memory_pool.h"
#include "varnel_base/shared_span.h"

#include <cstdint>
#include <deque>

namespace Varnel {

class MsoBufferQueue {
public:
    // Precondition: buffer.size % 4 == 0.
    void PushBack(Buffer buffer);
    // Unread bytes.
    [[nodiscard]] uint64_t Size() const { return mTotalBytes - mOffsetIntoFirstBuffer; }
    // The first unread 32-bit word (little-endian), not consumed.
    // Precondition: Size() >= 4.
    [[nodiscard]] uint32_t PeekFirst4Bytes() const;
    // Consumes `count` bytes from the front. Precondition: count <= Size()
    // and count % 4 == 0.
    [[nodiscard]] SharedSpanList ReadIntoSharedSpanList(uint64_t count);

private:
    std::deque<Buffer> mBuffers;
    uint64_t mTotalBytes = 0;
    uint64_t mOffsetIntoFirstBuffer = 0;
};

} // namespace Varnel
