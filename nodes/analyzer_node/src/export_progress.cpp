/*
 * Thins out progress reports: a value passes when 0.01 above the last published one, or on first
 * reaching 1.0.
 */
#include "analyzer_node/export_progress.h"

namespace Varnel::Graph {

namespace {
constexpr double kProgressStep = 0.01;
} // namespace

bool ExportProgressThrottle::Accept(double progress)
{
    if ((progress >= 1.0 && mPublished < 1.0) || progress >= mPublished + kProgressStep) {
        mPublished = progress;
        return true;
    }
    return false;
}

} // namespace Varnel::Graph
