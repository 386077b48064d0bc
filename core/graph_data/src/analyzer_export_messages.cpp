/*
 * Gives the messages of an analyzer export their type names, size figures, converters and JSON
 * layout. Each Serialize specialization names its members once and serves writing as well as
 * reading, so the two directions cannot drift apart in their keys. The create message is the large
 * one: it combines ranges, columns and maps keyed by analyzer number, while the progress and error
 * messages are flat records. The column alternatives store a variant id ahead of their own
 * members, and the map members go through SerializeUnsignedKeyMapField, which turns numeric keys
 * into decimal member names.
 */
#include "graph_data/analyzer_export_messages.h"

#include "varnel_base/type_name.h"

#include "graph_data/unsigned_key_map.h"

#include <string>

namespace Varnel::Graph {

// The constructor passes TypeName() to Data, so every object of this class is tagged with the name
// set here.
VARNEL_DEFINE_TYPE_NAME(AnalyzerExportCreateJobData, "Varnel::Graph::AnalyzerExportCreateJobData")

AnalyzerExportCreateJobData::AnalyzerExportCreateJobData() : Data(TypeName()) {}

AnalyzerExportCreateJobData::~AnalyzerExportCreateJobData() = default;

// A constant: the output path, queries, ranges and columns do not enter it, so an empty job and a
// large one report the same 152.
uint64_t AnalyzerExportCreateJobData::SizeInBytes() const {
    return 152;
}

VARNEL_DEFINE_TYPE_NAME(AnalyzerExportCancelJobData, "Varnel::Graph::AnalyzerExportCancelJobData")

AnalyzerExportCancelJobData::AnalyzerExportCancelJobData() : Data(TypeName()) {}

AnalyzerExportCancelJobData::~AnalyzerExportCancelJobData() = default;

uint64_t AnalyzerExportCancelJobData::SizeInBytes() const {
    return 24;
}

VARNEL_DEFINE_TYPE_NAME(AnalyzerExportProgressData, "Varnel::Graph::AnalyzerExportProgressData")

AnalyzerExportProgressData::AnalyzerExportProgressData() : Data(TypeName()) {}

AnalyzerExportProgressData::~AnalyzerExportProgressData() = default;

uint64_t AnalyzerExportProgressData::SizeInBytes() const {
    return 48;
}

VARNEL_DEFINE_TYPE_NAME(AnalyzerExportErrorData, "Varnel::Graph::AnalyzerExportErrorData")

AnalyzerExportErrorData::AnalyzerExportErrorData() : Data(TypeName()) {}

AnalyzerExportErrorData::~AnalyzerExportErrorData() = default;

// Constant as well, whatever the length of the message text.
uint64_t AnalyzerExportErrorData::SizeInBytes() const {
    return 64;
}

// Each call builds new converters and hands their ownership to the caller. Another message type
// joins the list only through a line of its own here.
std::vector<std::unique_ptr<Converter>> GetAnalyzerExportConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerExportCreateJobData>>());
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerExportCancelJobData>>());
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerExportProgressData>>());
    converters.push_back(std::make_unique<SerializeConverter<AnalyzerExportErrorData>>());
    return converters;
}

} // namespace Varnel::Graph

