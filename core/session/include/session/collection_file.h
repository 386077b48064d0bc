#pragma once

// Writing one data collection to a file of its own and reading it back. A
// file is the archive's 16-byte header (magic, version, file type) followed by
// the collection's body. The body is written or read by the function given;
// these routines own the file, the sizing pass, progress and error handling.
//
// Both run on the caller's thread, take no lock of their own and catch every
// exception: failures come back as a CollectionFileError. Logging goes to the
// "store" category.

#include "varnel_base/binary_archive.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace Varnel {

struct CollectionFileError {
    std::string mMessage;

    [[nodiscard]] bool operator==(const CollectionFileError&) const = default;
};

// Receives fractions in [0, 1] on the calling thread; the last report of a
// successful run is exactly 1.0. Reports come at most once per whole percent.
using CollectionFileProgress = std::function<void(double fraction)>;

using CollectionBodyWriter = std::function<void(VarnelBinaryOutputArchive& archive)>;
using CollectionBodyReader = std::function<void(VarnelBinaryInputArchive& archive)>;

// The text of an exception without the stack trace that our own exceptions
// carry in what().
[[nodiscard]] std::string ExceptionMessage(const std::exception& error);

// Writes the body twice: into a byte counter to learn the exact size S, then
// into the file (created or truncated), reporting progress against S.
// Errors: "Unable to open file" (nothing written), "Exception: <text>" for a
// standard exception, "Unhandled exception" for anything else; a failure
// after opening may leave a partly written file.
[[nodiscard]] std::optional<CollectionFileError> WriteCollectionFile(
    const std::filesystem::path& path, BinaryFileType fileType, const CollectionBodyWriter& body,
    const CollectionFileProgress& progress);

// The size S that WriteCollectionFile would write, header included.
[[nodiscard]] uint64_t MeasureCollectionFile(BinaryFileType fileType,
                                             const CollectionBodyWriter& body);

// Checks the header and reads the body, reporting progress against the file's
// length. Errors: "File not found", "File is empty", "Exception: <text>"
// (a bad header: "Invalid header", "Unknown file version", "Unexpected file
// type"; a short read; a body the reader refuses), "Unhandled exception".
// A failed read may leave the target partly filled; the caller drops it.
[[nodiscard]] std::optional<CollectionFileError> ReadCollectionFile(
    const std::filesystem::path& path, BinaryFileType fileType, const CollectionBodyReader& body,
    const CollectionFileProgress& progress);

} // namespace Varnel
