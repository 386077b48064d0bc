/*
 * Packs files into a zip archive and unpacks one into a folder through libzip, reporting each
 * failure as a sentence in a Result. Both directions pass entry names through
 * ResolveArchiveEntryPath, so a name that extraction would refuse is refused when writing too.
 * Extraction checks the entry count, then the summed sizes, and only then resolves names and
 * copies data; the declared sizes are remembered and enforced again while the bytes are copied.
 * The libzip handle is released by hand when writing and by a small destructor when reading.
 */
#include "capture_file/zip_archive.h"

#include "varnel_base/file_descriptor.h"
#include "varnel_base/utilities.h"

#include <fmt/format.h>
#include <zip.h>

#include <system_error>
#include <utility>
#include <vector>

namespace Varnel::Automation {

namespace {

// One buffer of this size serves a whole entry, so memory use does not grow with the entry.
constexpr size_t kReadBufferBytes = 65536;

// zip_open reports failure as a bare code, with no archive handle to ask, so a temporary
// zip_error_t turns the code into text.
std::string ZipErrorCodeText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // Copied before zip_error_fini, because the string belongs to the error object.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Backslash counts as well, so "..\x" is split and refused just like "../x".
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A trailing '/' is how zip archives mark a folder; an empty name is not one.
bool IsDirectoryEntry(std::string_view name) { return !name.empty() && name.back() == '/'; }

// Writes entry `index` to `target`; its data must be exactly `declaredSize`
// bytes long (libzip checks the CRC at its end). A link at `target` is not
// followed.
Result<void, std::string> ExtractArchiveEntry(zip_t* archive, zip_uint64_t index, const std::filesystem::path& target,
                                              std::string_view name, uint64_t declaredSize)
{
    const std::string shownName = Utilities::EchoedText(name);
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (entry == nullptr) {
        return fmt::format("\"{}\" could not be read from the archive: {}", shownName, zip_strerror(archive));
    }
    // Closes the entry on each return below; the archive handle stays open for the caller.
    struct EntryCloser {
        zip_file_t* mEntry;
        ~EntryCloser() { zip_fclose(mEntry); }
    } closer{entry};

    auto opened = OpenFile(target, FileOpenMode::WriteTruncate);
    // Built up front because a failed open, write and close all report it.
    const std::string cannotWrite = fmt::format("Could not write \"{}\".", Utilities::EchoedText(target.string()));
    if (!opened.HasValue()) {
        return cannotWrite;
    }
    FileDescriptor file = std::move(opened).Value();
    std::vector<char> buffer(kReadBufferBytes);
    uint64_t total = 0;
    // Reads on until zip_fread returns 0 instead of stopping at `declaredSize`, since only then is
    // the end reached and surplus data noticed.
    while (true) {
        const zip_int64_t read = zip_fread(entry, buffer.data(), buffer.size());
        if (read < 0) {
            return fmt::format("\"{}\" could not be read from the archive: {}", shownName, zip_file_strerror(entry));
        }
        if (read == 0) {
            break;
        }
        total += static_cast<uint64_t>(read);
        // Checked before the write, so the disk never receives more than the size
        // ExtractZipArchive counted against its limits. With 100000 bytes declared and reads of
        // 65536 and 40000, the second read makes 105536 and is refused unwritten.
        if (total > declaredSize) {
            return fmt::format("\"{}\" could not be read from the archive: it holds more data than it declares.",
                               shownName);
        }
        if (!WriteAll(file.Get(), buffer.data(), static_cast<size_t>(read))) {
            return cannotWrite;
        }
    }
    // A short entry would hand a collection less than its headers promise.
    if (total < declaredSize) {
        return fmt::format("\"{}\" could not be read from the archive: it holds less data than it declares.",
                           shownName);
    }
    // Closed by hand because a delayed write error may surface only here; a true result means
    // failure.
    if (file.Close()) {
        return cannotWrite;
    }
    return {};
}

} // namespace

// Maps an entry name to a path under `base`, working on the text alone without touching the disk.
// Both separators and drive letters are recognised whatever the platform's own path rules are. An
// empty name, or one made only of ".", gives `base` itself.
Result<std::filesystem::path, std::string> ResolveArchiveEntryPath(const std::filesystem::path& base,
                                                                   std::string_view entryName)
{
    const std::string absolute =
        fmt::format("The archive contains an entry with an absolute path (\"{}\").", Utilities::EchoedText(entryName));
    // A leading separator: a root ("/x", "\x"), a server or device prefix
    // ("//server/share", "//?/", "//./").
    if (!entryName.empty() && IsSeparator(entryName.front())) {
        return absolute;
    }
    // A drive letter, with a separator ("C:/x") or without ("C:x").
    if (entryName.size() >= 2 && entryName[1] == ':' &&
        ((entryName[0] >= 'A' && entryName[0] <= 'Z') || (entryName[0] >= 'a' && entryName[0] <= 'z'))) {
        return absolute;
    }

    std::vector<std::string_view> elements;
    size_t start = 0;
    // Runs one step past the last character so that the final element is pushed too: "a//b" gives
    // "a", "" and "b", and "dir/" gives "dir" and "".
    for (size_t i = 0; i <= entryName.size(); ++i) {
        if (i == entryName.size() || IsSeparator(entryName[i])) {
            elements.push_back(entryName.substr(start, i - start));
            start = i + 1;
        }
    }
    std::filesystem::path resolved = base;
    for (std::string_view element : elements) {
        // Refused even in "a/../b", which would stay inside, so no depth has to be counted. Whole
        // elements are compared, so a name such as "..a" passes.
        if (element == "..") {
            return fmt::format("The archive contains an entry that points outside it (\"{}\").",
                               Utilities::EchoedText(entryName));
        }
    }
    for (std::string_view element : elements) {
        // Skipped so that "a//./b" and "a/b" give the same path.
        if (element.empty() || element == ".") {
            continue;
        }
        resolved /= std::string(element);
    }
    return resolved;
}

// Writes `entries` to a new archive in place of one already there. The loop only queues names and
// sources; libzip reads the data and writes the archive in zip_close, so discarding the handle
// before that commits nothing.
Result<void, std::string> CreateZipArchive(const std::filesystem::path& archivePath,
                                           std::span<const ZipEntrySource> entries)
{
    // libzip leaves no file behind for an archive without entries, so an empty list is an error.
    if (entries.empty()) {
        return std::string("An archive must contain at least one file.");
    }
    int errorCode = 0;
    zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &errorCode);
    if (archive == nullptr) {
        return fmt::format("{}: {}", "The archive could not be created", ZipErrorCodeText(errorCode));
    }
    const std::filesystem::path base = archivePath.parent_path();
    for (const ZipEntrySource& entry : entries) {
        // Called for its checks alone; the resolved path is not used.
        auto checked = ResolveArchiveEntryPath(base, entry.mName);
        if (!checked.HasValue()) {
            zip_discard(archive);
            return checked.Error();
        }
        // Offset 0 and length -1 take the whole file.
        zip_source_t* source = zip_source_file(archive, entry.mSource.c_str(), 0, -1);
        if (source == nullptr) {
            // Built before zip_discard, which frees the handle that owns the error text.
            std::string message =
                fmt::format("\"{}\" could not be read: {}", entry.mSource.string(), zip_strerror(archive));
            zip_discard(archive);
            return message;
        }
        // A repeated name replaces the earlier entry instead of failing.
        const zip_int64_t index =
            zip_file_add(archive, entry.mName.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // zip_file_add takes the source over only on success, so here it still has to be
            // freed.
            zip_source_free(source);
            std::string message =
                fmt::format("\"{}\" could not be added to the archive: {}", entry.mName, zip_strerror(archive));
            zip_discard(archive);
            return message;
        }
        // Level 1 is the fastest deflate setting.
        if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1) != 0) {
            std::string message =
                fmt::format("\"{}\" could not be compressed: {}", entry.mName, zip_strerror(archive));
            zip_discard(archive);
            return message;
        }
    }
    if (zip_close(archive) != 0) {
        std::string message = fmt::format("The archive could not be written: {}", zip_strerror(archive));
        // A failed zip_close leaves the handle open, so it must still be discarded.
        zip_discard(archive);
        return message;
    }
    return {};
}

