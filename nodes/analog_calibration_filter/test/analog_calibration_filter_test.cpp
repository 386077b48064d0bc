#include "analog_calibration_filter/analog_calibration_filter.h"

#include "analog_processing_testing/analog_streams.h"
#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Varnel::Graph {
namespace {

using AnalogCalibrationFilterActions::SetCalibration;
using AnalogCalibrationFilterActions::SetChannel;
using Testing::IdentityCalibrationSet;
using Testing::Ramp;

// The node with its output captured.
class CalibrationNodeTest : public testing::Test {
protected:
    void SetUp() override
    {
        mNode.AttachToNode(
            [this](std::string_view port, std::optional<uint64_t> index, std::shared_ptr<const Data> data) {
                EXPECT_EQ(port, "out");
                EXPECT_FALSE(index.has_value());
                mSent.push_back(std::move(data));
            },
            [](std::unique_ptr<KernelRequest>) {}, {});
        const KernelConfiguration configuration = mNode.Initialize({}, {});
        EXPECT_EQ(configuration.inputs.at("in").maxPipes, 1u);
        EXPECT_EQ(configuration.outputs.at("out").maxPipes, 0u);
    }

    static Kavro2Device::Calibration TwoChannels(double rate)
    {
        Kavro2Device::Calibration calibration;
        calibration.mCalibrationSets[rate] = {IdentityCalibrationSet(20, 4), IdentityCalibrationSet(0, 0)};
        return calibration;
    }

    std::shared_ptr<const SamplingConfigurationData> Configuration(double rate)
    {
        return std::make_shared<SamplingConfigurationData>(SamplingConfiguration{rate, mStart});
    }

    static std::shared_ptr<const VectorData<int16_t>> Block(std::size_t count, int16_t first)
    {
        return std::make_shared<VectorData<int16_t>>(Ramp(count, first));
    }

    void ExpectError(const std::shared_ptr<const Data>& data, const std::string& text)
    {
        try {
            mNode.HandlePipeData("in", 0, data);
            ADD_FAILURE() << "no error, expected " << text;
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), text);
        }
    }

    const GraphTime mStart{1'000, 0.0};
    AnalogCalibrationFilter mNode;
    std::vector<std::shared_ptr<const Data>> mSent;
};

TEST_F(CalibrationNodeTest, WithoutCalibrationRecordsLeaveAsTheSameObjects)
{
    const auto configuration = Configuration(1e6);
    const auto block = Block(5, 0);
    const auto done = std::make_shared<PipeDone>();
    ExpectError(block, "SamplingConfigurationData is required prior to VectorData<AnalogSample>");
    mNode.HandlePipeData("in", 0, configuration);
    mNode.HandlePipeData("in", 0, block);
    // A calibration that arrives while passing changes nothing in the stream.
    mNode.HandleRequest(SetCalibration(TwoChannels(1e6)));
    mNode.HandleRequest(SetChannel(0));
    mNode.HandlePipeData("in", 0, block);
    mNode.HandlePipeData("in", 0, done);
    ASSERT_EQ(mSent.size(), 4u);
    EXPECT_EQ(mSent[0], configuration);
    EXPECT_EQ(mSent[1], block);
    EXPECT_EQ(mSent[2], block);
    EXPECT_EQ(mSent[3], done);
    ExpectError(configuration, "expect only one SamplingConfigurationData to arrive per run");
}

TEST_F(CalibrationNodeTest, CalibratedStreamIsShiftedAndFiltered)
{
    const uint64_t version = mNode.GetStateVersion();
    mNode.HandleRequest(SetCalibration(TwoChannels(1e6)));
    mNode.HandleRequest(SetChannel(0));
    EXPECT_EQ(mNode.GetStateVersion(), version + 2);

    ExpectError(Configuration(999999.9999),
                "The provided sample rate does not match the sample rates in our calibration data");
    EXPECT_TRUE(mSent.empty());
    mNode.HandlePipeData("in", 0, Configuration(1e6));
    ASSERT_EQ(mSent.size(), 1u);
    const auto* adjusted = dynamic_cast<const SamplingConfigurationData*>(mSent[0].get());
    ASSERT_NE(adjusted, nullptr);
    EXPECT_EQ(adjusted->mSamplingConfiguration.mSampleRate, 1e6);
    EXPECT_NEAR(adjusted->mSamplingConfiguration.mSampleZeroTime - mStart, 16e-6, 1e-12);

    for (int16_t first : {0, 8, 16, 24}) {
        mNode.HandlePipeData("in", 0, Block(8, first));
    }
    ASSERT_EQ(mSent.size(), 3u);
    const auto* third = dynamic_cast<const VectorData<int16_t>*>(mSent[1].get());
    const auto* fourth = dynamic_cast<const VectorData<int16_t>*>(mSent[2].get());
    ASSERT_NE(third, nullptr);
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(*third->mValues, Ramp(4, 20));
    EXPECT_EQ(*fourth->mValues, Ramp(8, 24));
    ExpectError(Configuration(1e6), "expect only one SamplingConfigurationData to arrive per run");
}

TEST_F(CalibrationNodeTest, RefusedConfigurationsLeaveTheNodeUnconfigured)
{
    Kavro2Device::Calibration calibration = TwoChannels(1e6);
    calibration.mCalibrationSets[2e6] = {IdentityCalibrationSet(-5, 0)};
    mNode.HandleRequest(SetCalibration(calibration));

    ExpectError(Configuration(1e6), "A calibrated stream needs a channel: SetChannel has not arrived");
    mNode.HandleRequest(SetChannel(2));
    ExpectError(Configuration(1e6), "The calibration data has no set for channel 2 at this sample rate");
    mNode.HandleRequest(SetChannel(-1));
    ExpectError(Configuration(1e6), "The calibration data has no set for channel -1 at this sample rate");
    mNode.HandleRequest(SetChannel(0));
    ExpectError(Configuration(2e6), "Calibration set has a negative impulse length: -5");
    ExpectError(Block(8, 0), "SamplingConfigurationData is required prior to VectorData<AnalogSample>");
    EXPECT_TRUE(mSent.empty());

    mNode.HandleRequest(SetChannel(1));
    mNode.HandlePipeData("in", 0, Configuration(1e6));
    mNode.HandlePipeData("in", 0, Block(8, 0));
    ASSERT_EQ(mSent.size(), 2u);
    EXPECT_EQ(*dynamic_cast<const VectorData<int16_t>&>(*mSent[1]).mValues, Ramp(8, 0));
}

TEST(CalibrationActionsTest, JsonRoundTrip)
{
    JsonConverterRegistry registry;
    for (auto& converter : AnalogCalibrationFilter::GetConverters()) {
        registry.AddConverter(std::move(converter));
    }
    Kavro2Device::Calibration calibration;
    calibration.mCalibrationSets[1e6] = {IdentityCalibrationSet(20, 4)};
    SetCalibration original(calibration);
    const std::string json = Testing::WriteMessage(registry, original);
    auto restored = Testing::ReadMessage(registry, json);
    const auto* request = dynamic_cast<const SetCalibration*>(restored.get());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->calibration.mCalibrationSets, calibration.mCalibrationSets);

    auto channel = Testing::ReadMessage(registry, 
        R"({"type":"Varnel::Graph::AnalogCalibrationFilterActions::SetChannel","channel":3})");
    ASSERT_NE(dynamic_cast<const SetChannel*>(channel.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const SetChannel&>(*channel).channel, 3);
}

} // namespace
} // namespace Varnel::Graph
