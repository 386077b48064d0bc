/*
 * Stores one digital channel as consecutive run-length chunks: run bytes and lookup metadata sit
 * in two arenas, and a header map keyed by first sample number holds spans into them. A Writer
 * keeps the map's writer lock while records are pushed; the last run of an ordinary record stays
 * open in mPendingData so the next record can extend it, and flushing files the chunk. Trims move
 * mLeftTrim or mRightTrim and release headers, and the map's release hooks then free arena bytes.
 * Configuration, data and done listeners are called once the writer lock is released.
 */
#include "digital_data/digital_data_collection2.h"

#include "allocators/data_reservation.h"
#include "digital/rle.h"

#include "varnel_base/assertions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Varnel::Graph {

namespace {

constexpr uint64_t kDefaultSlabSize = 4194304;
// A collection's own slab manager keeps no returned slab: a slab that goes
// leaves memory at once, so what the collection holds in memory follows what
// it keeps.
constexpr uint64_t kKeptSlabs = 0;

// Lets the constructor test the pointer inside its initializer list, before the header map
// receives it.
std::shared_ptr<Slab::Manager> CheckedAllocator(const DigitalDataCollection2::Configuration& configuration)
{
    VARNEL_ASSERT(configuration.mAllocator != nullptr);
    return configuration.mAllocator;
}

// Both PushBack overloads end here once mRightTrim is set. A trim from the end leaves
// mNextSampleNumber behind the cut, so appended samples would not join on to what was kept.
[[noreturn]] void ThrowDeletedFromEnd()
{
    throw std::runtime_error("cannot write to a collection once deletion has occurred from the end");
}

} // namespace

// Each default configuration makes its own slab manager, so collections built from separate
// defaults share no slabs. The other constructor takes a manager that several collections can
// share.
DigitalDataCollection2::Configuration::Configuration()
    : mAllocator(std::make_shared<Slab::Manager>(kDefaultSlabSize, kKeptSlabs))
{
}

DigitalDataCollection2::Configuration::Configuration(std::shared_ptr<Slab::Manager> allocator)
    : mAllocator(std::move(allocator))
{
}

DigitalDataCollection2::Configuration DigitalDataCollection2::DefaultConfiguration()
{
    return Configuration();
}

DigitalDataCollection2::DigitalDataCollection2(Configuration configuration)
    : mHeaderMap(DataReservationBytes() / sizeof(Digital::PackedMetadataEntry),
                 CheckedAllocator(configuration)),
      mRleArena(configuration.mAllocator),
      mMetadataArena(configuration.mAllocator)
{
    // A slab holds the chunks of seconds of a slow channel: a front trim frees
    // the released chunks' bytes inside the slab it cuts, so that what the
    // collection counts is what it keeps.
    mHeaderMap.SetFreeWithinSlabs(true);
    mRleArena.SetFreeWithinSlabs(true);
    mMetadataArena.SetFreeWithinSlabs(true);
    // The header map decides which chunks go, and these hooks free the matching run and metadata
    // bytes. They capture this, so they are bound to the collection at this address.
    mHeaderMap.mOnReleaseBefore = [this](PackedDigitalData* firstKept) { OnReleaseBefore(firstKept); };
    mHeaderMap.mOnReleaseAtAndAfter = [this](PackedDigitalData* firstReleased) {
        OnReleaseAtAndAfter(firstReleased);
    };
    // What a trim gave up stops counting at once, also where a reader still
    // holds it.
    mHeaderMap.mRecordDataBytes = [](const PackedDigitalData& chunk) {
        return chunk.mRleData.size_bytes() + chunk.mRleMetadata.size_bytes();
    };
    // ComputeMemoryUsageWithoutLock subtracts the bytes held by readers, so the published figure
    // is computed anew when that share changes.
    mHeaderMap.mOnReaderHeldBytesChanged = [this] { UpdateMemoryUsageWithoutLock(); };
}

DigitalDataCollection2::~DigitalDataCollection2() = default;

