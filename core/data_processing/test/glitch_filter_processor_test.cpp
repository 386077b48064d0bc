#include "data_processing/glitch_filter_processor.h"

#include <gtest/gtest.h>

#include <random>

namespace Varnel::Digital {
namespace {

using Bytes = std::vector<uint8_t>;

PackedChunk Chunk(Bytes bytes)
{
    return std::make_shared<Bytes>(std::move(bytes));
}

// Runs chunks through the filter; returns the released bytes per Process call
// (then Flush) as the number of chunks released and the stream they form.
struct Outcome {
    std::vector<std::size_t> releasedPerCall;
    Bytes stream;
};

Outcome Filter(int64_t threshold, const std::vector<Bytes>& chunks)
{
    GlitchFilterProcessor filter(threshold);
    Outcome outcome;
    auto collect = [&](const std::vector<PackedChunk>& released) {
        outcome.releasedPerCall.push_back(released.size());
        for (const auto& chunk : released) {
            outcome.stream.insert(outcome.stream.end(), chunk->begin(), chunk->end());
        }
    };
    for (const Bytes& bytes : chunks) {
        collect(filter.Process(Chunk(bytes)));
    }
    collect(filter.Flush());
    return outcome;
}

TEST(GlitchFilterProcessorTest, RemovesShortRunsAndHoldsChunksWhileTheyMayChange)
{
    struct Case {
        const char* name;
        int64_t threshold;
        std::vector<Bytes> chunks;
        Bytes expected;
        std::vector<std::size_t> releasedPerCall;  // Process calls, then Flush
    };
    const Case cases[] = {
        {"pulse inside a chunk", 2, {{0x00}, {0x0C}, {0x00}}, {0x00, 0x00, 0x00}, {0, 1, 1, 1}},
        {"pulse as long as the threshold plus one stays", 2, {{0x00}, {0x0E}, {0x00}}, {0x00, 0x0E, 0x00},
         {0, 1, 1, 1}},
        {"pulse across a chunk border", 2, {{0x01}, {0x80}, {0x00}}, {0x00, 0x00, 0x00}, {0, 1, 1, 1}},
        {"low pulse in a high stream", 1, {{0xFF, 0xEF, 0xFF}}, {0xFF, 0xFF, 0xFF}, {0, 1}},
        {"first run is never removed", 3, {{0x80, 0x00}}, {0x80, 0x00}, {0, 1}},
        {"short run at the end stays", 3, {{0x00}, {0x03}}, {0x00, 0x03}, {0, 1, 1}},
        {"short run over three chunks", 20, {{0x0F}, {0xFF}, {0xF0}, {0x00}}, {0x00, 0x00, 0x00, 0x00},
         {0, 0, 2, 1, 1}},
        {"run that began in the chunk releases the held ones", 20, {{0x00}, {0x0F}, {0xFF}},
         {0x00, 0x0F, 0xFF}, {0, 1, 0, 2}},
        {"empty chunks", 2, {{}, {0x0C}, {}}, {0x00}, {0, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Filter(c.threshold, c.chunks);
        EXPECT_EQ(outcome.stream, c.expected);
        EXPECT_EQ(outcome.releasedPerCall, c.releasedPerCall);
    }
}

// However a stream is cut into chunks, the filtered stream is the same.
TEST(GlitchFilterProcessorTest, OutputDoesNotDependOnChunking)
{
    std::mt19937 rng(17);
    for (int trial = 0; trial < 50; ++trial) {
        SCOPED_TRACE(trial);
        // Runs of 1 to 12 samples, alternating levels.
        std::vector<bool> samples;
        bool level = (rng() & 1u) != 0;
        while (samples.size() < 800) {
            samples.insert(samples.end(), 1 + rng() % 12, level);
            level = !level;
        }
        samples.resize(800);
        Bytes packed(100, 0);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (samples[i]) {
                packed[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
            }
        }
        const int64_t threshold = 1 + static_cast<int64_t>(rng() % 8);
        const Bytes whole = Filter(threshold, {packed}).stream;
        std::vector<Bytes> segments;
        for (std::size_t offset = 0; offset < packed.size();) {
            const std::size_t length = std::min<std::size_t>(rng() % 4, packed.size() - offset);
            segments.emplace_back(packed.begin() + static_cast<std::ptrdiff_t>(offset),
                                packed.begin() + static_cast<std::ptrdiff_t>(offset + length));
            offset += length;
        }
        EXPECT_EQ(Filter(threshold, segments).stream, whole);
    }
}

} // namespace
} // namespace Varnel::Digital
