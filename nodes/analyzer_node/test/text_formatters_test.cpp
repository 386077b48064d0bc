/*
 * Compares whole strings to check the text that the analyzer formatters make from hand-built
 * frames. Small builders pack test values into the raw frame fields, and FormatAll sends a
 * sequence through one formatter, so text that depends on an earlier frame shows up in the result.
 * The serial cases share a formatter, while each I2C and SPI case gets a fresh one.
 */
#include "analyzer_node/text_formatters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel {
namespace {

// The defaults give a frame of one sample, since start and end are both inclusive. Its type is 1,
// as in I2C data frames.
Frame DataFrame(uint64_t data1, uint8_t type = 1, uint8_t flags = 0, uint64_t data2 = 0, int64_t start = 0,
                int64_t end = 0)
{
    Frame frame;
    frame.mData1 = data1;
    frame.mData2 = data2;
    frame.mType = type;
    frame.mFlags = flags;
    frame.mStartingSampleInclusive = start;
    frame.mEndingSampleInclusive = end;
    return frame;
}

// Adds no separator of its own, so spaces and line breaks in the result come from the formatter.
std::string FormatAll(AnalyzerFormatter& formatter, const std::vector<Frame>& frames, double sampleRate = 1e6)
{
    std::string text;
    for (const Frame& frame : frames) {
        text += formatter.Format(frame, sampleRate);
    }
    return text;
}

TEST(TextFormattersTest, FormatterIsChosenByExactName)
{
    EXPECT_NE(dynamic_cast<SerialFormatter*>(CreateAnalyzerFormatter("Async Serial").get()), nullptr);
    EXPECT_NE(dynamic_cast<I2cFormatter*>(CreateAnalyzerFormatter("I2C").get()), nullptr);
    EXPECT_NE(dynamic_cast<SpiFormatter*>(CreateAnalyzerFormatter("SPI").get()), nullptr);
    for (const char* name : {"async serial", "i2c", "Spi", "SPI ", "", "CAN"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CreateAnalyzerFormatter(name), nullptr);
    }
}

TEST(TextFormattersTest, FormatHexByteHasAtLeastTwoUpperCaseDigits)
{
    EXPECT_EQ(FormatHexByte(0), "0x00");
    EXPECT_EQ(FormatHexByte(0xa), "0x0A");
    EXPECT_EQ(FormatHexByte(0x50), "0x50");
    // Two digits are a minimum, not a limit: 0x1ff needs three and keeps them.
    EXPECT_EQ(FormatHexByte(0x1ff), "0x1FF");
}

TEST(TextFormattersTest, SerialWritesOneCharacterPerFrame)
{
    struct Case {
        const char* mName;
        uint64_t mData;
        std::string mExpected;
    };
    const Case cases[] = {
        {"printable", 'O', "O"},
        {"carriage return as itself", 13, "\r"},
        {"line feed as itself", 10, "\n"},
        {"tab as itself", 9, "\t"},
        {"zero", 0, "\\0"},
        {"escape", 0x1B, "\\x1B"},
        {"bell", 7, "\\x07"},
        {"top byte", 0xFF, "\\xFF"},
        {"only the low byte counts", 0x1241, "A"},
    };
    SerialFormatter formatter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(formatter.Format(DataFrame(c.mData), 1e6), c.mExpected);
    }
    EXPECT_EQ(FormatAll(formatter, {DataFrame('O'), DataFrame('K'), DataFrame(13), DataFrame(10)}), "OK\r\n");
}

// Address frames are type 0 with the direction in bit 0; flags bit 0 acknowledges.
Frame I2cAddress(uint8_t address, bool read, bool ack)
{
    // The address moves up one bit to make room for the direction: a read of 0x50 gives 0xA0 | 1 =
    // 0xA1, a write 0xA0.
    return DataFrame((uint64_t{address} << 1) | (read ? 1 : 0), 0, ack ? 1 : 0);
}

