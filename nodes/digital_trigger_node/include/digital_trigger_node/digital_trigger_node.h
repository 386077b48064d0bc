#pragma once

// The pipe-fed digital trigger node: each pipe on "in" carries one digital
// channel (its index is the channel number of the settings); settings arrive
// on "settings" as DigitalTriggerSettingsData. While armed it stores and
// searches the incoming samples for the configured edge or pulse with the
// required levels on other channels, sends the first hit on "out" as
// DigitalTriggerResultData, and then stays idle until settings arrive again.
// Every handler runs on the node's mailbox.
//
// Data on a port other than "in", and data on a channel that has no valid
// sampling configuration yet, is refused (std::runtime_error, logged by the
// node) and changes nothing.

#include "graph_data/digital_trigger_messages.h"
#include "graph_data/sampling_data.h"
#include "digital_data/digital_data.h"
#include "kernel/convenience_kernel.h"
#include "sync_data/digital_data_collection.h"

#include "varnel_base/convertable_object.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/json_converter.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace Varnel::Graph {

// The node's published state. JSON: "/type", "/latestTimeProcessed" and
// "/latestTimeReceived", each left out while empty.
class DigitalTriggerState2 : public ConvertableObject {
public:
    static TypeId TypeName();
    DigitalTriggerState2();
    ~DigitalTriggerState2() override;
    DigitalTriggerState2(const DigitalTriggerState2&) = default;
    DigitalTriggerState2& operator=(const DigitalTriggerState2&) = default;

    // The earliest time up to which every configured channel was searched.
    std::optional<GraphTime> mLatestTimeProcessed;
    // The latest time received on any configured channel.
    std::optional<GraphTime> mLatestTimeReceived;
};

class DigitalTriggerNode : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // The settings and result converters, then the state's.
    static std::vector<std::unique_ptr<Converter>> GetConverters();

    DigitalTriggerNode();
    ~DigitalTriggerNode() override;

    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    std::shared_ptr<const ConvertableObject> GetState() override;

private:
    struct InputData {
        int64_t mSampleCount = 0;  // since the channel's last sampling configuration
        double mSampleRate = 0.0;  // 0: not configured
        GraphTime mStartTime;      // of sample 0
        // Only the samples a search still needs; numbered since sample 0.
        std::unique_ptr<DigitalDataCollection> mDigitalDataCollection;
    };

    void HandleSettings(const std::string& port, uint64_t pipeIndex,
                        std::shared_ptr<const DigitalTriggerSettingsData> settings);
    void HandleSamplingConfiguration(const std::string& port, uint64_t pipeIndex,
                                     std::shared_ptr<const SamplingConfigurationData> data);
    void HandleDigitalData(const std::string& port, uint64_t pipeIndex, std::shared_ptr<const DigitalData> data);

    [[nodiscard]] bool IsArmed() const;
    void ReArm();
    void Search();
    // The hit's sample number on the trigger channel, if any; moves mProcessedUntil.
    std::optional<int64_t> SearchEdge(const DigitalTriggerSettingsData::EdgeTrigger& trigger, int64_t end);
    std::optional<int64_t> SearchPulse(const DigitalTriggerSettingsData::PulseTrigger& trigger, int64_t end);
    // Every required channel has its level throughout [begin, end).
    [[nodiscard]] bool ConditionsHold(int64_t begin, int64_t end);
    void UpdateState();
    InputData& Input(uint64_t pipeIndex);

    std::shared_ptr<const DigitalTriggerSettingsData> mSettings;
    std::vector<uint32_t> mTriggerChannels;
    const DigitalTriggerSettingsData::BitStateMap* mRequiredBitStates = nullptr;
    std::map<uint32_t, InputData> mInputs;
    int64_t mProcessedUntil = 0;
    uint64_t mMinPulseSamples = 0;
    uint64_t mMaxPulseSamples = 0;
    bool mTriggered = false;
    std::optional<GraphTime> mLatestTimeProcessed;
    std::optional<GraphTime> mLatestTimeReceived;

    // Readers of the channels the running search uses.
    std::map<uint32_t, DigitalDataCollection::Reader> mSearchReaders;
};

} // namespace Varnel::Graph

namespace Varnel {
template <> void Serialize<Graph::DigitalTriggerState2>(Graph::DigitalTriggerState2& target, SerializeData& data);
} // namespace Varnel
