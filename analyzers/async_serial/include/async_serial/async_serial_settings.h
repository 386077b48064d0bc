#pragma once

// Settings of the "Async Serial" analyzer, in interface order: "Input
// Channel", "Bit Rate", "Bits per Frame", "Invert".

#include "analyzer_library/analyzer_settings.h"

#include <cstdint>

class AsyncSerialSettings : public AnalyzerSettings {
public:
    AsyncSerialSettings();

    Channel mInputChannel = kUndefinedChannel;
    uint32_t mBitRate = 9600;
    uint32_t mBitsPerFrame = 8;
    bool mInverted = false;

protected:
    bool SetSettingsFromInterfaces() override;

private:
    AnalyzerSettingInterfaceChannel mInputChannelInterface;
    AnalyzerSettingInterfaceInteger mBitRateInterface;
    AnalyzerSettingInterfaceNumberList mBitsPerFrameInterface;
    AnalyzerSettingInterfaceBool mInvertInterface;
};
