/*
 * Turns a capture's saved protocol and high-level analyzers into sections of a package's metadata
 * JSON, and reads single entries of those sections back into records. The writers walk the record
 * lists and build JSON arrays with the caller's allocator, each setting going through one visitor
 * that tags it with its type name. The readers take one array entry at a time, check the members
 * they cannot do without, and return an error sentence at the first bad one. Optional members that
 * are absent or of the wrong type leave the record's default in place. The type names and member
 * names are shared by both directions, so a change to one side has to be made on the other.
 */
#include "metadata_sections.h"

#include "varnel_base/utilities.h"

#include <fmt/format.h>
#include <rapidjson/document.h>

namespace Varnel::Automation::CaptureMetadata {

namespace {

// Merges several lambdas into one callable: the using declaration brings every base's call
// operator into a single overload set, so std::visit picks the lambda by the type of the
// alternative held.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets the braces deduce the lambda types, which have no names that could be written out as
// template arguments.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The view points into the JSON value, so it is valid only while that value lives unchanged;
// callers copy it into a std::string to keep it. The value must already be known to be a string.
// Taking the stored length keeps text with embedded zero characters whole.
std::string_view StringOf(const JsonValue& value) { return {value.GetString(), value.GetStringLength()}; }

// Returns string literals only, because the caller stores the pointer in the JSON without copying
// the characters.
const char* TextSettingTypeName(TextSettingType type)
{
    // A type other than the two path kinds is written as "NormalText".
    switch (type) {
    case TextSettingType::FilePath:
        return "FilePath";
    case TextSettingType::FolderPath:
        return "FolderPath";
    default:
        return "NormalText";
    }
}

// Builds one element of an analyzer's "settings" array: title and optional tooltip outside, the
// typed part in a nested "setting" object. channelLookup maps a data id to the channel number to
// be written.
JsonValue WriteAnalyzerSetting(const PersistedAnalyzerSetting& setting,
                               const std::unordered_map<std::string, int32_t>& channelLookup, JsonAllocator& allocator)
{
    JsonValue object(rapidjson::kObjectType);
    object.AddMember("title", Text(setting.mTitle, allocator), allocator);
    if (setting.mTooltip) {
        object.AddMember("tooltip", Text(*setting.mTooltip, allocator), allocator);
    }
    JsonValue kind(rapidjson::kObjectType);
    // Each alternative of the variant has its own lambda, and one without a matching lambda does
    // not compile. A new kind also needs a branch in ReadPersistedAnalyzer, which refuses type
    // names it does not know.
    std::visit(Overloaded{
                   [&](const PersistedBoolSetting& s) {
                       kind.AddMember("type", "Bool", allocator);
                       kind.AddMember("checkboxText", Text(s.mCheckboxText, allocator), allocator);
                       kind.AddMember("value", s.mValue, allocator);
                   },
                   [&](const PersistedChannelSetting& s) {
                       kind.AddMember("type", "Channel", allocator);
                       kind.AddMember("channelRequired", s.mChannelRequired, allocator);
                       // end() stands both for a setting without a data id and for an id the
                       // lookup does not hold, so the two cases share the fallback below.
                       const auto found = s.mDataId ? channelLookup.find(*s.mDataId) : channelLookup.end();
                       if (found != channelLookup.end()) {
                           // Going through uint32_t first keeps a negative number from being
                           // sign-extended to 64 bits: -1 is written as 4294967295, which still
                           // fits the reader's IsInt64 check, while 18446744073709551615 would
                           // not.
                           kind.AddMember("value", static_cast<uint64_t>(static_cast<uint32_t>(found->second)),
                                          allocator);
                       } else if (s.mChannelNumber) {
                           // With neither a known data id nor a channel number, "value" is left
                           // out, and the reader takes its absence as a channel setting without a
                           // channel.
                           kind.AddMember("value", *s.mChannelNumber, allocator);
                       }
                   },
                   [&](const PersistedIntegerSetting& s) {
                       kind.AddMember("type", "Integer", allocator);
                       kind.AddMember("minimumValue", s.mMinimum, allocator);
                       kind.AddMember("maximumValue", s.mMaximum, allocator);
                       kind.AddMember("value", s.mValue, allocator);
                   },
                   [&](const PersistedNumberListSetting& s) {
                       kind.AddMember("type", "NumberList", allocator);
                       JsonValue options(rapidjson::kArrayType);
                       for (const PersistedNumberListOption& option : s.mOptions) {
                           JsonValue entry(rapidjson::kObjectType);
                           entry.AddMember("dropdownText", Text(option.mText, allocator), allocator);
                           if (option.mTooltip) {
                               entry.AddMember("dropdownTooltip", Text(*option.mTooltip, allocator), allocator);
                           }
                           entry.AddMember("value", option.mValue, allocator);
                           // RapidJSON moves values on PushBack and AddMember, so entry is null
                           // afterwards; its members have to be added before this call.
                           options.PushBack(entry, allocator);
                       }
                       kind.AddMember("options", options, allocator);
                       kind.AddMember("value", s.mValue, allocator);
                   },
                   [&](const PersistedTextSetting& s) {
                       kind.AddMember("type", "Text", allocator);
                       // StringRef keeps only the pointer, which holds here because the name is a
                       // literal that outlives the document.
                       kind.AddMember("textType", rapidjson::StringRef(TextSettingTypeName(s.mTextType)), allocator);
                       kind.AddMember("value", Text(s.mValue, allocator), allocator);
                   },
               },
               setting.mSetting);
    object.AddMember("setting", kind, allocator);
    return object;
}

// Sets `target` from a member that is true or false.
void ReadFlag(const JsonValue& entry, std::string_view name, bool& target)
{
    const JsonValue* member = FindJsonMember(&entry, name);
    // Anything but true or false leaves the target as it was, so the caller's default survives.
    if (member != nullptr && member->IsBool()) {
        target = member->GetBool();
    }
}

} // namespace

// Builds the array in list order. Type and name come from the configuration, but color, radix and
// the two flags come from the record's own fields, so a change made only to the configuration's
// copies is not written.
JsonValue WriteAnalyzersSection(const std::vector<PersistedAnalyzer>& analyzers,
                                const std::unordered_map<std::string, int32_t>& channelLookup, JsonAllocator& allocator)
{
    JsonValue array(rapidjson::kArrayType);
    for (const PersistedAnalyzer& analyzer : analyzers) {
        JsonValue object(rapidjson::kObjectType);
        object.AddMember("type", Text(analyzer.mConfiguration.mType, allocator), allocator);
        object.AddMember("name", Text(analyzer.mConfiguration.mName, allocator), allocator);
        object.AddMember("nodeId", analyzer.mNodeId, allocator);
        object.AddMember("color", Text(analyzer.mColor, allocator), allocator);
        object.AddMember("displayRadix", Text(DisplayRadixName(analyzer.mDisplayRadix), allocator), allocator);
        object.AddMember("showInDataTable", analyzer.mShowInDataTable, allocator);
        object.AddMember("streamToTerminal", analyzer.mStreamToTerminal, allocator);
        JsonValue settings(rapidjson::kArrayType);
        for (const PersistedAnalyzerSetting& setting : analyzer.mSettings) {
            settings.PushBack(WriteAnalyzerSetting(setting, channelLookup, allocator), allocator);
        }
        object.AddMember("settings", settings, allocator);
        array.PushBack(object, allocator);
    }
    return array;
}

// Unlike protocol analyzers, the settings here form one object keyed by setting name, with plain
// text or number values and no type tags.
JsonValue WriteHighLevelAnalyzersSection(const std::vector<PersistedHla>& hlas, JsonAllocator& allocator)
{
    JsonValue array(rapidjson::kArrayType);
    for (const PersistedHla& hla : hlas) {
        const HlaConfiguration& configuration = hla.mConfiguration;
        JsonValue object(rapidjson::kObjectType);
        object.AddMember("llaNodeId", hla.mLlaNodeId, allocator);
        object.AddMember("name", Text(configuration.mName, allocator), allocator);
        // The path names the extension's file rather than its folder: a directory "/ext/foo" is
        // written as "/ext/foo/extension.json". ReadPersistedHla takes the last element off again.
        object.AddMember("path", Text((configuration.mExtensionDirectory / "extension.json").string(), allocator),
                         allocator);
        object.AddMember("customName", Text(configuration.mCustomName, allocator), allocator);
        object.AddMember("color", Text(configuration.mColor, allocator), allocator);
        object.AddMember("displayRadix", Text(DisplayRadixName(configuration.mDisplayRadix), allocator), allocator);
        object.AddMember("showInDataTable", configuration.mShowInDataTable, allocator);
        object.AddMember("streamToTerminal", configuration.mStreamToTerminal, allocator);
        JsonValue settings(rapidjson::kObjectType);
        for (const auto& [name, value] : configuration.mSettings) {
            JsonValue key = Text(name, allocator);
            if (const auto* text = std::get_if<std::string>(&value)) {
                settings.AddMember(key, Text(*text, allocator), allocator);
            } else {
                // std::get throws std::bad_variant_access if the value holds neither text nor a
                // double.
                settings.AddMember(key, std::get<double>(value), allocator);
            }
        }
        object.AddMember("settings", settings, allocator);
        array.PushBack(object, allocator);
    }
    return array;
}

// Rebuilds the record from one array entry. Setting values go into the configuration's map keyed
// by title; tooltips, integer limits and list options are not read back.
Result<PersistedAnalyzer, std::string> ReadPersistedAnalyzer(const JsonValue& entry)
{
    const JsonValue* type = FindJsonMember(&entry, "type");
    const JsonValue* name = FindJsonMember(&entry, "name");
    const JsonValue* settings = FindJsonMember(&entry, "settings");
    const JsonValue* nodeId = FindJsonMember(&entry, "nodeId");
    // Each null check stands before its type check, so an absent member is never dereferenced.
    // IsUint64 turns away negative and fractional node ids.
    if (type == nullptr || !type->IsString() || name == nullptr || !name->IsString() || settings == nullptr ||
        !settings->IsArray() || nodeId == nullptr || !nodeId->IsUint64()) {
        return std::string("A saved analyzer is malformed.");
    }
    PersistedAnalyzer analyzer;
    AnalyzerConfiguration& configuration = analyzer.mConfiguration;
    configuration.mType = std::string(StringOf(*type));
    configuration.mName = std::string(StringOf(*name));
    analyzer.mNodeId = nodeId->GetUint64();
    // Color, radix and flags are stored twice, in the configuration and in the record itself; both
    // copies must be set together to agree.
    if (const JsonValue* color = FindJsonMember(&entry, "color"); color != nullptr && color->IsString()) {
        configuration.mColor = std::string(StringOf(*color));
        analyzer.mColor = configuration.mColor;
    }
    if (const JsonValue* radix = FindJsonMember(&entry, "displayRadix"); radix != nullptr && radix->IsString()) {
        // An unknown radix name is not an error; both defaults stay.
        if (const auto parsed = ParseDisplayRadix(StringOf(*radix))) {
            configuration.mDisplayRadix = *parsed;
            analyzer.mDisplayRadix = *parsed;
        }
    }
    // Reading into the configuration first and copying from there gives both places the same value
    // even when the member is absent.
    ReadFlag(entry, "showInDataTable", configuration.mShowInDataTable);
    analyzer.mShowInDataTable = configuration.mShowInDataTable;
    ReadFlag(entry, "streamToTerminal", configuration.mStreamToTerminal);
    analyzer.mStreamToTerminal = configuration.mStreamToTerminal;

    // emplace keeps the first value of a repeated title and drops later ones.
    std::map<std::string, AnalyzerSettingValue> values;
    for (const JsonValue& element : settings->GetArray()) {
        const JsonValue* title = FindJsonMember(&element, "title");
        const JsonValue* setting = FindJsonMember(&element, "setting");
        // setting may be null here. The check below tests only kind, relying on a lookup in a null
        // value finding nothing.
        const JsonValue* kind = FindJsonMember(setting, "type");
        if (title == nullptr || !title->IsString() || kind == nullptr || !kind->IsString()) {
            return std::string("A saved analyzer has a malformed setting.");
        }
        std::string key(StringOf(*title));
        const JsonValue* value = FindJsonMember(setting, "value");
        const std::string_view kindText = StringOf(*kind);
        if (kindText == "Bool") {
            const JsonValue* checkbox = FindJsonMember(setting, "checkboxText");
            // A checkbox may have no title of its own. With title "" and checkboxText "Show
            // frames" the value is stored under "Show frames"; a title that is present wins.
            if (key.empty() && checkbox != nullptr && checkbox->IsString()) {
                key = std::string(StringOf(*checkbox));
            }
            if (value == nullptr || !value->IsBool()) {
                return std::string("A saved analyzer has an invalid Bool setting.");
            }
            values.emplace(std::move(key), value->GetBool());
        } else if (kindText == "Text") {
            if (value == nullptr || !value->IsString()) {
                return std::string("A saved analyzer has an invalid Text setting.");
            }
            values.emplace(std::move(key), std::string(StringOf(*value)));
        } else if (kindText == "Channel") {
            // Must come before the moves below, which empty key. A channel number is stored as the
            // same integer type as an Integer setting, so this list is what tells the two apart
            // later.
            analyzer.mChannelSettingTitles.push_back(key);
            if (value == nullptr) {
                // No value means no channel is chosen, matching what WriteAnalyzerSetting leaves
                // out. A value that is present, even null, has to be an integer.
                values.emplace(std::move(key), AnalyzerChannelSetting{});
            } else if (!value->IsInt64()) {
                return std::string("A saved analyzer has an invalid integer or channel setting.");
            } else {
                values.emplace(std::move(key), value->GetInt64());
            }
        } else if (kindText == "Integer") {
            if (value == nullptr || !value->IsInt64()) {
                return std::string("A saved analyzer has an invalid integer or channel setting.");
            }
            values.emplace(std::move(key), value->GetInt64());
        } else if (kindText == "NumberList") {
            // Whole numbers are accepted too and become doubles: 3 is stored as 3.0.
            if (value == nullptr || !value->IsNumber()) {
                return std::string("A saved analyzer has an invalid NumberList setting.");
            }
            values.emplace(std::move(key), value->GetDouble());
        } else {
            return fmt::format("A saved analyzer has an unsupported setting type \"{}\".",
                               Utilities::EchoedText(kindText));
        }
    }
    configuration.mSettings = std::move(values);
    return analyzer;
}

// Rebuilds the record from one array entry. customName is required like name, though it may be
// empty; color, radix and flags are optional.
Result<PersistedHla, std::string> ReadPersistedHla(const JsonValue& entry)
{
    const JsonValue* llaNodeId = FindJsonMember(&entry, "llaNodeId");
    const JsonValue* settings = FindJsonMember(&entry, "settings");
    const JsonValue* name = FindJsonMember(&entry, "name");
    const JsonValue* path = FindJsonMember(&entry, "path");
    const JsonValue* customName = FindJsonMember(&entry, "customName");
    if (llaNodeId == nullptr || !llaNodeId->IsUint64() || settings == nullptr || !settings->IsObject() ||
        name == nullptr || !name->IsString() || path == nullptr || !path->IsString() || customName == nullptr ||
        !customName->IsString()) {
        return std::string("A saved high level analyzer is malformed.");
    }
    PersistedHla hla;
    HlaConfiguration& configuration = hla.mConfiguration;
    hla.mLlaNodeId = llaNodeId->GetUint64();

    std::string_view directory = StringOf(*path);
    // Both separators are searched for, since the path may have been saved on a system that uses
    // the other one.
    const size_t lastSeparator = directory.find_last_of("/\\");
    const std::string_view lastElement =
        lastSeparator == std::string_view::npos ? directory : directory.substr(lastSeparator + 1);
    // Only an exact "extension.json" is removed: "/ext/foo/extension.json" becomes "/ext/foo/" and
    // then, after the loop, "/ext/foo". Any other path is taken as the directory unchanged,
    // trailing separators included.
    if (lastElement == "extension.json") {
        directory = directory.substr(0, directory.size() - lastElement.size());
        // The empty check comes first because back() on an empty view is undefined; a bare
        // "extension.json" leaves an empty directory.
        while (!directory.empty() && (directory.back() == '/' || directory.back() == '\\')) {
            directory.remove_suffix(1);
        }
    }
    configuration.mExtensionDirectory = std::filesystem::path(std::string(directory));
    configuration.mName = std::string(StringOf(*name));
    configuration.mCustomName = std::string(StringOf(*customName));
    if (const JsonValue* color = FindJsonMember(&entry, "color"); color != nullptr && color->IsString()) {
        configuration.mColor = std::string(StringOf(*color));
    }
    if (const JsonValue* radix = FindJsonMember(&entry, "displayRadix"); radix != nullptr && radix->IsString()) {
        if (const auto parsed = ParseDisplayRadix(StringOf(*radix))) {
            configuration.mDisplayRadix = *parsed;
        }
    }
    ReadFlag(entry, "showInDataTable", configuration.mShowInDataTable);
    ReadFlag(entry, "streamToTerminal", configuration.mStreamToTerminal);
    for (auto member = settings->MemberBegin(); member != settings->MemberEnd(); ++member) {
        std::string key(StringOf(member->name));
        // Text and numbers are the two kinds WriteHighLevelAnalyzersSection produces; true, false,
        // null or a nested value refuses the whole entry. Integers are widened to double, and the
        // first of two equal names is kept.
        if (member->value.IsString()) {
            configuration.mSettings.emplace(std::move(key), std::string(StringOf(member->value)));
        } else if (member->value.IsNumber()) {
            configuration.mSettings.emplace(std::move(key), member->value.GetDouble());
        } else {
            return std::string("A saved high level analyzer has a setting that is neither text nor a number.");
        }
    }
    return hla;
}

} // namespace Varnel::Automation::CaptureMetadata
