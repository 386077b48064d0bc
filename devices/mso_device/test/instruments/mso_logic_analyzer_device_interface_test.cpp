/*
 * Drives the logic analyzer cable interface against a fake board that has a FakeSmartCable on port
 * 2, and checks both the messages sent and the state the fake cable ends in. The fixture's tests
 * go through mLa, from plain register writes to flash pages and then to the metadata record stored
 * on one of those pages. Faults are set as fields of the fake cable before the call, and waits run
 * on a fake poll clock. The remaining tests cover the port state reported by the board and the
 * free functions for version, LED colour and metadata text.
 */
#include "mso_device/instruments/mso_logic_analyzer_device_interface.h"

#include "board/mso_test_fixture.h"
#include "mso_device_testing/fake_poll_clock.h"
#include "mso_device_testing/fake_smart_cable.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Bytes = std::vector<uint8_t>;
using MsoTesting::FakeSmartCable;
using H = DiffDigitalProbeHysteresis;
using T = DiffDigitalProbeThreshold;

constexpr uint8_t kPort = 2;

class MsoLaCableTest : public MsoBoardTest {
protected:
    // The cable is plugged into the same port that mLa addresses, and the poll clock is swapped
    // before a test makes its first call, so busy waits are counted in mClock and take no real
    // time.
    MsoLaCableTest()
        : mCable(std::make_shared<FakeSmartCable>())
        , mLa(mInterface.get(), kPort)
    {
        mBoard.Cable(kPort).mSmartCable = mCable;
        mInterface->SetPollClock(mClock.Clock());
    }

    // The message text of what `action` throws as a DeviceError.
    static std::string ErrorOf(const std::function<void()>& action)
    {
        // Just DeviceError is caught; another exception type, such as MsoSerializationError, needs
        // its own try block. The fallback text differs from the expected messages, so a call that
        // wrongly succeeds fails the comparison.
        try {
            action();
        } catch (const DeviceError& error) {
            return error.message();
        }
        return "no exception";
    }

    std::shared_ptr<FakeSmartCable> mCable;
    MsoTesting::FakePollClock mClock;
    MsoLogicAnalyzerDeviceInterface mLa;
};

// Variant 3 maps 3.3 V to the full 12-bit code 4095, so 1.65 V gives 2047.5, which is cut to 2047
// and not rounded up. Variants 0 and 2 scale the voltage down first, which is why 5.0 V fits there
// as 1233 but is clamped to 4095 on variant 3. Negative input and NaN both end at code 0; NaN
// needs its own care because converting it to an integer is undefined.
TEST_F(MsoLaCableTest, DacVoltageIsScaledClampedAndQuantized)
{
    const struct {
        uint32_t variant;
        double volts;
        uint32_t code;
    } cases[] = {
        {3, 1.65, 2047},  {0, 1.65, 407},  {2, 1.65, 407},   {3, -1.0, 0}, {3, 5.0, 4095},
        {0, 5.0, 1233},   {3, 3.3, 4095},  {3, std::nan(""), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "variant " << c.variant << " at " << c.volts << " V");
        mLa.DigitalProbe_SetDacVoltage(c.variant, c.volts);
        EXPECT_EQ(mCable->ThresholdRegister(), c.code);
    }
}

