#include "analog_creator_node/analog_creator_node.h"

#include "analog_data/analog_data.h"
#include "graph_data/measurement_messages.h"
#include "graph_data/sampling_data.h"

#include <gtest/gtest.h>

namespace Varnel::Graph {
namespace {

TEST(AnalogCreatorNodeTest, WrapsEveryVectorWithoutCopyAndPassesTheRestInOrder)
{
    AnalogCreatorNode node;
    std::vector<std::shared_ptr<const Data>> sent;
    node.AttachToNode(
        [&](std::string_view port, std::optional<uint64_t> index, std::shared_ptr<const Data> data) {
            EXPECT_EQ(port, "out");
            EXPECT_FALSE(index.has_value());
            sent.push_back(std::move(data));
        },
        [](std::unique_ptr<KernelRequest>) {}, {});
    const KernelConfiguration configuration = node.Initialize({}, {});
    EXPECT_EQ(configuration.inputs.at("in").maxPipes, 1u);
    EXPECT_EQ(configuration.outputs.at("out").maxPipes, 0u);

    // Vectors before any configuration are converted as well.
    const auto early = std::make_shared<VectorData<int16_t>>(std::vector<int16_t>{1, -2, 3});
    const auto config = std::make_shared<SamplingConfigurationData>(SamplingConfiguration{1e6, {}});
    const auto empty = std::make_shared<VectorData<int16_t>>(std::vector<int16_t>{});
    const auto large = std::make_shared<VectorData<int16_t>>(std::vector<int16_t>(1'000'000, 7));
    const auto done = std::make_shared<PipeDone>();
    for (const std::shared_ptr<const Data>& record : std::vector<std::shared_ptr<const Data>>{early, config, empty, large, done}) {
        node.HandlePipeData("in", 0, record);
    }
    ASSERT_EQ(sent.size(), 5u);
    const auto analogOf = [&](std::size_t i) { return dynamic_cast<const AnalogData*>(sent[i].get()); };
    ASSERT_NE(analogOf(0), nullptr);
    EXPECT_EQ(analogOf(0)->GetSamples().data(), early->mValues->data());
    EXPECT_EQ(sent[1], config);
    ASSERT_NE(analogOf(2), nullptr);
    EXPECT_EQ(analogOf(2)->GetSampleCount(), 0);
    ASSERT_NE(analogOf(3), nullptr);
    EXPECT_EQ(analogOf(3)->GetSamples().data(), large->mValues->data());
    EXPECT_EQ(sent[4], done);
}

} // namespace
} // namespace Varnel::Graph
