#pragma once

// The settings of one digital trigger: an edge or a pulse on one channel, the
// levels other channels must have at that moment, and the trigger mode with
// its holdoff and Auto time-outs. A plain value record: capture sessions hold
// it as their pending trigger, the trigger runner and the second digital
// trigger node copy it. Its JSON form travels inside graph actions.

#include "varnel_base/ids.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/result.h"
#include "varnel_base/serialize_data.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Varnel {

// A transition of the trigger channel. JSON: "type" "DigitalTriggerType_Edge",
// "edgeType".
struct DigitalTriggerType_Edge {
    static constexpr std::string_view kVariantId = "DigitalTriggerType_Edge";
    // Rising: low to high; Falling: high to low; Either: any transition.
    VARNEL_REFLECTED_ENUM(DigitalEdgeType, int32_t, Rising = 0, Falling = 1, Either = 2);

    DigitalEdgeType mEdgeType = DigitalEdgeType::Rising;  // "/edgeType"

    [[nodiscard]] bool operator==(const DigitalTriggerType_Edge&) const = default;
};

// A stretch of one level between two transitions of the trigger channel.
// JSON: "type" "DigitalTriggerType_Pulse", "pulseType", and each width bound
// only when set (absent or null reads as unset).
struct DigitalTriggerType_Pulse {
    static constexpr std::string_view kVariantId = "DigitalTriggerType_Pulse";
    VARNEL_REFLECTED_ENUM(DigitalPulseType, int32_t, PositivePulse = 0, NegativePulse = 1,
                          EitherPulse = 2);

    DigitalPulseType mPulseType = DigitalPulseType::PositivePulse;  // "/pulseType"
    std::optional<double> mMinPulseWidthSeconds;  // "/minPulseWidthSeconds": unset = no lower bound
    std::optional<double> mMaxPulseWidthSeconds;  // "/maxPulseWidthSeconds": unset = no upper bound

    [[nodiscard]] bool operator==(const DigitalTriggerType_Pulse&) const = default;
};

using DigitalTriggerType = std::variant<DigitalTriggerType_Edge, DigitalTriggerType_Pulse>;

// A level another channel must have when the trigger fires.
struct DigitalTriggerChannelCondition {
    DataId mDataId;               // "/dataId"
    bool mRequiredState = false;  // "/requiredState": true high, false low

    [[nodiscard]] bool operator==(const DigitalTriggerChannelCondition&) const = default;
};

// Auto forces triggers after its time-outs; Normal and OneShot search alike
// (a consumer that wants one trigger stops after the first).
VARNEL_REFLECTED_ENUM(DigitalTriggerMode, int32_t, Normal = 0, Auto = 1, OneShot = 2);

// The condition channels a runner can follow at once.
inline constexpr std::size_t kMaxDigitalTriggerConditionChannels = 24;

struct DigitalTriggerConfiguration {
    bool mEnabled = false;                                    // "/enabled"
    DataId mChannelSource;                                    // "/channelSource"
    DigitalTriggerType mType;                                 // "/type"
    std::vector<DigitalTriggerChannelCondition> mChannelConditions;  // "/channelConditions"
    DigitalTriggerMode mMode = DigitalTriggerMode::Auto;      // "/mode"
    double mHoldoffSeconds = 0.01;                            // "/holdoffSeconds"
    // Auto: from the last found trigger (or the search start) to a forced one.
    double mRealTimeoutSeconds = 1.0;                         // "/realTimeoutSeconds"
    // Auto: from a forced trigger to the next forced one.
    double mAutoTimeoutSeconds = 1.0;                         // "/autoTimeoutSeconds"

    [[nodiscard]] bool operator==(const DigitalTriggerConfiguration&) const = default;
};

// Whether a trigger runner may be built for `config`, whatever it holds: the
// trigger channel is not a condition channel, no condition channel is listed
// twice, at most kMaxDigitalTriggerConditionChannels conditions, a finite holdoff
// that is not negative and, in Auto mode, finite positive time-outs. The
// error is a message for the client. Every configuration that comes from
// outside goes through this before a runner exists.
[[nodiscard]] Result<void, std::string> CheckDigitalTriggerConfiguration(
    const DigitalTriggerConfiguration& config);

} // namespace Varnel

namespace Varnel {
template <> void Serialize<DigitalTriggerType_Edge>(DigitalTriggerType_Edge& target, SerializeData& data);
template <> void Serialize<DigitalTriggerType_Pulse>(DigitalTriggerType_Pulse& target, SerializeData& data);
template <> void Serialize<DigitalTriggerChannelCondition>(DigitalTriggerChannelCondition& target,
                                                           SerializeData& data);
template <> void Serialize<DigitalTriggerConfiguration>(DigitalTriggerConfiguration& target,
                                                        SerializeData& data);
} // namespace Varnel
