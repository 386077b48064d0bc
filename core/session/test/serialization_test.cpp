/*
 * Saves collections through a DataCollectionManager, loads them again and compares what comes
 * back. A round trip fills one manager, starts an operation with a list of targets, waits in
 * Finish and loads the same targets into a second, empty manager. The start calls only tell
 * whether an operation began; its outcome is read from the status in GetState, so Finish has to
 * run before files or loaded collections are looked at. Further tests cover failing targets,
 * refused starts, exact file sizes, an older waveform format and triggers rebuilt from waveforms.
 */
#include "session/data_collection_manager.h"

#include "session_test_support.h"

#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace Varnel {
namespace {

using Graph::DigitalData;
using Graph::GraphTime;
using Graph::PackedWaveformData;
using Graph::TriggerData;
using Testing::AnalogCodes;
using Testing::AppendAnalog;
using Testing::kCaptureStart;
using Testing::MakeWaveformChunk;
using Testing::StoredTriggers;

constexpr double kRate = 1000.0;

// Holds a chunk's fields as plain values with vectors of its own, so == compares contents and the
// summary outlives the reader. Chunks fills it by position, and neighbouring fields share types:
// reordering them here without changing the list there could still compile.
struct ChunkSummary {
    uint64_t mWaveformId;
    uint64_t mChunkIndex;
    uint64_t mTotal;
    uint64_t mTriggerId;
    Graph::SampleInterval mInterval;
    double mScale;
    double mTranslation;
    int64_t mTriggerSample;
    uint8_t mFlag;
    Graph::SamplingConfiguration mConfiguration;
    uint64_t mCallId;
    std::array<int16_t, 2> mProducerValue;
    std::vector<int16_t> mSamples;
    std::vector<int16_t> mStats;

    // Doubles are compared exactly, so a round trip may not round the scale or the translation.
    bool operator==(const ChunkSummary&) const = default;
};

std::vector<ChunkSummary> Chunks(Graph::WaveformDataCollection& collection) {
    std::vector<ChunkSummary> chunks;
    const auto reader = collection.GetReader();
    for (auto chunk = reader.ChunkBegin(); chunk != reader.ChunkEnd(); ++chunk) {
        const PackedWaveformData& data = *chunk;
        chunks.push_back({data.mWaveformId, data.mWaveformChunkIndex, data.mTotalChunksInWaveform,
                          data.mTriggerId, data.mSampleInterval, data.mTransform.mScale,
                          data.mTransform.mTranslation, data.mTriggerSample, data.mTriggerFlag,
                          data.mSamplingConfiguration, data.mConfigurationCallId,
                          data.mProducerValue,
                          std::vector<int16_t>(data.mSamples.begin(), data.mSamples.end()),
                          std::vector<int16_t>(data.mAnalogStats.begin(), data.mAnalogStats.end())});
    }
    return chunks;
}

// Describes the signal as pairs of a run's first sample number and its level, so two collections
// agree when they switch at the same samples, however their bits are stored. A byte 0xF0 at the
// start gives (0, 1) and (4, 0).
std::vector<std::pair<int64_t, int>> DigitalRuns(Graph::DigitalDataCollection2& collection) {
    std::vector<std::pair<int64_t, int>> runs;
    const auto reader = collection.GetReader();
    const auto interval = reader.GetSampleInterval();
    auto edge = reader.EdgeBegin();
    while (edge.GetSampleNumber() < interval.mEnd) {
        runs.emplace_back(edge.GetSampleNumber(), edge.Bit() == Digital::BitState::High ? 1 : 0);
        if (!edge.Next()) {
            break;
        }
    }
    return runs;
}

class SerializationTest : public ::testing::Test {
protected:
    std::shared_ptr<DataCollectionManager> NewManager() {
        return std::make_shared<DataCollectionManager>(mInjector);
    }

    std::string File(const std::string& name) const { return (mDir.Path() / name).string(); }

