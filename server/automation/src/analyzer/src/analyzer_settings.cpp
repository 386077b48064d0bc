/*
 * Checks a client's settings map against the setting descriptors of a selected analyzer and turns
 * it into one request for the analyzer node; also merges such a map into the descriptors for
 * saving. ValidateAnalyzerSettings first refuses unknown names, then has a Validator append one
 * value per descriptor, so positions in the request match positions in the offer. The first
 * problem ends the check with an error and no request. PersistSetting reports nothing: a value of
 * an unfitting kind leaves the descriptor's own.
 */
#include "automation_analyzer/analyzer_settings.h"

#include "session/data_collection_manager.h"
#include "varnel_base/utilities.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace Varnel::Automation {
namespace {

namespace LA = Graph::LegacyAnalyzer;
using SettingsRequest = Graph::LegacyAnalyzerActions::SetAnalyzerSettings;

// The name a client uses for a setting: its title, or the checkbox text of an untitled checkbox.
// Validation and saving both look names up through here, so a setting accepted under its checkbox
// text is also found when saved. The reference points into the descriptor.
const std::string& SettingName(const LA::Setting& descriptor)
{
    if (descriptor.mTitle.empty()) {
        if (const auto* checkbox = std::get_if<LA::Bool>(&descriptor.mSetting)) {
            return checkbox->mCheckboxText;
        }
    }
    return descriptor.mTitle;
}

AddAnalyzerError SettingError(const std::string& message)
{
    return AddAnalyzerError{AddAnalyzerError::kInvalidSetting, message};
}

AddAnalyzerError ChannelError(const std::string& message)
{
    return AddAnalyzerError{AddAnalyzerError::kInvalidChannel, message};
}

// Channel data ids in order of first use; the position is the slot.
class ChannelSlots {
public:
    // Searches linearly and appends an id not seen before, so ids A, B, A give slots 0, 1, 0.
    // Slots stay valid because nothing is removed.
    int32_t SlotOf(const DataId& id)
    {
        for (size_t slot = 0; slot < mIds.size(); ++slot) {
            if (mIds[slot] == id) {
                return static_cast<int32_t>(slot);
            }
        }
        mIds.push_back(id);
        return static_cast<int32_t>(mIds.size() - 1);
    }

private:
    std::vector<DataId> mIds;
};

// Serves one validation run: it holds references to the caller's arguments and to the request it
// fills, so it must not outlive them. The slots are shared by all channel settings of the run.
// Calls must follow descriptor order, since a success appends at the end of mNewSettings.
struct Validator {
    const AnalyzerSettingsMap& mConfigured;
    const std::shared_ptr<DataCollectionManager>& mDataCollections;
    const ChannelLookup& mChannelLookup;
    ChannelSlots mSlots;
    SettingsRequest& mRequest;

    // Each returns the error of the setting, or nothing after appending its value.
    std::optional<AddAnalyzerError> Text(const std::string& name, const LA::Text& descriptor,
                                         const AnalyzerSettingValue* configured)
    {
        // A null `configured` means the client left the setting out; the descriptor's current
        // value is then sent, so the request still has an entry at this position.
        std::string value = descriptor.mValue;
        if (configured != nullptr) {
            const auto* text = std::get_if<std::string>(configured);
            if (text == nullptr) {
                return SettingError(fmt::format("Analyzer setting \"{}\" needs a text value.", name));
            }
            value = *text;
        }
        mRequest.mNewSettings.emplace_back(LA::TextValue{std::move(value)});
        return std::nullopt;
    }

    std::optional<AddAnalyzerError> Bool(const std::string& name, const LA::Bool& descriptor,
                                         const AnalyzerSettingValue* configured)
    {
        bool value = descriptor.mValue;
        if (configured != nullptr) {
            const auto* flag = std::get_if<bool>(configured);
            if (flag == nullptr) {
                return SettingError(fmt::format("Analyzer setting \"{}\" needs true or false.", name));
            }
            value = *flag;
        }
        mRequest.mNewSettings.emplace_back(LA::BoolValue{value});
        return std::nullopt;
    }

    // Accepts a real number, a whole number or an option's dropdown text and reduces all three to
    // a number. With options "8 bits" = 8 and "9 bits" = 9, the inputs 8.0, 8 and "8 bits" all
    // append 8, while 8.5, "10 bits" and true are refused.
    std::optional<AddAnalyzerError> NumberList(const std::string& name, const LA::NumberList& descriptor,
                                               const AnalyzerSettingValue* configured)
    {
        double number = descriptor.mValue;
        if (configured != nullptr) {
            if (const auto* real = std::get_if<double>(configured)) {
                number = *real;
            } else if (const auto* whole = std::get_if<int64_t>(configured)) {
                number = static_cast<double>(*whole);
            } else if (const auto* text = std::get_if<std::string>(configured)) {
                const LA::NumberListOption* chosen = nullptr;
                for (const LA::NumberListOption& option : descriptor.mOptions) {
                    if (option.mDropdownText == *text) {
                        chosen = &option;
                        break;
                    }
                }
                if (chosen == nullptr) {
                    return SettingError(fmt::format("Analyzer setting \"{}\" has no option \"{}\".", name,
                                                    Utilities::EchoedText(*text)));
                }
                number = chosen->mValue;
            } else {
                return SettingError(fmt::format("Analyzer setting \"{}\" needs one of its options.", name));
            }
        }
        // Checks the final number whatever its source, including the descriptor's own value when
        // nothing was configured. The comparison is exact, without a tolerance.
        bool offered = false;
        for (const LA::NumberListOption& option : descriptor.mOptions) {
            offered = offered || option.mValue == number;
        }
        if (!offered) {
            return SettingError(fmt::format("Analyzer setting \"{}\" has no option with value {}.", name, number));
        }
        mRequest.mNewSettings.emplace_back(LA::NumberListValue{number});
        return std::nullopt;
    }

