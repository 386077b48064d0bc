/*
 * Builds the list of converters for graph data, holding one serializing converter for
 * CalibrationData, and passes ownership to the caller.
 */
#include "graph_data/converters.h"

#include "graph_data/calibration_data.h"

namespace Varnel::Graph {

std::vector<std::unique_ptr<Converter>> GetGraphDataConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<CalibrationData>>());
    return converters;
}

} // namespace Varnel::Graph