    // Waits until the manager's operation leaves "Running".
    static CollectionSerializationStatus Finish(DataCollectionManager& manager) {
        // Needs a started operation; without one there is no status to wait for and the wait
        // fails. EXPECT is used because the function returns a value: after a failed wait that is
        // the last status seen, or a default one.
        std::optional<CollectionSerializationStatus> status;
        EXPECT_TRUE(Testing::WaitUntil([&] {
            status = manager.GetState().mSerialization;
            return status && status->mState != SerializationState::Running;
        }));
        return status.value_or(CollectionSerializationStatus{});
    }

    // Fills `manager` with one collection of every kind.
    void Populate(DataCollectionManager& manager) {
        auto analog = manager.FindOrCreate_Analog(DataId("analog"));
        analog->SetSamplingConfiguration({kRate, kCaptureStart});
        // Two appends, 1000 samples in all, so the collection is not the product of a single
        // write. TrimmedDataKeepsItsTimes cuts at 0.3 s, exactly where the second append begins.
        AppendAnalog(*analog, 300, 5);
        AppendAnalog(*analog, 700, -40);

        auto digital = manager.FindOrCreate_Digital(DataId("digital"));
        {
            auto writer = digital->GetWriter();
            writer.SetSamplingConfiguration({kRate, kCaptureStart});
            std::vector<uint8_t> packed(125);
            // 0xF0 in every third byte and 0x0F in the others give runs of 4 and 8 samples in an
            // uneven pattern: high from 0, low from 4, high from 12, low from 16. Data shifted by
            // one byte would not compare equal.
            for (std::size_t i = 0; i < packed.size(); ++i) {
                packed[i] = static_cast<uint8_t>(i % 3 == 0 ? 0xF0 : 0x0F);
            }
            writer.PushBack(DigitalData(packed, 1, 1));
            writer.FlushPendingData();
        }

        auto waveform = manager.FindOrCreate_Waveform(DataId("scope"));
        {
            auto writer = waveform->GetWriter();
            // Waveform 1 comes as two adjoining chunks of 600 and 100 samples, numbered 0 and 1 of
            // 2, so the chunk index and total are tested too. Waveform 2 is a single chunk.
            writer.PushBack(MakeWaveformChunk(1, 0, 600, 1e6, 0, 2));
            writer.PushBack(MakeWaveformChunk(1, 600, 100, 1e6, 1, 2));
            writer.PushBack(MakeWaveformChunk(2, 1000, 10));
        }
        auto triggers = manager.GetTriggerDataCollection()->GetWriter();
        for (int i = 0; i < 3; ++i) {
            TriggerData trigger;
            // The triggers lie at 0.1, 0.2 and 0.3 s, and the middle one is not real, so a flag
            // that is lost or fixed on loading shows up.
            trigger.mTime = kCaptureStart + 0.1 * (i + 1);
            trigger.mSourceType = Graph::TriggerSourceType::Digital;
            trigger.mIsReal = i != 1;
            trigger.mWaveform = Graph::Waveform_DataAvailable{static_cast<uint64_t>(i + 10)};
            (void)triggers.PushTrigger(trigger);
        }
    }

    // Tests pick targets by position (0 analog, 1 digital, 2 waveform, 3 trigger), so the order
    // matters. The same list serves for saving and loading, which ties each id to its file.
    std::vector<SerializationTarget> AllTargets() const {
        return {
            {DataId("analog"), DataCollectionType::Analog, File("analog.bin")},
            {DataId("digital"), DataCollectionType::Digital, File("digital.bin")},
            {DataId("scope"), DataCollectionType::Waveform, File("scope.bin")},
            {DataId("triggers"), DataCollectionType::Trigger, File("trigger-store.bin")},
        };
    }

