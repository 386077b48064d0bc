/*
 * Gives the renderer's request and result records their type names and turns them into JSON and
 * back. One Serialize function serves both directions, with SerializeData telling whether it
 * writes or reads, so the order and paths of the plain members hold for both. Nested records are
 * reached through SerializeField on the outer one: a request leads to its scope config, a trigger
 * summary result to its summary, and that to its entries. The held render is the exception,
 * because its pointer needs separate write and read branches.
 */
#include "waveform_renderer_node/waveform_render_records.h"

#include "varnel_base/type_name.h"

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(WaveformRenderRequest, "Varnel::Graph::WaveformRenderRequest")
WaveformRenderRequest::WaveformRenderRequest() : Data(TypeName()) {}
WaveformRenderRequest::~WaveformRenderRequest() = default;

VARNEL_DEFINE_TYPE_NAME(WaveformRenderResult, "Varnel::Graph::WaveformRenderResult")
WaveformRenderResult::WaveformRenderResult() : Data(TypeName()) {}
WaveformRenderResult::~WaveformRenderResult() = default;

VARNEL_DEFINE_TYPE_NAME(TriggerSummaryResult, "Varnel::Graph::TriggerSummaryResult")
TriggerSummaryResult::TriggerSummaryResult() : Data(TypeName()) {}
TriggerSummaryResult::~TriggerSummaryResult() = default;

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::WaveformScopeConfig>(Graph::WaveformScopeConfig& target, SerializeData& data)
{
    SerializeField(target.mWaveformId, "/waveformId", data);
    SerializeField(target.mOldestWaveformTime, "/oldestWaveformTime", data);
    SerializeField(target.mMaxWaveformCount, "/maxWaveformCount", data);
}

template <>
void Serialize<Graph::WaveformRenderRequest>(Graph::WaveformRenderRequest& target,
                                             SerializeData& data)
{
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mWidthPx, "/widthPx", data);
    SerializeField(target.mLeftEdgeTime, "/leftEdgeTime", data);
    SerializeField(target.mSecondsPerPx, "/secondsPerPx", data);
    SerializeField(target.mScopeConfig, "/scopeConfig", data);
    SerializeField(target.mMaxWaveformId, "/maxWaveformId", data);
}

template <>
void Serialize<Graph::WaveformRenderResult>(Graph::WaveformRenderResult& target,
                                            SerializeData& data)
{
    SerializeField(target.mId, "/id", data);
    // A null render is written as no member at all, so a result with only an id becomes {"id":4}.
    // The return keeps the reading code below from running on a writer.
    if (data.IsWriting()) {
        if (target.mRender != nullptr) {
            SerializeField(*target.mRender, "/render", data);
        }
        return;
    }
    // The length passed is 7: sizeof also counts the terminating zero, which is taken off.
    SerializeData child = Detail::ReadMember(data, "/render", sizeof("/render") - 1);
    if (Detail::IsAbsentOrNull(child)) {
        target.mRender.reset();
        return;
    }
    // An existing render is filled in place, so other holders of the shared pointer see the new
    // contents. A new one is made only when none is held, and it has to exist before the
    // dereference below.
    if (target.mRender == nullptr) {
        target.mRender = std::make_shared<Graph::PackedWaveformRender>();
    }
    Serialize<Graph::PackedWaveformRender>(*target.mRender, child);
}

template <>
void Serialize<Graph::TriggerSummaryEntry>(Graph::TriggerSummaryEntry& target, SerializeData& data)
{
    SerializeField(target.mTriggerId, "/triggerId", data);
    SerializeField(target.mTriggerTime, "/triggerTime", data);
    SerializeField(target.mDataInterval, "/dataInterval", data);
    SerializeField(target.mStatus, "/status", data);
}

template <>
void Serialize<Graph::TriggerSummary>(Graph::TriggerSummary& target, SerializeData& data)
{
    SerializeField(target.mReachedTriggerLimit, "/reachedTriggerLimit", data);
    SerializeField(target.mTriggers, "/triggers", data);
}

template <>
void Serialize<Graph::TriggerSummaryResult>(Graph::TriggerSummaryResult& target,
                                            SerializeData& data)
{
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mSummary, "/summary", data);
}

} // namespace Varnel
