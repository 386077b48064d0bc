/*
 * Checks the decoding of raw byte chunks into one vector per digital or analog channel. The
 * settings passed to Disaggregate select the format, and the results collect in a
 * DecodedChannelBuffers, where a channel without output keeps a null pointer. Fixed streams with
 * known output pin down bit and byte order, and random streams are compared with a plain
 * sample-by-sample decoder or with a decode of the whole transfer in one call. The last test
 * covers lengths and settings that must be refused before any output exists. The random generators
 * have fixed seeds, so a failure repeats.
 */
#include "data_processing/raw_decoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <stdexcept>

namespace Varnel {
namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// Starts from all zeros and writes exactly 1, the one value that enables a channel. Indexes are
// not range checked, so callers must stay below the channel count.
Graph::ChannelEnabledFlags Flags(std::initializer_list<std::size_t> channels)
{
    Graph::ChannelEnabledFlags flags{};
    for (std::size_t channel : channels) {
        flags[channel] = 1;
    }
    return flags;
}

// Gives each enabled channel one word or one group per cycle. Samples take 12 bits, so a 6-byte
// group holds 4 of them and a 12-byte group 8. With digital channels 0 and 2, analog channel 1 and
// 2-byte words, a cycle is 2 * 2 + 6 = 10 bytes.
Graph::Kavro8DisaggregatorSettings Kavro8(std::initializer_list<std::size_t> digital,
                                          std::initializer_list<std::size_t> analog, int32_t wordBytes)
{
    Graph::Kavro8DisaggregatorSettings settings;
    settings.mDigitalWordsPerCycle = 1;
    settings.mDigitalWordBytes = wordBytes;
    settings.mAnalogGroupsPerCycle = 1;
    settings.mAnalogGroupBytes = wordBytes == 2 ? 6 : 12;
    settings.mDigitalChannelEnabled = Flags(digital);
    settings.mAnalogChannelEnabled = Flags(analog);
    return settings;
}

// Golden per-channel output; channels not listed must stay empty.
struct Golden {
    const char* name;
    Graph::DisaggregatorSettings settings;
    Bytes chunk;
    // Bytes with the earliest sample in bit 7. Kavro16 and Kavro8 words arrive low byte first and
    // come out reversed: 0x34, 0x12 becomes 0x12, 0x34.
    std::map<std::size_t, Bytes> digital;
    // The 12-bit samples are packed low bits first and sign extended. Bytes 0x10, 0x80, 0xFF give
    // 0x010 = 16 and 0xFF8 = -8. The 8-bit codes of Kavro4 are unsigned instead, so 0xFF gives
    // 255.
    std::map<std::size_t, Samples> analog;
};

TEST(RawDecodersTest, DecodeKnownByteStreams)
{
    Graph::Kavro16DisaggregatorSettings kavro16;
    kavro16.mDigitalChannelEnabled = Flags({0, 3, 9});
    Graph::Kavro16DisaggregatorSettings kavro16Flag2;
    kavro16Flag2.mDigitalChannelEnabled = Flags({1});
    kavro16Flag2.mDigitalChannelEnabled[4] = 2;  // only exactly 1 enables
    Graph::Kavro4DisaggregatorSettings digitalOnly;
    digitalOnly.mDigitalOnly = true;
    // Parentheses matter: this is one byte of value 0, whereas braces would make two bytes, 1 and
    // 0.
    const Bytes zero(1, 0);

    // In "Kavro mixed", byte 0 (0xFF) sets bit 7 in all eight channels, byte 1 (0x01) adds 0x40 to
    // channel 0, byte 2 (0x80) adds 0x20 to channel 7, and byte 7 (0x81) adds 0x01 to both. That
    // makes 0xC1 for channel 0, 0xA1 for channel 7 and 0x80 for the rest.
    const Golden cases[] = {
        {"Kavro channel 0", Graph::KavroDisaggregatorSettings{}, {1, 0, 0, 0, 0, 0, 0, 0},
         {{0, {0x80}}, {1, zero}, {2, zero}, {3, zero}, {4, zero}, {5, zero}, {6, zero}, {7, zero}}, {}},
        {"Kavro channel 1 last sample", Graph::KavroDisaggregatorSettings{}, {0, 0, 0, 0, 0, 0, 0, 2},
         {{0, zero}, {1, {0x01}}, {2, zero}, {3, zero}, {4, zero}, {5, zero}, {6, zero}, {7, zero}}, {}},
        {"Kavro mixed", Graph::KavroDisaggregatorSettings{}, {0xFF, 0x01, 0x80, 0, 0, 0, 0, 0x81},
         {{0, {0xC1}}, {1, {0x80}}, {2, {0x80}}, {3, {0x80}}, {4, {0x80}}, {5, {0x80}}, {6, {0x80}}, {7, {0xA1}}},
         {}},
        {"Kavro16 three channels", kavro16, {0x34, 0x12, 1, 0, 2, 0, 0x78, 0x56, 3, 0, 4, 0},
         {{0, {0x12, 0x34, 0x56, 0x78}}, {3, {0x00, 0x01, 0x00, 0x03}}, {9, {0x00, 0x02, 0x00, 0x04}}}, {}},
        {"Kavro16 flag of 2 is off", kavro16Flag2, {0xCD, 0xAB}, {{1, {0xAB, 0xCD}}}, {}},
        {"Kavro4 digital only low nibble", digitalOnly, {0x01, 0, 0, 0},
         {{0, {0x80}}, {1, zero}, {2, zero}, {3, zero}}, {}},
        {"Kavro4 digital only high nibble", digitalOnly, {0x10, 0, 0, 0x88},
         {{0, {0x40}}, {1, zero}, {2, zero}, {3, {0x03}}}, {}},
        {"Kavro4 with analog", Graph::Kavro4DisaggregatorSettings{}, {0, 0xFF, 0, 0x01, 0, 0x80, 0, 0x7F},
         {{0, zero}, {1, zero}, {2, zero}, {3, zero}}, {{0, {255, 1, 128, 127}}}},
        {"Kavro8 two digital one analog", Kavro8({0, 2}, {1}, 2),
         {0x01, 0x02, 0x03, 0x04, 0xFF, 0x0F, 0x00, 0x00, 0x00, 0x80,
          0x05, 0x06, 0x07, 0x08, 0x01, 0x20, 0x00, 0x03, 0x40, 0x00},
         {{0, {0x02, 0x01, 0x06, 0x05}}, {2, {0x04, 0x03, 0x08, 0x07}}},
         {{1, {-1, 0, 0, -2048, 1, 2, 3, 4}}}},
        {"Pro two analog channels", Kavro8({}, {3, 5}, 4),
         {0x01, 0x20, 0x00, 0x03, 0x40, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x80, 0xFF},
         {},
         {{3, {1, 2, 3, 4, -1, -1, -1, 2047}}, {5, {0, 0, 0, 0, 0, 0, 16, -8}}}},
        {"Pro digital words reversed", Kavro8({15}, {}, 4), {1, 2, 3, 4}, {{15, {4, 3, 2, 1}}}, {}},
        {"empty chunk", Graph::KavroDisaggregatorSettings{}, {},
         {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}, {7, {}}}, {}},
    };
    for (const Golden& golden : cases) {
        SCOPED_TRACE(golden.name);
        DecodedChannelBuffers out;
        Disaggregate(golden.chunk, golden.settings, out);
        // Visits every channel, not only the listed ones, so output written to a wrong channel
        // fails too.
        for (std::size_t i = 0; i < Graph::kDisaggregatorChannelCount; ++i) {
            SCOPED_TRACE(i);
            const auto digital = golden.digital.find(i);
            // Null and empty are different results. The empty chunk case lists channels 0 to 7
            // with empty vectors, so there the pointers must be set.
            if (digital == golden.digital.end()) {
                EXPECT_EQ(out.mDigital[i], nullptr);
            } else {
                ASSERT_NE(out.mDigital[i], nullptr);
                EXPECT_EQ(*out.mDigital[i], digital->second);
            }
            const auto analog = golden.analog.find(i);
            if (analog == golden.analog.end()) {
                EXPECT_EQ(out.mAnalog[i], nullptr);
            } else {
                ASSERT_NE(out.mAnalog[i], nullptr);
                EXPECT_EQ(*out.mAnalog[i], analog->second);
            }
        }
    }
}