// Frees the arena bytes in front of the first chunk that stays. This relies on blocks being
// allocated in chunk order, so one address splits released from kept. A null firstKept means no
// filed chunk stays; the pending chunk then marks the border, and without one both arenas are
// emptied.
void DigitalDataCollection2::OnReleaseBefore(PackedDigitalData* firstKept)
{
    if (firstKept != nullptr) {
        mRleArena.FreeBefore(firstKept->mRleData.data());
        // A null mark: no metadata block precedes this raw chunk.
        if (firstKept->mRleMetadata.data() != nullptr) {
            mMetadataArena.FreeBefore(firstKept->mRleMetadata.data());
        }
    } else if (mPendingData.has_value()) {
        mRleArena.FreeBefore(mPendingData->mHeader.mRleData.data());
        // FileEntriesWithoutLock gives a pending chunk its own metadata block, so this pointer
        // needs no null test.
        mMetadataArena.FreeBefore(mPendingData->mHeader.mRleMetadata.data());
    } else {
        mRleArena.Clear();
        mMetadataArena.Clear();
        // The tail pointed into the arena just cleared. Raw chunks filed from here on carry a null
        // mark until a metadata block is allocated again.
        mMetadataTail = nullptr;
    }
    UpdateMemoryUsageWithoutLock();
}

// Frees the blocks from the first released chunk onwards. A pending chunk's block would lie in
// that range, so it must have been filed before the trim.
void DigitalDataCollection2::OnReleaseAtAndAfter(PackedDigitalData* firstReleased)
{
    VARNEL_ASSERT(!mPendingData.has_value(), "Pending data should be flushed before trimming right");
    mRleArena.FreeAfter(firstReleased->mRleData.data());
    if (firstReleased->mRleMetadata.data() != nullptr) {
        mMetadataArena.FreeAfter(firstReleased->mRleMetadata.data());
    } else {
        // A raw chunk filed before any metadata block: every block belongs to
        // a released chunk.
        mMetadataArena.Clear();
    }
    // The old tail may lie in freed memory, so it is dropped.
    mMetadataTail = nullptr;
    UpdateMemoryUsageWithoutLock();
}

uint64_t DigitalDataCollection2::ComputeMemoryUsageWithoutLock() const
{
    const uint64_t held = mMetadataArena.UsedBytes() + mRleArena.UsedBytes() + mHeaderMap.MemoryUsageBytes();
    // Capping the subtrahend keeps the unsigned result from wrapping: 1000 bytes held with 1200
    // counted for readers gives 0.
    return held - std::min(held, mHeaderMap.ReaderHeldBytes());
}

void DigitalDataCollection2::PublishMemoryUsage(uint64_t bytes)
{
    // Sequentially consistent: a full barrier after the publication.
    mMemoryUsageBytes.store(bytes, std::memory_order_seq_cst);
    // The callbacks come after the store, so a listener that asks GetMemoryUsageBytes finds the
    // new figure in place.
    mMemoryUsageCallbacks.InvokeCallbacks(bytes);
}

void DigitalDataCollection2::UpdateMemoryUsageWithoutLock()
{
    PublishMemoryUsage(ComputeMemoryUsageWithoutLock());
}

// Computes under the allocation lock but publishes after letting it go, so listeners do not run
// inside it. The release hooks use the WithoutLock form instead.
void DigitalDataCollection2::UpdateMemoryUsage()
{
    uint64_t bytes = 0;
    {
        auto lock = mHeaderMap.LockAllocations();
        bytes = ComputeMemoryUsageWithoutLock();
    }
    PublishMemoryUsage(bytes);
}

DigitalDataCollection2::Writer DigitalDataCollection2::GetWriter() { return Writer(this); }

// Upper limit for the run bytes of a chunk cut from a long record: kMaxChunkBytes or a quarter
// slab, whichever is smaller, but never less than one entry of the largest size, so a cut can hold
// at least one run. With the default slab of 4194304 bytes the quarter is 1048576.
uint64_t DigitalDataCollection2::MaxChunkBytes() const
{
    return std::max<uint64_t>(Digital::kMaxRleEntryBytes,
                              std::min<uint64_t>(kMaxChunkBytes, mRleArena.Allocator()->SlabSize() / 4));
}

bool DigitalDataCollection2::IsReady() const
{
    // Pairs with the release stores of mReady: a thread that reads true here also sees the
    // sampling configuration written before the store.
    const bool ready = mReady.load(std::memory_order_acquire);
    if (ready) {
        VARNEL_ASSERT(mSamplingConfiguration.has_value());
    }
    return ready;
}

