#include "point_measurers/analog_measurer.h"
#include "point_measurers/digital_measurer.h"

#include "digital_data_testing/digital_test_support.h"
#include "node_testing/engine_test_support.h"

#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "graph/graph.h"
#include "graph_data/measurement_messages.h"
#include "node_types/node_types.h"
#include "test_support/json_test_util.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>
#include <rapidjson/pointer.h>

#include <mutex>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Digital::BitState;

// 1 MS/s: one sample per microsecond; a 1 ms period is 1000 samples.
const SamplingConfiguration kConfiguration{1e6, GraphTime(1'700'000'000'000, 0.0)};

GraphTime AtSample(double sample)
{
    return kConfiguration.mSampleZeroTime.AddMilliseconds(sample / 1000.0);
}

// A measurer in a graph: graph input "src" feeds its "in", its "out" feeds
// graph output "sink". Requests go in and answers come out as JSON.
class PointMeasurerTest : public ::testing::Test {
protected:
    void Start(const std::string& type)
    {
        mEnvironment.mInjector.Add(std::shared_ptr<KernelFactory>(MakeKernelFactory()));
        mGraph = std::make_unique<Graph>(mEnvironment.mInjector, nullptr, 100);
        mGraph->SetGraphOutputCallback([this](const std::string&, uint64_t, std::shared_ptr<const Data> data) {
            std::lock_guard lock(mMutex);
            mAnswers.push_back(std::dynamic_pointer_cast<const MeasurementData>(data));
        });
        mNode = mGraph->AddNode("measurer", type);
        mGraph->AddPipe(0, "src", 0, mNode, "in", 0);
        mGraph->AddPipe(mNode, "out", 0, 0, "sink", 0);
        mGraph->Start();
    }

    // The answer's JSON to a request read from JSON.
    rapidjson::Document Ask(uint64_t id, const std::string& dataId, GraphTime cursor)
    {
        auto time = cursor;
        const std::string text = "{\"type\": \"Varnel::Graph::MeasurementRequestData\", \"id\": " +
                                 std::to_string(id) + ", \"dataId\": {\"value\": \"" + dataId +
                                 "\"}, \"cursorTime\": " + Varnel::Testing::WriteJson(time) +
                                 ", \"valueSignificanceThreshold\": 0.05}";
        auto parsed = std::make_shared<MeasurementRequestData>();
        Varnel::Testing::ReadJson(*parsed, text);

        size_t before = 0;
        {
            std::lock_guard lock(mMutex);
            before = mAnswers.size();
        }
        mGraph->PushInput("src", 0, parsed);
        std::shared_ptr<const MeasurementData> answer;
        EXPECT_TRUE(Varnel::Testing::WaitUntil([&] {
            std::lock_guard lock(mMutex);
            if (mAnswers.size() > before) {
                answer = mAnswers[before];
            }
            return answer != nullptr;
        }));
        if (!answer) {
            return Varnel::Testing::ParseJson("{}");
        }
        auto copy = *answer;
        return Varnel::Testing::ParseJson(Varnel::Testing::WriteJson(copy));
    }

    Testing::EngineEnvironment mEnvironment;
    std::unique_ptr<Graph> mGraph;
    uint64_t mNode = 0;
    std::mutex mMutex;  // guards mAnswers
    std::vector<std::shared_ptr<const MeasurementData>> mAnswers;
};

double Number(const rapidjson::Document& answer, const char* pointer)
{
    const auto* value = rapidjson::Pointer(pointer).Get(answer);
    return value != nullptr && value->IsNumber() ? value->GetDouble() : -1.0;
}

bool Has(const rapidjson::Document& answer, const char* pointer)
{
    return rapidjson::Pointer(pointer).Get(answer) != nullptr;
}

GraphTime TimeAt(const rapidjson::Document& answer, const char* pointer)
{
    GraphTime time;
    const auto* value = rapidjson::Pointer(pointer).Get(answer);
    if (value != nullptr) {
        Varnel::Testing::ReadJson(time, Varnel::Testing::ToJsonText(*value));
    }
    return time;
}

