#pragma once

// Saving and loading a store's channel file on a store's background thread,
// with progress in whole percents. Shared by the digital and analog stores.

#include <cstdint>
#include <exception>
#include <string>
#include <filesystem>
#include <functional>
#include <iosfwd>

namespace Varnel::Graph {

// Calls `publish` with the whole percent of `done` out of the total each time
// that percent changes (starting from 0, so 0 itself is never published).
class PercentReporter {
public:
    PercentReporter(int64_t total, std::function<void(double percent)> publish);
    void Update(int64_t done);

private:
    int64_t mTotal;
    int64_t mLast = 0;
    std::function<void(double)> mPublish;
};

// The text of a failure for a status: the message of the program's own
// exceptions (without their stack trace), else what().
[[nodiscard]] std::string ErrorText(const std::exception& error);

enum class StoreFileOutcome {
    Done,
    NotFound,  // the file (or, for a save, a file in its folder) cannot be opened
    Empty,     // a load of a file of 0 bytes
};

// Writes the file with `write` (header and body) once into a byte counter,
// then through a progress buffer into a temporary file in the target's
// folder, which is synced and renamed over the target: a failed save leaves
// an earlier file intact. `progress` gets (bytes written, total). Throws what
// `write` throws, or std::runtime_error when the data cannot be flushed,
// synced or renamed; the temporary file is removed then.
StoreFileOutcome SaveStoreFile(const std::filesystem::path& path,
                               const std::function<void(std::ostream&)>& write,
                               const std::function<void(int64_t written, int64_t total)>& progress);

// Opens the file and reads it with `read` through a progress buffer; `progress`
// gets (bytes read, file size). Throws what `read` throws.
StoreFileOutcome LoadStoreFile(const std::filesystem::path& path,
                               const std::function<void(std::istream&)>& read,
                               const std::function<void(int64_t read, int64_t total)>& progress);

} // namespace Varnel::Graph
