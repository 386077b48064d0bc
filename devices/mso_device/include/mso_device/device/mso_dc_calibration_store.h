#pragma once

// The MSO device's side of its DC calibration offsets: which root the files
// live under, the offsets applied at connection and the state clients see.
// MsoDevice owns one and forwards its start-up load and the device node's
// store and clear requests to it, passing the device serial (from the
// main-board metadata) and the pod's analog channel count.
//
// Stored and cleared offsets take effect at the next connection: a store
// merges the corrections into the offsets applied at connection (not into
// earlier stores) and writes the file, or removes it when nothing is left.
//
// State:
//   event                                  active     pending  load error
//   load, no root or no file               None       None     empty
//   load succeeds                          Loaded     None     empty
//   load fails                             LoadError  None     first line of the error's
//                                                              message (no stack trace)
//   store writes the file                  unchanged  Updated  unchanged
//   store merges to nothing, or clear      unchanged  Cleared  unchanged
// A failed store or clear changes neither the file nor the state.
//
// Thread-safe: load, store, clear and the state query serialize on one mutex.

#include "mso_device/board/mso_calibration_profile.h"
#include "mso_device/board/mso_dc_calibration_offsets.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/mso_dc_calibration_storage_config.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {

class MsoDcCalibrationStore {
public:
    // Takes the MsoDcCalibrationStorageConfig of the injector, if any, and as
    // fallback root its root now or, without one, the UTF-8 text of
    // VARNEL_MSO_DC_OFFSET_PATH when set and not empty.
    explicit MsoDcCalibrationStore(const DependencyInjector& injector);

    MsoDcCalibrationStore(const MsoDcCalibrationStore&) = delete;
    MsoDcCalibrationStore& operator=(const MsoDcCalibrationStore&) = delete;

    // The file of `serial` under the storage configuration's current root,
    // else the fallback root. Throws std::runtime_error "MSO DC calibration
    // offsets storage root is not configured" without either, and "MSO
    // device serial is empty". Takes no lock.
    [[nodiscard]] std::filesystem::path GetMsoDcCalibrationOffsetsFilePath(const std::string& serial) const;

    // Resets the applied offsets and the state, then loads the device's file,
    // checks it against `channelCount` and `serial` and subtracts its offsets
    // from `profile`. Without a root or a file it does nothing more. Every
    // failure from forming the path on is caught, logged and kept as a
    // LoadError, with `profile` unchanged.
    void LoadAndApplyMsoDcCalibrationOffsets(MsoCalibrationProfile& profile, const std::string& serial,
                                             int channelCount);

    // Throws std::runtime_error "No MSO DC calibration offsets were provided"
    // for an empty list, the validation failures of the list and of the
    // merged record, the path failures and the file system's errors
    // (std::filesystem::filesystem_error "remove" when the removal fails).
    void StoreMsoDcCalibrationOffsets(const std::vector<MsoDcCalibrationOffset>& offsets, const std::string& serial,
                                      int channelCount);

    // Removes the file; a missing file is no error. Throws the path failures
    // and std::filesystem::filesystem_error "remove".
    void ClearMsoDcCalibrationOffsets(const std::string& serial);

    [[nodiscard]] MsoDcCalibrationState GetDcCalibrationState() const;

private:
    [[nodiscard]] std::optional<std::filesystem::path> CurrentRoot() const;

    // Set at construction, then only read.
    const std::shared_ptr<MsoDcCalibrationStorageConfig> mDcCalibrationStorageConfig;
    const std::optional<std::filesystem::path> mDcCalibrationStorageRoot;

    mutable std::mutex mDcCalibrationStateMutex;  // guards the two members below
    MsoDcCalibrationOffsetsFile mAppliedDcCalibrationOffsets;
    MsoDcCalibrationState mDcCalibrationState;
};

} // namespace Varnel
