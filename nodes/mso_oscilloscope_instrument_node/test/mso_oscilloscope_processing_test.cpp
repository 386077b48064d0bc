#include "mso_oscilloscope_instrument_node/mso_oscilloscope_processing.h"

#include "waveform_data_testing/waveform_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace Varnel {
namespace {

using Graph::RawWaveformData;

// Chunk `index` of waveform `id`, 100 samples from `firstSample`.
RawWaveformData Chunk(uint64_t id, uint64_t index, uint64_t total, int64_t firstSample,
                      std::optional<uint64_t> trigger = 1)
{
    return Graph::Testing::MakeChunk(id, index, total, firstSample, std::vector<int16_t>(100, 7),
                                     Graph::GraphTime(1'000'000, 0), trigger);
}

std::vector<std::pair<uint64_t, uint64_t>> StoredOf(Graph::WaveformDataCollection& collection)
{
    std::vector<std::pair<uint64_t, uint64_t>> stored;
    auto reader = collection.GetReader();
    for (auto chunk = reader.ChunkBegin(); chunk != reader.ChunkEnd(); ++chunk) {
        stored.emplace_back(chunk->mWaveformId, chunk->mWaveformChunkIndex);
    }
    return stored;
}

// Chunks the collection would refuse are dropped, the rest of the item is
// stored, and the order is checked against what earlier items stored.
TEST(MsoOscilloscopeProcessingTest, ChunksThatBreakTheCollectionsOrderAreDropped)
{
    auto collection = std::make_shared<Graph::WaveformDataCollection>();
    const WriteWaveformBatch write(collection);
    auto first = std::make_shared<Graph::VectorRawWaveformData>();
    first->mWaveforms = {Chunk(5, 0, 2, 0), Chunk(5, 1, 2, 100)};
    EXPECT_EQ(write.Write(MsoAnalogDataInternal{first}), 2U);
    EXPECT_EQ(GetMemoryBytes(MsoAnalogDataInternal{first}), 400U);

    RawWaveformData shortBuffer = Chunk(8, 0, 1, 600);
    shortBuffer.mSampleInterval.mEnd += 10;  // more samples than its buffer holds
    auto second = std::make_shared<Graph::VectorRawWaveformData>();
    second->mWaveforms = {
        Chunk(5, 1, 2, 200),                // repeated chunk index
        Chunk(4, 0, 1, 300),                // older waveform
        Chunk(6, 1, 2, 300),                // new waveform not at chunk 0
        Chunk(6, 0, 1, 150),                // before the stored end
        Chunk(6, 0, 1, 300, std::nullopt),  // no trigger id
        Chunk(6, 2, 2, 300),                // index beyond the waveform
        shortBuffer,
        Chunk(6, 0, 1, 300),                // in order
    };
    EXPECT_EQ(write.Write(MsoAnalogDataInternal{second}), 1U);
    EXPECT_EQ(StoredOf(*collection), (std::vector<std::pair<uint64_t, uint64_t>>{{5, 0}, {5, 1}, {6, 0}}));
}

} // namespace
} // namespace Varnel
