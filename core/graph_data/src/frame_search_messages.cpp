/*
 * Gives ten message types their type names and size figures, and maps their fields to JSON paths.
 * A constructor passes its type name to the Data base, and GetFrameSearchConverters supplies one
 * converter per message type. The Serialize functions in the second half tie members to paths, and
 * the same function serves reading and writing. Eight messages carry a slot; the single-frame
 * request and response have none and share only an id. A new message needs a name, a size, a
 * converter entry and a Serialize function.
 */
#include "graph_data/frame_search_messages.h"

#include "varnel_base/type_name.h"

#include <string>

namespace Varnel::Graph {

// The constructor below calls TypeName() while the Data base is still being set up, so the name
// must not depend on the object's own state. Each message type needs its own string, or two types
// could not be told apart by name.
VARNEL_DEFINE_TYPE_NAME(FrameSearchQueryData, "Varnel::Graph::FrameSearchQueryData")

FrameSearchQueryData::FrameSearchQueryData() : Data(TypeName()) {}

// Defaulted here rather than in the class, so the code that destroys the members is generated in
// this file alone.
FrameSearchQueryData::~FrameSearchQueryData() = default;

// Returns a constant, so the figure is the same for a short and a long query. A change to the
// members does not alter it by itself.
uint64_t FrameSearchQueryData::SizeInBytes() const {
    return 200;
}

VARNEL_DEFINE_TYPE_NAME(FrameSearchDestroyQueryData, "Varnel::Graph::FrameSearchDestroyQueryData")

FrameSearchDestroyQueryData::FrameSearchDestroyQueryData() : Data(TypeName()) {}

FrameSearchDestroyQueryData::~FrameSearchDestroyQueryData() = default;

uint64_t FrameSearchDestroyQueryData::SizeInBytes() const {
    return 32;
}

VARNEL_DEFINE_TYPE_NAME(FrameSearchSeekData, "Varnel::Graph::FrameSearchSeekData")

FrameSearchSeekData::FrameSearchSeekData() : Data(TypeName()) {}

FrameSearchSeekData::~FrameSearchSeekData() = default;

uint64_t FrameSearchSeekData::SizeInBytes() const {
    return 128;
}

VARNEL_DEFINE_TYPE_NAME(FrameSearchRequestFramesData, "Varnel::Graph::FrameSearchRequestFramesData")

FrameSearchRequestFramesData::FrameSearchRequestFramesData() : Data(TypeName()) {}

FrameSearchRequestFramesData::~FrameSearchRequestFramesData() = default;

uint64_t FrameSearchRequestFramesData::SizeInBytes() const {
    return 48;
}

VARNEL_DEFINE_TYPE_NAME(FrameSearchRequestLengthData, "Varnel::Graph::FrameSearchRequestLengthData")

FrameSearchRequestLengthData::FrameSearchRequestLengthData() : Data(TypeName()) {}

FrameSearchRequestLengthData::~FrameSearchRequestLengthData() = default;

uint64_t FrameSearchRequestLengthData::SizeInBytes() const {
    return 40;
}

VARNEL_DEFINE_TYPE_NAME(FrameSearchSingleFrameRequest,
                        "Varnel::Graph::FrameSearchSingleFrameRequest")

FrameSearchSingleFrameRequest::FrameSearchSingleFrameRequest() : Data(TypeName()) {}

FrameSearchSingleFrameRequest::~FrameSearchSingleFrameRequest() = default;

// Also fixed: the query sent along with the frame key does not influence the result.
uint64_t FrameSearchSingleFrameRequest::SizeInBytes() const {
    return 224;
}

VARNEL_DEFINE_TYPE_NAME(FrameSearchResultData, "Varnel::Graph::FrameSearchResultData")

FrameSearchResultData::FrameSearchResultData() : Data(TypeName()) {}

FrameSearchResultData::~FrameSearchResultData() = default;

// The largest constant in this file; it stays 280 whatever the frame in the message holds.
uint64_t FrameSearchResultData::SizeInBytes() const {
    return 280;
}

VARNEL_DEFINE_TYPE_NAME(FrameSearchLengthResultData, "Varnel::Graph::FrameSearchLengthResultData")

FrameSearchLengthResultData::FrameSearchLengthResultData() : Data(TypeName()) {}

FrameSearchLengthResultData::~FrameSearchLengthResultData() = default;

uint64_t FrameSearchLengthResultData::SizeInBytes() const {
    return 80;
}

VARNEL_DEFINE_TYPE_NAME(FrameSearchEndReachedData, "Varnel::Graph::FrameSearchEndReachedData")

FrameSearchEndReachedData::FrameSearchEndReachedData() : Data(TypeName()) {}

FrameSearchEndReachedData::~FrameSearchEndReachedData() = default;

uint64_t FrameSearchEndReachedData::SizeInBytes() const {
    return 40;
}

VARNEL_DEFINE_TYPE_NAME(FrameSearchSingleFrameResponse,
                        "Varnel::Graph::FrameSearchSingleFrameResponse")

FrameSearchSingleFrameResponse::FrameSearchSingleFrameResponse() : Data(TypeName()) {}

FrameSearchSingleFrameResponse::~FrameSearchSingleFrameResponse() = default;

uint64_t FrameSearchSingleFrameResponse::SizeInBytes() const {
    return 40;
}

// Builds a new set on every call and hands ownership to the caller, so two callers do not share
// converters.
std::vector<std::unique_ptr<Converter>> GetFrameSearchConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    // The elements are move-only unique_ptr objects, which rules out filling the vector from an
    // initializer list; each temporary is moved in instead. A type left out here gets no converter
    // from this function, even if its Serialize function exists.
    converters.push_back(std::make_unique<SerializeConverter<FrameSearchQueryData>>());
    converters.push_back(std::make_unique<SerializeConverter<FrameSearchDestroyQueryData>>());
    converters.push_back(std::make_unique<SerializeConverter<FrameSearchSeekData>>());
    converters.push_back(std::make_unique<SerializeConverter<FrameSearchRequestFramesData>>());
    converters.push_back(std::make_unique<SerializeConverter<FrameSearchRequestLengthData>>());
    converters.push_back(std::make_unique<SerializeConverter<FrameSearchSingleFrameRequest>>());
    converters.push_back(std::make_unique<SerializeConverter<FrameSearchResultData>>());
    converters.push_back(std::make_unique<SerializeConverter<FrameSearchLengthResultData>>());
    converters.push_back(std::make_unique<SerializeConverter<FrameSearchEndReachedData>>());
    converters.push_back(std::make_unique<SerializeConverter<FrameSearchSingleFrameResponse>>());
    return converters;
}

} // namespace Varnel::Graph

