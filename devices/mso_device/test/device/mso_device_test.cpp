// The MSO device object on its simulated road: start-up, the calibration it
// takes, initialization to ready, its accessors, the error state and how
// errors reach the instruments, and the connection history's verdicts.

#include "mso_device/device/mso_device.h"
#include "mso_device/instruments/mso_instrument.h"
#include "mso_device/instruments/mso_logic_analyzer_instrument.h"
#include "mso_device/instruments/mso_oscilloscope_instrument.h"

#include "device/mso_device_test_support.h"

#include "test_support/json_test_util.h"
#include "test_support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <chrono>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Testing::WaitUntil;

// Builds simulated MSO devices, drives them through their public calls and checks the states,
// instruments and callbacks that result. Device work runs on an executor, so a test waits for a
// state, a log line or an idle executor before it judges the outcome. Where the order of errors
// matters, the single worker is blocked while the errors are queued. The clock origin and the
// connection verdicts are tested as plain functions with made-up times. The refusal tests go
// through the connection history that devices share, which the base fixture clears around each
// test.
constexpr int64_t kSecond = 1'000'000'000;

class MsoSimulatedDeviceTest : public MsoDeviceTestBase {};

// A simulated MSO once took the all-unity profile, which its own start-up
// check refuses: the constructor threw. It takes the reference profile and
// must reach ready and apply a -5 to 5 V range on channel 0.
TEST_F(MsoSimulatedDeviceTest, TakesTheReferenceCalibrationReachesReadyAndAppliesARange)
{
    auto device = MakeSimulated();
    // The constants are compared after the same conversion to metadata form, so this holds only if
    // the device took the reference profile itself.
    EXPECT_EQ(device->GetAfeMetadata()->mConstants,
              CalibrationToMetadataConstants(GetReferenceCalibrationProfile()));

    // One snapshot taken before Initialize is called. The general device state and the MSO state
    // are separate values, and both must name the wait for wall power.
    const MsoDevice::HealthStatus waiting = device->GetHealthStatus();
    EXPECT_EQ(waiting.mDeviceState, DeviceState(DSInitializing{0.0, "Waiting for wall power"}));
    EXPECT_EQ(waiting.mMsoState.mValue,
              MsoErrorState::Variant(MsoErrorState::MsoStateInitializing{MsoErrorState::MsoWaitingForWallPower{}}));

    device->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return IsReady(*device); }));

    auto scope = std::dynamic_pointer_cast<MsoOscilloscopeInstrument>(device->GetInstrument(0));
    // The cast gives null if port 0 holds another instrument type, and the assertion stops the
    // test before scope is used.
    ASSERT_NE(scope, nullptr);
    OscilloscopeConfiguration configuration;
    configuration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    configuration.mChannelConfigurations[0].mAnalogSettings.mAfeConfig = AfeConfig_VoltageScale{-5.0, 5.0};
    auto [applied, id] = scope->SetConfigurationWithFuture(configuration, 7);
    // get() blocks until a result arrives, so the bounded wait comes first: a configuration that
    // is not applied then fails the test instead of hanging it.
    ASSERT_EQ(applied.wait_for(Testing::kDefaultWaitDeadline), std::future_status::ready);
    EXPECT_TRUE(applied.get());
    const auto [latestId, latest, hardware] = scope->GetLatestConfiguration();
    // Equal ids show that the configuration read back is the one sent above and not an earlier
    // one.
    EXPECT_EQ(latestId, id);
    // The hardware range may be wider than the one asked for but must contain it, hence the
    // inequalities: -5.2 to 5.2 would pass, -4.9 to 5 would not.
    EXPECT_LE(hardware.mChannels[0].mVoltageScaleMin, -5.0);
    EXPECT_GE(hardware.mChannels[0].mVoltageScaleMax, 5.0);
    EXPECT_FALSE(scope->HasError());
}

