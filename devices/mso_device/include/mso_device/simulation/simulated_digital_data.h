#pragma once

// The square wave a simulated MSO sends on its digital channels: sample k,
// counted at the channel's rate from a phase reference, is high when
// floor(k / 1024) is odd. Pure function; any thread.

#include "digital_data/digital_data.h"
#include "mso_device/simulation/simulation_steps.h"
#include "varnel_base/graph_time.h"

#include <cstdint>
#include <memory>

namespace Varnel {

// `count` samples (at least 1, asserted) of the wave from sample
// `firstSample` on (any sign): runs of at most 1024, the first shortened to
// what remains of its half period, with a sample rate of trunc(sampleRate) : 1.
[[nodiscard]] std::shared_ptr<Graph::DigitalData> GenerateSquareWave(int64_t firstSample, int64_t count,
                                                                     double sampleRate);

// The `count` samples (at least 1, asserted) that end at `end`, at the
// configuration's rate from its sample-zero time, phased from `reference`:
// the first sample is k = llround((end - zero) x rate) - llround((reference -
// zero) x rate) - count. Run-length coded, runs of at most 1024 samples.
[[nodiscard]] std::shared_ptr<Graph::DigitalData> GenerateSimulatedDigitalData(
    Graph::GraphTime reference, Graph::GraphTime end, const Graph::SamplingConfiguration& sampling, int64_t count);

} // namespace Varnel