bool DigitalDataCollection2::IsDone() const { return mDone.load(std::memory_order_acquire); }

uint64_t DigitalDataCollection2::GetMemoryUsageBytes() const
{
    return mMemoryUsageBytes.load(std::memory_order_acquire);
}

RegistrationHandle DigitalDataCollection2::RegisterMemoryUsageCallback(std::function<void(uint64_t)> callback)
{
    return mMemoryUsageCallbacks.RegisterCallback(std::move(callback));
}

RegistrationHandle DigitalDataCollection2::RegisterSamplingConfigurationCallback(std::function<void()> callback)
{
    return mSamplingConfigurationCallbacks.RegisterCallback(std::move(callback));
}

RegistrationHandle DigitalDataCollection2::RegisterDataAddedCallback(std::function<void()> callback)
{
    return mDataAddedCallbacks.RegisterCallback(std::move(callback));
}

RegistrationHandle DigitalDataCollection2::RegisterBeginReleasedCallback(std::function<void()> callback)
{
    return mBeginReleasedCallbacks.RegisterCallback(std::move(callback));
}

RegistrationHandle DigitalDataCollection2::RegisterDoneCallback(std::function<void()> callback)
{
    return mDoneCallbacks.RegisterCallback(std::move(callback));
}

// Closes the open run and files the pending chunk; returns false if there is none. A chunk with
// interval 100 to 140 and an open run of 25 samples is filed as 100 to 165, and 165 becomes the
// next sample number. Callers hold the reader lock, since pending state changes together with the
// map.
bool DigitalDataCollection2::FlushPendingDataWithoutLock(HeaderMap::Writer& writer)
{
    if (!mPendingData.has_value()) {
        return false;
    }
    PendingData& pending_data = *mPendingData;
    // The block is ours: the open run's entry goes right behind the closed ones.
    auto* block = const_cast<uint8_t*>(pending_data.mHeader.mRleData.data());
    auto size = static_cast<int64_t>(pending_data.mHeader.mRleData.size());
    // Writes over the entry that was copied in for the last run. The run may have grown since and
    // need a longer entry, which is what the kSpareRleBytes behind the block are for.
    Digital::AppendRle(block, size, pending_data.mLastRleSampleCount);
    pending_data.mHeader.mRleData = std::span<const uint8_t>(block, static_cast<size_t>(size));
    pending_data.mHeader.mSampleInterval.mEnd += pending_data.mLastRleSampleCount;
    mNextSampleNumber = pending_data.mHeader.mSampleInterval.mEnd;
    VARNEL_ASSERT(static_cast<int64_t>(pending_data.mHeader.mRleData.size()) <= pending_data.mRleDataCapacity,
                  "RLE data overflow");
    // pending_data refers into the optional, so the header is copied out before the reset ends its
    // lifetime.
    PackedDigitalData header = pending_data.mHeader;
    mPendingData.reset();
    writer.PushBack(header.mSampleInterval.mBegin, std::move(header));
    writer.Publish();
    return true;
}

// Spans the filed chunks plus the pending one with its open run, without applying the trims;
// callers clamp to those. Filed chunks 0 to 100 and a pending chunk 100 to 140 with 25 open
// samples give 0 to 165.
SampleInterval DigitalDataCollection2::AvailableSamplesWithoutLock(const HeaderMap::Reader& reader) const
{
    SampleInterval available;
    const bool haveChunks = reader.Begin() != reader.End();
    if (haveChunks) {
        available.mBegin = (*reader.Begin())->mSampleInterval.mBegin;
        available.mEnd = (*(reader.End() - 1))->mSampleInterval.mEnd;
    }
    if (mPendingData.has_value()) {
        available.mEnd =
            mPendingData->mHeader.mSampleInterval.mEnd + mPendingData->mLastRleSampleCount;
        if (!haveChunks) {
            available.mBegin = mPendingData->mHeader.mSampleInterval.mBegin;
        }
    }
    return available;
}

