/*
 * Gives the scope node's request, result and state messages their runtime type names and their
 * JSON form. The constructors pass the macro-defined TypeName() to the base class, so a message
 * can be recognised by name when only its base type is known. The Serialize specializations serve
 * both directions: the same field list is used for reading and writing, and
 * SerializeData::IsWriting() decides where the two must differ. Only the channel array, the
 * auto-scale variant and the empty force-trigger request need code of their own; the other
 * messages are plain lists of member paths.
 */
#include "mso_oscilloscope_instrument_node/mso_oscilloscope_messages.h"

#include "varnel_base/varnel_exception.h"
#include "varnel_base/type_name.h"

#include <string>
#include <string_view>

namespace Varnel::Graph {

// The string is the value clients put in the "type" member of a JSON request, so changing it
// breaks the callers that send it.
VARNEL_DEFINE_TYPE_NAME(AcquireOscilloscopeInstrumentRequest, "Varnel::Graph::AcquireOscilloscopeInstrumentRequest")
AcquireOscilloscopeInstrumentRequest::AcquireOscilloscopeInstrumentRequest() : KernelRequest(TypeName()) {}
// Defining the destructor here, although it is defaulted, keeps its code in this one translation
// unit.
AcquireOscilloscopeInstrumentRequest::~AcquireOscilloscopeInstrumentRequest() = default;

// The nested result has its own type name, built from the request's name, and derives from
// ConvertableObject rather than KernelRequest because it is an answer and is not sent to a node.
VARNEL_DEFINE_TYPE_NAME(AcquireOscilloscopeInstrumentRequest::Result,
                        "Varnel::Graph::AcquireOscilloscopeInstrumentRequest::Result")
AcquireOscilloscopeInstrumentRequest::Result::Result() : ConvertableObject(TypeName()) {}
AcquireOscilloscopeInstrumentRequest::Result::~Result() = default;

VARNEL_DEFINE_TYPE_NAME(SetConfigurationRequest, "Varnel::Graph::SetConfigurationRequest")
SetConfigurationRequest::SetConfigurationRequest() : KernelRequest(TypeName()) {}
SetConfigurationRequest::~SetConfigurationRequest() = default;

// This result is not tied to one request: the node also answers
// SetChannelSimulatorConfigurationRequest with it.
VARNEL_DEFINE_TYPE_NAME(SetConfigurationResult, "Varnel::Graph::SetConfigurationResult")
SetConfigurationResult::SetConfigurationResult() : ConvertableObject(TypeName()) {}
SetConfigurationResult::~SetConfigurationResult() = default;

VARNEL_DEFINE_TYPE_NAME(SetChannelSimulatorConfigurationRequest,
                        "Varnel::Graph::SetChannelSimulatorConfigurationRequest")
SetChannelSimulatorConfigurationRequest::SetChannelSimulatorConfigurationRequest() : KernelRequest(TypeName()) {}
SetChannelSimulatorConfigurationRequest::~SetChannelSimulatorConfigurationRequest() = default;

VARNEL_DEFINE_TYPE_NAME(StartAutoScaleRequest, "Varnel::Graph::StartAutoScaleRequest")
StartAutoScaleRequest::StartAutoScaleRequest() : KernelRequest(TypeName()) {}
StartAutoScaleRequest::~StartAutoScaleRequest() = default;

VARNEL_DEFINE_TYPE_NAME(ForceTriggerRequest, "Varnel::Graph::ForceTriggerRequest")
ForceTriggerRequest::ForceTriggerRequest() : KernelRequest(TypeName()) {}
ForceTriggerRequest::~ForceTriggerRequest() = default;

VARNEL_DEFINE_TYPE_NAME(MsoOscilloscopeState, "Varnel::Graph::MsoOscilloscopeState")
MsoOscilloscopeState::MsoOscilloscopeState() : ConvertableObject(TypeName()) {}
MsoOscilloscopeState::~MsoOscilloscopeState() = default;

} // namespace Varnel::Graph

