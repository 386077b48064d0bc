#pragma once

// The settings and result records of the digital trigger node.

#include "graph_data/data.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

namespace Varnel::Graph {

// Refusals of a pulse duration range read from JSON.
inline constexpr std::string_view kDurationRangeNegativeMessage =
    "pulse duration range must not be negative";
inline constexpr std::string_view kDurationRangeReversedMessage =
    "pulse duration range ends before it begins";

// The parts of DigitalTriggerSettingsData, which names them as its own
// members (DigitalTriggerSettingsData::EdgeTrigger, ...).
namespace DigitalTrigger {

// A required channel level.
VARNEL_REFLECTED_ENUM(BitState, int32_t, Low = 0, High = 1);
VARNEL_REFLECTED_ENUM(EdgeType, int32_t, Rising = 0, Falling = 1);
// Negative: a low pulse (falling edge to the next rising edge); Positive:
// a high pulse.
VARNEL_REFLECTED_ENUM(PulseType, int32_t, Negative = 0, Positive = 1);

// Channel (input pipe index on "in") to the level it must have. JSON: an
// object with decimal member names in ascending order.
using BitStateMap = std::map<uint32_t, BitState>;

// Allowed pulse width in seconds: at least mBegin, less than mEnd. Reading
// refuses negative bounds and an end before the begin.
struct DurationRange {
    double mBegin = 0.0;  // "/begin"
    double mEnd = 0.0;    // "/end"
    [[nodiscard]] bool operator==(const DurationRange& other) const = default;
};

struct EdgeTrigger {
    static constexpr std::string_view kVariantId = "EdgeTrigger";
    uint32_t mEdgeChannel = 0;                      // "/edgeChannel"
    EdgeType mEdgeType = EdgeType::Falling;         // "/edgeType"
    BitStateMap mBitStatesRequiredDuringEdge;       // "/bitStatesRequiredDuringEdge"
    [[nodiscard]] bool operator==(const EdgeTrigger& other) const = default;
};

struct PulseTrigger {
    static constexpr std::string_view kVariantId = "PulseTrigger";
    uint32_t mPulseChannel = 0;                     // "/pulseChannel"
    PulseType mPulseType = PulseType::Negative;     // "/pulseType"
    DurationRange mDurationRange;                   // "/durationRange"
    BitStateMap mBitStatesRequiredDuringPulse;      // "/bitStatesRequiredDuringPulse"
    [[nodiscard]] bool operator==(const PulseTrigger& other) const = default;
};

using Trigger = std::variant<EdgeTrigger, PulseTrigger>;

} // namespace DigitalTrigger

// What the digital trigger node looks for: an edge or a pulse on one channel,
// with levels required of other channels. A new message replaces the node's
// settings and re-arms it. JSON: "/type", "/id", "/enabled", "/trigger"
// (tagged "EdgeTrigger" or "PulseTrigger"); all required.
class DigitalTriggerSettingsData : public Data {
public:
    static TypeId TypeName();
    DigitalTriggerSettingsData();
    ~DigitalTriggerSettingsData() override;
    DigitalTriggerSettingsData(const DigitalTriggerSettingsData&) = default;
    DigitalTriggerSettingsData& operator=(const DigitalTriggerSettingsData&) = default;
    DigitalTriggerSettingsData(DigitalTriggerSettingsData&&) noexcept = default;
    DigitalTriggerSettingsData& operator=(DigitalTriggerSettingsData&&) noexcept = default;

    using BitState_impl = DigitalTrigger::BitState_impl;
    using BitState = DigitalTrigger::BitState;
    using EdgeType_impl = DigitalTrigger::EdgeType_impl;
    using EdgeType = DigitalTrigger::EdgeType;
    using PulseType_impl = DigitalTrigger::PulseType_impl;
    using PulseType = DigitalTrigger::PulseType;
    using BitStateMap = DigitalTrigger::BitStateMap;
    using DurationRange = DigitalTrigger::DurationRange;
    using EdgeTrigger = DigitalTrigger::EdgeTrigger;
    using PulseTrigger = DigitalTrigger::PulseTrigger;
    using Trigger = DigitalTrigger::Trigger;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id": carried, not interpreted
    bool mEnabled = false;  // "/enabled"
    Trigger mTrigger;  // "/trigger"
};

// Where the digital trigger node found its trigger.
class DigitalTriggerResultData : public Data {
public:
    static TypeId TypeName();
    DigitalTriggerResultData();
    ~DigitalTriggerResultData() override;
    DigitalTriggerResultData(const DigitalTriggerResultData&) = default;
    DigitalTriggerResultData& operator=(const DigitalTriggerResultData&) = default;
    DigitalTriggerResultData(DigitalTriggerResultData&&) noexcept = default;
    DigitalTriggerResultData& operator=(DigitalTriggerResultData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id": left 0 by the node
    GraphTime mTriggerTime;  // "/triggerTime"
};

// Converters of the settings and the result.
[[nodiscard]] std::vector<std::unique_ptr<Converter>> GetDigitalTriggerConverters();

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::DigitalTriggerSettingsData::DurationRange>(
    Graph::DigitalTriggerSettingsData::DurationRange& target, SerializeData& data);
template <> void Serialize<Graph::DigitalTriggerSettingsData::EdgeTrigger>(
    Graph::DigitalTriggerSettingsData::EdgeTrigger& target, SerializeData& data);
template <> void Serialize<Graph::DigitalTriggerSettingsData::PulseTrigger>(
    Graph::DigitalTriggerSettingsData::PulseTrigger& target, SerializeData& data);
template <> void Serialize<Graph::DigitalTriggerSettingsData>(Graph::DigitalTriggerSettingsData& target,
                                                              SerializeData& data);
template <> void Serialize<Graph::DigitalTriggerResultData>(Graph::DigitalTriggerResultData& target,
                                                            SerializeData& data);

} // namespace Varnel
