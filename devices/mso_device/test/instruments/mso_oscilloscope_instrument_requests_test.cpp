// The oscilloscope's on-demand waveforms: why a request is refused, the
// software trigger it arms, and how the software-triggered chunks complete
// or fail it.

#include "mso_device/instruments/mso_oscilloscope_instrument.h"

#include "base_device/device_error.h"
#include "instruments/scope_instrument_fixture.h"
#include "mso_device_testing/mso_packet_encoder.h"

#include "test_support/log_capture.h"
#include "varnel_base/varnel_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Varnel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Failure = WaveformRequestFailure;
using Opts = MsoOscilloscopeInstrument::RequestWaveformOpts;
using namespace MsoTesting::WaveformFlags;

// The default id of a request. The id belongs to the caller, so tests that need to tell requests
// apart pass their own, such as 1, 8 and 9, and expect it back in failures and delivered chunks.
constexpr uint64_t kRequestId = 7;
// A sentinel for the reason text. Comparing with it tells a refusal that wrote no reason from one
// that wrote an empty string.
const std::string kUntouched = "untouched";

// The channels acquiring, a window of several chunks.
OscilloscopeConfiguration Channels(std::initializer_list<int> channels)
{
    // With the pre-trigger index at 0 the window starts at the trigger itself, so a request's
    // start and trigger fall on the same timestamp. The row with an index of -1000000000 below
    // moves the start away from the trigger.
    OscilloscopeConfiguration configuration;
    configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = 0;
    configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = 25600;
    for (const int ch : channels) {
        configuration.mChannelConfigurations[ch].mAnalogSettings.mEnabled = true;
    }
    return configuration;
}

// Adds waveform requests and hand-made chunks to the instrument fixture. Times are given in
// seconds after the fake's timestamp 0, and a chunk has to carry the timestamp and configuration
// id that the instrument expects, so tests read both back from it before sending.
class WaveformRequestTest : public ScopeInstrumentTest {
public:
    // The rate of the pod's analog samples and timestamps.
    double Rate() const { return mFake.mConstants->mAnalogSampleRate; }

    // `seconds` after the device's time of timestamp 0.
    Graph::GraphTime At(double seconds) const { return mFake.mTimestampZero + seconds; }

    // The reason is reset before the call, so what mReason holds afterwards comes from this
    // request and not from an earlier refusal in the same test.
    Failure Request(Graph::GraphTime time, Opts opts = {}, uint64_t id = kRequestId)
    {
        mReason = kUntouched;
        return mInstrument->RequestWaveform(id, time, opts, &mReason);
    }

    // Feeds one encoded chunk straight into HandleData, in the test's own thread. Leaving
    // kSoftwareTrigger out of the flags makes it a hardware-triggered packet.
    void Send(uint8_t channel, uint64_t id, uint16_t flags, uint64_t timestamp, uint32_t configurationId)
    {
        MsoTesting::FakeWaveformChunk chunk;
        chunk.configurationId = configurationId;
        chunk.id = id;
        // The channel number shares the flags word, in its low bits, so callers pass the flags
        // without a channel.
        chunk.flags = static_cast<uint16_t>(flags | channel);
        chunk.timestamp = timestamp;
        // The samples are zeros because these tests look at flags, ids and timestamps, not at the
        // signal.
        chunk.body.assign(512, 0);
        const auto payload = MsoTesting::EncodeWaveformPayload(chunk);
        // The size in the header counts 4 more than the payload and is a 16-bit number, so a much
        // larger body than these 512 bytes would wrap it.
        mInstrument->HandleData(MsoDataHeader{static_cast<uint16_t>(payload.size() + 4), 0, MsoDataType::Waveform},
                                MsoTesting::ToSharedSpanList(payload));
    }

    // Registers through mInstrument, so it has to be called after Start. The failures are kept in
    // order of arrival, which lets a test compare the whole list.
    void CollectFailures()
    {
        mFailureHandle = mInstrument->RegisterWaveformRequestFailureCallback(
            [this](uint64_t id, Failure failure) { mFailures.emplace_back(id, failure); });
    }

