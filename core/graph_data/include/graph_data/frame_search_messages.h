#pragma once

// The frame search protocol between a client and the frame query node: six
// requests (open, close, seek, request frames, request length, single frame)
// and four answers (result, length result, end reached, single-frame
// response). Every answer to a slot request carries the request's id in
// "/id", so a client recognises late answers to a replaced request. JSON
// forms: the members in declared order under the pointers noted; the
// converter puts "/type" with the type name first. Optional members are
// written only when set; a missing member or null reads as empty. Every
// other member is required.

#include "graph_data/data.h"
#include "graph_data/frame_query_records.h"
#include "graph_data/frame_v2_data.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace Varnel::Graph {

// JSON "Forward" or "Backward"; other names fail with "No such value".
VARNEL_REFLECTED_ENUM(FrameSearchDirection, int32_t, Forward = 0, Backward = 1);

// The key under which the frame database orders frames: start time, then index.
struct FrameSearchPrimaryKey {
    GraphTime mStartTime;  // "/startTime"
    uint64_t mIndex = 0;   // "/index"

    [[nodiscard]] bool operator==(const FrameSearchPrimaryKey& other) const = default;
};

// The refusals of the frame query node for a seek on an open slot.
inline constexpr std::string_view kSeekStartMessage =
    "precisely one of startInclusiveTime, startInclusivePrimaryKey, or startExclusivePrimaryKey "
    "may be specified";
inline constexpr std::string_view kSeekOutOfRangeMessage = "out of range seek";
// The refusal of a request of a type the node does not take.
inline constexpr std::string_view kInvalidSearchMessage = "invalid message";

