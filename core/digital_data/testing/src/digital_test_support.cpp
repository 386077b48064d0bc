/*
 * Builds run-length coded test input and reads it back in a form tests can compare. Run lengths
 * first become entry bytes, which are then wrapped either as an owned record or as a raw chunk
 * placed at a sample position. In the other direction, a reader is walked edge by edge, and those
 * edges can be expanded to one number per sample. Collections made here already have their
 * sampling configuration set.
 */
#include "digital_data_testing/digital_test_support.h"

#include "digital/rle.h"

#include <cstring>

namespace Varnel::Graph::Testing {

std::vector<uint8_t> EncodeRuns(const std::vector<int64_t>& runs)
{
    // Sized for the largest possible entry per run, because AppendRle writes through a bare
    // pointer; the unused tail is cut off below.
    std::vector<uint8_t> bytes(runs.size() * Digital::kMaxRleEntryBytes);
    int64_t index = 0;
    for (int64_t run : runs) {
        Digital::AppendRle(bytes.data(), index, run);
    }
    bytes.resize(static_cast<size_t>(index));
    return bytes;
}

DigitalData MakeDigitalData(const std::vector<int64_t>& runs, Digital::BitState initial,
                            uint8_t flags)
{
    const std::vector<uint8_t> bytes = EncodeRuns(runs);
    // The record gets a bare pointer plus a deleter, so the bytes need their own heap copy that
    // outlives the local vector.
    auto* data = new uint8_t[bytes.size()];
    std::memcpy(data, bytes.data(), bytes.size());
    DigitalData record(Digital::MakeDigitalInternals(
        Digital::Detail::MakeByteArrayInternals(data, bytes.size(),
                                                [](const uint8_t* p, uint64_t) { delete[] p; }),
        initial, 1, 1));
    record.SetFlags(flags);
    return record;
}

RawDigitalData MakeRawDigitalData(const std::vector<int64_t>& runs, Digital::BitState initial,
                                  int64_t begin, const SamplingConfiguration& configuration)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>(EncodeRuns(runs));
    // A leading filler byte, so the entries start at an offset.
    bytes->insert(bytes->begin(), 0xEE);
    RawDigitalData raw;
    // Taken only after the insert, which may move the storage; the shared pointer beside the span
    // keeps the bytes alive.
    raw.mData.PushBack(SharedSpan{gsl::span<uint8_t>(bytes->data(), bytes->size()), bytes});
    raw.mRleByteOffset = 1;
    // Leaves out the filler byte; the entries must fit in 65535 bytes.
    raw.mRleByteCount = static_cast<uint16_t>(bytes->size() - 1);
    raw.mInitialBitState = initial;
    raw.mSamplingConfiguration = configuration;
    int64_t total = 0;
    for (int64_t run : runs) {
        total += run;
    }
    // Half-open: begin 100 with runs 3 and 2 gives 100 to 105.
    raw.mSampleInterval = {begin, begin + total};
    return raw;
}

std::vector<Edge> Edges(const DigitalDataCollection2::Reader& reader)
{
    std::vector<Edge> edges;
    auto it = reader.EdgeBegin();
    if (it == reader.EdgeEnd()) {
        return edges;
    }
    // The iterator already stands on the first edge, so it is recorded before stepping.
    do {
        edges.push_back({it.GetSampleNumber(), it.Bit(), it.GetRunLength()});
    } while (it.Next());
    return edges;
}

std::vector<int> Levels(const DigitalDataCollection2::Reader& reader)
{
    std::vector<int> levels;
    const SampleInterval interval = reader.GetSampleInterval();
    for (const Edge& edge : Edges(reader)) {
        // A run may reach past the interval: a run of 5 at sample 8 with end 10 yields two levels.
        const int64_t end = std::min(edge.mSample + edge.mLength, interval.mEnd);
        for (int64_t sample = edge.mSample; sample < end; ++sample) {
            levels.push_back(edge.mLevel == Digital::BitState::High ? 1 : 0);
        }
    }
    return levels;
}

SamplingConfiguration TestConfiguration()
{
    return SamplingConfiguration{1000.0, GraphTime(1000, 0.0)};
}

std::shared_ptr<DigitalDataCollection2> MakeCollection(uint64_t slabSize)
{
    auto collection = std::make_shared<DigitalDataCollection2>(
        DigitalDataCollection2::Configuration{std::make_shared<Slab::Manager>(slabSize)});
    collection->GetWriter().SetSamplingConfiguration(TestConfiguration());
    return collection;
}

} // namespace Varnel::Graph::Testing
