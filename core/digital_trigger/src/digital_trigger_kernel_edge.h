#pragma once

#include "digital_trigger_kernel.h"

namespace Varnel {

// Finds edges of the wanted direction on the trigger channel at which every
// condition channel has its level. Between calls it keeps only its current
// time and the holdoff reference.
class DigitalTriggerKernel_Edge : public DigitalTriggerKernel {
public:
    DigitalTriggerKernel_Edge(const DigitalTriggerConfiguration& config, Graph::GraphTime start);

    [[nodiscard]] WorkResult DoWork(const DigitalTriggerReaders& readers,
                                    std::chrono::milliseconds budget) override;

private:
    DigitalTriggerConfiguration mConfig;
    DigitalTriggerType_Edge mEdgeConfig;
    Graph::GraphTime mCurrentTime;
    Graph::GraphTime mLastTriggerTime;
    TriggerDetail::ConditionChannels mConditions;
};

} // namespace Varnel