    std::optional<AddAnalyzerError> Integer(const std::string& name, const LA::Integer& descriptor,
                                            const AnalyzerSettingValue* configured)
    {
        int64_t value = descriptor.mValue;
        if (configured != nullptr) {
            // A real number is refused even when it has no fraction, such as 5.0.
            const auto* whole = std::get_if<int64_t>(configured);
            if (whole == nullptr) {
                return SettingError(fmt::format("Analyzer setting \"{}\" needs a whole number.", name));
            }
            value = *whole;
        }
        // Both bounds are allowed: with 1 to 64, the values 1 and 64 pass and 0 and 65 fail. The
        // descriptor's own value is held to the same range.
        if (value < descriptor.mMinimumValue || value > descriptor.mMaximumValue) {
            return SettingError(fmt::format("Analyzer setting \"{}\" must be between {} and {}.", name,
                                            descriptor.mMinimumValue, descriptor.mMaximumValue));
        }
        mRequest.mNewSettings.emplace_back(LA::IntegerValue{value});
        return std::nullopt;
    }

    // Resolves the client's channel to a data id, checks that the capture holds digital data for
    // it, and appends a slot number rather than the id. A setting left out counts as no channel;
    // the descriptor's current channel is not taken over, unlike the values of the other kinds.
    std::optional<AddAnalyzerError> Channel(const std::string& name, const LA::Channel& descriptor,
                                            const AnalyzerSettingValue* configured)
    {
        std::optional<DataId> channel;
        if (configured != nullptr) {
            if (const auto* named = std::get_if<AnalyzerChannelSetting>(configured)) {
                // A channel setting without a data id is an explicit "none": `channel` stays empty
                // and the required check below decides.
                if (named->mDataId) {
                    channel = DataId(*named->mDataId);
                }
            } else if (const auto* index = std::get_if<int64_t>(configured)) {
                if (mChannelLookup) {
                    channel = mChannelLookup(*index);
                }
                if (!channel) {
                    return ChannelError(fmt::format(
                        "Analyzer setting \"{}\" names channel {}, which this capture does not have.", name, *index));
                }
            } else {
                return ChannelError(fmt::format("Analyzer setting \"{}\" needs a channel.", name));
            }
        }
        if (!channel) {
            if (descriptor.mChannelRequired) {
                return ChannelError(fmt::format("Analyzer setting \"{}\" requires a channel.", name));
            }
            // An empty value still has to be appended, or the later values would shift to the
            // wrong descriptors.
            mRequest.mNewSettings.emplace_back(LA::ChannelValue{});
            return std::nullopt;
        }
        // Comes before the slot is assigned, so the request's slot map holds only channels with
        // data. Having no data collections at all gives the same error.
        if (!mDataCollections || !mDataCollections->Find_Digital(*channel)) {
            return ChannelError(
                fmt::format("Analyzer setting \"{}\" names a channel with no data in this capture.", name));
        }
        // The node gets slot numbers in the values and a separate map from slot to data id.
        // Settings naming d4, none, d7, d4 give the values 0, empty, 1, 0 and the map 0 to d4, 1
        // to d7.
        const int32_t slot = mSlots.SlotOf(*channel);
        mRequest.mChannelIndexToDataId[slot] = *channel;
        mRequest.mNewSettings.emplace_back(LA::ChannelValue{static_cast<uint64_t>(slot)});
        return std::nullopt;
    }
};

} // namespace