TEST_F(MsoSimulatedDeviceTest, StartUpBuildsTheSimulatedRecordsOfThePod)
{
    struct Case {
        uint64_t number;
        MsoPodPartNumber pod;
        std::string serial;
    };
    // Two pods and two numbers cover the derived records. The serial takes the last four digits of
    // the number, so 123456 gives F3456, and a short number is padded, so 7 gives F0007.
    const Case cases[] = {
        {123456, MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms, "F3456"},
        {7, MsoPodPartNumber::MsoPod_2ch_100Mhz_9b_100Ms, "F0007"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        auto device = MakeSimulated(c.number, SimulationDeviceConfig::Mso{c.pod});
        EXPECT_TRUE(device->IsSimulation());
        EXPECT_FALSE(device->HasUsb2Connection());
        EXPECT_EQ(device->GetDeviceId(), (DeviceId{c.number, DeviceType::Mso}));

        const MsoDeviceMetadata metadata = *device->GetDeviceMetadata();
        EXPECT_EQ(metadata.mSerial, c.serial);
        EXPECT_EQ(metadata.mBoardId, 0x4242U);
        EXPECT_EQ(metadata.mPodPartNumber, c.pod);
        // GetPodBoardPartNumbers returns a pair: the first part number belongs to the main board
        // checked here, the second to the analog front end checked below.
        EXPECT_EQ(metadata.mBoardPartNumber, GetPodBoardPartNumbers(c.pod).first);
        EXPECT_EQ(metadata.mBoardRevision, MsoMainBoardRevision::Rev01);
        const MsoAfeMetadata afe = *device->GetAfeMetadata();
        EXPECT_EQ(afe.mMetadataVersion, MsoAfeMetadataVersion::Cal2);
        EXPECT_EQ(afe.mBoardPartNumber, GetPodBoardPartNumbers(c.pod).second);
        EXPECT_EQ(afe.mBoardRevision, MsoAfeBoardRevision::Rev01);
        EXPECT_EQ(afe.mBoardId, 1000U);
        EXPECT_EQ(afe.mAfeFsRange, 0xA000);
        EXPECT_EQ(afe.mTargetTemperature, 50.0F);
        EXPECT_EQ(device->GetDeviceConstants(), GetMsoDeviceConstants(c.pod));
        EXPECT_EQ(device->GetSignalOffsets(), (MsoDeviceSignalOffsets{0, 0, 0, 0.0}));

        // No stream ever runs on a simulated device.
        MsoStreamStatistics expected;
        // Both counters read -1 here, where 0 would mean a stream that has received nothing yet.
        // The other fields are expected at their defaults.
        expected.mTransfersReceived = -1;
        expected.mInterruptTransfersReceived = -1;
        EXPECT_EQ(device->GetStats(), expected);

        const auto ports = device->GetInstruments();
        // Stops the test before the optional is read, since the lines below dereference it without
        // a check.
        ASSERT_TRUE(ports[0].has_value());
        EXPECT_EQ(ports[0]->mId, 0);
        EXPECT_EQ(ports[0]->mType, MsoInstrumentType::Oscilloscope);
        // The channel count comes from the pod's own constants, so one check serves both the
        // 4-channel and the 2-channel pod: there is one waveform source and one digital source for
        // each analog channel.
        const auto channels = static_cast<std::size_t>(GetMsoDeviceConstants(c.pod).mAnalogChannelCount);
        ASSERT_EQ(ports[0]->mWaveformDataSources.size(), channels);
        EXPECT_EQ(ports[0]->mWaveformDataSources[0].mValue, std::to_string(c.number) + "/waveform/0");
        EXPECT_EQ(ports[0]->mDigitalDataSources.size(), channels);
        // Start-up fills port 0 alone. The others stay empty until an instrument is attached, as
        // the port tests further down do.
        for (std::size_t i = 1; i < ports.size(); ++i) {
            EXPECT_FALSE(ports[i].has_value());
        }
        EXPECT_NE(device->GetInstrument(0), nullptr);
        // Instruments are looked up by id, and an id that nothing holds gives null instead of an
        // exception. Callers therefore have to check the pointer.
        EXPECT_EQ(device->GetInstrument(0x20), nullptr);
    }
}

TEST_F(MsoSimulatedDeviceTest, FpgaTicksAndTimesConvertAroundTheOrigin)
{
    auto device = MakeSimulated();
    device->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return IsReady(*device); }));
    // The origin is read once the device is ready, and the conversions below are all relative to
    // this one value.
    const Graph::GraphTime origin = device->GetFpgaTimeOrigin();
    const double rate = device->GetDeviceConstants()->mClockRateHz;
    EXPECT_EQ(device->GraphTimeToFpgaTicks(origin), 0U);
    // Ticks are unsigned, so a time 1 ms before the origin has no tick value. The conversion
    // returns an empty optional instead of wrapping round to a huge count.
    EXPECT_FALSE(device->GraphTimeToFpgaTicks(origin - 1e-3).has_value());
    // As many ticks as the clock makes in one second must land exactly one second after the
    // origin. The next line goes the other way with half a second.
    EXPECT_EQ(device->FpgaTicksToGraphTime(static_cast<uint64_t>(rate)), origin + 1.0);
    EXPECT_EQ(device->GraphTimeToFpgaTicks(origin + 0.5), static_cast<uint64_t>(rate * 0.5));
}

