#pragma once

#include "varnel_base/graph_time.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace Varnel::Graph::Detail {

// Collects table text in a large buffer and hands it to the stream in big
// blocks. Numbers are formatted without the stream's locale or settings:
// fixed notation with the given decimals, as printf("%.Nf") prints them.
class TextOutput {
public:
    explicit TextOutput(std::ostream& stream);
    TextOutput(const TextOutput&) = delete;
    TextOutput& operator=(const TextOutput&) = delete;
    // Flushes what is left.
    ~TextOutput();

    void Append(std::string_view text);
    void Append(char c) { mBuffer.push_back(c); }
    void AppendFixed(double value, int decimals);
    // Seconds after `zeroTime` with `decimals`, or ISO text when `wallClock`.
    void AppendTime(const GraphTime& time, const GraphTime& zeroTime, bool wallClock,
                    int decimals);
    // Ends the line; hands the buffer to the stream once it is large.
    void EndLine();
    void Flush();

private:
    // The ISO text of GraphTime::ToIsoString, with the date of the last day
    // written kept for the next time.
    void AppendIso(const GraphTime& time);

    std::ostream& mStream;
    std::string mBuffer;
    int64_t mIsoDay = 0;
    std::string mIsoDate;  // "YYYY-MM-DDT" of mIsoDay; empty before the first
};

} // namespace Varnel::Graph::Detail
