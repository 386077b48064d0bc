#include "test_support/json_test_util.h"

#include "graph_data/analyzer_export_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::Canonical;
using Testing::ExpectConverterRoundTrip;
using Testing::ExpectFailures;
using Testing::InvalidArgument;
using Testing::MissingValue;
using Testing::OutOfRange;
using Testing::ReadWithConverter;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteWithConverter;

constexpr const char* kTime = R"({"unixTimeMilliseconds":1700000000123,"fractionalMilliseconds":0.25})";

std::string CreateJob(const std::string& members) {
    return R"({"type":"Varnel::Graph::AnalyzerExportCreateJobData","id":1,"outputPath":"/tmp/o.csv",)" +
           members + "}";
}

const std::string kRest = R"("ranges":[],"columns":[],"useWallClockTime":false)";

TEST(AnalyzerExportMessagesTest, TypeNamesAndSizes) {
    EXPECT_EQ(*AnalyzerExportCreateJobData().GetTypeId(), "Varnel::Graph::AnalyzerExportCreateJobData");
    EXPECT_EQ(*AnalyzerExportCancelJobData().GetTypeId(), "Varnel::Graph::AnalyzerExportCancelJobData");
    EXPECT_EQ(*AnalyzerExportProgressData().GetTypeId(), "Varnel::Graph::AnalyzerExportProgressData");
    EXPECT_EQ(*AnalyzerExportErrorData().GetTypeId(), "Varnel::Graph::AnalyzerExportErrorData");
    EXPECT_EQ(AnalyzerExportCreateJobData().SizeInBytes(), 152u);
    EXPECT_EQ(AnalyzerExportCancelJobData().SizeInBytes(), 24u);
    EXPECT_EQ(AnalyzerExportProgressData().SizeInBytes(), 48u);
    EXPECT_EQ(AnalyzerExportErrorData().SizeInBytes(), 64u);
    const auto converters = GetAnalyzerExportConverters();
    ASSERT_EQ(converters.size(), 4u);
    EXPECT_EQ(converters[0]->GetTypeId(), AnalyzerExportCreateJobData::TypeName());
    EXPECT_EQ(converters[3]->GetTypeId(), AnalyzerExportErrorData::TypeName());
}

TEST(AnalyzerExportMessagesTest, CreateJobRoundTripsEveryColumnKind) {
    AnalyzerExportCreateJobData job;
    job.mId = 12;
    job.mOutputPath = "/tmp/export \xc3\xa9.csv";
    job.mAnalyzerQueries[10] = FrameSearchQueryNodes::True{};
    job.mAnalyzerQueries[2] = FrameSearchQueryNodes::And{};
    job.mAnalyzerRadixes[2] = AnalyzerExportRadix::Ascii;
    job.mAnalyzerRadixes[10] = AnalyzerExportRadix::Hexadecimal;
    const FrameSearchPrimaryKey key{GraphTime(1700000000123, 0.25), 4};
    job.mRanges.push_back({{2, key}, {10, key}});
    job.mColumns = {AnalyzerExportFieldData{"addr"},
                    AnalyzerExportFieldType{},
                    AnalyzerExportFieldName{{{2, "I2C"}, {10, "SPI"}}},
                    AnalyzerExportFieldStartTime{GraphTime(1700000000123, 0.25)},
                    AnalyzerExportFieldEndTime{GraphTime(1700000000123, 0.25)},
                    AnalyzerExportFieldDuration{}};
    job.mUseWallClockTime = true;
    const std::string pk = std::string(R"({"startTime":)") + kTime + R"(,"index":4})";
    ExpectConverterRoundTrip(
        job, std::string(R"({"type":"Varnel::Graph::AnalyzerExportCreateJobData","id":12,)"
                         R"("outputPath":"/tmp/export \u00e9.csv",)"
                         R"("analyzerQueries":{"2":{"type":"And","terms":[]},"10":{"type":"True"}},)"
                         R"("analyzerRadixes":{"2":"Ascii","10":"Hexadecimal"},)"
                         R"("ranges":[{"first":{"analyzerId":2,"pk":)") +
                 pk + R"(},"last":{"analyzerId":10,"pk":)" + pk + R"(}}],)"
                 R"("columns":[{"type":"AnalyzerExportFieldData","name":"addr"},)"
                 R"({"type":"AnalyzerExportFieldType"},)"
                 R"({"type":"AnalyzerExportFieldName","analyzerNames":{"2":"I2C","10":"SPI"}},)"
                 R"({"type":"AnalyzerExportFieldStartTime","zeroTime":)" + kTime + "},"
                 R"({"type":"AnalyzerExportFieldEndTime","zeroTime":)" + kTime + "},"
                 R"({"type":"AnalyzerExportFieldDuration"}],"useWallClockTime":true})");
}

