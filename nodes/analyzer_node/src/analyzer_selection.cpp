/*
 * Selects the plug-in analyzer the node works with and applies new setting values and channel data
 * to it. Selecting creates an instance, reads its settings into a description for
 * mState.mCurrentAnalyzer, and only then releases the previous instance. A settings change writes
 * the values through the plug-in's setting interfaces, rereads the descriptors from them and marks
 * the analyzer ready once the plug-in has taken them. The published description lives in mState
 * and the live instance in mSelectedAnalyzer, so a change to the one has to be carried over to the
 * other.
 */
#include "analyzer_node/analyzer_node.h"

#include "digital_data/digital_data_collection2.h"
#include "session/data_collection_manager.h"
#include "simulation_provider/simulation_provider.h"
#include "varnel_base/varnel_log.h"

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

using LegacyAnalyzer::Setting;
using LegacyAnalyzer::SettingValue;

// Rewrites the descriptor from the interface; may throw what the plug-in's
// getters throw.
void RefreshSettingDescriptor(Setting& descriptor, const AnalyzerSettingInterface& settingInterface)
{
    descriptor.mTitle = settingInterface.GetTitle();
    descriptor.mTooltip = settingInterface.GetToolTip();
    // The type number alone decides the static_cast, so it must match the class of the object
    // behind the reference. A number outside 1 to 5 leaves mSetting as it was, though title and
    // tooltip are already refreshed.
    switch (settingInterface.GetInterfaceType()) {
    case 1: {
        const auto& channelInterface = static_cast<const AnalyzerSettingInterfaceChannel&>(settingInterface);
        const ::Channel channel = channelInterface.GetChannel();
        LegacyAnalyzer::Channel setting;
        setting.mChannelRequired = !channelInterface.GetSelectionOfNoneIsAllowed();
        // For the undefined channel mValue keeps its default instead of taking that channel's
        // index.
        if (!(channel == kUndefinedChannel)) {
            setting.mValue = channel.mChannelIndex;
        }
        descriptor.mSetting = setting;
        break;
    }
    case 2: {
        const auto& list = static_cast<const AnalyzerSettingInterfaceNumberList&>(settingInterface);
        LegacyAnalyzer::NumberList setting;
        // The count of numbers rules; the lists of strings and tooltips may be shorter. With three
        // numbers and two strings, the third option gets an empty string rather than a read past
        // the end of the list.
        for (uint32_t i = 0; i < list.GetListboxNumbersCount(); ++i) {
            setting.mOptions.push_back({i < list.GetListboxStringsCount() ? list.GetListboxString(i) : std::string(),
                                        i < list.GetListboxTooltipsCount() ? list.GetListboxTooltip(i) : std::string(),
                                        list.GetListboxNumber(i)});
        }
        setting.mValue = list.GetNumber();
        descriptor.mSetting = setting;
        break;
    }
    case 3: {
        const auto& integer = static_cast<const AnalyzerSettingInterfaceInteger&>(settingInterface);
        descriptor.mSetting = LegacyAnalyzer::Integer{integer.GetMin(), integer.GetMax(), integer.GetInteger()};
        break;
    }
    case 4: {
        const auto& text = static_cast<const AnalyzerSettingInterfaceText&>(settingInterface);
        LegacyAnalyzer::Text setting;
        switch (text.GetTextType()) {
        case 1: setting.mTextType = LegacyAnalyzer::TextType::FilePath; break;
        case 2: setting.mTextType = LegacyAnalyzer::TextType::FolderPath; break;
        default: setting.mTextType = LegacyAnalyzer::TextType::NormalText; break;
        }
        setting.mValue = text.GetText();
        descriptor.mSetting = setting;
        break;
    }
    case 5: {
        const auto& flag = static_cast<const AnalyzerSettingInterfaceBool&>(settingInterface);
        descriptor.mSetting = LegacyAnalyzer::Bool{flag.GetValue(), flag.GetCheckBoxText()};
        break;
    }
    default:
        break;
    }
}