TEST_F(MsoSimulatedDeviceTest, InitializeOutsideWaitingForWallPowerDoesNothing)
{
    // The logger is set up before the device's threads log.
    Testing::LogCapture log;
    auto device = MakeSimulated();
    device->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return IsReady(*device); }));
    // Kept to show that the second Initialize does not rebuild the oscilloscope: the same object,
    // not just an equal one, must still be on port 0 at the end.
    const auto scope = device->GetInstrument(0);
    device->Initialize();
    device->ResetToDefault();
    // The refusal is logged on the device's own time, so the test waits for the text. Only then do
    // the checks below prove that the request was handled and changed nothing.
    EXPECT_TRUE(WaitUntil([&] {
        return log.Text().find("Attempting to initialize, but device is no longer initializing") != std::string::npos;
    }));
    EXPECT_TRUE(IsReady(*device));
    EXPECT_EQ(device->GetInstrument(0), scope);
}

TEST_F(MsoSimulatedDeviceTest, UnknownHardwareOverrideIsRefused)
{
    // Set before the device is built, because the constructor reads it. It is a local, so it is
    // undone before the fixture's own settings, which cleared the same variable.
    Testing::ScopedEnv override("VARNEL_MSO_POD_PN_OVERRIDE", "0x63");
    EXPECT_EQ(Testing::CaptureFailure([&] { (void)MakeSimulated(); }),
              Testing::VarnelError("Invalid pod part number override: 0x63"));
}

// Errors on a device whose mailbox is held back, so several are queued
// before the first is applied.
class MsoDeviceErrorTest : public MsoDeviceTestBase {
protected:
    // One worker is essential. With a second one, messages would still be handled while WorkerHold
    // blocks the first, and the tests could not queue several errors ahead of the device.
    MsoDeviceErrorTest() : MsoDeviceTestBase(1) {}

    // Fails one device operation with `error` under WithInterface; the
    // caller must see the same exception.
    template <typename Error>
    void FailOperation(MsoDevice& device, const Error& error)
    {
        bool rethrown = false;
        try {
            // The lambda throws a copy of the error from inside the device's own call, so the
            // device sees it as a failure of its interface.
            device.WithInterface([&](MsoDeviceInterface&) { throw error; });
        } catch (const Error& caught) {
            rethrown = caught.message() == error.message();
        }
        // Covers the case where WithInterface swallows the error and returns normally, which
        // leaves the flag false.
        EXPECT_TRUE(rethrown);
    }
};

TEST_F(MsoDeviceErrorTest, TheFirstErrorIsKeptAndFirmwareCodesShow)
{
    auto device = MakeSimulated();
    {
        // The hold lasts to the end of this block, where its destructor frees the worker. The
        // three failures are then handled in the order in which they were queued.
        WorkerHold hold(*mExecutors->GetGeneralExecutor());
        FailOperation(*device, FirmwareError(5, 3, "boom", ErrorResponse{}));
        FailOperation(*device, MsoSerializationError("SerializeScState( &bb, &state )"));
        FailOperation(*device, DeviceError("plain"));
        EXPECT_FALSE(IsError(*device));  // nothing applied while held
    }
    ASSERT_TRUE(WaitUntil([&] { return IsError(*device); }));
    // The error state already shows after the first message. Waiting for an idle executor makes
    // sure the two later errors were handled too, otherwise the check could pass before they had a
    // chance to replace it.
    mExecutors->GetGeneralExecutor()->WaitForIdle();
    EXPECT_EQ(device->GetDeviceState(), DeviceState(DSError{""}));
    // The two codes are the first two arguments of the FirmwareError above, 5 and 3. The later
    // serialization and plain errors leave no trace in the state.
    EXPECT_EQ(ErrorOf(*device), (MsoErrorState::MsoStateError{MsoErrorState::MsoFirmwareError{5, 3}}));
}

