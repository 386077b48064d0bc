#pragma once

// The job protocol of the analyzer export node: create-job and cancel-job
// records arrive on "requests", progress and error records leave on
// "responses". JSON forms: the converter writes "/type" with the type name,
// then the members in declared order; every member is required when reading.
// Maps keyed by analyzer id are objects with decimal member names, written in
// ascending numeric order; a later member with the same number wins.

#include "graph_data/data.h"
#include "graph_data/frame_query_records.h"
#include "graph_data/frame_search_messages.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Varnel::Graph {

// The radix of an analyzer's data cells; JSON its name.
VARNEL_REFLECTED_ENUM(AnalyzerExportRadix, int32_t, Hexadecimal = 0, Binary = 1, Decimal = 2,
                      Ascii = 3);

// One frame of one analyzer.
struct AnalyzerExportRangeBound {
    uint64_t mAnalyzerId = 0;   // "/analyzerId"
    FrameSearchPrimaryKey mPk;  // "/pk"
    [[nodiscard]] bool operator==(const AnalyzerExportRangeBound& other) const = default;
};

// The frames from mFirst through mLast, both included, in the merged order of
// start time, analyzer id, frame index.
struct AnalyzerExportRange {
    AnalyzerExportRangeBound mFirst;  // "/first"
    AnalyzerExportRangeBound mLast;   // "/last"
    [[nodiscard]] bool operator==(const AnalyzerExportRange& other) const = default;
};

// Columns of the exported file.
struct AnalyzerExportFieldData {
    static constexpr std::string_view kVariantId = "AnalyzerExportFieldData";
    std::string mName;  // "/name": the frame data field written in the column
    [[nodiscard]] bool operator==(const AnalyzerExportFieldData& other) const = default;
};

struct AnalyzerExportFieldType {
    static constexpr std::string_view kVariantId = "AnalyzerExportFieldType";
    [[nodiscard]] bool operator==(const AnalyzerExportFieldType& other) const = default;
};

struct AnalyzerExportFieldName {
    static constexpr std::string_view kVariantId = "AnalyzerExportFieldName";
    std::map<uint64_t, std::string> mAnalyzerNames;  // "/analyzerNames"
    [[nodiscard]] bool operator==(const AnalyzerExportFieldName& other) const = default;
};

struct AnalyzerExportFieldStartTime {
    static constexpr std::string_view kVariantId = "AnalyzerExportFieldStartTime";
    GraphTime mZeroTime;  // "/zeroTime"
    [[nodiscard]] bool operator==(const AnalyzerExportFieldStartTime& other) const = default;
};

struct AnalyzerExportFieldEndTime {
    static constexpr std::string_view kVariantId = "AnalyzerExportFieldEndTime";
    GraphTime mZeroTime;  // "/zeroTime"
    [[nodiscard]] bool operator==(const AnalyzerExportFieldEndTime& other) const = default;
};

struct AnalyzerExportFieldDuration {
    static constexpr std::string_view kVariantId = "AnalyzerExportFieldDuration";
    [[nodiscard]] bool operator==(const AnalyzerExportFieldDuration& other) const = default;
};

using AnalyzerExportField =
    std::variant<AnalyzerExportFieldData, AnalyzerExportFieldType, AnalyzerExportFieldName,
                 AnalyzerExportFieldStartTime, AnalyzerExportFieldEndTime,
                 AnalyzerExportFieldDuration>;

// The export node's refusals of out-of-protocol requests.
inline constexpr std::string_view kExportJobRunningMessage =
    "while a job is running, only cancel messages are expected";
inline constexpr std::string_view kExportExpectedCreateMessage =
    "expected to start with create job message";