// Sizes are judged for the whole archive before the first file is written, but names are resolved
// one by one, so an error can follow files already extracted, which stay in `destination`.
Result<void, std::string> ExtractZipArchive(const std::filesystem::path& archivePath,
                                            const std::filesystem::path& destination, const ZipExtractionLimits& limits)
{
    int errorCode = 0;
    zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &errorCode);
    if (archive == nullptr) {
        return fmt::format("{}: {}", "The archive could not be opened", ZipErrorCodeText(errorCode));
    }
    // The archive is only read, so discarding it loses nothing.
    struct ArchiveDiscarder {
        zip_t* mArchive;
        ~ArchiveDiscarder() { zip_discard(mArchive); }
    } discarder{archive};

    std::error_code error;
    // Comes first because the free-space query below needs an existing path.
    std::filesystem::create_directories(destination, error);
    if (error) {
        return fmt::format("Could not create \"{}\": {}", destination.string(), error.message());
    }

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) {
        return fmt::format("The archive has an unreadable entry: {}", zip_strerror(archive));
    }
    if (static_cast<uint64_t>(count) > limits.mMaxEntries) {
        return fmt::format("The archive holds {} entries, more than the {} allowed.", count, limits.mMaxEntries);
    }

    // Every entry's declared size, checked against the bounds before anything
    // is written.
    std::vector<uint64_t> sizes(static_cast<size_t>(count), 0);
    uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // An entry that does not record its size cannot be held to the limits, so it counts as
        // unreadable.
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
            (stat.valid & ZIP_STAT_SIZE) == 0) {
            return fmt::format("The archive has an unreadable entry: {}", zip_strerror(archive));
        }
        sizes[static_cast<size_t>(i)] = stat.size;
        // Saturates instead of wrapping: two sizes of 2^63 would add up to 0 and slip under the
        // limit.
        if (stat.size > UINT64_MAX - total) {
            total = UINT64_MAX;
        } else {
            total += stat.size;
        }
    }
    uint64_t room = limits.mMaxTotalBytes;
    const std::filesystem::space_info space = std::filesystem::space(destination, error);
    // The smaller of the limit and the free space counts; if the query fails, the limit alone
    // applies.
    if (!error && space.available < room) {
        room = space.available;
    }
    if (total > room) {
        return fmt::format("The archive's contents ({} bytes) do not fit in the {} bytes free to extract them.",
                           total, room);
    }

    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* rawName = zip_get_name(archive, index, 0);
        if (rawName == nullptr) {
            return fmt::format("The archive has an unreadable entry: {}", zip_strerror(archive));
        }
        const std::string_view name(rawName);
        auto resolved = ResolveArchiveEntryPath(destination, name);
        if (!resolved.HasValue()) {
            return resolved.Error();
        }
        if (IsDirectoryEntry(name)) {
            std::filesystem::create_directories(resolved.Value(), error);
            continue;
        }
        // An archive need not list a folder ahead of its files, so the parents are made here.
        std::filesystem::create_directories(resolved.Value().parent_path(), error);
        auto written = ExtractArchiveEntry(archive, index, resolved.Value(), name, sizes[static_cast<size_t>(i)]);
        if (!written.HasValue()) {
            return written.Error();
        }
    }
    return {};
}

} // namespace Varnel::Automation
