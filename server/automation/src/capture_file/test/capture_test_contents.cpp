/*
 * Builds two fixed captures for tests and turns packages that were read back into texts or into
 * contents that can be saved again. The two builders fill the metadata in memory and write a small
 * source file per channel, whose text identifies the channel, so ChannelFileTexts can show which
 * data ended up where. ContentsOf goes the other way, from a read package to new contents.
 * Contents hold paths rather than data, so the files behind them must stay in place for as long as
 * the contents are used.
 */
#include "capture_test_contents.h"

#include "raw_zip.h"

namespace Varnel::Automation::Testing {

namespace {

// Writes the channel's entry name as the file's text and puts "source-" before it in the file's
// own name. The source path therefore differs from the entry name, and a mix-up between channels
// shows up in the text. Two channels of one folder need different identities, or they would share
// a file.
VnlChannel Channel(const std::filesystem::path& folder, ChannelIdentity identity, std::string dataId)
{
    const std::filesystem::path file = folder / ("source-" + ChannelDataFileName(identity));
    WriteFileText(file, ChannelDataFileName(identity));
    return VnlChannel{identity, std::move(dataId), file};
}

} // namespace

VnlCaptureContents KavroContents(const std::filesystem::path& folder)
{
    VnlCaptureContents contents;
    // This has to be a reference: the fields set through it land in the returned contents, while a
    // copy would be lost.
    VnlCaptureMetadata& metadata = contents.mMetadata;
    metadata.mDeviceId = "1234";
    metadata.mDeviceType = DeviceType::Kavro4;
    metadata.mIsSimulation = true;
    metadata.mCaptureStartTime = GraphTime(1700000000000, 0.25);
    LegacyDeviceSettings settings;
    settings.mDigitalSampleRate = 100000000.0;
    settings.mAnalogSampleRate = 10000.0;
    settings.mGlitchFilters = {{2, 0.5}};
    settings.mFullScaleVoltageRanges = {{-10.0, 10.0}};
    metadata.mDevice = settings;
    metadata.mCaptureMode = FreeRunCapture{0.0};
    metadata.mBufferSizeBytes = 3 * 1048576;
    // Only digital 2 gets a named row; digital 0 and analog 0 are captured without one.
    metadata.mRows = {{LegacyChannel{DataSourceType::Digital, 2}, "Clock"}};
    // Set even though the mode is FreeRunCapture, so the metadata names a trigger channel in a
    // capture that has no trigger description.
    metadata.mTriggerChannel = LegacyChannel{DataSourceType::Digital, 0};
    contents.mChannels.push_back(Channel(folder, LegacyChannel{DataSourceType::Digital, 0}, "digital-0"));
    contents.mChannels.push_back(Channel(folder, LegacyChannel{DataSourceType::Digital, 2}, "digital-2"));
    contents.mChannels.push_back(Channel(folder, LegacyChannel{DataSourceType::Analog, 0}, "analog-0"));
    contents.mTriggerStoreFile = folder / "source-trigger-store.bin";
    WriteFileText(contents.mTriggerStoreFile, "triggers");
    contents.mDataTimeRange = std::make_pair(0.0, 2.0);
    return contents;
}

VnlCaptureContents MsoContents(const std::filesystem::path& folder)
{
    VnlCaptureContents contents;
    VnlCaptureMetadata& metadata = contents.mMetadata;
    metadata.mDeviceId = "987654321";
    metadata.mDeviceType = DeviceType::Mso;
    metadata.mIsSimulation = true;
    metadata.mCaptureStartTime = GraphTime(1700000001000, 0.5);
    MsoDeviceSettings settings;
    settings.mDeviceName = "Kavro MSO";
    settings.mSerial = "SN1";
    settings.mPodPartNumber = 4242;
    ScopeInstrumentSettings scope;
    scope.mTriggerSampleRate = 1e9;
    scope.mTriggerSampleRatePriority = "sampleRate";
    scope.mContinuousSampleRate = 1e9;
    // Channel 0 is analog only, channel 1 digital only, and channels 2 and 3 are off but still
    // listed. The two enabled ones match the ScopeChannel entries added below; keep both places in
    // step.
    for (int i = 0; i < 4; ++i) {
        ScopeChannelSettings channel;
        channel.mAnalogEnabled = i == 0;
        channel.mDigitalEnabled = i == 1;
        channel.mCoupling = "DcCoupling";
        channel.mThresholdSelection = "Custom";
        if (i == 0) {
            channel.mFixVoltageRange = true;
            channel.mFixedVoltageRange = 10.0;
            channel.mFixedOffsetVoltage = 1.0;
            channel.mProbeAttenuationType = ProbeAttenuationType::Custom;
            channel.mProbeInput = 10.0;
        }
        scope.mChannels.push_back(channel);
    }
    settings.mScope = scope;
    SmartCableSettings cable;
    cable.mPortIndex = 1;
    cable.mThresholdOption = "Custom";
    cable.mCustomThreshold = 1.65;
    // Only the entry at index 2 is switched on. With port index 1 it corresponds to
    // DigitalProbeChannel{1, 2} below.
    cable.mChannels = {{false, false, 0.0, false}, {false, false, 0.0, false}, {true, true, 2e-9, true},
                       {false, false, 0.0, false}};
    cable.mDifferentialChannels = {{"Mv200", "Mv0"}, {"Mv200", "Mv0"}, {"Mv200", "Mv0"}, {"Mv200", "Mv0"}};
    settings.mSmartCables = {cable};
    settings.mSavedInstruments = {{MsoInstrumentType::Oscilloscope, 0}, {MsoInstrumentType::DigitalProbe, 1}};
    metadata.mDevice = settings;
    ScopeTriggerDescription trigger;
    trigger.mEventType = "PositivePulse";
    trigger.mThreshold = 0.5;
    trigger.mHysteresisPercentage = 0.01;
    trigger.mHoldOffSeconds = 1e-6;
    trigger.mMinimumPulseSeconds = 1e-6;
    trigger.mMaximumPulseSeconds = 2e-6;
    metadata.mCaptureMode = TriggerCapture{1.0, 0.5, trigger};
    metadata.mTriggerChannel = ScopeChannel{0, DataSourceType::Analog};
    metadata.mBufferSizeBytes = 256ull * 1048576;
    contents.mUsesMsoChannelSettings = true;
    contents.mChannels.push_back(Channel(folder, ScopeChannel{0, DataSourceType::Analog}, "scope-analog-0"));
    contents.mChannels.push_back(Channel(folder, ScopeChannel{1, DataSourceType::Digital}, "scope-digital-1"));
    contents.mChannels.push_back(Channel(folder, DigitalProbeChannel{1, 2}, "probe-1-2"));
    // Same file name and text as in KavroContents, so both captures can be written into one folder
    // without changing each other's trigger store.
    contents.mTriggerStoreFile = folder / "source-trigger-store.bin";
    WriteFileText(contents.mTriggerStoreFile, "triggers");
    contents.mDigitalTriggerSeconds = 5.0;
    // The range starts at 1.0 rather than 0, and the trigger time of 5.0 lies inside it.
    contents.mDataTimeRange = std::make_pair(1.0, 11.0);
    return contents;
}

// Keeps the package's channel order and puts the trigger store last. Three channels and a store
// give four texts; without a store the list is one shorter, with no empty text in its place.
std::vector<std::string> ChannelFileTexts(const VnlCapturePackage& package)
{
    std::vector<std::string> texts;
    for (const VnlChannel& channel : package.mChannels) {
        texts.push_back(ReadFileText(channel.mDataFile));
    }
    if (package.mTriggerStoreFile) {
        texts.push_back(ReadFileText(*package.mTriggerStoreFile));
    }
    return texts;
}

} // namespace Varnel::Automation::Testing

