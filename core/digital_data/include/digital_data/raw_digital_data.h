#pragma once

// A pre-coded chunk of one digital channel, made by the device processing
// pipeline and pushed with DigitalDataCollection2::Writer::PushBack. Its run
// entries (run entries only) are bytes [mRleByteOffset, mRleByteOffset +
// mRleByteCount) of mData and cover mSampleInterval, starting at
// mInitialBitState.

#include "digital/bit_state.h"
#include "graph_data/data.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/shared_span.h"

#include <cstdint>

namespace Varnel::Graph {

class RawDigitalData : public Data {
public:
    static TypeId TypeName();

    RawDigitalData();
    ~RawDigitalData() override;
    RawDigitalData(const RawDigitalData&) = default;
    RawDigitalData& operator=(const RawDigitalData&) = default;

    SharedSpanList mData;
    Digital::BitState mInitialBitState = Digital::BitState::Low;
    SamplingConfiguration mSamplingConfiguration;
    SampleInterval mSampleInterval;
    uint32_t mRleByteOffset = 0;
    uint16_t mRleByteCount = 0;
};

} // namespace Varnel::Graph
