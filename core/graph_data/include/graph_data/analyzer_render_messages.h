#pragma once

// The analyzer render exchange (request and result) between the render
// pipeline and the analyzer nodes, and the analyzer list pair. JSON: members
// in declared order; the converter puts "/type" with the type name first.
// Maps keyed by channel index are objects with decimal member names in
// ascending order. Every member is required when reading except the two
// optional frame references.

#include "graph_data/data.h"
#include "graph_data/frame_v2_data.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"
#include "varnel_base/value_records.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Varnel::Graph {

// The parts of AnalyzerRenderResultData, which names them as its own members
// (AnalyzerRenderResultData::Render, ...).
namespace AnalyzerRender {

// Frame indices [mBegin, mEnd) of a run of merged frames.
struct FrameIdInterval {
    uint64_t mBegin = 0;  // "/begin"
    uint64_t mEnd = 0;    // "/end"
    [[nodiscard]] bool operator==(const FrameIdInterval& other) const = default;
};

// A frame by its index and time span.
struct FrameReference {
    uint64_t mFrameId = 0;         // "/frameId"
    GraphInterval mGraphInterval;  // "/graphInterval"
    [[nodiscard]] bool operator==(const FrameReference& other) const = default;
};

// A bubble with the frame itself, left to the viewer to present.
struct SingleBubbleV2 {
    static constexpr std::string_view kVariantId = "SingleBubbleV2";
    uint64_t mFrameId = 0;         // "/frameId"
    PixelInterval mPixelInterval;  // "/pixelInterval"
    GraphInterval mGraphInterval;  // "/graphInterval"
    FrameV2Data mFrame;            // "/frame"
    [[nodiscard]] bool operator==(const SingleBubbleV2& other) const;
};

struct MultiBubbleV2 {
    static constexpr std::string_view kVariantId = "MultiBubbleV2";
    FrameIdInterval mFrameIdInterval;  // "/frameIdInterval"
    PixelInterval mPixelInterval;      // "/pixelInterval"
    GraphInterval mGraphInterval;      // "/graphInterval"
    std::vector<FrameV2Data> mFrames;  // "/frames": the run's first frames
    [[nodiscard]] bool operator==(const MultiBubbleV2& other) const;
};

// JSON: the names; a value outside the table is not written ("No such
// string"), an unknown name not read ("No such value").
VARNEL_REFLECTED_ENUM(MarkerType, int32_t, Dot = 0, ErrorDot = 1, Square = 2, ErrorSquare = 3,
                      UpArrow = 4, DownArrow = 5, X = 6, ErrorX = 7, Start = 8, Stop = 9, One = 10,
                      Zero = 11);

struct Marker {
    uint64_t mIndex = 0;                       // "/index"
    int64_t mX = 0;                            // "/x": pixel column
    MarkerType mMarkerType = MarkerType::Dot;  // "/markerType"
    [[nodiscard]] bool operator==(const Marker& other) const = default;
};

// The window holds more markers than the request allows.
struct MaximumMarkerResultsExceeded {
    static constexpr std::string_view kVariantId = "MaximumMarkerResultsExceeded";
    [[nodiscard]] bool operator==(const MaximumMarkerResultsExceeded& other) const = default;
};

struct Markers {
    static constexpr std::string_view kVariantId = "Markers";
    std::vector<Marker> mMarkers;  // "/markers"
    [[nodiscard]] bool operator==(const Markers& other) const = default;
};

struct Render {
    // A bubble with texts already formatted by the protocol analyzer.
    struct SingleBubble {
        static constexpr std::string_view kVariantId = "SingleBubble";
        uint64_t mFrameId = 0;                 // "/frameId"
        PixelInterval mPixelInterval;          // "/pixelInterval"
        GraphInterval mGraphInterval;          // "/graphInterval"
        std::vector<std::string> mDisplayText; // "/displayText"
        [[nodiscard]] bool operator==(const SingleBubble& other) const;
    };