namespace Varnel::Automation::Testing {

// The name is taken relative to the test data folder; an absolute path would replace that folder
// when the two are joined.
std::string TestDataText(const std::string& name)
{
    return ReadFileText(std::filesystem::path(CAPTURE_FILE_TEST_DATA) / name);
}

Result<VnlCapturePackage, std::string> ReadMetadataText(const std::string& text)
{
    auto directory = CreateTemporaryCaptureDirectory();
    if (!directory) {
        return std::string("no temporary folder");
    }
    WriteFileText(directory->Path() / "meta.json", text);
    // The text must be written before this point, because the directory is handed over by move and
    // is not used here again.
    return ReadExtractedCapturePackage(std::move(*directory));
}

// The channels keep the package's own file paths, so the package's files must still exist when the
// contents are saved. Markers are taken from the metadata, which also keeps its own list.
VnlCaptureContents ContentsOf(const VnlCapturePackage& package, const std::filesystem::path& folder)
{
    VnlCaptureContents contents;
    contents.mMetadata = package.mMetadata;
    for (const VnlChannel& channel : package.mChannels) {
        contents.mChannels.push_back(channel);
    }
    if (package.mTriggerStoreFile) {
        contents.mTriggerStoreFile = *package.mTriggerStoreFile;
    } else {
        // The store is optional in a package but a plain path in the contents, so an empty file
        // stands in for a missing one. This is the only case in which the folder is used.
        contents.mTriggerStoreFile = folder / "empty-trigger-store.bin";
        WriteFileText(contents.mTriggerStoreFile, "");
    }
    contents.mDigitalTriggerSeconds = package.mDigitalTriggerSeconds;
    contents.mMarkers = package.mMetadata.mMarkers;
    contents.mAnalyzers = package.mAnalyzers;
    contents.mHighLevelAnalyzers = package.mHighLevelAnalyzers;
    return contents;
}

} // namespace Varnel::Automation::Testing
