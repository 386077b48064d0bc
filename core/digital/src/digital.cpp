/*
 * Holds the sample body behind the digital handles: encoded entries plus a sparse lookup table of
 * sample number, byte index and level. A body is filled once, either by encoding packed bits into
 * runs or by wrapping entry bytes that a scan has already accepted. Reads then take the last
 * lookup entry at or before the sample and walk forward from there, so the table must stay sorted
 * and every index in it must fall on the first byte of an entry. The handle methods forward to the
 * shared body, and an empty handle has none.
 */
#include "digital/digital.h"

#include "digital/rle.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_exception.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace Varnel::Digital {

namespace Detail {

ByteArrayInternals::ByteArrayInternals(const uint8_t* data, uint64_t size,
                                       std::function<void(const uint8_t*, uint64_t)> deleter)
    : mData(data), mSize(size), mDeleter(std::move(deleter))
{
}

ByteArrayInternals::~ByteArrayInternals()
{
    // An empty deleter is allowed and leaves the bytes alone, which suits memory that outlives the
    // array.
    if (mDeleter) {
        mDeleter(mData, mSize);
    }
}

ByteArray MakeByteArrayInternals(const uint8_t* data, uint64_t size,
                                 std::function<void(const uint8_t*, uint64_t)> deleter)
{
    return ByteArray(std::make_shared<const ByteArrayInternals>(data, size, std::move(deleter)));
}

namespace {

// Both strides count encoded bytes, not samples. They bound how far a read has to walk after the
// table search: smaller strides mean shorter walks and a larger table.
constexpr int64_t kEncodedLookupStride = 128;
constexpr uint64_t kWrappedLookupStride = 100;

// The first sample sits in the top bit of the first byte. Swapping the loaded bytes moves it to
// bit 63 on a little-endian machine, so counting leading zeros counts samples in time order. The
// memcpy lets the input start at any alignment.
uint64_t LoadBigEndian64(const uint8_t* bytes)
{
    uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return __builtin_bswap64(value);
}

} // namespace

DigitalInternals::DigitalInternals(int64_t rateNumerator, int64_t rateDenominator)
    : mRateNumerator(rateNumerator), mRateDenominator(rateDenominator)
{
}

void DigitalInternals::BuildDataAndLookupTable(std::span<const uint8_t> rawdata)
{
    mLookupTable.clear();
    // Empty input leaves the table empty too, and the sample count of 0 makes a lookup of any
    // sample from 0 up fail the range check.
    if (rawdata.empty()) {
        mBytes = ByteArray();
        mSampleCount = 0;
        return;
    }
    // Every sample a run of one is the most the entries can take. The scratch
    // is kept per thread and never cleared: the encoder writes only the bytes
    // its runs take, so fresh memory is touched (a page fault per page) no
    // further than the data needs, not over the whole bound.
    thread_local std::unique_ptr<uint8_t[]> scratch;
    thread_local std::size_t scratchSize = 0;
    if (scratchSize < rawdata.size() * 8) {
        scratch = std::make_unique_for_overwrite<uint8_t[]>(rawdata.size() * 8);
        scratchSize = rawdata.size() * 8;
    }
    uint8_t* out = scratch.get();

    // The mask is all ones while the current run is high and zero while it is low. Pending samples
    // belong to the current run but are not written yet, and num_samples counts written runs only.
    // Starting from the level of the first sample keeps the first run from being empty.
    struct {
        uint64_t mStateMask;
        int64_t mPending = 0;
        int64_t mWritePosition = 0;
        int64_t mThreshold = kEncodedLookupStride;
        uint64_t num_samples = 0;
    } encoding_state{(rawdata[0] & 0x80) != 0 ? ~uint64_t{0} : uint64_t{0}};
    auto currentState = [&] {
        return encoding_state.mStateMask != 0 ? BitState::High : BitState::Low;
    };
    mInitialBitState = currentState();
    mLookupTable.push_back({0, 0, mInitialBitState});

    // 64 samples at a time: a run end is one XOR against the state mask and
    // one count of leading zeros.
    const size_t groups = rawdata.size() / 8;
    for (size_t group = 0; group < groups; ++group) {
        uint64_t value = LoadBigEndian64(rawdata.data() + group * 8);
        int bitsLeft = 64;
        while (true) {
            // Samples equal to the current level become 0 bits. With a high mask and a value
            // starting 0xF0, the XOR starts 0x0F, four leading zeros are counted and a run of 4
            // ends there. A difference of 0 is handled apart because __builtin_clzll is undefined
            // for it.
            const uint64_t differing = value ^ encoding_state.mStateMask;
            const int equal = differing == 0 ? 64 : __builtin_clzll(differing);
            // The shift below fills the value with zeros from the right, so a low run can seem to
            // reach past the group; the bits left are the true limit. The test also keeps the
            // shift under 64, and leaves at least one sample pending when the group ends.
            if (equal >= bitsLeft) {
                encoding_state.mPending += bitsLeft;
                break;
            }
            const int64_t run = encoding_state.mPending + equal;
            AppendRle(out, encoding_state.mWritePosition, run);
            encoding_state.num_samples += static_cast<uint64_t>(run);
            encoding_state.mStateMask = ~encoding_state.mStateMask;
            encoding_state.mPending = 0;
            value <<= equal;
            bitsLeft -= equal;
        }
        // The entry describes the pending run: it starts at num_samples and will be written at the
        // current write position. As something is always pending here, the index never ends up
        // past the last entry. The check runs once per group, so gaps can exceed the stride.
        if (encoding_state.mWritePosition >= encoding_state.mThreshold) {
            mLookupTable.push_back({static_cast<int64_t>(encoding_state.num_samples),
                                    static_cast<uint64_t>(encoding_state.mWritePosition),
                                    currentState()});
            encoding_state.mThreshold = encoding_state.mWritePosition + kEncodedLookupStride;
        }
    }
    // The last 1 to 7 bytes, if any, go bit by bit and continue the run left pending by the
    // groups. No lookup entries are added for them.
    for (size_t index = groups * 8; index < rawdata.size(); ++index) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool high = ((rawdata[index] >> bit) & 1) != 0;
            if (high == (encoding_state.mStateMask != 0)) {
                ++encoding_state.mPending;
            } else {
                AppendRle(out, encoding_state.mWritePosition, encoding_state.mPending);
                encoding_state.num_samples += static_cast<uint64_t>(encoding_state.mPending);
                encoding_state.mStateMask = ~encoding_state.mStateMask;
                encoding_state.mPending = 1;
            }
        }
    }
    // A run is otherwise written only when the level changes, so the last one has to be flushed
    // here.
    if (encoding_state.mPending > 0) {
        AppendRle(out, encoding_state.mWritePosition, encoding_state.mPending);
        encoding_state.num_samples += static_cast<uint64_t>(encoding_state.mPending);
    }
    VARNEL_ASSERT(rawdata.size() * 8 == encoding_state.num_samples);

    const auto size = static_cast<uint64_t>(encoding_state.mWritePosition);
    // The body gets a copy of exact size, because the scratch is reused by the next call on this
    // thread.
    auto* copy = new uint8_t[size];
    std::memcpy(copy, out, size);
    mBytes = MakeByteArrayInternals(copy, size, [](const uint8_t* data, uint64_t) { delete[] data; });
    mSampleCount = static_cast<int64_t>(encoding_state.num_samples);
}

