#include "range_measurer/range_measurer.h"

#include "node_testing/engine_test_support.h"

#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "graph/graph.h"
#include "graph_data/range_measurement_messages.h"
#include "node_types/node_types.h"
#include "test_support/json_test_util.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "varnel_base/varnel_log.h"
#include "varnel_python/manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

const SamplingConfiguration kConfiguration{1000.0, GraphTime(1'700'000'000'000, 0.0)};

std::shared_ptr<Python::PythonManager> StartedPython()
{
    static const auto manager = [] {
        setenv("VARNEL_PYTHONHOME", VARNEL_TEST_PYTHONHOME, 0);
        return std::make_shared<Python::PythonManager>();
    }();
    return manager;
}

// A range measurer in a graph whose injector holds a PythonManager and a
// DataCollectionManager: graph input "src" feeds "in", "out" feeds "sink".
class RangeMeasurerTest : public ::testing::Test {
protected:
    RangeMeasurerTest()
    {
        mEnvironment.mInjector.Add(StartedPython());
        mEnvironment.mInjector.Add(std::shared_ptr<KernelFactory>(MakeKernelFactory()));
        mGraph = std::make_unique<Graph>(mEnvironment.mInjector, nullptr, 100);
        mGraph->SetGraphOutputCallback([this](const std::string&, uint64_t, std::shared_ptr<const Data> data) {
            auto answer = std::dynamic_pointer_cast<const RangeMeasurementData>(data);
            ASSERT_NE(answer, nullptr);
            auto copy = *answer;
            std::lock_guard lock(mMutex);
            mAnswers[answer->mId] = Varnel::Testing::WriteJson(copy);
        });
        mNode = mGraph->AddNode("measurer", "Varnel::Graph::RangeMeasurer");
        mGraph->AddPipe(0, "src", 0, mNode, "in", 0);
        mGraph->AddPipe(mNode, "out", 0, 0, "sink", 0);
        mGraph->Start();
    }

    // The graph goes first: its output callback uses the members below it.
    ~RangeMeasurerTest() override { mGraph.reset(); }

    void StoreAnalog(const std::string& id, const std::vector<int16_t>& samples)
    {
        const auto collection = mEnvironment.mDataCollectionManager->FindOrCreate_Analog(DataId(id));
        collection->SetSamplingConfiguration(kConfiguration);
        ASSERT_TRUE(collection->PushBack(
            std::make_shared<const AnalogData>(std::make_shared<const std::vector<int16_t>>(samples))));
    }

    // Sends the request, read from its JSON form.
    void Send(uint64_t id, const std::string& source, double beginMs, double endMs,
              const std::string& extensions = "[]")
    {
        GraphTime begin = kConfiguration.mSampleZeroTime.AddMilliseconds(beginMs);
        GraphTime end = kConfiguration.mSampleZeroTime.AddMilliseconds(endMs);
        const std::string text = "{\"type\": \"Varnel::Graph::RangeMeasurementRequestData\", \"id\": " +
                                 std::to_string(id) + ", \"dataSourceToMeasure\": {\"value\": \"" + source +
                                 "\"}, \"rangeTime\": {\"begin\": " + Varnel::Testing::WriteJson(begin) +
                                 ", \"end\": " + Varnel::Testing::WriteJson(end) +
                                 "}, \"voltageScale\": {\"gain\": 0.5, \"offset\": 1.0}, \"extensions\": " +
                                 extensions + "}";
        auto request = std::make_shared<RangeMeasurementRequestData>();
        Varnel::Testing::ReadJson(*request, text);
        mGraph->PushInput("src", 0, request);
    }

    // The answer's JSON text; "" when none came before the deadline.
    std::string Answer(uint64_t id)
    {
        std::string answer;
        EXPECT_TRUE(Varnel::Testing::WaitUntil([&] {
            std::lock_guard lock(mMutex);
            const auto found = mAnswers.find(id);
            if (found != mAnswers.end()) {
                answer = found->second;
            }
            return found != mAnswers.end();
        }));
        return answer;
    }