    struct MultiBubble {
        static constexpr std::string_view kVariantId = "MultiBubble";
        FrameIdInterval mFrameIdInterval;      // "/frameIdInterval"
        PixelInterval mPixelInterval;          // "/pixelInterval"
        GraphInterval mGraphInterval;          // "/graphInterval"
        std::vector<std::string> mDisplayText; // "/displayText"
        [[nodiscard]] bool operator==(const MultiBubble& other) const;
    };

    using Bubble = std::variant<SingleBubble, MultiBubble>;
    using BubbleV2 = std::variant<SingleBubbleV2, MultiBubbleV2>;
    using MarkerAnswer = std::variant<MaximumMarkerResultsExceeded, Markers>;

    std::map<uint64_t, std::vector<Bubble>> mProtocolBubbles;      // "/protocolBubbles"
    std::map<uint64_t, std::vector<BubbleV2>> mProtocolBubblesV2;  // "/protocolBubblesV2"
    std::optional<FrameReference> mPreviousFrame;                  // "/previousFrame"
    std::optional<FrameReference> mNextFrame;                      // "/nextFrame"
    std::map<uint64_t, MarkerAnswer> mMarkers;                     // "/markers"

    [[nodiscard]] bool operator==(const Render& other) const;
};

} // namespace AnalyzerRender

// What of its frames and markers an analyzer shows in a view: the window
// runs from mLeftEdgeTime for mWidthPx pixels of mSecondsPerPx seconds. The
// answer (AnalyzerRenderResultData) carries the same id. A request embedded in
// another record travels without "/type".
class AnalyzerRenderRequestData : public Data {
public:
    static TypeId TypeName();
    AnalyzerRenderRequestData();
    ~AnalyzerRenderRequestData() override;
    AnalyzerRenderRequestData(const AnalyzerRenderRequestData&) = default;
    AnalyzerRenderRequestData& operator=(const AnalyzerRenderRequestData&) = default;
    AnalyzerRenderRequestData(AnalyzerRenderRequestData&&) noexcept = default;
    AnalyzerRenderRequestData& operator=(AnalyzerRenderRequestData&&) noexcept = default;

    // The radix in which the protocol analyzer writes bubble texts; handed to
    // the analyzer library as the display base of the same value.
    VARNEL_REFLECTED_ENUM(DisplayRadix, int32_t, Binary = 0, Decimal = 1, Hexadecimal = 2, Ascii = 3,
                          AsciiHex = 4);

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id"
    uint32_t mWidthPx = 0;  // "/widthPx"
    GraphTime mLeftEdgeTime;  // "/leftEdgeTime"
    double mSecondsPerPx = 0.0;  // "/secondsPerPx"
    uint32_t mMaximumMarkerResults = 300;  // "/maximumMarkerResults"
    int32_t mMinimumMarkerGap = 4;  // "/minimumMarkerGap": pixels
    uint32_t mMaxMultiBubbleStrings = 0;  // "/maxMultiBubbleStrings"
    int32_t mMaxPixelsBetweenMergeableFrames = 2;  // "/maxPixelsBetweenMergeableFrames"
    int32_t mMaxPixelWidthForMergeableFrames = 20;  // "/maxPixelWidthForMergeableFrames"
    DisplayRadix mDisplayRadix = DisplayRadix::Binary;  // "/displayRadix"
    std::vector<uint32_t> mChannels;  // "/channels"
};

// An analyzer's answer to one render request: bubbles per channel, the
// frames around the window and markers per channel. SizeInBytes: 176, plus
// 32 per markers entry, plus per protocolBubbles entry 32 and, for each
// SingleBubble in it, each display text's length plus 33.
class AnalyzerRenderResultData : public Data {
public:
    static TypeId TypeName();
    AnalyzerRenderResultData();
    ~AnalyzerRenderResultData() override;
    AnalyzerRenderResultData(const AnalyzerRenderResultData&) = default;
    AnalyzerRenderResultData& operator=(const AnalyzerRenderResultData&) = default;
    AnalyzerRenderResultData(AnalyzerRenderResultData&&) noexcept = default;
    AnalyzerRenderResultData& operator=(AnalyzerRenderResultData&&) noexcept = default;