    std::string mReason;
    std::vector<std::pair<uint64_t, Failure>> mFailures;
    // Destroyed before mFailures, being declared after it, and before the instrument, which
    // belongs to the base class. The callback captures this fixture, so keep that order.
    Graph::RegistrationHandle mFailureHandle;
};

// A granted request: the trigger timestamp is that of the time (here a
// multiple of 8), the FPGA's software trigger is armed at it, and every
// enabled channel is outstanding.
TEST_F(WaveformRequestTest, GrantedRequestArmsTheSoftwareTrigger)
{
    Start();
    (void)Apply(Channels({0, 2}));
    // Drops the register writes made by Start and Apply, so the lists compared below hold the
    // writes of the request alone.
    mBoard.ClearTrace();
    EXPECT_EQ(Request(At(1.0)), Failure::None);
    EXPECT_EQ(mReason, kUntouched);
    const auto pending = mInstrument->GetPendingWaveformRequest();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->mRequestId, kRequestId);
    // One second after timestamp 0 is Rate() ticks, so no rounding enters the comparison.
    const auto timestamp = static_cast<uint64_t>(Rate());
    EXPECT_EQ(pending->mTriggerTimestamp, timestamp);
    // Indexed by channel: enabling 0 and 2 sets those two entries and leaves 1 and 3 false, since
    // a channel that isn't acquiring would never send the last chunk that clears it.
    EXPECT_EQ(pending->channelsOutstanding, (std::array<bool, 4>{true, false, true, false}));
    // The 64-bit timestamp goes out as two 32-bit halves, and a list of one element also proves
    // that the register was written just once. A timestamp of 4294967301, for example, would be 5
    // in the low register and 1 in the high one.
    EXPECT_EQ(mBoard.Fpga().WritesTo(FpgaRegisters::kSoftwareTriggerLow),
              (std::vector<uint32_t>{static_cast<uint32_t>(timestamp)}));
    EXPECT_EQ(mBoard.Fpga().WritesTo(FpgaRegisters::kSoftwareTriggerHigh),
              (std::vector<uint32_t>{static_cast<uint32_t>(timestamp >> 32)}));
}

// The estimated analog begin is the FPGA's time at the end of an
// application plus the time its front ends still need: 500 ms after the
// first application (coupling counts as changed), 10 ms after a change of a
// DAC a second later. A trigger before it is refused even when any request
// time is allowed.
TEST_F(WaveformRequestTest, TriggerWaitsForTheFrontEndsToSettle)
{
    // Set before Start so that the applications find the FPGA at 1000. The value stays put when
    // the steady clock is advanced, which is why both expected begins count from 1000.
    mBoard.Fpga().mTimestamp = 1000;
    Start();
    (void)Apply(Channels({0}));
    // The second option lifts the checks on the request's time, leaving the check of the trigger
    // itself. The first option, left off here, skips the early check for enabled channels.
    const Opts anyTime{false, true};
    const auto at = [this](double timestamp) { return At(timestamp / Rate()); };
    // At 1e9 timestamps a second this would be 500001000. A trigger 8 earlier is refused and one
    // exactly here is granted, so the bound is inclusive.
    const double firstBegin = 1000.0 + 0.5 * Rate();
    EXPECT_EQ(Request(at(firstBegin - 8), anyTime), Failure::Cancelled);
    EXPECT_EQ(mReason, kUntouched);
    EXPECT_EQ(Request(at(firstBegin), anyTime), Failure::None);

    // Lets the 500 ms of the first application run out. Otherwise they would still be the longest
    // wait, and the 10 ms of the DAC change couldn't be seen.
    AdvanceSteadyClock(std::chrono::seconds(1));
    OscilloscopeConfiguration dac = Channels({0});
    AfeConfig_RawHardware raw = AfeConfig_RawHardware::GetMaxAttenuatedConfiguration();
    raw.mDacVoltage = 0.3;
    dac.mChannelConfigurations[0].mAnalogSettings.mAfeConfig = raw;
    (void)Apply(dac);
    EXPECT_FALSE(mInstrument->GetPendingWaveformRequest().has_value()) << "cancelled by the application";
    // Far below firstBegin: 10001000 against 500001000 at 1e9 timestamps a second. The grant at
    // this time therefore shows that the wait of the first application no longer counts.
    const double secondBegin = 1000.0 + 0.01 * Rate();
    EXPECT_EQ(Request(at(secondBegin - 8), anyTime), Failure::Cancelled);
    EXPECT_EQ(Request(at(secondBegin), anyTime), Failure::None);
}

