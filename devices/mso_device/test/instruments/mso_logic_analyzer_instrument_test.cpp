/*
 * Tests the logic analyzer instrument from construction to data output, on a fake device whose
 * interface leads to the fake board and a fake cable on port 3. Configure hands back an ID at once
 * while the work runs on a task executor, so the tests wait for it to go idle before they look at
 * registers, errors or the applied configuration. Data then reaches the callbacks either from
 * encoded packets through HandleData and FlushPendingData or, on a simulated device, from Simulate
 * and SimulateLastStep. The simulation tests mix real sleeps, which decide how much data is due,
 * with a fake steady clock, which decides how long the work seems to take.
 */
#include "mso_device/instruments/mso_logic_analyzer_instrument.h"

#include "board/mso_test_fixture.h"
#include "mso_device_testing/fake_instrument_device.h"
#include "mso_device_testing/fake_mso_fpga.h"
#include "mso_device_testing/fake_poll_clock.h"
#include "mso_device_testing/fake_smart_cable.h"
#include "mso_device_testing/mso_packet_encoder.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/varnel_exception.h"

#include "test_support/log_capture.h"
#include "test_support/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace Varnel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using MsoTesting::FakeInstrumentDevice;

constexpr uint8_t kPort = 3;
constexpr uint16_t kEnables = 448;
// Each port has its own configuration ID register, four apart: port 3 gives 384 + 12 = 396.
constexpr uint16_t kConfigurationId = 384 + 4 * kPort;

// Each port owns four consecutive filter slots, and the register numbers go up in steps of 4.
// Position 3 on port 3 gives (3 + 12 + 72) * 4 = 348.
constexpr uint16_t FilterRegister(uint8_t position)
{
    return static_cast<uint16_t>((position + kPort * 4 + 72) * 4);
}

// All three roles return the same executor, so one WaitForIdle covers the work the instrument
// posts, whichever role it asked for.
class ExecutorProvider : public Graph::TaskExecutorProvider {
public:
    std::shared_ptr<Tasks::TaskExecutor> GetGeneralExecutor() override { return mExecutor; }
    std::shared_ptr<Tasks::TaskExecutor> GetRenderExecutor() override { return mExecutor; }
    std::shared_ptr<Tasks::TaskExecutor> GetMemoryDeleterExecutor() override { return mExecutor; }

    std::shared_ptr<Tasks::TaskExecutor> mExecutor = std::make_shared<Tasks::TaskExecutor>(1, "LaTest");
};

MsoLaSmartCableMetadata CableRecord()
{
    MsoLaSmartCableMetadata record;
    record.mBoardRevision = MsoLaSmartCableBoardRevision::Rev0B;
    record.mBoardId = 77;
    return record;
}

SharedSpanList SpanOf(const std::vector<uint8_t>& bytes)
{
    return MsoTesting::ToSharedSpanList(bytes);
}

// A steady clock that moves mPerLook ms at every look.
struct LookClock {
    std::atomic<int64_t> mNow{0};
    std::atomic<int64_t> mPerLook{0};

    MsoSimulation::SteadyClock Clock()
    {
        // The new value is returned, so the first look is already one step ahead, and with
        // mPerLook at 0 time stands still. The function keeps a pointer to this object, so the
        // LookClock must outlive the instrument that uses it.
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mNow += mPerLook)); };
    }
};

// The instrument on a fake device whose interface reaches the fake board,
// with a cable that holds a valid identity record on port 3.
class MsoLogicAnalyzerInstrumentTest : public MsoBoardTest {
protected:
    MsoLogicAnalyzerInstrumentTest()
    {
        // The provider must be in the injector before an instrument is made, because the
        // constructor throws when it finds no executor. The interface goes to the fake device as a
        // plain pointer and stays owned by the board fixture.
        mInjector.Add(mProvider);
        mFake.mInterface = mInterface.get();
        mInterface->SetPollClock(mClock.Clock());
        mCable->SetManufacturingRecord(CableRecord());
        mBoard.Cable(kPort).mSmartCable = mCable;
    }