namespace Varnel {

namespace {

// These tags go into the serialized data to say which alternative follows. Writer and reader share
// the constants, so both sides change together.
constexpr std::string_view kVerticalTag = "VerticalScaleResult";
constexpr std::string_view kFullTag = "FullScaleResult";

// Exactly four booleans in channel order.
void SerializeChannels(std::array<bool, MsoConstants::MaxScopeChannels>& channels, SerializeData& data)
{
    // Writing builds the array completely before attaching it to data, with the array and its
    // elements all using data's allocator.
    if (data.IsWriting()) {
        Detail::PrepareObject(data);
        SerializeData array(data.GetAllocator());
        Detail::BeginArray(array);
        for (bool& channel : channels) {
            SerializeData element(data.GetAllocator());
            Serialize<bool>(channel, element);
            Detail::AppendElement(array, element);
        }
        // The 9 is the length of "/channels", slash included; it must be changed along with the
        // path, here and in the read below.
        Detail::WriteMember(data, "/channels", 9, array);
        return;
    }
    SerializeData array = Detail::ReadMember(data, "/channels", 9);
    const std::size_t size = Detail::ArraySize(array);
    // The length is checked before any element is read, so a wrong length leaves the caller's
    // channels untouched. An array of three gives "expected length 4, got 3".
    if (size != channels.size()) {
        throw VarnelException("error deserializing std::array, expected length " + std::to_string(channels.size()) +
                              ", got " + std::to_string(size));
    }
    for (std::size_t i = 0; i < channels.size(); ++i) {
        SerializeData element = Detail::ArrayElement(array, i);
        Serialize<bool>(channels[i], element);
    }
}

} // namespace

// Stores the variant as a type tag plus the fields of the alternative it holds. A further
// alternative needs a branch in both directions: without one, writing it would end in
// std::get<FullScaleResult> and throw.
template <> void Serialize<Graph::AutoScaleResult>(Graph::AutoScaleResult& target, SerializeData& data)
{
    if (data.IsWriting()) {
        if (auto* vertical = std::get_if<VerticalScaleResult>(&target)) {
            SerializeVariantId(kVerticalTag, data);
            Serialize<VerticalScaleResult>(*vertical, data);
        } else {
            // A valueless variant throws std::bad_variant_access here.
            auto& full = std::get<FullScaleResult>(target);
            SerializeVariantId(kFullTag, data);
            Serialize<FullScaleResult>(full, data);
        }
        return;
    }
    // The tag has to be read first, since it decides which type the remaining members are parsed
    // into.
    const std::string type = Detail::ReadVariantType(data);
    if (type == kVerticalTag) {
        VerticalScaleResult vertical;
        Serialize<VerticalScaleResult>(vertical, data);
        // The target is assigned only after the local value has been read in full, so an exception
        // while parsing leaves the previous alternative in place.
        target = vertical;
    } else if (type == kFullTag) {
        FullScaleResult full;
        Serialize<FullScaleResult>(full, data);
        target = full;
    } else {
        // An unknown tag is an error and does not fall back to a default alternative; the target
        // has not been assigned at this point.
        Detail::ThrowVariantParseFailed();
    }
}

template <>
void Serialize<Graph::AcquireOscilloscopeInstrumentRequest>(Graph::AcquireOscilloscopeInstrumentRequest& target,
                                                            SerializeData& data)
{
    SerializeField(target.mInstrumentId, "/instrumentId", data);
}

template <>
void Serialize<Graph::AcquireOscilloscopeInstrumentRequest::Result>(
    Graph::AcquireOscilloscopeInstrumentRequest::Result& target, SerializeData& data)
{
    SerializeField(target.mError, "/error", data);
    SerializeField(target.mConfiguration, "/configuration", data);
}

template <> void Serialize<Graph::SetConfigurationRequest>(Graph::SetConfigurationRequest& target, SerializeData& data)
{
    SerializeField(target.mEnableSoftwareTriggers, "/enableSoftwareTriggers", data);
    SerializeField(target.mConfiguration, "/configuration", data);
    SerializeField(target.mConfigurationCallId, "/configurationCallId", data);
    SerializeField(target.mTriggerGeneration, "/triggerGeneration", data);
}

template <> void Serialize<Graph::SetConfigurationResult>(Graph::SetConfigurationResult& target, SerializeData& data)
{
    // The configuration and the analog state travel together, so the caller gets both from a
    // single answer.
    SerializeField(target.mConfiguration, "/configuration", data);
    SerializeField(target.mAnalogState, "/analogState", data);
}

template <>
void Serialize<Graph::SetChannelSimulatorConfigurationRequest>(Graph::SetChannelSimulatorConfigurationRequest& target,
                                                               SerializeData& data)
{
    SerializeField(target.mChannelNumber, "/channelNumber", data);
    SerializeField(target.mConfiguration, "/configuration", data);
}

template <> void Serialize<Graph::StartAutoScaleRequest>(Graph::StartAutoScaleRequest& target, SerializeData& data)
{
    SerializeField(target.mAutoScaleId, "/autoScaleId", data);
    SerializeField(target.mConfiguration, "/configuration", data);
    // This member may be missing from the JSON. Leaving it out asks for a vertical scale only,
    // while a channel number asks for a full scale.
    SerializeField(target.mHorizontalScaleChannel, "/horizontalScaleChannel", data);
    // The channels take the helper above for its strict length check.
    SerializeChannels(target.mChannels, data);
}

// The request has no fields, but writing still calls PrepareObject, as SerializeChannels does
// before it adds a member. Reading touches neither the target nor data.
template <> void Serialize<Graph::ForceTriggerRequest>(Graph::ForceTriggerRequest& /*target*/, SerializeData& data)
{
    if (data.IsWriting()) {
        Detail::PrepareObject(data);
    }
}

template <> void Serialize<Graph::MsoOscilloscopeState>(Graph::MsoOscilloscopeState& target, SerializeData& data)
{
    SerializeField(target.mInstrumentId, "/instrumentId", data);
    SerializeField(target.mInstrumentAcquired, "/instrumentAcquired", data);
    SerializeField(target.mScopeState, "/scopeState", data);
    SerializeField(target.mAutoScaleId, "/autoScaleId", data);
    SerializeField(target.mError, "/error", data);
    // Which alternative the result holds is told by the tag from the AutoScaleResult
    // specialization above.
    SerializeField(target.mAutoScaleResult, "/autoScaleResult", data);
}

} // namespace Varnel