    DependencyInjector mInjector = Testing::MakeSessionInjector();
    Testing::TempDir mDir;
};

TEST_F(SerializationTest, EveryCollectionIsSavedAndLoadedBackEqual) {
    auto source = NewManager();
    Populate(*source);
    const auto targets = AllTargets();
    ASSERT_TRUE(source->StartSerialization(5, targets));
    const auto saved = Finish(*source);
    EXPECT_EQ(saved, (CollectionSerializationStatus{5, CollectionSerializationMode::Serializing,
                                                    SerializationState::Complete, 1.0, ""}));
    for (const auto& target : targets) {
        EXPECT_GT(std::filesystem::file_size(target.mFilepath), 16u) << target.mFilepath;
    }

    auto loaded = NewManager();
    ASSERT_TRUE(loaded->StartDeserialization(6, targets));
    const auto status = Finish(*loaded);
    EXPECT_EQ(status.mState, SerializationState::Complete) << status.mErrorMessage;
    EXPECT_EQ(status.mMode, CollectionSerializationMode::Deserializing);
    EXPECT_EQ(status.mProgress, 1.0);

    EXPECT_EQ(AnalogCodes(*loaded->Find_Analog(DataId("analog"))),
              AnalogCodes(*source->Find_Analog(DataId("analog"))));
    EXPECT_EQ(loaded->Find_Analog(DataId("analog"))->GetSamplingConfiguration(),
              source->Find_Analog(DataId("analog"))->GetSamplingConfiguration());
    EXPECT_EQ(DigitalRuns(*loaded->Find_Digital(DataId("digital"))),
              DigitalRuns(*source->Find_Digital(DataId("digital"))));
    EXPECT_TRUE(loaded->Find_Digital(DataId("digital"))->IsDone());
    EXPECT_EQ(Chunks(*loaded->Find_Waveform(DataId("scope"))),
              Chunks(*source->Find_Waveform(DataId("scope"))));

    const auto before = StoredTriggers(*source->GetTriggerDataCollection());
    const auto after = StoredTriggers(*loaded->GetTriggerDataCollection());
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].mId, before[i].mId);
        EXPECT_EQ(after[i].mTime, before[i].mTime);
        EXPECT_EQ(after[i].mIsReal, before[i].mIsReal);
        // Compares only which alternative the variant holds, not the waveform id inside it.
        EXPECT_EQ(after[i].mWaveform.index(), before[i].mWaveform.index());
    }
    const auto loadedState = loaded->GetState();
    const auto sourceState = source->GetState();
    EXPECT_EQ(loadedState.mWaveformIdIntervals, sourceState.mWaveformIdIntervals);
    ASSERT_EQ(loadedState.mDataIntervals.size(), sourceState.mDataIntervals.size());
    for (const auto& [id, interval] : sourceState.mDataIntervals) {
        SCOPED_TRACE(id.mValue);
        const auto& copy = loadedState.mDataIntervals.at(id);
        EXPECT_EQ(copy.mGraphInterval, interval.mGraphInterval);
        EXPECT_EQ(copy.mSampleRateHz, interval.mSampleRateHz);
        EXPECT_GT(copy.mMemoryUsageBytes, 0u);
    }
}