// Every refusal: its value and reason text, the instrument unchanged.
TEST_F(WaveformRequestTest, RefusalsGiveTheirValueAndReason)
{
    // One row of the table. The setup leaves the instrument in the state to be tested and hands
    // back a time, and the loop then makes the request that is compared with the expected value
    // and reason.
    struct Case {
        const char* mName;
        // Brings the instrument into the state and returns the request's time.
        std::function<Graph::GraphTime()> mSetup;
        Opts mOpts;
        Failure mExpected;
        std::string mReason;  // kUntouched: none written
    };
    // The rows are independent: the loop destroys the instrument after each one, so a setup has to
    // call Start or build an instrument itself.
    const Case cases[] = {
        {"a request already pending",
         [this] {
             this->Start();
             (void)this->Apply(Channels({0}));
             // Granted and left pending under id 1, so the request made by the loop meets it. That
             // refusal must leave this one in place.
             EXPECT_EQ(this->Request(this->At(1.0), {}, 1), Failure::None);
             return this->At(1.0);
         },
         {}, Failure::Cancelled, "Request is already pending"},
        {"a configuration that failed part way leaves the device being configured",
         [this] {
             this->Start();
             (void)this->Apply(Channels({0}));
             // The second application fails at this register and leaves the device half
             // configured. The failure stays armed until the loop clears it at the end of the row.
             this->mBoard.Fpga().mFailingRegisters.insert(FpgaRegisters::kScopeConfigurationIds);
             (void)this->Apply(Channels({0, 1}));
             return this->At(1.0);
         },
         {}, Failure::Cancelled, "Device is being configured"},
        {"a newer configuration handed in but not applied",
         [this] {
             this->Start();
             (void)this->Apply(Channels({0}));
             // With the worker held, the configuration handed in next can't be applied, so the
             // request meets it still pending. The promise has to be fulfilled before the setup
             // returns, or the loop's WaitForIdle would not come back.
             auto release = this->BlockWorker();
             (void)this->mInstrument->SetConfiguration(Channels({0}), 2);
             const Failure result = this->Request(this->At(1.0));
             release.set_value();
             EXPECT_EQ(result, Failure::Cancelled);
             EXPECT_EQ(this->mReason, "Configuration is pending");
             return this->At(1.0);
         },
         // Once applied, the same request is granted.
         {}, Failure::None, kUntouched},
        {"every analog channel disabled",
         [this] {
             // Start without Apply leaves the default configuration in force, which enables no
             // channel.
             this->Start();
             return this->At(1.0);
         },
         {}, Failure::NotEnabled, "All analog channels are disabled"},
        {"only a derived digital channel enabled",
         [this] {
             this->Start();
             OscilloscopeConfiguration digitalOnly;
             // A digital channel derived from an analog one isn't enough: the request looks at the
             // analog setting, which stays off here.
             digitalOnly.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
             (void)this->Apply(digitalOnly);
             return this->At(1.0);
         },
         {}, Failure::NotEnabled, "All analog channels are disabled"},
        {"nothing applied yet",
         [this] {
             this->mInstrument = std::make_unique<MsoOscilloscopeInstrument>(this->mInjector, &this->mFake,
                                                                         GetReferenceCalibrationProfile());
             // Blocked before Initialize, so even the default configuration remains queued and the
             // device has none applied.
             auto release = this->BlockWorker();
             this->mInstrument->Initialize();
             // The channels are checked in the pending configuration, before the check that
             // something was applied. That is why the reason changes to the missing configuration
             // once one with channel 1 is pending.
             EXPECT_EQ(this->Request(this->At(1.0)), Failure::NotEnabled) << "the pending default enables nothing";
             (void)this->mInstrument->SetConfiguration(Channels({1}), 2);
             const Failure result = this->Request(this->At(1.0));
             release.set_value();
             EXPECT_EQ(result, Failure::Cancelled);
             EXPECT_EQ(this->mReason, "Device has not been configured");
             return this->At(1.0);
         },
         {}, Failure::None, kUntouched},
        {"a time before the time of timestamp 0",
         [this] {
             this->Start();
             (void)this->Apply(Channels({0}));
             return this->At(-1.0);
         },
         {}, Failure::Cancelled, "Modified timestamp was invalid"},
        {"a start before the end of the last waveform",
         [this] {
             this->Start();
             // The chunk must name the configuration it was acquired with, so the id that Apply
             // returns is passed on. The waveform is complete in one chunk at 2 s, and a request
             // at 1 s would start before its end.
             const uint32_t id = this->Apply(Channels({0}));
             this->Send(0, 1, kFirstChunk | kLastChunk, static_cast<uint64_t>(2 * this->Rate()), id);
             return this->At(1.0);
         },
         {}, Failure::Cancelled, "Starts before last requested waveform"},
        {"a start before the front ends settle",
         [this] {
             this->Start();
             (void)this->Apply(Channels({0}));
             // 0.1 s lies inside the 500 ms that the front ends need after the first application.
             return this->At(0.1);
         },
         {}, Failure::Cancelled, "Requested timestamp is before estimated analog begin time"},
        {"a trigger before the front ends settle, any request time allowed",
         [this] {
             // The same state and time as the row above, with the time check lifted. The trigger
             // check still refuses, and it writes no reason, hence the untouched text.
             this->Start();
             (void)this->Apply(Channels({0}));
             return this->At(0.1);
         },
         {false, true}, Failure::Cancelled, kUntouched},
        {"a start that the DDR buffer no longer holds",
         [this] {
             // Replaces the time set by the loop: timestamp 0 is now 100 s ago, so a request at 1
             // s asks for samples 99 s old, which the buffer has overwritten.
             this->mFake.mTimestampZero = Graph::GraphTime::Now() - 100.0;
             this->Start();
             (void)this->Apply(Channels({0}));
             return this->At(1.0);
         },
         {}, Failure::DataUnavailable, "Requesting a waveform before DDR buffer begin time"},
        {"a start before timestamp 0",
         [this] {
             this->Start();
             OscilloscopeConfiguration early = Channels({0});
             early.mAnalogSamplingConfiguration.mPreTriggerIndex = -1000000000;
             early.mAnalogSamplingConfiguration.mPostTriggerIndex = 256;
             // Settled long ago: only this configuration's own 10 ms count.
             this->AdvanceSteadyClock(std::chrono::seconds(1));
             (void)this->Apply(early);
             this->mFake.mTimestampZero = Graph::GraphTime::Now();
             // The trigger falls at timestamp 999999000 and the window starts 1000000000 samples
             // before it, so the start comes out at -1000.
             return this->At((1e9 - 1000.0) / this->Rate());
         },
         {}, Failure::Cancelled, "Requested timestamp is < 0"},
        {"the hardware trigger enabled",
         [this] {
             this->Start();
             OscilloscopeConfiguration triggered = Channels({0});
             // While the hardware trigger is on, a software request is refused, although the
             // channel is enabled and the time is fine.
             triggered.mTriggerConfiguration.mEnabled = true;
             (void)this->Apply(triggered);
             return this->At(1.0);
         },
         {}, Failure::Cancelled, "Trigger is enabled"},
        {"no analog channel in the applied configuration, its checks skipped",
         [this] {
             // Skipping the early channel check doesn't grant the request: a later look at the
             // applied configuration refuses it with the same value but another text.
             this->Start();
             return this->At(1.0);
         },
         {true, false}, Failure::NotEnabled, "No analog channels are enabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // Set before the setup runs, so that a row can still replace it. Requests at 1 s then lie
        // close to the present, well within what the buffer holds.
        mFake.mTimestampZero = Graph::GraphTime::Now();
        const Graph::GraphTime time = c.mSetup();
        // Two setups release a blocked worker just before they return. Without this wait the
        // request would race with the configuration being applied.
        WaitForIdle();
        const auto pendingBefore = mInstrument->GetPendingWaveformRequest();
        EXPECT_EQ(Request(time, c.mOpts), c.mExpected);
        EXPECT_EQ(mReason, c.mReason);
        // The repeat is limited to refusals. A granted request is now pending, so a second one
        // would be refused for that reason instead.
        if (c.mExpected != Failure::None) {
            const auto pendingAfter = mInstrument->GetPendingWaveformRequest();
            EXPECT_EQ(pendingAfter.has_value(), pendingBefore.has_value()) << "a refusal changes nothing";
            // The same refusal without a place for the reason.
            EXPECT_EQ(mInstrument->RequestWaveform(kRequestId, time, c.mOpts, nullptr), c.mExpected);
        }
        // The worker is idle before the instrument goes, and the callback handle is given up
        // first. The failing register is cleared last, so the next row starts on a board that
        // accepts writes.
        WaitForIdle();
        mFailureHandle = {};
        mInstrument.reset();
        mBoard.Fpga().mFailingRegisters.clear();
    }
}

// With two channels, the request is complete only after the last chunk of
// both; a further chunk of a finished channel is dropped, hardware-triggered
// packets are dropped silently while the request is pending, and the
// delivered chunks carry the request id.
TEST_F(WaveformRequestTest, CompletesAfterTheLastChunkOfEveryChannel)
{
    Start();
    const uint32_t id = Apply(Channels({0, 1}));
    ASSERT_EQ(Request(At(1.0)), Failure::None);
    // Software-triggered chunks are matched against this exact value, so it is read back rather
    // than computed again.
    const uint64_t ts = mInstrument->GetPendingWaveformRequest()->mTriggerTimestamp;
    std::vector<Graph::RawWaveformData> chunks;
    auto handle = mInstrument->RegisterWaveformCallback([&](std::shared_ptr<Graph::VectorRawWaveformData> batch) {
        chunks.insert(chunks.end(), batch->mWaveforms.begin(), batch->mWaveforms.end());
    });

    Testing::LogCapture log;
    // Lowered to Debug so that the absence of a line for the hardware-triggered packet means
    // something. The level is put back to Info before the text is examined.
    ApplyLoggerSettings({{"mso.scope", LogLevels::Debug}});
    Send(0, 5, kFirstChunk | kLastChunk, ts, id);  // hardware-triggered
    // Six packets go in and three come out: this one, the next one, which finishes channel 1, and
    // the last one for channel 0. The others are the hardware-triggered packet, an extra chunk of
    // finished channel 1 and one whose timestamp is 8 too late.
    Send(0, 10, kFirstChunk | kSoftwareTrigger, ts, id);
    Send(1, 10, kFirstChunk | kLastChunk | kSoftwareTrigger, ts, id);
    Send(1, 11, kSoftwareTrigger, ts, id);
    Send(0, 11, kSoftwareTrigger, ts + 8, id);
    EXPECT_TRUE(mInstrument->GetPendingWaveformRequest().has_value()) << "channel 0 is still outstanding";
    Send(0, 11, kLastChunk | kSoftwareTrigger, ts, id);
    EXPECT_FALSE(mInstrument->GetPendingWaveformRequest().has_value());
    // Chunks are handed over in batches, so those still held back have to be pushed out before
    // they are counted.
    mInstrument->FlushPendingData();

    ASSERT_EQ(chunks.size(), 3U);
    for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk.mTriggerId, std::optional<uint64_t>(kRequestId));
    }
    EXPECT_EQ(chunks[2].mChannelIndex, 0);
    // Index 1, the second chunk of channel 0: the mismatched packet sent between the two took no
    // index of its own.
    EXPECT_EQ(chunks[2].mWaveformChunkIndex, 1U);
    const std::string text = log.Text();
    ApplyLoggerSettings({{"mso.scope", LogLevels::Info}});
    EXPECT_THAT(text, HasSubstr("Received software triggered waveform for channel that has already completed"));
    EXPECT_THAT(text, HasSubstr(fmt::format(
                          "Received a software trigger that does not match the pending request (requested={}, "
                          "received={})",
                          ts, ts + 8)));
    EXPECT_THAT(text, HasSubstr(fmt::format("Software waveform {} complete", kRequestId)));
    EXPECT_THAT(text, Not(HasSubstr("Ignoring"))) << "the hardware-triggered packet left no line";
}

