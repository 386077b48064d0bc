/*
 * Groundwork shared by saving and loading captures: scratch folders that delete themselves, the
 * text names device types and display radixes have in a file, the file name of each channel's
 * data, and JSON lookups. The typed JSON getters go through FindJsonMember, which takes null and
 * answers null, so lookups can be chained from an absent section and still end in the caller's
 * fallback. Scratch folder names carry the id of the creating process, and that is how a later
 * sweep tells leftovers from folders still in use.
 */
#include "capture_file/capture_file_helpers.h"

#include "automation_app/channel_identity.h"
#include "varnel_base/utilities.h"

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace Varnel::Automation {

namespace {

// Joins several lambdas into one callable, so that std::visit picks the branch by the
// alternative's type. An alternative that no branch accepts fails to compile.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Creation and cleanup both depend on this prefix: folders made under a different one are skipped
// by the sweep.
constexpr const char* kCaptureDirectoryPrefix = "varnel_capture_";

const char* TypeWord(DataSourceType type) { return type == DataSourceType::Digital ? "digital" : "analog"; }

struct DeviceTypeName {
    DeviceType mType;
    std::string_view mName;
};
// Searched by type when saving and by exact name when loading, so one entry serves both
// directions.
constexpr DeviceTypeName kSavedDeviceTypeNames[] = {
    {DeviceType::Kavro, "Kavro"},         {DeviceType::Kavro16, "Kavro16"},     {DeviceType::Kavro4, "Kavro4"},
    {DeviceType::Kavro8, "Kavro8"},       {DeviceType::KavroPro8, "KavroPro8"}, {DeviceType::KavroPro16, "KavroPro16"},
};

struct RadixName {
    DisplayRadix mRadix;
    std::string_view mName;
};
constexpr RadixName kRadixNames[] = {
    {DisplayRadix::Binary, "Binary"},
    {DisplayRadix::Decimal, "Decimal"},
    {DisplayRadix::Hexadecimal, "Hexadecimal"},
    {DisplayRadix::Ascii, "Ascii"},
};

} // namespace

TemporaryDirectory::TemporaryDirectory(std::filesystem::path path) : mPath(std::move(path)) {}

TemporaryDirectory::~TemporaryDirectory() { Remove(); }

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept : mPath(std::move(other.mPath))
{
    // A moved-from path has an unspecified value. Without the clear, both objects could delete the
    // same folder.
    other.mPath.clear();
}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept
{
    // On self-assignment, Remove would delete the very folder that is to be kept.
    if (this != &other) {
        // The folder held so far goes first, since nothing would own it once its path is
        // overwritten.
        Remove();
        mPath = std::move(other.mPath);
        other.mPath.clear();
    }
    return *this;
}

void TemporaryDirectory::Remove() noexcept
{
    if (mPath.empty()) {
        return;
    }
    // The error_code overload reports a failed removal instead of throwing, which this noexcept
    // method and the destructor need. The path is cleared either way, so there is no second
    // attempt.
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
    mPath.clear();
}

// Gives nullopt when there is no temporary path or the folder cannot be made. The process id goes
// right after the prefix, where RemoveAbandonedCaptureDirectories parses it.
std::optional<TemporaryDirectory> CreateTemporaryCaptureDirectory()
{
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        return std::nullopt;
    }
    auto created = Utilities::CreateUniqueDirectory(
        (base / fmt::format("{}{}_XXXXXX", kCaptureDirectoryPrefix, Utilities::GetCurrentProcessId())).string());
    if (!created.HasValue()) {
        return std::nullopt;
    }
    return TemporaryDirectory(created.Value());
}

// Deletes scratch folders whose process is gone and returns how many were removed completely. An
// entry whose name, ownership or process does not clearly qualify is left in place.
size_t RemoveAbandonedCaptureDirectories()
{
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        return 0;
    }
    size_t removed = 0;
    for (std::filesystem::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kCaptureDirectoryPrefix, 0) != 0) {
            continue;
        }
        // "<pid>_XXXXXX" after the prefix.
        const std::string_view rest = std::string_view(name).substr(std::string_view(kCaptureDirectoryPrefix).size());
        int32_t owner = 0;
        const auto [numberEnd, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
        // For "4711_ab12cd" the parse yields 4711 and stops at the underscore. No digits, zero, a
        // negative number or another character after the number disqualify the name. The end test
        // must precede the dereference of numberEnd.
        if (parsed != std::errc() || owner <= 0 || numberEnd == rest.data() + rest.size() ||
            *numberEnd != '_') {
            continue;
        }
        if (!Utilities::IsOwnDirectory(it->path())) {
            continue;
        }
        // A running owner may still be using its folder. This process's own id is compared first,
        // so its folders are kept without a process lookup.
        if (static_cast<uint32_t>(owner) == Utilities::GetCurrentProcessId() || Utilities::IsProcessRunning(owner)) {
            continue;
        }
        std::error_code ignored;
        // remove_all reports failure as the largest uintmax_t, so a folder that was only partly
        // deleted is not counted.
        if (std::filesystem::remove_all(it->path(), ignored) != static_cast<std::uintmax_t>(-1) && !ignored) {
            ++removed;
        }
    }
    return removed;
}

