#include "text_output.h"

#include <charconv>
#include <ostream>
#include <stdexcept>

namespace Varnel::Graph::Detail {

namespace {
constexpr size_t kFlushSize = size_t{1} << 20;
// Sign, 309 integer digits of the largest double, point and decimals.
constexpr size_t kMaxNumberSize = 400;
} // namespace

TextOutput::TextOutput(std::ostream& stream) : mStream(stream)
{
    mBuffer.reserve(kFlushSize + 4096);
}

TextOutput::~TextOutput()
{
    try {
        Flush();
    } catch (...) {
        // The stream's state tells the caller; nothing more to do here.
    }
}

void TextOutput::Append(std::string_view text)
{
    mBuffer.append(text);
}

void TextOutput::AppendFixed(double value, int decimals)
{
    char text[kMaxNumberSize];
    const auto result =
        std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc{}) {
        throw std::runtime_error("number does not fit the export buffer");
    }
    mBuffer.append(text, result.ptr);
}

void TextOutput::AppendTime(const GraphTime& time, const GraphTime& zeroTime, bool wallClock,
                            int decimals)
{
    if (wallClock) {
        mBuffer.append(time.ToIsoString());
    } else {
        AppendFixed(time - zeroTime, decimals);
    }
}

void TextOutput::EndLine()
{
    mBuffer.push_back('\n');
    if (mBuffer.size() >= kFlushSize) {
        Flush();
    }
}

void TextOutput::Flush()
{
    if (!mBuffer.empty()) {
        mStream.write(mBuffer.data(), static_cast<std::streamsize>(mBuffer.size()));
        mBuffer.clear();
    }
}

} // namespace Varnel::Graph::Detail
