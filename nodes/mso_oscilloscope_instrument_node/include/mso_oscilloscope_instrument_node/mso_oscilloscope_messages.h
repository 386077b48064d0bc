#pragma once

// The requests, results and state of the oscilloscope instrument node, with
// their JSON forms ("type" first, then the members named below, in order).
// Plain records: made by a sender or a JSON reader, then only read; any
// thread.
//
// The 8-bit "instrumentId" refuses a number above 255 when read, so a value
// is never narrowed to another instrument. "channels" is an array of exactly
// four booleans. An auto-scale result is one object tagged under "type" with
// "VerticalScaleResult" or "FullScaleResult".

#include "graph_messages/kernel_request.h"
#include "mso_device/records/mso_instrument_info.h"
#include "mso_device/records/oscilloscope_configuration.h"
#include "mso_device/records/oscilloscope_state_records.h"
#include "varnel_base/convertable_object.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace Varnel::Graph {

VARNEL_REFLECTED_ENUM(ScopeState, int32_t,
                      Normal = 0,
                      AutoScaleInProgress = 1,
                      AutoScaleDone = 2);

using AutoScaleResult = std::variant<VerticalScaleResult, FullScaleResult>;

// "instrumentId".
class AcquireOscilloscopeInstrumentRequest : public KernelRequest {
public:
    // "error" (always false: a failed acquisition is the request's error),
    // "configuration".
    class Result : public ConvertableObject {
    public:
        static TypeId TypeName();
        Result();
        ~Result() override;
        Result(const Result&) = default;
        Result& operator=(const Result&) = default;

        bool mError = false;
        OscilloscopeConfiguration mConfiguration;
    };

    static TypeId TypeName();
    AcquireOscilloscopeInstrumentRequest();
    ~AcquireOscilloscopeInstrumentRequest() override;
    AcquireOscilloscopeInstrumentRequest(const AcquireOscilloscopeInstrumentRequest&) = default;
    AcquireOscilloscopeInstrumentRequest& operator=(const AcquireOscilloscopeInstrumentRequest&) = default;

    uint8_t mInstrumentId = 0;
};

// "enableSoftwareTriggers", "configuration", "configurationCallId",
// "triggerGeneration".
class SetConfigurationRequest : public KernelRequest {
public:
    static TypeId TypeName();
    SetConfigurationRequest();
    ~SetConfigurationRequest() override;
    SetConfigurationRequest(const SetConfigurationRequest&) = default;
    SetConfigurationRequest& operator=(const SetConfigurationRequest&) = default;

    bool mEnableSoftwareTriggers = false;
    OscilloscopeConfiguration mConfiguration;
    int64_t mConfigurationCallId = 0;
    int64_t mTriggerGeneration = 0;
};

// "configuration", "analogState".
class SetConfigurationResult : public ConvertableObject {
public:
    static TypeId TypeName();
    SetConfigurationResult();
    ~SetConfigurationResult() override;
    SetConfigurationResult(const SetConfigurationResult&) = default;
    SetConfigurationResult& operator=(const SetConfigurationResult&) = default;

    OscilloscopeConfiguration mConfiguration;
    OscilloscopeAnalogState mAnalogState;
};

// "channelNumber", "configuration".
class SetChannelSimulatorConfigurationRequest : public KernelRequest {
public:
    static TypeId TypeName();
    SetChannelSimulatorConfigurationRequest();
    ~SetChannelSimulatorConfigurationRequest() override;
    SetChannelSimulatorConfigurationRequest(const SetChannelSimulatorConfigurationRequest&) = default;
    SetChannelSimulatorConfigurationRequest& operator=(const SetChannelSimulatorConfigurationRequest&) = default;

    int32_t mChannelNumber = 0;
    OscilloscopeSimulatorChannelConfiguration mConfiguration;
};

// "autoScaleId", "configuration", "horizontalScaleChannel" (when set),
// "channels".
class StartAutoScaleRequest : public KernelRequest {
public:
    static TypeId TypeName();
    StartAutoScaleRequest();
    ~StartAutoScaleRequest() override;
    StartAutoScaleRequest(const StartAutoScaleRequest&) = default;
    StartAutoScaleRequest& operator=(const StartAutoScaleRequest&) = default;

    int64_t mAutoScaleId = 0;
    OscilloscopeConfiguration mConfiguration;
    std::optional<int32_t> mHorizontalScaleChannel;
    std::array<bool, MsoConstants::MaxScopeChannels> mChannels{};
};

// No members.
class ForceTriggerRequest : public KernelRequest {
public:
    static TypeId TypeName();
    ForceTriggerRequest();
    ~ForceTriggerRequest() override;
    ForceTriggerRequest(const ForceTriggerRequest&) = default;
    ForceTriggerRequest& operator=(const ForceTriggerRequest&) = default;
};

// "instrumentId", "instrumentAcquired", "scopeState", "autoScaleId", "error"
// (when set), "autoScaleResult" (when set).
class MsoOscilloscopeState : public ConvertableObject {
public:
    static TypeId TypeName();
    MsoOscilloscopeState();
    ~MsoOscilloscopeState() override;
    MsoOscilloscopeState(const MsoOscilloscopeState&) = default;
    MsoOscilloscopeState& operator=(const MsoOscilloscopeState&) = default;

    uint8_t mInstrumentId = 0;
    bool mInstrumentAcquired = false;
    ScopeState mScopeState = ScopeState::Normal;
    int64_t mAutoScaleId = 0;
    std::optional<MsoInstrumentError> mError;
    std::optional<AutoScaleResult> mAutoScaleResult;
};

} // namespace Varnel::Graph

namespace Varnel {
// Tagged "VerticalScaleResult" / "FullScaleResult"; anything else read fails
// with "all variant options failed to parse".
template <> void Serialize<Graph::AutoScaleResult>(Graph::AutoScaleResult& target, SerializeData& data);
template <>
void Serialize<Graph::AcquireOscilloscopeInstrumentRequest>(Graph::AcquireOscilloscopeInstrumentRequest& target,
                                                            SerializeData& data);
template <>
void Serialize<Graph::AcquireOscilloscopeInstrumentRequest::Result>(
    Graph::AcquireOscilloscopeInstrumentRequest::Result& target, SerializeData& data);
template <> void Serialize<Graph::SetConfigurationRequest>(Graph::SetConfigurationRequest& target, SerializeData& data);
template <> void Serialize<Graph::SetConfigurationResult>(Graph::SetConfigurationResult& target, SerializeData& data);
template <>
void Serialize<Graph::SetChannelSimulatorConfigurationRequest>(Graph::SetChannelSimulatorConfigurationRequest& target,
                                                               SerializeData& data);
template <> void Serialize<Graph::StartAutoScaleRequest>(Graph::StartAutoScaleRequest& target, SerializeData& data);
template <> void Serialize<Graph::ForceTriggerRequest>(Graph::ForceTriggerRequest& target, SerializeData& data);
template <> void Serialize<Graph::MsoOscilloscopeState>(Graph::MsoOscilloscopeState& target, SerializeData& data);
} // namespace Varnel
