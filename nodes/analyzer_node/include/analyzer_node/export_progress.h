#pragma once

// Which progress values of an analyzer export reach the node state: one at
// least 0.01 above the value published last, and the first that reaches 1.0.
// Keeps a fast stream of progress calls to about a hundred state updates.
// One object per export, used by the export thread.

namespace Varnel::Graph {

class ExportProgressThrottle {
public:
    // True when `progress` is to be published; it is then the value
    // published last. Starts from 0.
    [[nodiscard]] bool Accept(double progress);

private:
    double mPublished = 0.0;
};

} // namespace Varnel::Graph
