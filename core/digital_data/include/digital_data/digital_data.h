#pragma once

// The graph record that carries a block of consecutive samples of one digital
// channel: a thin record around a shared, immutable sample body (run-length
// coded, see digital/rle.h). Copies share the body. Nodes send it on pipes and
// DigitalDataCollection2 writers push it. Built once, then read from any
// thread; SetFlags only right after building, before the record is shared.

#include "digital/digital.h"
#include "graph_data/data.h"

#include <cstdint>
#include <span>
#include <vector>

namespace Varnel::Graph {

class DigitalData : public Data {
public:
    static TypeId TypeName();

    // An empty record (no body).
    DigitalData();
    // Codes packed samples (8 per byte, first in bit 7 of the first byte);
    // `rateNumerator`/`rateDenominator` are kept beside them (1 and 1 when the
    // producer has nothing else). An empty span gives an empty record.
    DigitalData(std::span<const uint8_t> packedSamples, int64_t rateNumerator,
                int64_t rateDenominator);
    DigitalData(const std::vector<uint8_t>& packedSamples, int64_t rateNumerator,
                int64_t rateDenominator);
    explicit DigitalData(Digital::Digital body);
    ~DigitalData() override;
    DigitalData(const DigitalData&) = default;
    DigitalData& operator=(const DigitalData&) = default;

    // 0 for an empty record, else the body's size.
    [[nodiscard]] uint64_t SizeInBytes() const override;

    // The flags byte: 0 for samples, 1 or 2 for a run that only fills a gap.
    [[nodiscard]] uint8_t GetFlags() const;
    void SetFlags(uint8_t flags);

    [[nodiscard]] int64_t GetSampleCount() const;
    // The index accessors need a body (asserted) and throw as the body does:
    // VarnelException "Sample index out of range", std::runtime_error
    // "Cannot find sample <n>".
    [[nodiscard]] Digital::BitState GetBit(int64_t sample) const;
    [[nodiscard]] Digital::SampleReference GetSampleReference(int64_t sample) const;
    [[nodiscard]] Digital::RleEntry FindRun(int64_t sample) const;

    // The body's entries (empty for an empty record) and its initial level.
    [[nodiscard]] std::span<const uint8_t> GetRleData() const;
    [[nodiscard]] Digital::BitState GetInitialBitState() const;
    [[nodiscard]] const Digital::Digital& GetDigital() const { return mDigital; }

private:
    Digital::Digital mDigital;
};

// A run of `count` low samples (at least 1) that only fills a gap: flags 1
// or 2.
[[nodiscard]] DigitalData MakeGapFiller(int64_t count, uint8_t flags);

} // namespace Varnel::Graph
