/*
 * Checks that the provider hands out one slab manager, and that the reservation size is parsed,
 * defaulted, logged and cached. The parsing and logging cases call the Detail functions directly,
 * since DataReservationBytes keeps its first result for the rest of the process and could not show
 * a second setting. The log checks collect lines through a callback, then send a marker line and
 * wait for it before they look at the text.
 */
#include "allocators/allocator_provider.h"
#include "allocators/data_reservation.h"

#include "test_support/scoped_env.h"
#include "test_support/wait.h"

#include "varnel_base/varnel_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace Varnel {
namespace {

constexpr uint64_t kGib = uint64_t{1} << 30;

TEST(AllocatorProviderTest, SharesOneManagerOf32MiBSlabs)
{
    DependencyInjector injector;
    injector.Add(std::make_shared<AllocatorProvider>());
    auto provider = injector.Get<AllocatorProvider>();
    auto manager = provider->GetSlabManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->SlabSize(), 0x2000000u);
    EXPECT_EQ(provider->GetSlabManager(), manager);
}

// The rejected texts fail at different checks. "-4", " 8" and "" give no digits at the start; "8
// ", "8GiB" and "0x10" parse a prefix and stop early, the last one after its 0. 2^64 overflows
// while parsing, whereas 17179869184 parses and only then exceeds the limit of 2^34 - 1.
TEST(DataReservationTest, ParsesOnlyPositiveWholeNumbersWhoseByteCountFits)
{
    struct Case {
        const char* mText;
        std::optional<uint64_t> mGib;
    };
    const Case cases[] = {
        {"128", 128},
        {"1", 1},
        {"17179869183", 17179869183u},  // the largest whose byte count fits
        {"17179869184", std::nullopt},  // 2^34 GiB = 2^64 bytes
        {"18446744073709551616", std::nullopt},  // 2^64
        {"0", std::nullopt},
        {"-4", std::nullopt},
        {" 8", std::nullopt},
        {"8 ", std::nullopt},
        {"8GiB", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mText);
        EXPECT_EQ(Detail::ParseDataReservationGib(c.mText), c.mGib);
    }
}

class DataReservationLogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeLogger(nullptr, false); }

    void SetUp() override
    {
        SetLogCallback([this](std::string_view line) {
            std::lock_guard lock(mMutex);
            mText.append(line);
        });
    }
    // The callback captures this fixture, so it is replaced before the fixture is destroyed.
    void TearDown() override { SetLogCallback({}); }

    // Everything logged since the last call, once a marker line has come
    // through.
    std::string Logged()
    {
        VARNEL_LOG_INFO(Loggers::store, "end of test output");
        EXPECT_TRUE(Testing::WaitUntil([this] {
            std::lock_guard lock(mMutex);
            return mText.find("end of test output") != std::string::npos;
        }));
        std::lock_guard lock(mMutex);
        // Empties the buffer, so that each round of a looping test sees only its own lines.
        return std::exchange(mText, {});
    }

    std::mutex mMutex;  // guards mText
    std::string mText;
};

// Finding no text proves silence only because the marker, logged later, has already arrived.
// 68719476736 is 64 * 2^30.
TEST_F(DataReservationLogTest, UnsetVariableGivesTheDefaultSilently)
{
    Testing::ScopedEnv env("VARNEL_DATA_RESERVATION_GIB", std::nullopt);
    EXPECT_EQ(Detail::ComputeDataReservationBytes(), 68719476736u);
    EXPECT_EQ(Logged().find("VARNEL_DATA_RESERVATION_GIB"), std::string::npos);
}

TEST_F(DataReservationLogTest, ValidVariableOverridesTheReservation)
{
    Testing::ScopedEnv env("VARNEL_DATA_RESERVATION_GIB", "128");
    EXPECT_EQ(Detail::ComputeDataReservationBytes(), 128 * kGib);
    EXPECT_NE(Logged().find("VARNEL_DATA_RESERVATION_GIB=128 overriding per-collection reserved "
                            "address space to 128 GiB"),
              std::string::npos);
}

TEST_F(DataReservationLogTest, InvalidOrOverflowingVariableWarnsAndGivesTheDefault)
{
    for (const char* text : {"0", "8GiB", "17179869184"}) {
        SCOPED_TRACE(text);
        Testing::ScopedEnv env("VARNEL_DATA_RESERVATION_GIB", text);
        EXPECT_EQ(Detail::ComputeDataReservationBytes(), 64 * kGib);
        EXPECT_NE(Logged().find(std::string("Ignoring invalid VARNEL_DATA_RESERVATION_GIB='") +
                                text +
                                "' (expected a positive integer number of GiB); using default 64 GiB"),
                  std::string::npos);
    }
}

// The first value may be whatever the process started with; what counts is that setting 3
// afterwards does not change it.
TEST(DataReservationTest, IsComputedOnceAndKept)
{
    const uint64_t first = DataReservationBytes();
    Testing::ScopedEnv env("VARNEL_DATA_RESERVATION_GIB", "3");
    EXPECT_EQ(DataReservationBytes(), first);
}

} // namespace
} // namespace Varnel
