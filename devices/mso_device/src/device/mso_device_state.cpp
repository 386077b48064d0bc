/*
 * Converts the MSO's error state and health to and from their serialized form, and maps device
 * exceptions to error states. The state is a variant of initializing, ready and error, each
 * wrapping a further variant with the detail. Every alternative writes or reads its type tag
 * before its own fields, and one function per type serves both directions through SerializeData.
 * The tags and field paths are thus the format itself: changing one breaks exchange with anything
 * that uses the old form.
 */
#include "mso_device/device/mso_device_state.h"

namespace Varnel {

using S = MsoErrorState;

// Alternatives: "/type" first, then their members.
template <typename Alternative>
static void SerializeTag(SerializeData& data)
{
    // The identifier comes from the alternative's own kVariantId, so a new alternative needs that
    // constant as well as a Serialize specialization.
    SerializeVariantId(Alternative::kVariantId, data);
}

// Alternatives without members consist of their tag alone, which is why the target has no name
// here and in the similar functions below.
template <> void Serialize<S::MsoBringup>(S::MsoBringup&, SerializeData& data) { SerializeTag<S::MsoBringup>(data); }
template <>
void Serialize<S::MsoWaitingForWallPower>(S::MsoWaitingForWallPower& target, SerializeData& data)
{
    SerializeTag<S::MsoWaitingForWallPower>(data);
    SerializeField(target.mPowerState, "/powerState", data);
}
template <>
void Serialize<S::MsoFirmwareUpdateRequired>(S::MsoFirmwareUpdateRequired& target, SerializeData& data)
{
    SerializeTag<S::MsoFirmwareUpdateRequired>(data);
    SerializeField(target.mCurrentVersion, "/currentVersion", data);
    SerializeField(target.mRequiredVersion, "/requiredVersion", data);
    SerializeField(target.mReason, "/reason", data);
}
template <>
void Serialize<S::MsoFirmwareUpdateInProgress>(S::MsoFirmwareUpdateInProgress& target, SerializeData& data)
{
    SerializeTag<S::MsoFirmwareUpdateInProgress>(data);
    SerializeField(target.mProgress, "/progress", data);
}
template <>
void Serialize<S::MsoFirmwareUpdateComplete>(S::MsoFirmwareUpdateComplete&, SerializeData& data)
{
    SerializeTag<S::MsoFirmwareUpdateComplete>(data);
}
template <> void Serialize<S::MsoReady>(S::MsoReady&, SerializeData& data) { SerializeTag<S::MsoReady>(data); }
template <> void Serialize<S::MsoMalformedData>(S::MsoMalformedData&, SerializeData& data)
{
    SerializeTag<S::MsoMalformedData>(data);
}
template <> void Serialize<S::MsoMetadataError>(S::MsoMetadataError&, SerializeData& data)
{
    SerializeTag<S::MsoMetadataError>(data);
}
template <> void Serialize<S::MsoRecentOverheatError>(S::MsoRecentOverheatError&, SerializeData& data)
{
    SerializeTag<S::MsoRecentOverheatError>(data);
}
template <> void Serialize<S::MsoResetLoopDetectedError>(S::MsoResetLoopDetectedError&, SerializeData& data)
{
    SerializeTag<S::MsoResetLoopDetectedError>(data);
}
template <> void Serialize<S::MsoInterruptReadStreamError>(S::MsoInterruptReadStreamError&, SerializeData& data)
{
    SerializeTag<S::MsoInterruptReadStreamError>(data);
}
template <> void Serialize<S::MsoBulkReadStreamError>(S::MsoBulkReadStreamError&, SerializeData& data)
{
    SerializeTag<S::MsoBulkReadStreamError>(data);
}
template <> void Serialize<S::MsoFpgaHealthError>(S::MsoFpgaHealthError& target, SerializeData& data)
{
    SerializeTag<S::MsoFpgaHealthError>(data);
    SerializeField(target.mReason, "/reason", data);
}
template <> void Serialize<S::MsoFirmwareError>(S::MsoFirmwareError& target, SerializeData& data)
{
    SerializeTag<S::MsoFirmwareError>(data);
    SerializeField(target.mErrorCode, "/errorCode", data);
    SerializeField(target.mCypressErrorCode, "/cypressErrorCode", data);
}
template <> void Serialize<S::MsoUnknownError>(S::MsoUnknownError&, SerializeData& data)
{
    SerializeTag<S::MsoUnknownError>(data);
}
template <> void Serialize<S::MsoSerializationError>(S::MsoSerializationError&, SerializeData& data)
{
    SerializeTag<S::MsoSerializationError>(data);
}
template <>
void Serialize<S::MsoFirmwareVersionUnsupportedError>(S::MsoFirmwareVersionUnsupportedError& target,
                                                      SerializeData& data)
{
    // Carries the same two version fields, under the same paths, as MsoFirmwareUpdateRequired, but
    // has no reason.
    SerializeTag<S::MsoFirmwareVersionUnsupportedError>(data);
    SerializeField(target.mCurrentVersion, "/currentVersion", data);
    SerializeField(target.mRequiredVersion, "/requiredVersion", data);
}
template <> void Serialize<S::MsoUnsupportedHardwareError>(S::MsoUnsupportedHardwareError&, SerializeData& data)
{
    SerializeTag<S::MsoUnsupportedHardwareError>(data);
}

// The inner variant goes under "/value", which keeps its tag apart from the tag of this wrapper. A
// running update, for instance, has the initializing tag at "/type", the update's tag at
// "/value/type" and its progress at "/value/progress". The ready and error wrappers below follow
// the same pattern.
template <> void Serialize<S::MsoStateInitializing>(S::MsoStateInitializing& target, SerializeData& data)
{
    SerializeTag<S::MsoStateInitializing>(data);
    SerializeField(target.mValue, "/value", data);
}
template <> void Serialize<S::MsoStateReady>(S::MsoStateReady& target, SerializeData& data)
{
    SerializeTag<S::MsoStateReady>(data);
    SerializeField(target.mValue, "/value", data);
}
template <> void Serialize<S::MsoStateError>(S::MsoStateError& target, SerializeData& data)
{
    SerializeTag<S::MsoStateError>(data);
    SerializeField(target.mValue, "/value", data);
}
// Adds no tag or path of its own: the variant is serialized in place, so its "/type" stands where
// the MsoErrorState itself is stored.
template <> void Serialize<MsoErrorState>(MsoErrorState& target, SerializeData& data)
{
    Serialize<MsoErrorState::Variant>(target.mValue, data);
}

template <> void Serialize<MsoHealth>(MsoHealth& target, SerializeData& data)
{
    // Done only when writing; a read must not alter its input and takes the object as it finds it.
    if (data.IsWriting()) {
        // The object exists even when every member is empty.
        Detail::PrepareObject(data);
    }
    SerializeField(target.mFpgaTimeOrigin, "/fpgaTimeOrigin", data);
    SerializeField(target.mTemperatures, "/temperatures", data);
    SerializeField(target.mTemperatureHealth, "/temperatureHealth", data);
    SerializeField(target.mFx3WakeReason, "/fx3WakeReason", data);
    SerializeField(target.mPmicShutdownReasonAtBoot, "/pmicShutdownReasonAtBoot", data);
}

// Picks the state from the exception's dynamic type, and the first match wins, so a new case for a
// derived type has to stand before its base. The error must arrive by reference, since a copy as
// DeviceError would lose that type. The message text is not carried over.
MsoErrorState::MsoStateError MsoStateErrorFromException(const DeviceError& error)
{
    if (dynamic_cast<const MsoSerializationError*>(&error) != nullptr) {
        return {S::MsoSerializationError{}};
    }
    // The pointer form of the cast gives null on a mismatch instead of throwing, so the tests can
    // follow one another.
    if (const auto* firmware = dynamic_cast<const FirmwareError*>(&error)) {
        return {S::MsoFirmwareError{firmware->ErrorCode(), firmware->CypressErrorCode()}};
    }
    if (const auto* cypress = dynamic_cast<const CypressError*>(&error)) {
        // This exception supplies only a Cypress code, so the firmware code is set to 0: a Cypress
        // code of 5 gives the pair 0 and 5.
        return {S::MsoFirmwareError{0, cypress->CypressErrorCode()}};
    }
    // Other device errors end up here, so the function yields an error state for every input.
    return {S::MsoUnknownError{}};
}

} // namespace Varnel
