#pragma once

// The point measurement of an analog channel: the value at a cursor and,
// when the signal leaves a band around that value, crosses it back and then
// crosses it once more in the first direction, the high and low levels,
// width, period, frequency, duty cycle and 10 % to 90 % rise or fall time.
// Levels are raw ADC codes, durations seconds. The analog measurer node calls
// it on its own thread.

#include "analog_data/analog_data_collection.h"
#include "graph_data/measurement_messages.h"
#include "varnel_base/graph_time.h"

#include <memory>

namespace Varnel::Graph {

// Always returns a record; members are set as far as the measurement gets. A
// cursor outside the reader's samples (or beyond the 64-bit sample range) or
// a rate that is not positive and finite gives a record with nothing set. The
// request's threshold is the half-width of the band, clamped to 0..65535 and
// truncated. The reader is released before the call returns; its errors leave
// as exceptions.
[[nodiscard]] std::shared_ptr<MeasurementData> MeasureAnalogAtCursor(const MeasurementRequestData& request,
                                                                     SamplingConfiguration configuration,
                                                                     AnalogDataCollection::Reader reader);

} // namespace Varnel::Graph
