#pragma once

// The digital point measurer node ("Varnel::Graph::DigitalMeasurer"): the
// same shell as the analog measurer on the session's digital collections. Its
// answer holds the cursor time snapped to a sample, the transition nearest to
// the cursor and, with transitions on both sides, the width of the cursor's
// pulse and the period, frequency and duty cycle of the cycle that starts
// with it. It ignores the request's threshold and never sets the cursor
// value, the extremes or the rise time.
//
// A transition is a change of level: where the data is cut into chunks two
// runs of one level can meet, and they count as one run. A run in a gap of
// the data is no transition.

#include "kernel/convenience_kernel.h"

#include <memory>
#include <string>
#include <vector>

namespace Varnel {
class DataCollectionManager;
}

namespace Varnel::Graph {

class MeasurementRequestData;

class DigitalMeasurer : public ConvenienceKernel {
public:
    static TypeId TypeName();
    [[nodiscard]] static std::vector<std::unique_ptr<Converter>> GetConverters();

    DigitalMeasurer();
    ~DigitalMeasurer() override;

    // Throws VarnelException "Unable to obtain desired interface" without a
    // DataCollectionManager in the injector.
    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;

private:
    void HandleMeasurementRequest(const std::string& port, uint64_t pipeIndex,
                                  std::shared_ptr<const MeasurementRequestData> request);

    std::shared_ptr<DataCollectionManager> mDataCollectionManager;
};

} // namespace Varnel::Graph
