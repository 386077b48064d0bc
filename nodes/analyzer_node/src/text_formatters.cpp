/*
 * Turns frames into terminal text, with one formatter for each supported analyzer name and nullptr
 * for other names. The I2C and SPI formatters remember earlier frames to place line breaks and
 * separators, so one object must see the frames of a single stream in order.
 */
#include "analyzer_node/text_formatters.h"

#include "varnel_base/character_escape.h"

#include <fmt/format.h>

namespace Varnel {

namespace {

constexpr uint8_t kAcknowledgeFlag = 0x01;
constexpr uint8_t kSpiErrorFlag = 0x01;
constexpr double kSpiLineBreakGapSeconds = 0.001;

} // namespace

AnalyzerFormatter::~AnalyzerFormatter() = default;

std::string FormatHexByte(uint32_t value)
{
    // Two digits are a minimum: 5 gives 0x05 and 0x1234 stays 0x1234.
    return fmt::format("0x{:02X}", value);
}

std::string SerialFormatter::Format(const Frame& frame, double /*sampleRate*/)
{
    const uint8_t byte = static_cast<uint8_t>(frame.mData1 & 0xFF);
    // These go out raw so that they move the cursor; other bytes are escaped.
    if (byte == '\t' || byte == '\n' || byte == '\r') {
        return std::string(1, static_cast<char>(byte));
    }
    return Utilities::EscapeCharacter(byte);
}

std::string I2cFormatter::Format(const Frame& frame, double /*sampleRate*/)
{
    const bool lineEnded = mLineEnded;
    const bool acked = mAddressAcknowledged;
    // Reset at once, so that both flags describe only the frame just before.
    mLineEnded = false;
    mAddressAcknowledged = false;
    const bool acknowledged = (frame.mFlags & kAcknowledgeFlag) != 0;

    if (frame.mType != 0) {
        // Only the first byte after an acknowledged address gets the label.
        std::string text = acked ? " data: " : "";
        text += FormatHexByte(static_cast<uint32_t>(frame.mData1 & 0xFF));
        if (acknowledged) {
            return text + " ";
        }
        mLineEnded = true;
        return text + "\n";
    }

    // A refused frame has already ended its line, so a second break would leave an empty one.
    std::string text = lineEnded ? "" : "\n";
    // The lowest bit is the direction and the rest the address: 0xA1 gives "read to 0x50".
    text += (frame.mData1 & 1) != 0 ? "read to " : "write to ";
    text += FormatHexByte(static_cast<uint32_t>((frame.mData1 >> 1) & 0xFF));
    if (acknowledged) {
        mAddressAcknowledged = true;
        return text + " ack";
    }
    mLineEnded = true;
    return text + " nak\n";
}

std::string SpiFormatter::Format(const Frame& frame, double sampleRate)
{
    const double gap = mLastEndSeconds >= 0.0
                           ? static_cast<double>(frame.mStartingSampleInclusive) / sampleRate - mLastEndSeconds
                           : 0.0;
    // Updated before the error check, so a frame that prints nothing still counts for the next
    // gap. At a rate of 1,000,000, an end at 1000 and a start at 3000 leave 0.002 s, enough for a
    // line break.
    mLastEndSeconds = static_cast<double>(frame.mEndingSampleInclusive) / sampleRate;
    if ((frame.mFlags & kSpiErrorFlag) != 0) {
        return {};
    }
    const std::string text = FormatHexByte(static_cast<uint32_t>(frame.mData1)) + "/" +
                             FormatHexByte(static_cast<uint32_t>(frame.mData2));
    const bool wroteFrame = mWroteFrame;
    mWroteFrame = true;
    if (gap >= kSpiLineBreakGapSeconds) {
        return "\n" + text;
    }
    return wroteFrame ? " " + text : text;
}

std::unique_ptr<AnalyzerFormatter> CreateAnalyzerFormatter(const std::string& analyzerName)
{
    if (analyzerName == "Async Serial") {
        return std::make_unique<SerialFormatter>();
    }
    if (analyzerName == "I2C") {
        return std::make_unique<I2cFormatter>();
    }
    if (analyzerName == "SPI") {
        return std::make_unique<SpiFormatter>();
    }
    return nullptr;
}

} // namespace Varnel
