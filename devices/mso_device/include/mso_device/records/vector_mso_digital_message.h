#pragma once

// The digital sample packets of the MSO's logic-analyzer channels, batched
// into one graph record. Built by the producing thread, then shared read-only.

#include "digital_data/digital_data.h"
#include "graph_data/data.h"
#include "varnel_base/graph_time.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Varnel {

// One packet of one digital channel.
struct MsoDigitalMessage {
    uint64_t mConfigurationId = 0;    // the stream's configuration id, the same on every packet
    uint64_t mChannel = 0;            // digital channel index
    bool mStreamStart = false;        // the stream's start packet
    bool mStartPacketFlag = false;    // a start packet whose header flag bit 10 is set
    double mSampleRate = 0.0;         // samples per second
    Graph::GraphTime mStreamStartTime;  // time of the stream's first sample
    std::shared_ptr<Graph::DigitalData> mDigitalData;  // never null once handed out
};

namespace Graph {

// No JSON form.
class VectorMsoDigitalMessage : public Data {
public:
    static TypeId TypeName();
    VectorMsoDigitalMessage();
    ~VectorMsoDigitalMessage() override;

    std::vector<MsoDigitalMessage> mMessages;
};

} // namespace Graph
} // namespace Varnel