// The pipeline decodes a transfer in several chunks (a block straddling the
// previous transfer, then the rest) into vectors sized for the whole transfer
// at once, taken from pools of vectors that earlier transfers dropped with
// their old values still in them. The vectors must end up exactly as when the
// whole transfer is decoded at once into new vectors.
TEST(RawDecodersTest, ChunksOfATransferDecodeIntoReusedVectorsAsTheWholeDoes)
{
    Graph::Kavro16DisaggregatorSettings kavro16;
    kavro16.mDigitalChannelEnabled = Flags({0, 3, 9});
    struct Case {
        const char* name;
        Graph::DisaggregatorSettings settings;
        // Length of the shortest piece that can be decoded alone: three 2-byte words make 6 for
        // Kavro16, and one 4-byte word plus two 12-byte groups make 28 for Pro.
        std::size_t frameBytes;
    };
    const Case cases[] = {
        {"Kavro", Graph::KavroDisaggregatorSettings{}, 8},
        {"Kavro16", kavro16, 6},
        {"Kavro4 with analog", Graph::Kavro4DisaggregatorSettings{}, 8},
        {"Kavro8", Kavro8({0, 2}, {1}, 2), 10},
        {"Pro", Kavro8({3}, {5, 7}, 4), 28},
    };
    std::mt19937 rng(17);
    // Draws int and narrows afterwards, because the standard distribution does not accept uint8_t
    // as its type.
    std::uniform_int_distribution<int> byte(0, 255);
    const auto randomBytes = [&](std::size_t count) {
        Bytes bytes(count);
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(byte(rng));
        }
        return bytes;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New pools for each case, so vectors left by one format cannot turn up in the next and
        // upset the address comparison. They are declared outside the transfer loop because each
        // transfer holds only raw pointers to them and reuses what the one before left.
        const auto digitalPool = VectorPool<uint8_t>::Create(1 << 20);
        const auto analogPool = VectorPool<int16_t>::Create(1 << 20);
        // Transfers of 1 + 40 frames, and one of 1 + 39 (a shorter one reuses
        // vectors made for a longer one); each after the first reuses the
        // vectors of the one before.
        std::set<const void*> previous;
        for (const std::size_t frames : {41, 41, 40, 41}) {
            SCOPED_TRACE(frames);
            std::set<const void*> current;
            const Bytes transfer = randomBytes(frames * c.frameBytes);
            // The reference: decoded in one call, without pools, so its vectors hold no old
            // values.
            DecodedChannelBuffers whole;
            Disaggregate(transfer, c.settings, whole);

            DecodedChannelBuffers pieces;
            pieces.mExpectedBytes = transfer.size();
            // Sized for the longest transfer even when this one has 40 frames. For Kavro8 that is
            // 410 bytes against 400 expected, so the same vectors serve both lengths.
            pieces.mCapacityBytes = 41 * c.frameBytes;
            pieces.mDigitalPool = digitalPool.get();
            pieces.mAnalogPool = analogPool.get();
            const gsl::span<const uint8_t> bytes(transfer);
            Disaggregate(bytes.first(c.frameBytes), c.settings, pieces);
            // Has to continue where the first call stopped. For Kavro, the first frame yields one
            // byte per channel and this call the remaining 40 or 39.
            Disaggregate(bytes.subspan(c.frameBytes), c.settings, pieces);
            for (std::size_t i = 0; i < Graph::kDisaggregatorChannelCount; ++i) {
                SCOPED_TRACE(i);
                // Checked first, since the comparisons below dereference both pointers once the
                // reference has one.
                ASSERT_EQ(pieces.mDigital[i] != nullptr, whole.mDigital[i] != nullptr);
                ASSERT_EQ(pieces.mAnalog[i] != nullptr, whole.mAnalog[i] != nullptr);
                if (whole.mDigital[i]) {
                    EXPECT_EQ(*pieces.mDigital[i], *whole.mDigital[i]);
                    // Keeps the address of the storage, which shows whether the memory itself was
                    // reused and not just the content matched.
                    current.insert(pieces.mDigital[i]->data());
                    // Leaves nonzero values behind for the next transfer. A decoder that only set
                    // bits, without clearing or overwriting the old ones, would then differ from
                    // the reference.
                    std::fill(pieces.mDigital[i]->begin(), pieces.mDigital[i]->end(), uint8_t{0xA5});
                }
                if (whole.mAnalog[i]) {
                    EXPECT_EQ(*pieces.mAnalog[i], *whole.mAnalog[i]);
                    current.insert(pieces.mAnalog[i]->data());
                    std::fill(pieces.mAnalog[i]->begin(), pieces.mAnalog[i]->end(), int16_t{0x5A5});
                }
            }
            // The first transfer has nothing to compare with. Sets ignore order, so a vector may
            // move to another channel between transfers as long as the same storage is used
            // overall.
            if (!previous.empty()) {
                EXPECT_EQ(current, previous);
            }
            previous = current;
        }
    }
}