// Moves the visible start forward and releases the chunks in front of it. The writer lock is taken
// first, so no push can change the range while the new start is worked out.
void DigitalDataCollection2::ReleaseBeforeThisSampleNumber(int64_t sampleNumber)
{
    std::optional<HeaderMap::Writer> writer(mHeaderMap.GetWriter());
    HeaderMap::Reader reader = mHeaderMap.GetReader([&](const HeaderMap::Reader& range) {
        const SampleInterval available = AvailableSamplesWithoutLock(range);
        if (available.mBegin == available.mEnd) {
            return;
        }
        const int64_t fb = mLeftTrim ? std::max(available.mBegin, *mLeftTrim) : available.mBegin;
        const int64_t fe = mRightTrim ? std::min(available.mEnd, *mRightTrim) : available.mEnd;
        // Clamps the request to what is still visible. With samples 0 to 1000 and a left trim at
        // 200, a request for 150 becomes 200 and changes nothing, while one for 5000 becomes 1000.
        const int64_t before_this_sample_number = std::max(fb, std::min(sampleNumber, fe));
        if (mLeftTrim && before_this_sample_number <= *mLeftTrim) {
            return;
        }
        mLeftTrim = before_this_sample_number;
        if (before_this_sample_number == fe) {
            if (range.Begin() != range.End()) {
                // Even when everything is trimmed, the last filed chunk stays in the map, hidden
                // by mLeftTrim. Later pushes still check their start against its end.
                writer->ReleaseBeforeWithoutLock(range.End() - 1);
            }
            return;
        }
        const HeaderMap::Iterator it = range.FindIntersectingLowerBound(before_this_sample_number);
        // No filed chunk reaches the new start, so it must lie in the pending chunk; this is the
        // case the pending branch of OnReleaseBefore serves.
        if (it == range.End()) {
            VARNEL_ASSERT(mPendingData.has_value());
            VARNEL_ASSERT(before_this_sample_number >= mPendingData->mHeader.mSampleInterval.mBegin);
            VARNEL_ASSERT(before_this_sample_number <= mPendingData->mHeader.mSampleInterval.mEnd + mPendingData->mLastRleSampleCount);
        }
        writer->ReleaseBeforeWithoutLock(it);
    });
    // Publishes and unlocks; the temporary reader still covers the old range,
    // so nothing is freed before the listeners hear of the release.
    writer.reset();
    // Also runs when the request changed nothing, because the early returns leave only the lambda.
    mBeginReleasedCallbacks.InvokeCallbacks();
}

// Moves the visible end back and releases the chunks behind it. The pending chunk is filed first,
// so that the cut only has to deal with chunks in the map.
void DigitalDataCollection2::ReleaseAtAndAfterThisSampleNumber(int64_t sampleNumber)
{
    // One hold of the writer lock from the flush to the trim: no producer can
    // open a new pending chunk in between.
    std::optional<HeaderMap::Writer> writer(mHeaderMap.GetWriter());
    bool flushed = false;
    {
        auto lock = writer->LockReaders();
        flushed = FlushPendingDataWithoutLock(*writer);
    }
    HeaderMap::Reader reader = mHeaderMap.GetReader([&](const HeaderMap::Reader& range) {
        VARNEL_ASSERT(!mPendingData.has_value());
        const SampleInterval available = AvailableSamplesWithoutLock(range);
        const int64_t fb = mLeftTrim ? std::max(available.mBegin, *mLeftTrim) : available.mBegin;
        const int64_t fe = mRightTrim ? std::min(available.mEnd, *mRightTrim) : available.mEnd;
        const int64_t atThisSampleNumber = std::max(fb, std::min(sampleNumber, fe));
        // The end only ever moves back. With samples 0 to 1000 and a right trim at 600, a request
        // for 800 clamps to 600 and returns, while one for 400 sets the trim to 400.
        if ((mRightTrim && atThisSampleNumber >= *mRightTrim) || atThisSampleNumber >= fe) {
            return;
        }
        const HeaderMap::Iterator it = range.FindIntersectingUpperBound(atThisSampleNumber);
        mRightTrim = atThisSampleNumber;
        if (it != range.End()) {
            writer->ReleaseAtAndAfterWithoutLock(it);
        }
    });
    writer.reset();
    // Filing the pending chunk gave readers a new chunk, which is reported only after the writer
    // lock is gone.
    if (flushed) {
        UpdateMemoryUsage();
        mDataAddedCallbacks.InvokeCallbacks();
    }
}

// --- Writer -----------------------------------------------------------------