TEST_F(SerializationTest, TrimmedDataKeepsItsTimes) {
    auto source = NewManager();
    Populate(*source);
    auto analog = source->Find_Analog(DataId("analog"));
    auto digital = source->Find_Digital(DataId("digital"));
    // 0.3 s is sample 300, so the saved data does not begin at sample 0. The loaded copy has to
    // keep that offset, or its times would move back to the capture start.
    source->TrimData(kCaptureStart + 0.3, std::nullopt, std::nullopt);
    const std::vector<SerializationTarget> targets = {AllTargets()[0], AllTargets()[1]};
    ASSERT_TRUE(source->StartSerialization(0, targets));
    ASSERT_EQ(Finish(*source).mState, SerializationState::Complete);

    auto loaded = NewManager();
    ASSERT_TRUE(loaded->StartDeserialization(0, targets));
    ASSERT_EQ(Finish(*loaded).mState, SerializationState::Complete);
    const auto copy = loaded->Find_Analog(DataId("analog"));
    EXPECT_EQ(copy->GetReader().GetGraphInterval(), analog->GetReader().GetGraphInterval());
    EXPECT_EQ(AnalogCodes(*copy), AnalogCodes(*analog));
    // The next sample appended must follow the loaded ones directly; a counter left at zero would
    // not match the end of the data.
    EXPECT_EQ(copy->GetNextSampleNumber(), copy->GetReader().GetSampleInterval().mEnd);

    const auto digitalCopy = loaded->Find_Digital(DataId("digital"));
    EXPECT_EQ(digitalCopy->GetReader().GetSampleInterval(), digital->GetReader().GetSampleInterval());
    EXPECT_EQ(digitalCopy->GetReader().GetGraphInterval(), digital->GetReader().GetGraphInterval());
    EXPECT_EQ(DigitalRuns(*digitalCopy), DigitalRuns(*digital));
}

// Waveforms cut at both ends of a trim are saved and loaded as the chunks
// they became: the loader takes their samples and summaries as fitting.
TEST_F(SerializationTest, CutWaveformsAreSavedAndLoadedBackEqual) {
    auto source = NewManager();
    auto waveform = source->FindOrCreate_Waveform(DataId("scope"));
    {
        // 0.1 s at 1 MHz each, one after the other.
        auto writer = waveform->GetWriter();
        for (uint64_t id = 1; id <= 3; ++id) {
            writer.PushBack(MakeWaveformChunk(id, static_cast<int64_t>(id - 1) * 100000, 100000));
        }
    }
    // At 1 MHz the begin is sample 50030 and the end sample 250100. The begin falls inside
    // waveform 1, [0, 100000), and the end inside waveform 3, [200000, 300000), so these two are
    // shortened and waveform 2 stays whole.
    source->TrimData(kCaptureStart + 0.05003, kCaptureStart + 0.2501, std::nullopt,
                     DataCollectionManager::WaveformTrim::Cut);
    const std::vector<ChunkSummary> cut = Chunks(*waveform);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[0].mInterval, (Graph::SampleInterval{50030, 100000}));
    // The integer division comes first: 49970 / 256 is 195, so 195 * 62 = 12090 values are
    // expected. The 50100 samples left of waveform 3 also give 195; the remainders of 50 and 180
    // samples add nothing.
    EXPECT_EQ(cut[0].mStats.size(), 49970 / 256 * 62u);
    EXPECT_EQ(cut[2].mInterval, (Graph::SampleInterval{200000, 250100}));
    EXPECT_EQ(cut[2].mStats.size(), 50100 / 256 * 62u);

    const std::vector<SerializationTarget> targets = {AllTargets()[2]};
    ASSERT_TRUE(source->StartSerialization(0, targets));
    ASSERT_EQ(Finish(*source).mState, SerializationState::Complete);
    auto loaded = NewManager();
    ASSERT_TRUE(loaded->StartDeserialization(0, targets));
    ASSERT_EQ(Finish(*loaded).mState, SerializationState::Complete);
    EXPECT_EQ(Chunks(*loaded->Find_Waveform(DataId("scope"))), cut);
}

TEST_F(SerializationTest, FailedTargetReportsItsMessageWhileOthersComplete) {
    auto manager = NewManager();
    Populate(*manager);
    auto targets = AllTargets();
    // The directory does not exist, so opening this file fails while the other three targets can
    // still be written.
    targets[1].mFilepath = File("missing-dir/digital.bin");
    ASSERT_TRUE(manager->StartSerialization(1, targets));
    const auto status = Finish(*manager);
    EXPECT_EQ(status.mState, SerializationState::Error);
    EXPECT_EQ(status.mErrorMessage, "Unable to open file");
    // Progress reaches 1.0 together with the Error state, so it tells that the work is over, not
    // that it succeeded.
    EXPECT_EQ(status.mProgress, 1.0);
    // A new start joins the other tasks first, so their files are complete.
    ASSERT_TRUE(manager->StartSerialization(2, std::vector<SerializationTarget>{targets[0]}));
    EXPECT_EQ(Finish(*manager).mId, 2);
    EXPECT_TRUE(std::filesystem::exists(targets[2].mFilepath));
    EXPECT_TRUE(std::filesystem::exists(targets[3].mFilepath));
}