// True when the value was written.
bool ApplySettingValue(AnalyzerSettingInterface& settingInterface, const SettingValue& value)
{
    // The alternative held in the value must fit the interface type: a text value for a channel
    // setting, for example, is refused. Each refusal comes before the setter is called, so the
    // interface then keeps its former value.
    switch (settingInterface.GetInterfaceType()) {
    case 1: {
        const auto* channelValue = std::get_if<LegacyAnalyzer::ChannelValue>(&value);
        auto& channelInterface = static_cast<AnalyzerSettingInterfaceChannel&>(settingInterface);
        if (channelValue == nullptr) {
            return false;
        }
        // A missing index is a request to clear the channel, which is valid only where the
        // interface allows a selection of none.
        if (!channelValue->mValue) {
            if (!channelInterface.GetSelectionOfNoneIsAllowed()) {
                return false;
            }
            channelInterface.SetChannel(kUndefinedChannel);
            return true;
        }
        // The all-ones index is the undefined channel, not a channel.
        if (*channelValue->mValue >= std::numeric_limits<uint32_t>::max()) {
            return false;
        }
        // The range check above has to come before this cast: an index of 4294967296 would
        // otherwise be cut down to 0 and select a real channel.
        channelInterface.SetChannel(
            ::Channel(0, static_cast<uint32_t>(*channelValue->mValue), ChannelDataType::Digital));
        return true;
    }
    case 2: {
        const auto* number = std::get_if<LegacyAnalyzer::NumberListValue>(&value);
        auto& list = static_cast<AnalyzerSettingInterfaceNumberList&>(settingInterface);
        if (number == nullptr) {
            return false;
        }
        // Only a number that the list offers is accepted, by exact comparison. With the options 1,
        // 2 and 4, a request for 3 runs through the loop and is refused.
        for (uint32_t i = 0; i < list.GetListboxNumbersCount(); ++i) {
            if (list.GetListboxNumber(i) == number->mValue) {
                list.SetNumber(number->mValue);
                return true;
            }
        }
        return false;
    }
    case 3: {
        const auto* integer = std::get_if<LegacyAnalyzer::IntegerValue>(&value);
        // The limits are those of int32_t, checked before the narrowing cast below. A value of
        // 2147483648 is refused instead of being turned into a different number.
        if (integer == nullptr || integer->mValue < std::numeric_limits<int32_t>::min() ||
            integer->mValue > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        static_cast<AnalyzerSettingInterfaceInteger&>(settingInterface).SetInteger(static_cast<int32_t>(integer->mValue));
        return true;
    }
    case 4: {
        const auto* text = std::get_if<LegacyAnalyzer::TextValue>(&value);
        if (text == nullptr) {
            return false;
        }
        static_cast<AnalyzerSettingInterfaceText&>(settingInterface).SetText(text->mValue);
        return true;
    }
    case 5: {
        const auto* flag = std::get_if<LegacyAnalyzer::BoolValue>(&value);
        if (flag == nullptr) {
            return false;
        }
        static_cast<AnalyzerSettingInterfaceBool&>(settingInterface).SetValue(flag->mValue);
        return true;
    }
    default:
        return false;
    }
}

std::shared_ptr<SimulationProvider> FindSimulationProvider(const DependencyInjector& injector)
{
    // The provider is optional. Callers get null when the injector has none, and then skip
    // registering or unregistering.
    return injector.Has<SimulationProvider>() ? injector.Get<SimulationProvider>() : nullptr;
}

void MakeNotReady(LegacyAnalyzer::Analyzer& analyzer)
{
    analyzer.mState = LegacyAnalyzer::Analyzer::AnalyzerNotReady{};
}

} // namespace

