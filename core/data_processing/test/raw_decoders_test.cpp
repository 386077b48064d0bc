#include "data_processing/raw_decoders.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Varnel {
namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

Graph::ChannelEnabledFlags Flags(std::initializer_list<std::size_t> channels)
{
    Graph::ChannelEnabledFlags flags{};
    for (std::size_t channel : channels) {
        flags[channel] = 1;
    }
    return flags;
}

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
    std::map<std::size_t, Bytes> digital;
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
    const Bytes zero(1, 0);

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
    // The digital vectors either new, or reused from a pool that holds
    // vectors of earlier transfers (their old bytes still in the memory), with
    // room reserved for more transfers: the output must be the same.
    for (const bool pooled : {false, true}) {
        for (const Golden& golden : cases) {
            SCOPED_TRACE(golden.name);
            SCOPED_TRACE(pooled ? "pooled" : "new");
            const auto pool = ByteBufferPool::Create(Graph::kDisaggregatorChannelCount);
            DecodedChannelBuffers out;
            if (pooled) {
                std::vector<std::shared_ptr<std::vector<uint8_t>>> earlier;
                for (std::size_t i = 0; i < Graph::kDisaggregatorChannelCount; ++i) {
                    earlier.push_back(pool->Take());
                    earlier.back()->assign(64, 0xA5);
                }
                earlier.clear();
                out.mDigitalPool = pool.get();
                out.mExpectedBytes = 3 * golden.chunk.size();
            }
            Disaggregate(golden.chunk, golden.settings, out);
            for (std::size_t i = 0; i < Graph::kDisaggregatorChannelCount; ++i) {
                SCOPED_TRACE(i);
                const auto digital = golden.digital.find(i);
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
            ADD_FAILURE() << "decoded";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
        for (std::size_t i = 0; i < Graph::kDisaggregatorChannelCount; ++i) {
            EXPECT_EQ(out.mDigital[i], nullptr);
            EXPECT_EQ(out.mAnalog[i], nullptr);
        }
    }
}

} // namespace
} // namespace Varnel
