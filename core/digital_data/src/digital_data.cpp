/*
 * Wraps a run-length encoded digital body as a data record. Constructors hand packed samples to
 * the body or take over a finished one, and the queries for samples, runs, size and flags are
 * forwarded to it. MakeGapFiller builds a record from one run and marks it through the flags,
 * which the collection's writer takes as the gap kind.
 */
#include "digital_data/digital_data.h"

#include "digital/rle.h"
#include "varnel_base/type_name.h"

#include <string>
#include <utility>

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(DigitalData, "Varnel::Graph::DigitalData")

DigitalData::DigitalData() : Data(TypeName()) {}

DigitalData::DigitalData(std::span<const uint8_t> packedSamples, int64_t rateNumerator,
                         int64_t rateDenominator)
    : Data(TypeName()), mDigital(packedSamples, rateNumerator, rateDenominator)
{
}

DigitalData::DigitalData(const std::vector<uint8_t>& packedSamples, int64_t rateNumerator,
                         int64_t rateDenominator)
    : DigitalData(std::span<const uint8_t>(packedSamples), rateNumerator, rateDenominator)
{
}

DigitalData::DigitalData(Digital::Digital body) : Data(TypeName()), mDigital(std::move(body)) {}

DigitalData::~DigitalData() = default;

DigitalData MakeGapFiller(int64_t count, uint8_t flags)
{
    // Room for one entry of the largest size is enough because a single run is appended. The array
    // made below takes ownership, and its deleter uses delete[] to match this allocation.
    auto* bytes = new uint8_t[Digital::kMaxRleEntryBytes];
    int64_t length = 0;
    Digital::AppendRle(bytes, length, count);
    Digital::ByteArray array = Digital::Detail::MakeByteArrayInternals(
        bytes, static_cast<uint64_t>(length), [](const uint8_t* data, uint64_t) { delete[] data; });
    DigitalData filler(Digital::MakeDigitalInternals(std::move(array), Digital::BitState::Low, 1, 1));
    filler.SetFlags(flags);
    return filler;
}

uint64_t DigitalData::SizeInBytes() const
{
    return static_cast<uint64_t>(mDigital.SizeInBytes());
}

uint8_t DigitalData::GetFlags() const { return mDigital.GetFlags(); }

void DigitalData::SetFlags(uint8_t flags) { mDigital.SetFlags(flags); }

int64_t DigitalData::GetSampleCount() const { return mDigital.NumSamples(); }

Digital::BitState DigitalData::GetBit(int64_t sample) const { return mDigital.BitStateAt(sample); }

Digital::SampleReference DigitalData::GetSampleReference(int64_t sample) const
{
    return mDigital.SampleAt(sample);
}

Digital::RleEntry DigitalData::FindRun(int64_t sample) const { return mDigital.RleEntryAt(sample); }

std::span<const uint8_t> DigitalData::GetRleData() const
{
    // An empty body has no internals to dereference, so it yields an empty span;
    // GetInitialBitState falls back to Low for the same reason.
    return mDigital ? mDigital.GetInternals()->GetRleData() : std::span<const uint8_t>();
}

Digital::BitState DigitalData::GetInitialBitState() const
{
    return mDigital ? mDigital.GetStartBitState() : Digital::BitState::Low;
}

} // namespace Varnel::Graph
