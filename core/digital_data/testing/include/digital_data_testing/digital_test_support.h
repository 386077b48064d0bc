#pragma once

#include "digital_data/digital_data_collection2.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Varnel::Graph::Testing {

struct Run {
    int64_t mLength;
    Digital::BitState mLevel;
    bool operator==(const Run&) const = default;
};

struct Edge {
    int64_t mSample;
    Digital::BitState mLevel;
    int64_t mLength;
    bool operator==(const Edge&) const = default;
};

// A record holding these runs as run entries (the levels must alternate).
DigitalData MakeDigitalData(const std::vector<int64_t>& runs, Digital::BitState initial,
                            uint8_t flags = 0);

// The run entries of these lengths.
std::vector<uint8_t> EncodeRuns(const std::vector<int64_t>& runs);

// A raw chunk of these runs covering [begin, begin + sum of runs).
RawDigitalData MakeRawDigitalData(const std::vector<int64_t>& runs, Digital::BitState initial,
                                  int64_t begin, const SamplingConfiguration& configuration);

// Every edge of the reader, from EdgeBegin with Next.
std::vector<Edge> Edges(const DigitalDataCollection2::Reader& reader);

// The level of every sample of the reader, from its edges.
std::vector<int> Levels(const DigitalDataCollection2::Reader& reader);

SamplingConfiguration TestConfiguration();

// A collection with the test configuration set.
std::shared_ptr<DigitalDataCollection2> MakeCollection(uint64_t slabSize = 4096);

} // namespace Varnel::Graph::Testing