int64_t DigitalInternals::SizeInBytes() const
{
    // Adds 24 for each lookup entry and a fixed 88 to the encoded bytes, so one encoded byte with
    // one lookup entry gives 113.
    return static_cast<int64_t>(mBytes.Size()) +
           24 * static_cast<int64_t>(mLookupTable.size()) + 88;
}

const LookupEntry& DigitalInternals::FindLookupEntry(int64_t sample) const
{
    if (sample >= mSampleCount) {
        throw VarnelException("Sample index out of range");
    }
    // Finds the first entry that starts after the sample; the one before it is the last that
    // starts at or before it. The table begins at sample 0, so only a negative sample ends up at
    // the beginning and throws.
    auto found = std::upper_bound(
        mLookupTable.begin(), mLookupTable.end(), sample,
        [](int64_t value, const LookupEntry& entry) { return value < entry.mSampleNumber; });
    if (found == mLookupTable.begin()) {
        throw std::runtime_error("Cannot find sample " + std::to_string(sample));
    }
    return *std::prev(found);
}

SampleReference DigitalInternals::SampleAt(int64_t sample) const
{
    const LookupEntry& entry = FindLookupEntry(sample);
    // shared_from_this makes the cursor a co-owner, so the body must itself be held by a
    // shared_ptr.
    SampleReference reference(shared_from_this(), entry.mByteIndex, entry.mSampleNumber,
                              entry.mBitState);
    reference.AdvanceTo(sample);
    return reference;
}

RleEntry DigitalInternals::RleEntryAt(int64_t sample) const
{
    const LookupEntry& entry = FindLookupEntry(sample);
    const std::span<const uint8_t> bytes = mBytes.Span();
    RleEntry run(bytes, entry.mByteIndex, entry.mSampleNumber, entry.mBitState);
    // After construction a run's byte index already points past its own entry. It therefore serves
    // both as the end check and as the start of the next run, whose level is the opposite one.
    while (!run.Contains(sample)) {
        if (run.mByteIndex >= bytes.size()) {
            throw std::runtime_error("Cannot find sample " + std::to_string(sample));
        }
        run = RleEntry(bytes, run.mByteIndex, run.mFirstSample + run.mSampleCount,
                       Opposite(run.mBitState));
    }
    return run;
}

