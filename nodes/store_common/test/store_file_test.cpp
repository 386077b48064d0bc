/*
 * Checks that steadily rising progress publishes 1 to 100, each once and in order.
 */
#include "store_common/store_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace Varnel::Graph {
namespace {

TEST(PercentReporterTest, EachPercentOnceInOrder)
{
    std::vector<double> published;
    PercentReporter reporter(1000, [&](double percent) { published.push_back(percent); });
    // Steps of 7 in 1000 are 0.7 percent, so no percent is skipped; the last step, 1001, is capped
    // to 1000.
    for (int64_t done = 7; done < 1000 + 7; done += 7) {
        reporter.Update(std::min<int64_t>(done, 1000));
    }
    std::vector<double> expected;
    for (int i = 1; i <= 100; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(published, expected);
}

} // namespace
} // namespace Varnel::Graph