    Testing::EngineEnvironment mEnvironment;
    std::unique_ptr<Graph> mGraph;
    uint64_t mNode = 0;
    std::mutex mMutex;  // guards mAnswers
    std::map<uint64_t, std::string> mAnswers;
};

TEST_F(RangeMeasurerTest, BackToBackRequestsAreBothAnswered)
{
    StoreAnalog("wave", {4, -6, 10, 2, 8});
    Send(11, "wave", 0, 5);
    Send(12, "wave", 1, 2);
    EXPECT_EQ(Answer(11), Varnel::Testing::Canonical(
                              R"({"id": 11, "measuredValues": {"default": {"voltageMax": 6.0, "voltageMin": -2.0}}})"));
    EXPECT_EQ(Answer(12), Varnel::Testing::Canonical(
                              R"({"id": 12, "measuredValues": {"default": {"voltageMax": -2.0, "voltageMin": -2.0}}})"));
}

TEST_F(RangeMeasurerTest, AnalogWinsOverDigitalUnderOneId)
{
    StoreAnalog("both", {1, 3});
    const auto digital = mEnvironment.mDataCollectionManager->FindOrCreate_Digital(DataId("both"));
    digital->GetWriter().SetSamplingConfiguration(kConfiguration);
    Send(1, "both", 0, 2);
    EXPECT_NE(Answer(1).find("\"default\""), std::string::npos);
}

TEST_F(RangeMeasurerTest, UnknownSourceAndRangeErrorsAreAnswered)
{
    StoreAnalog("wave", {1, 2, 3});
    Send(5, "missing", 0, 1);
    Send(6, "wave", 0, 4);
    const std::string missing = Answer(5);
    EXPECT_NE(missing.find("\"kind\":\"Unknown\""), std::string::npos) << missing;
    EXPECT_NE(missing.find("Unsupported type or non-existent data source found while running measurements"),
              std::string::npos)
        << missing;
    const std::string exceeds = Answer(6);
    EXPECT_NE(exceeds.find("\"kind\":\"RangeExceedsData\""), std::string::npos) << exceeds;
}

TEST_F(RangeMeasurerTest, DestroyingTheNodeCancelsARunningExtension)
{
    Varnel::Testing::TempDir root;
    std::filesystem::create_directories(root.Path() / "ext");
    std::ofstream(root.Path() / "ext" / "__init__.py") << "";
    std::ofstream(root.Path() / "ext" / "spin.py") << R"(
class Spin:
    def __init__(self, metrics):
        pass

    def _process_data(self, data):
        print("spinning")
        while True:
            pass

    def measure(self):
        return {}
)";
    Varnel::Testing::LogCapture log;
    ApplyLoggerSettings({{"*", LogLevels::Debug}});
    StoreAnalog("wave", {1, 2, 3, 4});
    Send(7, "wave", 0, 4,
         "[{\"extensionRoot\": \"" + root.Path().string() +
             "\", \"entryPoint\": \"ext.spin.Spin\", \"metrics\": []}]");
    ASSERT_TRUE(Varnel::Testing::WaitUntil([&] { return log.Text().find("Python: spinning") != std::string::npos; }));

    mGraph.reset();
    // The task had ended, cancelled, before the node's destruction returned.
    const std::string text = log.Text();
    const auto cancelled = text.find("cancelling python task");
    const auto finished = text.find("finished measurement");
    ASSERT_NE(cancelled, std::string::npos) << text;
    ASSERT_NE(finished, std::string::npos) << text;
    EXPECT_LT(cancelled, finished);
}

TEST_F(RangeMeasurerTest, InputTakesOnePipe)
{
    EXPECT_ANY_THROW(mGraph->AddPipe(0, "src2", 0, mNode, "in", 1));
    EXPECT_NO_THROW(mGraph->AddPipe(mNode, "out", 11, 0, "sink2", 0));
    EXPECT_ANY_THROW(mGraph->AddPipe(mNode, "out", 12, 0, "sink3", 0));
}

} // namespace
} // namespace Varnel::Graph
