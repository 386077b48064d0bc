/*
 * Defines equality, size figures and JSON layout for the messages that ask for a drawn view or a
 * list of analyzer results and that carry the answers. A render result nests deeply: the message
 * holds a Render, which holds maps from channel numbers to bubbles and markers, and these end in
 * small records of ids and intervals. Comparison and serialization both follow that nesting, each
 * level relying on the operator or Serialize specialization of the level below. A member added to
 * one of the bubble types therefore has to be added to its operator== and its Serialize alike, or
 * differences in it go unnoticed or get lost in transfer.
 */
#include "graph_data/analyzer_render_messages.h"

#include "varnel_base/type_name.h"

#include "graph_data/unsigned_key_map.h"

#include <string>

namespace Varnel::Graph {

namespace AnalyzerRender {

namespace {

// Both ends must match exactly, with no tolerance, so a shift of a bubble by the smallest amount
// makes it unequal.
bool SameInterval(const PixelInterval& a, const PixelInterval& b) {
    return a.mBegin == b.mBegin && a.mEnd == b.mEnd;
}

} // namespace

// The && chain stops at the first difference, so the frame itself is compared only when id and
// both intervals already agree.
bool SingleBubbleV2::operator==(const SingleBubbleV2& other) const {
    return mFrameId == other.mFrameId && SameInterval(mPixelInterval, other.mPixelInterval) &&
           mGraphInterval == other.mGraphInterval && mFrame == other.mFrame;
}

// Equal intervals of frame ids are not enough: the frames held in the bubble must match too.
bool MultiBubbleV2::operator==(const MultiBubbleV2& other) const {
    return mFrameIdInterval == other.mFrameIdInterval &&
           SameInterval(mPixelInterval, other.mPixelInterval) &&
           mGraphInterval == other.mGraphInterval && mFrames == other.mFrames;
}

// Here the finished display texts take the place of the frame, so the same frame shown with other
// texts counts as a different bubble.
bool Render::SingleBubble::operator==(const SingleBubble& other) const {
    return mFrameId == other.mFrameId && SameInterval(mPixelInterval, other.mPixelInterval) &&
           mGraphInterval == other.mGraphInterval && mDisplayText == other.mDisplayText;
}

bool Render::MultiBubble::operator==(const MultiBubble& other) const {
    return mFrameIdInterval == other.mFrameIdInterval &&
           SameInterval(mPixelInterval, other.mPixelInterval) &&
           mGraphInterval == other.mGraphInterval && mDisplayText == other.mDisplayText;
}

// The map comparisons need the same channel keys on both sides and then descend into the bubbles
// through the operators above. A channel with an empty entry therefore differs from a channel
// without one.
bool Render::operator==(const Render& other) const {
    return mProtocolBubbles == other.mProtocolBubbles &&
           mProtocolBubblesV2 == other.mProtocolBubblesV2 && mPreviousFrame == other.mPreviousFrame &&
           mNextFrame == other.mNextFrame && mMarkers == other.mMarkers;
}

} // namespace AnalyzerRender

VARNEL_DEFINE_TYPE_NAME(AnalyzerRenderRequestData, "Varnel::Graph::AnalyzerRenderRequestData")

AnalyzerRenderRequestData::AnalyzerRenderRequestData() : Data(TypeName()) {}

AnalyzerRenderRequestData::~AnalyzerRenderRequestData() = default;

// Constant, so the number of requested channels does not show in it.
uint64_t AnalyzerRenderRequestData::SizeInBytes() const {
    return 112;
}

VARNEL_DEFINE_TYPE_NAME(AnalyzerRenderResultData, "Varnel::Graph::AnalyzerRenderResultData")

AnalyzerRenderResultData::AnalyzerRenderResultData() : Data(TypeName()) {}

AnalyzerRenderResultData::~AnalyzerRenderResultData() = default;

// Adds up a base of 176, 32 per entry of the marker map, 32 per channel entry of mProtocolBubbles,
// and for each text of a single bubble its length plus 33. One channel with one single bubble
// showing "0x41", and no markers, gives 176 + 32 + 4 + 33 = 245.
uint64_t AnalyzerRenderResultData::SizeInBytes() const {
    uint64_t size = 176 + 32 * static_cast<uint64_t>(mResult.mMarkers.size());
    for (const auto& [channel, bubbles] : mResult.mProtocolBubbles) {
        // Charged per channel entry, even when the channel has no bubbles.
        size += 32;
        for (const auto& bubble : bubbles) {
            // get_if returns null when the variant holds another alternative, so such a bubble
            // adds nothing to the sum.
            if (const auto* single = std::get_if<Render::SingleBubble>(&bubble)) {
                for (const std::string& text : single->mDisplayText) {
                    size += text.size() + 33;
                }
            }
        }
    }
    return size;
}

VARNEL_DEFINE_TYPE_NAME(AnalyzerListRequestData, "Varnel::Graph::AnalyzerListRequestData")

AnalyzerListRequestData::AnalyzerListRequestData() : Data(TypeName()) {}

AnalyzerListRequestData::~AnalyzerListRequestData() = default;

// The path counts in UTF-16 code units, not bytes: a path of 12 ASCII characters gives 104 + 12 =
// 116. The conversion builds a temporary string on each call.
uint64_t AnalyzerListRequestData::SizeInBytes() const {
    return 104 + static_cast<uint64_t>(mDestinationPath.u16string().size());
}

VARNEL_DEFINE_TYPE_NAME(AnalyzerListResultData, "Varnel::Graph::AnalyzerListResultData")

AnalyzerListResultData::AnalyzerListResultData() : Data(TypeName()) {}

AnalyzerListResultData::~AnalyzerListResultData() = default;

uint64_t AnalyzerListResultData::SizeInBytes() const {
    return 40;
}

// The caller owns the returned converters, and each call makes a new set.
std::vector<std::unique_ptr<Converter>> GetAnalyzerRenderConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerRenderRequestData>>());
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerRenderResultData>>());
    return converters;
}

} // namespace Varnel::Graph

