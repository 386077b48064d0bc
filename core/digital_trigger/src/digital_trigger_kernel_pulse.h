#pragma once

#include "digital_trigger_kernel.h"

#include <optional>

namespace Varnel {

// Finds pulses of the wanted level whose width lies within the bounds (both
// inclusive) while every condition channel keeps its level throughout; the
// trigger is the pulse's end. A pulse still open at the end of the data is
// remembered (when its conditions held so far) and decided in a later call.
class DigitalTriggerKernel_Pulse : public DigitalTriggerKernel {
public:
    // `config` is the runner's and outlives the kernel.
    DigitalTriggerKernel_Pulse(const DigitalTriggerConfiguration& config, Graph::GraphTime start);

    [[nodiscard]] WorkResult DoWork(const DigitalTriggerReaders& readers,
                                    std::chrono::milliseconds budget) override;

private:
    struct State {
        std::optional<Graph::GraphTime> mCurrentPulseStartTime;
        Graph::GraphTime mCurrentTime;
        Graph::GraphTime mLastTriggerTime;
    };

    const DigitalTriggerConfiguration& mConfig;
    const DigitalTriggerType_Pulse& mPulseConfig;
    State mState;
    TriggerDetail::ConditionChannels mConditions;
};

} // namespace Varnel