// Looks for the requested plug-in by name and publishes the outcome either way. On a match
// mCurrentAnalyzer takes the result of SelectAnalyzer, which is empty when the plug-in fails;
// without a match it is emptied and the loaded names are logged to help find the mismatch.
void AnalyzerNode::HandleSelectAnalyzer(const LegacyAnalyzerActions::SelectAnalyzer& request)
{
    RefuseWhileRunning("SelectAnalyzer");
    bool matched = false;
    for (const LoadedPlugin& plugin : mLoadedPlugins) {
        if (plugin.mName == request.mAnalyzerPlugin.mName) {
            matched = true;
            mAnalyzerId = request.mAnalyzerId;
            mState.mCurrentAnalyzer = SelectAnalyzer(plugin);
        }
    }
    if (!matched) {
        VARNEL_LOG_WARN(Loggers::analyzer, "SelectAnalyzer did not locate analyzer plugin named {}",
                        request.mAnalyzerPlugin.mName);
        for (const LoadedPlugin& plugin : mLoadedPlugins) {
            VARNEL_LOG_INFO(Loggers::analyzer, "available plugin: {}", plugin.mName);
        }
        mState.mCurrentAnalyzer.reset();
    }
    NotifyStateChanged();
}

// Takes a plug-in from creation to being the selected analyzer. The order matters: create, read
// the settings, register for simulation, release the previous analyzer, store the new one. A
// failure in the first two steps returns nullopt and leaves mSelectedAnalyzer untouched. The new
// description starts as not ready; ApplySettingsChange is what makes it ready.
std::optional<LegacyAnalyzer::Analyzer> AnalyzerNode::SelectAnalyzer(const LoadedPlugin& plugin)
{
    ::Analyzer* instance = nullptr;
    // Exceptions from the plug-in's code are stopped here. The pointer then stays null, so a throw
    // and a null result leave through the same check below.
    try {
        instance = plugin.mCreate();
    } catch (const std::exception& error) {
        VARNEL_LOG_WARN(Loggers::analyzer, "CreateAnalyzer threw for {}: {}", plugin.mName, error.what());
    } catch (...) {
        VARNEL_LOG_WARN(Loggers::analyzer, "CreateAnalyzer threw for {}", plugin.mName);
    }
    if (instance == nullptr) {
        VARNEL_LOG_WARN(Loggers::analyzer, "loaded_plugin.CreateAnalyzer failed for {}", plugin.mName);
        return std::nullopt;
    }

    // The description is read before the previous analyzer is released, so
    // that a plug-in failing here leaves the previous one in place.
    LegacyAnalyzer::Analyzer description;
    description.mName = plugin.mName;
    description.mState = LegacyAnalyzer::Analyzer::AnalyzerNotReady{};
    bool usable = false;
    try {
        if (AnalyzerSettings* settings = instance->GetAnalyzerSettings()) {
            // The descriptors are sized first and filled in place, so descriptor i belongs to
            // interface i. ApplySettingsChange depends on this pairing when it matches new values
            // to settings.
            description.mSettings.mSettings.resize(settings->GetSettingsInterfacesCount());
            for (uint32_t i = 0; i < description.mSettings.mSettings.size(); ++i) {
                const AnalyzerSettingInterface* settingInterface = settings->GetSettingsInterface(i);
                if (settingInterface == nullptr) {
                    // Thrown to reach the handler below, which leaves `usable` false, so that a
                    // gap among the interfaces leads to the same cleanup as a plug-in that throws.
                    throw std::runtime_error("missing setting interface " + std::to_string(i));
                }
                RefreshSettingDescriptor(description.mSettings.mSettings[i], *settingInterface);
            }
            usable = true;
        }
    } catch (const std::exception& error) {
        VARNEL_LOG_WARN(Loggers::analyzer, "reading the settings of {} failed: {}", plugin.mName, error.what());
    } catch (...) {
        VARNEL_LOG_WARN(Loggers::analyzer, "reading the settings of {} failed", plugin.mName);
    }
    if (!usable) {
        VARNEL_LOG_WARN(Loggers::analyzer,
                        "SelectAnalyzer failed for {}, the analyzer has not provided settings via SetAnalyzerSettings",
                        plugin.mName);
        // No record holds the new instance yet, so it must be destroyed here, with the plug-in's
        // own destroy function. An exception from that function is logged and goes no further.
        try {
            plugin.mDestroy(instance);
        } catch (...) {
            VARNEL_LOG_WARN(Loggers::analyzer, "DestroyAnalyzer threw for {}", plugin.mName);
        }
        return std::nullopt;
    }

    // The callbacks hold the bare instance pointer, so the registration must end before the
    // instance is destroyed. ReleaseSelectedAnalyzer sees to that, using the same pointer as the
    // key.
    if (auto provider = FindSimulationProvider(mInjector)) {
        provider->RegisterAnalyzer(
            instance, SimulationAnalyzer{
                          [instance](uint32_t deviceId) { (void)instance->DoesAnalyzerUseDevice(deviceId); },
                          [instance](uint64_t minimumSample, uint32_t rate, SimulationChannelDescriptor** channels) {
                              return instance->GenerateSimulationData(minimumSample, rate, channels);
                          }});
    }
    // The assignment below replaces the record with the old instance and its destroy function, so
    // the old analyzer has to be released before it. Until this call both instances exist side by
    // side.
    ReleaseSelectedAnalyzer();
    mSelectedAnalyzer = SelectedAnalyzer{description, plugin.mLibrary, plugin.mDestroy, instance};
    return description;
}