TEST_F(MsoDeviceErrorTest, ErrorsMapByTheirClass)
{
    struct Case {
        const char* name;
        std::function<void(MsoDevice&)> fail;
        MsoErrorState::MsoStateError expected;
    };
    // A CypressError has a single code, which goes into the second field while the first becomes
    // 0, so 9 gives {0, 9}. An error with no class of its own here ends as unknown.
    const Case cases[] = {
        {"serialization", [this](MsoDevice& d) { FailOperation(d, MsoSerializationError("x")); },
         {MsoErrorState::MsoSerializationError{}}},
        {"cypress", [this](MsoDevice& d) { FailOperation(d, CypressError(9)); },
         {MsoErrorState::MsoFirmwareError{0, 9}}},
        {"other", [this](MsoDevice& d) { FailOperation(d, DeviceError("x")); }, {MsoErrorState::MsoUnknownError{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new device, since a device keeps its first error and would ignore the
        // following ones.
        auto device = MakeSimulated();
        c.fail(*device);
        ASSERT_TRUE(WaitUntil([&] { return IsError(*device); }));
        EXPECT_EQ(ErrorOf(*device), c.expected);
    }
}

TEST_F(MsoDeviceErrorTest, InterfaceIsRefusedInTheErrorStateAndOtherExceptionsChangeNothing)
{
    auto device = MakeSimulated();
    // The exception still reaches the caller unchanged, although it is no device error and must
    // not touch the state.
    EXPECT_EQ(Testing::CaptureFailure(
                  [&] { device->WithInterface([](MsoDeviceInterface&) { throw std::runtime_error("not a device"); }); }),
              Testing::RuntimeError("not a device"));
    // Without this wait the next check could pass simply because a wrongly posted error had not
    // been applied yet.
    mExecutors->GetGeneralExecutor()->WaitForIdle();
    EXPECT_FALSE(IsError(*device));

    FailOperation(*device, DeviceError("x"));
    ASSERT_TRUE(WaitUntil([&] { return IsError(*device); }));
    // Shows that the refusal comes before the callable runs: work handed to a failed device is not
    // started at all.
    bool called = false;
    EXPECT_EQ(Testing::CaptureFailure([&] { device->WithInterface([&](MsoDeviceInterface&) { called = true; }); }),
              Testing::VarnelError("Cannot use interface, MsoDevice is in error state."));
    EXPECT_FALSE(called);
}

// A device error reaches the oscilloscope through ReportError: it is marked
// failed, its callbacks run once, and the port shows the error (already when
// the error state is announced); the device's own callback does not turn it
// into an instrument event.
TEST_F(MsoDeviceErrorTest, TheOscilloscopeFailsOnce)
{
    // The logger is set up before the device's threads log.
    Testing::LogCapture log;
    auto device = MakeSimulated();
    device->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return IsReady(*device); }));
    auto scope = device->GetInstrument(0);
    std::atomic<int> calls{0};
    // Has no lock of its own. The callback appends before it raises the atomic counter, and the
    // test reads the counter before it reads the vector, which puts the two accesses in order.
    std::vector<MsoInstrumentError> seen;
    auto registration = scope->RegisterErrorCallback([&](MsoInstrumentError error) {
        seen.push_back(error);
        ++calls;
    });
    std::atomic<int> instrumentEvents{0};
    auto events = device->GetInstrumentErrorCallbacks()->RegisterCallback([&](uint8_t) { ++instrumentEvents; });
    std::mutex announcedMutex;
    std::vector<std::optional<MsoInstrumentError>> announced;  // the port's error at each error state
    // Looks at port 0 from inside the announcement, the earliest moment a listener could ask. If
    // the port got its error only after the state was announced, an empty optional would be
    // recorded here.
    auto states = device->GetDeviceStateCallbacks()->RegisterCallback([&](const DeviceState& state) {
        if (std::holds_alternative<DSError>(state)) {
            const auto port = device->GetInstruments()[0];
            std::lock_guard lock(announcedMutex);
            // An empty port and a port without an error are both stored as an empty optional, and
            // the comparison at the end rejects either.
            announced.push_back(port ? port->mError : std::nullopt);
        }
    });

    {
        // Both errors are queued before either is applied, so the second is certain to meet a
        // device that already has one.
        WorkerHold hold(*mExecutors->GetGeneralExecutor());
        FailOperation(*device, DeviceError("first"));
        FailOperation(*device, DeviceError("second"));
    }
    // The second error is handled, and dropped, after the first.
    ASSERT_TRUE(WaitUntil([&] {
        return log.Text().find("Previous error already exists for MsoDevice") != std::string::npos;
    }));

    const MsoInstrumentError expected{MsoInstrumentErrorType::MsoDeviceError, ""};
    // Two device errors but one call: the instrument reports its failure on the first and is not
    // told again for the second.
    EXPECT_EQ(calls.load(), 1);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0], expected);
    EXPECT_TRUE(scope->HasError());
    EXPECT_EQ(scope->GetError(), expected);
    EXPECT_EQ(device->GetInstruments()[0]->mError, expected);
    EXPECT_EQ(instrumentEvents.load(), 0);
    // The state callback writes the vector from an executor thread, so it is read under the same
    // mutex.
    std::lock_guard lock(announcedMutex);
    // A single entry means that the error state was announced once, with the port's error already
    // in place.
    EXPECT_EQ(announced, (std::vector<std::optional<MsoInstrumentError>>{expected}));
}