    // The defaults describe a cable that construction accepts, so a test names just the property
    // it varies.
    SmartCableMetadata Metadata(SmartCableType type = SmartCableType::DigitalProbe,
                                SmartCableOrientation orientation = SmartCableOrientation::CC1,
                                MsoFirmwareVersion version = {0, 6, 0}, uint8_t port = kPort) const
    {
        return SmartCableMetadata{port, orientation, type, version};
    }

    std::unique_ptr<MsoLogicAnalyzerInstrument> Make(const SmartCableMetadata& metadata)
    {
        auto instrument = std::make_unique<MsoLogicAnalyzerInstrument>(mInjector, &mFake, metadata);
        // Construction queues the default configuration as ID 1. Waiting here means that a test's
        // own first Configure gets ID 2 and finds nothing pending.
        WaitForIdle();
        return instrument;
    }

    // On a simulated device, its steady clock `clock`.
    std::unique_ptr<MsoLogicAnalyzerInstrument> MakeSimulated(LookClock& clock)
    {
        // The flag has to be set before construction, which already behaves differently on a
        // simulated device: it skips the version check and leaves the cable alone.
        mFake.mSimulated = true;
        auto instrument = Make(Metadata());
        instrument->SetSteadyClock(clock.Clock());
        return instrument;
    }

    void WaitForIdle() { mProvider->mExecutor->WaitForIdle(); }

    // Collects what the data callbacks receive.
    struct Received {
        // Guards mBatches between the callback that fills it and the test that counts it.
        std::mutex mMutex;
        std::vector<std::shared_ptr<Graph::VectorMsoDigitalMessage>> mBatches;

        std::size_t Count()
        {
            std::lock_guard lock(mMutex);
            return mBatches.size();
        }
    };

    Graph::RegistrationHandle Collect(MsoLogicAnalyzerInstrument& instrument, Received& received)
    {
        // The callback refers to received, so received must outlive the registration. The tests
        // get this by declaring it before the handle.
        return instrument.RegisterDataCallback([&received](std::shared_ptr<Graph::VectorMsoDigitalMessage> batch) {
            std::lock_guard lock(received.mMutex);
            received.mBatches.push_back(std::move(batch));
        });
    }

    MsoTesting::FakeMsoFpga& Bank() { return mBoard.Fpga(); }

    std::shared_ptr<ExecutorProvider> mProvider = std::make_shared<ExecutorProvider>();
    DependencyInjector mInjector;
    FakeInstrumentDevice mFake;
    MsoTesting::FakePollClock mClock;
    std::shared_ptr<MsoTesting::FakeSmartCable> mCable = std::make_shared<MsoTesting::FakeSmartCable>();
};

