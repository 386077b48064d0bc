/*
 * Defines the settings and result messages of a digital trigger and their transfer to and from
 * JSON. Each Serialize specialisation serves both directions, with the SerializeData argument
 * deciding whether a field is read or written. The settings reach the edge or pulse trigger
 * through their trigger field, and only the pulse trigger goes on to a duration range, which is
 * checked as it is read.
 */
#include "graph_data/digital_trigger_messages.h"

#include "graph_data/unsigned_key_map.h"

#include "varnel_base/type_name.h"
#include "varnel_base/varnel_exception.h"

#include <string>

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(DigitalTriggerSettingsData, "Varnel::Graph::DigitalTriggerSettingsData")

DigitalTriggerSettingsData::DigitalTriggerSettingsData() : Data(TypeName()) {}

DigitalTriggerSettingsData::~DigitalTriggerSettingsData() = default;

// A fixed figure, which does not grow with the maps of required bit states.
uint64_t DigitalTriggerSettingsData::SizeInBytes() const {
    return 88;
}

VARNEL_DEFINE_TYPE_NAME(DigitalTriggerResultData, "Varnel::Graph::DigitalTriggerResultData")

DigitalTriggerResultData::DigitalTriggerResultData() : Data(TypeName()) {}

DigitalTriggerResultData::~DigitalTriggerResultData() = default;

uint64_t DigitalTriggerResultData::SizeInBytes() const {
    return 48;
}

std::vector<std::unique_ptr<Converter>> GetDigitalTriggerConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<DigitalTriggerSettingsData>>());
    converters.push_back(std::make_unique<SerializeConverter<DigitalTriggerResultData>>());
    return converters;
}

} // namespace Varnel::Graph

namespace Varnel {

using Settings = Graph::DigitalTriggerSettingsData;
using Graph::Detail::SerializeUnsignedKeyMapField;

// Only reading validates; writing emits the bounds as they stand. Both fields are already stored
// in the target when a check throws, so a target whose read failed holds the refused bounds. Equal
// bounds pass: 0.002 to 0.002 is accepted, 0.003 to 0.002 is not.
template <>
void Serialize<Settings::DurationRange>(Settings::DurationRange& target, SerializeData& data) {
    SerializeField(target.mBegin, "/begin", data);
    SerializeField(target.mEnd, "/end", data);
    if (data.IsWriting()) {
        return;
    }
    // Bounds become sample counts in the trigger node; refuse what cannot be
    // a pulse width. The number reader has already refused non-finite values.
    if (target.mBegin < 0.0 || target.mEnd < 0.0) {
        throw VarnelException(std::string(Graph::kDurationRangeNegativeMessage));
    }
    // Tested after the signs, so a range from 1 to -1 is reported as negative and not as reversed.
    if (target.mEnd < target.mBegin) {
        throw VarnelException(std::string(Graph::kDurationRangeReversedMessage));
    }
}

// The variant id tells this trigger apart from a PulseTrigger. The bit states go through the
// helper for maps with unsigned keys instead of the plain SerializeField.
template <>
void Serialize<Settings::EdgeTrigger>(Settings::EdgeTrigger& target, SerializeData& data) {
    SerializeVariantId(Settings::EdgeTrigger::kVariantId, data);
    SerializeField(target.mEdgeChannel, "/edgeChannel", data);
    SerializeField(target.mEdgeType, "/edgeType", data);
    SerializeUnsignedKeyMapField(target.mBitStatesRequiredDuringEdge, "/bitStatesRequiredDuringEdge",
                                 data);
}

template <>
void Serialize<Settings::PulseTrigger>(Settings::PulseTrigger& target, SerializeData& data) {
    SerializeVariantId(Settings::PulseTrigger::kVariantId, data);
    SerializeField(target.mPulseChannel, "/pulseChannel", data);
    SerializeField(target.mPulseType, "/pulseType", data);
    SerializeField(target.mDurationRange, "/durationRange", data);
    SerializeUnsignedKeyMapField(target.mBitStatesRequiredDuringPulse,
                                 "/bitStatesRequiredDuringPulse", data);
}

template <>
void Serialize<Settings>(Settings& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mEnabled, "/enabled", data);
    SerializeField(target.mTrigger, "/trigger", data);
}

template <>
void Serialize<Graph::DigitalTriggerResultData>(Graph::DigitalTriggerResultData& target,
                                                SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mTriggerTime, "/triggerTime", data);
}

} // namespace Varnel
