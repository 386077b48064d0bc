#include "rendering_manager_node/render_view_values.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

namespace Varnel::Graph {
namespace {

using Testing::ExpectRoundTrip;

TEST(RenderViewStateTest, WritesItsMembersInOrder) {
    RenderViewState state{GraphTime(5, 0.25), 0.001, 800.0};
    ExpectRoundTrip(state, R"({"leftEdgeTime": {"unixTimeMilliseconds": 5,
                                                 "fractionalMilliseconds": 0.25},
                               "timeScaleSeconds": 0.001, "cSSPixelWidth": 800.0})");
}

} // namespace
} // namespace Varnel::Graph
