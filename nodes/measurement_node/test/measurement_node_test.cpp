#include "measurement_node/measurement_node.h"

#include "python_test_support.h"
#include "test_support/json_test_util.h"
#include "test_support/temp_dir.h"

#include "allocators/allocator_provider.h"
#include "analog_data/analog_data.h"
#include "analog_data/analog_data_collection.h"
#include "session/data_collection_manager.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_python/manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::Canonical;
using Testing::WriteJson;

constexpr const char* kModule = R"(
from varnel.measurements.analog_measurer import AnalogMeasurer
from varnel.measurements.measure import Measure

class Count(AnalogMeasurer):
    n = Measure(int, "Samples", "", "")

    def measure_range(self, data):
        self.n.value = sum(len(chunk) for chunk in data.raw_chunks())
)";

const GraphTime kStart(1'700'000'000'000, 0.0);

class MeasurementNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Python::Testing::StartedManager();
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mCollections = std::make_shared<DataCollectionManager>(mInjector);
        // 30 samples at 1 kS/s in three chunks.
        auto analog = mCollections->FindOrCreate_Analog(DataId("analog"));
        analog->SetSamplingConfiguration({1000.0, kStart});
        for (int chunk = 0; chunk < 3; ++chunk) {
            auto codes = std::make_shared<std::vector<int16_t>>(10, static_cast<int16_t>(chunk));
            ASSERT_TRUE(analog->PushBack(std::make_shared<AnalogData>(std::move(codes))));
        }
        std::filesystem::create_directories(mRoot.Path() / "ext");
        std::ofstream(mRoot.Path() / "ext" / "__init__.py") << "";
        std::ofstream(mRoot.Path() / "ext" / "count.py") << kModule;
    }

    void Start() {
        mInjector.Add(std::make_shared<Python::PythonManager>());
        mInjector.Add(mCollections);
        mConfiguration = mNode.Initialize(mInjector, {});
    }

    MeasurerConfiguration Entry(int64_t id, std::string dataId) {
        MeasurerConfiguration entry;
        entry.mId = id;
        entry.mDataId = DataId(std::move(dataId));
        entry.mVoltageTransform = LinearTransform{0.5, 0.0};
        entry.mAcquisitionInfo = AcquisitionInfo(-10, 10);
        entry.mMeasurer = MeasurerPath{mRoot.Path(), "ext.count.Count", {1, 1, 0}};
        entry.mMeasureNames = {"n"};
        return entry;
    }

    // [begin, end) in milliseconds after the data's start.
    static GraphInterval Millis(double begin, double end) {
        return GraphInterval{kStart + begin / 1000.0, kStart + end / 1000.0};
    }

    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mCollections;
    Testing::TempDir mRoot;
    MeasurementNode mNode;
    KernelConfiguration mConfiguration;
};

TEST_F(MeasurementNodeTest, InitializeNeedsBothServices) {
    mInjector.Add(std::make_shared<Python::PythonManager>());
    try {
        (void)mNode.Initialize(mInjector, {});
        FAIL() << "no DataCollectionManager";
    } catch (const VarnelException& error) {
        EXPECT_NE(std::string(error.what()).find("Unable to obtain desired interface"), std::string::npos);
    }
}

TEST_F(MeasurementNodeTest, ScanListsEveryPathInOrder) {
    Start();
    ScanMeasurersRequest request;
    request.mMeasurers = {MeasurerPath{mRoot.Path(), "ext.missing.Nothing", {1, 1, 0}},
                          MeasurerPath{mRoot.Path(), "ext.count.Count", {1, 1, 0}}};
    const auto result = mNode.HandleScanMeasurersRequest(request);
    ASSERT_EQ(result->mMeasurers.size(), 2u);
    ASSERT_TRUE(result->mMeasurers[0].mError.has_value());
    EXPECT_EQ(result->mMeasurers[0].mError->mType, MeasurerErrorType::ModuleLoadError);
    EXPECT_FALSE(result->mMeasurers[1].mError.has_value());
    EXPECT_EQ(result->mMeasurers[1].mMeasures.count("n"), 1u);
    EXPECT_TRUE(mNode.HandleScanMeasurersRequest(ScanMeasurersRequest())->mMeasurers.empty());
}

