#pragma once

// The in-memory form of one channel's digital samples: a shared, immutable
// block of run-length entries (rle.h) with its initial level, a lookup table
// that finds any sample quickly, a flags byte and a rate fraction.
//
// Lookup table: entries {first sample, byte index, level} in increasing
// order, the first always {0, 0, initial}. Encoded data gets an entry after
// every 8-byte input group at whose end the output has grown by 128 bytes;
// wrapped data gets one at the first entry boundary 100 or more bytes after
// the previous one. The table and the sample count are built when the body is
// made, so a shared body is never written afterwards (apart from the atomic
// flags byte).
//
// Bodies are shared between threads as const through Digital handles.

#include "digital/bit_state.h"
#include "digital/sample_reference.h"

#include "varnel_base/result.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Varnel::Digital {

class Digital;

namespace Detail {

// A block of bytes made elsewhere; the deleter runs once, when the last owner
// lets go.
struct ByteArrayInternals {
    ByteArrayInternals(const uint8_t* data, uint64_t size,
                       std::function<void(const uint8_t*, uint64_t)> deleter);
    ByteArrayInternals(const ByteArrayInternals&) = delete;
    ByteArrayInternals& operator=(const ByteArrayInternals&) = delete;
    ~ByteArrayInternals();

    const uint8_t* mData = nullptr;
    uint64_t mSize = 0;
    std::function<void(const uint8_t*, uint64_t)> mDeleter;
};

struct LookupEntry {
    int64_t mSampleNumber = 0;
    uint64_t mByteIndex = 0;
    BitState mBitState = BitState::Low;
};

} // namespace Detail

class ByteArray {
public:
    ByteArray() = default;
    explicit ByteArray(std::shared_ptr<const Detail::ByteArrayInternals> internals)
        : mInternals(std::move(internals))
    {
    }
    [[nodiscard]] const uint8_t* Data() const { return mInternals ? mInternals->mData : nullptr; }
    [[nodiscard]] uint64_t Size() const { return mInternals ? mInternals->mSize : 0; }
    [[nodiscard]] std::span<const uint8_t> Span() const { return {Data(), Size()}; }

private:
    std::shared_ptr<const Detail::ByteArrayInternals> mInternals;
};

namespace Detail {
// Wraps memory the caller made, without copying; `deleter` may be empty.
[[nodiscard]] ByteArray MakeByteArrayInternals(const uint8_t* data, uint64_t size,
                                               std::function<void(const uint8_t*, uint64_t)> deleter);
} // namespace Detail

// The run that contains a sample, read as a run entry.
struct RleEntry {
    RleEntry() = default;
    // Reads the run entry at `byteIndex` (which must lie inside the data).
    RleEntry(std::span<const uint8_t> bytes, uint64_t byteIndex, int64_t firstSample,
             BitState state);

    [[nodiscard]] bool Contains(int64_t sample) const
    {
        return mFirstSample <= sample && sample < mFirstSample + mSampleCount;
    }

    const uint8_t* mData = nullptr;
    uint64_t mSize = 0;
    uint64_t mByteIndex = 0;  // just after the run's bytes
    int64_t mFirstSample = 0;
    int64_t mSampleCount = 0;
    BitState mBitState = BitState::Low;
};

namespace Detail {

// Held through std::shared_ptr (SampleAt needs shared_from_this); made by
// Digital's constructor or by TryMakeDigitalInternals.
class DigitalInternals : public std::enable_shared_from_this<DigitalInternals> {
public:
    DigitalInternals(int64_t rateNumerator, int64_t rateDenominator);

    // Codes packed samples (8 per byte, first sample in bit 7 of the first
    // byte) into run entries and builds the lookup table. Runs while the body
    // is made.
    void BuildDataAndLookupTable(std::span<const uint8_t> rawdata);
    // Takes run-length entries that were checked (ScanRleEntries gave
    // `sampleCount` and `hasPackedEntries`) and indexes them. Runs while the
    // body is made.
    void WrapEntriesAndBuildLookupTable(ByteArray bytes, BitState initialState, int64_t sampleCount,
                                        bool hasPackedEntries);

