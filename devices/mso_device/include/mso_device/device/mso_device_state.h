#pragma once

// The two status values clients see of a connected MSO: MsoErrorState (being
// brought up and at which step, ready, or failed and why) and MsoHealth (facts
// read at boot and by the heartbeat), with their JSON forms.
//
// MsoErrorState holds one of three alternatives, each itself a choice:
//   MsoStateInitializing: MsoBringup, MsoWaitingForWallPower,
//       MsoFirmwareUpdateRequired, MsoFirmwareUpdateInProgress,
//       MsoFirmwareUpdateComplete
//   MsoStateReady: MsoReady
//   MsoStateError: MsoMalformedData, MsoMetadataError, MsoRecentOverheatError,
//       MsoResetLoopDetectedError, MsoInterruptReadStreamError,
//       MsoBulkReadStreamError, MsoFpgaHealthError, MsoFirmwareError,
//       MsoUnknownError, MsoSerializationError,
//       MsoFirmwareVersionUnsupportedError, MsoUnsupportedHardwareError
// The index order is fixed. In JSON every alternative is an object whose
// "/type" is its name, followed by its members; the three wrappers carry the
// inner alternative under "/value":
//   {"type":"MsoStateError","value":{"type":"MsoFpgaHealthError","reason":"JesdSyncError"}}
// A reader takes the first alternative whose name equals "/type" exactly;
// none fails with "all variant options failed to parse".
//
// The MSO device core is the only writer of both values (under its device
// state lock); plain values without locks.

#include "mso_device/board/mso_device_errors.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace Varnel {

VARNEL_REFLECTED_ENUM(MsoPowerState, uint8_t,
                      NotPresent = 0,
                      InsufficientPower = 1);

VARNEL_REFLECTED_ENUM(MsoFirmwareUpdateReason, uint8_t,
                      UnsupportedVersion = 0,
                      FlashContainsBootloader = 1);

VARNEL_REFLECTED_ENUM(MsoFpgaHealthErrorReason, uint32_t,
                      JesdSyncError = 0,
                      DdrOccFifoUnderflow = 1,
                      DdrIccFifoOverflow = 2);

VARNEL_REFLECTED_ENUM(MsoTemperatureHealth, uint8_t,
                      Good = 0,
                      Warning = 1,
                      Critical = 2);

struct MsoErrorState {
    // --- Initializing ---------------------------------------------------------
    struct MsoBringup {
        static constexpr std::string_view kVariantId = "MsoBringup";
        friend bool operator==(const MsoBringup&, const MsoBringup&) = default;
    };
    struct MsoWaitingForWallPower {
        static constexpr std::string_view kVariantId = "MsoWaitingForWallPower";
        MsoPowerState mPowerState = MsoPowerState::NotPresent;
        friend bool operator==(const MsoWaitingForWallPower&, const MsoWaitingForWallPower&) = default;
    };
    // The firmware can be replaced: UnsupportedVersion when the flash holds
    // a firmware image, FlashContainsBootloader when only the boot loader.
    struct MsoFirmwareUpdateRequired {
        static constexpr std::string_view kVariantId = "MsoFirmwareUpdateRequired";
        MsoFirmwareVersion mCurrentVersion;
        MsoFirmwareVersion mRequiredVersion;
        MsoFirmwareUpdateReason mReason = MsoFirmwareUpdateReason::UnsupportedVersion;
        friend bool operator==(const MsoFirmwareUpdateRequired&, const MsoFirmwareUpdateRequired&) = default;
    };
    struct MsoFirmwareUpdateInProgress {
        static constexpr std::string_view kVariantId = "MsoFirmwareUpdateInProgress";
        double mProgress = 0.0;  // 0 to 1, finite
        friend bool operator==(const MsoFirmwareUpdateInProgress&, const MsoFirmwareUpdateInProgress&) = default;
    };
    struct MsoFirmwareUpdateComplete {
        static constexpr std::string_view kVariantId = "MsoFirmwareUpdateComplete";
        friend bool operator==(const MsoFirmwareUpdateComplete&, const MsoFirmwareUpdateComplete&) = default;
    };
    struct MsoStateInitializing {
        static constexpr std::string_view kVariantId = "MsoStateInitializing";
        using Variant = std::variant<MsoBringup, MsoWaitingForWallPower, MsoFirmwareUpdateRequired,
                                     MsoFirmwareUpdateInProgress, MsoFirmwareUpdateComplete>;
        Variant mValue;
        friend bool operator==(const MsoStateInitializing&, const MsoStateInitializing&) = default;
    };

    // --- Ready ----------------------------------------------------------------
    struct MsoReady {
        static constexpr std::string_view kVariantId = "MsoReady";
        friend bool operator==(const MsoReady&, const MsoReady&) = default;
    };
    struct MsoStateReady {
        static constexpr std::string_view kVariantId = "MsoStateReady";
        using Variant = std::variant<MsoReady>;
        Variant mValue;
        friend bool operator==(const MsoStateReady&, const MsoStateReady&) = default;
    };