// Undoes a selection in reverse: the provider forgets the instance, the plug-in destroys it, then
// the record with the library goes. Calling it with nothing selected does nothing.
void AnalyzerNode::ReleaseSelectedAnalyzer()
{
    if (!mSelectedAnalyzer) {
        return;
    }
    if (mSelectedAnalyzer->mInstance != nullptr) {
        if (auto provider = FindSimulationProvider(mInjector)) {
            provider->UnregisterAnalyzer(mSelectedAnalyzer->mInstance);
        }
        // A throw is only logged, so that the reset below still takes place and the instance is
        // not destroyed a second time.
        try {
            mSelectedAnalyzer->mDestroy(mSelectedAnalyzer->mInstance);
        } catch (...) {
            VARNEL_LOG_WARN(Loggers::analyzer, "DestroyAnalyzer threw for {}", mSelectedAnalyzer->mDescription.mName);
        }
    }
    // The library goes last, after its code has destroyed the instance.
    mSelectedAnalyzer.reset();
}

// Applies the settings first and then the channel mapping. ApplySettingsChange reports a refusal
// in the published state and not to this caller, so the mapping is replaced even when the settings
// were refused.
void AnalyzerNode::HandleSetAnalyzerSettings(const LegacyAnalyzerActions::SetAnalyzerSettings& request)
{
    RefuseWhileRunning("SetAnalyzerSettings");
    ApplySettingsChange(request.mNewSettings);
    // Carries the settings, with any failure text, back into the record of the selected instance.
    if (mState.mCurrentAnalyzer && mSelectedAnalyzer) {
        mSelectedAnalyzer->mDescription.mSettings = mState.mCurrentAnalyzer->mSettings;
    }
    // An empty mapping means no change: the present channels, collections and callbacks stay.
    if (!request.mChannelIndexToDataId.empty()) {
        mChannelIndexToDataId.clear();
        for (const auto& [channel, dataId] : request.mChannelIndexToDataId) {
            mChannelIndexToDataId.emplace(channel, dataId);
        }
        mDigitalCollections.clear();
        mCollectionRegistrations.clear();
        // A channel whose data is not found stays in the mapping but gets no collection and no
        // callbacks. Handles are grouped by data id, so two channels on the same id share one
        // list, which then holds 2 x 4 = 8 handles.
        for (const auto& [channel, dataId] : mChannelIndexToDataId) {
            auto collection = mDataCollectionManager->Find_Digital(dataId);
            if (!collection) {
                continue;
            }
            mDigitalCollections[dataId.mValue] = collection;
            auto& handles = mCollectionRegistrations[dataId.mValue];
            handles.push_back(collection->RegisterSamplingConfigurationCallback([this] { WakeAnalysis(); }));
            handles.push_back(collection->RegisterDataAddedCallback([this] { WakeAnalysis(); }));
            // A release may leave the running analyzer behind the data.
            handles.push_back(collection->RegisterBeginReleasedCallback([this, channel = channel] {
                // The callback runs after the loop has moved on, so it holds its own copy of the
                // channel index.
                CheckIfChannelIsBehind(channel);
                WakeAnalysis();
            }));
            handles.push_back(collection->RegisterDoneCallback([this] { WakeAnalysis(); }));
        }
    }
    NotifyStateChanged();
}

