#include "analog_downsampler_node/analog_downsampler_node.h"

#include "analog_processing_testing/analog_streams.h"
#include "graph_data/measurement_messages.h"
#include "graph_data/sampling_data.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Varnel::Graph {
namespace {

using AnalogDownsamplerActions::SetAnalogDownsampleRate;
using Testing::Ramp;

class DownsamplerNodeTest : public testing::Test {
protected:
    struct Sent {
        std::optional<uint64_t> index;
        std::shared_ptr<const Data> data;
    };

    void SetUp() override
    {
        mNode.AttachToNode(
            [this](std::string_view port, std::optional<uint64_t> index, std::shared_ptr<const Data> data) {
                EXPECT_EQ(port, "out");
                mSent.push_back({index, std::move(data)});
            },
            [](std::unique_ptr<KernelRequest>) {}, {});
        (void)mNode.Initialize({}, {});
    }

    void Configure(double inputRate)
    {
        mNode.HandlePipeData("in", 0, std::make_shared<SamplingConfigurationData>(SamplingConfiguration{inputRate, mStart}));
    }

    std::string ErrorOf(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }

    const GraphTime mStart{42, 0.5};
    AnalogDownsamplerNode mNode;
    std::vector<Sent> mSent;
};

TEST_F(DownsamplerNodeTest, AnnouncesTheRealRateAndDecimates)
{
    mNode.HandleRequest(SetAnalogDownsampleRate(100000.9));
    Configure(1e6);
    ASSERT_EQ(mSent.size(), 1u);
    const auto& configuration = dynamic_cast<const SamplingConfigurationData&>(*mSent[0].data);
    EXPECT_EQ(configuration.mSamplingConfiguration.mSampleRate, 100000.0);
    EXPECT_EQ(configuration.mSamplingConfiguration.mSampleZeroTime, mStart);
    EXPECT_EQ(mSent[0].index, std::optional<uint64_t>(0));

    mNode.HandlePipeData("in", 0, std::make_shared<VectorData<int16_t>>(Ramp(25, 0)));
    mNode.HandlePipeData("in", 0, std::make_shared<VectorData<int16_t>>(Ramp(4, 25)));  // keeps nothing
    const auto done = std::make_shared<PipeDone>();
    mNode.HandlePipeData("in", 2, done);
    mNode.HandlePipeData("other", 0, done);
    ASSERT_EQ(mSent.size(), 3u);
    EXPECT_EQ(*dynamic_cast<const VectorData<int16_t>&>(*mSent[1].data).mValues, (std::vector<int16_t>{0, 10, 20}));
    EXPECT_EQ(mSent[2].data, done);
    EXPECT_EQ(mSent[2].index, std::optional<uint64_t>(2));

    EXPECT_EQ(ErrorOf([&] { mNode.HandleRequest(SetAnalogDownsampleRate(10)); }),
              "Cannot set downsampler rate after execution has begun");
    EXPECT_EQ(ErrorOf([&] { Configure(1e6); }), "Received sampling config with a downsampler already initialized");
}

TEST_F(DownsamplerNodeTest, RefusalsLeaveTheNodeConfiguring)
{
    EXPECT_EQ(ErrorOf([&] { mNode.HandlePipeData("in", 0, std::make_shared<VectorData<int16_t>>(Ramp(3, 0))); }),
              "Received analog data without a downsampler");
    EXPECT_EQ(ErrorOf([&] { Configure(1e6); }), "Received sampling config before an output sample rate was set");

    struct Case {
        double output;
        double input;
        std::string text;
    };
    const Case cases[] = {
        {300000.0, 1e6, "Output sample rate must be a factor of input sample rate100000"},
        {0.0, 1e6, "Output sample rate must be a finite number from 1 Hz to below 2^63 Hz: 0"},
        {0.5, 1e6, "Output sample rate must be a finite number from 1 Hz to below 2^63 Hz: 0.5"},
        {std::nan(""), 1e6, "Output sample rate must be a finite number from 1 Hz to below 2^63 Hz: nan"},
        {1e19, 1e6, "Output sample rate must be a finite number from 1 Hz to below 2^63 Hz: 1e+19"},
        {10.0, std::numeric_limits<double>::infinity(),
         "Input sample rate must be a finite number from 1 Hz to below 2^63 Hz: inf"},
        {2e6, 1e6, "Output sample rate cannot be _greater_ than input sample rate"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        mNode.HandleRequest(SetAnalogDownsampleRate(testCase.output));
        EXPECT_EQ(ErrorOf([&] { Configure(testCase.input); }), testCase.text);
        EXPECT_TRUE(mSent.empty());
    }
    mNode.HandleRequest(SetAnalogDownsampleRate(1e6));
    Configure(1e6);
    mNode.HandlePipeData("in", 0, std::make_shared<VectorData<int16_t>>(Ramp(3, 0)));
    ASSERT_EQ(mSent.size(), 2u);
    EXPECT_EQ(*dynamic_cast<const VectorData<int16_t>&>(*mSent[1].data).mValues, Ramp(3, 0));
}

TEST(DownsamplerActionsTest, JsonRoundTrip)
{
    JsonConverterRegistry registry;
    for (auto& converter : AnalogDownsamplerNode::GetConverters()) {
        registry.AddConverter(std::move(converter));
    }
    SetAnalogDownsampleRate request(12500.5);
    const std::string json = Testing::WriteMessage(registry, request);
    EXPECT_EQ(json, Testing::Canonical(
                        R"({"type":"Varnel::Graph::AnalogDownsamplerActions::SetAnalogDownsampleRate","sampleRate":12500.5})"));
    auto restored = Testing::ReadMessage(registry, json);
    EXPECT_EQ(dynamic_cast<const SetAnalogDownsampleRate&>(*restored).mSampleRate, 12500.5);
}

} // namespace
} // namespace Varnel::Graph
