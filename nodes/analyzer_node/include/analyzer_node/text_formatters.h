#pragma once

// The texts that the terminal stream writes for analyzers it knows: one
// character per frame for asynchronous serial, an address-and-data
// transcript for I2C and word pairs for SPI. A formatter keeps state between
// the frames of one run and is used by one thread.

#include "analyzer_library/analyzer_types.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Varnel {

class AnalyzerFormatter {
public:
    virtual ~AnalyzerFormatter();
    // The text of one frame, possibly empty; `sampleRate` in Hz.
    [[nodiscard]] virtual std::string Format(const Frame& frame, double sampleRate) = 0;
};

// The low byte of data word 1: tab, line feed and carriage return as
// themselves, every other byte in its escaped display form ("\0", "\x1B").
class SerialFormatter final : public AnalyzerFormatter {
public:
    [[nodiscard]] std::string Format(const Frame& frame, double sampleRate) override;
};

// Type 0 is an address frame (data word 1: address in bits 1 to 8, read in
// bit 0); any other type a data byte. Flags bit 0 is the acknowledge.
class I2cFormatter final : public AnalyzerFormatter {
public:
    [[nodiscard]] std::string Format(const Frame& frame, double sampleRate) override;

private:
    bool mLineEnded = true;
    bool mAddressAcknowledged = false;
};

// "0xMOSI/0xMISO" per transfer, blank-separated, a new line after a pause of
// at least 1 ms; frames with flags bit 0 set write nothing.
class SpiFormatter final : public AnalyzerFormatter {
public:
    [[nodiscard]] std::string Format(const Frame& frame, double sampleRate) override;

private:
    double mLastEndSeconds = -1.0;
    bool mWroteFrame = false;
};

// By exact analyzer name: "Async Serial", "I2C" or "SPI"; empty for others.
[[nodiscard]] std::unique_ptr<AnalyzerFormatter> CreateAnalyzerFormatter(const std::string& analyzerName);

// "0x" and at least two upper-case hexadecimal digits ("0x0A", "0x1FF").
[[nodiscard]] std::string FormatHexByte(uint32_t value);

} // namespace Varnel
