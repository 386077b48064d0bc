/*
 * Turns decoded serial frames into text for bubbles, the results table and a CSV export. Each of
 * the three paths reads a frame back by index, formats its value at the configured bits per frame
 * and tests the framing error flag. The settings are held by reference and read at call time, so
 * the settings object must outlive the results.
 */
#include "async_serial/async_serial_results.h"
#include "async_serial/async_serial_settings.h"

#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

AsyncSerialResults::AsyncSerialResults(const AsyncSerialSettings& settings) : mSettings(settings) {}

void AsyncSerialResults::GenerateBubbleText(uint64_t frameIndex, const Channel& /*channel*/, DisplayBase base)
{
    ClearResultStrings();
    const Frame frame = GetFrame(frameIndex);
    const std::string value = FormatNumber(frame.mData1, base, mSettings.mBitsPerFrame);
    const bool framingError = (frame.mFlags & kFramingErrorFlag) != 0;
    // The plain value goes first, so a caller that takes the front string gets the bare number for
    // good and bad frames alike.
    AddResultString(value);
    if (framingError) {
        AddResultString("!");
        AddResultString(value + " (framing error)");
    }
}

void AsyncSerialResults::GenerateFrameTabularText(uint64_t frameIndex, DisplayBase base)
{
    ClearTabularText();
    const Frame frame = GetFrame(frameIndex);
    std::string text = FormatNumber(frame.mData1, base, mSettings.mBitsPerFrame);
    if ((frame.mFlags & kFramingErrorFlag) != 0) {
        text += " (framing error)";
    }
    AddTabularText(text);
}

void AsyncSerialResults::GenerateExportFile(const std::string& file, DisplayBase base, uint32_t /*exportIndex*/)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot open export file " + file);
    }
    const auto sampling = GetAnalyzerResultsData().GetSamplingConfiguration();
    out << "Time [s],Value,Framing Error\n";
    // Taken once, so frames added while the export runs are left out.
    const uint64_t count = GetNumFrames();
    for (uint64_t i = 0; i < count; ++i) {
        const Frame frame = GetFrame(i);
        std::ostringstream seconds;
        seconds << std::setprecision(12);
        // Without a sampling configuration there is no rate to divide by, and the column holds the
        // raw start sample.
        if (sampling) {
            seconds << static_cast<double>(frame.mStartingSampleInclusive) / sampling->mSampleRate;
        } else {
            seconds << frame.mStartingSampleInclusive;
        }
        out << seconds.str() << ',' << FormatNumber(frame.mData1, base, mSettings.mBitsPerFrame) << ','
            << (((frame.mFlags & kFramingErrorFlag) != 0) ? "Error" : "") << '\n';
        // A cancel keeps the rows written so far.
        if (UpdateExportProgressAndCheckForCancel(i + 1, count)) {
            return;
        }
    }
    // Failed writes in the loop only set the stream's state; the flush brings them and any
    // buffered rest to light here.
    if (!out.flush()) {
        throw std::runtime_error("cannot write export file " + file);
    }
}
