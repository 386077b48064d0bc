/*
 * Drives the node without a graph: the fixture attaches a sender that records what the node emits,
 * and the tests feed "in" directly and inspect mSent. One test checks the cutting of vectors, the
 * other the exact rates, the refused rates and the forwarding of PipeDone. mSent keeps growing, so
 * the tests clear it before each step they count.
 */
#include "digital_creator_node/digital_creator_node.h"

#include "digital_data/digital_data.h"
#include "graph_data/measurement_messages.h"
#include "graph_data/sampling_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace Varnel::Graph {
namespace {

class DigitalCreatorNodeTest : public testing::Test {
protected:
    void SetUp() override
    {
        mNode.AttachToNode(
            [this](std::string_view port, std::optional<uint64_t> index, std::shared_ptr<const Data> data) {
                EXPECT_EQ(port, "out");
                // The node broadcasts on "out" and never picks a single pipe.
                EXPECT_FALSE(index.has_value());
                mSent.push_back(std::move(data));
            },
            [](std::unique_ptr<KernelRequest>) {}, {});
        const KernelConfiguration configuration = mNode.Initialize({}, {});
        EXPECT_EQ(configuration.inputs.at("in").maxPipes, 1u);
        EXPECT_EQ(configuration.outputs.at("out").maxPipes, 12u);
    }

    // Returns the record that was fed in, so that a test can compare pointers and prove the node
    // forwarded that object, not a copy. An exception from the handler reaches the caller.
    std::shared_ptr<const SamplingConfigurationData> Configure(double rate)
    {
        auto record = std::make_shared<SamplingConfigurationData>(SamplingConfiguration{rate, {}});
        mNode.HandlePipeData("in", 0, record);
        return record;
    }

    // The default 0x80 is 1000 0000 in binary: the first of each eight samples is high and the
    // other seven are low.
    void Send(std::size_t bytes, uint8_t value = 0x80)
    {
        mNode.HandlePipeData("in", 0, std::make_shared<VectorData<uint8_t>>(std::vector<uint8_t>(bytes, value)));
    }

    // The reference cast throws std::bad_cast when the entry is another kind of record, and at()
    // throws for a missing one, so either mistake fails the test.
    const DigitalData& DigitalAt(std::size_t i) { return dynamic_cast<const DigitalData&>(*mSent.at(i)); }

    static std::pair<int64_t, int64_t> RateOf(const DigitalData& data)
    {
        const auto& internals = data.GetDigital().GetInternals();
        return {internals->GetRateNumerator(), internals->GetRateDenominator()};
    }

    DigitalCreatorNode mNode;
    std::vector<std::shared_ptr<const Data>> mSent;
};

TEST_F(DigitalCreatorNodeTest, CutsVectorsIntoSegmentsOfAtMost400000Bytes)
{
    Send(16);  // before any configuration: dropped
    EXPECT_TRUE(mSent.empty());
    const auto config = Configure(1e6);
    Send(0);
    struct Case {
        std::size_t bytes;
        std::vector<int64_t> segmentSamples;
    };
    // Expected counts are bytes times 8: 400,000 bytes give 3,200,000 samples. One byte more adds
    // a second segment of 8 samples, and 1,000,000 bytes leave 200,000 for the third, 1,600,000
    // samples.
    const Case cases[] = {
        {400'000, {3'200'000}},
        {400'001, {3'200'000, 8}},
        {1'000'000, {3'200'000, 3'200'000, 1'600'000}},
    };
    // Only the configuration has been sent by now: the empty vector produced no segment.
    ASSERT_EQ(mSent.size(), 1u);
    EXPECT_EQ(mSent[0], config);
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.bytes);
        mSent.clear();
        Send(testCase.bytes);
        ASSERT_EQ(mSent.size(), testCase.segmentSamples.size());
        for (std::size_t i = 0; i < mSent.size(); ++i) {
            EXPECT_EQ(DigitalAt(i).GetSampleCount(), testCase.segmentSamples[i]);
            // 0x80: every segment starts high, from the most significant bit.
            EXPECT_EQ(DigitalAt(i).GetBit(0), Digital::BitState::High);
            EXPECT_EQ(DigitalAt(i).GetBit(1), Digital::BitState::Low);
            EXPECT_EQ(RateOf(DigitalAt(i)), (std::pair<int64_t, int64_t>{1'000'000, 1}));
        }
    }
}

TEST_F(DigitalCreatorNodeTest, RatesAreExactAndRefusedRatesKeepTheLastOne)
{
    struct Case {
        double rate;
        bool accepted;
        std::pair<int64_t, int64_t> carried;  // rate of the next segment
    };
    // The order matters, because a refused rate must carry the fraction of the last accepted row.
    // 2^70 and 2^63 exceed the int64_t numerator, 2^-70 would need a denominator of 2^70, and NaN
    // has no fraction. 0.1 yields the double's exact value, 3602879701896397 / 2^55, not 1/10.
    const Case cases[] = {
        {0.5, true, {1, 2}},
        {2.5, true, {5, 2}},
        {std::ldexp(1.0, 70), false, {5, 2}},
        {0.0, true, {0, 1}},
        {-4.0, true, {-4, 1}},
        {std::ldexp(1.0, -70), false, {-4, 1}},
        {std::nan(""), false, {-4, 1}},
        {std::ldexp(1.0, 63), false, {-4, 1}},
        {0.1, true, {3602879701896397, 36028797018963968}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.rate);
        mSent.clear();
        if (testCase.accepted) {
            const auto record = Configure(testCase.rate);
            ASSERT_EQ(mSent.size(), 1u);
            EXPECT_EQ(mSent[0], record);
        } else {
            EXPECT_THROW(Configure(testCase.rate), std::range_error);
            EXPECT_TRUE(mSent.empty());
        }
        mSent.clear();
        // One byte is enough to get one segment showing the rate now in force.
        Send(1);
        ASSERT_EQ(mSent.size(), 1u);
        EXPECT_EQ(RateOf(DigitalAt(0)), testCase.carried);
    }
    const auto done = std::make_shared<PipeDone>();
    mSent.clear();
    mNode.HandlePipeData("in", 0, done);
    ASSERT_EQ(mSent.size(), 1u);
    EXPECT_EQ(mSent[0], done);
}

} // namespace
} // namespace Varnel::Graph
