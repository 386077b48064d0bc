#pragma once

// The records the render pipeline exchanges about oscilloscope waveforms: a
// WaveformRenderRequest asks for a render of one waveform channel over a view,
// the WaveformRenderResult answering it carries a PackedWaveformRender, and a
// TriggerSummaryResult lists the triggers known for a frame with the state of
// their waveforms. Results and summaries are handed around by shared pointer
// and are read-only once handed over. SizeInBytes is 0 for all three.
//
// JSON: members in declaration order; optional members are written only when
// set and read as empty when absent or null.

#include "graph_data/data.h"
#include "waveform_renderer_node/packed_waveform_render.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Varnel::Graph {

// An overlay of consecutive stored waveforms, counted down from mWaveformId.
// JSON: "/waveformId", "/oldestWaveformTime", "/maxWaveformCount".
struct WaveformScopeConfig {
    uint64_t mWaveformId = 0;  // the newest waveform to draw
    GraphTime mOldestWaveformTime;  // the run stops at a waveform ending at or before it
    int32_t mMaxWaveformCount = 0;
};

// JSON: "/id", "/widthPx", "/leftEdgeTime", "/secondsPerPx", "/scopeConfig",
// "/maxWaveformId".
class WaveformRenderRequest : public Data {
public:
    static TypeId TypeName();
    WaveformRenderRequest();
    ~WaveformRenderRequest() override;
    WaveformRenderRequest(const WaveformRenderRequest&) = default;
    WaveformRenderRequest& operator=(const WaveformRenderRequest&) = default;
    WaveformRenderRequest(WaveformRenderRequest&&) noexcept = default;
    WaveformRenderRequest& operator=(WaveformRenderRequest&&) noexcept = default;

    int32_t mId = 0;  // the low 32 bits of the render id; the result carries it back
    uint64_t mWidthPx = 0;
    GraphTime mLeftEdgeTime;  // the left edge of pixel column 0
    double mSecondsPerPx = -1.0;
    std::optional<WaveformScopeConfig> mScopeConfig;
    // The highest waveform id a render without scope configuration may draw.
    std::optional<uint64_t> mMaxWaveformId;
};

// JSON: "/id", "/render" (left out for a null render; reading a missing or
// null "/render" makes it null, anything else is read into the render held,
// or into a new default one).
class WaveformRenderResult : public Data {
public:
    static TypeId TypeName();
    WaveformRenderResult();
    ~WaveformRenderResult() override;
    WaveformRenderResult(const WaveformRenderResult&) = default;
    WaveformRenderResult& operator=(const WaveformRenderResult&) = default;
    WaveformRenderResult(WaveformRenderResult&&) noexcept = default;
    WaveformRenderResult& operator=(WaveformRenderResult&&) noexcept = default;

    int32_t mId = 0;
    std::shared_ptr<PackedWaveformRender> mRender;
};

// Whether a trigger's waveform can be shown; travels as its name.
VARNEL_REFLECTED_ENUM(TriggerSummaryStatus, int32_t,
                      Default = 0,
                      WaveformUnavailable = 1,
                      WaveformUnableToRequest = 2);

// JSON: "/triggerId", "/triggerTime", "/dataInterval", "/status".
struct TriggerSummaryEntry {
    uint64_t mTriggerId = 0;
    GraphTime mTriggerTime;
    std::optional<GraphInterval> mDataInterval;  // the trigger's waveform, when stored
    TriggerSummaryStatus mStatus = TriggerSummaryStatus::Default;
};

// JSON: "/reachedTriggerLimit", "/triggers" (an array, required).
struct TriggerSummary {
    bool mReachedTriggerLimit = false;
    std::vector<TriggerSummaryEntry> mTriggers;
};

// JSON: "/id", "/summary" (required).
class TriggerSummaryResult : public Data {
public:
    static TypeId TypeName();
    TriggerSummaryResult();
    ~TriggerSummaryResult() override;
    TriggerSummaryResult(const TriggerSummaryResult&) = default;
    TriggerSummaryResult& operator=(const TriggerSummaryResult&) = default;
    TriggerSummaryResult(TriggerSummaryResult&&) noexcept = default;
    TriggerSummaryResult& operator=(TriggerSummaryResult&&) noexcept = default;

    int32_t mId = 0;  // the low 32 bits of the render id
    TriggerSummary mSummary;
};

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::WaveformScopeConfig>(Graph::WaveformScopeConfig& target,
                                                       SerializeData& data);
template <> void Serialize<Graph::WaveformRenderRequest>(Graph::WaveformRenderRequest& target,
                                                         SerializeData& data);
template <> void Serialize<Graph::WaveformRenderResult>(Graph::WaveformRenderResult& target,
                                                        SerializeData& data);
template <> void Serialize<Graph::TriggerSummaryEntry>(Graph::TriggerSummaryEntry& target,
                                                       SerializeData& data);
template <> void Serialize<Graph::TriggerSummary>(Graph::TriggerSummary& target,
                                                  SerializeData& data);
template <> void Serialize<Graph::TriggerSummaryResult>(Graph::TriggerSummaryResult& target,
                                                        SerializeData& data);

} // namespace Varnel
