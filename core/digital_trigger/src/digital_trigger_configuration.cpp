/*
 * Validates digital trigger settings and maps them to their JSON fields. The check and the mapping
 * are separate: no Serialize function here calls the check, so settings read from JSON still have
 * to be passed through it. The whole configuration is serialized field by field, and its nested
 * trigger type and conditions have their own specializations here.
 */
#include "digital_trigger/digital_trigger_configuration.h"

#include <fmt/core.h>

#include <cmath>
#include <unordered_set>

namespace Varnel {

// Stops at the first failure, so only one message is reported even when several settings are bad.
// A disabled configuration can pass; the runner requires the enabled flag in addition.
Result<void, std::string> CheckDigitalTriggerConfiguration(const DigitalTriggerConfiguration& config)
{
    std::unordered_set<DataId> seen;
    for (const DigitalTriggerChannelCondition& condition : config.mChannelConditions) {
        if (condition.mDataId == config.mChannelSource) {
            return std::string("The primary trigger channel cannot also be used as a condition channel");
        }
        // insert reports false for an id already in the set: with 4, 7, 4 the third condition is
        // refused.
        if (!seen.insert(condition.mDataId).second) {
            return fmt::format("Condition channel DataId({}) is listed more than once",
                               condition.mDataId.mValue);
        }
    }
    // The kernel keeps condition channels in a fixed array of this size, so 24 pass and 25 are
    // refused.
    if (config.mChannelConditions.size() > kMaxDigitalTriggerConditionChannels) {
        return fmt::format("Too many conditional channels, max is {}, got {}",
                           kMaxDigitalTriggerConditionChannels, config.mChannelConditions.size());
    }
    // The finite test is needed because NaN compares false with 0.0 and would slip through the
    // second test. Zero is allowed.
    if (!std::isfinite(config.mHoldoffSeconds) || config.mHoldoffSeconds < 0.0) {
        return fmt::format("The trigger holdoff must be a finite number of seconds, not negative; got {}",
                           config.mHoldoffSeconds);
    }
    // Other modes skip this, so their time-outs may hold anything. Unlike the holdoff, zero is
    // refused.
    if (config.mMode == DigitalTriggerMode::Auto) {
        for (const double timeout : {config.mRealTimeoutSeconds, config.mAutoTimeoutSeconds}) {
            if (!std::isfinite(timeout) || timeout <= 0.0) {
                return fmt::format("Auto trigger time-outs must be a finite, positive number of seconds; got {}",
                                   timeout);
            }
        }
    }
    return {};
}

template <>
void Serialize<DigitalTriggerType_Edge>(DigitalTriggerType_Edge& target, SerializeData& data)
{
    // Ties the JSON object to this alternative of the trigger type variant; the pulse form uses
    // its own id.
    SerializeVariantId(DigitalTriggerType_Edge::kVariantId, data);
    SerializeField(target.mEdgeType, "/edgeType", data);
}

template <>
void Serialize<DigitalTriggerType_Pulse>(DigitalTriggerType_Pulse& target, SerializeData& data)
{
    SerializeVariantId(DigitalTriggerType_Pulse::kVariantId, data);
    SerializeField(target.mPulseType, "/pulseType", data);
    SerializeField(target.mMinPulseWidthSeconds, "/minPulseWidthSeconds", data);
    SerializeField(target.mMaxPulseWidthSeconds, "/maxPulseWidthSeconds", data);
}

template <>
void Serialize<DigitalTriggerChannelCondition>(DigitalTriggerChannelCondition& target, SerializeData& data)
{
    SerializeField(target.mDataId, "/dataId", data);
    SerializeField(target.mRequiredState, "/requiredState", data);
}

template <>
void Serialize<DigitalTriggerConfiguration>(DigitalTriggerConfiguration& target, SerializeData& data)
{
    SerializeField(target.mEnabled, "/enabled", data);
    SerializeField(target.mChannelSource, "/channelSource", data);
    SerializeField(target.mType, "/type", data);
    SerializeField(target.mChannelConditions, "/channelConditions", data);
    SerializeField(target.mMode, "/mode", data);
    SerializeField(target.mHoldoffSeconds, "/holdoffSeconds", data);
    SerializeField(target.mRealTimeoutSeconds, "/realTimeoutSeconds", data);
    SerializeField(target.mAutoTimeoutSeconds, "/autoTimeoutSeconds", data);
}

} // namespace Varnel