namespace Varnel {

namespace Render = Graph::AnalyzerRender;
using Graph::Detail::SerializeUnsignedKeyMapField;

// The two ends are stored as they are; their order is not checked here.
template <>
void Serialize<Render::FrameIdInterval>(Render::FrameIdInterval& target, SerializeData& data) {
    SerializeField(target.mBegin, "/begin", data);
    SerializeField(target.mEnd, "/end", data);
}

template <>
void Serialize<Render::FrameReference>(Render::FrameReference& target, SerializeData& data) {
    SerializeField(target.mFrameId, "/frameId", data);
    SerializeField(target.mGraphInterval, "/graphInterval", data);
}

// The id comes ahead of the members because a bubble is one alternative of a variant and a reader
// has to tell it from a multi bubble.
template <>
void Serialize<Render::SingleBubbleV2>(Render::SingleBubbleV2& target, SerializeData& data) {
    SerializeVariantId(Render::SingleBubbleV2::kVariantId, data);
    SerializeField(target.mFrameId, "/frameId", data);
    SerializeField(target.mPixelInterval, "/pixelInterval", data);
    SerializeField(target.mGraphInterval, "/graphInterval", data);
    SerializeField(target.mFrame, "/frame", data);
}

// Differs from the single bubble in "/frameIdInterval" and "/frames", which replace "/frameId" and
// "/frame".
template <>
void Serialize<Render::MultiBubbleV2>(Render::MultiBubbleV2& target, SerializeData& data) {
    SerializeVariantId(Render::MultiBubbleV2::kVariantId, data);
    SerializeField(target.mFrameIdInterval, "/frameIdInterval", data);
    SerializeField(target.mPixelInterval, "/pixelInterval", data);
    SerializeField(target.mGraphInterval, "/graphInterval", data);
    SerializeField(target.mFrames, "/frames", data);
}

template <>
void Serialize<Render::Marker>(Render::Marker& target, SerializeData& data) {
    SerializeField(target.mIndex, "/index", data);
    SerializeField(target.mX, "/x", data);
    SerializeField(target.mMarkerType, "/markerType", data);
}

// The id alone carries the message that there were too many markers, so there is nothing to read
// into the target.
template <>
void Serialize<Render::MaximumMarkerResultsExceeded>(
    Render::MaximumMarkerResultsExceeded& /*target*/, SerializeData& data) {
    SerializeVariantId(Render::MaximumMarkerResultsExceeded::kVariantId, data);
}

// This "/markers" lies inside one alternative, a level below the "/markers" map of Render that is
// keyed by number. The two keys look alike but belong to different objects.
template <>
void Serialize<Render::Markers>(Render::Markers& target, SerializeData& data) {
    SerializeVariantId(Render::Markers::kVariantId, data);
    SerializeField(target.mMarkers, "/markers", data);
}

// The first Render is the namespace alias declared above, the second the struct inside it, which
// is where this bubble type is nested.
template <>
void Serialize<Render::Render::SingleBubble>(Render::Render::SingleBubble& target,
                                             SerializeData& data) {
    SerializeVariantId(Render::Render::SingleBubble::kVariantId, data);
    SerializeField(target.mFrameId, "/frameId", data);
    SerializeField(target.mPixelInterval, "/pixelInterval", data);
    SerializeField(target.mGraphInterval, "/graphInterval", data);
    SerializeField(target.mDisplayText, "/displayText", data);
}

template <>
void Serialize<Render::Render::MultiBubble>(Render::Render::MultiBubble& target,
                                            SerializeData& data) {
    SerializeVariantId(Render::Render::MultiBubble::kVariantId, data);
    SerializeField(target.mFrameIdInterval, "/frameIdInterval", data);
    SerializeField(target.mPixelInterval, "/pixelInterval", data);
    SerializeField(target.mGraphInterval, "/graphInterval", data);
    SerializeField(target.mDisplayText, "/displayText", data);
}

// Both bubble maps are handled each time, under keys of their own, so a reader need not know
// beforehand which of them was filled. Reading replaces the three maps as a whole.
template <>
void Serialize<Render::Render>(Render::Render& target, SerializeData& data) {
    SerializeUnsignedKeyMapField(target.mProtocolBubbles, "/protocolBubbles", data);
    SerializeUnsignedKeyMapField(target.mProtocolBubblesV2, "/protocolBubblesV2", data);
    SerializeField(target.mPreviousFrame, "/previousFrame", data);
    SerializeField(target.mNextFrame, "/nextFrame", data);
    SerializeUnsignedKeyMapField(target.mMarkers, "/markers", data);
}

// The numbers pass through as stored, with no range check at this level.
template <>
void Serialize<Graph::AnalyzerRenderRequestData>(Graph::AnalyzerRenderRequestData& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mWidthPx, "/widthPx", data);
    SerializeField(target.mLeftEdgeTime, "/leftEdgeTime", data);
    SerializeField(target.mSecondsPerPx, "/secondsPerPx", data);
    SerializeField(target.mMaximumMarkerResults, "/maximumMarkerResults", data);
    SerializeField(target.mMinimumMarkerGap, "/minimumMarkerGap", data);
    SerializeField(target.mMaxMultiBubbleStrings, "/maxMultiBubbleStrings", data);
    SerializeField(target.mMaxPixelsBetweenMergeableFrames, "/maxPixelsBetweenMergeableFrames", data);
    SerializeField(target.mMaxPixelWidthForMergeableFrames, "/maxPixelWidthForMergeableFrames", data);
    SerializeField(target.mDisplayRadix, "/displayRadix", data);
    SerializeField(target.mChannels, "/channels", data);
}

// The Render becomes a nested object, so its bubbles end up at "/result/protocolBubbles" and not
// beside "/id".
template <>
void Serialize<Graph::AnalyzerRenderResultData>(Graph::AnalyzerRenderResultData& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mResult, "/result", data);
}

template <>
void Serialize<Graph::AnalyzerListRequestData>(Graph::AnalyzerListRequestData& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mInterval, "/interval", data);
    SerializeField(target.mDisplayRadix, "/displayRadix", data);
    SerializeField(target.mDestinationPath, "/destinationPath", data);
}

// Only the count comes back next to the id; the listed rows are not part of this message.
template <>
void Serialize<Graph::AnalyzerListResultData>(Graph::AnalyzerListResultData& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mResultsCount, "/resultsCount", data);
}

} // namespace Varnel