namespace Varnel {

// These specializations sit in Varnel because the primary template belongs to that namespace, not
// to Varnel::Graph. A key is an object with two members, and both must travel for it to be
// rebuilt.
template <>
void Serialize<Graph::FrameSearchPrimaryKey>(Graph::FrameSearchPrimaryKey& target,
                                             SerializeData& data) {
    SerializeField(target.mStartTime, "/startTime", data);
    SerializeField(target.mIndex, "/index", data);
}

// The slot is the one field this message has in common with the destroy message, so it is what can
// link the two.
template <>
void Serialize<Graph::FrameSearchQueryData>(Graph::FrameSearchQueryData& target, SerializeData& data) {
    SerializeField(target.mSlot, "/slot", data);
    SerializeField(target.mQuery, "/query", data);
}

template <>
void Serialize<Graph::FrameSearchDestroyQueryData>(Graph::FrameSearchDestroyQueryData& target, SerializeData& data) {
    SerializeField(target.mSlot, "/slot", data);
}

// Passes on the time and both key forms of the start without choosing between them or checking
// that they agree. Any rule about which one counts has to be kept by the code that fills or reads
// the message.
template <>
void Serialize<Graph::FrameSearchSeekData>(Graph::FrameSearchSeekData& target, SerializeData& data) {
    SerializeField(target.mSlot, "/slot", data);
    SerializeField(target.mDirection, "/direction", data);
    SerializeField(target.mStartInclusiveTime, "/startInclusiveTime", data);
    SerializeField(target.mStartInclusivePrimaryKey, "/startInclusivePrimaryKey", data);
    SerializeField(target.mStartExclusivePrimaryKey, "/startExclusivePrimaryKey", data);
}

template <>
void Serialize<Graph::FrameSearchRequestFramesData>(Graph::FrameSearchRequestFramesData& target, SerializeData& data) {
    SerializeField(target.mSlot, "/slot", data);
    // The path is /requestId in the two request messages but /id in the result messages. The
    // spellings are part of the JSON form, so changing one side alone makes reader and writer
    // disagree.
    SerializeField(target.mRequestId, "/requestId", data);
    SerializeField(target.mRequestedFrameCount, "/requestedFrameCount", data);
}

template <>
void Serialize<Graph::FrameSearchRequestLengthData>(Graph::FrameSearchRequestLengthData& target, SerializeData& data) {
    SerializeField(target.mSlot, "/slot", data);
    SerializeField(target.mRequestId, "/requestId", data);
}

// Repeats the query in full, because this message has no slot through which an earlier one could
// be found.
template <>
void Serialize<Graph::FrameSearchSingleFrameRequest>(Graph::FrameSearchSingleFrameRequest& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mFramePk, "/framePk", data);
    SerializeField(target.mQuery, "/query", data);
}

template <>
void Serialize<Graph::FrameSearchResultData>(Graph::FrameSearchResultData& target, SerializeData& data) {
    SerializeField(target.mSlot, "/slot", data);
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mFrameIndex, "/frameIndex", data);
    SerializeField(target.mFrame, "/frame", data);
}

// Carries a count and a last key but no frame, unlike FrameSearchResultData.
template <>
void Serialize<Graph::FrameSearchLengthResultData>(Graph::FrameSearchLengthResultData& target, SerializeData& data) {
    SerializeField(target.mSlot, "/slot", data);
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mUpdatedResultCount, "/updatedResultCount", data);
    SerializeField(target.mLastResultPrimaryKey, "/lastResultPrimaryKey", data);
}

template <>
void Serialize<Graph::FrameSearchEndReachedData>(Graph::FrameSearchEndReachedData& target, SerializeData& data) {
    SerializeField(target.mSlot, "/slot", data);
    SerializeField(target.mId, "/id", data);
}

// The two result fields are sent separately, so a receiver can tell a frame that is not indexed
// from one that does not match. The id is the only link back to the request.
template <>
void Serialize<Graph::FrameSearchSingleFrameResponse>(Graph::FrameSearchSingleFrameResponse& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mIndexed, "/indexed", data);
    SerializeField(target.mMatchesQuery, "/matchesQuery", data);
}

} // namespace Varnel
