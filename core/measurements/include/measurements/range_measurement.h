#pragma once

// Range measurement of one analog or digital collection for the range
// measurer node: the request's time range becomes samples, is checked against
// the stored data, and the answer gets the built-in values of analog data
// ("default": "voltageMin" and "voltageMax", the range's smallest and largest
// code times the request's gain plus its offset) and the values of the
// requested measurement extensions. Every failure is reported inside the
// answer; nothing is sent and nothing is thrown. Callable from any thread;
// the collection locks itself.

#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "graph_data/range_measurement_messages.h"

#include <memory>

namespace Varnel::Python {
class PythonManager;
}

namespace Varnel::Graph {

template <typename Collection>
[[nodiscard]] std::shared_ptr<RangeMeasurementData> MeasureRange(const RangeMeasurementRequestData& request,
                                                                 Collection& collection,
                                                                 Python::PythonManager& python);

extern template std::shared_ptr<RangeMeasurementData> MeasureRange<AnalogDataCollection>(
    const RangeMeasurementRequestData& request, AnalogDataCollection& collection, Python::PythonManager& python);
extern template std::shared_ptr<RangeMeasurementData> MeasureRange<DigitalDataCollection2>(
    const RangeMeasurementRequestData& request, DigitalDataCollection2& collection, Python::PythonManager& python);

// The second halves, once `range` has passed the checks: they fill the
// answer's values and, when an extension fails, its error.
void MeasureAnalogRangeValues(const RangeMeasurementRequestData& request, SampleInterval range,
                              std::shared_ptr<AnalogDataCollection::Reader> reader, Python::PythonManager& python,
                              RangeMeasurementData& answer);
void MeasureDigitalRangeValues(const RangeMeasurementRequestData& request, SampleInterval range,
                               std::shared_ptr<DigitalDataCollection2::Reader> reader,
                               Python::PythonManager& python, RangeMeasurementData& answer);

} // namespace Varnel::Graph
