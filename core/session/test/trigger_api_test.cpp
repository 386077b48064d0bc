#include "session/trigger_api.h"

#include "session/data_collection_manager.h"
#include "session_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace Varnel::Graph {
namespace {

using Testing::StoredTriggers;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::VariantWith;

const GraphTime kT0(1'700'000'000'000, 0.0);

class TriggerApiTest : public ::testing::Test {
protected:
    std::optional<uint64_t> Push(double seconds, uint64_t generation = 0,
                                 std::optional<uint64_t> waveformId = std::nullopt) {
        return mApi->PushTrigger(TriggerSourceGeneration{generation}, kT0 + seconds,
                                 TriggerSourceType::Digital, true, waveformId);
    }
    std::vector<TriggerData> Stored() { return StoredTriggers(*mApi->GetTriggerDataCollection()); }

    void InstallCallback(TriggerCallbackResult result) {
        mApi->SetTriggerCallback([this, result](uint64_t id, GraphTime) {
            mCallbackIds.push_back(id);
            return result;
        });
    }

    std::shared_ptr<DataCollectionManager> mManager =
        std::make_shared<DataCollectionManager>(Testing::MakeSessionInjector());
    std::shared_ptr<TriggerApi> mApi = std::make_shared<TriggerApi>(mManager);
    std::vector<uint64_t> mCallbackIds;
};

TEST_F(TriggerApiTest, OutdatedGenerationsAreRefusedAsUnsignedNumbers) {
    InstallCallback(TriggerCallbackResult::Finished);
    mApi->SetSourceGeneration(TriggerSourceGeneration{5});
    EXPECT_EQ(Push(1.0, 4), std::nullopt);
    EXPECT_TRUE(mCallbackIds.empty()) << "a refused trigger never reaches the callback";
    EXPECT_EQ(Push(2.0, 5), 1u);
    EXPECT_EQ(Push(3.0, std::numeric_limits<uint64_t>::max()), 2u);
    mApi->SetSourceGeneration(TriggerSourceGeneration{1});
    EXPECT_EQ(Push(4.0, 1), 3u);
    EXPECT_EQ(Stored().size(), 3u);
}

TEST_F(TriggerApiTest, WithoutCallbackTriggersAreWrittenAtOnce) {
    EXPECT_EQ(Push(1.0), 1u);
    EXPECT_EQ(Push(2.0, 0, 77), 2u);
    EXPECT_THAT(Stored(),
                ElementsAre(Field(&TriggerData::mWaveform, VariantWith<Waveform_UnableToRequest>(
                                                               ::testing::_)),
                            Field(&TriggerData::mWaveform,
                                  VariantWith<Waveform_DataAvailable>(
                                      Field(&Waveform_DataAvailable::mWaveformId, 77u)))));

    mApi->GetTriggerDataCollection()->GetWriter().SetWriteAllowed(false);
    EXPECT_EQ(Push(3.0), std::nullopt);
    EXPECT_EQ(Stored().size(), 2u);
}

TEST_F(TriggerApiTest, FinishedCallbackWritesBeforeReturning) {
    InstallCallback(TriggerCallbackResult::Finished);
    const auto id = Push(1.0);
    ASSERT_EQ(id, 1u);
    EXPECT_THAT(mCallbackIds, ElementsAre(1u));
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].mId, *id);
    EXPECT_EQ(stored[0].mTime, kT0 + 1.0);
    EXPECT_TRUE(std::holds_alternative<Waveform_UnableToRequest>(stored[0].mWaveform));
}

TEST_F(TriggerApiTest, PendingTriggersAreCommittedTogetherInOrder) {
    InstallCallback(TriggerCallbackResult::Pending);
    EXPECT_EQ(Push(1.0), 1u);
    EXPECT_EQ(Push(2.0), 2u);
    EXPECT_THAT(mCallbackIds, ElementsAre(1u)) << "queued triggers do not call the callback";
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(mApi->GetLatestTriggerTime(), kT0 + 2.0);

    bool updated = false;
    mApi->PendingTriggerFinished(2, [&updated](TriggerData&) { updated = true; });
    EXPECT_FALSE(updated) << "only the front may be finished";
    EXPECT_TRUE(Stored().empty());

    mApi->PendingTriggerFinished(1, [](TriggerData& data) {
        data.mWaveform = Waveform_DataAvailable{9};
    });
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].mId, 1u);
    EXPECT_TRUE(std::holds_alternative<Waveform_DataAvailable>(stored[0].mWaveform));
    EXPECT_EQ(stored[1].mId, 2u);
    EXPECT_TRUE(std::holds_alternative<Waveform_UnableToRequest>(stored[1].mWaveform));

    mApi->PendingTriggerFinished(1, [](TriggerData&) {});  // empty queue: logged, ignored
    EXPECT_EQ(Stored().size(), 2u);
}

// A trigger written at once while another is pending used to take the id
// promised to the pending one.
TEST_F(TriggerApiTest, TriggersWhilePendingKeepThePromisedIds) {
    InstallCallback(TriggerCallbackResult::Pending);
    ASSERT_EQ(Push(1.0), 1u);
    EXPECT_EQ(Push(2.0, 0, 55), 2u) << "a waveform trigger joins the queue";
    mApi->SetTriggerCallback({});
    EXPECT_EQ(Push(3.0), 3u) << "so does a trigger pushed after the callback was removed";
    EXPECT_TRUE(Stored().empty());

    mApi->PendingTriggerFinished(1, [](TriggerData&) {});
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(stored[i].mId, i + 1);
    }
    ASSERT_TRUE(std::holds_alternative<Waveform_DataAvailable>(stored[1].mWaveform));
    EXPECT_EQ(std::get<Waveform_DataAvailable>(stored[1].mWaveform).mWaveformId, 55u);
}

// A source going back in time used to hit the collection's fatal assertion.
TEST_F(TriggerApiTest, OutOfOrderTimesAreRefused) {
    EXPECT_EQ(Push(2.0), 1u);
    EXPECT_EQ(Push(1.0), std::nullopt);
    EXPECT_EQ(Push(2.0), std::nullopt);
    InstallCallback(TriggerCallbackResult::Pending);
    EXPECT_EQ(Push(3.0), 2u);
    EXPECT_EQ(Push(2.5, 0, 1), std::nullopt) << "also against the pending queue";
    mApi->PendingTriggerFinished(2, [](TriggerData&) {});
    EXPECT_EQ(Stored().size(), 2u);
}

TEST_F(TriggerApiTest, LatestTriggerTimeComesFromQueueThenCollection) {
    EXPECT_EQ(mApi->GetLatestTriggerTime(), GraphTime());
    ASSERT_EQ(Push(1.5), 1u);
    EXPECT_EQ(mApi->GetLatestTriggerTime(), kT0 + 1.5);
}

TEST_F(TriggerApiTest, CallbackMayFinishItsTriggerItself) {
    mApi->SetTriggerCallback([this](uint64_t id, GraphTime) {
        mApi->PendingTriggerFinished(id, [](TriggerData& data) {
            data.mWaveform = Waveform_DataUnavailable{};
        });
        return TriggerCallbackResult::Pending;
    });
    EXPECT_EQ(Push(1.0), 1u);
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Waveform_DataUnavailable>(stored[0].mWaveform));
}

} // namespace
} // namespace Varnel::Graph
