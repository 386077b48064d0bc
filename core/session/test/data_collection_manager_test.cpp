/*
 * Checks how a DataCollectionManager registers, limits and trims the samples, triggers, waveforms
 * and frames of a capture. The fixture builds a manager from an injector and fills collections
 * through small helpers; the tests then act on the manager and read the effect back through the
 * collections or GetState. The kinds share one time axis starting at kCaptureStart, so a single
 * trim or fill time can be compared across them. The capacity tests depend on order: data is
 * written, CheckCapacity decides, and the writes after it feel the decision.
 */
#include "session/data_collection_manager.h"

#include "session_test_support.h"
#include "test_frame_collection.h"

#include "test_support/wait.h"
#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>

#include <thread>

namespace Varnel {
namespace {

using Graph::AnalogDataCollection;
using Graph::DigitalData;
using Graph::FrameIndexRange;
using Graph::GraphInterval;
using Graph::GraphTime;
using Graph::SamplingConfiguration;
using Graph::TriggerData;
using Testing::AppendAnalog;
using Testing::kCaptureStart;
using Testing::MakeWaveformChunk;
using Testing::StoredTriggers;

// One sample is one millisecond, so 2.0 s after the capture start is sample 2000; the expected
// sample numbers below rest on this.
constexpr double kRate = 1000.0;

// `count` samples alternating every 10 samples, as packed bytes.
DigitalData MakeDigital(int64_t count) {
    // Rounded up to whole bytes: 1000 samples take 125. DigitalData gets the bytes but not the
    // count, and the callers use multiples of 8, which leave no padding bits that could pass for
    // samples.
    std::vector<uint8_t> packed(static_cast<std::size_t>((count + 7) / 8), 0);
    for (int64_t i = 0; i < count; ++i) {
        if ((i / 10) % 2 == 1) {
            // The earliest sample sits in the highest bit of its byte. Sample 10, the first high
            // one, lands in byte 1 as 0x80 >> 2 = 0x20.
            packed[static_cast<std::size_t>(i / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
        }
    }
    return DigitalData(packed, 1, 1);
}

class DataCollectionManagerTest : public ::testing::Test {
protected:
    // The configuration is set before the samples, which puts sample 0 at kCaptureStart. An id
    // used before gets the samples added to its existing collection, since the lookup finds it
    // again.
    std::shared_ptr<AnalogDataCollection> MakeAnalog(const char* id, int64_t samples) {
        auto analog = mManager->FindOrCreate_Analog(DataId(id));
        analog->SetSamplingConfiguration({kRate, kCaptureStart});
        AppendAnalog(*analog, samples);
        return analog;
    }

    std::shared_ptr<Graph::DigitalDataCollection2> MakeDigitalCollection(const char* id,
                                                                         int64_t samples) {
        auto digital = mManager->FindOrCreate_Digital(DataId(id));
        auto writer = digital->GetWriter();
        writer.SetSamplingConfiguration({kRate, kCaptureStart});
        writer.PushBack(MakeDigital(samples));
        writer.FlushPendingData();
        return digital;
    }

    void PushTrigger(double seconds) {
        TriggerData trigger;
        trigger.mTime = kCaptureStart + seconds;
        (void)mManager->GetTriggerDataCollection()->GetWriter().PushTrigger(trigger);
    }

    // Declared before mManager because members are initialised in this order and the manager's
    // initialiser reads the injector.
    DependencyInjector mInjector = Testing::MakeSessionInjector();
    std::shared_ptr<DataCollectionManager> mManager =
        std::make_shared<DataCollectionManager>(mInjector);
};

// Each kind has an id space of its own, so an analog "a" says nothing about a digital or waveform
// "a". Find returns null for an unknown id instead of creating a collection.
TEST_F(DataCollectionManagerTest, CollectionsAreFoundByIdAndKind) {
    const auto analog = mManager->FindOrCreate_Analog(DataId("a"));
    EXPECT_EQ(mManager->FindOrCreate_Analog(DataId("a")), analog);
    EXPECT_EQ(mManager->Find_Analog(DataId("a")), analog);
    EXPECT_EQ(mManager->Find_Digital(DataId("a")), nullptr);
    EXPECT_EQ(mManager->Find_Waveform(DataId("a")), nullptr);
    EXPECT_EQ(mManager->Find_Analog(DataId("b")), nullptr);

    const auto digital = mManager->FindOrCreate_Digital(DataId("a"));
    const auto waveform = mManager->FindOrCreate_Waveform(DataId("a"));
    EXPECT_EQ(mManager->Find_Digital(DataId("a")), digital);
    EXPECT_EQ(mManager->Find_Waveform(DataId("a")), waveform);
    EXPECT_EQ(mManager->GetTriggerDataCollection(), mManager->GetTriggerDataCollection());
}

TEST_F(DataCollectionManagerTest, ConcurrentFindOrCreateYieldsOneCollection) {
    std::shared_ptr<AnalogDataCollection> first;
    std::shared_ptr<AnalogDataCollection> second;
    // Both threads ask for the same new id. `first` is written by the other thread and may be read
    // only after the join, which orders that write before the comparison.
    std::thread other([&] { first = mManager->FindOrCreate_Analog(DataId("x")); });
    second = mManager->FindOrCreate_Analog(DataId("x"));
    other.join();
    EXPECT_EQ(first, second);
}

// Uses no fixture, since the fixture's injector has what the constructor wants. Each injector here
// lacks one provider, which shows that both are needed and that either absence gives the same
// message.
TEST(DataCollectionManagerConstructionTest, MissingProviderThrows) {
    DependencyInjector withoutAllocator;
    withoutAllocator.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    DependencyInjector withoutExecutors;
    withoutExecutors.Add(std::make_shared<AllocatorProvider>());
    for (const DependencyInjector& injector : {withoutAllocator, withoutExecutors}) {
        try {
            auto manager = std::make_shared<DataCollectionManager>(injector);
            ADD_FAILURE() << "constructed without a provider";
        } catch (const VarnelException& error) {
            EXPECT_EQ(error.message(), "Unable to obtain desired interface");
        }
    }
}

TEST_F(DataCollectionManagerTest, StateDescribesEveryReadySampleCollectionAndTriggers) {
    // Sets up one id per case: configured with samples, not configured, waveforms without chunks,
    // and one id shared by two kinds. Unconfigured analog and digital collections must be left out
    // of the state, while an empty waveform collection stays in.
    const auto ready = MakeAnalog("analog", 500);
    (void)mManager->FindOrCreate_Analog(DataId("unconfigured"));
    (void)mManager->FindOrCreate_Digital(DataId("unconfigured-digital"));
    (void)mManager->FindOrCreate_Waveform(DataId("empty-wave"));
    MakeAnalog("shared", 10);
    {
        auto writer = mManager->FindOrCreate_Waveform(DataId("shared"))->GetWriter();
        writer.PushBack(MakeWaveformChunk(3, 0, 100));
    }

    const DataCollectionManagerState state = mManager->GetState();
    EXPECT_EQ(state.mDataIntervals.size(), 4u);  // analog, empty-wave, shared, triggers
    const auto& analog = state.mDataIntervals.at(DataId("analog"));
    EXPECT_EQ(analog.mGraphInterval, (GraphInterval{kCaptureStart, kCaptureStart + 0.5}));
    EXPECT_EQ(analog.mSampleRateHz, kRate);
    EXPECT_EQ(analog.mMemoryUsageBytes, static_cast<uint64_t>(ready->GetSizeInBytes()));
    EXPECT_EQ(state.mDataIntervals.count(DataId("unconfigured")), 0u);
    EXPECT_EQ(state.mDataIntervals.count(DataId("unconfigured-digital")), 0u);

    const auto& emptyWave = state.mDataIntervals.at(DataId("empty-wave"));
    EXPECT_EQ(emptyWave.mGraphInterval, GraphInterval{});
    EXPECT_FALSE(emptyWave.mSampleRateHz.has_value());
    EXPECT_EQ(state.mWaveformIdIntervals.at(DataId("empty-wave")),
              (DataCollectionManagerState::WaveformIdInterval{0, 0}));

    // The waveform collection's values stand for an id of both kinds.
    const auto& shared = state.mDataIntervals.at(DataId("shared"));
    EXPECT_FALSE(shared.mSampleRateHz.has_value());
    // The 100 waveform samples at 1 MHz last 100 microseconds. The ten analog samples under the
    // same id would give 10 ms, so the value shows which of the two was reported.
    EXPECT_EQ(shared.mGraphInterval, (GraphInterval{kCaptureStart, kCaptureStart + 100e-6}));
    EXPECT_EQ(state.mWaveformIdIntervals.at(DataId("shared")),
              (DataCollectionManagerState::WaveformIdInterval{3, 3}));

    const auto& triggers = state.mDataIntervals.at(DataId("triggers"));
    EXPECT_FALSE(triggers.mSampleRateHz.has_value());
    EXPECT_EQ(triggers.mGraphInterval, GraphInterval{});
    EXPECT_FALSE(state.mSerialization.has_value());
}

TEST_F(DataCollectionManagerTest, WriteGuardCoversExistingAndLaterCollections) {
    const auto analog = MakeAnalog("before", 10);
    const auto waveform = mManager->FindOrCreate_Waveform(DataId("w"));
    // From here on writes are dropped quietly; only PushTrigger shows the refusal, by an empty
    // optional.
    mManager->SetWriteAllowed(false);

    AppendAnalog(*analog, 10);
    // A collection made while writing is blocked must start out blocked. Blocking just the
    // existing ones would let these ten samples in.
    const auto later = mManager->FindOrCreate_Analog(DataId("after"));
    later->SetSamplingConfiguration({kRate, kCaptureStart});
    AppendAnalog(*later, 10);
    waveform->GetWriter().PushBack(MakeWaveformChunk(1, 0, 10));
    TriggerData trigger;
    trigger.mTime = kCaptureStart;
    EXPECT_EQ(mManager->GetTriggerDataCollection()->GetWriter().PushTrigger(trigger), std::nullopt);

    EXPECT_EQ(analog->GetReader().GetSampleInterval().Length(), 10);
    EXPECT_EQ(later->GetReader().GetSampleInterval().Length(), 0);
    {
        const auto reader = waveform->GetReader();
        EXPECT_EQ(reader.ChunkEnd() - reader.ChunkBegin(), 0);
    }

    mManager->SetWriteAllowed(true);
    AppendAnalog(*later, 10);
    // The length is 10, not 20: samples refused earlier are gone, not held back until writing is
    // allowed again.
    EXPECT_EQ(later->GetReader().GetSampleInterval().Length(), 10);
    EXPECT_TRUE(mManager->GetTriggerDataCollection()->GetWriter().PushTrigger(trigger).has_value());
}

// With a capacity, writing stops in every collection, those made later too,
// once the data passes it, counted as the state and the frame memory count
// it; up to the capacity it goes on, and without one it never stops.
TEST_F(DataCollectionManagerTest, WritingStopsOnceTheDataPassesTheCapacity) {
    const auto analog = MakeAnalog("a", 1000);
    const auto digital = MakeDigitalCollection("d", 1000);
    const auto frames = Graph::Testing::TestFrameCollection::MakeConsecutive(3);
    mManager->Set_Analyzer(DataId("an"), 1, frames);
    ASSERT_GT(frames->GetMemoryUsage(), 0u);
    // Frame memory is counted through the analyzers and the rest through the state's intervals, so
    // the sum has to take both.
    const auto held = [&] {
        uint64_t bytes = mManager->GetAnalyzerMemoryUsage();
        for (const auto& [id, interval] : mManager->GetState().mDataIntervals) {
            bytes += interval.mMemoryUsageBytes;
        }
        return bytes;
    };
    const auto samples = [&] { return analog->GetReader().GetSampleInterval().Length(); };

    mManager->CheckCapacity();  // no capacity
    AppendAnalog(*analog, 1000);
    EXPECT_EQ(samples(), 2000);

    // Exactly full still takes the next write, which takes it over.
    mManager->SetCapacity(held());
    // The count equals the capacity here. Only passing it stops writing, so the next append is
    // still taken: 2000 + 1000 = 3000.
    mManager->CheckCapacity();
    AppendAnalog(*analog, 1000);
    EXPECT_EQ(samples(), 3000);
    // The append before went over the limit and stands. It takes this call to notice that, and
    // from now on appends are dropped.
    mManager->CheckCapacity();
    AppendAnalog(*analog, 1000);
    EXPECT_EQ(samples(), 3000);
    {
        auto writer = digital->GetWriter();
        writer.PushBack(MakeDigital(1000));
        writer.FlushPendingData();
    }
    EXPECT_EQ(digital->GetReader().GetSampleInterval().Length(), 1000);
    const auto later = mManager->FindOrCreate_Analog(DataId("later"));
    later->SetSamplingConfiguration({kRate, kCaptureStart});
    AppendAnalog(*later, 10);
    EXPECT_EQ(later->GetReader().GetSampleInterval().Length(), 0);
    TriggerData trigger;
    trigger.mTime = kCaptureStart;
    EXPECT_EQ(mManager->GetTriggerDataCollection()->GetWriter().PushTrigger(trigger), std::nullopt);
}

// Channels written in slices of their own catch up with the data that
// passed the capacity: the collection that passed it stops at once, one
// behind it (or without data yet) goes on until a check finds it there, and
// only then do the triggers stop. Without catching up all stop at once.
TEST_F(DataCollectionManagerTest, ChannelsBehindTheFillCatchUpWithIt) {
    for (const bool catchUp : {true, false}) {
        SCOPED_TRACE(catchUp);
        // A fill time stays with its manager once it is set, so each round needs a new one.
        mManager = std::make_shared<DataCollectionManager>(mInjector);
        const auto ahead = MakeAnalog("ahead", 2000);  // [0, 2) s
        const auto behind = MakeAnalog("behind", 500);
        const auto empty = mManager->FindOrCreate_Analog(DataId("empty"));
        empty->SetSamplingConfiguration({kRate, kCaptureStart});
        mManager->SetCatchUpToFill(catchUp);
        // One byte is less than what is already held, so the first check finds the capacity
        // passed. Setting the capacity alone names no fill time yet.
        mManager->SetCapacity(1);
        EXPECT_FALSE(mManager->FillTime().has_value());
        mManager->CheckCapacity();
        ASSERT_TRUE(mManager->FillTime().has_value());
        EXPECT_NEAR(*mManager->FillTime() - kCaptureStart, 2.0, 1e-9) << "the latest end";
        EXPECT_TRUE(mManager->IsPastCapacity());
        EXPECT_EQ(mManager->IsFillSettled(), !catchUp);

        AppendAnalog(*ahead, 10);
        // With catching up, 500 + 1000 samples bring "behind" to 1.5 s and the next append brings
        // "empty" to 0.7 s, both short of the fill time of 2.0 s. Without it both appends are
        // dropped.
        AppendAnalog(*behind, 1000);
        AppendAnalog(*empty, 700);
        EXPECT_EQ(ahead->GetReader().GetSampleInterval().Length(), 2000);
        EXPECT_EQ(behind->GetReader().GetSampleInterval().Length(), catchUp ? 1500 : 500);
        mManager->CheckCapacity();
        EXPECT_EQ(mManager->IsFillSettled(), !catchUp) << "one is still behind";
        AppendAnalog(*behind, 1000);  // past the fill time: stops at the next check
        // 700 + 1300 samples end exactly at 2.0 s, and reaching the fill time is enough to count
        // as caught up. "behind" went past it to 2.5 s, and its append is kept whole.
        AppendAnalog(*empty, 1300);
        TriggerData trigger;
        trigger.mTime = kCaptureStart;
        // Both channels have arrived, but no check has seen it yet, so a trigger is still taken in
        // the round that catches up.
        EXPECT_EQ(mManager->GetTriggerDataCollection()->GetWriter().PushTrigger(trigger).has_value(), catchUp);
        mManager->CheckCapacity();
        EXPECT_TRUE(mManager->IsFillSettled());
        AppendAnalog(*behind, 10);
        EXPECT_EQ(behind->GetReader().GetSampleInterval().Length(), catchUp ? 2500 : 500);
        EXPECT_EQ(empty->GetReader().GetSampleInterval().Length(), catchUp ? 2000 : 0);
    }

    // A writer that cut its write where it passed the capacity names the
    // fill time, also where what it stored counts under the capacity: the
    // rest of what it cut never comes.
    for (const uint64_t capacity : {uint64_t{1}, uint64_t{1} << 40}) {
        SCOPED_TRACE(capacity);
        mManager = std::make_shared<DataCollectionManager>(mInjector);
        (void)MakeAnalog("a", 2000);
        mManager->SetCapacity(capacity);
        // The time passed in decides, although the data runs to 2.0 s. With the capacity of 2^40
        // bytes the count would not stop anything; the given time alone sets the fill time.
        mManager->CheckCapacity(kCaptureStart + 1.5);
        ASSERT_TRUE(mManager->FillTime().has_value());
        EXPECT_NEAR(*mManager->FillTime() - kCaptureStart, 1.5, 1e-9);
    }
    // mManager is still the one from the last round, with the large capacity. A check without a
    // time neither clears the fill time nor moves it to the data's end at 2.0 s.
    mManager->CheckCapacity();
    EXPECT_NEAR(*mManager->FillTime() - kCaptureStart, 1.5, 1e-9) << "the fill time stays";
}

// The frame collections count: a capacity that the samples alone fit but
// not the samples and frames together stops writing.
TEST_F(DataCollectionManagerTest, FrameCollectionsCountAgainstTheCapacity) {
    const auto analog = MakeAnalog("a", 1000);
    // Measured before the frames are registered. With this as the capacity the samples alone are
    // exactly full, which still lets writes through, so the dropped append below must come from
    // the frames' share.
    uint64_t sampleBytes = 0;
    for (const auto& [id, interval] : mManager->GetState().mDataIntervals) {
        sampleBytes += interval.mMemoryUsageBytes;
    }
    mManager->Set_Analyzer(DataId("an"), 1, Graph::Testing::TestFrameCollection::MakeConsecutive(3));
    mManager->SetCapacity(sampleBytes);
    mManager->CheckCapacity();
    AppendAnalog(*analog, 10);
    EXPECT_EQ(analog->GetReader().GetSampleInterval().Length(), 1000);
}

TEST_F(DataCollectionManagerTest, TrimWithBeginReleasesEveryKindBeforeIt) {
    const auto analog = MakeAnalog("a", 3000);
    const auto digital = MakeDigitalCollection("d", 3000);
    const auto waveform = mManager->FindOrCreate_Waveform(DataId("w"));
    {
        auto writer = waveform->GetWriter();
        // The trim time of 2.0 s is the first sample of the second waveform, after a gap: the
        // first waveform goes whole and the second stays whole.
        writer.PushBack(MakeWaveformChunk(1, 0, 1000, kRate));     // [0, 1) s
        writer.PushBack(MakeWaveformChunk(2, 2000, 1000, kRate));  // [2, 3) s
    }
    for (double seconds : {0.1, 0.9, 2.5}) {
        PushTrigger(seconds);
    }
    // Frames [0,1) [1,2) [2,3) [3,4) s on the capture's time axis.
    const auto frames = Graph::Testing::TestFrameCollection::MakeConsecutive(4);
    mManager->Set_Analyzer(DataId("frames"), 1, frames);

    const GraphTime begin = kCaptureStart + 2.0;
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call == 0 ? "first trim" : "the same trim again changes nothing");
        mManager->TrimData(begin, std::nullopt, std::nullopt);
        // Sample numbers do not restart at zero after a trim, so a number still names the same
        // sample: 2.0 s at 1000 Hz is sample 2000.
        EXPECT_EQ(analog->GetReader().GetSampleInterval().mBegin, 2000);
        EXPECT_EQ(digital->GetReader().GetSampleInterval().mBegin, 2000);
        EXPECT_EQ(StoredTriggers(*mManager->GetTriggerDataCollection()).size(), 1u);
        EXPECT_EQ(frames->GetKeptRange(), (FrameIndexRange{2, 4}))
            << "the frame ending exactly at begin is released, the next one kept";
        const auto reader = waveform->GetReader();
        ASSERT_EQ(reader.ChunkEnd() - reader.ChunkBegin(), 1);
        EXPECT_EQ(reader.ChunkBegin()->mWaveformId, 2u);
    }
    // A later call with an earlier begin brings nothing back.
    mManager->TrimData(kCaptureStart, std::nullopt, std::nullopt);
    EXPECT_EQ(frames->GetKeptRange(), (FrameIndexRange{2, 4}));
    EXPECT_EQ(analog->GetReader().GetSampleInterval().mBegin, 2000);
}

TEST_F(DataCollectionManagerTest, TrimWithEndKeepsDigitalSampleAtEndButNotAnalog) {
    const auto analog = MakeAnalog("a", 4000);
    const auto digital = MakeDigitalCollection("d", 4000);
    const auto frames = Graph::Testing::TestFrameCollection::MakeConsecutive(4);
    mManager->Set_Analyzer(DataId("frames"), 1, frames);

    mManager->TrimData(std::nullopt, kCaptureStart + 3.0, std::nullopt);
    // The end is exclusive for analog, which keeps samples 0 to 2999. Digital also keeps sample
    // 3000, the one at the end time, so its interval ends at 3001.
    EXPECT_EQ(analog->GetReader().GetSampleInterval().mEnd, 3000);
    EXPECT_EQ(digital->GetReader().GetSampleInterval().mEnd, 3001);
    EXPECT_EQ(frames->GetKeptRange(), (FrameIndexRange{0, 3}))
        << "the frame starting exactly at end is released";
}

// What a trim releases leaves the count at once, also while another
// thread's reader (a state being read, say) still holds it: the room left
// is that of the data kept. Once, the count waited for such a reader, and a
// trigger window that came meanwhile found its buffer full of the data its
// own trim had dropped: it kept as little as a part of its buffer.
TEST_F(DataCollectionManagerTest, ATrimMakesRoomAtOnceWhileAnotherReaderHoldsTheData) {
    const auto digital = mManager->FindOrCreate_Digital(DataId("d"));
    const auto waveform = mManager->FindOrCreate_Waveform(DataId("w"));
    {
        auto digitalWriter = digital->GetWriter();
        digitalWriter.SetSamplingConfiguration({kRate, kCaptureStart});
        auto waveformWriter = waveform->GetWriter();
        for (int second = 0; second < 10; ++second) {
            digitalWriter.PushBack(MakeDigital(1000));
            digitalWriter.FlushPendingData();
            waveformWriter.PushBack(MakeWaveformChunk(second + 1, second * 1000, 1000, kRate));
        }
    }
    const uint64_t full = mManager->CapacityUsed();
    mManager->SetCapacity(full);
    // Optionals let the readers be closed at a chosen moment below. They are open on this very
    // thread during both trims, so a trim that waited for readers to close would hang here.
    std::optional<Graph::DigitalDataCollection2::Reader> digitalReader(digital->GetReader());
    std::optional<Graph::WaveformDataCollection::Reader> waveformReader(waveform->GetReader());

    mManager->TrimData(kCaptureStart + 8.0, std::nullopt, std::nullopt);
    // Two of ten seconds are kept, so about 80 percent should be free, and 70 leaves a margin. An
    // absent value counts as 0 and fails the test.
    EXPECT_GT(mManager->CapacityLeft().value_or(0), full * 7 / 10);
    mManager->TrimData(std::nullopt, kCaptureStart + 9.0, std::nullopt);
    const uint64_t kept = mManager->CapacityUsed();
    EXPECT_LT(kept, full * 15 / 100);
    EXPECT_EQ(digitalReader->GetSampleInterval(), (Graph::SampleInterval{0, 10000})) << "the reader still reads it all";

    digitalReader.reset();
    waveformReader.reset();
    // Closing the readers lets go of the dropped data, which must not be taken off the count a
    // second time: the count may not rise, and may fall by at most 5 percent.
    EXPECT_LE(mManager->CapacityUsed(), kept);
    EXPECT_GE(mManager->CapacityUsed(), kept * 95 / 100);
}

TEST_F(DataCollectionManagerTest, TriggerBeginTrimsOnlyTriggers) {
    const auto analog = MakeAnalog("a", 1000);
    for (double seconds : {0.1, 0.5, 0.9}) {
        PushTrigger(seconds);
    }
    mManager->TrimData(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(StoredTriggers(*mManager->GetTriggerDataCollection()).size(), 3u);

    mManager->TrimData(std::nullopt, std::nullopt, kCaptureStart + 0.4);
    EXPECT_EQ(StoredTriggers(*mManager->GetTriggerDataCollection()).size(), 2u);
    EXPECT_EQ(analog->GetReader().GetSampleInterval().mBegin, 0);

    // With both times given, the later one decides for the triggers: 0.2 s alone would leave the
    // trigger at 0.5 s, but 0.6 s removes it. Analog data follows the first time, to sample 200.
    mManager->TrimData(kCaptureStart + 0.2, std::nullopt, kCaptureStart + 0.6);
    EXPECT_EQ(StoredTriggers(*mManager->GetTriggerDataCollection()).size(), 1u);
    EXPECT_EQ(analog->GetReader().GetSampleInterval().mBegin, 200);
}

// Released analog memory is freed by the "DeleteMemory" task, not by the
// trimming thread.
TEST_F(DataCollectionManagerTest, ReleasedAnalogMemoryIsFreedInTheBackground) {
    const auto analog = mManager->FindOrCreate_Analog(DataId("a"));
    analog->SetSamplingConfiguration({kRate, kCaptureStart});
    for (int i = 0; i < 10; ++i) {
        AppendAnalog(*analog, 100);
    }
    const int64_t full = analog->GetSizeInBytes();
    ASSERT_GT(full, 0);
    mManager->TrimData(kCaptureStart + 0.95, std::nullopt, std::nullopt);
    // Polls because the size falls only once the background task has run. Of 1000 samples 50 are
    // kept, so a bound of one fifth leaves a margin.
    EXPECT_TRUE(Testing::WaitUntil([&] { return analog->GetSizeInBytes() < full / 5; }));
    EXPECT_EQ(analog->GetReader().GetSampleInterval().mBegin, 950);
}

// Users keep collections after the manager is gone (a new capture makes a new
// manager); releasing data of such a collection must not reach the old one.
TEST_F(DataCollectionManagerTest, AnalogCollectionOutlivingTheManagerCanStillRelease) {
    const auto analog = MakeAnalog("a", 10);
    for (int i = 1; i < 10; ++i) {
        AppendAnalog(*analog, 10);
    }
    std::optional<AnalogDataCollection::Reader> reader(analog->GetReader());
    mManager.reset();
    // The manager is already gone and the reader still holds the samples. Closing the reader
    // afterwards gives the collection a second moment without a manager at which memory can be let
    // go.
    analog->ReleaseBefore(50);
    reader.reset();
    EXPECT_EQ(analog->GetReader().GetSampleInterval().mBegin, 50);
}

TEST_F(DataCollectionManagerTest, AnalyzerEntriesAreRegisteredReplacedAndMeasured) {
    auto first = Graph::Testing::TestFrameCollection::MakeConsecutive(2);
    auto second = Graph::Testing::TestFrameCollection::MakeConsecutive(3);
    mManager->Set_Analyzer(DataId("an"), 7, first);
    mManager->Set_Analyzer(DataId("other"), 1, second);
    ASSERT_TRUE(mManager->Find_Analyzer(DataId("an")).has_value());
    EXPECT_EQ(mManager->Find_Analyzer(DataId("an"))->mGeneration, 7u);
    EXPECT_EQ(mManager->GetAnalyzerMemoryUsage(), first->GetMemoryUsage() + second->GetMemoryUsage());

    // Replaces both the generation and the collection. "an" and "other" now share `second`, so its
    // memory stays in the count after "an" is removed.
    mManager->Set_Analyzer(DataId("an"), 8, second);
    EXPECT_EQ(mManager->Find_Analyzer(DataId("an"))->mCollection, second);
    mManager->Remove_Analyzer(DataId("an"));
    mManager->Remove_Analyzer(DataId("missing"));
    EXPECT_FALSE(mManager->Find_Analyzer(DataId("an")).has_value());
    EXPECT_EQ(mManager->GetAnalyzerMemoryUsage(), second->GetMemoryUsage());
}

} // namespace
} // namespace Varnel