namespace Varnel {

using Graph::Detail::SerializeUnsignedKeyMapField;

template <>
void Serialize<Graph::AnalyzerExportRangeBound>(Graph::AnalyzerExportRangeBound& target,
                                                SerializeData& data) {
    SerializeField(target.mAnalyzerId, "/analyzerId", data);
    SerializeField(target.mPk, "/pk", data);
}

// No check is made here that the first bound comes before the last.
template <>
void Serialize<Graph::AnalyzerExportRange>(Graph::AnalyzerExportRange& target, SerializeData& data) {
    SerializeField(target.mFirst, "/first", data);
    SerializeField(target.mLast, "/last", data);
}

// The variant id goes first and marks which alternative the object holds; the name is the only
// other content.
template <>
void Serialize<Graph::AnalyzerExportFieldData>(Graph::AnalyzerExportFieldData& target,
                                               SerializeData& data) {
    SerializeVariantId(Graph::AnalyzerExportFieldData::kVariantId, data);
    SerializeField(target.mName, "/name", data);
}

// This alternative has no members to store, so the id is all there is and the target stays
// untouched.
template <>
void Serialize<Graph::AnalyzerExportFieldType>(Graph::AnalyzerExportFieldType& /*target*/,
                                               SerializeData& data) {
    SerializeVariantId(Graph::AnalyzerExportFieldType::kVariantId, data);
}

// The map's numbers become member names: the entry for analyzer 3 is stored under "3". Reading
// replaces the whole map instead of merging into it.
template <>
void Serialize<Graph::AnalyzerExportFieldName>(Graph::AnalyzerExportFieldName& target,
                                               SerializeData& data) {
    SerializeVariantId(Graph::AnalyzerExportFieldName::kVariantId, data);
    SerializeUnsignedKeyMapField(target.mAnalyzerNames, "/analyzerNames", data);
}

template <>
void Serialize<Graph::AnalyzerExportFieldStartTime>(Graph::AnalyzerExportFieldStartTime& target,
                                                    SerializeData& data) {
    SerializeVariantId(Graph::AnalyzerExportFieldStartTime::kVariantId, data);
    SerializeField(target.mZeroTime, "/zeroTime", data);
}

// Uses the same "/zeroTime" key as the start time alternative, so only the variant id tells the
// two apart.
template <>
void Serialize<Graph::AnalyzerExportFieldEndTime>(Graph::AnalyzerExportFieldEndTime& target,
                                                  SerializeData& data) {
    SerializeVariantId(Graph::AnalyzerExportFieldEndTime::kVariantId, data);
    SerializeField(target.mZeroTime, "/zeroTime", data);
}

template <>
void Serialize<Graph::AnalyzerExportFieldDuration>(Graph::AnalyzerExportFieldDuration& /*target*/,
                                                   SerializeData& data) {
    SerializeVariantId(Graph::AnalyzerExportFieldDuration::kVariantId, data);
}

// Queries and radixes are separate maps with their own keys, and nothing here checks that they
// cover the same analyzers. Since std::map orders its keys as numbers, analyzer 2 is written
// before analyzer 10, although "10" sorts before "2" as text.
template <>
void Serialize<Graph::AnalyzerExportCreateJobData>(Graph::AnalyzerExportCreateJobData& target,
                                                   SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mOutputPath, "/outputPath", data);
    SerializeUnsignedKeyMapField(target.mAnalyzerQueries, "/analyzerQueries", data);
    SerializeUnsignedKeyMapField(target.mAnalyzerRadixes, "/analyzerRadixes", data);
    SerializeField(target.mRanges, "/ranges", data);
    SerializeField(target.mColumns, "/columns", data);
    SerializeField(target.mUseWallClockTime, "/useWallClockTime", data);
}

// Neither direction touches the data, so no job id travels with a cancel message, unlike with
// create, progress and error.
template <>
void Serialize<Graph::AnalyzerExportCancelJobData>(Graph::AnalyzerExportCancelJobData& /*target*/,
                                                   SerializeData& /*data*/) {}

// The count of frames and the done flag are independent members; a count alone does not say
// whether the job has ended.
template <>
void Serialize<Graph::AnalyzerExportProgressData>(Graph::AnalyzerExportProgressData& target,
                                                  SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mFramesWritten, "/framesWritten", data);
    SerializeField(target.mDone, "/done", data);
}

template <>
void Serialize<Graph::AnalyzerExportErrorData>(Graph::AnalyzerExportErrorData& target,
                                               SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mMessage, "/message", data);
}

} // namespace Varnel
