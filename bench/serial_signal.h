#pragma once

// The serial capture of the analyzer benchmarks: about 20 M samples at
// 10 MS/s holding a 1 Mbaud 8N1 signal of random bytes with random idle gaps
// of 0 to 29 samples (seeded), written into a finished digital channel.

#include "digital_data/digital_data_collection2.h"
#include "varnel_base/graph_time.h"

#include <cstdint>
#include <memory>

namespace Varnel::Bench {

inline const Graph::SamplingConfiguration kSerialSampling{10'000'000.0, Graph::GraphTime(1'700'000'000'000, 0.0)};

struct SerialCapture {
    int64_t mSamples = 0;
    int64_t mBytes = 0;  // the frames a decoder finds
};

// Fills the channel (sampling configuration set, then done).
SerialCapture WriteSerialCapture(Graph::DigitalDataCollection2& channel);

} // namespace Varnel::Bench