DigitalDataCollection2::Writer::Writer(DigitalDataCollection2* collection)
    : mCollection(collection)
{
    // The map's writer is held for the whole life of this object, so producers take turns.
    mHeaderWriter.emplace(collection->mHeaderMap.GetWriter());
}

DigitalDataCollection2::Writer::Writer(Writer&& other) noexcept
    : mDoneChanged(std::exchange(other.mDoneChanged, false)),
      mSamplingConfigurationChanged(std::exchange(other.mSamplingConfigurationChanged, false)),
      mDataChanged(std::exchange(other.mDataChanged, false)),
      mCollection(std::exchange(other.mCollection, nullptr)),
      mHeaderWriter(std::move(other.mHeaderWriter))
{
    // A moved-from optional still counts as engaged, so it is emptied here. With the null
    // collection, the destructor of the moved-from writer then does nothing.
    other.mHeaderWriter.reset();
}

DigitalDataCollection2::Writer::~Writer()
{
    if (mCollection == nullptr) {
        return;
    }
    // Releases the writer lock before any listener runs, so a listener may take a writer itself.
    // The order below lets listeners hear of the configuration before the data, and of the data
    // before the end.
    mHeaderWriter.reset();
    if (mSamplingConfigurationChanged) {
        mCollection->mSamplingConfigurationCallbacks.InvokeCallbacks();
    }
    mCollection->UpdateMemoryUsage();
    if (mDataChanged) {
        mCollection->mDataAddedCallbacks.InvokeCallbacks();
    }
    if (mDoneChanged) {
        mCollection->mDoneCallbacks.InvokeCallbacks();
    }
}

void DigitalDataCollection2::Writer::PushBack(const DigitalData& data)
{
    DigitalDataCollection2& collection = *mCollection;
    // Tested before the assertions: SetDone clears this flag, so a late push is dropped quietly
    // instead of failing the mDone check.
    if (!collection.mWriteAllowed) {
        return;
    }
    VARNEL_ASSERT(mCollection->mSamplingConfiguration.has_value());
    VARNEL_ASSERT(!mCollection->mDone.load(std::memory_order_acquire));
    // An empty record leaves before its body is dereferenced and before mDataChanged is set.
    if (data.GetSampleCount() == 0) {
        return;
    }
    if (collection.mRightTrim.has_value()) {
        ThrowDeletedFromEnd();
    }
    mDataChanged = true;

    const auto& body = *data.GetDigital().GetInternals();
    std::span<const uint8_t> bytes = body.GetRleData();
    Digital::BitState level = body.GetStartBitState();
    const uint8_t gapKind = body.GetFlags();
    // The collection keeps run entries only.
    thread_local std::vector<uint8_t> converted;
    // Packed entries are rewritten as runs. The span then views the thread-local buffer, whose
    // capacity later pushes on this thread reuse.
    if (body.HasPackedEntries()) {
        level = Digital::ConvertEntriesToRuns(bytes, level, converted);
        bytes = converted;
    }

    auto lock = mHeaderWriter->LockReaders();
    if (collection.mPendingData.has_value()) {
        PendingData& pending = *collection.mPendingData;
        // A gap record or a change of level cannot extend the open run, so the pending chunk is
        // closed as it stands.
        if (gapKind != 0 || level != pending.mLastRleBitState) {
            collection.FlushPendingDataWithoutLock(*mHeaderWriter);
        } else {
            // The record continues the open run.
            uint64_t offset = 0;
            // Merges the record's first run into the open one. With 25 High samples open and a
            // record of runs 10, 30 and 5 starting High, the open run grows to 35 and the rest
            // starts Low with 30. A record that is used up here leaves the run open for the next
            // push.
            pending.mLastRleSampleCount += Digital::ReadRle(bytes, offset);
            bytes = bytes.subspan(offset);
            if (bytes.empty()) {
                return;
            }
            level = Digital::Opposite(level);
            collection.FlushPendingDataWithoutLock(*mHeaderWriter);
        }
    }

    // Long records are filed as several chunks cut at run boundaries: every
    // chunk but the last is closed at once, and the next one starts at the
    // opposite level. Gap records are single runs and stay whole.
    const uint64_t maxChunkBytes = collection.MaxChunkBytes();
    while (gapKind == 0 && bytes.size() > maxChunkBytes) {
        uint64_t cut = 0;
        // Walks whole entries until the next one would pass the limit. With a limit of 10 and
        // entries of 4 bytes, next goes 4, 8, 12 and the cut is 8. At least one entry is taken, so
        // the outer loop moves on.
        for (;;) {
            uint64_t next = cut;
            (void)Digital::ReadRle(bytes, next);
            if (next > maxChunkBytes && cut != 0) {
                break;
            }
            cut = next;
        }
        uint8_t* rleBlock = collection.mRleArena.AllocateContiguous(cut + kSpareRleBytes);
        std::memcpy(rleBlock, bytes.data(), cut);
        FileEntriesWithoutLock(rleBlock, cut, level, gapKind);
        // Must be read before the flush, which empties mPendingData. The gap kind is 0 in this
        // loop, so the chunk just filed is still pending here.
        level = Digital::Opposite(collection.mPendingData->mLastRleBitState);
        collection.FlushPendingDataWithoutLock(*mHeaderWriter);
        bytes = bytes.subspan(cut);
    }

    // At least one entry is left at this point, because each cut is no larger than the limit and
    // the loop runs only above it.
    uint8_t* rleBlock = collection.mRleArena.AllocateContiguous(bytes.size() + kSpareRleBytes);
    std::memcpy(rleBlock, bytes.data(), bytes.size());
    FileEntriesWithoutLock(rleBlock, bytes.size(), level, gapKind);
}