    // --- Error ----------------------------------------------------------------
    struct MsoMalformedData {
        static constexpr std::string_view kVariantId = "MsoMalformedData";
        friend bool operator==(const MsoMalformedData&, const MsoMalformedData&) = default;
    };
    struct MsoMetadataError {
        static constexpr std::string_view kVariantId = "MsoMetadataError";
        friend bool operator==(const MsoMetadataError&, const MsoMetadataError&) = default;
    };
    struct MsoRecentOverheatError {
        static constexpr std::string_view kVariantId = "MsoRecentOverheatError";
        friend bool operator==(const MsoRecentOverheatError&, const MsoRecentOverheatError&) = default;
    };
    struct MsoResetLoopDetectedError {
        static constexpr std::string_view kVariantId = "MsoResetLoopDetectedError";
        friend bool operator==(const MsoResetLoopDetectedError&, const MsoResetLoopDetectedError&) = default;
    };
    struct MsoInterruptReadStreamError {
        static constexpr std::string_view kVariantId = "MsoInterruptReadStreamError";
        friend bool operator==(const MsoInterruptReadStreamError&, const MsoInterruptReadStreamError&) = default;
    };
    struct MsoBulkReadStreamError {
        static constexpr std::string_view kVariantId = "MsoBulkReadStreamError";
        friend bool operator==(const MsoBulkReadStreamError&, const MsoBulkReadStreamError&) = default;
    };
    struct MsoFpgaHealthError {
        static constexpr std::string_view kVariantId = "MsoFpgaHealthError";
        MsoFpgaHealthErrorReason mReason = MsoFpgaHealthErrorReason::JesdSyncError;
        friend bool operator==(const MsoFpgaHealthError&, const MsoFpgaHealthError&) = default;
    };
    struct MsoFirmwareError {
        static constexpr std::string_view kVariantId = "MsoFirmwareError";
        uint32_t mErrorCode = 0;
        uint32_t mCypressErrorCode = 0;
        friend bool operator==(const MsoFirmwareError&, const MsoFirmwareError&) = default;
    };
    struct MsoUnknownError {
        static constexpr std::string_view kVariantId = "MsoUnknownError";
        friend bool operator==(const MsoUnknownError&, const MsoUnknownError&) = default;
    };
    // The state of a failed encoding or decoding (the exception class of the
    // same name is Varnel::MsoSerializationError).
    struct MsoSerializationError {
        static constexpr std::string_view kVariantId = "MsoSerializationError";
        friend bool operator==(const MsoSerializationError&, const MsoSerializationError&) = default;
    };
    struct MsoFirmwareVersionUnsupportedError {
        static constexpr std::string_view kVariantId = "MsoFirmwareVersionUnsupportedError";
        MsoFirmwareVersion mCurrentVersion;
        MsoFirmwareVersion mRequiredVersion;
        friend bool operator==(const MsoFirmwareVersionUnsupportedError&,
                               const MsoFirmwareVersionUnsupportedError&) = default;
    };
    struct MsoUnsupportedHardwareError {
        static constexpr std::string_view kVariantId = "MsoUnsupportedHardwareError";
        friend bool operator==(const MsoUnsupportedHardwareError&, const MsoUnsupportedHardwareError&) = default;
    };
    struct MsoStateError {
        static constexpr std::string_view kVariantId = "MsoStateError";
        using Variant = std::variant<MsoMalformedData, MsoMetadataError, MsoRecentOverheatError,
                                     MsoResetLoopDetectedError, MsoInterruptReadStreamError, MsoBulkReadStreamError,
                                     MsoFpgaHealthError, MsoFirmwareError, MsoUnknownError, MsoSerializationError,
                                     MsoFirmwareVersionUnsupportedError, MsoUnsupportedHardwareError>;
        Variant mValue;
        friend bool operator==(const MsoStateError&, const MsoStateError&) = default;
    };

    using Variant = std::variant<MsoStateInitializing, MsoStateReady, MsoStateError>;
    // Initializing / MsoBringup at construction.
    Variant mValue;

    friend bool operator==(const MsoErrorState&, const MsoErrorState&) = default;
};

// The error state a caught DeviceError stands for, first match wins:
// MsoSerializationError; FirmwareError as MsoFirmwareError {code, Cypress
// code}; CypressError as MsoFirmwareError {0, code}; anything else
// MsoUnknownError.
[[nodiscard]] MsoErrorState::MsoStateError MsoStateErrorFromException(const DeviceError& error);

// Every member empty until the device core has the fact.
struct MsoHealth {
    std::optional<Graph::GraphTime> mFpgaTimeOrigin;  // wall-clock time of FPGA tick 0
    std::optional<MsoTemperatures> mTemperatures;     // of the last heartbeat
    std::optional<MsoTemperatureHealth> mTemperatureHealth;
    std::optional<int32_t> mFx3WakeReason;  // as the USB controller reports it
    std::optional<PmicShutdownReason> mPmicShutdownReasonAtBoot;

    friend bool operator==(const MsoHealth&, const MsoHealth&) = default;
};

// MsoErrorState and its three wrappers; the inner alternatives are
// transferred only through them.
template <> void Serialize<MsoErrorState>(MsoErrorState& target, SerializeData& data);
template <> void Serialize<MsoErrorState::MsoStateInitializing>(MsoErrorState::MsoStateInitializing& target,
                                                                SerializeData& data);
template <> void Serialize<MsoErrorState::MsoStateReady>(MsoErrorState::MsoStateReady& target, SerializeData& data);
template <> void Serialize<MsoErrorState::MsoStateError>(MsoErrorState::MsoStateError& target, SerializeData& data);
// One object of the five keys in member order; empty members are left out
// (a default MsoHealth writes {}), and absent or null keys read as empty.
template <> void Serialize<MsoHealth>(MsoHealth& target, SerializeData& data);

} // namespace Varnel
