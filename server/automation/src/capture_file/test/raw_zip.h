#pragma once

// Writes zip archives with any entry names and contents, so tests can hand
// the extractor archives that the package writer would never make.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Varnel::Automation::Testing {

using RawEntries = std::vector<std::pair<std::string, std::string>>;

// Fails the calling test when the archive cannot be written.
void WriteRawZip(const std::filesystem::path& archive, const RawEntries& entries);
// Every entry's name and data, in index order, and their compression methods.
RawEntries ReadRawZip(const std::filesystem::path& archive, std::vector<int>* methods = nullptr);
std::string ReadFileText(const std::filesystem::path& path);

// The fields that both headers of an entry, its local header and its central
// directory record, declare.
enum class ZipHeaderField { Crc, UncompressedSize };
// The field as entry `name`'s central record in the archive bytes declares it.
uint32_t EntryHeaderField(const std::string& archive, std::string_view name, ZipHeaderField field);
// Sets the field in both headers of entry `name`; fails the calling test when
// the archive has no such entry.
void PatchEntryHeaders(std::string& archive, std::string_view name, ZipHeaderField field, uint32_t value);
void WriteFileText(const std::filesystem::path& path, const std::string& text);

} // namespace Varnel::Automation::Testing