// Bits 0 to 3 hold one threshold bit per channel and bits 4 to 7 one hysteresis bit per channel.
// Channel 2 at Mv0 and Mv400 therefore sets bit 2 (0x04) and bit 6 (0x40), together 0x44. Mv700
// and Mv200 leave their bits clear, the same value the default selectors give.
TEST_F(MsoLaCableTest, DifferentialSelectorsFillThresholdAndHysteresisBits)
{
    const struct {
        const char* name;
        std::array<DiffDigitalProbeSelectors, 4> channels;
        uint32_t value;
    } cases[] = {
        {"every threshold 1", {{{H::Mv200, T::Mv0}, {H::Mv200, T::Mv0}, {H::Mv200, T::Mv0}, {H::Mv200, T::Mv0}}}, 0x0F},
        {"channel 2 at Mv0 and Mv400",
         {{{H::Mv200, T::Mv700}, {H::Mv200, T::Mv700}, {H::Mv400, T::Mv0}, {H::Mv200, T::Mv700}}},
         0x44},
        {"channel 0 hysteresis only",
         {{{H::Mv400, T::Mv700}, {H::Mv200, T::Mv700}, {H::Mv200, T::Mv700}, {H::Mv200, T::Mv700}}},
         0x10},
        {"defaults", {}, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mLa.DiffDigitalProbe_SetConfiguration(c.channels);
        EXPECT_EQ(mCable->ThresholdRegister(), c.value);
    }
}

TEST_F(MsoLaCableTest, LedColourGoesToBothRegistersSecondRegisterFirst)
{
    mLa.SetLedColor({0xC0, 0x2C, 0x80});
    // This refers to the port's live message list, so the count is checked before ReadRegister is
    // called below. The first colour byte sits in the lowest bits of the word: C0, 2C, 80 becomes
    // 0x802CC0.
    const auto& messages = mBoard.Cable(kPort).mMessages;
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0].vendorUse15Bits, 0x400B);
    EXPECT_EQ(messages[1].vendorUse15Bits, 0x4009);
    EXPECT_EQ(messages[1].pdos[0], 0x802CC0U);
    EXPECT_EQ(mCable->LedColor(), (std::array<uint8_t, 3>{0xC0, 0x2C, 0x80}));
    EXPECT_EQ(mLa.ReadRegister(0x0009), 0x802CC0U);
}

// An index up to 5120 is taken as it stands, whatever the fallback register holds. Above that the
// fallback is used, and it must be exactly 255, or the call throws.
TEST_F(MsoLaCableTest, ManufacturingPageIndexFallsBackTo255)
{
    const struct {
        uint32_t index;
        uint32_t fallback;
        const char* expected;
    } cases[] = {
        {0, 255, "0"},
        {5120, 7, "5120"},
        {5121, 255, "255"},
        {0xFFFFFFFF, 255, "255"},
        {5121, 7, "Invalid mfg page index, you may need to update the LA firmware: 7 != 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        mCable->mRegisters[0x2B04] = c.index;
        mCable->mRegisters[0x2FF1] = c.fallback;
        std::string result;
        const std::string error = ErrorOf([&] { result = std::to_string(mLa.GetManufacturingPageIndex()); });
        // std::to_string never yields an empty string, so an empty result means that the call
        // threw and the error text is what counts.
        EXPECT_EQ(result.empty() ? error : result, c.expected);
    }
}

// The status is polled at most 25 times, with 2 ms between polls: 24 busy answers still succeed
// after 24 sleeps, while 25 run into the timeout.
TEST_F(MsoLaCableTest, ReadFlashPagePollsTheStatusThenReadsTheWindow)
{
    Bytes stored(FakeSmartCable::kPageSize);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        stored[i] = static_cast<uint8_t>(i * 7);
    }
    mCable->SetPage(12, stored);
    mCable->mStatusBusyReads = 24;
    EXPECT_EQ(mLa.ReadFlashPage(12, 2048), stored);
    EXPECT_EQ(mCable->mPageReads, (std::vector<uint32_t>{12}));
    EXPECT_EQ(mClock.mSleeps.size(), 24U);
    EXPECT_EQ(mClock.mSleeps.front(), std::chrono::milliseconds(2));

    EXPECT_EQ(mLa.ReadFlashPage(12, 10), Bytes(stored.begin(), stored.begin() + 10));

    mCable->mStatusBusyReads = 25;
    EXPECT_EQ(ErrorOf([&] { (void)mLa.ReadFlashPage(12, 4); }), "Timed out waiting for LA flash cache read");
    // Cleared so that the bad page index is what fails next, not another timeout.
    mCable->mStatusBusyReads = 0;
    EXPECT_EQ(ErrorOf([&] { (void)mLa.ReadFlashPage(9000, 4); }), "Invalid flash page index");
}