TEST(AnalyzerExportMessagesTest, AnswersAndCancelRoundTrip) {
    AnalyzerExportCancelJobData cancel;
    ExpectConverterRoundTrip(cancel, R"({"type":"Varnel::Graph::AnalyzerExportCancelJobData"})");
    EXPECT_NO_THROW((void)ReadWithConverter<AnalyzerExportCancelJobData>(
        R"({"type":"Varnel::Graph::AnalyzerExportCancelJobData","id":5})"));

    AnalyzerExportProgressData progress;
    progress.mId = 3;
    progress.mFramesWritten = 1000;
    progress.mDone = true;
    ExpectConverterRoundTrip(progress, R"({"type":"Varnel::Graph::AnalyzerExportProgressData","id":3,)"
                                       R"("framesWritten":1000,"done":true})");

    AnalyzerExportErrorData error;
    error.mId = 3;
    error.mMessage = "No space left on device";
    ExpectConverterRoundTrip(error, R"({"type":"Varnel::Graph::AnalyzerExportErrorData","id":3,)"
                                    R"("message":"No space left on device"})");
}

TEST(AnalyzerExportMessagesTest, MapKeysAreNumbers) {
    const auto job = ReadWithConverter<AnalyzerExportCreateJobData>(CreateJob(
        R"("analyzerQueries":{"7":{"type":"True"},"07":{"type":"Or","terms":[]},)"
        R"("18446744073709551615":{"type":"True"}},"analyzerRadixes":{},)" + kRest));
    ASSERT_EQ(job->mAnalyzerQueries.size(), 2u);
    EXPECT_EQ(job->mAnalyzerQueries.at(7).index(), 1u);
    EXPECT_EQ(job->mAnalyzerQueries.count(18446744073709551615u), 1u);

    ExpectFailures({
        {"letters as key",
         [] {
             (void)ReadWithConverter<AnalyzerExportCreateJobData>(CreateJob(
                 R"("analyzerQueries":{"abc":{"type":"True"}},"analyzerRadixes":{},)" + kRest));
         },
         InvalidArgument("invalid stoull argument")},
        {"negative key",
         [] {
             (void)ReadWithConverter<AnalyzerExportCreateJobData>(CreateJob(
                 R"("analyzerQueries":{"-1":{"type":"True"}},"analyzerRadixes":{},)" + kRest));
         },
         InvalidArgument("invalid stoull argument")},
        {"key beyond 64 bits",
         [] {
             (void)ReadWithConverter<AnalyzerExportCreateJobData>(CreateJob(
                 R"("analyzerQueries":{"18446744073709551616":{"type":"True"}},"analyzerRadixes":{},)" +
                 kRest));
         },
         OutOfRange("stoull argument out of range")},
        {"queries as array",
         [] {
             (void)ReadWithConverter<AnalyzerExportCreateJobData>(
                 CreateJob(R"("analyzerQueries":[],"analyzerRadixes":{},)" + kRest));
         },
         VarnelError("json value is not a map")},
    });
}

TEST(AnalyzerExportMessagesTest, RefusesMalformedJobs) {
    const std::string maps = R"("analyzerQueries":{},"analyzerRadixes":{},)";
    ExpectFailures({
        {"columns as object",
         [&] {
             (void)ReadWithConverter<AnalyzerExportCreateJobData>(
                 CreateJob(maps + R"("ranges":[],"columns":{},"useWallClockTime":false)"));
         },
         VarnelError("json value is not an array")},
        {"wall clock flag missing",
         [&] {
             (void)ReadWithConverter<AnalyzerExportCreateJobData>(
                 CreateJob(maps + R"("ranges":[],"columns":[])"));
         },
         MissingValue<bool>()},
        {"radix in other case",
         [] {
             (void)ReadWithConverter<AnalyzerExportCreateJobData>(
                 CreateJob(R"("analyzerQueries":{},"analyzerRadixes":{"1":"ascii"},)" + kRest));
         },
         RuntimeError("No such value")},
        {"end time column without zero time",
         [&] {
             (void)ReadWithConverter<AnalyzerExportCreateJobData>(CreateJob(
                 maps + R"("ranges":[],"columns":[{"type":"AnalyzerExportFieldEndTime"}],)"
                        R"("useWallClockTime":false)"));
         },
         MissingValue<int64_t>()},
        {"unknown column kind",
         [&] {
             (void)ReadWithConverter<AnalyzerExportCreateJobData>(CreateJob(
                 maps + R"("ranges":[],"columns":[{"type":"Column"}],"useWallClockTime":false)"));
         },
         VarnelError("all variant options failed to parse")},
        {"range without last",
         [&] {
             (void)ReadWithConverter<AnalyzerExportCreateJobData>(CreateJob(
                 maps + R"("ranges":[{"first":{"analyzerId":1,"pk":{"startTime":)" + kTime +
                 R"(,"index":0}}}],"columns":[],"useWallClockTime":false)"));
         },
         MissingValue<uint64_t>()},
    });
    const auto duration = ReadWithConverter<AnalyzerExportCreateJobData>(CreateJob(
        maps + R"("ranges":[],"columns":[{"type":"AnalyzerExportFieldDuration"}],"useWallClockTime":false)"));
    ASSERT_EQ(duration->mColumns.size(), 1u);
    EXPECT_EQ(duration->mColumns[0].index(), 5u);
}

} // namespace
} // namespace Varnel::Graph
