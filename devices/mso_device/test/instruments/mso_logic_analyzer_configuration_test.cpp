/*
 * Checks the path of a probe configuration from the queue to the port's registers and the cable.
 * ProbeConfigurationQueue numbers each pushed configuration, hands out the newest one and
 * remembers which was applied; ApplyProbeConfigurationToHardware writes it and records the result
 * in the queue. The first tests cover the pulse width conversion and the queue alone, one of them
 * with a producer thread. The others go through a fixture with a fake board and a fake cable,
 * whose traces show which registers were written, in which order and with which values.
 */
#include "mso_device/instruments/mso_logic_analyzer_configuration.h"

#include "board/mso_test_fixture.h"
#include "mso_device_testing/fake_mso_fpga.h"
#include "mso_device_testing/fake_poll_clock.h"
#include "mso_device_testing/fake_smart_cable.h"
#include "test_support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace Varnel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Port 1 rather than 0, so that a forgotten port offset shows up in the expected values: its
// channels use bits 4 to 7 of the enable registers, and its configuration id register is 384 + 4 =
// 388.
constexpr uint8_t kPort = 1;
constexpr uint16_t kEnables = 448;
constexpr uint16_t kPatternEnables = 452;
constexpr uint16_t kHoldoff = 208;
constexpr uint16_t kConfigurationId = 384 + 4 * kPort;

// The glitch filter register of hardware position `position` on the port.
constexpr uint16_t FilterRegister(uint8_t position)
{
    // For port 1, position 0 gives (0 + 4 + 72) * 4 = 304 and position 3 gives 316. The sum is
    // computed as int, hence the cast back.
    return static_cast<uint16_t>((position + kPort * 4 + 72) * 4);
}

// The default width of 0 samples does not mean a filter of 0: the register then gets the shortest
// length, 5.
DigitalProbeChannelConfiguration Enabled(PulseWidth width = PulseWidth_Samples{0}, bool invert = false)
{
    DigitalProbeChannelConfiguration channel;
    channel.mEnable = true;
    channel.mInvert = invert;
    channel.mMinimumPulseWidth = width;
    return channel;
}

// Channel 0 is the one enabled, while the threshold and hysteresis are set on channel 2, which
// stays disabled. The tests that use this therefore also show that the thresholds of a disabled
// channel reach the cable.
DiffDigitalProbeConfiguration Differential(DiffDigitalProbeThreshold channel2Threshold,
                                           DiffDigitalProbeHysteresis channel2Hysteresis)
{
    DiffDigitalProbeConfiguration configuration;
    configuration.mChannelConfigurations[0].mEnable = true;
    configuration.mChannelConfigurations[2].mThreshold = channel2Threshold;
    configuration.mChannelConfigurations[2].mHysteresis = channel2Hysteresis;
    return configuration;
}