// A short page with erase is padded to a full page and committed by the
// cable itself; without erase it is committed explicitly and only clears bits.
TEST_F(MsoLaCableTest, FlashPageWritesWithAndWithoutErase)
{
    // The page starts with bits already cleared, so a write that skipped the erase would leave
    // 0x0F or less in it, not the expected bytes.
    mCable->SetPage(30, Bytes(FakeSmartCable::kPageSize, 0x0F));
    const Bytes data(100, 0x3C);

    mLa.WriteFlashPage(30, data, true, false);
    ASSERT_EQ(mCable->mPageWrites.size(), 1U);
    EXPECT_EQ(mCable->mPageWrites[0].mPage, 30U);
    EXPECT_EQ(mCable->mPageWrites[0].mCommand, 2U);
    EXPECT_TRUE(mCable->mCommitWords.empty());
    Bytes expected(FakeSmartCable::kPageSize, 0xFF);
    std::fill_n(expected.begin(), 100, 0x3C);
    EXPECT_EQ(mCable->Page(30), expected) << "erased, then 100 data bytes and 0xFF";

    mLa.WriteFlashPage(30, Bytes(100, 0xF5), false, false);
    ASSERT_EQ(mCable->mPageWrites.size(), 2U);
    EXPECT_EQ(mCable->mPageWrites[1].mCommand, 8U);
    EXPECT_EQ(mCable->mCommitWords, (std::vector<uint32_t>{9}));
    // Flash programming without an erase can only turn ones into zeros, so the result is old AND
    // new: 0x3C & 0xF5 = 0x34. The padding after byte 100 stays 0xFF.
    std::fill_n(expected.begin(), 100, 0x34);
    EXPECT_EQ(mCable->Page(30), expected) << "not erased: the old bits are kept where the new are 0";
}