// Five periods of a 1 ms square wave between 0 and 1000, high for 250 us.
// Each edge has one sample part way: the rising one at 500 + period, the
// falling one at 499 - period, so a cursor on the first period's edge sample
// crosses its level again exactly one period later.
std::vector<int16_t> AnalogSquareWave()
{
    std::vector<int16_t> samples;
    for (int period = 0; period < 5; ++period) {
        samples.push_back(static_cast<int16_t>(500 + period));
        samples.insert(samples.end(), 249, 1000);
        samples.push_back(static_cast<int16_t>(499 - period));
        samples.insert(samples.end(), 749, 0);
    }
    return samples;
}

TEST_F(PointMeasurerTest, AnalogSquareWaveFromARisingAndAFallingEdge)
{
    Start("Varnel::Graph::AnalogMeasurer");
    const auto collection = mEnvironment.mDataCollectionManager->FindOrCreate_Analog(DataId("wave"));
    collection->SetSamplingConfiguration(kConfiguration);
    const auto samples = AnalogSquareWave();
    for (size_t begin = 0; begin < samples.size(); begin += 700) {  // chunk borders inside runs
        const size_t end = std::min(samples.size(), begin + 700);
        ASSERT_TRUE(collection->PushBack(std::make_shared<const AnalogData>(
            std::make_shared<const std::vector<int16_t>>(samples.begin() + begin, samples.begin() + end))));
    }
    struct Case {
        const char* name;
        double cursor;
        double value;
        double width;
        double dutyCycle;
        double maxAt;
        double minAt;
    };
    const Case cases[] = {
        {"rising", 0, 500, 250e-6, 0.25, 1, 251},
        {"falling", 250, 499, 750e-6, 0.25, 1001, 251},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = Ask(3, "wave", AtSample(c.cursor));
        EXPECT_EQ(Number(answer, "/id"), 3);
        EXPECT_EQ(TimeAt(answer, "/cursorTime"), AtSample(c.cursor));
        EXPECT_EQ(Number(answer, "/cursorValue/value"), c.value);
        EXPECT_NEAR(Number(answer, "/width/width/value"), c.width, 1e-12);
        EXPECT_NEAR(Number(answer, "/period/period/value"), 1e-3, 1e-12);
        EXPECT_NEAR(Number(answer, "/period/frequency/value"), 1000, 1e-6);
        EXPECT_NEAR(Number(answer, "/period/dutyCycle/value"), c.dutyCycle, 1e-9);
        EXPECT_EQ(Number(answer, "/maxValue/value/value"), 1000);
        EXPECT_EQ(TimeAt(answer, "/maxValue/time"), AtSample(c.maxAt));
        EXPECT_EQ(Number(answer, "/minValue/value/value"), 0);
        EXPECT_EQ(TimeAt(answer, "/minValue/time"), AtSample(c.minAt));
        EXPECT_FALSE(Has(answer, "/nearestTransition"));
    }
}

TEST_F(PointMeasurerTest, AnalogUnknownCollectionAndCursorOutsideTheData)
{
    Start("Varnel::Graph::AnalogMeasurer");
    const auto collection = mEnvironment.mDataCollectionManager->FindOrCreate_Analog(DataId("wave"));
    collection->SetSamplingConfiguration(kConfiguration);
    ASSERT_TRUE(collection->PushBack(
        std::make_shared<const AnalogData>(std::make_shared<const std::vector<int16_t>>(10, 5))));

    const auto unknown = Ask(8, "other", AtSample(3));
    EXPECT_EQ(Number(unknown, "/id"), 8);
    EXPECT_EQ(TimeAt(unknown, "/cursorTime"), AtSample(3));
    EXPECT_FALSE(Has(unknown, "/cursorValue"));

    const auto before = Ask(9, "wave", AtSample(-2));
    EXPECT_EQ(Number(before, "/id"), 9);
    EXPECT_EQ(TimeAt(before, "/cursorTime"), GraphTime());
    EXPECT_FALSE(Has(before, "/cursorValue"));
}