// Kavro, sample by sample: byte i is sample i, channel k's in bit k; each
// channel's bytes hold 8 samples, the first in bit 7. Random bytes over runs
// of blocks below, at and above the 8 blocks decoded at once.
TEST(RawDecodersTest, KavroDecodesEverySampleOfLongRuns)
{
    std::mt19937 rng(31);
    std::uniform_int_distribution<int> byte(0, 255);
    // 67 blocks are eight full runs of 8 and 3 left over; 1001 are 125 runs and 1 left over.
    for (const std::size_t blocks : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{16},
                                     std::size_t{67}, std::size_t{1001}}) {
        SCOPED_TRACE(blocks);
        Bytes chunk(8 * blocks);
        for (uint8_t& b : chunk) {
            b = static_cast<uint8_t>(byte(rng));
        }
        std::array<Bytes, 8> digital;
        for (auto& channel : digital) {
            channel.assign(blocks, 0);
        }
        // Builds the expected bytes one bit at a time. Sample 10 belongs to byte 10 / 8 = 1 under
        // the mask 0x80 >> 2 = 0x20. The vectors start at zero because bits are only ever set
        // here.
        for (std::size_t sample = 0; sample < chunk.size(); ++sample) {
            for (std::size_t k = 0; k < 8; ++k) {
                if (((chunk[sample] >> k) & 1u) != 0) {
                    digital[k][sample / 8] |= static_cast<uint8_t>(0x80u >> (sample % 8));
                }
            }
        }
        DecodedChannelBuffers out;
        Disaggregate(chunk, Graph::KavroDisaggregatorSettings{}, out);
        for (std::size_t k = 0; k < 8; ++k) {
            ASSERT_TRUE(out.mDigital[k]);
            EXPECT_EQ(*out.mDigital[k], digital[k]) << "channel " << k;
        }
    }
}

