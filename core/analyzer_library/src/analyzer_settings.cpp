/*
 * Holds the settings an analyzer offers and the list of channels it uses. Each setting class
 * reports its kind as a number, and AnalyzerSettings hands the registered settings out by index.
 * Lookups with an index past the end return a neutral value instead of failing.
 */
#include "analyzer_library/analyzer_settings.h"

AnalyzerSettingInterface::~AnalyzerSettingInterface() = default;

void AnalyzerSettingInterface::SetTitleAndTooltip(std::string title, std::string tooltip)
{
    mTitle = std::move(title);
    mToolTip = std::move(tooltip);
}

// Gives the enumerator's value as an int, as the other setting classes do, so changing the enum
// changes what callers receive.
int AnalyzerSettingInterfaceChannel::GetInterfaceType() const
{
    return static_cast<int>(SettingInterfaceType::Channel);
}

int AnalyzerSettingInterfaceNumberList::GetInterfaceType() const
{
    return static_cast<int>(SettingInterfaceType::NumberList);
}

// The three vectors run in parallel: one index names a number, its text and its tooltip. Add and
// clear them together or the entries shift against each other.
void AnalyzerSettingInterfaceNumberList::AddNumber(double number, std::string text, std::string tooltip)
{
    mNumbers.push_back(number);
    mStrings.push_back(std::move(text));
    mTooltips.push_back(std::move(tooltip));
}

void AnalyzerSettingInterfaceNumberList::ClearNumbers()
{
    mNumbers.clear();
    mStrings.clear();
    mTooltips.clear();
}

uint32_t AnalyzerSettingInterfaceNumberList::GetListboxNumbersCount() const
{
    return static_cast<uint32_t>(mNumbers.size());
}

// An index past the end gives 0.0, which may also be a real entry; compare with the count to tell
// them apart.
double AnalyzerSettingInterfaceNumberList::GetListboxNumber(uint32_t index) const
{
    return index < mNumbers.size() ? mNumbers[index] : 0.0;
}

uint32_t AnalyzerSettingInterfaceNumberList::GetListboxStringsCount() const
{
    return static_cast<uint32_t>(mStrings.size());
}

std::string AnalyzerSettingInterfaceNumberList::GetListboxString(uint32_t index) const
{
    return index < mStrings.size() ? mStrings[index] : std::string();
}

uint32_t AnalyzerSettingInterfaceNumberList::GetListboxTooltipsCount() const
{
    return static_cast<uint32_t>(mTooltips.size());
}

std::string AnalyzerSettingInterfaceNumberList::GetListboxTooltip(uint32_t index) const
{
    return index < mTooltips.size() ? mTooltips[index] : std::string();
}

int AnalyzerSettingInterfaceInteger::GetInterfaceType() const
{
    return static_cast<int>(SettingInterfaceType::Integer);
}

int AnalyzerSettingInterfaceText::GetInterfaceType() const
{
    return static_cast<int>(SettingInterfaceType::Text);
}

int AnalyzerSettingInterfaceBool::GetInterfaceType() const
{
    return static_cast<int>(SettingInterfaceType::Bool);
}

AnalyzerSettings::AnalyzerSettings() = default;
AnalyzerSettings::~AnalyzerSettings() = default;

uint32_t AnalyzerSettings::GetSettingsInterfacesCount() const
{
    return static_cast<uint32_t>(mInterfaces.size());
}

// Null for an index past the end, so callers have to check the result.
AnalyzerSettingInterface* AnalyzerSettings::GetSettingsInterface(uint32_t index) const
{
    return index < mInterfaces.size() ? mInterfaces[index] : nullptr;
}

bool AnalyzerSettings::TakeSettingsFromInterfaces()
{
    // Cleared first so that a message from an earlier failed attempt does not remain after a
    // success.
    mSaveErrorMessage.clear();
    return SetSettingsFromInterfaces();
}

// Stores the plain pointer without taking ownership: the setting has to outlive its use here. Null
// is ignored, so the list holds no null entries.
void AnalyzerSettings::AddInterface(AnalyzerSettingInterface* settingInterface)
{
    if (settingInterface != nullptr) {
        mInterfaces.push_back(settingInterface);
    }
}

void AnalyzerSettings::ClearChannels()
{
    mUsedChannels.clear();
}

// An unused channel leaves no entry. Nothing filters duplicates, so call ClearChannels before
// adding the channels again.
void AnalyzerSettings::AddChannel(const Channel& channel, bool used)
{
    if (used) {
        mUsedChannels.push_back(channel);
    }
}
