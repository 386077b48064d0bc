#pragma once

// Atomic file replacement: the new content is written to a temporary file in
// the target's folder, flushed to the disk and renamed onto the target, so
// that a reader sees the old file or the complete new one, never part of one.
// Part of the base library's platform layer. Any thread; two replacements of
// one target in one process must take turns (the caller's lock).

#include "varnel_base/file_descriptor.h"
#include "varnel_base/result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace Varnel {

// The step of a replacement that failed. Up to Replace the target is as it
// was and the temporary file is gone; at SyncFolder the target is replaced.
enum class ReplaceFileStep {
    CreateTemporary,  // no temporary file could be made beside the target
    Write,            // the content could not be written (or the writer refused)
    OpenForSync,      // the written file could not be opened again to flush it
    Sync,             // the written file could not be flushed to the disk
    Replace,          // the rename onto the target failed
    SyncFolder,       // the target is replaced; its folder could not be flushed
};

struct ReplaceFileError {
    ReplaceFileStep mStep = ReplaceFileStep::CreateTemporary;
    std::error_code mError;            // the system's error; none when the writer refused
    std::string mWriterMessage;        // the writer's own text (Write)
    std::filesystem::path mTemporary;  // the temporary file (its name pattern when none was made)
};

struct ReplaceFileOptions {
    // Appended to the target's file name to name the temporary file. "XXXXXX"
    // in it is replaced so that the name is unique: a new file (mode 0600),
    // never an existing one. Without it the name is fixed, for readers that
    // know it: a file of that name is emptied and reused, else created with
    // mode 0666 less the umask.
    std::string mTemporarySuffix = ".tmp-XXXXXX";
};

// Writes the temporary file's content: through `file` (open for writing, the
// file empty) or by `path`, which it may even replace with a file of its own
// (a library that writes by path). Its refusal, with a text, ends the
// replacement at Write. An exception passes on after the temporary file is
// removed.
using ReplaceFileWriter =
    std::function<Result<void, std::string>(const std::filesystem::path& path, FileDescriptor& file)>;

// Creates the temporary file, lets `write` fill it, flushes it, renames it onto
// `target` and flushes the folder. A target without a file name fails at
// CreateTemporary (invalid argument). On a failure before the rename the
// temporary file is removed; one that was never made (a fixed name taken by a
// folder, say) is left as it is.
[[nodiscard]] Result<void, ReplaceFileError> ReplaceFileAtomically(const std::filesystem::path& target,
                                                                   const ReplaceFileWriter& write,
                                                                   const ReplaceFileOptions& options = {});
// The same with `content` as the new file's bytes.
[[nodiscard]] Result<void, ReplaceFileError> ReplaceFileAtomically(const std::filesystem::path& target,
                                                                   std::string_view content,
                                                                   const ReplaceFileOptions& options = {});

// Renames `from` onto `to`, replacing it atomically, then flushes the folder
// of `to`: fails at Replace (nothing changed) or SyncFolder (renamed).
[[nodiscard]] Result<void, ReplaceFileError> MoveFileOnto(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

} // namespace Varnel
