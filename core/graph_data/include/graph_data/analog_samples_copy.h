#pragma once

// A block of raw analog sample codes copied out of an analog data collection:
// the codes in time order, the time of the first and the sample rate, so that
// code k lies at mFirstSampleTime + k / mSampleRate seconds. The analog data
// collection's reader fills it; render results carry it.
//
// JSON: "/values" (array of integers), "/firstSampleTime", "/sampleRate", all
// required; each value read keeps the low 16 bits of its integer.

#include "varnel_base/graph_time.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <vector>

namespace Varnel::Graph {

struct AnalogSamplesCopy {
    std::vector<int16_t> mValues;
    GraphTime mFirstSampleTime;
    double mSampleRate = 0.0;

    [[nodiscard]] bool operator==(const AnalogSamplesCopy& other) const = default;
};

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::AnalogSamplesCopy>(Graph::AnalogSamplesCopy& target,
                                                     SerializeData& data);

} // namespace Varnel