TEST_F(MeasurementNodeTest, ConfigurationCallbacksRunInOrderOnEveryReplacement) {
    Start();
    auto api = std::dynamic_pointer_cast<MeasurementNodeApi>(mConfiguration.api);
    ASSERT_NE(api, nullptr);
    std::vector<std::string> calls;
    RegistrationHandle a = api->RegisterConfigurationChangedCallback([&calls] { calls.push_back("A"); });
    RegistrationHandle b = api->RegisterConfigurationChangedCallback([&calls] { calls.push_back("B"); });
    SetMeasurementConfigurationRequest request;
    request.mConfiguration.mMeasurers.push_back(Entry(1, "analog"));
    mNode.HandleSetMeasurementConfigurationRequest(request);
    mNode.HandleSetMeasurementConfigurationRequest(request);  // equal: still told
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "A", "B"}));
    a.Reset();
    mNode.HandleSetMeasurementConfigurationRequest(request);
    EXPECT_EQ(calls.back(), "B");
    EXPECT_EQ(calls.size(), 5u);
    EXPECT_THROW((void)api->RegisterConfigurationChangedCallback({}), std::runtime_error);
}

TEST_F(MeasurementNodeTest, RangeMeasurementGivesOneResultPerEntry) {
    Start();
    MeasurementConfiguration configuration;
    configuration.mMeasurers.push_back(Entry(1, "analog"));
    MeasurerConfiguration noTransform = Entry(2, "analog");
    noTransform.mVoltageTransform.reset();
    noTransform.mAcquisitionInfo.reset();
    configuration.mMeasurers.push_back(noTransform);
    MeasurerConfiguration noInfo = Entry(3, "analog");
    noInfo.mAcquisitionInfo.reset();
    configuration.mMeasurers.push_back(noInfo);
    configuration.mMeasurers.push_back(Entry(4, "nowhere"));

    struct Case {
        const char* mName;
        GraphInterval mInterval;
        const char* mFirst;  // the first entry's measure results, or its error
    };
    const std::vector<Case> cases = {
        {"inside", Millis(5, 15), R"([{"id": "n", "value": {"type": "BigInt64", "value": 10}}])"},
        {"clipped at both ends", Millis(-100, 100), R"([{"id": "n", "value": {"type": "BigInt64", "value": 30}}])"},
        {"after the data", Millis(40, 50), R"("NoDataInRange")"},
        {"empty after clipping", Millis(30, 30), R"("NoDataInRange")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        MeasurementsResultData result;
        result.mId = 9;
        mNode.MeasureRange(configuration, c.mInterval, std::nullopt, result);
        ASSERT_EQ(result.mResult.mMeasurerResults.size(), 4u);
        EXPECT_EQ(result.mId, 9u);
        std::vector<MeasurementResult>& results = result.mResult.mMeasurerResults;
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].mId, static_cast<int64_t>(i + 1));
            EXPECT_FALSE(results[i].mWaveformTriggerTime.has_value());
        }
        if (results[0].mError) {
            EXPECT_EQ(WriteJson(results[0].mError), Canonical(c.mFirst));
        } else {
            EXPECT_EQ(WriteJson(results[0].mMeasureResults), Canonical(c.mFirst));
        }
        EXPECT_EQ(WriteJson(results[1].mError), Canonical(R"("MissingVoltageTransform")"));
        EXPECT_EQ(WriteJson(results[2].mError), Canonical(R"("MissingAcquisitionInfo")"));
        EXPECT_EQ(WriteJson(results[3].mError),
                  Canonical(R"({"type": "ProcessingError", "errorMessage": "Unsupported type or non-existent data source found while running measurements"})"));
        EXPECT_EQ(results[3].mExecutionTimeSeconds, 0.0);
    }

    MeasurementsResultData untouched;
    mNode.MeasureRange(MeasurementConfiguration(), Millis(0, 10), std::nullopt, untouched);
    EXPECT_TRUE(untouched.mResult.mMeasurerResults.empty());
}

} // namespace
} // namespace Varnel::Graph
