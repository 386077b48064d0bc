#pragma once

// DeviceTester: an optional service of test hooks that the FPGA drivers look
// up in their dependency injector. Nothing in the server registers one, so
// the hooks are inactive in normal operation. It derives from the firmware
// download's CustomFirmwareSource, so one registered tester also answers
// that lookup.

#include "firmware/firmware_download.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace Varnel {

class Kavro2FpgaDevice;

class DeviceTester : public CustomFirmwareSource {
public:
    ~DeviceTester() override;

    // Bring-up: no image download; a white LED after it; hooks before and
    // after the download; stop after the hooks (no FPGA check, no ADC
    // bring-up).
    bool mSkipBitstreamDownload = false;
    bool mWhiteLed = false;
    std::function<void(Kavro2FpgaDevice&)> mPreDownloadHook;
    std::function<void(Kavro2FpgaDevice&)> mPostDownloadHook;
    bool mSkipFpgaInitialization = false;
    // Capture registers: the word interval in test-decimation mode, and the
    // FPGA's ignore-errors flag.
    std::optional<uint32_t> mTestDecimationFactor;
    bool mIgnoreFpgaErrors = false;
    // Called by the Pro models' stop when a bitslip error flag is set.
    std::function<void()> mBitslipHook;
};

} // namespace Varnel