// Kavro4 with analog, sample by sample: each pair of bytes is a digital byte
// (channel k's sample in bit k, the next sample in bit 4 + k) and an 8-bit
// code; each channel's bytes hold 8 samples, the first in bit 7. Random
// bytes over runs of blocks that are and are not multiples of 8.
TEST(RawDecodersTest, Kavro4WithAnalogDecodesEverySampleOfLongRuns)
{
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> byte(0, 255);
    // A block is four pairs of bytes, so it carries 8 samples per digital channel, one output
    // byte, and 4 analog codes.
    for (const std::size_t blocks : {std::size_t{8}, std::size_t{64}, std::size_t{67}, std::size_t{1001}}) {
        SCOPED_TRACE(blocks);
        Bytes chunk(8 * blocks);
        for (uint8_t& b : chunk) {
            b = static_cast<uint8_t>(byte(rng));
        }
        std::array<Bytes, 4> digital;
        Samples analog;
        for (auto& channel : digital) {
            channel.assign(blocks, 0);
        }
        for (std::size_t i = 0; i < chunk.size() / 2; ++i) {
            const uint8_t bits = chunk[2 * i];
            // Widened from an unsigned byte, so 0x80 is expected as 128 and not as -128.
            analog.push_back(static_cast<int16_t>(chunk[2 * i + 1]));
            for (std::size_t k = 0; k < 4; ++k) {
                for (std::size_t h = 0; h < 2; ++h) {
                    // The low nibble holds the earlier sample. For pair i = 5 and h = 1 this is
                    // sample 11, so channel 2 is read from bit 6 and lands in byte 1 under the
                    // mask 0x10.
                    const std::size_t sample = 2 * i + h;
                    if (((bits >> (4 * h + k)) & 1u) != 0) {
                        digital[k][sample / 8] |= static_cast<uint8_t>(0x80u >> (sample % 8));
                    }
                }
            }
        }
        DecodedChannelBuffers out;
        Disaggregate(chunk, Graph::Kavro4DisaggregatorSettings{}, out);
        for (std::size_t k = 0; k < 4; ++k) {
            ASSERT_TRUE(out.mDigital[k]);
            EXPECT_EQ(*out.mDigital[k], digital[k]) << "channel " << k;
        }
        // The single analog stream is expected in analog channel 0.
        ASSERT_TRUE(out.mAnalog[0]);
        EXPECT_EQ(*out.mAnalog[0], analog);
    }
}