std::string ChannelDataFileName(const ChannelIdentity& identity)
{
    return std::visit(Overloaded{
                          [](const LegacyChannel& c) {
                              return fmt::format("{}-{}.bin", TypeWord(c.mType), static_cast<uint32_t>(c.mIndex));
                          },
                          [](const ScopeChannel& c) {
                              return fmt::format("instrument-0-{}-{}.bin", TypeWord(c.mType),
                                                 static_cast<uint32_t>(c.mIndex));
                          },
                          [](const DigitalProbeChannel& c) {
                              return fmt::format("instrument-{}-digital-{}.bin", static_cast<uint32_t>(c.mPortIndex),
                                                 static_cast<uint32_t>(c.mIndex));
                          },
                      },
                      identity);
}

// The digital count comes first, the analog count second: Kavro4 is {4, 1}. With nullopt,
// RestoreKavroChannels derives the counts from the channels present.
std::optional<std::pair<uint32_t, uint32_t>> ChannelCountsForDeviceType(DeviceType type)
{
    switch (type) {
    case DeviceType::Kavro:
        return std::pair<uint32_t, uint32_t>{8, 0};
    case DeviceType::Kavro16:
        return std::pair<uint32_t, uint32_t>{16, 0};
    case DeviceType::Kavro4:
        return std::pair<uint32_t, uint32_t>{4, 1};
    case DeviceType::Kavro8:
    case DeviceType::KavroPro8:
        return std::pair<uint32_t, uint32_t>{8, 8};
    case DeviceType::KavroPro16:
        return std::pair<uint32_t, uint32_t>{16, 16};
    default:
        return std::nullopt;
    }
}

std::string_view SavedDeviceTypeName(DeviceType type)
{
    for (const DeviceTypeName& entry : kSavedDeviceTypeNames) {
        if (entry.mType == type) {
            return entry.mName;
        }
    }
    return "Unknown";
}

// The match is exact, including case. An unlisted name is no error here; it becomes Unknown, as
// does the "Unknown" that SavedDeviceTypeName writes.
DeviceType ParseSavedDeviceType(std::string_view name)
{
    for (const DeviceTypeName& entry : kSavedDeviceTypeNames) {
        if (entry.mName == name) {
            return entry.mType;
        }
    }
    return DeviceType::Unknown;
}

std::string_view DisplayRadixName(DisplayRadix radix)
{
    for (const RadixName& entry : kRadixNames) {
        if (entry.mRadix == radix) {
            return entry.mName;
        }
    }
    return "Hexadecimal";
}

// Unlike DisplayRadixName, which falls back to hexadecimal, this leaves the choice for an unlisted
// name to the caller.
std::optional<DisplayRadix> ParseDisplayRadix(std::string_view name)
{
    for (const RadixName& entry : kRadixNames) {
        if (entry.mName == name) {
            return entry.mRadix;
        }
    }
    return std::nullopt;
}

// Null, a value that is not an object and an absent name all give null. The first of several equal
// names wins. The result points into the document and lives no longer than it.
const JsonValue* FindJsonMember(const JsonValue* value, std::string_view name)
{
    if (value == nullptr || !value->IsObject()) {
        return nullptr;
    }
    for (auto member = value->MemberBegin(); member != value->MemberEnd(); ++member) {
        if (std::string_view(member->name.GetString(), member->name.GetStringLength()) == name) {
            return &member->value;
        }
    }
    return nullptr;
}

// The first step that is not found ends the walk with null. An empty list returns the starting
// value itself.
const JsonValue* FindJsonPath(const JsonValue* value, std::initializer_list<std::string_view> names)
{
    for (std::string_view name : names) {
        value = FindJsonMember(value, name);
        if (value == nullptr) {
            return nullptr;
        }
    }
    return value;
}

std::string GetStringMember(const JsonValue* value, std::string_view name, std::string fallback)
{
    const JsonValue* member = FindJsonMember(value, name);
    if (member == nullptr || !member->IsString()) {
        return fallback;
    }
    return std::string(member->GetString(), member->GetStringLength());
}

bool GetBoolMember(const JsonValue* value, std::string_view name, bool fallback)
{
    const JsonValue* member = FindJsonMember(value, name);
    if (member == nullptr || !member->IsBool()) {
        return fallback;
    }
    return member->GetBool();
}

double GetDoubleMember(const JsonValue* value, std::string_view name, double fallback)
{
    const JsonValue* member = FindJsonMember(value, name);
    if (member == nullptr || !member->IsNumber()) {
        return fallback;
    }
    return member->GetDouble();
}

// Negative numbers and numbers written with a fraction, even 3.0, are not unsigned integers to
// rapidjson and give the fallback.
uint64_t GetUintMember(const JsonValue* value, std::string_view name, uint64_t fallback)
{
    const JsonValue* member = FindJsonMember(value, name);
    if (member == nullptr || !member->IsUint64()) {
        return fallback;
    }
    return member->GetUint64();
}

JsonValue ChannelJsonObject(const ChannelIdentity& identity, JsonAllocator& allocator)
{
    JsonValue object(rapidjson::kObjectType);
    ChannelIdentityToJson(identity, object, allocator);
    return object;
}

} // namespace Varnel::Automation
