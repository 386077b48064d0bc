/*
 * Tests how a read capture package becomes loadable channels: the data sources, enabled ids and
 * files to load for Kavro and MSO devices, and the rewriting of saved analyzer channel numbers to
 * loaded channel ids. Those tests work on values built in memory. One further test runs an App on
 * real archives and checks that a failed load leaves no session and a failed save leaves no file.
 */
#include "capture_file/capture_io.h"

#include "capture_test_contents.h"
#include "raw_zip.h"

#include "automation_app/session.h"

#include "test_support/result_matchers.h"
#include "test_support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Varnel::Automation {
namespace {

using Varnel::Testing::HoldsError;
using Varnel::Testing::TempDir;

// Builds a package without touching the disk: the "/x/" paths are only compared, never opened.
VnlCapturePackage PackageOf(DeviceType type, std::vector<ChannelIdentity> identities, bool triggerStore)
{
    VnlCapturePackage package;
    package.mMetadata.mDeviceType = type;
    for (const ChannelIdentity& identity : identities) {
        package.mChannels.push_back(VnlChannel{identity, std::nullopt, "/x/" + ChannelDataFileName(identity)});
    }
    if (triggerStore) {
        package.mTriggerStoreFile = "/x/trigger-store.bin";
    }
    return package;
}

// Unwraps the ids so that expectations can be plain lists of strings, in the same order.
std::vector<std::string> Ids(const std::vector<DataId>& ids)
{
    std::vector<std::string> texts;
    for (const DataId& id : ids) {
        texts.push_back(id.mValue);
    }
    return texts;
}

TEST(CaptureIoTest, KavroChannelsCoverTheDeviceAndTheHighestIndex)
{
    // Kavro8 has 8 digital and 8 analog channels, so 16 sources are listed although only one
    // channel was saved. Just that channel is enabled and gets a data file.
    const RestoredChannels kavro8 =
        RestoreKavroChannels(PackageOf(DeviceType::Kavro8, {LegacyChannel{DataSourceType::Digital, 2}}, true));
    ASSERT_EQ(kavro8.mDataSources.size(), 16u);
    EXPECT_EQ(kavro8.mDataSources.front(), (DataSourceDescription{DataId("loaded-digital-0"), DataSourceType::Digital}));
    EXPECT_EQ(kavro8.mDataSources.back(), (DataSourceDescription{DataId("loaded-analog-7"), DataSourceType::Analog}));
    EXPECT_EQ(Ids(kavro8.mEnabledDataIds), std::vector<std::string>{"loaded-digital-2"});
    // The trigger store comes last and carries an empty id, since it belongs to no channel.
    EXPECT_EQ(kavro8.mTargets, (std::vector<SerializationTarget>{
                                   {DataId("loaded-digital-2"), DataCollectionType::Digital, "/x/digital-2.bin"},
                                   {DataId(std::string()), DataCollectionType::Trigger, "/x/trigger-store.bin"}}));
    EXPECT_EQ(kavro8.mIdentities.size(), 1u);

    const RestoredChannels wide = RestoreKavroChannels(PackageOf(
        DeviceType::Kavro16, {LegacyChannel{DataSourceType::Digital, 20}, LegacyChannel{DataSourceType::Analog, 1}}, false));
    // A high saved index widens the list: digital 20 needs sources 0 to 20, which makes 21, and
    // analog 1 needs 2.
    EXPECT_EQ(wide.mDataSources.size(), 21u + 2u);
    EXPECT_EQ(Ids(wide.mEnabledDataIds), (std::vector<std::string>{"loaded-digital-20", "loaded-analog-1"}));
    EXPECT_EQ(wide.mTargets.back().mDataType, DataCollectionType::Analog);

    // An Unknown device with a scope channel gives no Kavro sources, and then the trigger store is
    // not offered on its own either.
    const RestoredChannels none = RestoreKavroChannels(PackageOf(DeviceType::Unknown, {ScopeChannel{0, DataSourceType::Analog}}, true));
    EXPECT_TRUE(none.mDataSources.empty());
    EXPECT_TRUE(none.mTargets.empty());
}

TEST(CaptureIoTest, MsoChannelsAreNamedByTheirIdentity)
{
    const RestoredChannels mso = RestoreMsoChannels(PackageOf(
        DeviceType::Mso, {ScopeChannel{0, DataSourceType::Analog}, DigitalProbeChannel{1, 2}, ScopeChannel{3, DataSourceType::Digital}},
        true));
    EXPECT_EQ(Ids(mso.mEnabledDataIds),
              (std::vector<std::string>{"loaded-scope-analog-0", "loaded-probe-1-2", "loaded-scope-digital-3"}));
    EXPECT_EQ(mso.mDataSources[0].mType, DataSourceType::Analog);
    // Scope analog data loads as a Waveform, whereas a Kavro's analog channel above loads as
    // Analog.
    EXPECT_EQ(mso.mTargets, (std::vector<SerializationTarget>{
                                {DataId("loaded-scope-analog-0"), DataCollectionType::Waveform, "/x/instrument-0-analog-0.bin"},
                                {DataId("loaded-probe-1-2"), DataCollectionType::Digital, "/x/instrument-1-digital-2.bin"},
                                {DataId("loaded-scope-digital-3"), DataCollectionType::Digital, "/x/instrument-0-digital-3.bin"},
                                {DataId(std::string()), DataCollectionType::Trigger, "/x/trigger-store.bin"}}));
}

// A package whose data cannot be read leaves no session behind.
TEST(CaptureIoTest, FailedLoadsLeaveNoSession)
{
    App app(App::Options{false, 5, true, {}});
    TempDir folder;
    const auto archive = folder.Path() / "bad.cap";
    // The metadata is valid and names one channel, so the load gets past it and fails on the
    // channel's data.
    const std::string meta = R"({"version":22,"binData":[{"category":"legacy","type":"Digital","deviceChannel":0,"file":"./digital-0.bin"}],)"
                             R"("data":{"legacyDevice":{"deviceId":"7","deviceType":"Kavro8"},"captureStartTime":{"unixTimeMilliseconds":5}}})";
    Testing::WriteRawZip(archive, {{"meta.json", meta}, {"digital-0.bin", "not a collection"}});

    // Session ids count up by one, so a session made by the failed load would be found under
    // `before + 1`.
    const SessionId before = app.Run([](App::Context& context) { return context.CreateSession(SessionDevices::None).Value(); });
    auto loaded = LoadCaptureFile(app, archive);
    ASSERT_FALSE(loaded.HasValue());
    EXPECT_THAT(loaded.Error().mMessage, ::testing::StartsWith("The capture's data could not be read: "));
    app.Run([&](App::Context& context) { EXPECT_EQ(context.FindSession(before + 1), nullptr); });

    // Cut after 40 characters, the JSON is incomplete, so this load fails at the metadata already.
    Testing::WriteRawZip(archive, {{"meta.json", meta.substr(0, 40)}});
    EXPECT_THAT(LoadCaptureFile(app, archive), HoldsError(CaptureError{0, "The capture's metadata could not be read."}));
    // The session made above never got a capture, so the save is refused before a file appears.
    EXPECT_THAT(SaveCaptureFile(app, before, folder.Path() / "empty.cap"),
                HoldsError(CaptureError{0, "The session has no capture to save."}));
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "empty.cap"));
}

} // namespace
} // namespace Varnel::Automation

