#pragma once

// The raw sample decoders of the Kavro models: each turns one chunk of a
// device's raw stream into per-channel vectors, bit-packed digital samples (8
// per byte, the earliest sample in bit 7) and int16 analog samples, appended
// to the vectors already in `out` (a slot that is still empty gets a new
// vector), so that several chunks decode into one record per channel.
// Stateless; any thread. A chunk that is not a whole number of the model's
// frames is refused with std::runtime_error before anything is allocated, and
// so are settings that enable no channel where the frame size depends on them.

#include "data_processing/byte_buffer_pool.h"

#include "graph_data/sampling_data.h"

#include <gsl/span>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Varnel {

struct DecodedChannelBuffers {
    std::array<std::shared_ptr<std::vector<uint8_t>>, Graph::kDisaggregatorChannelCount> mDigital;
    std::array<std::shared_ptr<std::vector<int16_t>>, Graph::kDisaggregatorChannelCount> mAnalog;
    // The raw bytes that will be decoded into these buffers in all (0: just
    // this chunk): a new vector gets room for all of them at once.
    uint64_t mExpectedBytes = 0;
    // Where new digital vectors come from; null: the heap.
    ByteBufferPool* mDigitalPool = nullptr;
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
