#pragma once

// Results of the "Async Serial" analyzer: one frame per character, the value
// in mData1 and kFramingErrorFlag when the stop bit was wrong.

#include "analyzer_library/analyzer_results.h"

class AsyncSerialSettings;

inline constexpr uint8_t kFramingErrorFlag = 0x02;

class AsyncSerialResults : public AnalyzerResults {
public:
    explicit AsyncSerialResults(const AsyncSerialSettings& settings);

    void GenerateBubbleText(uint64_t frameIndex, const Channel& channel, DisplayBase base) override;
    void GenerateExportFile(const std::string& file, DisplayBase base, uint32_t exportIndex) override;
    void GenerateFrameTabularText(uint64_t frameIndex, DisplayBase base) override;

private:
    const AsyncSerialSettings& mSettings;
};
