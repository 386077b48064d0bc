/*
 * Converts a channel identity, a variant of three channel kinds, into ids, file names, display
 * names, a flat digital number and JSON, and builds one back from the number or the JSON.
 * Functions that take an identity first check that the variant holds a value, then visit it with
 * one lambda per kind. The JSON writer and reader are a pair: member names, categories and type
 * words have to change in both together. Bad JSON comes back as an error text, while an identity
 * without a value is an assertion.
 */
#include "automation_app/channel_identity.h"

#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <variant>

namespace Varnel::Automation {

namespace {

// Shared by the structural failures of ChannelIdentityFromJson, such as a missing member or an
// index out of range. Well-formed but unsupported values get messages that name them.
constexpr const char* kMalformed = "A channel in the capture is malformed.";

// Joins lambdas into one visitor by inheriting from each and exposing their call operators to
// overload resolution. The visits here have no catch-all lambda, so a kind added to the variant
// stops the build until each visit handles it.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Deduces the lambda types, which have no names a caller could write.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Lower-case word for ids and file names. The JSON form needs the capitalised DataSourceTypeName,
// so the two are not interchangeable.
const char* TypeWord(DataSourceType type)
{
    return type == DataSourceType::Digital ? "digital" : "analog";
}

// A variant can lose its value when a change to it throws midway, and std::visit would then throw
// std::bad_variant_access. Running this first reports the broken precondition instead.
void CheckHasValue(const ChannelIdentity& identity)
{
    VARNEL_ASSERT(!identity.valueless_by_exception(), "A channel identity must hold a value");
}

JsonValue Text(std::string_view text, JsonAllocator& allocator)
{
    // Passing the allocator makes RapidJSON copy the characters, so the value may outlive the
    // view. The length is passed because a view need not end in a null character.
    return JsonValue(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// The member as an unsigned 32-bit integer, if it is one.
std::optional<uint32_t> UnsignedMember(const JsonValue& object, const char* name)
{
    const auto member = object.FindMember(name);
    // The end check comes first because the end iterator must not be dereferenced. IsUint refuses
    // negative numbers, fractions and strings, so -1 and "3" both give nothing.
    if (member == object.MemberEnd() || !member->value.IsUint()) {
        return std::nullopt;
    }
    return member->value.GetUint();
}

} // namespace

// The prefix keeps the kinds apart: digital index 3 is digital-3 as a legacy channel but
// scope-digital-3 as a scope channel, and probe port 1, index 2 is probe-1-2.
std::string DataSourceIdString(const ChannelIdentity& identity)
{
    CheckHasValue(identity);
    return std::visit(Overloaded{
                          [](const LegacyChannel& c) { return fmt::format("{}-{}", TypeWord(c.mType), c.mIndex); },
                          [](const ScopeChannel& c) {
                              return fmt::format("scope-{}-{}", TypeWord(c.mType), c.mIndex);
                          },
                          [](const DigitalProbeChannel& c) {
                              return fmt::format("probe-{}-{}", c.mPortIndex, c.mIndex);
                          },
                      },
                      identity);
}

// Unlike the id, the name is the same for legacy and scope channels: digital index 3 of either
// gives digital_3.bin. A probe channel adds its port, as in digital_1_2.bin.
std::string RawExportFileName(const ChannelIdentity& identity)
{
    CheckHasValue(identity);
    return std::visit(Overloaded{
                          [](const LegacyChannel& c) { return fmt::format("{}_{}.bin", TypeWord(c.mType), c.mIndex); },
                          [](const ScopeChannel& c) { return fmt::format("{}_{}.bin", TypeWord(c.mType), c.mIndex); },
                          [](const DigitalProbeChannel& c) {
                              return fmt::format("digital_{}_{}.bin", c.mPortIndex, c.mIndex);
                          },
                      },
                      identity);
}

std::string ChannelDisplayName(const ChannelIdentity& identity)
{
    CheckHasValue(identity);
    return std::visit(Overloaded{
                          [](const LegacyChannel& c) { return fmt::format("Channel {}", c.mIndex); },
                          [](const ScopeChannel& c) {
                              // Shown one higher than stored, so index 0 reads "Channel 1". The
                              // sum is 64-bit because index 2147483647, which the JSON reader
                              // accepts, would overflow 32 bits.
                              return fmt::format("Channel {}", static_cast<int64_t>(c.mIndex) + 1);
                          },
                          [](const DigitalProbeChannel& c) {
                              return fmt::format("Channel {}.{}", c.mPortIndex, c.mIndex);
                          },
                      },
                      identity);
}

// A probe channel stores no type; being digital follows from its kind.
DataSourceType DataSourceChannelType(const ChannelIdentity& identity)
{
    CheckHasValue(identity);
    return std::visit(Overloaded{
                          [](const LegacyChannel& c) { return c.mType; },
                          [](const ScopeChannel& c) { return c.mType; },
                          [](const DigitalProbeChannel&) { return DataSourceType::Digital; },
                      },
                      identity);
}

// Counts four channels to a port: probe port 1, index 2 gives 4 * 1 + 2 = 6. Analog channels have
// no number. The lambdas spell out their return type because std::visit needs the same one from
// each.
std::optional<int32_t> DigitalChannelNumber(const ChannelIdentity& identity)
{
    CheckHasValue(identity);
    return std::visit(Overloaded{
                          [](const LegacyChannel& c) -> std::optional<int32_t> {
                              return c.mType == DataSourceType::Digital ? std::optional(c.mIndex) : std::nullopt;
                          },
                          [](const ScopeChannel& c) -> std::optional<int32_t> {
                              return c.mType == DataSourceType::Digital ? std::optional(c.mIndex) : std::nullopt;
                          },
                          [](const DigitalProbeChannel& c) -> std::optional<int32_t> {
                              return 4 * c.mPortIndex + c.mIndex;
                          },
                      },
                      identity);
}

// Reverses DigitalChannelNumber for indices 0 to 3: 6 becomes port 6 / 4 = 1, index 6 % 4 = 2. The
// number does not carry the legacy kind, so legacy digital channel 2 comes back as a scope
// channel.
ChannelIdentity ChannelIdentityFromDigitalChannelNumber(uint32_t number)
{
    if (number < 4) {
        return ScopeChannel{static_cast<int32_t>(number), DataSourceType::Digital};
    }
    return DigitalProbeChannel{static_cast<int32_t>(number / 4), static_cast<int32_t>(number % 4)};
}

std::string_view DataSourceTypeName(DataSourceType type)
{
    return type == DataSourceType::Digital ? "Digital" : "Analog";
}

// Matches exactly, including case, what DataSourceTypeName returns.
std::optional<DataSourceType> DataSourceTypeFromText(std::string_view text)
{
    if (text == "Digital") {
        return DataSourceType::Digital;
    }
    if (text == "Analog") {
        return DataSourceType::Analog;
    }
    return std::nullopt;
}

// Appends to object, which must already be a JSON object. AddMember does not replace a member of
// the same name, so writing twice into one object would leave duplicates.
void ChannelIdentityToJson(const ChannelIdentity& identity, JsonValue& object, JsonAllocator& allocator)
{
    CheckHasValue(identity);
    std::visit(Overloaded{
                   [&](const LegacyChannel& c) {
                       object.AddMember("category", "legacy", allocator);
                       object.AddMember("type", Text(DataSourceTypeName(c.mType), allocator), allocator);
                       object.AddMember("deviceChannel", static_cast<uint32_t>(c.mIndex), allocator);
                   },
                   [&](const ScopeChannel& c) {
                       object.AddMember("category", "mso", allocator);
                       object.AddMember("instrumentType", "Oscilloscope", allocator);
                       // Port 0 is what tells the reader that this is a scope channel; it does not
                       // look at instrumentType.
                       object.AddMember("instrumentPort", 0u, allocator);
                       object.AddMember("instrumentChannel", static_cast<uint32_t>(c.mIndex), allocator);
                       object.AddMember("type", Text(DataSourceTypeName(c.mType), allocator), allocator);
                   },
                   [&](const DigitalProbeChannel& c) {
                       object.AddMember("category", "mso", allocator);
                       object.AddMember("instrumentType", "LogicAnalyzer", allocator);
                       object.AddMember("instrumentPort", static_cast<uint32_t>(c.mPortIndex), allocator);
                       object.AddMember("instrumentChannel", static_cast<uint32_t>(c.mIndex), allocator);
                       object.AddMember("type", "Digital", allocator);
                   },
               },
               identity);
}

Result<ChannelIdentity, std::string> ChannelIdentityFromJson(const JsonValue& object)
{
    if (!object.IsObject()) {
        return std::string(kMalformed);
    }
    const auto typeMember = object.FindMember("type");
    if (typeMember == object.MemberEnd() || !typeMember->value.IsString()) {
        return std::string(kMalformed);
    }
    const std::string_view typeText(typeMember->value.GetString(), typeMember->value.GetStringLength());
    const std::optional<DataSourceType> type = DataSourceTypeFromText(typeText);
    if (!type) {
        return fmt::format("The capture contains a channel of an unsupported type \"{}\".",
                           Utilities::EchoedText(typeText));
    }

    // A category that is absent or not a string leaves this default, so the channel is read as a
    // legacy one.
    std::string_view category = "legacy";
    const auto categoryMember = object.FindMember("category");
    if (categoryMember != object.MemberEnd() && categoryMember->value.IsString()) {
        category = std::string_view(categoryMember->value.GetString(), categoryMember->value.GetStringLength());
    }

    // Indices are stored as 32-bit signed numbers; larger ones cannot name a
    // channel.
    constexpr uint32_t kLargestIndex = 0x7FFFFFFF;
    if (category == "legacy") {
        const std::optional<uint32_t> channel = UnsignedMember(object, "deviceChannel");
        // An unsigned member can be as large as 4294967295, so the range is checked before the
        // cast: 2147483648 is refused here.
        if (!channel || *channel > kLargestIndex) {
            return std::string(kMalformed);
        }
        return ChannelIdentity(LegacyChannel{*type, static_cast<int32_t>(*channel)});
    }
    if (category == "mso") {
        const std::optional<uint32_t> port = UnsignedMember(object, "instrumentPort");
        const std::optional<uint32_t> channel = UnsignedMember(object, "instrumentChannel");
        if (!port || !channel || *port > kLargestIndex || *channel > kLargestIndex) {
            return std::string(kMalformed);
        }
        if (*port == 0) {
            // ScopeChannel takes its index first and its type second, the reverse of
            // LegacyChannel.
            return ChannelIdentity(ScopeChannel{static_cast<int32_t>(*channel), *type});
        }
        // DigitalProbeChannel has no field for a type, so an analog channel on a port other than 0
        // cannot be represented.
        if (*type == DataSourceType::Analog) {
            return fmt::format("The capture contains an analog probe channel on port {}, which is not supported.",
                               *port);
        }
        return ChannelIdentity(DigitalProbeChannel{static_cast<int32_t>(*port), static_cast<int32_t>(*channel)});
    }
    return fmt::format("The capture contains a channel of an unsupported category \"{}\".",
                       Utilities::EchoedText(category));
}

} // namespace Varnel::Automation