Result<SettingsRequest, AddAnalyzerError> ValidateAnalyzerSettings(
    const LA::AnalyzerSettingsState& offered, const AnalyzerSettingsMap& configured,
    const std::shared_ptr<DataCollectionManager>& dataCollections, const ChannelLookup& channelLookup)
{
    std::vector<std::string> available;
    for (const LA::Setting& descriptor : offered.mSettings) {
        if (!SettingName(descriptor).empty()) {
            available.push_back(SettingName(descriptor));
        }
    }
    // Unknown names are looked for separately, because the loop below goes by descriptor and would
    // silently ignore an entry that no descriptor asks for.
    for (const auto& [name, value] : configured) {
        bool known = false;
        for (const std::string& offeredName : available) {
            known = known || offeredName == name;
        }
        if (!known) {
            return SettingError(fmt::format("Invalid setting name: {}, available settings: {}",
                                            Utilities::EchoedText(name), fmt::join(available, ", ")));
        }
    }

    SettingsRequest request;
    Validator validator{configured, dataCollections, channelLookup, {}, request};
    for (const LA::Setting& descriptor : offered.mSettings) {
        const std::string& name = SettingName(descriptor);
        if (name.empty()) {
            return SettingError("The analyzer has a setting without a name.");
        }
        const auto entry = configured.find(name);
        const AnalyzerSettingValue* value = entry == configured.end() ? nullptr : &entry->second;
        const std::optional<AddAnalyzerError> error = std::visit(
            [&](const auto& kind) -> std::optional<AddAnalyzerError> {
                using Kind = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<Kind, LA::Channel>) {
                    return validator.Channel(name, kind, value);
                } else if constexpr (std::is_same_v<Kind, LA::NumberList>) {
                    return validator.NumberList(name, kind, value);
                } else if constexpr (std::is_same_v<Kind, LA::Integer>) {
                    return validator.Integer(name, kind, value);
                } else if constexpr (std::is_same_v<Kind, LA::Text>) {
                    return validator.Text(name, kind, value);
                } else {
                    // Takes what the other branches leave. A further kind in the variant would
                    // land here and fail to compile unless it converts to LA::Bool.
                    return validator.Bool(name, kind, value);
                }
            },
            descriptor.mSetting);
        if (error) {
            return *error;
        }
    }
    return request;
}

// Takes title, limits and options from the node's descriptor and lays the configured value over
// the descriptor's own when it holds the expected alternative. An untitled checkbox is saved with
// an empty title and its text in the bool setting.
PersistedAnalyzerSetting PersistSetting(const LA::Setting& descriptor,
                                        const std::optional<AnalyzerSettingsMap>& configured)
{
    PersistedAnalyzerSetting persisted;
    persisted.mTitle = descriptor.mTitle;
    if (!descriptor.mTooltip.empty()) {
        persisted.mTooltip = descriptor.mTooltip;
    }
    const AnalyzerSettingValue* value = nullptr;
    if (configured) {
        const auto entry = configured->find(SettingName(descriptor));
        if (entry != configured->end()) {
            value = &entry->second;
        }
    }
    std::visit(
        [&](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, LA::Channel>) {
                // A configured data id clears the number taken from the descriptor. An index of 3
                // is stored as 3, the client's index and not a slot; -1, or a channel setting
                // without a data id, leaves the descriptor's number.
                PersistedChannelSetting channel{kind.mChannelRequired, kind.mValue, std::nullopt};
                if (value != nullptr) {
                    if (const auto* named = std::get_if<AnalyzerChannelSetting>(value)) {
                        if (named->mDataId) {
                            channel.mChannelNumber.reset();
                            channel.mDataId = *named->mDataId;
                        }
                    } else if (const auto* index = std::get_if<int64_t>(value); index != nullptr && *index >= 0) {
                        channel.mChannelNumber = static_cast<uint64_t>(*index);
                    }
                }
                persisted.mSetting = std::move(channel);
            } else if constexpr (std::is_same_v<Kind, LA::NumberList>) {
                PersistedNumberListSetting list;
                for (const LA::NumberListOption& option : kind.mOptions) {
                    PersistedNumberListOption saved{option.mDropdownText, std::nullopt, option.mValue};
                    if (!option.mDropdownTooltip.empty()) {
                        saved.mTooltip = option.mDropdownTooltip;
                    }
                    list.mOptions.push_back(std::move(saved));
                }
                list.mValue = kind.mValue;
                // Only a real number replaces the value. A choice given as a whole number or as
                // dropdown text keeps the number in the node's descriptor.
                if (const auto* real = value == nullptr ? nullptr : std::get_if<double>(value)) {
                    list.mValue = *real;
                }
                persisted.mSetting = std::move(list);
            } else if constexpr (std::is_same_v<Kind, LA::Integer>) {
                PersistedIntegerSetting integer{kind.mMinimumValue, kind.mMaximumValue, kind.mValue};
                if (const auto* whole = value == nullptr ? nullptr : std::get_if<int64_t>(value)) {
                    integer.mValue = *whole;
                }
                persisted.mSetting = integer;
            } else if constexpr (std::is_same_v<Kind, LA::Text>) {
                PersistedTextSetting text;
                text.mTextType = kind.mTextType == LA::TextType::FilePath || kind.mTextType == LA::TextType::FolderPath
                                     ? kind.mTextType
                                     : LA::TextType::NormalText;
                text.mValue = kind.mValue;
                if (const auto* configuredText = value == nullptr ? nullptr : std::get_if<std::string>(value)) {
                    text.mValue = *configuredText;
                }
                persisted.mSetting = std::move(text);
            } else {
                PersistedBoolSetting flag{kind.mCheckboxText, kind.mValue};
                if (const auto* configuredFlag = value == nullptr ? nullptr : std::get_if<bool>(value)) {
                    flag.mValue = *configuredFlag;
                }
                persisted.mSetting = std::move(flag);
            }
        },
        descriptor.mSetting);
    return persisted;
}

} // namespace Varnel::Automation