TEST(RawDecodersTest, RefuseChunksThatAreNotWholeFramesAndLeaveTheOutputAlone)
{
    Graph::Kavro16DisaggregatorSettings kavro16;
    kavro16.mDigitalChannelEnabled = Flags({0, 3, 9});
    Graph::Kavro4DisaggregatorSettings digitalOnly;
    digitalOnly.mDigitalOnly = true;
    struct Case {
        const char* name;
        Graph::DisaggregatorSettings settings;
        std::size_t bytes;
        const char* text;
    };
    // Each length or setting breaks one rule. 15 bytes are one and a half cycles of 10, and with
    // no Kavro8 channel enabled the cycle is 0 bytes long, so no length could be divided by it.
    const Case cases[] = {
        {"Kavro 12 bytes", Graph::KavroDisaggregatorSettings{}, 12, "Kavro data length must be a multiple of 8"},
        {"Kavro16 10 bytes", kavro16, 10, "Kavro16 data length must be multiple of 2*num_chanels [bytes]"},
        {"Kavro16 no channel", Graph::Kavro16DisaggregatorSettings{}, 4, "Kavro16 settings enable no channel"},
        {"Kavro4 digital only 6 bytes", digitalOnly, 6, "Kavro4 data size must be a multiple of 2 [bytes]"},
        {"Kavro4 with analog 4 bytes", Graph::Kavro4DisaggregatorSettings{}, 4,
         "Kavro4 data size must be a multiple of 2 [bytes]"},
        {"Kavro8 15 bytes", Kavro8({0, 2}, {1}, 2), 15, "Kavro8 data length must be multiple of the 'full cycle' size"},
        {"Kavro8 no channel", Kavro8({}, {}, 2), 10, "Kavro8 settings have an empty cycle"},
        {"Kavro8 group size off", [] {
             // With the changed group size a cycle is 2 + 12 = 14 bytes, exactly the chunk length,
             // so only the layout check can refuse it.
             auto settings = Kavro8({0}, {1}, 2);
             settings.mAnalogGroupBytes = 12;
             return settings;
         }(), 14, "Kavro8 settings have an invalid cycle layout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedChannelBuffers out;
        try {
            Disaggregate(Bytes(c.bytes, 0), c.settings, out);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << "decoded";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
        // The refusal must come before any channel's vector is created, so a caller never sees
        // part of a bad chunk.
        for (std::size_t i = 0; i < Graph::kDisaggregatorChannelCount; ++i) {
            EXPECT_EQ(out.mDigital[i], nullptr);
            EXPECT_EQ(out.mAnalog[i], nullptr);
        }
    }
}

} // namespace
} // namespace Varnel
