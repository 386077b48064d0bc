/*
 * Checks a single digital record built from packed sample bytes: how the bits become runs, what
 * the lookups return, and what a copy carries along. The records are small enough to follow by
 * hand, at most one byte or eight samples.
 */
#include "digital_data/digital_data.h"

#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>

#include <vector>

namespace Varnel::Graph {
namespace {

using Digital::BitState;

TEST(DigitalDataTest, EmptyRecordHasNoSamplesAndKeepsItsTypeName)
{
    const DigitalData record(std::vector<uint8_t>{}, 1, 1);
    EXPECT_EQ(record.GetSampleCount(), 0);
    // An empty record reports 0 bytes, without the fixed part that the next test counts.
    EXPECT_EQ(record.SizeInBytes(), 0u);
    EXPECT_TRUE(record.GetRleData().empty());
    EXPECT_EQ(TypeNameOrEmpty(record.GetTypeId()), "Varnel::Graph::DigitalData");
    EXPECT_EQ(record.GetTypeId(), DigitalData::TypeName());
}

TEST(DigitalDataTest, PackedByteBecomesTwoRuns)
{
    // Bits are taken from the highest down, so 0xF0 is four high samples and then four low ones. A
    // run byte holds the length minus one, hence 0x03 twice.
    const DigitalData record(std::vector<uint8_t>{0xF0}, 1, 1);
    EXPECT_EQ(record.GetSampleCount(), 8);
    EXPECT_EQ(record.GetInitialBitState(), BitState::High);
    EXPECT_EQ(std::vector<uint8_t>(record.GetRleData().begin(), record.GetRleData().end()),
              std::vector<uint8_t>({0x03, 0x03}));
    EXPECT_EQ(record.GetBit(3), BitState::High);
    EXPECT_EQ(record.GetBit(4), BitState::Low);
    const Digital::RleEntry run = record.FindRun(5);
    EXPECT_EQ(run.mFirstSample, 4);
    EXPECT_EQ(run.mSampleCount, 4);
    EXPECT_EQ(record.GetSampleReference(6).GetSampleNumber(), 6);
    // Two run bytes, one lookup entry and the fixed part.
    EXPECT_EQ(record.SizeInBytes(), 2u + 24u + 88u);
}

TEST(DigitalDataTest, CopiesShareTheBodyAndItsFlags)
{
    DigitalData record(std::vector<uint8_t>{0x0F}, 1, 1);
    // Set before the copy is made, so the copy must bring the flags with it.
    record.SetFlags(2);
    const DigitalData copy = record;
    EXPECT_EQ(copy.GetFlags(), 2);
    EXPECT_EQ(copy.GetDigital().GetInternals(), record.GetDigital().GetInternals());
}

TEST(DigitalDataTest, IndexOutOfRangeThrows)
{
    const DigitalData record(std::vector<uint8_t>{0x0F}, 1, 1);
    // Eight samples have the indexes 0 to 7, so 8 is the first one refused.
    EXPECT_THROW((void)record.GetBit(8), VarnelException);
}

} // namespace
} // namespace Varnel::Graph