    using Render = AnalyzerRender::Render;
    using SingleBubbleV2 = AnalyzerRender::SingleBubbleV2;
    using MultiBubbleV2 = AnalyzerRender::MultiBubbleV2;
    using FrameIdInterval = AnalyzerRender::FrameIdInterval;
    using FrameReference = AnalyzerRender::FrameReference;
    using Markers = AnalyzerRender::Markers;
    using MaximumMarkerResultsExceeded = AnalyzerRender::MaximumMarkerResultsExceeded;
    using Marker = AnalyzerRender::Marker;
    using MarkerType_impl = AnalyzerRender::MarkerType_impl;
    using MarkerType = AnalyzerRender::MarkerType;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id": the request's id
    Render mResult;  // "/result"
};

// A listing request of the analyzer node's request port. Declared only: no
// node sends or handles it. SizeInBytes: 104 plus the path's length in UTF-16
// code units.
class AnalyzerListRequestData : public Data {
public:
    static TypeId TypeName();
    AnalyzerListRequestData();
    ~AnalyzerListRequestData() override;
    AnalyzerListRequestData(const AnalyzerListRequestData&) = default;
    AnalyzerListRequestData& operator=(const AnalyzerListRequestData&) = default;
    AnalyzerListRequestData(AnalyzerListRequestData&&) noexcept = default;
    AnalyzerListRequestData& operator=(AnalyzerListRequestData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id"
    GraphInterval mInterval;  // "/interval"
    AnalyzerRenderRequestData::DisplayRadix mDisplayRadix = AnalyzerRenderRequestData::DisplayRadix::Binary;  // "/displayRadix"
    std::filesystem::path mDestinationPath;  // "/destinationPath", UTF-8 text
};

// The answer to an AnalyzerListRequestData. Declared only.
class AnalyzerListResultData : public Data {
public:
    static TypeId TypeName();
    AnalyzerListResultData();
    ~AnalyzerListResultData() override;
    AnalyzerListResultData(const AnalyzerListResultData&) = default;
    AnalyzerListResultData& operator=(const AnalyzerListResultData&) = default;
    AnalyzerListResultData(AnalyzerListResultData&&) noexcept = default;
    AnalyzerListResultData& operator=(AnalyzerListResultData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id"
    uint64_t mResultsCount = 0;  // "/resultsCount"
};

// Converters of the render request and result, which the analyzer nodes
// list; the list pair has none.
[[nodiscard]] std::vector<std::unique_ptr<Converter>> GetAnalyzerRenderConverters();

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::AnalyzerRender::FrameIdInterval>(
    Graph::AnalyzerRender::FrameIdInterval& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerRender::FrameReference>(
    Graph::AnalyzerRender::FrameReference& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerRender::SingleBubbleV2>(
    Graph::AnalyzerRender::SingleBubbleV2& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerRender::MultiBubbleV2>(
    Graph::AnalyzerRender::MultiBubbleV2& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerRender::Marker>(Graph::AnalyzerRender::Marker& target,
                                                          SerializeData& data);
template <> void Serialize<Graph::AnalyzerRender::MaximumMarkerResultsExceeded>(
    Graph::AnalyzerRender::MaximumMarkerResultsExceeded& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerRender::Markers>(Graph::AnalyzerRender::Markers& target,
                                                           SerializeData& data);
template <> void Serialize<Graph::AnalyzerRender::Render::SingleBubble>(
    Graph::AnalyzerRender::Render::SingleBubble& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerRender::Render::MultiBubble>(
    Graph::AnalyzerRender::Render::MultiBubble& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerRender::Render>(Graph::AnalyzerRender::Render& target,
                                                          SerializeData& data);
template <> void Serialize<Graph::AnalyzerRenderRequestData>(Graph::AnalyzerRenderRequestData& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerRenderResultData>(Graph::AnalyzerRenderResultData& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerListRequestData>(Graph::AnalyzerListRequestData& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerListResultData>(Graph::AnalyzerListResultData& target, SerializeData& data);

} // namespace Varnel