// How a pending request ends without its waveform: an empty software
// trigger (DataUnavailable), a configuration applied meanwhile (Cancelled),
// a reset (no callback). A reported overflow off the first chunk is refused
// and the request stays.
TEST_F(WaveformRequestTest, PendingRequestEndsWithoutItsWaveform)
{
    Start();
    CollectFailures();
    const uint32_t id = Apply(Channels({0}));

    ASSERT_EQ(Request(At(1.0)), Failure::None);
    uint64_t ts = mInstrument->GetPendingWaveformRequest()->mTriggerTimestamp;
    {
        Testing::LogCapture log;
        Send(0, 10, kFirstChunk | kSoftwareTrigger, ts, id);
        // The overflow flag counts only on a first chunk. Here it comes on the second, so the
        // chunk is refused with a log line and doesn't fail the request.
        Send(0, 11, kSoftwareTrigger | kCurrentDdrOverflow, ts, id);
        EXPECT_THAT(log.Text(), HasSubstr("We should only receive DDR overflow events on the first chunk"));
    }
    EXPECT_TRUE(mInstrument->GetPendingWaveformRequest().has_value());
    EXPECT_TRUE(mFailures.empty());
    mInstrument->ResetToDefault();
    // The reset's default configuration is applied by the worker, so the request is looked up
    // after it has run.
    WaitForIdle();
    EXPECT_FALSE(mInstrument->GetPendingWaveformRequest().has_value());
    EXPECT_TRUE(mFailures.empty()) << "a reset drops the request quietly";

    // The reset turned the channels off, so they are enabled again, and the chunks below need the
    // new configuration id. The request times rise from 1 to 3 s, so none starts before a waveform
    // received earlier.
    const uint32_t again = Apply(Channels({0}));
    ASSERT_EQ(Request(At(2.0), {}, 8), Failure::None);
    ts = mInstrument->GetPendingWaveformRequest()->mTriggerTimestamp;
    // The same flag on the first chunk means that the requested data is gone, and the request ends
    // at once, without waiting for a last chunk.
    Send(0, 20, kFirstChunk | kSoftwareTrigger | kCurrentDdrOverflow, ts, again);
    EXPECT_FALSE(mInstrument->GetPendingWaveformRequest().has_value());

    ASSERT_EQ(Request(At(3.0), {}, 9), Failure::None);
    (void)Apply(Channels({0, 1}));
    EXPECT_FALSE(mInstrument->GetPendingWaveformRequest().has_value());
    // The list is compared whole and in order, so it also shows that request 7, dropped by the
    // reset, was never reported.
    EXPECT_THAT(mFailures, ElementsAre(std::pair<uint64_t, Failure>{8, Failure::DataUnavailable},
                                       std::pair<uint64_t, Failure>{9, Failure::Cancelled}));
}

TEST_F(WaveformRequestTest, DeviceInItsErrorStateStoresNoRequest)
{
    Start();
    (void)Apply(Channels({0}));
    // Set after the configuration is applied, so the request passes its checks and fails at the
    // device. The error is thrown to the caller instead of becoming a refusal value, and nothing
    // may stay pending, or later requests would be refused.
    mFake.mInErrorState = true;
    EXPECT_THROW((void)Request(At(1.0)), DeviceError);
    EXPECT_FALSE(mInstrument->GetPendingWaveformRequest().has_value());
}

TEST_F(WaveformRequestTest, SimulatedInstrumentHasNoWaveformsOnRequest)
{
    // Set before Start, which builds the instrument. The channel check still comes first, so the
    // answer is NotEnabled until a channel is on and DataUnavailable from then on, and the
    // device's interface is never asked for.
    mFake.mSimulated = true;
    Start();
    EXPECT_EQ(Request(At(1.0)), Failure::NotEnabled);
    (void)Apply(Channels({0}));
    EXPECT_EQ(Request(At(1.0)), Failure::DataUnavailable);
    EXPECT_EQ(mReason, kUntouched);
    EXPECT_EQ(mFake.mInterfaceCalls, 0);
}

} // namespace
} // namespace Varnel
