// The MSO firmware upgrade: which progress values are published, the
// upgrade on the fake board from required to complete and reset, and its
// failures and refusals.

#include "mso_device/device/mso_firmware_progress.h"

#include "device/mso_board_device_fixture.h"

#include "test_support/log_capture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Testing::WaitUntil;

// Upgrades a fake board and checks the published progress, the flash contents, the analytics
// events and the reset that follows. The fixture prepares an image and a version that calls for
// the upgrade; a test then writes the image, builds the device, records its state callbacks and
// starts the update, whose work goes on in the background. The progress filter is tested by
// itself, fed with plain values. The image has to be in the folder before the update starts.
std::size_t Count(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST(MsoFirmwareProgressFilterTest, PublishesStepsOfMoreThanOnePercent)
{
    struct Case {
        const char* name;
        std::vector<double> reported;
        std::vector<double> published;
    };
    // Each value is compared with the last published one, which starts at 0. In the third case
    // 0.004 and 0.008 are too small, 0.012 is published, and the next to pass is 0.024, which is
    // 0.012 further on. In the second, 0.01 is refused, so 0.02 is measured from 0.
    const Case cases[] = {
        {"the flash's start", {0.01, 0.05, 0.1, 0.105, 0.12, 1.0}, {0.05, 0.1, 0.12, 1.0}},
        {"exactly one percent is not enough", {0.01, 0.02, 0.0300001}, {0.02, 0.0300001}},
        {"small steps add up from the last published value", {0.004, 0.008, 0.012, 0.016, 0.02, 0.024},
         {0.012, 0.024}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The filter remembers what it last let through, so each case starts with a new one.
        MsoFirmwareProgressFilter filter;
        std::vector<double> published;
        for (const double value : c.reported) {
            if (filter.Accept(value)) {
                published.push_back(value);
            }
        }
        EXPECT_EQ(published, c.published);
    }
}

class MsoDeviceUpgradeTest : public MsoBoardDeviceTest {
protected:
    static constexpr std::size_t kImagePages = 20;

    MsoDeviceUpgradeTest()
    {
        mImage = {'C', 'Y', 0x1C, 0xB0};
        for (std::size_t i = mImage.size(); i < kImagePages * 256; ++i) {
            // The cast keeps the low byte, so index 37 gives 259 and is stored as 3. The image
            // ends up 20 pages of 256 bytes, or 5120 bytes, long.
            mImage.push_back(static_cast<uint8_t>(i * 7));
        }
        // This version makes the device ask for the upgrade; with 1.0.54, as in the last test, it
        // waits for wall power instead.
        SetVersion({1, 0, 53});
    }

    void WriteImage() { WriteFile(mFolder.Path() / kMsoFirmwareImageFile, mImage); }

    // A device that waits for its upgrade, with its progress recorded.
    std::shared_ptr<MsoDevice> MakeRequired()
    {
        auto device = Make();
        // Registered once the device exists, so the state it started in is not recorded and the
        // list begins with the update's first step.
        mRegistration = device->GetDeviceStateCallbacks()->RegisterCallback([this](DeviceState state) {
            if (const auto* initializing = std::get_if<DSInitializing>(&state)) {
                EXPECT_FALSE(initializing->mMessage.has_value());
                std::lock_guard lock(mProgressMutex);
                mProgress.push_back(initializing->mProgress);
            }
        });
        const MsoDevice::HealthStatus status = device->GetHealthStatus();
        // Throws if the device is in another kind of state, so a wrong start ends the test here.
        const auto& state = std::get<MsoErrorState::MsoStateInitializing>(status.mMsoState.mValue);
        EXPECT_TRUE(std::holds_alternative<MsoErrorState::MsoFirmwareUpdateRequired>(state.mValue));
        return device;
    }

    std::vector<double> Progress()
    {
        // The callback appends from another thread, so the list is copied under the lock and
        // examined afterwards.
        std::lock_guard lock(mProgressMutex);
        return mProgress;
    }

    bool WasReset() const
    {
        const auto ids = mBoard.CommandIds();
        return std::find(ids.begin(), ids.end(), MsoCommands::kHardReset) != ids.end();
    }

    std::vector<uint8_t> mImage;
    std::mutex mProgressMutex;  // guards mProgress
    std::vector<double> mProgress;
    Graph::RegistrationHandle mRegistration;
};

TEST_F(MsoDeviceUpgradeTest, TheImageIsWrittenWithProgressThenTheDeviceIsReset)
{
    Testing::LogCapture log;
    WriteImage();
    auto device = MakeRequired();
    device->StartFirmwareUpdate();
    // Also ends on the error state, so a failed update is reported with its text at once instead
    // of after the full deadline.
    ASSERT_TRUE(WaitUntil([&] { return WasReset() || IsError(*device); }));
    ASSERT_TRUE(WasReset()) << ErrorText(*device);

    // Start, the flash's 0.05 and 0.1, pages 16 to 19 of 20, the end, complete.
    std::vector<double> expected{0.0, 0.05, 0.1};
    for (std::size_t page = 16; page < kImagePages; ++page) {
        // Page 16 gives 0.1 + 0.85 * 16 / 20 = 0.78 and page 19 gives 0.9075. The steps of 0.0425
        // are over one percent, so the filter drops none of them.
        expected.push_back(0.1 + 0.85 * static_cast<double>(page) / kImagePages);
    }
    expected.push_back(1.0);
    // The complete state starts again at 0.0, so the last value recorded is lower than the 1.0
    // before it.
    expected.push_back(0.0);
    const std::vector<double> progress = Progress();
    // The loop indexes both lists by the expected size, so a length mismatch must stop the test
    // first.
    ASSERT_EQ(progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_DOUBLE_EQ(progress[i], expected[i]) << i;
    }
    const MsoDevice::HealthStatus status = device->GetHealthStatus();
    const auto& state = std::get<MsoErrorState::MsoStateInitializing>(status.mMsoState.mValue);
    EXPECT_TRUE(std::holds_alternative<MsoErrorState::MsoFirmwareUpdateComplete>(state.mValue));
    EXPECT_EQ(device->GetDeviceState(), DeviceState(DSInitializing{0.0, std::nullopt}));
    EXPECT_EQ(mAnalytics.Named("msoFwUpdateStarted").size(), 1U);
    EXPECT_EQ(mAnalytics.Named("msoFwUpdateFinished").size(), 1U);
    ASSERT_FALSE(mClock.mSleeps.empty());
    EXPECT_EQ(mClock.mSleeps.back(), std::chrono::milliseconds(500)) << "the pause before the reset";
    mBoard.Update([&](MsoTesting::FakeMsoBoard& board) {
        // Compares only as many bytes as the image has; the flash beyond it is not examined.
        EXPECT_TRUE(std::equal(mImage.begin(), mImage.end(), board.Flash().mMemory.begin()));
    });

    // A second request finds the upgrade done.
    device->StartFirmwareUpdate();
    EXPECT_TRUE(WaitUntil([&] {
        return log.Text().find("Attempting to start firmware update, but not in MsoFirmwareUpdateRequired state") !=
               std::string::npos;
    }));
    EXPECT_NE(log.Text().find("Starting firmware upgrade for Rev"), std::string::npos);
    EXPECT_EQ(mAnalytics.Named("msoFwUpdateStarted").size(), 1U);
}

TEST_F(MsoDeviceUpgradeTest, FailuresEndInTheErrorStateWithoutAReset)
{
    struct Case {
        const char* name;
        bool image;
        std::optional<std::size_t> stuckAfter;  // flash commands before it hangs
    };
    // The image is read once per folder for the process: "no image" first.
    for (const Case& c : {Case{"no image", false, std::nullopt}, Case{"a flash command fails halfway", true, 30}}) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture log;
        if (c.image) {
            WriteImage();
        }
        // Set before the device is built, so the hang strikes during the update: after 30 flash
        // commands in the second case, not at all in the first.
        mBoard.Update([&](MsoTesting::FakeMsoBoard& board) { board.Flash().mStuckBusyAfter = c.stuckAfter; });
        auto device = MakeRequired();
        device->StartFirmwareUpdate();
        ASSERT_TRUE(WaitUntil([&] { return IsError(*device); }));
        EXPECT_EQ(ErrorText(*device), "Failed during firmware update");
        EXPECT_EQ(ErrorOf(*device), (MsoErrorState::MsoStateError{MsoErrorState::MsoUnknownError{}}));
        EXPECT_NE(log.Text().find("Failed to update firmware: "), std::string::npos);
        EXPECT_FALSE(WasReset());
        EXPECT_EQ(mAnalytics.Named("msoFwUpdateFinished").size(), 0U);
        // The device goes before the flash is freed, so it cannot carry on with the board as it
        // recovers.
        device.reset();
        mBoard.Update([](MsoTesting::FakeMsoBoard& board) { board.Flash().mStuckBusy = false; });
    }
}

TEST_F(MsoDeviceUpgradeTest, RequestsInOtherStatesOnlyWarn)
{
    SetVersion({1, 0, 54});
    WriteImage();
    Testing::LogCapture log;
    auto waiting = Make();
    auto simulated = MakeSimulated();
    simulated->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return IsReady(*simulated); }));
    waiting->StartFirmwareUpdate();
    simulated->StartFirmwareUpdate();
    EXPECT_TRUE(WaitUntil([&] {
        // Two devices are asked and each must warn, so finding the text once would not be enough.
        return Count(log.Text(), "Attempting to start firmware update, but not in MsoFirmwareUpdateRequired state") ==
               2;
    }));
    EXPECT_EQ(waiting->GetDeviceState(), DeviceState(DSInitializing{0.0, "Waiting for wall power"}));
    EXPECT_TRUE(IsReady(*simulated));
    // Neither request got as far as the start event, so the refusal comes before any upgrade work
    // is reported.
    EXPECT_TRUE(mAnalytics.Named("msoFwUpdateStarted").empty());
}

} // namespace
} // namespace Varnel
