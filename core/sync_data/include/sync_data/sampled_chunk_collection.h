#pragma once

// The part the sample collections built on a SynchronousDataCollection share
// (the analog collection, the node-local digital collection): it numbers the
// chunks it is given from the next free sample number, keeps the channel's
// sampling configuration and ready flag, gates writing, trims by sample
// number, and hands out readers that carry the sampling configuration taken
// with them. A wrapper derives from it and adds its own reader with its
// iterators (deriving from ReaderBase).
//
// Any thread may call the collection. Lock order: mMutex, then the store's
// mutexes; the store's PushBack takes its own mutex, so mMutex is the only
// lock held when it is called. Readers take no lock and are used by one
// thread at a time.
//
// The member bodies are in sampled_chunk_collection_impl.h, which only the
// translation units that instantiate a collection include.

#include "sync_data/synchronous_data_collection.h"
#include "varnel_base/graph_time.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace Varnel::Graph {

// The time of a sample number: sample zero is the configuration's sample-zero
// time itself, any other sample number is offset from it by number / rate.
[[nodiscard]] GraphTime TimeOfSampleNumber(const SamplingConfiguration& configuration,
                                           int64_t sampleNumber);

template <typename T>
class SampledChunkCollection {
public:
    using Chunks = SynchronousDataCollection<T>;
    using Chunk = SampleData<T>;
    using Configuration = typename Chunks::Configuration;

    // What every wrapper's reader holds: the sampling configuration when it
    // was taken and the registered chunk reader. Move-only.
    class ReaderBase {
    public:
        ReaderBase(ReaderBase&&) noexcept;
        ReaderBase& operator=(ReaderBase&&) noexcept;
        ReaderBase(const ReaderBase&) = delete;
        ReaderBase& operator=(const ReaderBase&) = delete;
        ~ReaderBase();

        // The sample numbers the reader covers, trims applied.
        [[nodiscard]] SampleInterval GetSampleInterval() const;
        [[nodiscard]] GraphInterval GetGraphInterval() const;
        [[nodiscard]] const SamplingConfiguration& GetSamplingConfiguration() const
        {
            return mSamplingConfiguration;
        }

    protected:
        friend class SampledChunkCollection;
        ReaderBase(SamplingConfiguration configuration, typename Chunks::Reader chunks);

        SamplingConfiguration mSamplingConfiguration;
        // By pointer, so iterators stay valid when the reader moves.
        std::unique_ptr<typename Chunks::Reader> mChunks;
    };

    explicit SampledChunkCollection(const Configuration& configuration);
    SampledChunkCollection(const SampledChunkCollection&) = delete;
    SampledChunkCollection& operator=(const SampledChunkCollection&) = delete;
    ~SampledChunkCollection();

    // Stores it and makes the collection ready; the last call wins.
    void SetSamplingConfiguration(const SamplingConfiguration& configuration);
    [[nodiscard]] bool IsReady() const;
    [[nodiscard]] SamplingConfiguration GetSamplingConfiguration() const;
    // Open at construction.
    void SetWriteAllowed(bool allowed);

    // Numbers the chunk from the next sample number and stores it. False (and
    // nothing numbered) while writing is not allowed, for a null chunk and
    // for one the store refuses (empty, or outside the trims). Throws
    // std::runtime_error "Cannot push beyond the newest index to keep" for a
    // chunk that passes the trims after the back was cut. Takes mMutex, then
    // (inside the store's PushBack) the store's mutex; the caller holds
    // neither.
    bool PushBack(std::shared_ptr<const T> data);
    [[nodiscard]] int64_t GetNextSampleNumber() const;
    // Of the stored chunks, trims not applied; zero times when empty.
    [[nodiscard]] GraphInterval GetGraphInterval() const;

    // Runs the store's release of what no reader and no trim keeps.
    void ReleaseUnneededData();
    // Lock-free.
    [[nodiscard]] int64_t GetSizeInBytes() const;

protected:
    // The trims by sample number, under mMutex. Samples before `sampleNumber`
    // go (it stays); samples after `sampleNumber` go (it stays readable).
    void ReleaseBeforeThisSampleNumber(int64_t sampleNumber);
    void ReleaseAfterThisSampleNumber(int64_t sampleNumber);

    // A reader over what new readers may see, with the current configuration.
    [[nodiscard]] ReaderBase TakeReader();

    mutable std::mutex mMutex;  // guards every member below (mChunks' pointer, not its contents)
    bool mReady = false;
    SamplingConfiguration mSamplingConfiguration;
    int64_t mNextSampleNumber = 0;
    bool mWriteAllowed = true;
    std::shared_ptr<Chunks> mChunks;
};

} // namespace Varnel::Graph
