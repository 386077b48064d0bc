#include "graph_data/frame_search_messages.h"

#include <string>

namespace Varnel::Graph {

TypeId FrameSearchQueryData::TypeName() {
    static const std::string name = "Varnel::Graph::FrameSearchQueryData";
    return &name;
}

FrameSearchQueryData::FrameSearchQueryData() : Data(TypeName()) {}

FrameSearchQueryData::~FrameSearchQueryData() = default;

uint64_t FrameSearchQueryData::SizeInBytes() const {
    return 200;
}

TypeId FrameSearchDestroyQueryData::TypeName() {
    static const std::string name = "Varnel::Graph::FrameSearchDestroyQueryData";
    return &name;
}

FrameSearchDestroyQueryData::FrameSearchDestroyQueryData() : Data(TypeName()) {}

FrameSearchDestroyQueryData::~FrameSearchDestroyQueryData() = default;

uint64_t FrameSearchDestroyQueryData::SizeInBytes() const {
    return 32;
}

TypeId FrameSearchSeekData::TypeName() {
    static const std::string name = "Varnel::Graph::FrameSearchSeekData";
    return &name;
}

FrameSearchSeekData::FrameSearchSeekData() : Data(TypeName()) {}

FrameSearchSeekData::~FrameSearchSeekData() = default;

uint64_t FrameSearchSeekData::SizeInBytes() const {
    return 128;
}

TypeId FrameSearchRequestFramesData::TypeName() {
    static const std::string name = "Varnel::Graph::FrameSearchRequestFramesData";
    return &name;
}

FrameSearchRequestFramesData::FrameSearchRequestFramesData() : Data(TypeName()) {}

FrameSearchRequestFramesData::~FrameSearchRequestFramesData() = default;

uint64_t FrameSearchRequestFramesData::SizeInBytes() const {
    return 48;
}

TypeId FrameSearchRequestLengthData::TypeName() {
    static const std::string name = "Varnel::Graph::FrameSearchRequestLengthData";
    return &name;
}

FrameSearchRequestLengthData::FrameSearchRequestLengthData() : Data(TypeName()) {}

FrameSearchRequestLengthData::~FrameSearchRequestLengthData() = default;

uint64_t FrameSearchRequestLengthData::SizeInBytes() const {
    return 40;
}

TypeId FrameSearchSingleFrameRequest::TypeName() {
    static const std::string name = "Varnel::Graph::FrameSearchSingleFrameRequest";
    return &name;
}

FrameSearchSingleFrameRequest::FrameSearchSingleFrameRequest() : Data(TypeName()) {}

FrameSearchSingleFrameRequest::~FrameSearchSingleFrameRequest() = default;

uint64_t FrameSearchSingleFrameRequest::SizeInBytes() const {
    return 224;
}

TypeId FrameSearchResultData::TypeName() {
    static const std::string name = "Varnel::Graph::FrameSearchResultData";
    return &name;
}

FrameSearchResultData::FrameSearchResultData() : Data(TypeName()) {}

FrameSearchResultData::~FrameSearchResultData() = default;

uint64_t FrameSearchResultData::SizeInBytes() const {
    return 280;
}

TypeId FrameSearchLengthResultData::TypeName() {
    static const std::string name = "Varnel::Graph::FrameSearchLengthResultData";
    return &name;
}

FrameSearchLengthResultData::FrameSearchLengthResultData() : Data(TypeName()) {}

FrameSearchLengthResultData::~FrameSearchLengthResultData() = default;

uint64_t FrameSearchLengthResultData::SizeInBytes() const {
    return 80;
}

TypeId FrameSearchEndReachedData::TypeName() {
    static const std::string name = "Varnel::Graph::FrameSearchEndReachedData";
    return &name;
}

FrameSearchEndReachedData::FrameSearchEndReachedData() : Data(TypeName()) {}

FrameSearchEndReachedData::~FrameSearchEndReachedData() = default;

uint64_t FrameSearchEndReachedData::SizeInBytes() const {
    return 40;
}

TypeId FrameSearchSingleFrameResponse::TypeName() {
    static const std::string name = "Varnel::Graph::FrameSearchSingleFrameResponse";
    return &name;
}

FrameSearchSingleFrameResponse::FrameSearchSingleFrameResponse() : Data(TypeName()) {}

FrameSearchSingleFrameResponse::~FrameSearchSingleFrameResponse() = default;

uint64_t FrameSearchSingleFrameResponse::SizeInBytes() const {
    return 40;
}

std::vector<std::unique_ptr<Converter>> GetFrameSearchConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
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

template <>
void Serialize<Graph::FrameSearchPrimaryKey>(Graph::FrameSearchPrimaryKey& target,
                                             SerializeData& data) {
    SerializeField(target.mStartTime, "/startTime", data);
    SerializeField(target.mIndex, "/index", data);
}

template <>
void Serialize<Graph::FrameSearchQueryData>(Graph::FrameSearchQueryData& target, SerializeData& data) {
    SerializeField(target.mSlot, "/slot", data);
    SerializeField(target.mQuery, "/query", data);
}

template <>
void Serialize<Graph::FrameSearchDestroyQueryData>(Graph::FrameSearchDestroyQueryData& target, SerializeData& data) {
    SerializeField(target.mSlot, "/slot", data);
}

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
    SerializeField(target.mRequestId, "/requestId", data);
    SerializeField(target.mRequestedFrameCount, "/requestedFrameCount", data);
}

template <>
void Serialize<Graph::FrameSearchRequestLengthData>(Graph::FrameSearchRequestLengthData& target, SerializeData& data) {
    SerializeField(target.mSlot, "/slot", data);
    SerializeField(target.mRequestId, "/requestId", data);
}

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

template <>
void Serialize<Graph::FrameSearchSingleFrameResponse>(Graph::FrameSearchSingleFrameResponse& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mIndexed, "/indexed", data);
    SerializeField(target.mMatchesQuery, "/matchesQuery", data);
}

} // namespace Varnel