// Indexes a block of entries and opens it as the pending chunk. The caller holds the reader lock,
// has flushed any earlier pending chunk, and passes a block from mRleArena with kSpareRleBytes of
// room behind byteCount, since the capacity recorded below counts on it.
void DigitalDataCollection2::Writer::FileEntriesWithoutLock(uint8_t* rleBlock, uint64_t byteCount,
                                                           Digital::BitState level, uint8_t gapKind)
{
    DigitalDataCollection2& collection = *mCollection;
    const uint64_t metadataCount = Digital::CalculateRequiredMetadataEntriesForRleDataSize(byteCount);
    uint8_t* metadataBlock = collection.mMetadataArena.AllocateContiguous(
        metadataCount * sizeof(Digital::PackedMetadataEntry));
    // Remembers the end of the newest metadata block, which raw chunks use as their position mark.
    collection.mMetadataTail = metadataBlock + metadataCount * sizeof(Digital::PackedMetadataEntry);
    auto* metadata = reinterpret_cast<Digital::PackedMetadataEntry*>(metadataBlock);
    const std::span<Digital::PackedMetadataEntry> metadataSpan(metadata, metadataCount);
    const Digital::WriteRleMetadataResult last = Digital::WriteRleMetadata(
        std::span<const uint8_t>(rleBlock, byteCount), level, metadataSpan);

    const int64_t start_sample = collection.mNextSampleNumber;
    if (mHeaderWriter->Begin() != mHeaderWriter->End()) {
        const HeaderMap::Iterator end = mHeaderWriter->End() - 1;
        VARNEL_ASSERT(start_sample == (*end)->mSampleInterval.mEnd);
    }
    VARNEL_ASSERT(!mCollection->mPendingData.has_value());

    PendingData pending;
    pending.mHeader.mSamplingConfiguration = *collection.mSamplingConfiguration;
    // Both counts are taken before this chunk is added, so a gap does not count itself: the first
    // kind 2 gap stores 0 and the chunk after it 1.
    pending.mHeader.mKind2GapsBefore = collection.mKind2GapCount;
    pending.mHeader.mKind1GapsBefore = collection.mKind1GapCount;
    pending.mHeader.mGapKind = gapKind;
    pending.mHeader.mInitialBitState = level;
    // The interval and run bytes stop short of the last run, which is kept apart as open. Runs of
    // 40 and 25 starting at sample 100 give 100 to 140 with 25 open samples.
    pending.mHeader.mSampleInterval = {start_sample, start_sample + last.mLastRleSampleOffset};
    pending.mHeader.mRleData =
        std::span<const uint8_t>(rleBlock, static_cast<size_t>(last.mLastRleByteOffset));
    pending.mHeader.mRleMetadata = metadataSpan;
    pending.mRleDataCapacity = static_cast<int64_t>(byteCount) + kSpareRleBytes;
    pending.mLastRleBitState = last.mLastRleBitState;
    pending.mLastRleSampleCount = last.mLastRleSampleCount;
    pending.mLastRleByteOffset = last.mLastRleByteOffset;
    collection.mPendingData = pending;

    // Gap chunks are closed at once, so a following record at the same level cannot grow into
    // them.
    if (gapKind == 2) {
        ++collection.mKind2GapCount;
        collection.FlushPendingDataWithoutLock(*mHeaderWriter);
    } else if (gapKind == 1) {
        ++collection.mKind1GapCount;
        collection.FlushPendingDataWithoutLock(*mHeaderWriter);
    }
}

