/*
 * Identifies smart cables, judges firmware versions and serializes the instrument's info, error
 * and stream statistics records. The two version checks answer with the same enum but by different
 * rules: one compares against a single required version, the other looks for an exact match in a
 * list.
 */
#include "mso_device/records/mso_instrument_info.h"

#include "board/json_fields.h"

#include <algorithm>

namespace Varnel {

std::optional<SmartCableType> SmartCableTypeFromUsbIds(uint32_t ids)
{
    // The vendor id sits in the low 16 bits and the product id in the high 16: 0x00021234 splits
    // into vendor 0x1234 and product 0x0002.
    const auto vendorId = static_cast<uint16_t>(ids & 0xFFFF);
    const auto productId = static_cast<uint16_t>(ids >> 16);
    if (vendorId != MsoSmartCableUsbIds::kVendorId) {
        return std::nullopt;
    }
    if (productId == MsoSmartCableUsbIds::kDigitalProbeProductId) {
        return SmartCableType::DigitalProbe;
    }
    if (productId == MsoSmartCableUsbIds::kDiffDigitalProbeProductId) {
        return SmartCableType::DiffDigitalProbe;
    }
    return std::nullopt;
}

FirmwareVersionRequirement CheckFirmwareVersion(MsoFirmwareVersion current, MsoFirmwareVersion required,
                                                bool allowNewerPatch)
{
    // Major and minor have to match exactly; a higher patch passes only with allowNewerPatch.
    // Against a required 1.4.2, version 1.4.3 is supported with the flag and falls through to the
    // checks below without it.
    if (current.mMajor == required.mMajor && current.mMinor == required.mMinor &&
        (current.mPatch == required.mPatch || (allowNewerPatch && current.mPatch > required.mPatch))) {
        return FirmwareVersionRequirement::Supported;
    }
    // An older version can be brought up by an update; one that is neither accepted above nor
    // older ends as Unsupported.
    if (current < required) {
        return FirmwareVersionRequirement::UpdateRequired;
    }
    return FirmwareVersionRequirement::Unsupported;
}

FirmwareVersionRequirement CheckFirmwareVersionInList(MsoFirmwareVersion version,
                                                      const std::vector<MsoFirmwareVersion>& supported)
{
    // Never answers UpdateRequired, even for a version older than every entry, and an empty list
    // supports nothing.
    return std::find(supported.begin(), supported.end(), version) != supported.end()
               ? FirmwareVersionRequirement::Supported
               : FirmwareVersionRequirement::Unsupported;
}

template <>
void Serialize<MsoInstrumentError>(MsoInstrumentError& target, SerializeData& data)
{
    SerializeField(target.mType, "/type", data);
    SerializeField(target.mReason, "/reason", data);
}

template <>
void Serialize<MsoInstrumentInfo>(MsoInstrumentInfo& target, SerializeData& data)
{
    MsoJson::SerializeNarrowedField(target.mId, "/id", data);
    SerializeField(target.mType, "/type", data);
    MsoJson::SerializeNarrowedField(target.mFirmwarePlugCount, "/firmwarePlugCount", data);
    SerializeField(target.mDigitalDataSources, "/digitalDataSources", data);
    SerializeField(target.mWaveformDataSources, "/waveformDataSources", data);
    SerializeField(target.mError, "/error", data);
}

template <>
void Serialize<MsoStreamStatistics>(MsoStreamStatistics& target, SerializeData& data)
{
    SerializeField(target.mTransfersReceived, "/transfersReceived", data);
    SerializeField(target.mPacketsReceived, "/packetsReceived", data);
    SerializeField(target.mBytesReceived, "/bytesReceived", data);
    SerializeField(target.mInterruptTransfersReceived, "/interruptTransfersReceived", data);
    SerializeField(target.mSecondsBlockedWaitingForUsbBuffer, "/secondsBlockedWaitingForUsbBuffer", data);
    SerializeField(target.mGpifTimeoutPacketsReceived, "/gpifTimeoutPacketsReceived", data);
}

} // namespace Varnel