TEST_F(SerializationTest, LoadErrorsAreReportedPerTarget) {
    auto source = NewManager();
    Populate(*source);
    ASSERT_TRUE(source->StartSerialization(0, AllTargets()));
    ASSERT_EQ(Finish(*source).mState, SerializationState::Complete);

    struct Case {
        const char* mName;
        SerializationTarget mTarget;
        std::string mMessage;
    };
    // The first file is absent. The second exists but was saved from a digital collection, so the
    // load has to compare the kind asked for with the kind in the file before it reads samples.
    const Case cases[] = {
        {"missing file", {DataId("x"), DataCollectionType::Analog, File("nope.bin")},
         "File not found"},
        {"wrong kind",
         {DataId("x"), DataCollectionType::Analog, File("digital.bin")},
         "Exception: Unexpected file type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        auto manager = NewManager();
        ASSERT_TRUE(manager->StartDeserialization(0, std::vector<SerializationTarget>{c.mTarget}));
        const auto status = Finish(*manager);
        EXPECT_EQ(status.mState, SerializationState::Error);
        EXPECT_EQ(status.mErrorMessage, c.mMessage);
        // A failed load must not leave an empty or half-filled collection under the id.
        EXPECT_EQ(manager->Find_Analog(c.mTarget.mDataId), nullptr);
    }
}

// A load whose id is already registered used to report "Complete" while the
// loaded data was dropped.
TEST_F(SerializationTest, LoadIntoRegisteredIdIsAnError) {
    auto source = NewManager();
    Populate(*source);
    const std::vector<SerializationTarget> targets = {AllTargets()[0]};
    ASSERT_TRUE(source->StartSerialization(0, targets));
    ASSERT_EQ(Finish(*source).mState, SerializationState::Complete);

    auto manager = NewManager();
    // This collection has neither samples nor a configuration: the registered id alone makes the
    // load fail, not data in the way.
    const auto existing = manager->FindOrCreate_Analog(DataId("analog"));
    ASSERT_TRUE(manager->StartDeserialization(0, targets));
    const auto status = Finish(*manager);
    EXPECT_EQ(status.mState, SerializationState::Error);
    EXPECT_EQ(status.mErrorMessage, "A collection with id analog is already loaded");
    EXPECT_EQ(manager->Find_Analog(DataId("analog")), existing);
}

// A start while an operation runs used to replace it, so a caller could read
// the earlier operation's "Complete" as its own.
TEST_F(SerializationTest, StartWhileRunningIsRefused) {
    const std::string fifo = File("blocking.fifo");
    // Opening a fifo for reading blocks until someone opens it for writing. That holds the load in
    // its Running state for as long as the test needs, without depending on timing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto manager = NewManager();
    const std::vector<SerializationTarget> blocked = {
        {DataId("a"), DataCollectionType::Analog, fifo}};
    ASSERT_TRUE(manager->StartDeserialization(3, blocked));  // blocks opening the fifo
    EXPECT_FALSE(manager->StartSerialization(4, std::vector<SerializationTarget>{
                                                    {DataId("t"), DataCollectionType::Trigger,
                                                     File("t.bin")}}));
    // The refused start must leave no trace: id, state and progress are still those of operation
    // 3.
    auto status = manager->GetState().mSerialization;
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->mId, 3);
    EXPECT_EQ(status->mState, SerializationState::Running);
    EXPECT_EQ(status->mProgress, 0.0);

    { std::ofstream release(fifo); }  // lets the load open, find no data and fail
    EXPECT_EQ(Finish(*manager).mState, SerializationState::Error);
    // An operation that ended in an error no longer blocks the manager, so the start refused above
    // is now accepted with the same id.
    EXPECT_TRUE(manager->StartSerialization(4, std::vector<SerializationTarget>{
                                                   {DataId("t"), DataCollectionType::Trigger,
                                                    File("t.bin")}}));
    EXPECT_EQ(Finish(*manager).mState, SerializationState::Complete);
    EXPECT_FALSE(manager->StartSerialization(5, std::span<const SerializationTarget>{}))
        << "an empty target list starts nothing";
}