// Takes a block the caller has already filled and copies nothing, so the block needs the same
// spare room that PushBack allocates.
void DigitalDataCollection2::Writer::FileLoadedRecord(uint8_t* rleBlock, uint64_t byteCount,
                                                     Digital::BitState level, uint8_t gapKind)
{
    mDataChanged = true;
    auto lock = mHeaderWriter->LockReaders();
    // Records of a load never continue an open run: they are gap chunks.
    mCollection->FlushPendingDataWithoutLock(*mHeaderWriter);
    FileEntriesWithoutLock(rleBlock, byteCount, level, gapKind);
}

// Checks and files a pre-coded chunk. Interval, byte range and level are tested before arena space
// is used, and the entries are scanned in the arena copy, so the bytes checked are the bytes kept.
void DigitalDataCollection2::Writer::PushBack(const RawDigitalData& data)
{
    DigitalDataCollection2& collection = *mCollection;
    if (!collection.mWriteAllowed) {
        return;
    }
    if (collection.mRightTrim.has_value()) {
        ThrowDeletedFromEnd();
    }
    if (data.mRleByteCount == 0 || data.mSampleInterval.mEnd <= data.mSampleInterval.mBegin) {
        throw std::invalid_argument("Raw digital chunk holds no samples");
    }
    // Widening to 64 bits keeps the sum from wrapping: offset 4294967295 plus count 1 gives
    // 4294967296, not 0.
    if (uint64_t{data.mRleByteOffset} + data.mRleByteCount > data.mData.Size()) {
        throw std::invalid_argument("Raw digital chunk entries lie outside its bytes");
    }
    if (data.mInitialBitState != Digital::BitState::Low &&
        data.mInitialBitState != Digital::BitState::High) {
        throw std::invalid_argument("Raw digital chunk has an invalid initial level");
    }

    // No spare bytes are needed, because a raw chunk is filed closed and its last run is never
    // extended.
    uint8_t* rleBlock = collection.mRleArena.AllocateContiguous(data.mRleByteCount);
    data.mData.Copy(rleBlock, data.mRleByteOffset, data.mRleByteCount);
    const std::span<const uint8_t> bytes(rleBlock, data.mRleByteCount);
    // The entries come from a device: check them before any reader decodes
    // them. A refused block stays unused in the arena until its slab goes.
    const Result<Digital::RleScanResult, std::string> scan = Digital::ScanRleEntries(bytes);
    if (!scan.HasValue()) {
        throw std::invalid_argument("Raw digital chunk is malformed: " + scan.Error());
    }
    if (scan.Value().mHasPackedEntries) {
        throw std::invalid_argument("Raw digital chunk holds packed entries");
    }
    // Later chunks are placed by this interval, so it must match the decoded length: runs of 40
    // and 25 fit 100 to 165.
    if (scan.Value().mSampleCount != data.mSampleInterval.mEnd - data.mSampleInterval.mBegin) {
        throw std::invalid_argument(fmt::format(
            "Raw digital chunk entries cover {} samples, its interval {}", scan.Value().mSampleCount,
            data.mSampleInterval.mEnd - data.mSampleInterval.mBegin));
    }

    FileRawChunk(bytes, data.mSampleInterval, data.mInitialBitState, data.mSamplingConfiguration);
}

