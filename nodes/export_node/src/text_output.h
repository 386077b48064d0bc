#pragma once

#include "varnel_base/graph_time.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace Varnel::Graph::Detail {

// Collects table text in a large buffer and hands it to the stream in big
// blocks. Numbers are formatted without the stream's locale or settings:
// fixed notation with the given decimals, as printf("%.Nf") prints them.
//
// Writers of long tables fill a row in place: Room gives the position of at
// least the asked number of free bytes, the writer puts its text there and
// hands the end of it to Commit.
class TextOutput {
public:
    // The most a time (AppendTime, WriteIso, WriteFixed with at most 12
    // decimals of a value below 2^64) takes.
    static constexpr size_t kMaxTimeSize = 48;
    // The buffer goes to the stream once it holds this much.
    static constexpr size_t kFlushSize = size_t{1} << 20;

    explicit TextOutput(std::ostream& stream);
    TextOutput(const TextOutput&) = delete;
    TextOutput& operator=(const TextOutput&) = delete;
    // Flushes what is left.
    ~TextOutput();

    void Append(std::string_view text);
    void Append(char c) { *Room(1) = c; ++mSize; }
    // printf's "%.*f", except that a value that rounds to zero has no sign.
    void AppendFixed(double value, int decimals);
    // Seconds after `zeroTime` with `decimals`, or ISO text when `wallClock`.
    void AppendTime(const GraphTime& time, const GraphTime& zeroTime, bool wallClock,
                    int decimals);
    // Ends the line; hands the buffer to the stream once it is large.
    void EndLine();
    // After a row committed with its line end: hands the buffer to the
    // stream once it is large.
    void EndRow()
    {
        if (mSize >= kFlushSize) {
            Flush();
        }
    }
    void Flush();

    // The position of at least `bytes` free bytes; valid until the next call
    // of any other method.
    [[nodiscard]] char* Room(size_t bytes)
    {
        if (mBuffer.size() - mSize < bytes) {
            MakeRoom(bytes);
        }
        return mBuffer.data() + mSize;
    }
    // Takes the text from the last Room position up to `end`.
    void Commit(const char* end) { mSize = static_cast<size_t>(end - mBuffer.data()); }

    // Writes printf("%.Nf") of `value` with `decimals` (0 to 12) at `out`, which
    // has kMaxTimeSize bytes of room, and returns the end; null (nothing
    // written) when the value needs the general path of AppendFixed (not
    // finite, or 2^64 or more after scaling).
    [[nodiscard]] static char* WriteFixed(char* out, double value, int decimals);
    // Writes the ISO text of GraphTime::ToIsoString for years 0 to 9999 at
    // `out` (kMaxTimeSize bytes of room) and returns the end; null (nothing
    // written) for other years.
    [[nodiscard]] char* WriteIso(char* out, const GraphTime& time);

private:
    void MakeRoom(size_t bytes);

    std::ostream& mStream;
    std::string mBuffer;  // the first mSize bytes are text; the rest is room
    size_t mSize = 0;
    int64_t mIsoDay = 0;
    int64_t mIsoSecond = -1;  // of mIsoDay, whose clock mIsoPrefix holds; -1: none
    char mIsoPrefix[20] = {};  // "YYYY-MM-DDThh:mm:ss." of mIsoDay and mIsoSecond
    bool mHaveIsoDate = false;
};

} // namespace Varnel::Graph::Detail
