#pragma once

// Writes zip archives with any entry names and contents, so tests can hand
// the extractor archives that the package writer would never make.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace Varnel::Automation::Testing {

using RawEntries = std::vector<std::pair<std::string, std::string>>;

// Fails the calling test when the archive cannot be written.
void WriteRawZip(const std::filesystem::path& archive, const RawEntries& entries);
// Every entry's name and data, in index order, and their compression methods.
RawEntries ReadRawZip(const std::filesystem::path& archive, std::vector<int>* methods = nullptr);
std::string ReadFileText(const std::filesystem::path& path);
void WriteFileText(const std::filesystem::path& path, const std::string& text);

} // namespace Varnel::Automation::Testing
