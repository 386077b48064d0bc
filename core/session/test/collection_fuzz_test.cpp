// Collection files come from capture packages a client chooses: damaged ones
// must fail cleanly. Flips and truncates bytes of valid files (fixed seed,
// bounded iterations) and loads each result.

#include "session/data_collection_manager.h"

#include "session_test_support.h"

#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace Varnel {
namespace {

using Testing::kCaptureStart;

std::vector<char> ReadAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class CollectionFuzzTest : public ::testing::Test {
protected:
    // Per kind this gives 40 truncations (iterations 0, 3, ... 117) and 80 rounds of byte flips.
    static constexpr int kIterationsPerKind = 120;

    // Loads one file into a fresh manager and returns the final status.
    CollectionSerializationStatus Load(const SerializationTarget& target) {
        // A new manager for each load keeps data and status of one damaged file from affecting the
        // next.
        auto manager = std::make_shared<DataCollectionManager>(mInjector);
        EXPECT_TRUE(manager->StartDeserialization(0, std::vector<SerializationTarget>{target}));
        std::optional<CollectionSerializationStatus> status;
        // Loading finishes in the background, so the status is polled until it is present and no
        // longer running. On a timeout the expectation fails, and the caller may get a status that
        // is still running, or a default one if none was seen.
        EXPECT_TRUE(Testing::WaitUntil([&] {
            status = manager->GetState().mSerialization;
            return status && status->mState != SerializationState::Running;
        }));
        return status.value_or(CollectionSerializationStatus{});
    }

    DependencyInjector mInjector = Testing::MakeSessionInjector();
    Testing::TempDir mDir;
};

// Fills one collection of each kind, saves them all, then damages each file in turn. The valid
// file has to load first; otherwise later errors would prove nothing about the damage.
TEST_F(CollectionFuzzTest, DamagedFilesFailCleanly) {
    std::vector<SerializationTarget> targets = {
        {DataId("analog"), DataCollectionType::Analog, (mDir.Path() / "analog.bin").string()},
        {DataId("digital"), DataCollectionType::Digital, (mDir.Path() / "digital.bin").string()},
        {DataId("scope"), DataCollectionType::Waveform, (mDir.Path() / "scope.bin").string()},
        {DataId("t"), DataCollectionType::Trigger, (mDir.Path() / "trigger-store.bin").string()},
    };
    {
        auto manager = std::make_shared<DataCollectionManager>(mInjector);
        auto analog = manager->FindOrCreate_Analog(DataId("analog"));
        analog->SetSamplingConfiguration({1e6, kCaptureStart});
        Testing::AppendAnalog(*analog, 40);
        Testing::AppendAnalog(*analog, 20);
        auto digital = manager->FindOrCreate_Digital(DataId("digital"));
        {
            // The writer's scope ends before serialization starts, and pending data is flushed
            // while the writer still exists.
            auto writer = digital->GetWriter();
            writer.SetSamplingConfiguration({1e6, kCaptureStart});
            writer.PushBack(Graph::DigitalData(std::vector<uint8_t>{0xF0, 0x3C, 0xAA, 0x01}, 1, 1));
            writer.FlushPendingData();
        }
        {
            auto writer = manager->FindOrCreate_Waveform(DataId("scope"))->GetWriter();
            // Waveform 1 is split in two chunks and waveform 2 has one, so the file has both a
            // step within a waveform and a step to the next. Damage can then reach the index and
            // id order checks in ReadBody.
            writer.PushBack(Testing::MakeWaveformChunk(1, 0, 300, 1e6, 0, 2));
            writer.PushBack(Testing::MakeWaveformChunk(1, 300, 8, 1e6, 1, 2));
            writer.PushBack(Testing::MakeWaveformChunk(2, 400, 8));
        }
        {
            auto writer = manager->GetTriggerDataCollection()->GetWriter();
            for (int i = 0; i < 3; ++i) {
                Graph::TriggerData trigger;
                // Times grow by 0.001 per trigger, as the trigger collection requires strictly
                // growing times.
                trigger.mTime = kCaptureStart + 0.001 * (i + 1);
                trigger.mWaveform = Graph::Waveform_DataAvailable{static_cast<uint64_t>(i)};
                (void)writer.PushTrigger(trigger);
            }
        }
        // The manager must stay alive until saving is complete, so the wait and the state check
        // happen inside this scope, before the files are read back.
        ASSERT_TRUE(manager->StartSerialization(0, targets));
        ASSERT_TRUE(Testing::WaitUntil([&] {
            const auto status = manager->GetState().mSerialization;
            return status && status->mState != SerializationState::Running;
        }));
        ASSERT_EQ(manager->GetState().mSerialization->mState, SerializationState::Complete)
            << manager->GetState().mSerialization->mErrorMessage;
    }

    // One generator serves all kinds, so adding a draw or reordering the targets changes the
    // damage of everything after it. The engine's sequence is fixed by the standard but the
    // distributions are not, so another standard library may damage different bytes.
    std::mt19937 random(20260101);
    for (const SerializationTarget& valid : targets) {
        SCOPED_TRACE(valid.mFilepath);
        const std::vector<char> original = ReadAll(valid.mFilepath);
        // More than the 16-byte header, so there is a body to damage.
        ASSERT_GT(original.size(), 16u);
        ASSERT_EQ(Load(valid).mState, SerializationState::Complete) << "the valid file loads";

        int failures = 0;
        // Keeps the id and type of the valid target and changes only the path. Each iteration
        // rewrites the same file.
        SerializationTarget damaged = valid;
        damaged.mFilepath = (mDir.Path() / "damaged.bin").string();
        for (int iteration = 0; iteration < kIterationsPerKind; ++iteration) {
            std::vector<char> bytes = original;
            if (iteration % 3 == 0) {
                // The new length is at most one byte short of the original, so the result is a
                // real truncation, down to an empty file.
                bytes.resize(std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random));
            } else {
                const int flips = std::uniform_int_distribution<int>(1, 4)(random);
                for (int f = 0; f < flips; ++f) {
                    // Mostly in the body, where the checks are subtle.
                    const std::size_t at =
                        std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random);
                    // XOR with 1 to 255 changes the byte for certain, whereas 0 would leave it as
                    // it was. Two flips can still land on the same position.
                    bytes[at] = static_cast<char>(
                        bytes[at] ^ std::uniform_int_distribution<int>(1, 255)(random));
                }
            }
            {
                // The stream closes at the end of this scope, so all bytes are written out before
                // Load opens the file.
                std::ofstream file(damaged.mFilepath, std::ios::binary | std::ios::trunc);
                file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            }
            const auto status = Load(damaged);
            // Either outcome is accepted as long as the load ends; a load still running after the
            // wait stops the test and names the iteration.
            ASSERT_NE(status.mState, SerializationState::Running) << "iteration " << iteration;
            if (status.mState == SerializationState::Error) {
                ++failures;
                // A refused file has to tell why.
                EXPECT_FALSE(status.mErrorMessage.empty());
            }
        }
        // Every truncation fails; flips in the samples may still load.
        EXPECT_GE(failures, kIterationsPerKind / 3);
    }
}

} // namespace
} // namespace Varnel
