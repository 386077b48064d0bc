#pragma once

// The render request of one channel and frame, and the analog and digital
// per-pixel summaries that answer it. The per-pixel vectors travel in JSON as
// one base64 string each (graph_data/base64_vector.h).

#include "graph_data/analog_samples_copy.h"
#include "graph_data/base64_vector.h"
#include "graph_data/data.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Varnel::Graph {

// The records below are shipped byte for byte (base64_vector.h); their sizes
// are part of the JSON form.

// One vertical line of a pixel column (16 bytes): x0 = x1 = the column,
// y0 the lowest and y1 the highest code.
struct AnalogRenderLine {
    float mX0 = 0.0F;
    float mY0 = 0.0F;
    float mX1 = 0.0F;
    float mY1 = 0.0F;
    [[nodiscard]] bool operator==(const AnalogRenderLine& other) const = default;
};

// One point of a line strip (8 bytes): x in pixels from the left edge, y a
// code or an interpolated code.
struct AnalogRenderPoint {
    float mX = 0.0F;
    float mY = 0.0F;
    [[nodiscard]] bool operator==(const AnalogRenderPoint& other) const = default;
};

// mPixelCount consecutive pixels of one kind (8 bytes): 1 low, 2 high, 3 at
// least one transition; 4, 7, 8 and 11 the renderer's special states.
struct DigitalPrimitive {
    int32_t mKind = 1;
    int32_t mPixelCount = 0;
    [[nodiscard]] bool operator==(const DigitalPrimitive& other) const = default;
};

static_assert(sizeof(AnalogRenderLine) == 16);
static_assert(sizeof(AnalogRenderPoint) == 8);
static_assert(sizeof(DigitalPrimitive) == 8);

// The pixel window of one channel's render in one frame: pixel i covers
// [mLeftEdgeTime + i * mSecondsPerPx, mLeftEdgeTime + (i + 1) * mSecondsPerPx).
// No JSON form.
class RenderRequestData : public Data {
public:
    static TypeId TypeName();
    RenderRequestData();
    ~RenderRequestData() override;
    RenderRequestData(const RenderRequestData&) = default;
    RenderRequestData& operator=(const RenderRequestData&) = default;
    RenderRequestData(RenderRequestData&&) noexcept = default;
    RenderRequestData& operator=(RenderRequestData&&) noexcept = default;
    RenderRequestData(uint64_t id, uint64_t widthPx, GraphTime leftEdgeTime, double secondsPerPx);

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // the frame id; the result carries it back
    uint64_t mWidthPx = 0;  // 0 renders nothing
    GraphTime mLeftEdgeTime;
    double mSecondsPerPx = 0.0;
    bool mFindNeighbourTransitions = true;  // a digital render also reports the transitions around the window
};

// The per-pixel summary of one analog channel: the raw samples (below one
// sample per pixel), a line strip (up to 10 samples per pixel) or one line
// per pixel. Values are raw sample codes. JSON members in the order "/id",
// "/valueSet", "/lines", "/lineStrip", "/min", "/max"; "/min" and "/max"
// optional. SizeInBytes: 144 + 4 per value + 8 per line + 8 per point.
class AnalogRenderData : public Data {
public:
    static TypeId TypeName();
    AnalogRenderData();
    ~AnalogRenderData() override;
    AnalogRenderData(const AnalogRenderData&) = default;
    AnalogRenderData& operator=(const AnalogRenderData&) = default;
    AnalogRenderData(AnalogRenderData&&) noexcept = default;
    AnalogRenderData& operator=(AnalogRenderData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id"
    AnalogSamplesCopy mValueSet;  // "/valueSet"
    std::vector<AnalogRenderLine> mLines;  // "/lines", base64
    std::vector<AnalogRenderPoint> mLineStrip;  // "/lineStrip", base64
    std::optional<float> mMin;  // "/min"
    std::optional<float> mMax;  // "/max"
};

// The per-pixel summary of one digital channel. JSON members written in the
// order "/id", "/startingPx", "/previousTransitionTime",
// "/nextTransitionTime", "/missingDataCountAcrossAllData",
// "/digitalPrimitives"; the two times optional. SizeInBytes: 120 + 8 per
// primitive of capacity.
class DigitalRenderData : public Data {
public:
    static TypeId TypeName();
    DigitalRenderData();
    ~DigitalRenderData() override;
    DigitalRenderData(const DigitalRenderData&) = default;
    DigitalRenderData& operator=(const DigitalRenderData&) = default;
    DigitalRenderData(DigitalRenderData&&) noexcept = default;
    DigitalRenderData& operator=(DigitalRenderData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id"
    int32_t mStartingPx = 0;  // "/startingPx": pixels wholly before the data
    std::vector<DigitalPrimitive> mDigitalPrimitives;  // "/digitalPrimitives", base64
    std::optional<GraphTime> mPreviousTransitionTime;  // "/previousTransitionTime"
    std::optional<GraphTime> mNextTransitionTime;  // "/nextTransitionTime"
    uint64_t mMissingDataCountAcrossAllData = 0;  // "/missingDataCountAcrossAllData"
};

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::AnalogRenderData>(Graph::AnalogRenderData& target,
                                                    SerializeData& data);
template <> void Serialize<Graph::DigitalRenderData>(Graph::DigitalRenderData& target,
                                                     SerializeData& data);

} // namespace Varnel
