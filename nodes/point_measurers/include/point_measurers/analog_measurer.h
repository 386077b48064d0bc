#pragma once

// The analog point measurer node ("Varnel::Graph::AnalogMeasurer"): every
// MeasurementRequestData arriving on "in" is measured on the session's analog
// collection it names (MeasureAnalogAtCursor) and answered with one
// MeasurementData, carrying the request's id, on every pipe of "out". An
// unknown collection, or one without a sampling configuration yet, is
// answered with the request's cursor time and nothing else. Requests run on
// the node's mailbox, one at a time; a reader is taken per request.

#include "kernel/convenience_kernel.h"

#include <memory>
#include <string>
#include <vector>

namespace Varnel {
class DataCollectionManager;
}

namespace Varnel::Graph {

class MeasurementRequestData;

class AnalogMeasurer : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // The request's converter, then the answer's.
    [[nodiscard]] static std::vector<std::unique_ptr<Converter>> GetConverters();

    AnalogMeasurer();
    ~AnalogMeasurer() override;

    // Throws VarnelException "Unable to obtain desired interface" without a
    // DataCollectionManager in the injector.
    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;

private:
    void HandleMeasurementRequest(const std::string& port, uint64_t pipeIndex,
                                  std::shared_ptr<const MeasurementRequestData> request);

    std::shared_ptr<DataCollectionManager> mDataCollectionManager;
};

} // namespace Varnel::Graph
