/*
 * Joins separately received buffers into one byte stream that is read in multiples of 4 bytes
 * without copying. PushBack appends buffers, PeekFirst4Bytes looks at the next word, and
 * ReadIntoSharedSpanList hands out views and drops buffers that are used up.
 */
#include "mso_device/device/mso_buffer_queue.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <utility>

namespace Varnel {

void MsoBufferQueue::PushBack(Buffer buffer)
{
    VARNEL_ASSERT(buffer.size % 4 == 0, "buffer.mSize % 4 == 0");
    if (buffer.size == 0) {
        return;  // nothing to read; keeps "the first buffer has unread bytes"
    }
    // This total counts whole buffers and shrinks only when one is popped, so it still includes
    // bytes already read from the first.
    mTotalBytes += buffer.size;
    mBuffers.push_back(std::move(buffer));
}

uint32_t MsoBufferQueue::PeekFirst4Bytes() const
{
    VARNEL_ASSERT(Size() >= 4, "Size() >= 4");
    const Buffer& first = mBuffers.front();
    // Buffer sizes and read counts are multiples of 4, so a word does not straddle two buffers.
    VARNEL_ASSERT(mOffsetIntoFirstBuffer + 4 <= first.size);
    const uint8_t* bytes = first.data.get() + mOffsetIntoFirstBuffer;
    // Little-endian on any host: bytes 78 56 34 12 give 0x12345678.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

SharedSpanList MsoBufferQueue::ReadIntoSharedSpanList(uint64_t count)
{
    VARNEL_ASSERT(count <= Size(), "count <= Size()");
    VARNEL_ASSERT(count % 4 == 0, "count % 4 == 0");
    SharedSpanList list;
    while (count > 0) {
        Buffer& first = mBuffers.front();
        // With 8-byte buffers and an offset of 4, a read of 12 takes 4 bytes here and 8 from the
        // next buffer.
        const uint64_t segment = std::min(count, first.size - mOffsetIntoFirstBuffer);
        list.PushBack(SharedSpan{gsl::span<uint8_t>(first.data.get() + mOffsetIntoFirstBuffer, segment), first.data});
        mOffsetIntoFirstBuffer += segment;
        count -= segment;
        if (mOffsetIntoFirstBuffer == first.size) {
            mTotalBytes -= first.size;
            mOffsetIntoFirstBuffer = 0;
            mBuffers.pop_front();
        }
    }
    return list;
}

} // namespace Varnel
