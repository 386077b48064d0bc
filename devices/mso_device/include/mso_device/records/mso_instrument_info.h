#pragma once

// What an MSO reports about its instrument ports and data streams, with the
// JSON forms the device list publishes, and the small look-ups around them:
// the smart-cable kind of a USB identity and the firmware version checks.
// Plain values and pure functions; any thread.

#include "mso_device/board/mso_device_errors.h"
#include "varnel_base/ids.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {

// The instrument on an MSO port.
VARNEL_REFLECTED_ENUM(MsoInstrumentType, int32_t,
                      Oscilloscope = 0,
                      DigitalProbe = 1,
                      DiffDigitalProbe = 2);

// Why an instrument failed.
VARNEL_REFLECTED_ENUM(MsoInstrumentErrorType, int32_t,
                      None = 0,
                      Unknown = 1,
                      MsoDeviceError = 2,
                      MalformedData = 3,
                      CommunicationFailure = 4,
                      UnsupportedSmartCableVersion = 5);

struct MsoInstrumentError {
    MsoInstrumentErrorType mType = MsoInstrumentErrorType::None;
    std::string mReason;  // may be empty

    friend bool operator==(const MsoInstrumentError&, const MsoInstrumentError&) = default;
};

struct MsoInstrumentInfo {
    uint8_t mId = 0;  // port in bits 5-7, firmware plug count's low bits in 0-4
    MsoInstrumentType mType = MsoInstrumentType::Oscilloscope;
    uint8_t mFirmwarePlugCount = 0;
    std::vector<DataId> mDigitalDataSources;
    std::vector<DataId> mWaveformDataSources;
    std::optional<MsoInstrumentError> mError;

    friend bool operator==(const MsoInstrumentInfo&, const MsoInstrumentInfo&) = default;
};

// Counters of the device's USB data streams.
struct MsoStreamStatistics {
    int64_t mTransfersReceived = 0;
    int64_t mPacketsReceived = 0;
    int64_t mBytesReceived = 0;
    int64_t mInterruptTransfersReceived = 0;
    double mSecondsBlockedWaitingForUsbBuffer = 0.0;
    int64_t mGpifTimeoutPacketsReceived = 0;

    friend bool operator==(const MsoStreamStatistics&, const MsoStreamStatistics&) = default;
};

VARNEL_REFLECTED_ENUM(SmartCableType, int32_t,
                      DigitalProbe = 0,
                      DiffDigitalProbe = 1);

// The USB identity the smart cables report over power delivery (values ours).
namespace MsoSmartCableUsbIds {
inline constexpr uint16_t kVendorId = 0xF5A0;
inline constexpr uint16_t kDigitalProbeProductId = 0x0101;
inline constexpr uint16_t kDiffDigitalProbeProductId = 0x0102;
} // namespace MsoSmartCableUsbIds

// `ids`: vendor id in bits 0-15, product id in bits 16-31. None for a foreign
// vendor or an unknown product.
[[nodiscard]] std::optional<SmartCableType> SmartCableTypeFromUsbIds(uint32_t ids);

VARNEL_REFLECTED_ENUM(FirmwareVersionRequirement, int32_t,
                      Supported = 0,
                      UpdateRequired = 1,
                      Unsupported = 2);

// Supported for the same major and minor with the same patch (or a newer one
// when allowed); UpdateRequired for a lower version; else Unsupported.
[[nodiscard]] FirmwareVersionRequirement CheckFirmwareVersion(MsoFirmwareVersion current, MsoFirmwareVersion required,
                                                              bool allowNewerPatch);
// Supported when the list holds the version, else Unsupported.
[[nodiscard]] FirmwareVersionRequirement CheckFirmwareVersionInList(MsoFirmwareVersion version,
                                                                    const std::vector<MsoFirmwareVersion>& supported);

// "/type" (name) and "/reason".
template <> void Serialize<MsoInstrumentError>(MsoInstrumentError& target, SerializeData& data);
// "/id", "/type", "/firmwarePlugCount", "/digitalDataSources",
// "/waveformDataSources", "/error" (left out when absent; null reads as
// absent). The 8-bit members keep the low 8 bits of what they read.
template <> void Serialize<MsoInstrumentInfo>(MsoInstrumentInfo& target, SerializeData& data);
// "/transfersReceived", "/packetsReceived", "/bytesReceived",
// "/interruptTransfersReceived", "/secondsBlockedWaitingForUsbBuffer",
// "/gpifTimeoutPacketsReceived".
template <> void Serialize<MsoStreamStatistics>(MsoStreamStatistics& target, SerializeData& data);

} // namespace Varnel