TEST_F(MsoLaCableTest, FlashPageWriteFailuresAreReported)
{
    const struct {
        const char* name;
        std::function<void()> setup;
        uint32_t page;
        std::size_t size;
        const char* text;
    } cases[] = {
        {"erase error", [&] { mCable->mStatusErrorBits = 1U << 16; }, 1, 2048, "Flash page erase error 0X10000"},
        {"commit error", [&] { mCable->mStatusErrorBits = 1U << 17; }, 1, 2048, "Flash page commit error 0X20000"},
        {"page outside the flash", [] {}, 9000, 2048, "Invalid flash page index 9000, status 0X80000"},
        {"always busy", [&] { mCable->mStatusBusyReads = 25; }, 1, 2048, "Timed out waiting for LA flash cache commit"},
        {"too long", [] {}, 1, 2049, "Invalid page size 0X801"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fake cable, so a fault left over from the case before would hide the
        // error that the next one expects.
        mCable->mStatusErrorBits = 0;
        mCable->mStatusBusyReads = 0;
        c.setup();
        EXPECT_EQ(ErrorOf([&] { mLa.WriteFlashPage(c.page, Bytes(c.size, 0), true, false); }), c.text);
    }
}

TEST_F(MsoLaCableTest, ErasePagesChecksItsArgumentsBeforeWriting)
{
    EXPECT_EQ(ErrorOf([&] { mLa.ErasePages(0x100, 1); }), "Invalid erase page number 0X100");
    EXPECT_EQ(ErrorOf([&] { mLa.ErasePages(3, 0); }), "Invalid erase page count 0X0");
    // Both refusals come before anything is sent to the cable.
    EXPECT_TRUE(mBoard.Cable(kPort).mMessages.empty());

    mCable->SetPage(3, Bytes(16, 0));
    mCable->SetPage(4, Bytes(16, 0));
    mCable->mEraseBusyReads = 3;
    mLa.ErasePages(3, 2);
    // The command word carries the guard in its upper half and the first page, 3, in its lower
    // half. Both recorded commands use the same word.
    const uint32_t command = (MsoLogicAnalyzerDeviceInterface::kEraseGuard << 16) | 3;
    EXPECT_EQ(mCable->mEraseCommands,
              (std::vector<std::pair<uint32_t, uint32_t>>{{1, command}, {2, command}}));
    EXPECT_EQ(mCable->Page(3), Bytes(FakeSmartCable::kPageSize, 0xFF));
    EXPECT_EQ(mCable->Page(4), Bytes(FakeSmartCable::kPageSize, 0xFF));

    mCable->mEraseResult = 0x21;
    EXPECT_EQ(ErrorOf([&] { mLa.ErasePages(3, 1); }), "Flash page erase: error 0X21");

    mCable->mEraseStuck = true;
    // The erase wait is limited by time and never sleeps, so the fake clock has to advance by
    // itself. At 100 ms a look, the five seconds are passed after about fifty looks.
    mClock.mStepPerNow = std::chrono::milliseconds(100);
    EXPECT_EQ(ErrorOf([&] { mLa.ErasePages(3, 1); }), "Timed out waiting for LA flash page erase");
    EXPECT_GT(mClock.Elapsed(), std::chrono::seconds(5));
    EXPECT_TRUE(mClock.mSleeps.empty()) << "the erase wait polls without pausing";
}

TEST_F(MsoLaCableTest, MetadataRoundTripsThroughTheManufacturingPage)
{
    MsoLaSmartCableMetadata record;
    record.mAssemblyPartNumber = MsoLaSmartCableAssemblyPartNumber::DiffDigitalProbe;
    record.mBoardPartNumber = MsoLaSmartCableBoardPartNumber::DiffDigitalProbe;
    record.mBoardRevision = MsoLaSmartCableBoardRevision::Rev0A;
    // Wider than 32 bits, so a round trip that cut the ID to 32 bits would lose the leading 0x12.
    record.mBoardId = 0x1234567890ULL;
    mCable->mRegisters[0x2B04] = 77;
    mLa.WriteMetadata(record);
    EXPECT_EQ(mCable->mPageWrites.back().mPage, 77U);
    EXPECT_EQ(mLa.ReadMetadata(), record);

    // The record placed by the fake's own helper must equal, byte for byte, the page WriteMetadata
    // produced. Tests that prepare a cable with the helper depend on this.
    MsoTesting::FakeSmartCable other;
    other.SetManufacturingRecord(record);
    EXPECT_EQ(Bytes(other.Page(FakeSmartCable::kDefaultManufacturingPage)), mCable->Page(77));
}

TEST_F(MsoLaCableTest, UnreadableOrUnverifiedMetadataIsAnError)
{
    try {
        (void)mLa.ReadMetadata();
        FAIL() << "an erased page parsed";
    } catch (const MsoSerializationError& error) {
        EXPECT_EQ(error.message(), "Failed to serialize metadata: InvalidMagicToken");
    }

    // The page reads back with one bit flipped.
    mBoard.Cable(kPort).mResponseFilter = [](PdUvdmTransfer& response) {
        // Only the data read back is altered, so the write itself goes through and the failure
        // must come from WriteMetadata comparing the page with what it sent.
        if (response.vendorUse15Bits == 0x3000) {
            response.pdos[0] ^= 1;
        }
    };
    EXPECT_EQ(ErrorOf([&] { mLa.WriteMetadata(MsoLaSmartCableMetadata{}); }),
              "Manufacturing flash page verification failed");
}

// The fake board's state entries land on the firmware ports the device reads.
TEST_F(MsoBoardTest, PluggedSmartCablesAppearOnTheirFirmwarePorts)
{
    // A plug count of 300 does not fit in eight bits, so it shows that the count is not cut to a
    // byte.
    MsoTesting::PlugSmartCable(mBoard, 0, {.mPlugCount = 300, .mOrientation = 1});
    MsoTesting::PlugSmartCable(mBoard, 2,
                               {.mPlugCount = 7,
                                .mOrientation = 2,
                                .mProductId = MsoTesting::SmartCableProductId(SmartCableType::DiffDigitalProbe),
                                .mVersion = 5});
    MsoTesting::PlugSmartCable(mBoard, 4, {.mPlugCount = 33, .mOrientation = 0, .mVendorId = 0x1234});
    ScState state = mInterface->GetScState();
    EXPECT_EQ(state.ports[0].plugCount, 300U);
    EXPECT_EQ(state.ports[2].plugCount, 7U);
    EXPECT_EQ(state.ports[2].orientation, 2);
    // The vendor ID takes the low 16 bits and the product ID the high 16. The product ID is
    // widened to uint32_t first so that the shift is done in unsigned arithmetic.
    EXPECT_EQ(SmartCableTypeFromUsbIds(state.ports[2].vid | (uint32_t{state.ports[2].pid} << 16)),
              SmartCableType::DiffDigitalProbe);
    EXPECT_EQ(state.ports[2].cableFlags, 5);
    EXPECT_EQ(state.ports[4].plugCount, 33U);
    EXPECT_EQ(state.ports[4].orientation, 0);
    EXPECT_EQ(SmartCableTypeFromUsbIds(state.ports[4].vid | (uint32_t{state.ports[4].pid} << 16)), std::nullopt);
    EXPECT_EQ(state.ports[1].connected, 0);

    // Unplugging clears the connected flag and the orientation but keeps the plug count, which a
    // reader can use to notice a replug.
    MsoTesting::UnplugSmartCable(mBoard, 2);
    state = mInterface->GetScState();
    EXPECT_EQ(state.ports[2].connected, 0);
    EXPECT_EQ(state.ports[2].orientation, 0);
    EXPECT_EQ(state.ports[2].plugCount, 7U);
}

// All three parts of the version must match: 0.5.1 fails on the last part and 1.6.0 on the first.
TEST(SmartCableVersionTest, Only050And060AreSupported)
{
    const struct {
        MsoFirmwareVersion version;
        std::optional<std::string> error;
    } cases[] = {
        {{0, 5, 0}, std::nullopt},
        {{0, 6, 0}, std::nullopt},
        {{0, 7, 0}, "Unsupported Logic Analyzer Version: 0.7.0"},
        {{0, 0, 0}, "Unsupported Logic Analyzer Version: 0.0.0"},
        {{0, 5, 1}, "Unsupported Logic Analyzer Version: 0.5.1"},
        {{1, 6, 0}, "Unsupported Logic Analyzer Version: 1.6.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.value_or("supported"));
        EXPECT_EQ(SmartCableVersionError(c.version), c.error);
    }
}

TEST(SmartCableLedTest, EachPortHasItsColour)
{
    EXPECT_EQ(SmartCablePortLedColor(0), (std::array<uint8_t, 3>{0xFF, 0x2C, 0x00}));
    EXPECT_EQ(SmartCablePortLedColor(2), (std::array<uint8_t, 3>{0x00, 0x0A, 0x80}));
    EXPECT_EQ(SmartCablePortLedColor(4), (std::array<uint8_t, 3>{0xC0, 0x00, 0x80}));
}

TEST(SmartCableMetadataTextTest, NamesAndNumbersOfEveryField)
{
    MsoLaSmartCableMetadata record;
    record.mAssemblyPartNumber = MsoLaSmartCableAssemblyPartNumber::DiffDigitalProbe;
    record.mBoardRevision = MsoLaSmartCableBoardRevision::Rev0A;
    record.mBoardId = 48879;
    EXPECT_EQ(fmt::format("{}", record), "MSO LA Smart Cable Metadata\n"
                                         "\tMetadata Version: Initial (1)\n"
                                         "\tAssembly PN:      DiffDigitalProbe (302)\n"
                                         "\tBoard PN:         Initial (401)\n"
                                         "\tBoard Revision:   Rev0A (2)\n"
                                         "\tBoard ID:         48879 [0xBEEF]\n");
    // A value without an enumerator makes the formatting throw; it is not printed as a bare
    // number.
    record.mBoardRevision = static_cast<MsoLaSmartCableBoardRevision>(9);
    try {
        (void)MetadataText(record);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No such string");
    }
}

} // namespace
} // namespace Varnel