// Opens query slot mSlot with mQuery; ignored when the slot is open.
class FrameSearchQueryData : public Data {
public:
    static TypeId TypeName();
    FrameSearchQueryData();
    ~FrameSearchQueryData() override;
    FrameSearchQueryData(const FrameSearchQueryData&) = default;
    FrameSearchQueryData& operator=(const FrameSearchQueryData&) = default;
    FrameSearchQueryData(FrameSearchQueryData&&) noexcept = default;
    FrameSearchQueryData& operator=(FrameSearchQueryData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mSlot = 0;  // "/slot"
    FrameSearchQueryNode mQuery;  // "/query"
};

// Closes a slot and drops its pending request.
class FrameSearchDestroyQueryData : public Data {
public:
    static TypeId TypeName();
    FrameSearchDestroyQueryData();
    ~FrameSearchDestroyQueryData() override;
    FrameSearchDestroyQueryData(const FrameSearchDestroyQueryData&) = default;
    FrameSearchDestroyQueryData& operator=(const FrameSearchDestroyQueryData&) = default;
    FrameSearchDestroyQueryData(FrameSearchDestroyQueryData&&) noexcept = default;
    FrameSearchDestroyQueryData& operator=(FrameSearchDestroyQueryData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mSlot = 0;  // "/slot"
};

// Positions a slot and sets its direction. Exactly one start member must be
// set; the node refuses others with kSeekStartMessage.
class FrameSearchSeekData : public Data {
public:
    static TypeId TypeName();
    FrameSearchSeekData();
    ~FrameSearchSeekData() override;
    FrameSearchSeekData(const FrameSearchSeekData&) = default;
    FrameSearchSeekData& operator=(const FrameSearchSeekData&) = default;
    FrameSearchSeekData(FrameSearchSeekData&&) noexcept = default;
    FrameSearchSeekData& operator=(FrameSearchSeekData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mSlot = 0;  // "/slot"
    FrameSearchDirection mDirection = FrameSearchDirection::Forward;  // "/direction"
    std::optional<GraphTime> mStartInclusiveTime;  // "/startInclusiveTime"
    std::optional<FrameSearchPrimaryKey> mStartInclusivePrimaryKey;  // "/startInclusivePrimaryKey"
    std::optional<FrameSearchPrimaryKey> mStartExclusivePrimaryKey;  // "/startExclusivePrimaryKey"
};

// Asks for up to mRequestedFrameCount further matches of a slot.
class FrameSearchRequestFramesData : public Data {
public:
    static TypeId TypeName();
    FrameSearchRequestFramesData();
    ~FrameSearchRequestFramesData() override;
    FrameSearchRequestFramesData(const FrameSearchRequestFramesData&) = default;
    FrameSearchRequestFramesData& operator=(const FrameSearchRequestFramesData&) = default;
    FrameSearchRequestFramesData(FrameSearchRequestFramesData&&) noexcept = default;
    FrameSearchRequestFramesData& operator=(FrameSearchRequestFramesData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mSlot = 0;  // "/slot"
    uint64_t mRequestId = 0;  // "/requestId"; echoed as "/id"
    uint64_t mRequestedFrameCount = 0;  // "/requestedFrameCount"
};

// Asks for the number of matches of a slot.
class FrameSearchRequestLengthData : public Data {
public:
    static TypeId TypeName();
    FrameSearchRequestLengthData();
    ~FrameSearchRequestLengthData() override;
    FrameSearchRequestLengthData(const FrameSearchRequestLengthData&) = default;
    FrameSearchRequestLengthData& operator=(const FrameSearchRequestLengthData&) = default;
    FrameSearchRequestLengthData(FrameSearchRequestLengthData&&) noexcept = default;
    FrameSearchRequestLengthData& operator=(FrameSearchRequestLengthData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mSlot = 0;  // "/slot"
    uint64_t mRequestId = 0;  // "/requestId"; echoed as "/id"
};

// Tests the frame with key mFramePk against mQuery; needs no slot.
class FrameSearchSingleFrameRequest : public Data {
public:
    static TypeId TypeName();
    FrameSearchSingleFrameRequest();
    ~FrameSearchSingleFrameRequest() override;
    FrameSearchSingleFrameRequest(const FrameSearchSingleFrameRequest&) = default;
    FrameSearchSingleFrameRequest& operator=(const FrameSearchSingleFrameRequest&) = default;
    FrameSearchSingleFrameRequest(FrameSearchSingleFrameRequest&&) noexcept = default;
    FrameSearchSingleFrameRequest& operator=(FrameSearchSingleFrameRequest&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id"
    FrameSearchPrimaryKey mFramePk;  // "/framePk"
    FrameSearchQueryNode mQuery;  // "/query"
};

// One matching frame; its key is (mFrame's interval begin, mFrameIndex).
class FrameSearchResultData : public Data {
public:
    static TypeId TypeName();
    FrameSearchResultData();
    ~FrameSearchResultData() override;
    FrameSearchResultData(const FrameSearchResultData&) = default;
    FrameSearchResultData& operator=(const FrameSearchResultData&) = default;
    FrameSearchResultData(FrameSearchResultData&&) noexcept = default;
    FrameSearchResultData& operator=(FrameSearchResultData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mSlot = 0;  // "/slot"
    uint64_t mId = 0;  // "/id"
    uint64_t mFrameIndex = 0;  // "/frameIndex"
    FrameV2Data mFrame;  // "/frame"
};

// A running count of matches since the length request was taken up.
class FrameSearchLengthResultData : public Data {
public:
    static TypeId TypeName();
    FrameSearchLengthResultData();
    ~FrameSearchLengthResultData() override;
    FrameSearchLengthResultData(const FrameSearchLengthResultData&) = default;
    FrameSearchLengthResultData& operator=(const FrameSearchLengthResultData&) = default;
    FrameSearchLengthResultData(FrameSearchLengthResultData&&) noexcept = default;
    FrameSearchLengthResultData& operator=(FrameSearchLengthResultData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mSlot = 0;  // "/slot"
    uint64_t mId = 0;  // "/id"
    uint64_t mUpdatedResultCount = 0;  // "/updatedResultCount"
    std::optional<FrameSearchPrimaryKey> mLastResultPrimaryKey;  // "/lastResultPrimaryKey"
};

// No further match will come for request mId of a slot.
class FrameSearchEndReachedData : public Data {
public:
    static TypeId TypeName();
    FrameSearchEndReachedData();
    ~FrameSearchEndReachedData() override;
    FrameSearchEndReachedData(const FrameSearchEndReachedData&) = default;
    FrameSearchEndReachedData& operator=(const FrameSearchEndReachedData&) = default;
    FrameSearchEndReachedData(FrameSearchEndReachedData&&) noexcept = default;
    FrameSearchEndReachedData& operator=(FrameSearchEndReachedData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mSlot = 0;  // "/slot"
    uint64_t mId = 0;  // "/id"
};

// Answer to a single-frame request.
class FrameSearchSingleFrameResponse : public Data {
public:
    static TypeId TypeName();
    FrameSearchSingleFrameResponse();
    ~FrameSearchSingleFrameResponse() override;
    FrameSearchSingleFrameResponse(const FrameSearchSingleFrameResponse&) = default;
    FrameSearchSingleFrameResponse& operator=(const FrameSearchSingleFrameResponse&) = default;
    FrameSearchSingleFrameResponse(FrameSearchSingleFrameResponse&&) noexcept = default;
    FrameSearchSingleFrameResponse& operator=(FrameSearchSingleFrameResponse&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id"
    bool mIndexed = false;  // "/indexed": a frame with exactly that key exists
    bool mMatchesQuery = false;  // "/matchesQuery": it exists and matches the query
};

// Converters of all ten messages, requests first; a fresh list per call.
[[nodiscard]] std::vector<std::unique_ptr<Converter>> GetFrameSearchConverters();

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::FrameSearchPrimaryKey>(Graph::FrameSearchPrimaryKey& target,
                                                         SerializeData& data);
template <> void Serialize<Graph::FrameSearchQueryData>(Graph::FrameSearchQueryData& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchDestroyQueryData>(Graph::FrameSearchDestroyQueryData& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchSeekData>(Graph::FrameSearchSeekData& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchRequestFramesData>(Graph::FrameSearchRequestFramesData& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchRequestLengthData>(Graph::FrameSearchRequestLengthData& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchSingleFrameRequest>(Graph::FrameSearchSingleFrameRequest& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchResultData>(Graph::FrameSearchResultData& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchLengthResultData>(Graph::FrameSearchLengthResultData& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchEndReachedData>(Graph::FrameSearchEndReachedData& target, SerializeData& data);
template <> void Serialize<Graph::FrameSearchSingleFrameResponse>(Graph::FrameSearchSingleFrameResponse& target, SerializeData& data);

} // namespace Varnel
