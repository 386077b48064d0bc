#include "measurement_node/measurement_node_messages.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::Canonical;
using Testing::ExpectConverterRoundTrip;
using Testing::ExpectFailures;
using Testing::MissingValue;
using Testing::ReadWithConverter;
using Testing::VarnelError;
using Testing::WriteWithConverter;

constexpr const char* kInterval =
    R"({"begin": {"unixTimeMilliseconds": 10, "fractionalMilliseconds": 0.5},
        "end": {"unixTimeMilliseconds": 20, "fractionalMilliseconds": 0.0}})";

std::string Configured(const std::string& entryMembers) {
    return R"({"type": "Varnel::Graph::SetMeasurementConfigurationRequest",
               "configuration": {"measurers": [{"id": -4, "dataId": {"value": "wave"}, )" +
           entryMembers +
           R"("measurer": {"rootPath": "/ext", "entryPoint": "m.Meter",
                           "apiVersion": {"major": 1, "minor": 0, "patch": 0}},
              "measureNames": ["a", "b"]}]}})";
}

TEST(MeasurementNodeMessagesTest, MessagesRoundTripThroughTheirConverters) {
    SetMeasurementConfigurationRequest set;
    MeasurerConfiguration entry;
    entry.mId = -4;
    entry.mDataId = DataId("wave");
    entry.mVoltageTransform = LinearTransform{2.0, -1.0};
    entry.mAcquisitionInfo = AcquisitionInfo(-100, 200);
    entry.mMeasurer = MeasurerPath{"/ext", "m.Meter", ApiVersion{1, 0, 0}};
    entry.mMeasureNames = {"a", "b"};
    set.mConfiguration.mMeasurers.push_back(entry);
    ExpectConverterRoundTrip(set, Configured(R"("voltageTransform": {"scale": 2.0, "translation": -1.0},
        "acquisitionInfo": {"minAdcCode": -100, "maxAdcCode": 200}, )"));

    MeasureRangeAllRequest all;
    all.mId = 9;
    all.mInterval = Testing::FromJson<GraphInterval>(kInterval);
    all.mWaveformId = 3;
    ExpectConverterRoundTrip(all, std::string(R"({"type": "Varnel::Graph::MeasureRangeAllRequest", "id": 9, "interval": )") +
                                      kInterval + R"(, "waveformId": 3})");

    MeasureInstantenousRequest instant;
    instant.mId = 2;
    instant.mVoltage = 1.5f;
    const auto instantRead = ReadWithConverter<MeasureInstantenousRequest>(WriteWithConverter(instant));
    EXPECT_EQ(instantRead->mVoltage, 1.5f);

    // Results keep their order.
    MeasurementsResultData answer;
    answer.mId = 5;
    answer.mResult.mComplete = true;
    for (int64_t id : {3, 1, 2}) {
        MeasurementResult result;
        result.mId = id;
        answer.mResult.mMeasurerResults.push_back(result);
    }
    const auto answerRead = ReadWithConverter<MeasurementsResultData>(WriteWithConverter(answer));
    ASSERT_EQ(answerRead->mResult.mMeasurerResults.size(), 3u);
    EXPECT_EQ(answerRead->mResult.mMeasurerResults[0].mId, 3);
    EXPECT_EQ(answerRead->mResult.mMeasurerResults[2].mId, 2);
    EXPECT_TRUE(answerRead->mResult.mComplete);

    EXPECT_EQ(GetMeasurementNodeConverters().size(), 7u);
}

TEST(MeasurementNodeMessagesTest, ReadingEdgeCases) {
    const std::string rangeAll =
        std::string(R"({"type": "Varnel::Graph::MeasureRangeAllRequest", "id": 1, "interval": )") + kInterval;
    struct Case {
        const char* mName;
        std::string mText;
    };
    for (const Case& c : {Case{"missing waveform id", rangeAll + "}"},
                          Case{"null waveform id", rangeAll + R"(, "waveformId": null})"}}) {
        SCOPED_TRACE(c.mName);
        const auto read = ReadWithConverter<MeasureRangeAllRequest>(c.mText);
        EXPECT_FALSE(read->mWaveformId.has_value());
        EXPECT_EQ(WriteWithConverter(*read), Canonical(rangeAll + "}"));
    }

    const auto nullTransform = ReadWithConverter<SetMeasurementConfigurationRequest>(
        Configured(R"("voltageTransform": null, )"));
    ASSERT_EQ(nullTransform->mConfiguration.mMeasurers.size(), 1u);
    const MeasurerConfiguration& entry = nullTransform->mConfiguration.mMeasurers[0];
    EXPECT_FALSE(entry.mVoltageTransform.has_value());
    EXPECT_FALSE(entry.mAcquisitionInfo.has_value());
    EXPECT_EQ(entry.mId, -4);  // negative ids are the caller's to choose

    ExpectFailures({
        {"empty transform object",
         [] { (void)ReadWithConverter<SetMeasurementConfigurationRequest>(Configured(R"("voltageTransform": {}, )")); },
         MissingValue<double>()},
        {"measurers as object",
         [] {
             (void)ReadWithConverter<ScanMeasurersRequest>(
                 R"({"type": "Varnel::Graph::ScanMeasurersRequest", "measurers": {}})");
         },
         VarnelError("json value is not an array")},
        {"negative request id",
         [rangeAll] {
             std::string text = rangeAll + "}";
             text.replace(text.find(R"("id": 1)"), 7, R"("id": -1)");
             (void)ReadWithConverter<MeasureRangeAllRequest>(text);
         },
         Testing::WrongKind<uint64_t>("Number")},
        {"another type",
         [] {
             (void)ReadWithConverter<ScanMeasurersRequest>(
                 R"({"type": "Varnel::Graph::ScanMeasurersResult", "measurers": []})");
         },
         Testing::RuntimeError("serialization: incorrect type id. expected: Varnel::Graph::ScanMeasurersRequest, "
                     "actual: Varnel::Graph::ScanMeasurersResult")},
    });
}

} // namespace
} // namespace Varnel::Graph