// The bytes must have passed ScanRleEntries, since this walk has no error path and takes the
// sample count as given. A lookup entry goes to the first entry boundary at least one stride after
// the previous one.
void DigitalInternals::WrapEntriesAndBuildLookupTable(ByteArray bytes, BitState initialState,
                                                      int64_t sampleCount, bool hasPackedEntries)
{
    mInitialBitState = initialState;
    mBytes = std::move(bytes);
    mSampleCount = sampleCount;
    mHasPackedEntries = hasPackedEntries;
    mLookupTable.clear();
    mLookupTable.push_back({0, 0, initialState});
    const std::span<const uint8_t> entries = mBytes.Span();
    uint64_t offset = 0;
    uint64_t last = 0;
    int64_t sample = 0;
    BitState level = initialState;
    while (offset < entries.size()) {
        if (offset - last >= kWrappedLookupStride) {
            mLookupTable.push_back({sample, offset, level});
            last = offset;
        }
        const uint8_t first = entries[offset];
        if ((first & 0x80) != 0) {
            ++offset;
            sample += 7;
            // The level kept here is the one a run would have if it came next. After the packed
            // byte 0x85, whose last sample is high, a following run is low. A packed entry carries
            // its own levels.
            level = Opposite((first & 1) != 0 ? BitState::High : BitState::Low);
        } else {
            sample += ReadRle(entries, offset);
            level = Opposite(level);
        }
    }
}

BitState DigitalInternals::BitStateAt(int64_t sample) const
{
    return SampleAt(sample).GetBitState();
}

} // namespace Detail

RleEntry::RleEntry(std::span<const uint8_t> bytes, uint64_t byteIndex, int64_t firstSample,
                   BitState state)
    : mData(bytes.data()), mSize(bytes.size()), mByteIndex(byteIndex), mFirstSample(firstSample),
      mBitState(state)
{
    // ReadRle moves the byte index on, so it ends up behind this entry.
    mSampleCount = ReadRle(bytes, mByteIndex);
}

Digital::Digital(std::span<const uint8_t> packedBits, int64_t rateNumerator,
                 int64_t rateDenominator)
{
    if (packedBits.empty()) {
        return;
    }
    auto internals = std::make_shared<Detail::DigitalInternals>(rateNumerator, rateDenominator);
    internals->BuildDataAndLookupTable(packedBits);
    mInternals = std::move(internals);
}

const Detail::DigitalInternals& Digital::Body() const
{
    // The count and size getters answer 0 for an empty handle; the calls that need a body come
    // through here instead.
    VARNEL_ASSERT(mInternals != nullptr, "an empty digital handle has no samples to read");
    return *mInternals;
}

int64_t Digital::NumSamples() const { return mInternals ? mInternals->NumSamples() : 0; }
int64_t Digital::SizeInBytes() const { return mInternals ? mInternals->SizeInBytes() : 0; }
SampleReference Digital::SampleAt(int64_t sample) const { return Body().SampleAt(sample); }
RleEntry Digital::RleEntryAt(int64_t sample) const { return Body().RleEntryAt(sample); }
BitState Digital::BitStateAt(int64_t sample) const { return Body().BitStateAt(sample); }
BitState Digital::GetStartBitState() const { return Body().GetStartBitState(); }
uint8_t Digital::GetFlags() const { return Body().GetFlags(); }
void Digital::SetFlags(uint8_t flags) const { Body().SetFlags(flags); }

Result<Digital, std::string> TryMakeDigitalInternals(ByteArray bytes, BitState initialState,
                                                     int64_t rateNumerator, int64_t rateDenominator)
{
    // The level may come from a cast integer, so values outside the two levels are refused before
    // anything is built on them.
    if (initialState != BitState::Low && initialState != BitState::High) {
        return std::string("initial level ") + std::to_string(static_cast<uint32_t>(initialState)) +
               " is neither low nor high";
    }
    const std::span<const uint8_t> entries = bytes.Span();
    const Result<RleScanResult, std::string> scan = ScanRleEntries(entries);
    if (!scan.HasValue()) {
        return scan.Error();
    }

    auto internals = std::make_shared<Detail::DigitalInternals>(rateNumerator, rateDenominator);
    internals->WrapEntriesAndBuildLookupTable(std::move(bytes), initialState,
                                              scan.Value().mSampleCount,
                                              scan.Value().mHasPackedEntries);
    return Digital(std::shared_ptr<const Detail::DigitalInternals>(std::move(internals)));
}

Digital MakeDigitalInternals(ByteArray bytes, BitState initialState, int64_t rateNumerator,
                             int64_t rateDenominator)
{
    Result<Digital, std::string> made =
        TryMakeDigitalInternals(std::move(bytes), initialState, rateNumerator, rateDenominator);
    if (!made.HasValue()) {
        throw SerializationError("Invalid run-length data: " + made.Error());
    }
    return std::move(made).Value();
}

} // namespace Varnel::Digital
