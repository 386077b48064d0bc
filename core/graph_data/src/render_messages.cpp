#include "graph_data/render_messages.h"

#include "varnel_base/type_name.h"

namespace Varnel::Graph {

RenderRequestData::RenderRequestData(uint64_t id, uint64_t widthPx, GraphTime leftEdgeTime,
                                     double secondsPerPx)
    : Data(TypeName()),
      mId(id),
      mWidthPx(widthPx),
      mLeftEdgeTime(leftEdgeTime),
      mSecondsPerPx(secondsPerPx) {}

VARNEL_DEFINE_TYPE_NAME(RenderRequestData, "Varnel::Graph::RenderRequestData")

RenderRequestData::RenderRequestData() : Data(TypeName()) {}

RenderRequestData::~RenderRequestData() = default;

uint64_t RenderRequestData::SizeInBytes() const {
    return 72;
}

VARNEL_DEFINE_TYPE_NAME(AnalogRenderData, "Varnel::Graph::AnalogRenderData")

AnalogRenderData::AnalogRenderData() : Data(TypeName()) {}

AnalogRenderData::~AnalogRenderData() = default;

uint64_t AnalogRenderData::SizeInBytes() const {
    return 144 + 4 * static_cast<uint64_t>(mValueSet.mValues.size()) +
           8 * static_cast<uint64_t>(mLines.size()) + 8 * static_cast<uint64_t>(mLineStrip.size());
}

VARNEL_DEFINE_TYPE_NAME(DigitalRenderData, "Varnel::Graph::DigitalRenderData")

DigitalRenderData::DigitalRenderData() : Data(TypeName()) {}

DigitalRenderData::~DigitalRenderData() = default;

uint64_t DigitalRenderData::SizeInBytes() const {
    return 120 + 8 * static_cast<uint64_t>(mDigitalPrimitives.capacity());
}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::AnalogRenderData>(Graph::AnalogRenderData& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mValueSet, "/valueSet", data);
    Graph::SerializeBase64Field(target.mLines, "/lines", data);
    Graph::SerializeBase64Field(target.mLineStrip, "/lineStrip", data);
    SerializeField(target.mMin, "/min", data);
    SerializeField(target.mMax, "/max", data);
}

template <>
void Serialize<Graph::DigitalRenderData>(Graph::DigitalRenderData& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mStartingPx, "/startingPx", data);
    SerializeField(target.mPreviousTransitionTime, "/previousTransitionTime", data);
    SerializeField(target.mNextTransitionTime, "/nextTransitionTime", data);
    SerializeField(target.mMissingDataCountAcrossAllData, "/missingDataCountAcrossAllData", data);
    Graph::SerializeBase64Field(target.mDigitalPrimitives, "/digitalPrimitives", data);
}

} // namespace Varnel
