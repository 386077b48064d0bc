#pragma once

// The text of each frame value kind in each display radix: the one table of
// expected cell texts, read by the value writers' tests and by the tests of
// the tables that write such cells.

#include "graph_data/byte_string.h"
#include "graph_data/frame_v2_data.h"

#include <string>
#include <vector>

namespace Varnel::Testing {

struct FrameValueCase {
    const char* what;
    Graph::FrameV2Value value;
    std::string hexadecimal, binary, decimal, ascii;
};

std::vector<FrameValueCase> FrameValueCases();

} // namespace Varnel::Testing
