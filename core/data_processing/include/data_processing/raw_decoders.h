#pragma once

// The raw sample decoders of the Kavro models: each turns one chunk of a
// device's raw stream into per-channel vectors, bit-packed digital samples (8
// per byte, the earliest sample in bit 7) and int16 analog samples, appended
// to the vectors already in `out` (a slot that is still empty gets a new
// vector), so that several chunks decode into one record per channel. With
// DecodedChannelBuffers::mExpectedBytes set, the vectors are whole only once
// all those bytes are decoded.
// Stateless; any thread. A chunk that is not a whole number of the model's
// frames is refused with std::runtime_error before anything is allocated, and
// so are settings that enable no channel where the frame size depends on them.

#include "data_processing/vector_pool.h"

#include "graph_data/sampling_data.h"

#include <gsl/span>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace Varnel {

struct DecodedChannelBuffers {
    static constexpr std::size_t kAppended = std::numeric_limits<std::size_t>::max();
    using WrittenCounts = std::array<std::size_t, Graph::kDisaggregatorChannelCount>;

    std::array<std::shared_ptr<std::vector<uint8_t>>, Graph::kDisaggregatorChannelCount> mDigital;
    std::array<std::shared_ptr<std::vector<int16_t>>, Graph::kDisaggregatorChannelCount> mAnalog;
    // The raw bytes that will be decoded into these buffers in all (0: just
    // each chunk). A new vector is then sized for all of their output at
    // once, and written in place chunk after chunk; it holds exactly the
    // decoded samples once the expected bytes are decoded. Its capacity has
    // room for the output of mCapacityBytes, when that is more.
    uint64_t mExpectedBytes = 0;
    uint64_t mCapacityBytes = 0;
    // Where new vectors come from; null: the heap.
    VectorPool<uint8_t>* mDigitalPool = nullptr;
    VectorPool<int16_t>* mAnalogPool = nullptr;
    // The decoders' bookkeeping until the expected bytes are decoded: the
    // bytes decoded, and per vector they made the elements written so far
    // (kAppended for a vector the caller put in, or once all is decoded).
    uint64_t mDecodedBytes = 0;
    WrittenCounts mDigitalWritten = AllAppended();
    WrittenCounts mAnalogWritten = AllAppended();

    static constexpr WrittenCounts AllAppended()
    {
        WrittenCounts counts{};
        counts.fill(kAppended);
        return counts;
    }
};

// Kavro: one byte per sample, bit k is channel k; fills digital slots 0-7.
void DisaggregateKavro(gsl::span<const uint8_t> chunk, const Graph::KavroDisaggregatorSettings& settings,
                       DecodedChannelBuffers& out);
// Kavro16: passes of one 16-bit little-endian word per enabled channel.
void DisaggregateKavro16(gsl::span<const uint8_t> chunk, const Graph::Kavro16DisaggregatorSettings& settings,
                         DecodedChannelBuffers& out);
// Kavro 4: two 4-channel samples per byte; with analog, 8-byte blocks whose
// odd bytes are unsigned 8-bit analog samples of channel 0.
void DisaggregateKavro4(gsl::span<const uint8_t> chunk, const Graph::Kavro4DisaggregatorSettings& settings,
                        DecodedChannelBuffers& out);
// Kavro 8 and the Pro models: full cycles of digital words, then analog
// groups of packed signed 12-bit samples.
void DisaggregateKavro8(gsl::span<const uint8_t> chunk, const Graph::Kavro8DisaggregatorSettings& settings,
                        DecodedChannelBuffers& out);

// Calls the decoder of the settings' alternative.
void Disaggregate(gsl::span<const uint8_t> chunk, const Graph::DisaggregatorSettings& settings,
                  DecodedChannelBuffers& out);

} // namespace Varnel
