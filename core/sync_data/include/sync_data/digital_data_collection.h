#pragma once

// A node-local store of one digital channel's incoming DigitalData records on
// a SynchronousDataCollection: numbering, sampling configuration, write gate
// and trims come from SampledChunkCollection; this adds the reader's
// iterators that walk the stored samples run by run and find edges across
// record boundaries. The digital trigger node keeps one per input channel.
//
// Any thread may call the collection (locking as in SampledChunkCollection).
// Readers and iterators take no lock and are used by one thread at a time;
// an iterator must not outlive its reader.

#include "digital_data/digital_data.h"
#include "sync_data/sampled_chunk_collection.h"
#include "varnel_base/graph_time.h"

#include <cstdint>
#include <limits>
#include <memory>

namespace Varnel::Graph {

extern template class Detail::DataCollectionInternals<SampleData<DigitalData>>;
extern template class SynchronousDataCollection<DigitalData>;
extern template class SampledChunkCollection<DigitalData>;

class DigitalDataCollection : public SampledChunkCollection<DigitalData> {
public:
    static constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

    class Reader : public ReaderBase {
    public:
        // Stands on one sample (or the end, whose position is the reader's
        // end sample). Compared by position.
        class Iterator {
        public:
            Iterator() = default;

            [[nodiscard]] int64_t Position() const { return mPosition; }
            // Asserted not to be the end iterator.
            [[nodiscard]] Digital::BitState GetBitState() const;
            // The current record is a gap-filling record (flags not 0).
            [[nodiscard]] bool IsGap() const;
            [[nodiscard]] GraphTime GetTime() const;
            [[nodiscard]] bool IsEnd() const { return mRecord == nullptr; }

            Iterator& operator++() { return *this += 1; }
            Iterator& operator--() { return *this += -1; }
            // Moves by samples, clamped to [first sample, end sample].
            Iterator& operator+=(int64_t n);

            // To the first later sample whose level differs from the current
            // one; true when found. With a limit before that edge, stops on
            // the limit (false). When the data ends: without a limit becomes
            // the end iterator, with one stays where it is (false).
            bool NextEdge(int64_t limit = kNoLimit);
            // NextEdge limited to the end of the record n - 1 records after the
            // current one (the reader's last record when there are fewer).
            bool NextEdgeWithinRecords(int64_t n);
            // To the first sample of the run that holds the sample before the
            // current position; true when that is an edge, false when the
            // reader's first sample was reached without one.
            bool PreviousEdge();
            // kind 0 rising (high after), 1 falling, 2 either; a copy of
            // `limit` when there is none before it.
            [[nodiscard]] Iterator FindNextEdge(int kind, const Iterator& limit) const;
            // 2: the level stays the same through `sampleNumber`; 0: it changes
            // first (the first changed sample goes to `nextEdge`); 1: the data
            // ends first, or this is the end iterator.
            [[nodiscard]] int Classify(int64_t sampleNumber, int64_t& nextEdge) const;

            [[nodiscard]] bool operator==(const Iterator& other) const
            {
                return mPosition == other.mPosition;
            }
            [[nodiscard]] auto operator<=>(const Iterator& other) const
            {
                return mPosition <=> other.mPosition;
            }

        private:
            friend class Reader;
            Iterator(const Reader& reader);
            void LoadRecord(uint64_t index);
            void SetPosition(int64_t sampleNumber);
            void BecomeEnd();
            [[nodiscard]] bool IsLastRecord() const;

            SamplingConfiguration mSamplingConfiguration;
            const Chunks::Reader* mReader = nullptr;
            SampleInterval mReaderInterval;
            const DigitalData* mRecord = nullptr;
            SampleInterval mRecordInterval;
            uint64_t mRecordIndex = 0;
            Digital::SampleReference mReference;
            int64_t mPosition = 0;
        };

        // Walks run starts by decoding a record's run entries directly
        // (collection records hold run entries only).
        class EdgeIterator {
        public:
            EdgeIterator() = default;
            [[nodiscard]] int64_t Position() const { return mPosition; }
            [[nodiscard]] Digital::BitState GetBitState() const
            {
                return mLevel != 0 ? Digital::BitState::High : Digital::BitState::Low;
            }
            [[nodiscard]] bool IsEnd() const { return mRecord == nullptr; }
            [[nodiscard]] bool operator==(const EdgeIterator& other) const
            {
                return mPosition == other.mPosition;
            }
            [[nodiscard]] auto operator<=>(const EdgeIterator& other) const
            {
                return mPosition <=> other.mPosition;
            }

            // To the next run start where the level changes (runs continuing
            // across a record boundary are one run). At a record boundary a
            // gap record counts as a change only with `stopAtGap`. Past
            // `limit` (when given) becomes a copy of it; at the end of the
            // data becomes `limit` or the end iterator. False when no run
            // start was reached.
            bool Next(const EdgeIterator* limit, bool stopAtGap);

        private:
            friend class Reader;
            void LoadRecord(uint64_t index);
            void BecomeEnd();

            const Chunks::Reader* mReader = nullptr;
            SampleInterval mReaderInterval;
            const DigitalData* mRecord = nullptr;
            SampleInterval mRecordInterval;
            uint64_t mRecordIndex = 0;
            const uint8_t* mBytes = nullptr;
            uint64_t mByteCount = 0;
            uint64_t mBytePosition = 0;  // just after the current run's entry
            int64_t mSamplesBefore = 0;  // of the current run, within the record
            int64_t mRunLength = 0;
            int mLevel = 0;
            int64_t mPosition = 0;
        };

        [[nodiscard]] Iterator Begin() const;
        [[nodiscard]] Iterator End() const;
        // The end iterator for a sample outside the reader.
        [[nodiscard]] Iterator IteratorAt(int64_t sampleNumber) const;
        // At the first sample of the run that holds the sample (runs that
        // continue from earlier records included); the end iterator outside.
        [[nodiscard]] EdgeIterator FindEdge(int64_t sampleNumber) const;

    private:
        friend class DigitalDataCollection;
        explicit Reader(ReaderBase&& base);
    };

    // No size accounting; releases run at once on the calling thread.
    DigitalDataCollection();
    explicit DigitalDataCollection(const Configuration& configuration);
    ~DigitalDataCollection();

    [[nodiscard]] Reader GetReader();

    using SampledChunkCollection::ReleaseAfterThisSampleNumber;
    using SampledChunkCollection::ReleaseBeforeThisSampleNumber;
};

} // namespace Varnel::Graph