TEST(SmartCablePulseWidthTest, SamplesAndPicosecondsBecomeFilterLengths)
{
    // The expected filters fit rounding down to a multiple of ten and then bounding to 5 through
    // 250000: 123 becomes 120, 17 becomes 10, and 9 becomes 0 and is raised to 5. Picoseconds are
    // first turned into samples with the rate, so 20,000 ps at 1.2e9 are 24 samples and a filter
    // of 20. The two kinds treat overflow differently: a sample count wraps to its low 32 bits,
    // while picoseconds stop at UINT32_MAX.
    const struct {
        const char* name;
        PulseWidth width;
        double rate;
        uint32_t samples;
        uint32_t filter;
    } cases[] = {
        {"0 samples", PulseWidth_Samples{0}, 1.2e9, 0, 5},
        {"9 samples", PulseWidth_Samples{9}, 1.2e9, 9, 5},
        {"123 samples", PulseWidth_Samples{123}, 1.2e9, 123, 120},
        {"1,000,000 samples", PulseWidth_Samples{1'000'000}, 1.2e9, 1'000'000, 250000},
        {"2^32 + 17 samples keep the low 32 bits", PulseWidth_Samples{(int64_t{1} << 32) + 17}, 1.2e9, 17, 10},
        {"20,000 ps at 1e9", PulseWidth_Picoseconds{20'000}, 1e9, 20, 20},
        {"20,000 ps at 1.2e9", PulseWidth_Picoseconds{20'000}, 1.2e9, 24, 20},
        {"huge picoseconds saturate", PulseWidth_Picoseconds{UINT64_MAX}, 1.2e9, UINT32_MAX, 250000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PulseWidthSamples(c.width, c.rate), c.samples);
        EXPECT_EQ(SmartCablePulseWidth(c.width, c.rate), c.filter);
    }
}

TEST(ProbeConfigurationQueueTest, IdsCountFromOneAndOnlyTheNewestIsTaken)
{
    ProbeConfigurationQueue queue{DigitalProbeConfiguration{}};
    int caughtUp = 0;
    // The callback runs when there is nothing to take, which is how a consumer learns that it has
    // caught up.
    EXPECT_FALSE(queue.TakeNext([&] { ++caughtUp; }).has_value()) << "the initial entry is never taken";
    EXPECT_EQ(caughtUp, 1);
    EXPECT_FALSE(queue.GetApplied().has_value());

    DigitalProbeConfiguration first;
    first.mThresholdVoltage = 1.0;
    DigitalProbeConfiguration second;
    second.mThresholdVoltage = 2.0;
    second.mChannelConfigurations[3].mEnable = true;
    EXPECT_EQ(queue.Push(first), 1U);
    EXPECT_EQ(queue.Push(second), 2U);
    EXPECT_EQ(queue.GetPending(), ProbeConfiguration(second));

    // Id 1 is passed over: the second push replaced it before it was taken, so it is never
    // applied.
    const auto next = queue.TakeNext([&] { ++caughtUp; });
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->mId, 2U);
    EXPECT_EQ(next->mConfiguration, ProbeConfiguration(second));
    EXPECT_EQ(ChannelEnables(next->mConfiguration), (std::array<bool, 4>{false, false, false, true}));
    queue.SetApplied(next->mId, next->mConfiguration);
    EXPECT_FALSE(queue.TakeNext([&] { ++caughtUp; }).has_value());
    // One call from the initial entry and one from the line above; the successful TakeNext in
    // between did not run the callback.
    EXPECT_EQ(caughtUp, 2);

    // Giving up moves the applied id along and keeps the applied configuration.
    EXPECT_EQ(queue.Push(first), 3U);
    queue.SkipToLatest();
    EXPECT_EQ(queue.GetAppliedId(), 3U);
    EXPECT_EQ(queue.GetApplied()->mConfiguration, ProbeConfiguration(second));
    // With the applied id at 3, the configuration that was given up is not handed out again.
    EXPECT_FALSE(queue.TakeNext([] {}).has_value());
}

// A configuration pushed while the consumer decides it is caught up is
// still taken by a later run: the consumer only stops (as the task disables
// itself) under the pending mutex, and a push re-arms it afterwards.
TEST(ProbeConfigurationQueueTest, ConcurrentPushesAreNeverLost)
{
    ProbeConfigurationQueue queue{DigitalProbeConfiguration{}};
    constexpr uint64_t kPushes = 2000;
    std::atomic<bool> armed{false};
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (uint64_t i = 1; i <= kPushes; ++i) {
            DigitalProbeConfiguration configuration;
            // The threshold repeats the push number, which is also the id, so the consumer can
            // tell a torn pair of id and configuration from a matching one.
            configuration.mThresholdVoltage = static_cast<double>(i);
            EXPECT_EQ(queue.Push(configuration), i);
            armed.store(true, std::memory_order_release);  // the task is enabled after the push
        }
        done.store(true, std::memory_order_release);
    });
    while (true) {
        // Read before the queue is drained. Once done is seen as true, the acquire load makes the
        // pushes before it visible, so the last drain finds the newest entry. Read after the
        // drain, it could be true although a push had slipped in between, and the loop would end
        // too early.
        const bool finished = done.load(std::memory_order_acquire);
        if (!armed.exchange(false, std::memory_order_acq_rel) && !finished) {
            continue;
        }
        // Drains until nothing is pending, because one armed flag can stand for several pushes.
        // Fewer than 2000 configurations may come through here, since newer ones replace those not
        // yet taken.
        while (auto next = queue.TakeNext([] {})) {
            queue.SetApplied(next->mId, next->mConfiguration);
            const auto& applied = std::get<DigitalProbeConfiguration>(next->mConfiguration);
            EXPECT_EQ(applied.mThresholdVoltage, static_cast<double>(next->mId))
                << "id and configuration belong together";
        }
        if (finished) {
            break;
        }
    }
    // Joined before the final checks; leaving the test with a joinable thread would end the
    // process.
    producer.join();
    EXPECT_EQ(queue.GetAppliedId(), kPushes);
    EXPECT_EQ(std::get<DigitalProbeConfiguration>(queue.GetApplied()->mConfiguration).mThresholdVoltage,
              static_cast<double>(kPushes));
}

// Puts a fake smart cable on port 1 of the fake board and keeps one queue and one hardware target
// for the whole test. Repeated Apply calls therefore build on each other: the queue still knows
// the configuration applied before, which decides whether the thresholds are written again.
class SmartCableConfigurationTest : public MsoBoardTest {
protected:
    SmartCableConfigurationTest()
        : mCable(std::make_shared<MsoTesting::FakeSmartCable>())
        , mLa(mInterface.get(), kPort)
    {
        mBoard.Cable(kPort).mSmartCable = mCable;
        // Polling runs on the fake clock instead of real time.
        mInterface->SetPollClock(mClock.Clock());
    }

    // Pushes and applies in one step, as the consumer of the queue would, and returns the error
    // record or nothing on success.
    std::optional<MsoInstrumentError> Apply(const ProbeConfiguration& configuration)
    {
        const uint64_t id = mQueue.Push(configuration);
        // Clears the trace so that the checks after each call see the writes and cable messages of
        // that call alone.
        mBoard.ClearTrace();
        return ApplyProbeConfigurationToHardware(mInterface->GetFpga(), mLa, mTarget, mQueue, id, configuration);
    }

    MsoTesting::FakeMsoFpga& Bank() { return mBoard.Fpga(); }
    // Vendor messages that wrote (or read) the cable's threshold register.
    std::size_t ThresholdMessages(bool write)
    {
        std::size_t count = 0;
        for (const PdUvdmTransfer& message : mBoard.Cable(kPort).mMessages) {
            // The write and read codes differ in bit 0x4000; the register number in the low bits
            // is the same.
            count += message.vendorUse15Bits == (write ? 0x4008 : 0x0008) ? 1 : 0;
        }
        return count;
    }

    std::shared_ptr<MsoTesting::FakeSmartCable> mCable;
    MsoTesting::FakePollClock mClock;
    MsoLogicAnalyzerDeviceInterface mLa;
    // The target carries the sample rate used for the pulse widths and the bounds, 0.6 and 3.1
    // volts, to which a single-ended threshold is clamped. Tests change its orientation before
    // applying.
    SmartCableHardwareTarget mTarget{kPort, SmartCableOrientation::CC1, 1.2e9, 0.6, 3.1, 3};
    ProbeConfigurationQueue mQueue{DigitalProbeConfiguration{}};
};

TEST_F(SmartCableConfigurationTest, SingleEndedChannelsThresholdAndEnables)
{
    DigitalProbeConfiguration configuration;
    configuration.mThresholdVoltage = 1.65;
    configuration.mChannelConfigurations[0] = Enabled(PulseWidth_Samples{123}, true);
    configuration.mChannelConfigurations[1] = Enabled();
    configuration.mChannelConfigurations[1].mInternalPatternGeneratorConfiguration =
        MsoFpga::DigitalTestPatternConfiguration{100, 200, 0, 1, 2, 10, 10};
    configuration.mChannelConfigurations[3] = Enabled(PulseWidth_Picoseconds{20'000});

    ASSERT_EQ(Apply(configuration), std::nullopt);

    // Port 1 starts at bit 4, so channels 0, 1 and 3 are bits 4, 5 and 7: 0x10 + 0x20 + 0x80 =
    // 0xB0. The leading 0 keeps the channels off while the other settings change.
    EXPECT_EQ(Bank().WritesTo(kEnables), (std::vector<uint32_t>{0x000, 0x0B0})) << "off first, then ch 0, 1 and 3";
    EXPECT_EQ(Bank().WritesTo(kConfigurationId), (std::vector<uint32_t>{1}));
    // Bit 20 carries the inversion and the low bits the filter length, 123 samples rounded down to
    // 120.
    EXPECT_EQ(Bank().WritesTo(FilterRegister(0)), (std::vector<uint32_t>{(1U << 20) | 120}));
    EXPECT_EQ(Bank().WritesTo(FilterRegister(1)), (std::vector<uint32_t>{5}));
    EXPECT_TRUE(Bank().WritesTo(FilterRegister(2)).empty()) << "a disabled channel writes nothing";
    // 20,000 ps at the target's rate of 1.2e9 are 24 samples, which become a filter of 20.
    EXPECT_EQ(Bank().WritesTo(FilterRegister(3)), (std::vector<uint32_t>{20}));
    EXPECT_EQ(Bank().WritesTo(528 + 4 * (kPort * 4 + 1)), (std::vector<uint32_t>{10})) << "pattern on-time of ch 1";
    EXPECT_EQ(Bank().WritesTo(kPatternEnables).back(), 1U << (kPort * 4 + 1));
    EXPECT_EQ(Bank().WritesTo(kHoldoff), (std::vector<uint32_t>{200000}));
    // The expected codes fit volts * 4095 / 3.3 with the fraction cut off: 1.65 gives 2047.5 and
    // so 2047.
    EXPECT_EQ(mCable->ThresholdRegister(), 2047U);
    EXPECT_EQ(ThresholdMessages(false), 1U) << "the threshold is read back once";
    EXPECT_EQ(mQueue.GetAppliedId(), 1U);
    EXPECT_EQ(mQueue.GetApplied()->mConfiguration, ProbeConfiguration(configuration));
}

TEST_F(SmartCableConfigurationTest, Cc2PutsLogicalChannelZeroAtPositionThree)
{
    // With CC2 the positions on the port are reversed, so filter and enable bit follow the
    // hardware position, 3, while the pattern enable keeps using the logical channel, 0.
    mTarget.mOrientation = SmartCableOrientation::CC2;
    DigitalProbeConfiguration configuration;
    configuration.mChannelConfigurations[0] = Enabled(PulseWidth_Samples{40});
    configuration.mChannelConfigurations[0].mInternalPatternGeneratorConfiguration =
        MsoFpga::DigitalTestPatternConfiguration{};
    ASSERT_EQ(Apply(configuration), std::nullopt);

    EXPECT_EQ(Bank().WritesTo(FilterRegister(3)), (std::vector<uint32_t>{40}));
    EXPECT_TRUE(Bank().WritesTo(FilterRegister(0)).empty());
    EXPECT_EQ(Bank().WritesTo(kEnables).back(), 1U << (kPort * 4 + 3));
    EXPECT_EQ(Bank().WritesTo(kPatternEnables).back(), 1U << (kPort * 4 + 0)) << "the pattern stays on channel 0";
}

TEST_F(SmartCableConfigurationTest, ThresholdIsClampedAndOnlyWrittenWhenItChanges)
{
    // The cable and the queue are shared by the cases, so each needs a code that differs from the
    // one before; otherwise the single threshold write expected on the first Apply would not
    // happen.
    const struct {
        double volts;
        uint32_t code;
        const char* warning;
    } cases[] = {
        {5.0, 3846, "Requested LASC voltage out of range: 5, clamping to 3.1"},
        {0.2, 744, "Requested LASC voltage out of range: 0.2, clamping to 0.6"},
        {1.65, 2047, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volts);
        Testing::LogCapture log;
        DigitalProbeConfiguration configuration;
        configuration.mThresholdVoltage = c.volts;
        configuration.mChannelConfigurations[2] = Enabled();
        ASSERT_EQ(Apply(configuration), std::nullopt);
        EXPECT_EQ(mCable->ThresholdRegister(), c.code);
        EXPECT_EQ(ThresholdMessages(true), 1U);
        if (c.warning != nullptr) {
            EXPECT_THAT(log.Text(), HasSubstr(c.warning));
        } else {
            // A value within the bounds must not log the warning, which is why each case has its
            // own capture.
            EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("out of range")));
        }

        // The same threshold again: no DAC write or read-back, but the
        // channels and the holdoff.
        ASSERT_EQ(Apply(configuration), std::nullopt);
        EXPECT_EQ(ThresholdMessages(true), 0U);
        EXPECT_EQ(ThresholdMessages(false), 0U);
        EXPECT_EQ(Bank().WritesTo(FilterRegister(2)), (std::vector<uint32_t>{5}));
        EXPECT_EQ(Bank().WritesTo(kHoldoff), (std::vector<uint32_t>{200000}));
    }
}

TEST_F(SmartCableConfigurationTest, DifferentialThresholdsAreWrittenWhenTheyChange)
{
    const auto changed = Differential(DiffDigitalProbeThreshold::Mv0, DiffDigitalProbeHysteresis::Mv400);
    ASSERT_EQ(Apply(changed), std::nullopt);
    EXPECT_EQ(mCable->ThresholdRegister(), 0x44U);
    EXPECT_EQ(ThresholdMessages(false), 1U);
    // A changed differential threshold comes with a holdoff of 1000000. The repeat below, with
    // nothing changed, gets 200000, the value single-ended probes get even when their threshold
    // changes.
    EXPECT_EQ(Bank().WritesTo(kHoldoff), (std::vector<uint32_t>{1000000}));

    ASSERT_EQ(Apply(changed), std::nullopt);
    EXPECT_EQ(ThresholdMessages(true), 0U);
    EXPECT_EQ(Bank().WritesTo(kHoldoff), (std::vector<uint32_t>{200000}));
    EXPECT_EQ(Bank().WritesTo(FilterRegister(0)), (std::vector<uint32_t>{5}));

    // The threshold alone differs from the last applied configuration, and that is enough for a
    // new write.
    ASSERT_EQ(Apply(Differential(DiffDigitalProbeThreshold::Mv700, DiffDigitalProbeHysteresis::Mv400)), std::nullopt);
    EXPECT_EQ(mCable->ThresholdRegister(), 0x40U);
}

// A failed write leaves the port's channels off and the applied
// configuration as it was, and the queue gives up on what is pending.
TEST_F(SmartCableConfigurationTest, FailingWriteIsAnErrorRecordAndChangesNothing)
{
    DigitalProbeConfiguration good;
    good.mChannelConfigurations[0] = Enabled();
    ASSERT_EQ(Apply(good), std::nullopt);

    DigitalProbeConfiguration next = good;
    next.mThresholdVoltage = 2.0;
    // The holdoff write fails before the channels are switched on again, so the enable register
    // sees the initial 0 and nothing after it.
    Bank().mFailingRegisters.insert(kHoldoff);
    Testing::LogCapture log;
    const auto error = Apply(next);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->mType, MsoInstrumentErrorType::Unknown);
    EXPECT_THAT(error->mReason, StartsWith("Error while updating configuration: "));
    EXPECT_THAT(error->mReason, HasSubstr("I2C NAK"));
    EXPECT_THAT(log.Text(), HasSubstr("Received error while attempting to update LA cable settings"));
    EXPECT_EQ(Bank().WritesTo(kEnables), (std::vector<uint32_t>{0})) << "left off";
    // The id moves on to 2 although the write failed, so the same configuration is not tried
    // again; the applied configuration below remains that of id 1.
    EXPECT_EQ(mQueue.GetAppliedId(), 2U);
    EXPECT_EQ(mQueue.GetApplied()->mConfiguration, ProbeConfiguration(good));

    // Called directly, for failures that occur before any register is written, it builds its
    // reason with the same prefix.
    const MsoInstrumentError refused = SmartCableConfigurationFailed(mQueue, "Cannot use interface");
    EXPECT_EQ(refused.mReason, "Error while updating configuration: Cannot use interface");
}

} // namespace
} // namespace Varnel