TEST(MsoFpgaTimeOriginTest, TheResetLandsAQuarterThroughTheWrite)
{
    struct Case {
        int64_t writeNs;
        int64_t originTicksAfterT0;
        int64_t quarterNs;
    };
    const int64_t t0 = 17'000'000'001'234'567;
    // The quarter is an integer division of the write time, and the origin moves by whole 100-ns
    // ticks. 400 ns gives 100 ns and 1 tick; 399 ns gives 99 ns, which rounds down to no tick;
    // 4,000,000 ns gives 1,000,000 ns and 10,000 ticks.
    for (const Case& c : {Case{400, 1, 100}, Case{0, 0, 0}, Case{399, 0, 99}, Case{4'000'000, 10'000, 1'000'000}}) {
        SCOPED_TRACE(c.writeNs);
        // The write starts at 5,000 ns on its own clock. That offset must drop out, because only
        // the difference between end and start counts.
        const FpgaTimeOrigin origin = ComputeFpgaTimeOrigin(t0, 5'000, 5'000 + c.writeNs);
        EXPECT_EQ(origin.mOriginTicks, t0 + c.originTicksAfterT0);
        EXPECT_EQ(origin.mQuarterNs, c.quarterNs);
    }
    // 100-ns ticks: whole milliseconds and the fraction of one.
    EXPECT_EQ(GraphTimeFromTicks(12'345'678), Graph::GraphTime(1234, 0.5678));
}

TEST(MsoConnectionHistoryTest, VerdictsFollowTheWindows)
{
    const int64_t now = 1000 * kSecond;
    // Builds a history relative to now: a number of connections that ended recentAgo before it,
    // then optionally one with a critical temperature time.
    const auto ring = [&](int recent, std::optional<int64_t> criticalAgo, int64_t recentAgo = 10 * kSecond) {
        MsoConnectionRing connections;
        for (int i = 0; i < recent; ++i) {
            connections.Push({now - recentAgo, std::nullopt});
        }
        if (criticalAgo) {
            // This connection ended 500 s ago, far outside the one-minute window, so the verdict
            // can depend only on its critical temperature time.
            connections.Push({now - 500 * kSecond, now - *criticalAgo});
        }
        return connections;
    };
    struct Case {
        const char* name;
        MsoConnectionRing connections;
        MsoRejectionReason expected;
    };
    // The pairs sit on either side of each limit. Ten connections are needed for a reset loop, and
    // one that ended exactly 60 s ago no longer counts. A critical temperature counts at 299 s and
    // has expired at 300 s.
    const Case cases[] = {
        {"empty", MsoConnectionRing{}, MsoRejectionReason::None},
        {"nine recent", ring(9, std::nullopt), MsoRejectionReason::None},
        {"ten recent", ring(10, std::nullopt), MsoRejectionReason::ResetLoop},
        {"ten exactly 60 s ago", ring(10, std::nullopt, 60 * kSecond), MsoRejectionReason::None},
        {"critical 299 s ago", ring(0, 299 * kSecond), MsoRejectionReason::CriticalTemperature},
        {"critical 300 s ago", ring(0, 300 * kSecond), MsoRejectionReason::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetRejectionReason(c.connections, now), c.expected);
    }

    MsoConnectionRing many;
    // Times 0 to 60 make 61 entries, one more than the ring keeps. The size stays at 60, and the
    // last entry is the newest, with time 60.
    for (int i = 0; i < 61; ++i) {
        many.Push({i, std::nullopt});
    }
    EXPECT_EQ(many.Size(), 60U);
    EXPECT_EQ(many.rbegin()->disconnectTime, 60);
}

class MsoConnectionRefusalTest : public MsoDeviceTestBase {};

// Start-up asks the history of its serial: a device that reconnected ten
// times within a minute is refused, one of another serial is not.
TEST_F(MsoConnectionRefusalTest, ResetLoopAndRecentOverheatRefuseTheDevice)
{
    for (int i = 0; i < 9; ++i) {
        // The device is a temporary that is gone at the end of the statement, so what survives
        // from one round to the next is the shared history. Nine records are one short of the
        // limit.
        MakeSimulated(123456)->RecordConnection();
    }
    // This device is built but not recorded, so the count stays at nine and the next line supplies
    // the tenth.
    EXPECT_FALSE(IsError(*MakeSimulated(123456)));
    MakeSimulated(123456)->RecordConnection();

    auto refused = MakeSimulated(123456);
    EXPECT_EQ(refused->GetDeviceState(), DeviceState(DSError{"Reset loop detected"}));
    EXPECT_EQ(ErrorOf(*refused), (MsoErrorState::MsoStateError{MsoErrorState::MsoResetLoopDetectedError{}}));
    // The neighbouring number gives serial F3457, whose history is empty.
    EXPECT_FALSE(IsError(*MakeSimulated(123457)));

    // With the history emptied, the serial refused a moment ago is accepted again: the refusal
    // rests on the records and not on the number.
    MsoDevice::ResetConnectionHistory();
    EXPECT_FALSE(IsError(*MakeSimulated(123456)));

    // Nanoseconds of the steady clock, so that the hand-made entry below can be compared with the
    // time the device reads at start-up.
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // One connection with a critical temperature 1 s ago, well inside the 300 s window. A single
    // entry cannot make a reset loop, so the refusal must come from the heat.
    MsoConnectionHistory::AddConnection("F3456", {now, now - 1'000'000'000});
    auto hot = MakeSimulated(123456);
    EXPECT_EQ(hot->GetDeviceState(), DeviceState(DSError{"Recent overheat detected"}));
    EXPECT_EQ(ErrorOf(*hot), (MsoErrorState::MsoStateError{MsoErrorState::MsoRecentOverheatError{}}));
}

class MsoDevicePortsTest : public MsoDeviceTestBase {
protected:
    // Records the ids the added and removed observers receive.
    struct Observed {
        std::mutex mMutex;
        std::vector<uint8_t> mAdded;
        std::vector<uint8_t> mRemoved;
    };

    // Registers the observers before Initialize so that events during start-up are recorded too.
    // The callbacks keep a reference to observed, so the caller declares it before the device and
    // it outlives the device.
    std::shared_ptr<MsoDevice> MakeReady(Observed& observed)
    {
        auto device = MakeSimulated();
        mRegistrations.push_back(device->GetInstrumentAddedCallbacks()->RegisterCallback([&observed](uint8_t id) {
            std::lock_guard lock(observed.mMutex);
            observed.mAdded.push_back(id);
        }));
        mRegistrations.push_back(device->GetInstrumentRemovedCallbacks()->RegisterCallback([&observed](uint8_t id) {
            std::lock_guard lock(observed.mMutex);
            observed.mRemoved.push_back(id);
        }));
        device->Initialize();
        EXPECT_TRUE(WaitUntil([&] { return IsReady(*device); }));
        return device;
    }

    // Keeps the registration handles for as long as the test needs the observers. A test can clear
    // it to let go of them before it drops the device.
    std::vector<Graph::RegistrationHandle> mRegistrations;
};

// A fake probe on port 3 of a simulated MSO is id 0x60 and streams; the port
// refuses a second one; removal goes by id, never by port number.
TEST_F(MsoDevicePortsTest, FakeInstrumentsAttachStreamAndDetachById)
{
    Observed observed;
    auto device = MakeReady(observed);
    ASSERT_EQ(device->AddFakeInstrument(3, MsoInstrumentType::DiffDigitalProbe), 0x60);

    const auto ports = device->GetInstruments();
    ASSERT_TRUE(ports[3].has_value());
    EXPECT_EQ(ports[3]->mId, 0x60);
    EXPECT_EQ(ports[3]->mType, MsoInstrumentType::DiffDigitalProbe);
    EXPECT_EQ(ports[3]->mFirmwarePlugCount, 0);
    ASSERT_EQ(ports[3]->mDigitalDataSources.size(), 4U);
    // The source name counts from zero where the port counts from one, so port 3 appears as p2.
    EXPECT_EQ(ports[3]->mDigitalDataSources[0], DataId("123456p2/digital/0"));
    EXPECT_FALSE(ports[3]->mError.has_value()) << "no version check in simulation";

    auto probe = std::dynamic_pointer_cast<MsoLogicAnalyzerInstrument>(device->GetInstrument(0x60));
    ASSERT_NE(probe, nullptr);
    // Raised from the thread that delivers data and polled by the test, hence atomic.
    std::atomic<int> batches{0};
    auto data = probe->RegisterDataCallback([&](std::shared_ptr<Graph::VectorMsoDigitalMessage>) { ++batches; });
    DiffDigitalProbeConfiguration configuration;
    configuration.mChannelConfigurations[0].mEnable = true;
    (void)probe->Configure(configuration);
    EXPECT_TRUE(WaitUntil([&] { return batches > 0; })) << "the MsoSimulation task streams";

    EXPECT_EQ(Testing::CaptureFailure([&] { (void)device->AddFakeInstrument(3, MsoInstrumentType::DigitalProbe); }),
              Testing::RuntimeError("Instrument index is already occupied"));
    EXPECT_EQ(device->GetInstrument(0x60), probe) << "the first stays";
    // Both are plausible mistakes: 3 is the port number of the probe, and 0 is the id of the
    // oscilloscope, which is real but no fake. Both get the same exception.
    for (const uint8_t wrong : {uint8_t{3}, uint8_t{0}}) {
        EXPECT_EQ(Testing::CaptureFailure([&] { device->RemoveFakeInstrument(wrong); }),
                  Testing::RuntimeError("Tried to remove instrument that does not exist"));
    }
    ASSERT_NE(device->GetInstrument(0), nullptr) << "the oscilloscope stays";

    device->RemoveFakeInstrument(0x60);
    EXPECT_FALSE(device->GetInstruments()[3].has_value());
    EXPECT_EQ(device->GetInstrument(0x60), nullptr);
    std::lock_guard lock(observed.mMutex);
    // One id in each list: the refused second probe was not announced, and neither was the
    // oscilloscope, although the observers were registered before Initialize.
    EXPECT_EQ(observed.mAdded, (std::vector<uint8_t>{0x60}));
    EXPECT_EQ(observed.mRemoved, (std::vector<uint8_t>{0x60}));
}

// A capture may hold an instrument after its device went: the instrument's
// own work, which reads the device, ended with it. Once, a configuration
// queued then (a capture's reset, say) ran on the freed device.
TEST_F(MsoDevicePortsTest, InstrumentsThatOutliveTheirDeviceDoNoMoreWork)
{
    Observed observed;
    auto device = MakeReady(observed);
    ASSERT_EQ(device->AddFakeInstrument(3, MsoInstrumentType::DigitalProbe), 0x60);
    auto probe = std::dynamic_pointer_cast<MsoLogicAnalyzerInstrument>(device->GetInstrument(0x60));
    auto scope = std::dynamic_pointer_cast<MsoOscilloscopeInstrument>(device->GetInstrument(0));
    ASSERT_NE(probe, nullptr);
    ASSERT_NE(scope, nullptr);
    // Drops the observers, then the test's reference to the device. The probe and the scope
    // pointers are what keeps the instruments alive from here on.
    mRegistrations.clear();
    device.reset();
    // Read once the device has gone: a configuration of its own still being
    // applied then (the probe's first, on a loaded machine) ended with it.
    const uint64_t probeApplied = probe->GetAppliedConfigurationId();

    DigitalProbeConfiguration configuration;
    configuration.mChannelConfigurations[0].mEnable = true;
    // The call itself still works and returns a new id. What must not happen is that the id is
    // ever applied.
    const uint64_t queued = probe->Configure(configuration);
    auto [applied, id] = scope->SetConfigurationWithFuture(OscilloscopeConfiguration{}, 9);
    (void)id;
    // A timeout is the exact result wanted: a destroyed promise would make the future ready with
    // an error, and an applied configuration would make it ready with a value. The 200 ms also
    // give the probe's configuration time to show up wrongly below.
    EXPECT_EQ(applied.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_NE(probe->GetAppliedConfigurationId(), queued);
    EXPECT_EQ(probe->GetAppliedConfigurationId(), probeApplied);
}

// Refusals reach the caller as exceptions and attach nothing: a port outside
// 1 to 5, the oscilloscope type, a device in its error state.
TEST_F(MsoDevicePortsTest, RefusedFakeInstrumentsAttachNothing)
{
    Observed observed;
    auto device = MakeReady(observed);
    // A full snapshot of the ports, compared after the refusals to show that none of them left
    // anything behind.
    const auto before = device->GetInstruments();
    struct Case {
        uint8_t mPort;
        MsoInstrumentType mType;
        Testing::Failure mFailure;
    };
    // Ports 0 and 6 lie just outside the two ends of the range and share one message. The last
    // case uses a valid port, so only the instrument type can be at fault.
    const Case cases[] = {
        {0, MsoInstrumentType::DigitalProbe,
         Testing::InvalidArgument("fake instruments only supported on instrument indexes >= 1.")},
        {6, MsoInstrumentType::DigitalProbe,
         Testing::InvalidArgument("fake instruments only supported on instrument indexes >= 1.")},
        {2, MsoInstrumentType::Oscilloscope, Testing::InvalidArgument("Unknown or unsupported fake device type")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mPort));
        EXPECT_EQ(Testing::CaptureFailure([&] { (void)device->AddFakeInstrument(c.mPort, c.mType); }), c.mFailure);
    }
    EXPECT_EQ(device->GetInstruments(), before);

    bool rethrown = false;
    try {
        // Puts the device into its error state by failing an operation. The caller gets the
        // exception at once, while the state changes later on the executor.
        device->WithInterface([](MsoDeviceInterface&) { throw DeviceError("x"); });
    } catch (const DeviceError&) {
        rethrown = true;
    }
    ASSERT_TRUE(rethrown);
    // Needed before the next call: until the error is applied, the device would still accept the
    // probe.
    ASSERT_TRUE(WaitUntil([&] { return IsError(*device); }));
    EXPECT_EQ(Testing::CaptureFailure([&] { (void)device->AddFakeInstrument(2, MsoInstrumentType::DigitalProbe); }),
              Testing::RuntimeError("Cannot add an instrument, MsoDevice is in error state."));
    EXPECT_FALSE(device->GetInstruments()[2].has_value());
    std::lock_guard lock(observed.mMutex);
    EXPECT_TRUE(observed.mAdded.empty());
}

} // namespace
} // namespace Varnel