namespace Varnel::Automation {
namespace {

TEST(CaptureIoTest, MsoChannelNumbersOfSavedAnalyzersNameLoadedChannels)
{
    PersistedAnalyzer saved;
    saved.mConfiguration.mType = "Async Serial";
    // The saved settings hold channels as plain numbers, which look the same as any other integer
    // setting.
    saved.mConfiguration.mSettings = AnalyzerSettingsMap{
        {"Probe", int64_t{5}},     {"Scope", int64_t{2}},   {"Negative", int64_t{-1}},
        {"Huge", int64_t{100000}}, {"Bits", int64_t{8}},    {"Empty", AnalyzerChannelSetting{}}};
    // Only the settings titled here count as channels, so "Bits" stays 8. "Missing" has no setting
    // and must not be added.
    saved.mChannelSettingTitles = {"Probe", "Scope", "Negative", "Huge", "Empty", "Missing"};

    const AnalyzerConfiguration mso = LoadedAnalyzerConfiguration(saved, true);
    const AnalyzerSettingsMap expected = {
        {"Probe", AnalyzerChannelSetting{"loaded-probe-1-1"}}, {"Scope", AnalyzerChannelSetting{"loaded-scope-digital-2"}},
        {"Negative", int64_t{-1}}, {"Huge", int64_t{100000}}, {"Bits", int64_t{8}}, {"Empty", AnalyzerChannelSetting{}}};
    EXPECT_EQ(mso.mSettings, expected);
    // Without the MSO flag the configuration comes back unchanged.
    EXPECT_EQ(LoadedAnalyzerConfiguration(saved, false), saved.mConfiguration);
}

} // namespace
} // namespace Varnel::Automation
