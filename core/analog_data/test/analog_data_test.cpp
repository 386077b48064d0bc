/*
 * Checks a chunk of int16 codes and the tree of minimum and maximum ranges built over it. Answers
 * on random codes are held against plain loops, so these helpers define what is right and must
 * stay simple. The tree covers whole blocks of 16 codes, which is why many of the sizes tested lie
 * on or near multiples of 16. Chunks are built over a shared vector or inside an arena, and both
 * kinds must give the same codes, levels and answers.
 */
#include "analog_data/analog_data.h"

#include "packed_data_collection/block_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

namespace Varnel::Graph {
namespace {

// Moving hands over the vector's buffer and so keeps its capacity, which the size tests depend on;
// a copy could drop the spare room.
std::shared_ptr<const std::vector<int16_t>> Codes(std::vector<int16_t> codes)
{
    return std::make_shared<const std::vector<int16_t>>(std::move(codes));
}

std::vector<int16_t> RandomCodes(std::mt19937& random, size_t count)
{
    // Mostly a narrow band with rare spikes, so that searches for extreme
    // levels must skip most blocks.
    std::uniform_int_distribution<int> band(-100, 100);
    std::uniform_int_distribution<int> spike(-32768, 32767);
    std::uniform_int_distribution<int> choose(0, 199);
    std::vector<int16_t> codes(count);
    for (auto& code : codes) {
        code = static_cast<int16_t>(choose(random) == 0 ? spike(random) : band(random));
    }
    return codes;
}

AcquisitionInfo BruteMinMax(const std::vector<int16_t>& codes, uint32_t begin, uint32_t end)
{
    AcquisitionInfo range = AcquisitionInfo::MakeEmpty();
    for (uint32_t i = begin; i < end; ++i) {
        range.Extend(AcquisitionInfo(codes[i], codes[i]));
    }
    return range;
}

int64_t BruteFindFirst(const std::vector<int16_t>& codes, uint32_t start, int16_t value,
                       AnalogData::Predicate predicate)
{
    for (size_t i = start; i < codes.size(); ++i) {
        // The predicate takes two codes and a level. Passing the same code twice asks about that
        // single code.
        if (predicate(codes[i], codes[i], value)) {
            return static_cast<int64_t>(i);
        }
    }
    return AnalogData::kNotFound;
}

std::vector<size_t> LevelSizes(const AnalogData& data)
{
    std::vector<size_t> sizes;
    for (const auto& level : data.GetLevels()) {
        sizes.push_back(level.size());
    }
    return sizes;
}

TEST(AnalogDataTest, TreeLevelsFollowTheBlockCount)
{
    // Level 0 has one entry per whole block of 16 codes and each further level half as many,
    // rounded down. For 100 codes that is 100 / 16 = 6, then 3, then 1; the last 4 codes belong to
    // no entry. With 48 codes the third block has no parent. There are at least two levels, even
    // when both are empty.
    const struct {
        const char* name;
        size_t codes;
        std::vector<size_t> levels;
    } cases[] = {
        {"no codes", 0, {0, 0}},          {"15 codes", 15, {0, 0}},
        {"one block", 16, {1, 0}},        {"two blocks", 32, {2, 1}},
        {"three blocks", 48, {3, 1}},     {"four blocks", 64, {4, 2, 1}},
        {"100 codes", 100, {6, 3, 1}},    {"sixteen blocks", 256, {16, 8, 4, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnalogData data(Codes(std::vector<int16_t>(c.codes, 1)));
        EXPECT_EQ(LevelSizes(data), c.levels);
        EXPECT_EQ(data.GetSampleCount(), static_cast<int64_t>(c.codes));
    }
}

TEST(AnalogDataTest, LevelEntriesMergeTheirChildren)
{
    std::vector<int16_t> codes(64);
    for (size_t i = 0; i < codes.size(); ++i) {
        // The codes rise by 3, so a range runs from its first code to its last. Block 1 holds
        // codes 16 to 31: 16 * 3 - 90 = -42 and 31 * 3 - 90 = 3. Level 1 entry 1 holds codes 32 to
        // 63, from 6 to 99.
        codes[i] = static_cast<int16_t>(i * 3 - 90);
    }
    AnalogData data(Codes(codes));
    const auto& levels = data.GetLevels();
    EXPECT_EQ(levels[0][1], AcquisitionInfo(-42, 3));
    EXPECT_EQ(levels[1][1], AcquisitionInfo(6, 99));
    EXPECT_EQ(levels[2][0], AcquisitionInfo(-90, 99));
}

// Entry j of level k covers codes [16 j 2^k, 16 (j + 1) 2^k): its range must
// be exactly theirs, at every level, wherever the extremes fall (any lane of
// either half of a block, spikes and a full-scale block).
TEST(AnalogDataTest, EveryLevelEntryIsTheRangeOfItsCodes)
{
    std::mt19937 random(4711);
    for (const std::size_t count : {std::size_t{16}, std::size_t{16 * 7 + 5}, std::size_t{16 * 64},
                                    std::size_t{16 * 1000 + 9}}) {
        SCOPED_TRACE(count);
        std::vector<int16_t> codes = RandomCodes(random, count);
        // Code 3 lies in the first half of block 0 and code 12 in the second, with zeros around
        // them, so losing either half would lose an extreme. The smallest count is 16, so the fill
        // stays in range.
        std::fill(codes.begin(), codes.begin() + 16, int16_t{0});
        codes[3] = -32768;
        codes[12] = 32767;
        const AnalogData data(Codes(codes));
        const auto& levels = data.GetLevels();
        for (std::size_t k = 0; k < levels.size(); ++k) {
            // One entry covers 16 codes at level 0, 32 at level 1 and 64 at level 2. Only complete
            // groups have entries, so the scan stays within the codes: 117 codes give 3 entries at
            // level 1, which end at 96.
            const uint32_t span = 16u << k;
            for (std::size_t j = 0; j < levels[k].size(); ++j) {
                ASSERT_EQ(levels[k][j], BruteMinMax(codes, static_cast<uint32_t>(j) * span,
                                                    static_cast<uint32_t>(j + 1) * span))
                    << "level " << k << " entry " << j;
            }
        }
    }
}

// A chunk counts its codes' capacity, its tree and its object, and nothing
// it does not hold: 32 codes have a tree of 2 + 1 + 0 entries of 4 bytes.
TEST(AnalogDataTest, SizeFollowsTheCapacities)
{
    EXPECT_EQ(AnalogData().SizeInBytes(), 0u);
    for (const std::size_t capacity : {std::size_t{32}, std::size_t{40}}) {
        SCOPED_TRACE(capacity);
        std::vector<int16_t> codes;
        // With 32 codes in room for 40, the exact size counts 2 * 32 = 64 bytes of codes and the
        // other 2 * 40 = 80. The tree adds 3 entries of 4 bytes to both.
        codes.reserve(capacity);
        codes.resize(32, 5);
        const AnalogData data(Codes(std::move(codes)));
        EXPECT_EQ(data.ExactSizeInBytes(), AnalogData::ObjectBytes() + 2 * 32 + 4 * 3);
        EXPECT_EQ(data.SizeInBytes(), AnalogData::ObjectBytes() + 2 * capacity + 4 * 3);
    }
    EXPECT_LT(AnalogData::ObjectBytes(), 512u);
}

// A chunk copied into an arena block holds what a chunk over a vector of the
// same codes holds: codes, tree, answers and size (its capacity is its
// count), at the block, slab and empty edges.
TEST(AnalogDataTest, ArenaChunkMatchesAVectorChunk)
{
    const auto arena = BlockArena::Create(64 * 1024, 0);
    std::mt19937 random(99);
    for (const std::size_t count :
         {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{33}, std::size_t{16 * 64 + 3},
          std::size_t{7000}, std::size_t{16 * 1000 + 9}}) {
        SCOPED_TRACE(count);
        const std::vector<int16_t> codes = RandomCodes(random, count);
        std::vector<int16_t> roomy;
        // The 40 spare codes are 80 bytes, the difference expected below between the vector
        // chunk's two sizes. The arena chunk has no such spare room, only padding.
        roomy.reserve(count + 40);
        roomy.assign(codes.begin(), codes.end());
        const AnalogData expected(Codes(std::move(roomy)));
        const AnalogData data(std::span<const int16_t>(codes), *arena);

        ASSERT_TRUE(std::ranges::equal(data.GetSamples(), codes));
        EXPECT_NE(data.GetSamples().data(), codes.data());
        ASSERT_EQ(data.GetLevelCount(), expected.GetLevelCount());
        for (std::size_t k = 0; k < data.GetLevelCount(); ++k) {
            EXPECT_TRUE(std::ranges::equal(data.GetLevel(k), expected.GetLevel(k))) << "level " << k;
        }
        EXPECT_EQ(data.ExactSizeInBytes(), expected.ExactSizeInBytes());
        // The arena block: codes and tree each padded to the alignment.
        EXPECT_GE(data.SizeInBytes(), data.ExactSizeInBytes());
        // Codes and tree are each padded by less than one alignment unit, so together by less than
        // two.
        EXPECT_LT(data.SizeInBytes(), data.ExactSizeInBytes() + 2 * BlockArena::kAlignment);
        EXPECT_EQ((data.SizeInBytes() - AnalogData::ObjectBytes()) % BlockArena::kAlignment, 0u);
        EXPECT_EQ(expected.SizeInBytes(), expected.ExactSizeInBytes() + 80);
        if (count > 0) {
            const auto last = static_cast<uint32_t>(count);
            EXPECT_EQ(data.GetMinMax(1, last), expected.GetMinMax(1, last));
            EXPECT_EQ(data.FindFirst(0, 200, AnalogData::Greater), expected.FindFirst(0, 200, AnalogData::Greater));
        }
    }
}

// Codes written straight into the arena block make the chunk a copy of them
// makes; a writer that throws makes no chunk, and the exception passes.
TEST(AnalogDataTest, ArenaChunkWrittenInPlaceMatchesACopiedOne)
{
    const auto arena = BlockArena::Create(64 * 1024, 0);
    std::mt19937 random(7);
    for (const std::size_t count : {std::size_t{0}, std::size_t{16}, std::size_t{16 * 64 + 3}, std::size_t{9000}}) {
        SCOPED_TRACE(count);
        const std::vector<int16_t> codes = RandomCodes(random, count);
        const AnalogData copied(std::span<const int16_t>(codes), *arena);
        // The tree can be built only after the writer has filled the room, as its levels must
        // equal those of the copied chunk.
        const AnalogData written(count, *arena, [&](int16_t* room) { std::ranges::copy(codes, room); });
        ASSERT_TRUE(std::ranges::equal(written.GetSamples(), codes));
        ASSERT_EQ(written.GetLevelCount(), copied.GetLevelCount());
        for (std::size_t k = 0; k < written.GetLevelCount(); ++k) {
            EXPECT_TRUE(std::ranges::equal(written.GetLevel(k), copied.GetLevel(k))) << "level " << k;
        }
        EXPECT_EQ(written.SizeInBytes(), copied.SizeInBytes());
    }
    EXPECT_THROW(AnalogData(32, *arena, [](int16_t*) { throw std::runtime_error("refused"); }), std::runtime_error);
}

TEST(AnalogDataTest, AtChecksBounds)
{
    AnalogData data(Codes({1, 2, 3}));
    EXPECT_EQ(data.At(2), 3);
    try {
        (void)data.At(3);
        ADD_FAILURE() << "expected an exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "invalid vector subscript");
    }
    EXPECT_THROW((void)AnalogData().At(0), std::out_of_range);
}

TEST(AnalogDataTest, MinMaxEdges)
{
    AnalogData data(Codes({4, -7, 9, 0, 2}));
    // An empty range gives the empty result here, while the collection reader's GetMinMax throws
    // for one. Five codes fill no block, so these answers cannot come from the tree.
    EXPECT_EQ(data.GetMinMax(2, 2), AcquisitionInfo::MakeEmpty());
    EXPECT_EQ(data.GetMinMax(1, 2), AcquisitionInfo(-7, -7));
    EXPECT_EQ(data.GetMinMax(0, 5), AcquisitionInfo(-7, 9));
}

// The tree answers exactly what a scan of the codes gives, for random ranges
// over chunks of sizes around block and level boundaries.
TEST(AnalogDataTest, RangeMinMaxMatchesAScan)
{
    std::mt19937 random(20240611);
    // 15 codes fill no block and 16 exactly one; 100 leave 4 codes over, 1000 leave 8 and 65543
    // leave 7, while 4096 fill 256 blocks exactly.
    for (size_t size : {size_t{15}, size_t{16}, size_t{100}, size_t{1000}, size_t{4096},
                        size_t{65536 + 7}}) {
        SCOPED_TRACE(size);
        const auto codes = RandomCodes(random, size);
        AnalogData data(Codes(codes));
        // The upper bound is inclusive, so a range may end at the code count. Equal positions are
        // kept: both sides then give the empty range.
        std::uniform_int_distribution<uint32_t> position(0, static_cast<uint32_t>(size));
        for (int trial = 0; trial < 2000; ++trial) {
            uint32_t a = position(random);
            uint32_t b = position(random);
            if (a > b) {
                std::swap(a, b);
            }
            ASSERT_EQ(data.GetMinMax(a, b), BruteMinMax(codes, a, b)) << a << ".." << b;
        }
        EXPECT_EQ(data.GetMinMax(0, static_cast<uint32_t>(size)),
                  BruteMinMax(codes, 0, static_cast<uint32_t>(size)));
    }
}

TEST(AnalogDataTest, FindFirstMatchesAScan)
{
    const struct {
        const char* name;
        AnalogData::Predicate predicate;
    } predicates[] = {{"GE", &AnalogData::GreaterOrEqual},
                      {"GT", &AnalogData::Greater},
                      {"LE", &AnalogData::LessOrEqual},
                      {"LT", &AnalogData::Less}};
    std::mt19937 random(7);
    for (size_t size : {size_t{20}, size_t{33}, size_t{100}, size_t{1000}, size_t{65536 + 7}}) {
        const auto codes = RandomCodes(random, size);
        AnalogData data(Codes(codes));
        std::uniform_int_distribution<uint32_t> position(0, static_cast<uint32_t>(size - 1));
        std::uniform_int_distribution<int> level(-33000, 33000);
        for (const auto& p : predicates) {
            SCOPED_TRACE(p.name);
            for (int trial = 0; trial < 500; ++trial) {
                const uint32_t start = position(random);
                // Clamping comes before the cast, which would otherwise turn 33000 into -32536. It
                // also makes the extreme levels -32768 and 32767 come up more often, where a
                // strict comparison can match nothing.
                const auto value = static_cast<int16_t>(std::clamp(level(random), -32768, 32767));
                ASSERT_EQ(data.FindFirst(start, value, p.predicate),
                          BruteFindFirst(codes, start, value, p.predicate))
                    << "size " << size << " start " << start << " value " << value;
            }
        }
    }
}

TEST(AnalogDataTest, FindFirstReachesCodesOutsideTheTree)
{
    std::vector<int16_t> codes(100, 0);
    codes[98] = 50;  // in the last 4 codes, which belong to no block
    AnalogData data(Codes(codes));
    // Six blocks cover codes 0 to 95, so code 98 is found only by looking at the codes after the
    // last block.
    EXPECT_EQ(data.FindFirst(0, 50, &AnalogData::GreaterOrEqual), 98);
    EXPECT_EQ(data.FindFirst(0, 51, &AnalogData::GreaterOrEqual), AnalogData::kNotFound);
    // Every code here is at least 0, so only the start at the code count makes this search fail.
    EXPECT_EQ(data.FindFirst(100, 0, &AnalogData::GreaterOrEqual), AnalogData::kNotFound);
    EXPECT_EQ(data.GetMinMax(0, 100), AcquisitionInfo(0, 50));
}

} // namespace
} // namespace Varnel::Graph