// The start itself returns true; the missing collection shows only in the status afterwards, with
// a message naming the kind and the id.
TEST_F(SerializationTest, SavingAMissingCollectionIsAnError) {
    auto manager = NewManager();
    ASSERT_TRUE(manager->StartSerialization(
        0, std::vector<SerializationTarget>{{DataId("nothing"), DataCollectionType::Waveform,
                                             File("w.bin")}}));
    const auto status = Finish(*manager);
    EXPECT_EQ(status.mState, SerializationState::Error);
    EXPECT_EQ(status.mErrorMessage, "No Waveform collection with id nothing");
}

TEST_F(SerializationTest, EmptyCollectionsHaveTheirMinimalFileSizes) {
    auto manager = NewManager();
    (void)manager->FindOrCreate_Analog(DataId("a"));
    (void)manager->FindOrCreate_Digital(DataId("d"));
    (void)manager->FindOrCreate_Waveform(DataId("w"));
    struct Case {
        SerializationTarget mTarget;
        uintmax_t mSize;
    };
    // The sizes pin the file layout: 17 is a 16-byte header and one byte for not ready, 24 is the
    // header and an 8-byte count, 32 adds an 8-byte next id to that. A change of format has to
    // change these numbers.
    const Case cases[] = {
        {{DataId("a"), DataCollectionType::Analog, File("a.bin")}, 17},   // header, not ready
        {{DataId("d"), DataCollectionType::Digital, File("d.bin")}, 17},  // header, not ready
        {{DataId("w"), DataCollectionType::Waveform, File("w.bin")}, 24}, // header, count 0
        {{DataId("t"), DataCollectionType::Trigger, File("t.bin")}, 32},  // next id, count 0
    };
    // Nothing above creates a trigger collection, and elsewhere the trigger target is named
    // "triggers" instead of "t". Such a target is resolved by its type, since a manager has one
    // trigger collection, reached without an id.
    std::vector<SerializationTarget> targets;
    for (const Case& c : cases) {
        targets.push_back(c.mTarget);
    }
    ASSERT_TRUE(manager->StartSerialization(0, targets));
    ASSERT_EQ(Finish(*manager).mState, SerializationState::Complete);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mTarget.mFilepath);
        EXPECT_EQ(std::filesystem::file_size(c.mTarget.mFilepath), c.mSize);
    }

    auto loaded = NewManager();
    ASSERT_TRUE(loaded->StartDeserialization(0, targets));
    ASSERT_EQ(Finish(*loaded).mState, SerializationState::Complete);
    // Loading registers the collections, but the not-ready state is kept and no configuration is
    // made up for them.
    EXPECT_FALSE(loaded->Find_Analog(DataId("a"))->IsReady());
    EXPECT_FALSE(loaded->Find_Digital(DataId("d"))->IsReady());
}

