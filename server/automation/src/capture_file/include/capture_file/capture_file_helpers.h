#pragma once

// Small helpers shared by the capture package's reader and writer: the
// temporary folders packages are built and extracted in, the name of a
// channel's data file, the name tables of meta.json and the member lookups of
// its readers. No state of their own; any thread.

#include "automation_analyzer/analyzer_records.h"
#include "automation_app/capture_records.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Varnel::Automation {

// Owns one folder and removes it with everything in it on destruction
// (errors ignored). A moved-from holder, or one with an empty path, removes
// nothing; move assignment first removes the folder the target held.
class TemporaryDirectory {
public:
    TemporaryDirectory() = default;
    explicit TemporaryDirectory(std::filesystem::path path);
    ~TemporaryDirectory();
    TemporaryDirectory(TemporaryDirectory&& other) noexcept;
    TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return mPath; }

private:
    void Remove() noexcept;

    std::filesystem::path mPath;
};

// A new owner-only folder "varnel_capture_<process id>_XXXXXX" under the
// system's temporary folder (mkdtemp: an existing folder is never reused);
// none when it cannot be made.
[[nodiscard]] std::optional<TemporaryDirectory> CreateTemporaryCaptureDirectory();
// Removes the folders of CreateTemporaryCaptureDirectory that belong to this
// user and whose process has ended (a process killed in a save or load leaves
// them behind); returns how many were removed. Folders of living processes
// and anything else stay.
size_t RemoveAbandonedCaptureDirectories();

// "digital-0.bin", "analog-2.bin", "instrument-0-analog-2.bin",
// "instrument-1-digital-5.bin".
[[nodiscard]] std::string ChannelDataFileName(const ChannelIdentity& identity);

// (digital, analog) channel counts of a Kavro model; none for other types.
[[nodiscard]] std::optional<std::pair<uint32_t, uint32_t>> ChannelCountsForDeviceType(DeviceType type);

// "Kavro", "Kavro16", "Kavro4", "Kavro8", "KavroPro8", "KavroPro16"; any other
// type is "Unknown", and any other name reads as Unknown.
[[nodiscard]] std::string_view SavedDeviceTypeName(DeviceType type);
[[nodiscard]] DeviceType ParseSavedDeviceType(std::string_view name);

// "Binary", "Decimal", "Hexadecimal", "Ascii"; any other value is written as
// "Hexadecimal", and any other name has no value.
[[nodiscard]] std::string_view DisplayRadixName(DisplayRadix radix);
[[nodiscard]] std::optional<DisplayRadix> ParseDisplayRadix(std::string_view name);

// Member lookups of the meta.json readers: the first member of the name, only
// inside objects; none (or the default) when absent or of another JSON type.
[[nodiscard]] const JsonValue* FindJsonMember(const JsonValue* value, std::string_view name);
[[nodiscard]] const JsonValue* FindJsonPath(const JsonValue* value, std::initializer_list<std::string_view> names);
[[nodiscard]] std::string GetStringMember(const JsonValue* value, std::string_view name, std::string fallback);
// True only for a JSON true when the default is false.
[[nodiscard]] bool GetBoolMember(const JsonValue* value, std::string_view name, bool fallback);
[[nodiscard]] double GetDoubleMember(const JsonValue* value, std::string_view name, double fallback);
[[nodiscard]] uint64_t GetUintMember(const JsonValue* value, std::string_view name, uint64_t fallback);

// A new JSON object holding the channel object of the identity.
[[nodiscard]] JsonValue ChannelJsonObject(const ChannelIdentity& identity, JsonAllocator& allocator);

} // namespace Varnel::Automation
