/*
 * Gives one channel's chunks consecutive sample numbers and passes storage, trimming and release
 * on to the chunk store behind mChunks. A push turns the running sample counter into the chunk's
 * interval and moves the counter on only if the store accepts the chunk. Readers pair a registered
 * store reader with a copy of the sampling configuration, from which they convert sample numbers
 * to times. The configuration, the write gate and the counter share mMutex, which is taken before
 * any lock of the store.
 */
#pragma once

// Member bodies of SampledChunkCollection. Included only by the translation
// units that instantiate it (explicitly, for the closed set of chunk types).

#include "sync_data/sampled_chunk_collection.h"
#include "sync_data/synchronous_data_collection_impl.h"

#include <utility>

namespace Varnel::Graph {

// ---- ReaderBase -----------------------------------------------------------

template <typename T>
SampledChunkCollection<T>::ReaderBase::ReaderBase(SamplingConfiguration configuration,
                                                  typename Chunks::Reader chunks)
    : mSamplingConfiguration(configuration),
      mChunks(std::make_unique<typename Chunks::Reader>(std::move(chunks)))
{
}

template <typename T>
SampledChunkCollection<T>::ReaderBase::ReaderBase(ReaderBase&&) noexcept = default;

template <typename T>
typename SampledChunkCollection<T>::ReaderBase&
SampledChunkCollection<T>::ReaderBase::operator=(ReaderBase&&) noexcept = default;

template <typename T>
SampledChunkCollection<T>::ReaderBase::~ReaderBase() = default;

template <typename T>
SampleInterval SampledChunkCollection<T>::ReaderBase::GetSampleInterval() const
{
    return mChunks->GetSampleInterval();
}

template <typename T>
GraphInterval SampledChunkCollection<T>::ReaderBase::GetGraphInterval() const
{
    // Uses the reader's own copy of the configuration, so a later SetSamplingConfiguration on the
    // collection does not shift these times.
    return SampleIntervalToGraphInterval(GetSampleInterval(), mSamplingConfiguration);
}

// ---- Collection -----------------------------------------------------------

template <typename T>
SampledChunkCollection<T>::SampledChunkCollection(const Configuration& configuration)
    : mChunks(std::make_shared<Chunks>(configuration))
{
}

template <typename T>
SampledChunkCollection<T>::~SampledChunkCollection() = default;

template <typename T>
void SampledChunkCollection<T>::SetSamplingConfiguration(const SamplingConfiguration& configuration)
{
    std::lock_guard lock(mMutex);
    mSamplingConfiguration = configuration;
    mReady = true;
}

template <typename T>
bool SampledChunkCollection<T>::IsReady() const
{
    std::lock_guard lock(mMutex);
    return mReady;
}

template <typename T>
SamplingConfiguration SampledChunkCollection<T>::GetSamplingConfiguration() const
{
    std::lock_guard lock(mMutex);
    return mSamplingConfiguration;
}

template <typename T>
void SampledChunkCollection<T>::SetWriteAllowed(bool allowed)
{
    std::lock_guard lock(mMutex);
    // A push holds the same mutex throughout, so once a call with false returns, no earlier push
    // is still storing.
    mWriteAllowed = allowed;
}

template <typename T>
bool SampledChunkCollection<T>::PushBack(std::shared_ptr<const T> data)
{
    std::lock_guard lock(mMutex);
    if (!mWriteAllowed || !data) {
        return false;
    }
    // Read before the move below empties the pointer.
    const int64_t count = data->GetSampleCount();
    const int64_t first = mNextSampleNumber;
    // The store takes its own mutex (after ours).
    if (!mChunks->PushBack(Chunk{std::move(data), {first, first + count}})) {
        return false;
    }
    // Reached only after a successful store: with 1000 next, a 256-sample chunk covers {1000,
    // 1256} and 1256 is next. After a refusal or an exception the next chunk starts at 1000 again,
    // leaving no gap.
    mNextSampleNumber = first + count;
    return true;
}

template <typename T>
int64_t SampledChunkCollection<T>::GetNextSampleNumber() const
{
    std::lock_guard lock(mMutex);
    return mNextSampleNumber;
}

template <typename T>
GraphInterval SampledChunkCollection<T>::GetGraphInterval() const
{
    std::lock_guard lock(mMutex);
    const SampleInterval stored = mChunks->GetSampleInterval();
    // An empty store reports {0, 0}, which the conversion would treat as sample zero's time.
    if (stored.mBegin == stored.mEnd) {
        return {};
    }
    return SampleIntervalToGraphInterval(stored, mSamplingConfiguration);
}

template <typename T>
void SampledChunkCollection<T>::ReleaseUnneededData()
{
    mChunks->ReleaseUnreferencedData();
}

template <typename T>
int64_t SampledChunkCollection<T>::GetSizeInBytes() const
{
    return mChunks->GetSizeInBytes();
}

template <typename T>
void SampledChunkCollection<T>::ReleaseBeforeThisSampleNumber(int64_t sampleNumber)
{
    // A release callback run inside this call runs with mMutex held, so it must not call a member
    // that locks it.
    std::lock_guard lock(mMutex);
    mChunks->ReleaseBeforeThisSampleNumber(sampleNumber);
}

template <typename T>
void SampledChunkCollection<T>::ReleaseAfterThisSampleNumber(int64_t sampleNumber)
{
    std::lock_guard lock(mMutex);
    mChunks->ReleaseAfterThisSampleNumber(sampleNumber);
}

template <typename T>
typename SampledChunkCollection<T>::ReaderBase SampledChunkCollection<T>::TakeReader()
{
    // One lock spans both steps, so the configuration cannot change between copying it and
    // registering the reader.
    std::lock_guard lock(mMutex);
    return ReaderBase(mSamplingConfiguration, mChunks->GetReader());
}

} // namespace Varnel::Graph