// A digital collection that knows its rate but has no samples yet is saved
// with its configuration, not refused for lack of samples to derive it from.
TEST_F(SerializationTest, ReadyDigitalCollectionWithoutSamplesKeepsItsConfiguration) {
    auto manager = NewManager();
    manager->FindOrCreate_Digital(DataId("d"))->GetWriter().SetSamplingConfiguration(
        {kRate, kCaptureStart});
    const std::vector<SerializationTarget> targets = {
        {DataId("d"), DataCollectionType::Digital, File("d.bin")}};
    ASSERT_TRUE(manager->StartSerialization(0, targets));
    ASSERT_EQ(Finish(*manager).mState, SerializationState::Complete);

    auto loaded = NewManager();
    ASSERT_TRUE(loaded->StartDeserialization(0, targets));
    ASSERT_EQ(Finish(*loaded).mState, SerializationState::Complete);
    const auto digital = loaded->Find_Digital(DataId("d"));
    ASSERT_TRUE(digital->IsReady());
    const auto configuration = digital->GetReader().GetSamplingConfiguration();
    ASSERT_TRUE(configuration.has_value());
    EXPECT_EQ(configuration->mSampleRate, kRate);
    EXPECT_EQ(configuration->mSampleZeroTime, kCaptureStart);
}

