/*
 * Looks up the entry point of a named high level analyzer in an extension's JSON manifest, and
 * checks user-supplied settings against the descriptors that a loaded analyzer reports. The
 * manifest lookup reads the file, then narrows step by step from the root object to one extension,
 * stopping at the first problem with its message. Settings checking works the other way: it
 * gathers every problem and reports them together. Neither path keeps state between calls.
 */
#include "automation_analyzer/hla_extension.h"

#include "varnel_base/utilities.h"

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

namespace Varnel::Automation {

namespace {

// The first member called `name`; null when there is none.
const rapidjson::Value* FirstMember(const rapidjson::Value& object, const std::string& name) {
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
        // Comparing lengths as well as bytes keeps names with an embedded null apart: "type"
        // followed by a null and "x" has length 6, so it does not match "type" with length 4.
        if (member->name.GetStringLength() == name.size() &&
            std::string(member->name.GetString(), member->name.GetStringLength()) == name) {
            return &member->value;
        }
    }
    return nullptr;
}

// Replaces `bytes` with the file's content. The error_code overload makes a missing path come back
// as false instead of an exception, and a directory is turned away before it is opened.
bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    // Binary mode leaves line endings untouched and lets the caller test the raw leading bytes.
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    return !stream.bad();
}

} // namespace

// The first string of the result is the entry point, the second the failure message. An empty
// "entryPoint" string is accepted and leaves both empty, so the message is what tells failure from
// success.
HlaExtensionEntry ReadHlaExtension(const std::filesystem::path& directory,
                                   const std::string& name) {
    const std::filesystem::path path = directory / "extension.json";
    const std::string shown = Utilities::EchoedText(path.string());
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) {
        return {"", fmt::format("Could not read \"{}\".", shown)};
    }
    // Strict JSON: no comments, no trailing commas (the default parser refuses
    // both), no UTF-8 signature, strings taken as they stand.
    rapidjson::Document document;
    document.Parse(bytes.data(), bytes.size());
    // The Parse overload that takes a length skips a UTF-8 signature without an error, so the
    // three bytes have to be looked for here.
    const bool signature = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
    if (signature || document.HasParseError() || !document.IsObject()) {
        return {"", fmt::format("\"{}\" is not valid JSON.", shown)};
    }
    const rapidjson::Value* extensions = FirstMember(document, "extensions");
    // FirstMember walks object members and must not be given another JSON type, so each level is
    // checked with IsObject before the next lookup.
    if (extensions == nullptr || !extensions->IsObject()) {
        return {"", fmt::format("\"{}\" lists no extensions.", shown)};
    }
    const rapidjson::Value* extension = FirstMember(*extensions, name);
    if (extension == nullptr || !extension->IsObject()) {
        return {"", fmt::format("\"{}\" has no extension called \"{}\".", shown, Utilities::EchoedText(name))};
    }
    const rapidjson::Value* type = FirstMember(*extension, "type");
    const rapidjson::Value* entryPoint = FirstMember(*extension, "entryPoint");
    // The null tests come first because a missing member yields no value to query. The type must
    // match exactly, including case.
    if (type == nullptr || !type->IsString() ||
        std::string(type->GetString(), type->GetStringLength()) != "HighLevelAnalyzer" ||
        entryPoint == nullptr || !entryPoint->IsString()) {
        return {"", fmt::format("\"{}\" does not describe \"{}\" as a high level analyzer.",
                                shown, Utilities::EchoedText(name))};
    }
    return {std::string(entryPoint->GetString(), entryPoint->GetStringLength()), ""};
}

// Two passes: the first judges each given value, the second looks for settings that were left out.
// Values are returned only when neither pass produced a message. With descriptors "mode" and
// "gain" and only "speed" given, the error holds three lines: one for the unknown "speed", then
// one for each missing setting.
Result<Graph::HlaSettingValues, AddAnalyzerError> ValidateHlaSettings(
    const std::unordered_map<std::string, Graph::HlaSettingDescriptor>& descriptors,
    const std::map<std::string, std::variant<std::string, double>>& given) {
    std::vector<std::string> messages;
    Graph::HlaSettingValues validated;
    for (const auto& [name, value] : given) {  // std::map: ascending byte order
        const auto found = descriptors.find(name);
        if (found == descriptors.end()) {
            messages.push_back(
                fmt::format("The high level analyzer has no setting called \"{}\".",
                            Utilities::EchoedText(name)));
            continue;
        }
        // Null here means the value holds a double, the variant's other alternative.
        const std::string* text = std::get_if<std::string>(&value);
        const Graph::HlaSettingInfo& info = found->second.info;
        if (const auto* choices = std::get_if<Graph::HlaChoicesSetting>(&info)) {
            if (text == nullptr) {
                messages.push_back(fmt::format("\"{}\" must be a text value.", name));
            } else if (std::find(choices->choices.begin(), choices->choices.end(), *text) ==
                       choices->choices.end()) {
                std::string list;
                for (const auto& choice : choices->choices) {
                    if (!list.empty()) {
                        list += ", ";
                    }
                    list += choice;
                }
                messages.push_back(fmt::format("\"{}\" must be one of: {}", name, list));
            } else {
                validated.emplace(name, *text);
            }
        } else if (std::holds_alternative<Graph::HlaStringSetting>(info)) {
            if (text == nullptr) {
                messages.push_back(fmt::format("\"{}\" must be a text value.", name));
            } else {
                validated.emplace(name, *text);
            }
        } else {
            // This branch takes number settings to be the one kind left. A further kind added to
            // the variant needs its own branch above, or std::get throws.
            const auto& number = std::get<Graph::HlaNumberSetting>(info);
            // The text test must come first, since std::get<double> throws on a string. NaN has to
            // be stopped here because both range comparisons below are false for it and would let
            // it through.
            if (text != nullptr || !std::isfinite(std::get<double>(value))) {
                messages.push_back(fmt::format("\"{}\" must be a valid number.", name));
                continue;
            }
            const double amount = std::get<double>(value);
            // Bounds are inclusive and an absent one does not limit: with a maximum of 10, the
            // value 10 passes and 12 fails.
            if ((number.minimum && amount < *number.minimum) ||
                (number.maximum && amount > *number.maximum)) {
                messages.push_back(fmt::format(
                    "\"{}\" must be in the range [{}, {}]", name,
                    number.minimum ? fmt::format("{}", *number.minimum) : std::string("-inf"),
                    number.maximum ? fmt::format("{}", *number.maximum) : std::string("+inf")));
            } else {
                validated.emplace(name, amount);
            }
        }
    }
    for (const auto& [name, descriptor] : descriptors) {
        // Looks in `given`, not in `validated`, so a setting that was supplied with a bad value is
        // not also reported as missing. The order of these messages follows the unordered map and
        // is not fixed.
        if (given.find(name) == given.end()) {
            messages.push_back(fmt::format("An entry for {} is required", name));
        }
    }
    if (messages.empty()) {
        return validated;
    }
    std::string joined;
    for (const auto& message : messages) {
        if (!joined.empty()) {
            joined += '\n';
        }
        joined += message;
    }
    return AddAnalyzerError{AddAnalyzerError::kInvalidSetting, joined};
}

std::string HighLevelAnalyzerErrorText(const Graph::HighLevelAnalyzer& analyzer) {
    return analyzer.GetErrorText();
}

} // namespace Varnel::Automation