TEST_F(MsoLogicAnalyzerInstrumentTest, ConstructionIdentifiesOrRefusesTheCable)
{
    struct Case {
        const char* mName;
        SmartCableType mType;
        MsoFirmwareVersion mVersion;
        uint8_t mPort;
        bool mForcePort2;
        bool mRecord;
        std::optional<MsoInstrumentError> mError;
    };
    using E = MsoInstrumentErrorType;
    const Case cases[] = {
        {"0.6.0 single-ended", SmartCableType::DigitalProbe, {0, 6, 0}, kPort, false, true, std::nullopt},
        {"0.5.0 differential", SmartCableType::DiffDigitalProbe, {0, 5, 0}, kPort, false, true, std::nullopt},
        {"0.7.0", SmartCableType::DigitalProbe, {0, 7, 0}, kPort, false, true,
         MsoInstrumentError{E::UnsupportedSmartCableVersion, "Unsupported Logic Analyzer Version: 0.7.0"}},
        {"0.5.1", SmartCableType::DigitalProbe, {0, 5, 1}, kPort, false, true,
         MsoInstrumentError{E::UnsupportedSmartCableVersion, "Unsupported Logic Analyzer Version: 0.5.1"}},
        {"forced on port 2", SmartCableType::DigitalProbe, {0, 6, 0}, 2, true, true,
         MsoInstrumentError{E::UnsupportedSmartCableVersion, "Forced unsupported smart cable via envvar (port 2)"}},
        {"forcing spares port 3", SmartCableType::DigitalProbe, {0, 6, 0}, kPort, true, true, std::nullopt},
        {"unreadable record", SmartCableType::DigitalProbe, {0, 6, 0}, kPort, false, false,
         MsoInstrumentError{E::Unknown, "Unable to identify device"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        // Each case gets its own cable, so an LED colour or record from an earlier case cannot
        // pass for this one's.
        auto cable = std::make_shared<MsoTesting::FakeSmartCable>();
        if (c.mRecord) {
            cable->SetManufacturingRecord(CableRecord());
        }
        mBoard.Cable(c.mPort).mSmartCable = cable;
        // Without a value the variable counts as unset. It is handled in every case, so a setting
        // in the environment of the test run cannot change the outcome.
        Testing::ScopedEnv force(MsoLogicAnalyzerInstrument::kForceUnsupportedOnPort2,
                                 c.mForcePort2 ? std::optional<std::string>("1") : std::nullopt);
        mFake.mUnguardedCalls = 0;

        auto instrument = Make(Metadata(c.mType, SmartCableOrientation::CC1, c.mVersion, c.mPort));
        EXPECT_EQ(instrument->GetType(), c.mType == SmartCableType::DigitalProbe ? MsoInstrumentType::DigitalProbe
                                                                                : MsoInstrumentType::DiffDigitalProbe);
        EXPECT_EQ(instrument->GetError(), c.mError);
        const auto sources = instrument->GetDataSources();
        // The four sources are listed even for a refused cable, and their names carry the port the
        // cable is plugged into.
        ASSERT_EQ(sources.digitalDataSources.size(), 4U);
        EXPECT_EQ(sources.digitalDataSources[0], fmt::format("123456p{}/digital/0", c.mPort));
        EXPECT_EQ(sources.digitalDataSources[3], fmt::format("123456p{}/digital/3", c.mPort));
        EXPECT_TRUE(sources.waveformDataSources.empty());
        if (c.mError) {
            EXPECT_EQ(cable->LedColor(), (std::array<uint8_t, 3>{0, 0, 0})) << "a refused cable is not lit";
            EXPECT_EQ(instrument->GetAppliedConfigurationId(), 0U) << "nor configured";
            // A wrong version is refused before the cable is touched. The unreadable record is
            // left out here, since it can be discovered only by reading.
            if (c.mError->mType == E::UnsupportedSmartCableVersion) {
                EXPECT_EQ(mFake.mUnguardedCalls, 0) << "nor read";
            }
            continue;
        }
        EXPECT_EQ(instrument->GetCableMetadata(), CableRecord());
        EXPECT_EQ(cable->LedColor(), SmartCablePortLedColor(c.mPort));
        EXPECT_EQ(instrument->GetAppliedConfigurationId(), 1U) << "the default configuration, applied";
        // The alternative held by the configuration follows the cable type: index 0 for
        // single-ended, 1 for differential.
        EXPECT_EQ(instrument->GetConfiguration().index(), c.mType == SmartCableType::DigitalProbe ? 0U : 1U);
    }
}

TEST_F(MsoLogicAnalyzerInstrumentTest, SimulatedDeviceTouchesNoCable)
{
    mFake.mSimulated = true;
    // Version 0.0.0 would be refused on real hardware, so the absence of an error shows that
    // simulation skips the check.
    auto instrument = Make(Metadata(SmartCableType::DigitalProbe, SmartCableOrientation::CC1, {0, 0, 0}));
    EXPECT_FALSE(instrument->HasError()) << "no version check in simulation";
    EXPECT_FALSE(instrument->GetCableMetadata().has_value());
    // Neither counter goes below zero, so a sum of 0 means that both are 0.
    EXPECT_EQ(mFake.mUnguardedCalls + mFake.mInterfaceCalls, 0);
    EXPECT_EQ(instrument->GetAppliedConfigurationId(), 1U);
    EXPECT_EQ(instrument->GetConfiguration(), ProbeConfiguration(DigitalProbeConfiguration{}));
}

TEST_F(MsoLogicAnalyzerInstrumentTest, ConstructionNeedsConstantsAndAnExecutor)
{
    mFake.mConstants.reset();
    EXPECT_THROW(MsoLogicAnalyzerInstrument(mInjector, &mFake, Metadata()), std::bad_optional_access);
    // The constants are put back so that the next construction can fail for one reason only, the
    // empty injector.
    mFake.mConstants = GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
    try {
        MsoLogicAnalyzerInstrument instrument(DependencyInjector{}, &mFake, Metadata());
        FAIL() << "no task executor";
    } catch (const VarnelException& error) {
        EXPECT_EQ(error.message(), "Unable to obtain desired interface");
    }
}

// The configuration reaches the FPGA through the device's interface with the
// cable's orientation and the pod's smart-cable rate and threshold range.
TEST_F(MsoLogicAnalyzerInstrumentTest, ConfigureAppliesTheNewestConfigurationToThePort)
{
    auto instrument = Make(Metadata(SmartCableType::DigitalProbe, SmartCableOrientation::CC2));
    ASSERT_FALSE(instrument->HasError());
    // Drops the register writes of the default configuration, so the exact lists compared below
    // hold just those of the new one.
    Bank().ClearTrace();
    mFake.mInterfaceCalls = 0;

    DigitalProbeConfiguration configuration;
    configuration.mThresholdVoltage = 5.0;
    configuration.mChannelConfigurations[0].mEnable = true;
    configuration.mChannelConfigurations[0].mMinimumPulseWidth = PulseWidth_Picoseconds{20'000};
    Testing::LogCapture log;
    // The ID is returned before the configuration is applied, so the register and log checks have
    // to come after WaitForIdle.
    EXPECT_EQ(instrument->Configure(configuration), 2U) << "the reset configuration was 1";
    WaitForIdle();

    EXPECT_EQ(instrument->GetAppliedConfigurationId(), 2U);
    EXPECT_EQ(instrument->GetAppliedConfiguration()->mConfiguration, ProbeConfiguration(configuration));
    EXPECT_EQ(Bank().WritesTo(kConfigurationId), (std::vector<uint32_t>{2}));
    // Logical channel 0 sits at position 3 with CC2; 20,000 ps at 1.2e9 is 24 samples, filtered to 20.
    EXPECT_EQ(Bank().WritesTo(FilterRegister(3)), (std::vector<uint32_t>{20}));
    // The enable bit is 4 * 3 + 3 = 15. The write of 0 before it keeps the channels off while the
    // port's other registers change.
    EXPECT_EQ(Bank().WritesTo(kEnables), (std::vector<uint32_t>{0, 1U << (4 * kPort + 3)})) << "off, then position 3";
    EXPECT_THAT(log.Text(), HasSubstr("Requested LASC voltage out of range: 5, clamping to 3.1"));
    EXPECT_GE(mFake.mInterfaceCalls, 1);

    // Now below the range, where 5.0 V was above it. Both ends are clamped with a warning, to 0.6
    // V and 3.1 V, and neither counts as an error of the instrument.
    configuration.mThresholdVoltage = 0.2;
    EXPECT_EQ(instrument->Configure(configuration), 3U);
    WaitForIdle();
    EXPECT_THAT(log.Text(), HasSubstr("Requested LASC voltage out of range: 0.2, clamping to 0.6"));
    EXPECT_FALSE(instrument->HasError());
}

TEST_F(MsoLogicAnalyzerInstrumentTest, FailedConfigurationFailsTheInstrumentForGood)
{
    struct Case {
        const char* mName;
        bool mRefuseInterface;
        const char* mReason;
    };
    const Case cases[] = {
        {"failing write", false, "Error while updating configuration: "},
        {"device in error state",
         true, "Error while updating configuration: Cannot use interface, MsoDevice is in error state."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        // Faults left from the case before are removed first, because construction itself applies
        // a configuration and would already fail.
        mFake.mInErrorState = false;
        Bank().mFailingRegisters.clear();
        auto instrument = Make(Metadata());
        ASSERT_FALSE(instrument->HasError());
        const auto before = instrument->GetAppliedConfiguration();

        // Two ways to fail the same task: the device refuses to hand out its interface, or the
        // interface is given but the write to the port's configuration ID register fails.
        if (c.mRefuseInterface) {
            mFake.mInErrorState = true;
        } else {
            Bank().mFailingRegisters.insert(kConfigurationId);
        }
        DigitalProbeConfiguration configuration;
        configuration.mChannelConfigurations[1].mEnable = true;
        Testing::LogCapture log;
        // Configure still returns the next ID, as the failure arises later on the executor and
        // shows up in GetError.
        EXPECT_EQ(instrument->Configure(configuration), 2U);
        WaitForIdle();
        const auto error = instrument->GetError();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->mType, MsoInstrumentErrorType::Unknown);
        EXPECT_THAT(error->mReason, StartsWith(c.mReason));
        EXPECT_THAT(log.Text(), HasSubstr("Error in MSO Logic Analyzer, stopping pending configuration task"));

        // Both faults are gone before the next Configure, so the fact that nothing is written
        // comes from the instrument staying failed and not from the hardware still refusing.
        mFake.mInErrorState = false;
        Bank().mFailingRegisters.clear();
        Bank().ClearTrace();
        EXPECT_EQ(instrument->Configure(configuration), 3U) << "ids go on";
        WaitForIdle();
        EXPECT_EQ(instrument->GetAppliedConfiguration()->mConfiguration, before->mConfiguration) << "nothing applied";
        EXPECT_TRUE(Bank().Writes().empty());
    }
}

TEST_F(MsoLogicAnalyzerInstrumentTest, HardwareInterfaceErrorsFailTheInstrument)
{
    auto instrument = Make(Metadata());
    uint32_t threshold = 0;
    instrument->WithHardwareInterface([&](MsoLogicAnalyzerDeviceInterface& cable) {
        EXPECT_EQ(cable.GetPort(), kPort);
        threshold = cable.ReadRegister(MsoSmartCableRegisters::kThreshold);
    });
    // The value read through the instrument equals the one in the fake cable, so the interface
    // passed to the callback really reaches the cable on this port.
    EXPECT_EQ(threshold, mCable->ThresholdRegister());
    EXPECT_FALSE(instrument->HasError());

    mFake.mInErrorState = true;
    // When the device refuses its interface, the callback is not run at all. The failure is stored
    // with the bare reason "unknown", unlike a failing configuration, which keeps the error text.
    instrument->WithHardwareInterface([](MsoLogicAnalyzerDeviceInterface&) { FAIL() << "refused"; });
    EXPECT_EQ(instrument->GetError(), (MsoInstrumentError{MsoInstrumentErrorType::Unknown, "unknown"}));
}

// Packets become messages of one batch per flush, with the cable's channel
// map; an undecodable one fails the instrument, which then drops everything.
TEST_F(MsoLogicAnalyzerInstrumentTest, StreamPacketsAreBatchedUntilTheFlush)
{
    auto instrument = Make(Metadata(SmartCableType::DigitalProbe, SmartCableOrientation::CC2));
    DigitalProbeConfiguration configuration;
    configuration.mChannelConfigurations[3].mEnable = true;
    // The ID is needed for the packets: the first one carries it in its start block, and the
    // messages must report the same number.
    const uint64_t id = instrument->Configure(configuration);
    WaitForIdle();
    Received received;
    auto registration = Collect(*instrument, received);

    const MsoDataHeader digital{0, 0x60, MsoDataType::Digital};

    const std::vector<uint8_t> runs{0x05, 0x07};
    instrument->HandleData(digital, SpanOf(MsoTesting::EncodeDigitalPayload(
                                        {0, false, MsoTesting::FakeDigitalStart{static_cast<uint32_t>(id), 10, true},
                                         runs, std::nullopt})));
    // This packet has no start block, so its message takes the configuration ID from the packet
    // before it. The next one uses channel 7, which a cable with four channels does not have.
    instrument->HandleData(digital, SpanOf(MsoTesting::EncodeDigitalPayload({0, true, std::nullopt, runs, std::nullopt})));
    instrument->HandleData(digital, SpanOf(MsoTesting::EncodeDigitalPayload({7, true, std::nullopt, runs, std::nullopt})));
    EXPECT_EQ(received.Count(), 0U) << "nothing before the flush";
    instrument->FlushPendingData();
    // A second flush with nothing pending must not hand out an empty batch, so the count stays at
    // 1.
    instrument->FlushPendingData();
    ASSERT_EQ(received.Count(), 1U);
    const auto& messages = received.mBatches[0]->mMessages;
    ASSERT_EQ(messages.size(), 2U) << "the channel above 3 is dropped";
    // The packet came in on channel 0. With CC2 the order is mirrored, the same mapping that
    // places logical channel 0 at position 3 when configuring.
    EXPECT_EQ(messages[0].mChannel, 3U);
    EXPECT_TRUE(messages[0].mStreamStart);
    EXPECT_TRUE(messages[0].mStartPacketFlag);
    EXPECT_EQ(messages[0].mConfigurationId, id);
    EXPECT_EQ(messages[0].mSampleRate, mFake.mConstants->mLascSampleRateHz);
    EXPECT_FALSE(messages[1].mStreamStart);
    EXPECT_EQ(messages[1].mConfigurationId, id);
    EXPECT_FALSE(instrument->HasError());

    // Three bytes do not decode as a digital packet, and that puts the instrument into its lasting
    // error state.
    instrument->HandleData(digital, SpanOf({0x01, 0x02, 0x03}));
    const auto error = instrument->GetError();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->mType, MsoInstrumentErrorType::Unknown);
    EXPECT_THAT(error->mReason, StartsWith("Error while deserializing digital data: "));

    instrument->HandleData(digital, SpanOf(MsoTesting::EncodeDigitalPayload({0, true, std::nullopt, runs, std::nullopt})));
    instrument->FlushPendingData();
    EXPECT_EQ(received.Count(), 1U) << "a failed instrument ignores packets";
}

// A simulated channel streams from its enable on, one message per channel
// and poll, numbered with the applied configuration.
TEST_F(MsoLogicAnalyzerInstrumentTest, SimulationStreamsEnabledChannels)
{
    mFake.mSimulated = true;
    auto instrument = Make(Metadata());
    Received received;
    auto registration = Collect(*instrument, received);
    instrument->Simulate();
    EXPECT_EQ(received.Count(), 0U) << "no channel enabled";

    DigitalProbeConfiguration configuration;
    configuration.mChannelConfigurations[1].mEnable = true;
    const uint64_t id = instrument->Configure(configuration);
    WaitForIdle();
    // The wall clock moves on by at least one sample (under a nanosecond at
    // the pod's rate) between the enable and a poll.
    for (int attempt = 0; attempt < 1000 && received.Count() == 0; ++attempt) {
        // A poll may come before the first sample is due, so it is repeated. The limit of 1000
        // ends the test with a failure instead of a hang when no data ever arrives.
        std::this_thread::yield();
        instrument->Simulate();
    }
    ASSERT_GE(received.Count(), 1U);
    const auto& message = received.mBatches[0]->mMessages.at(0);
    EXPECT_EQ(received.mBatches[0]->mMessages.size(), 1U);
    EXPECT_EQ(message.mChannel, 1U);
    EXPECT_TRUE(message.mStreamStart);
    EXPECT_EQ(message.mConfigurationId, id);
    EXPECT_EQ(message.mSampleRate, mFake.mConstants->mLascSampleRateHz);
    ASSERT_NE(message.mDigitalData, nullptr);

    instrument->ResetToDefault();
    WaitForIdle();
    // Counted after the reset has been applied, so that data handed out earlier does not blur the
    // comparison.
    const std::size_t before = received.Count();
    instrument->Simulate();
    EXPECT_EQ(received.Count(), before) << "the reset stops every simulated stream";
}

// The last step before a stop starts no slice it expects to end after its
// time, expecting the first to take as long as the last whole slice of a
// step before; a slice that fits is handed out, and the step then catches up
// to the stop. The steady clock moves 60 ms at every look while a step
// times its slices, and stands still during the last step.
TEST_F(MsoLogicAnalyzerInstrumentTest, ALastStepStartsNoSliceItExpectsToEndAfterItsTime)
{
    LookClock clock;
    auto instrument = MakeSimulated(clock);
    Received received;
    auto registration = Collect(*instrument, received);
    DigitalProbeConfiguration configuration;
    configuration.mChannelConfigurations[1].mEnable = true;

    // Two looks at the clock are 60 ms apart, so a slice is taken to need at least 60 ms. A budget
    // of 50 ms is too short to start one, while 100 ms leaves room.
    for (const auto [budgetMs, reachesTheStop] : {std::pair{50, false}, std::pair{100, true}}) {
        SCOPED_TRACE(budgetMs);
        instrument->ResetToDefault();
        (void)instrument->Configure(configuration);
        WaitForIdle();
        // At least two whole slices are due.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        clock.mPerLook = 60;
        instrument->Simulate();
        // With the clock standing still the last step uses up none of its budget, so the decision
        // rests on the slice time measured in the step before.
        clock.mPerLook = 0;
        const std::size_t periodic = received.Count();
        ASSERT_GE(periodic, 2U);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Graph::GraphTime until = Graph::GraphTime::Now();
        // The lambda limits the life of the hold to the last step, so the simulation is free again
        // when the results are checked and the next round configures.
        const std::optional<Graph::GraphTime> end = [&] {
            const auto held = instrument->HoldSimulation();
            return instrument->SimulateLastStep(until, std::chrono::milliseconds(budgetMs), held);
        }();
        ASSERT_TRUE(end.has_value());
        if (reachesTheStop) {
            EXPECT_GT(received.Count(), periodic);
            // A difference of graph times is in seconds, so this allows a microsecond of rounding.
            EXPECT_NEAR(until - *end, 0.0, 1e-6);
        } else {
            EXPECT_EQ(received.Count(), periodic);
            // No slice was started, so the end stays where the periodic step left it, about the 20
            // ms of the sleep before the stop. The 15 ms leaves some margin.
            EXPECT_GE(until - *end, 0.015);
        }
    }
}

// A capture whose whole slices took 0.5 s of the steady clock is followed
// by another: a stop 20 ms into it still hands out what it sampled, all of
// it where the stop has time (a clock that stands still), its first slice
// where the stop's time is all spent (the scope's last step took it), and
// then still as far as it is asked to reach at least (the scope's first
// sample). What a slice takes is measured in the capture it serves.
TEST_F(MsoLogicAnalyzerInstrumentTest, AnEarlyStopAfterASlowCaptureStillHandsOutItsData)
{
    LookClock clock;
    auto instrument = MakeSimulated(clock);
    Received received;
    auto registration = Collect(*instrument, received);
    DigitalProbeConfiguration slow;
    for (auto& channel : slow.mChannelConfigurations) {
        channel.mEnable = true;
    }
    DigitalProbeConfiguration early;
    early.mChannelConfigurations[1].mEnable = true;

    // The budget of 400 ms is below the 500 ms that a slice of the slow capture took. If that old
    // measurement were carried over, the first case would start no slice and hand out nothing.
    const struct {
        int mBudgetMs;
        std::optional<double> mAtLeast;  // s before the stop
    } cases[] = {{400, std::nullopt}, {0, std::nullopt}, {0, 0.005}};
    for (const auto& c : cases) {
        const int budgetMs = c.mBudgetMs;
        SCOPED_TRACE(::testing::Message() << budgetMs << " ms, at least " << c.mAtLeast.value_or(-1.0));
        (void)instrument->Configure(slow);
        WaitForIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Set just for this one step, so that the slow capture's slices are timed at half a second
        // or more. It is put back to 0 before the capture that is being tested.
        clock.mPerLook = 500;
        instrument->Simulate();
        clock.mPerLook = 0;
        ASSERT_GE(received.Count(), 2U) << "whole slices were timed";
        // The capture's stop switches its channels off.
        (void)instrument->Configure(DigitalProbeConfiguration{});
        WaitForIdle();

        (void)instrument->Configure(early);
        WaitForIdle();
        // Taken before the sleep, and used below as the index of the first batch that belongs to
        // the early capture.
        const std::size_t before = received.Count();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Graph::GraphTime until = Graph::GraphTime::Now();
        // Graph times count in seconds, so 0.005 asks the step to reach at least the point 5 ms
        // before the stop, even with no budget left.
        const std::optional<Graph::GraphTime> atLeast =
            c.mAtLeast ? std::optional(until - *c.mAtLeast) : std::nullopt;
        const std::optional<Graph::GraphTime> end = [&] {
            const auto held = instrument->HoldSimulation();
            return instrument->SimulateLastStep(until, std::chrono::milliseconds(budgetMs), held, atLeast);
        }();
        ASSERT_GT(received.Count(), before) << "the stop handed out the capture's data";
        // Received::Count takes the same mutex, which is not recursive, so it must not be called
        // again while this lock is held in the rest of the loop body.
        std::lock_guard lock(received.mMutex);
        const MsoDigitalMessage& first = received.mBatches[before]->mMessages.at(0);
        EXPECT_EQ(first.mChannel, 1U);
        EXPECT_TRUE(first.mStreamStart);
        ASSERT_TRUE(end.has_value());
        if (budgetMs > 0) {
            EXPECT_NEAR(until - *end, 0.0, 1e-6);
        } else if (atLeast) {
            // The end may lie anywhere from the requested point up to the stop, but not beyond it;
            // the tiny tolerance covers rounding.
            EXPECT_GE(*end - *atLeast, 0.0);
            EXPECT_LE(*end - until, 1e-9);
        } else {
            // With no budget and no point to reach, exactly one slice is handed out, so the end
            // lies one slice length after the start of the stream.
            EXPECT_NEAR(*end - first.mStreamStartTime, MsoSimulation::kSliceSeconds, 1e-6);
        }
    }
}

// A step that hands out everything due when it began but works longer than
// the clock allows (each batch taking 0.4 s of the steady clock) ends
// behind the clock by what it took: that is logged while the capture runs,
// once a configuration; a step that keeps up logs nothing.
TEST_F(MsoLogicAnalyzerInstrumentTest, AStepSlowerThanTheClockLogsItsLagOnceAConfiguration)
{
    mFake.mSimulated = true;
    auto instrument = Make(Metadata());
    std::atomic<int64_t> now{0};
    std::atomic<int64_t> perBatch{0};
    instrument->SetSteadyClock(
        [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now.load())); });
    // The clock moves only here, by perBatch for each batch handed out, so the work of a step
    // appears to take exactly that long however fast the test machine is.
    auto registration =
        instrument->RegisterDataCallback([&](std::shared_ptr<Graph::VectorMsoDigitalMessage>) { now += perBatch; });
    DigitalProbeConfiguration configuration;
    configuration.mChannelConfigurations[1].mEnable = true;
    const std::string lag = "The simulated digital probe on port 3 is behind the clock by";
    // At 0 ms a batch the step keeps up and must stay silent. At 400 ms even one batch puts it far
    // behind the clock.
    for (const auto& [batchMs, logged] : {std::pair{0, false}, std::pair{400, true}}) {
        SCOPED_TRACE(batchMs);
        perBatch = batchMs;
        (void)instrument->Configure(configuration);
        WaitForIdle();
        {
            // The inner block ends this capture before the next one starts, so the second check
            // sees just the text of the second step.
            Testing::LogCapture log;
            // Three slices at least.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            instrument->Simulate();
            EXPECT_EQ(log.Text().find(lag) != std::string::npos, logged);
        }
        Testing::LogCapture again;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The batches still take 400 ms each in the second case, so the step lags again; the
        // silence shows that the message is held back after its first appearance.
        instrument->Simulate();
        EXPECT_EQ(again.Text().find(lag), std::string::npos) << "once a configuration";
    }
}

} // namespace
} // namespace Varnel
