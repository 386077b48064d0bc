#pragma once

// The range measurer node ("Varnel::Graph::RangeMeasurer"): every
// RangeMeasurementRequestData arriving on "in" is measured (MeasureRange) on
// a cancelable Python task of its own, off the mailbox, and answered with one
// RangeMeasurementData carrying the request's id, sent from the mailbox on
// every pipe of "out". Requests do not wait for one another; answers leave in
// the order their tasks end. A data source stored as analog is measured as
// analog even when a digital collection has the same id; one that is neither
// is answered with error kind "Unknown".
//
// Destroying the node cancels the tasks still running (their Python code is
// interrupted) and waits for them.

#include "kernel/convenience_kernel.h"

#include <memory>
#include <string>
#include <vector>

namespace Varnel::Graph {

class PythonTaskManager;
class RangeMeasurementRequestData;

class RangeMeasurer : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // The answer's converter, then the request's.
    [[nodiscard]] static std::vector<std::unique_ptr<Converter>> GetConverters();

    RangeMeasurer();
    ~RangeMeasurer() override;

    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;

private:
    // Throws VarnelException "Unable to obtain desired interface" without a
    // PythonManager or a DataCollectionManager in the injector; no task is
    // spawned then.
    void HandleMeasurementRequest(const std::string& port, uint64_t pipeIndex,
                                  std::shared_ptr<const RangeMeasurementRequestData> request);

    std::shared_ptr<DependencyInjector> mInjector;
    std::unique_ptr<PythonTaskManager> mTaskManager;
};

} // namespace Varnel::Graph
