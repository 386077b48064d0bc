#include "analog_calibration_filter/analog_calibration_filter.h"
#include "analog_calibration_filter/calibration_filter_core.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace Varnel::Graph {
namespace {

using AnalogCalibrationFilterActions::SetCalibration;
using AnalogCalibrationFilterActions::SetChannel;

// Sections that pass samples unchanged, so outputs can be traced to inputs.
Kavro2Device::CalibrationSet IdentitySet(int64_t impulseLength, int64_t groupDelay)
{
    Kavro2Device::CalibrationSet set;
    for (auto& section : set.mDf1SosCoefficients) {
        section.mB0 = 1.0;
    }
    set.mImpulseLength = impulseLength;
    set.mGroupDelay = groupDelay;
    return set;
}

std::vector<int16_t> Ramp(std::size_t count, int16_t first)
{
    std::vector<int16_t> values(count);
    std::iota(values.begin(), values.end(), first);
    return values;
}

TEST(CalibrationFilterCoreTest, GathersEightsAndDiscardsTheImpulse)
{
    struct Case {
        const char* name;
        int64_t impulseLength;
        std::vector<std::size_t> blocks;
        std::vector<std::size_t> emitted;
    };
    const Case cases[] = {
        {"impulse 20, blocks of 8", 20, {8, 8, 8, 8}, {0, 0, 4, 8}},
        {"below eight is held back", 0, {3, 4, 1, 9, 7}, {0, 0, 8, 8, 8}},
        {"block equal to the rest of the impulse", 16, {8, 8, 8}, {0, 0, 8}},
        {"boundary inside a gathered block", 5, {3, 10}, {0, 3}},
        {"empty blocks", 0, {0, 8, 0}, {0, 8, 0}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CalibrationFilterCore core(IdentitySet(testCase.impulseLength, 0));
        std::vector<int16_t> stream;
        std::vector<int16_t> output;
        int16_t next = 1;
        for (std::size_t i = 0; i < testCase.blocks.size(); ++i) {
            const std::vector<int16_t> block = Ramp(testCase.blocks[i], next);
            next = static_cast<int16_t>(next + testCase.blocks[i]);
            stream.insert(stream.end(), block.begin(), block.end());
            const std::vector<int16_t> result = core.Filter(block);
            EXPECT_EQ(result.size(), testCase.emitted[i]) << "block " << i;
            output.insert(output.end(), result.begin(), result.end());
            EXPECT_LT(core.GetLeftoverSampleCount(), 8u);
            EXPECT_LE(core.GetSamplesDiscarded(), testCase.impulseLength);
        }
        // The samples that leave are the stream's, from the impulse length on.
        ASSERT_LE(testCase.impulseLength + output.size(), stream.size());
        EXPECT_TRUE(std::equal(output.begin(), output.end(), stream.begin() + testCase.impulseLength));
    }
}

TEST(CalibrationFilterCoreTest, MovesSampleZeroByImpulseLengthMinusGroupDelay)
{
    struct Case {
        const char* name;
        int64_t impulseLength;
        int64_t groupDelay;
        double rate;
        double shiftSeconds;
    };
    const Case cases[] = {
        {"impulse 0 moves earlier by the delay", 0, 5, 1e6, -5e-6},
        {"impulse equal to the delay", 7, 7, 1e6, 0.0},
        {"impulse beyond the delay", 20, 4, 1000.0, 0.016},
        {"fraction of a millisecond", 3, 0, 3e6, 1e-6},
    };
    const GraphTime start(1'700'000'000'123, 0.25);
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const CalibrationFilterCore core(IdentitySet(testCase.impulseLength, testCase.groupDelay));
        const SamplingConfiguration adjusted = core.AdjustSamplingConfiguration({testCase.rate, start});
        EXPECT_EQ(adjusted.mSampleRate, testCase.rate);
        EXPECT_NEAR(adjusted.mSampleZeroTime - start, testCase.shiftSeconds, 1e-12);
    }
}

TEST(CalibrationFilterCoreTest, RefusesSetsThatCannotBuildAFilter)
{
    struct Case {
        const char* name;
        Kavro2Device::CalibrationSet set;
        const char* text;
    };
    Kavro2Device::CalibrationSet notFinite = IdentitySet(0, 0);
    notFinite.mDf1SosCoefficients[3].mA2 = std::numeric_limits<double>::infinity();
    Kavro2Device::CalibrationSet nan = IdentitySet(0, 0);
    nan.mDf1SosCoefficients[0].mB1 = std::nan("");
    const Case cases[] = {
        {"negative impulse length", IdentitySet(-1, 0), "Calibration set has a negative impulse length: -1"},
        {"negative group delay", IdentitySet(0, -3), "Calibration set has a negative group delay: -3"},
        {"infinite coefficient", notFinite, "Calibration set has a filter coefficient that is not a finite number"},
        {"NaN coefficient", nan, "Calibration set has a filter coefficient that is not a finite number"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(FindCalibrationSetError(testCase.set), std::optional<std::string>(testCase.text));
        try {
            CalibrationFilterCore core(testCase.set);
            ADD_FAILURE() << "built a filter";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), testCase.text);
        }
    }
    EXPECT_EQ(FindCalibrationSetError(IdentitySet(0, 0)), std::nullopt);
}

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
        calibration.mCalibrationSets[rate] = {IdentitySet(20, 4), IdentitySet(0, 0)};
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
    calibration.mCalibrationSets[2e6] = {IdentitySet(-5, 0)};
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
    calibration.mCalibrationSets[1e6] = {IdentitySet(20, 4)};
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