// Files entries that already lie in mRleArena, as the header keeps only a span to them. The chunk
// bypasses mPendingData, so a record pushed next starts a new chunk even at the same level.
void DigitalDataCollection2::Writer::FileRawChunk(std::span<const uint8_t> entries, const SampleInterval& interval,
                                                 Digital::BitState initial,
                                                 const SamplingConfiguration& configuration)
{
    DigitalDataCollection2& collection = *mCollection;
    auto lock = mHeaderWriter->LockReaders();
    // Chunks stay in sample order: the open run is closed first.
    collection.FlushPendingDataWithoutLock(*mHeaderWriter);
    if (mHeaderWriter->Begin() != mHeaderWriter->End()) {
        const HeaderMap::Iterator end = mHeaderWriter->End() - 1;
        // Compared after the flush, so the previous end includes the run that was open. In an
        // empty map the first raw chunk may start at any sample.
        if ((*end)->mSampleInterval.mEnd != interval.mBegin) {
            throw std::invalid_argument(fmt::format(
                "Raw digital chunk starts at sample {}, the previous chunk ends at {}",
                interval.mBegin, (*end)->mSampleInterval.mEnd));
        }
    }
    mDataChanged = true;
    if (!collection.mSamplingConfiguration.has_value()) {
        collection.mSamplingConfiguration = configuration;
        // Set after the configuration is written, so IsReady never shows true without it. Only the
        // first raw chunk of an unconfigured collection gets here; later ones must match.
        collection.mReady.store(true, std::memory_order_release);
        mSamplingConfigurationChanged = true;
    } else {
        VARNEL_ASSERT(mCollection->mSamplingConfiguration == configuration);
    }

    PackedDigitalData header;
    header.mSamplingConfiguration = configuration;
    header.mKind2GapsBefore = collection.mKind2GapCount;
    header.mKind1GapsBefore = collection.mKind1GapCount;
    header.mGapKind = 0;
    header.mInitialBitState = initial;
    header.mSampleInterval = interval;
    header.mRleData = entries;
    // An empty span that carries only a position: the end of the newest metadata block when this
    // chunk was filed. The release hooks cut the metadata arena there, and its zero size adds
    // nothing to the record's byte count.
    header.mRleMetadata = std::span<const Digital::PackedMetadataEntry>(
        reinterpret_cast<const Digital::PackedMetadataEntry*>(collection.mMetadataTail), 0);
    mHeaderWriter->PushBack(header.mSampleInterval.mBegin, std::move(header));
    // A record pushed next continues right after this chunk.
    collection.mNextSampleNumber = interval.mEnd;
}

void DigitalDataCollection2::Writer::SetSamplingConfiguration(const SamplingConfiguration& configuration)
{
    // The configuration can be set once only, as filed chunks carry copies of it.
    VARNEL_ASSERT(!mCollection->mSamplingConfiguration.has_value());
    {
        auto lock = mHeaderWriter->LockReaders();
        mCollection->mSamplingConfiguration = configuration;
    }
    mCollection->mReady.store(true, std::memory_order_release);
    mSamplingConfigurationChanged = true;
}

void DigitalDataCollection2::Writer::SetNextSampleNumber(int64_t sampleNumber)
{
    // Chunks take their start from this number and must join the previous end, so changing it
    // after the first one would break the chain.
    VARNEL_ASSERT(mHeaderWriter->Begin() == mHeaderWriter->End(),
                  "Can only set start sample number when collection is empty");
    mCollection->mNextSampleNumber = sampleNumber;
}

void DigitalDataCollection2::Writer::SetWriteAllowed(bool allowed)
{
    mCollection->mWriteAllowed = allowed;
}

void DigitalDataCollection2::Writer::SetDone()
{
    VARNEL_ASSERT(!mCollection->mDone.load(std::memory_order_acquire));
    // Pushes after this are dropped quietly. The done listeners wait for the writer's destructor,
    // and an open run stays pending until it is flushed.
    mCollection->mWriteAllowed = false;
    mCollection->mDone.store(true, std::memory_order_seq_cst);
    mDoneChanged = true;
}

// Files the open run without waiting for more data. A later record at the same level then starts a
// new chunk, so neighbouring chunks can meet at equal levels.
void DigitalDataCollection2::Writer::FlushPendingData()
{
    auto lock = mHeaderWriter->LockReaders();
    if (mCollection->FlushPendingDataWithoutLock(*mHeaderWriter)) {
        mDataChanged = true;
    }
}

} // namespace Varnel::Graph