    [[nodiscard]] int64_t NumSamples() const { return mSampleCount; }
    // Run bytes + 24 per lookup entry + 88.
    [[nodiscard]] int64_t SizeInBytes() const;

    // Throw VarnelException "Sample index out of range" for a sample at or
    // beyond the sample count, std::runtime_error "Cannot find sample <n>"
    // when the table cannot place it (a negative sample).
    [[nodiscard]] SampleReference SampleAt(int64_t sample) const;
    // Reads entries as run entries only (the encoders' output and the
    // collection's chunks).
    [[nodiscard]] RleEntry RleEntryAt(int64_t sample) const;
    [[nodiscard]] BitState BitStateAt(int64_t sample) const;

    [[nodiscard]] BitState GetStartBitState() const { return mInitialBitState; }
    [[nodiscard]] uint8_t GetFlags() const { return mFlags.load(std::memory_order_relaxed); }
    void SetFlags(uint8_t flags) const { mFlags.store(flags, std::memory_order_relaxed); }

    [[nodiscard]] std::span<const uint8_t> GetRleData() const { return mBytes.Span(); }
    [[nodiscard]] bool HasPackedEntries() const { return mHasPackedEntries; }
    [[nodiscard]] const std::vector<LookupEntry>& GetLookupTable() const { return mLookupTable; }
    [[nodiscard]] int64_t GetRateNumerator() const { return mRateNumerator; }
    [[nodiscard]] int64_t GetRateDenominator() const { return mRateDenominator; }

private:
    const LookupEntry& FindLookupEntry(int64_t sample) const;

    // Carried for the digital collection (a gap kind); set by producers.
    mutable std::atomic<uint8_t> mFlags{0};
    BitState mInitialBitState = BitState::Low;
    ByteArray mBytes;
    std::vector<LookupEntry> mLookupTable;
    int64_t mSampleCount = 0;
    int64_t mRateNumerator = 1;
    int64_t mRateDenominator = 1;
    bool mHasPackedEntries = false;
};

} // namespace Detail

// A handle (shared pointer to const) over a body; an empty handle stands for
// no data. Reading operations other than NumSamples and SizeInBytes need a
// body (asserted).
class Digital {
public:
    Digital() = default;
    // Codes packed samples; an empty span gives an empty handle.
    Digital(std::span<const uint8_t> packedBits, int64_t rateNumerator, int64_t rateDenominator);
    explicit Digital(std::shared_ptr<const Detail::DigitalInternals> internals)
        : mInternals(std::move(internals))
    {
    }

    [[nodiscard]] explicit operator bool() const { return mInternals != nullptr; }
    [[nodiscard]] const std::shared_ptr<const Detail::DigitalInternals>& GetInternals() const
    {
        return mInternals;
    }

    [[nodiscard]] int64_t NumSamples() const;
    [[nodiscard]] int64_t SizeInBytes() const;
    [[nodiscard]] SampleReference SampleAt(int64_t sample) const;
    [[nodiscard]] RleEntry RleEntryAt(int64_t sample) const;
    [[nodiscard]] BitState BitStateAt(int64_t sample) const;
    [[nodiscard]] BitState GetStartBitState() const;
    [[nodiscard]] uint8_t GetFlags() const;
    void SetFlags(uint8_t flags) const;

private:
    const Detail::DigitalInternals& Body() const;

    std::shared_ptr<const Detail::DigitalInternals> mInternals;
};

// Wraps run-length entries made elsewhere (a file, a device, a generator),
// after checking them (ScanRleEntries): malformed bytes or an initial level
// other than 0 or 1 give an error text instead of a body. Flags 0.
[[nodiscard]] Result<Digital, std::string> TryMakeDigitalInternals(ByteArray bytes,
                                                                   BitState initialState,
                                                                   int64_t rateNumerator,
                                                                   int64_t rateDenominator);

// As TryMakeDigitalInternals; malformed data throws SerializationError
// "Invalid run-length data: <reason>".
[[nodiscard]] Digital MakeDigitalInternals(ByteArray bytes, BitState initialState,
                                           int64_t rateNumerator, int64_t rateDenominator);

} // namespace Varnel::Digital