// Files of format version 2 carry no trigger id: each chunk takes its
// waveform id.
TEST_F(SerializationTest, VersionTwoWaveformFilesTakeWaveformIdsAsTriggerIds) {
    auto manager = NewManager();
    manager->FindOrCreate_Waveform(DataId("w"))->GetWriter().PushBack(MakeWaveformChunk(9, 0, 10));
    const std::vector<SerializationTarget> targets = {
        {DataId("w"), DataCollectionType::Waveform, File("w.bin")}};
    ASSERT_TRUE(manager->StartSerialization(0, targets));
    ASSERT_EQ(Finish(*manager).mState, SerializationState::Complete);

    std::vector<char> bytes;
    {
        std::ifstream file(targets[0].mFilepath, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // 185 bytes: header 16, chunk count 8, 141 for the chunk apart from its samples, and 20 for
    // ten 16-bit samples. The edits below fit only this layout, so a changed format stops the test
    // here instead of cutting the wrong bytes.
    ASSERT_EQ(bytes.size(), 16u + 8u + 141u + 20u);
    // Byte 8, inside the header, carries the format version.
    bytes[8] = 2;
    // Header, chunk count, key (16), waveform id, chunk index, total: the
    // trigger id follows.
    const std::size_t triggerIdAt = 16 + 8 + 16 + 24;
    // The offset is 16 + 8 + 16 + 24 = 64, where 24 stands for three 8-byte fields. Bytes 64 to 71
    // are removed and 177 remain.
    bytes.erase(bytes.begin() + triggerIdAt, bytes.begin() + triggerIdAt + 8);
    {
        std::ofstream file(targets[0].mFilepath, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    auto loaded = NewManager();
    ASSERT_TRUE(loaded->StartDeserialization(0, targets));
    ASSERT_EQ(Finish(*loaded).mState, SerializationState::Complete);
    const auto chunks = Chunks(*loaded->Find_Waveform(DataId("w")));
    ASSERT_EQ(chunks.size(), 1u);
    // With the trigger id gone from the file, 9 has to come from the waveform id. The ten samples
    // checked next show that reading stayed in step after the eight missing bytes.
    EXPECT_EQ(chunks[0].mTriggerId, 9u);
    EXPECT_EQ(chunks[0].mSamples.size(), 10u);
}

// Adds a way to save nothing but waveform files, so that a load finds waveforms and no triggers.
class TriggerRebuildTest : public SerializationTest {
protected:
    // Saves waveform collections with the given (id, first sample) waveforms.
    std::vector<SerializationTarget> SaveWaveforms(
        const std::vector<std::vector<std::pair<uint64_t, int64_t>>>& collections) {
        // Each inner list becomes one collection, saved as wave0.bin, wave1.bin and so on. The
        // manager goes when the function returns, so the tests see only what the files hold.
        auto manager = NewManager();
        std::vector<SerializationTarget> targets;
        for (std::size_t i = 0; i < collections.size(); ++i) {
            const DataId id("wave" + std::to_string(i));
            auto writer = manager->FindOrCreate_Waveform(id)->GetWriter();
            for (const auto& [waveformId, first] : collections[i]) {
                writer.PushBack(MakeWaveformChunk(waveformId, first, 10));
            }
            targets.push_back({id, DataCollectionType::Waveform, File(id.mValue + ".bin")});
        }
        EXPECT_TRUE(manager->StartSerialization(0, targets));
        EXPECT_EQ(Finish(*manager).mState, SerializationState::Complete);
        return targets;
    }
};

TEST_F(TriggerRebuildTest, LoadWithoutTriggerTargetRebuildsOneTriggerPerWaveformId) {
    // Waveforms 2 and 3 are in both files at the same times. Each id must give one trigger, so the
    // six chunks lead to four triggers.
    const auto targets = SaveWaveforms({{{1, 100}, {2, 200}, {3, 300}},
                                        {{2, 200}, {3, 300}, {4, 400}}});
    auto manager = NewManager();
    ASSERT_TRUE(manager->StartDeserialization(0, targets));
    ASSERT_EQ(Finish(*manager).mState, SerializationState::Complete);
    const auto triggers = StoredTriggers(*manager->GetTriggerDataCollection());
    ASSERT_EQ(triggers.size(), 4u);
    for (uint64_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(triggers[i].mId, i + 1);
        // Trigger sample = first sample + 5 at 1 MHz.
        EXPECT_EQ(triggers[i].mTime, kCaptureStart + (100.0 * (i + 1) + 5.0) * 1e-6);
        // The expected flag alternates with the id, so a rebuild that gave each trigger the same
        // flag would fail.
        EXPECT_EQ(triggers[i].mIsReal, (i + 1) % 2 == 1);
        EXPECT_EQ(std::get<Graph::Waveform_DataAvailable>(triggers[i].mWaveform).mWaveformId,
                  i + 1);
    }
}

TEST_F(TriggerRebuildTest, WaveformsOutOfTimeOrderAreSkipped) {
    // Waveform 2 triggers before waveform 1: it cannot follow it.
    const auto targets = SaveWaveforms({{{1, 500}}, {{2, 100}, {3, 900}}});
    // The trigger times are 505, 105 and 905 microseconds for waveforms 1, 2 and 3. Going by id,
    // waveform 2 would step back in time and is left out, while 3 is later than 1 and can follow
    // it.
    auto manager = NewManager();
    ASSERT_TRUE(manager->StartDeserialization(0, targets));
    ASSERT_EQ(Finish(*manager).mState, SerializationState::Complete);
    const auto triggers = StoredTriggers(*manager->GetTriggerDataCollection());
    ASSERT_EQ(triggers.size(), 2u);
    // The triggers keep the ids of their waveforms, with a gap at 2; they are not renumbered.
    EXPECT_EQ(triggers[0].mId, 1u);
    EXPECT_EQ(triggers[1].mId, 3u);
}

TEST_F(TriggerRebuildTest, LoadWithTriggerTargetDoesNotRebuild) {
    auto targets = SaveWaveforms({{{1, 100}}});
    {
        auto manager = NewManager();
        const std::vector<SerializationTarget> triggerTarget = {
            {DataId("t"), DataCollectionType::Trigger, File("trigger-store.bin")}};
        ASSERT_TRUE(manager->StartSerialization(0, triggerTarget));
        ASSERT_EQ(Finish(*manager).mState, SerializationState::Complete);
        targets.push_back(triggerTarget[0]);
    }
    auto manager = NewManager();
    ASSERT_TRUE(manager->StartDeserialization(0, targets));
    ASSERT_EQ(Finish(*manager).mState, SerializationState::Complete);
    // The trigger file was saved from a manager without triggers, yet waveform 1 gets none either:
    // the presence of a trigger target turns the rebuild off, not what its file contains.
    EXPECT_TRUE(StoredTriggers(*manager->GetTriggerDataCollection()).empty());
}

} // namespace
} // namespace Varnel