Frame I2cData(uint8_t value, bool ack)
{
    return DataFrame(value, 1, ack ? 1 : 0);
}

TEST(TextFormattersTest, I2cWritesATranscriptPerTransaction)
{
    struct Case {
        const char* mName;
        std::vector<Frame> mFrames;
        std::string mExpected;
    };
    // An acknowledged data byte ends in a space and leaves its line open, so the next address
    // writes the line break first. A refused byte or address closes the line itself, and the
    // address after it adds no second break.
    const Case cases[] = {
        {"write then a refused read",
         {I2cAddress(0x50, false, true), I2cData(0x01, true), I2cData(0x02, true), I2cAddress(0x50, true, false)},
         "write to 0x50 ack data: 0x01 0x02 \nread to 0x50 nak\n"},
        {"the first address of a fresh formatter starts no line", {I2cAddress(0x3C, true, true)}, "read to 0x3C ack"},
        {"an address after an acknowledged data byte starts a new line",
         {I2cAddress(0x20, false, true), I2cData(0xAB, true), I2cAddress(0x21, false, true)},
         "write to 0x20 ack data: 0xAB \nwrite to 0x21 ack"},
        {"a refused data byte ends the line",
         {I2cAddress(0x20, false, true), I2cData(0x10, false), I2cAddress(0x20, true, true)},
         "write to 0x20 ack data: 0x10\nread to 0x20 ack"},
        {"a refused address ends the line", {I2cAddress(0x11, false, false), I2cAddress(0x12, false, false)},
         "write to 0x11 nak\nwrite to 0x12 nak\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // A line left open by one case would put a line break before the first address of the
        // next.
        I2cFormatter formatter;
        EXPECT_EQ(FormatAll(formatter, c.mFrames), c.mExpected);
    }
}

// MOSI travels in mData1 and MISO in mData2. Flags of 1 make the error frame used below.
Frame SpiTransfer(uint64_t mosi, uint64_t miso, int64_t start, int64_t end, uint8_t flags = 0)
{
    return DataFrame(mosi, 0, flags, miso, start, end);
}

TEST(TextFormattersTest, SpiWritesWordPairsAndBreaksLinesAtPauses)
{
    // 1 MHz: 1000 samples are 1 ms.
    struct Case {
        const char* mName;
        std::vector<Frame> mFrames;
        std::string mExpected;
    };
    // The pause runs from the end of one frame to the start of the next: 1000 - 0 = 1000 samples
    // break the line, 999 do not. In the error case the gap is 2001 - 2000 = 1 sample; measured
    // from the last written frame it would be 2001 - 7 = 1994 and break the line.
    const Case cases[] = {
        {"a burst stays on one line",
         {SpiTransfer(0x01, 0xA1, 0, 7), SpiTransfer(0x02, 0xA2, 8, 15)},
         "0x01/0xA1 0x02/0xA2"},
        {"a pause of exactly 1 ms starts a new line",
         {SpiTransfer(0x01, 0x00, 0, 0), SpiTransfer(0x02, 0x00, 1000, 1015)},
         "0x01/0x00\n0x02/0x00"},
        {"a pause a little shorter does not", {SpiTransfer(0x01, 0x00, 0, 0), SpiTransfer(0x02, 0x00, 999, 1015)},
         "0x01/0x00 0x02/0x00"},
        {"an error frame writes nothing but its end still counts",
         {SpiTransfer(0x01, 0x00, 0, 7), SpiTransfer(0xEE, 0xEE, 8, 2000, 1), SpiTransfer(0x02, 0x00, 2001, 2008)},
         "0x01/0x00 0x02/0x00"},
        {"words wider than 32 bits keep their low 32 bits",
         {SpiTransfer(0x1'2345'6789ULL, 0xFFFF'0000'0000'0042ULL, 0, 7)},
         "0x23456789/0x42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        SpiFormatter formatter;
        EXPECT_EQ(FormatAll(formatter, c.mFrames), c.mExpected);
    }
}

} // namespace
} // namespace Varnel