std::size_t AnalyzerNode::CollectionCallbackCount(const std::string& dataId) const
{
    const auto found = mCollectionRegistrations.find(dataId);
    // An unknown id gives 0, and the lookup with find adds no entry for it.
    return found == mCollectionRegistrations.end() ? 0 : found->second.size();
}

// Reports through the published settings: each failure stores a text and sets the state to not
// ready. Values are applied one by one and are not rolled back. If the second of three is refused,
// the first is already in its interface and descriptor, but TakeSettingsFromInterfaces is not
// reached.
void AnalyzerNode::ApplySettingsChange(const std::vector<SettingValue>& newSettings)
{
    if (!mState.mCurrentAnalyzer) {
        return;
    }
    LegacyAnalyzer::Analyzer& published = *mState.mCurrentAnalyzer;
    const auto fail = [&published](std::string text) {
        published.mSettings.mSettingsChangeFailedString = std::move(text);
        MakeNotReady(published);
    };
    if (!mSelectedAnalyzer || mSelectedAnalyzer->mInstance == nullptr) {
        fail("Cannot set settings without a selected analyzer");
        return;
    }
    try {
        AnalyzerSettings* settings = mSelectedAnalyzer->mInstance->GetAnalyzerSettings();
        if (settings == nullptr) {
            fail("Cannot set settings without a selected analyzer");
            return;
        }
        // The loop below uses one index for the values, the interfaces and the published
        // descriptors, so all three counts must agree. Two values for three settings are refused
        // before anything is written.
        if (newSettings.size() != settings->GetSettingsInterfacesCount() ||
            published.mSettings.mSettings.size() != newSettings.size()) {
            fail("Incorrect number of settings");
            return;
        }
        for (uint32_t i = 0; i < newSettings.size(); ++i) {
            AnalyzerSettingInterface* settingInterface = settings->GetSettingsInterface(i);
            if (settingInterface == nullptr || !ApplySettingValue(*settingInterface, newSettings[i])) {
                fail("Invalid value for setting: " + published.mSettings.mSettings[i].mTitle);
                return;
            }
            // Read back from the interface, so the published value is the one the interface now
            // holds and not simply the one requested.
            RefreshSettingDescriptor(published.mSettings.mSettings[i], *settingInterface);
        }
        // The plug-in has the last word on the values as a set. Acceptance also clears the failure
        // text of an earlier attempt; a refusal publishes the plug-in's own message.
        if (settings->TakeSettingsFromInterfaces()) {
            published.mSettings.mSettingsChangeFailedString.reset();
            published.mState = LegacyAnalyzer::Analyzer::AnalyzerReady{};
        } else {
            fail(settings->GetSaveErrorMessage());
        }
    } catch (const std::exception& error) {
        fail(error.what());
    } catch (...) {
        fail("the analyzer failed to take its settings");
    }
}

} // namespace Varnel::Graph