// Starts an export job writing the frames of the analyzers in
// mAnalyzerQueries (selected by each query) into the CSV file mOutputPath.
class AnalyzerExportCreateJobData : public Data {
public:
    static TypeId TypeName();
    AnalyzerExportCreateJobData();
    ~AnalyzerExportCreateJobData() override;
    AnalyzerExportCreateJobData(const AnalyzerExportCreateJobData&) = default;
    AnalyzerExportCreateJobData& operator=(const AnalyzerExportCreateJobData&) = default;
    AnalyzerExportCreateJobData(AnalyzerExportCreateJobData&&) noexcept = default;
    AnalyzerExportCreateJobData& operator=(AnalyzerExportCreateJobData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id": chosen by the sender, carried by every answer
    std::filesystem::path mOutputPath;  // "/outputPath", UTF-8 text
    std::map<uint64_t, FrameSearchQueryNode> mAnalyzerQueries;  // "/analyzerQueries"
    std::map<uint64_t, AnalyzerExportRadix> mAnalyzerRadixes;  // "/analyzerRadixes"
    std::vector<AnalyzerExportRange> mRanges;  // "/ranges": exported in this order
    std::vector<AnalyzerExportField> mColumns;  // "/columns": left to right
    bool mUseWallClockTime = false;  // "/useWallClockTime"
};

// Stops the running job, if any. No members.
class AnalyzerExportCancelJobData : public Data {
public:
    static TypeId TypeName();
    AnalyzerExportCancelJobData();
    ~AnalyzerExportCancelJobData() override;
    AnalyzerExportCancelJobData(const AnalyzerExportCancelJobData&) = default;
    AnalyzerExportCancelJobData& operator=(const AnalyzerExportCancelJobData&) = default;
    AnalyzerExportCancelJobData(AnalyzerExportCancelJobData&&) noexcept = default;
    AnalyzerExportCancelJobData& operator=(AnalyzerExportCancelJobData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;
};

// Rows written so far; mDone only in the last record of a completed job.
class AnalyzerExportProgressData : public Data {
public:
    static TypeId TypeName();
    AnalyzerExportProgressData();
    ~AnalyzerExportProgressData() override;
    AnalyzerExportProgressData(const AnalyzerExportProgressData&) = default;
    AnalyzerExportProgressData& operator=(const AnalyzerExportProgressData&) = default;
    AnalyzerExportProgressData(AnalyzerExportProgressData&&) noexcept = default;
    AnalyzerExportProgressData& operator=(AnalyzerExportProgressData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id"
    uint64_t mFramesWritten = 0;  // "/framesWritten"
    bool mDone = false;  // "/done"
};

// The job failed on its output file.
class AnalyzerExportErrorData : public Data {
public:
    static TypeId TypeName();
    AnalyzerExportErrorData();
    ~AnalyzerExportErrorData() override;
    AnalyzerExportErrorData(const AnalyzerExportErrorData&) = default;
    AnalyzerExportErrorData& operator=(const AnalyzerExportErrorData&) = default;
    AnalyzerExportErrorData(AnalyzerExportErrorData&&) noexcept = default;
    AnalyzerExportErrorData& operator=(AnalyzerExportErrorData&&) noexcept = default;

    [[nodiscard]] uint64_t SizeInBytes() const override;

    uint64_t mId = 0;  // "/id"
    std::string mMessage;  // "/message"
};

// Converters of the four records: create job, cancel job, progress, error.
[[nodiscard]] std::vector<std::unique_ptr<Converter>> GetAnalyzerExportConverters();

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::AnalyzerExportRangeBound>(Graph::AnalyzerExportRangeBound& target,
                                                            SerializeData& data);
template <> void Serialize<Graph::AnalyzerExportRange>(Graph::AnalyzerExportRange& target,
                                                       SerializeData& data);
template <> void Serialize<Graph::AnalyzerExportFieldData>(Graph::AnalyzerExportFieldData& target,
                                                           SerializeData& data);
template <> void Serialize<Graph::AnalyzerExportFieldType>(Graph::AnalyzerExportFieldType& target,
                                                           SerializeData& data);
template <> void Serialize<Graph::AnalyzerExportFieldName>(Graph::AnalyzerExportFieldName& target,
                                                           SerializeData& data);
template <> void Serialize<Graph::AnalyzerExportFieldStartTime>(
    Graph::AnalyzerExportFieldStartTime& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerExportFieldEndTime>(
    Graph::AnalyzerExportFieldEndTime& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerExportFieldDuration>(
    Graph::AnalyzerExportFieldDuration& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerExportCreateJobData>(Graph::AnalyzerExportCreateJobData& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerExportCancelJobData>(Graph::AnalyzerExportCancelJobData& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerExportProgressData>(Graph::AnalyzerExportProgressData& target, SerializeData& data);
template <> void Serialize<Graph::AnalyzerExportErrorData>(Graph::AnalyzerExportErrorData& target, SerializeData& data);

} // namespace Varnel
