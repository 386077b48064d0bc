#pragma once

// The settings of an analyzer: the plug-in builds one setting interface per
// value the user chooses, registers them with AddInterface, and turns their
// values into its own settings in SetSettingsFromInterfaces. The host reads
// and writes the interfaces, then calls TakeSettingsFromInterfaces. The
// interfaces stay owned by the plug-in. Used from one thread at a time.

#include "analyzer_library/analyzer_types.h"

#include <cstdint>
#include <string>
#include <vector>

// Kind numbers returned by GetInterfaceType.
enum class SettingInterfaceType : int { Channel = 1, NumberList = 2, Integer = 3, Text = 4, Bool = 5 };

class AnalyzerSettingInterface {
public:
    virtual ~AnalyzerSettingInterface();
    [[nodiscard]] virtual int GetInterfaceType() const = 0;

    void SetTitleAndTooltip(std::string title, std::string tooltip);
    [[nodiscard]] const std::string& GetTitle() const { return mTitle; }
    [[nodiscard]] const std::string& GetToolTip() const { return mToolTip; }

private:
    std::string mTitle;
    std::string mToolTip;
};

class AnalyzerSettingInterfaceChannel : public AnalyzerSettingInterface {
public:
    [[nodiscard]] int GetInterfaceType() const override;
    [[nodiscard]] Channel GetChannel() const { return mChannel; }
    void SetChannel(const Channel& channel) { mChannel = channel; }
    [[nodiscard]] bool GetSelectionOfNoneIsAllowed() const { return mNoneAllowed; }
    void SetSelectionOfNoneIsAllowed(bool allowed) { mNoneAllowed = allowed; }

private:
    Channel mChannel = kUndefinedChannel;
    bool mNoneAllowed = false;
};

class AnalyzerSettingInterfaceNumberList : public AnalyzerSettingInterface {
public:
    [[nodiscard]] int GetInterfaceType() const override;
    void AddNumber(double number, std::string text, std::string tooltip);
    void ClearNumbers();
    [[nodiscard]] uint32_t GetListboxNumbersCount() const;
    [[nodiscard]] double GetListboxNumber(uint32_t index) const;
    [[nodiscard]] uint32_t GetListboxStringsCount() const;
    [[nodiscard]] std::string GetListboxString(uint32_t index) const;
    [[nodiscard]] uint32_t GetListboxTooltipsCount() const;
    [[nodiscard]] std::string GetListboxTooltip(uint32_t index) const;
    [[nodiscard]] double GetNumber() const { return mNumber; }
    void SetNumber(double number) { mNumber = number; }

private:
    std::vector<double> mNumbers;
    std::vector<std::string> mStrings;
    std::vector<std::string> mTooltips;
    double mNumber = 0.0;
};

class AnalyzerSettingInterfaceInteger : public AnalyzerSettingInterface {
public:
    [[nodiscard]] int GetInterfaceType() const override;
    [[nodiscard]] int32_t GetMin() const { return mMin; }
    [[nodiscard]] int32_t GetMax() const { return mMax; }
    void SetMin(int32_t minimum) { mMin = minimum; }
    void SetMax(int32_t maximum) { mMax = maximum; }
    [[nodiscard]] int32_t GetInteger() const { return mValue; }
    void SetInteger(int32_t value) { mValue = value; }

private:
    int32_t mMin = INT32_MIN;
    int32_t mMax = INT32_MAX;
    int32_t mValue = 0;
};

class AnalyzerSettingInterfaceText : public AnalyzerSettingInterface {
public:
    enum TextType : int { NormalText = 0, FilePath = 1, FolderPath = 2 };

    [[nodiscard]] int GetInterfaceType() const override;
    [[nodiscard]] int GetTextType() const { return mTextType; }
    void SetTextType(int type) { mTextType = type; }
    [[nodiscard]] const std::string& GetText() const { return mText; }
    void SetText(std::string text) { mText = std::move(text); }

private:
    int mTextType = NormalText;
    std::string mText;
};

class AnalyzerSettingInterfaceBool : public AnalyzerSettingInterface {
public:
    [[nodiscard]] int GetInterfaceType() const override;
    [[nodiscard]] bool GetValue() const { return mValue; }
    void SetValue(bool value) { mValue = value; }
    [[nodiscard]] const std::string& GetCheckBoxText() const { return mCheckBoxText; }
    void SetCheckBoxText(std::string text) { mCheckBoxText = std::move(text); }

private:
    bool mValue = false;
    std::string mCheckBoxText;
};

class AnalyzerSettings {
public:
    AnalyzerSettings();
    virtual ~AnalyzerSettings();
    AnalyzerSettings(const AnalyzerSettings&) = delete;
    AnalyzerSettings& operator=(const AnalyzerSettings&) = delete;

    [[nodiscard]] uint32_t GetSettingsInterfacesCount() const;
    // Null for an index at or past the count.
    [[nodiscard]] AnalyzerSettingInterface* GetSettingsInterface(uint32_t index) const;

    // Runs SetSettingsFromInterfaces; false leaves its reason in
    // GetSaveErrorMessage.
    [[nodiscard]] bool TakeSettingsFromInterfaces();
    [[nodiscard]] const std::string& GetSaveErrorMessage() const { return mSaveErrorMessage; }

    // The channels the analyzer reads, as last reported with AddChannel.
    [[nodiscard]] const std::vector<Channel>& GetUsedChannels() const { return mUsedChannels; }

protected:
    // Reads the interfaces into the analyzer's own settings; on false it has
    // called SetErrorText with the reason.
    virtual bool SetSettingsFromInterfaces() = 0;

    void AddInterface(AnalyzerSettingInterface* settingInterface);
    void ClearChannels();
    void AddChannel(const Channel& channel, bool used);
    void SetErrorText(std::string text) { mSaveErrorMessage = std::move(text); }

private:
    std::vector<AnalyzerSettingInterface*> mInterfaces;
    std::vector<Channel> mUsedChannels;
    std::string mSaveErrorMessage;
};