// Runs in samples, low first: a first low run, three high pulses of 250 us
// every 1 ms, a last low run. The chunk is cut inside the second low run, so
// two runs of one level meet at the chunk border.
class DigitalMeasurerTest : public PointMeasurerTest {
protected:
    DigitalMeasurerTest()
    {
        Start("Varnel::Graph::DigitalMeasurer");
        const auto wave = mEnvironment.mDataCollectionManager->FindOrCreate_Digital(DataId("wave"));
        {
            auto writer = wave->GetWriter();
            writer.SetSamplingConfiguration(kConfiguration);
            writer.PushBack(Testing::MakeDigitalData({500, 250, 150}, BitState::Low));
            writer.FlushPendingData();
            writer.PushBack(Testing::MakeDigitalData({600, 250, 750, 250, 250}, BitState::Low));
        }
        // Low 300, a gap, then a high pulse and a low run.
        const auto gapped = mEnvironment.mDataCollectionManager->FindOrCreate_Digital(DataId("gapped"));
        {
            auto writer = gapped->GetWriter();
            writer.SetSamplingConfiguration(kConfiguration);
            writer.PushBack(Testing::MakeDigitalData({300}, BitState::Low));
            writer.PushBack(Testing::MakeDigitalData({200}, BitState::High, 1));
            writer.PushBack(Testing::MakeDigitalData({250, 750, 250, 100}, BitState::High));
        }
    }
};

TEST_F(DigitalMeasurerTest, TransitionsWidthAndPeriod)
{
    struct Case {
        const char* name;
        const char* dataId;
        double cursor;
        double nearest;  // negative: none
        double width;    // negative: none
        double dutyCycle;  // negative: no period
    };
    const Case cases[] = {
        {"high run", "wave", 600, 500, 250e-6, 0.25},
        {"low run across a chunk border", "wave", 1000, 750, 750e-6, 0.25},
        {"on the transition", "wave", 500, 500, 250e-6, 0.25},
        {"halfway takes the later", "wave", 1125, 1500, 750e-6, 0.25},
        {"first run", "wave", 100, 500, -1, -1},
        {"last run", "wave", 2900, 2750, -1, -1},
        {"no third transition", "wave", 2600, 2500, 250e-6, -1},
        {"gap before the cursor's run", "gapped", 600, 750, -1, -1},
        {"gap run", "gapped", 400, -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = Ask(4, c.dataId, AtSample(c.cursor));
        EXPECT_EQ(Number(answer, "/id"), 4);
        EXPECT_EQ(TimeAt(answer, "/cursorTime"), AtSample(c.cursor));
        EXPECT_FALSE(Has(answer, "/cursorValue"));
        EXPECT_FALSE(Has(answer, "/minValue"));
        EXPECT_EQ(Has(answer, "/nearestTransition"), c.nearest >= 0);
        if (c.nearest >= 0) {
            EXPECT_EQ(TimeAt(answer, "/nearestTransition"), AtSample(c.nearest));
        }
        EXPECT_EQ(Has(answer, "/width"), c.width >= 0);
        if (c.width >= 0) {
            EXPECT_NEAR(Number(answer, "/width/width/value"), c.width, 1e-12);
        }
        EXPECT_EQ(Has(answer, "/period"), c.dutyCycle >= 0);
        if (c.dutyCycle >= 0) {
            EXPECT_NEAR(Number(answer, "/period/period/value"), 1e-3, 1e-12);
            EXPECT_NEAR(Number(answer, "/period/frequency/value"), 1000, 1e-6);
            EXPECT_NEAR(Number(answer, "/period/dutyCycle/value"), c.dutyCycle, 1e-9);
        }
    }
}

TEST_F(DigitalMeasurerTest, UnknownCollectionAndCursorBeforeTheData)
{
    const auto unknown = Ask(5, "other", AtSample(600.4));
    EXPECT_EQ(TimeAt(unknown, "/cursorTime"), AtSample(600.4));
    EXPECT_FALSE(Has(unknown, "/nearestTransition"));

    // Snapped to its sample, nothing measured.
    const auto before = Ask(6, "wave", AtSample(-20.2));
    EXPECT_EQ(Number(before, "/id"), 6);
    EXPECT_EQ(TimeAt(before, "/cursorTime"), AtSample(-20));
    EXPECT_FALSE(Has(before, "/nearestTransition"));
}

} // namespace
} // namespace Varnel::Graph
