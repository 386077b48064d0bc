#pragma once

// The raw 16-bit samples of one analog channel of a capture: AnalogData
// chunks numbered by sample on top of a SynchronousDataCollection. Writers
// append chunks and the collection gives them consecutive sample numbers
// (SampledChunkCollection); readers take frozen, registered views with the
// channel's sampling configuration, walk them with iterators, search them for
// values and ask for minimum/maximum ranges.
//
// Owned through std::shared_ptr by the session's DataCollectionManager. Any
// thread may call the collection (locking as in SampledChunkCollection).
// Readers and their iterators belong to one thread each and take no lock.

#include "analog_data/analog_data.h"
#include "graph_data/analog_samples_copy.h"
#include "graph_data/linear_transform.h"
#include "sync_data/sampled_chunk_collection.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/value_records.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Varnel {
class VarnelBinaryOutputArchive;
class VarnelBinaryInputArchive;
} // namespace Varnel

namespace Varnel::Graph {

extern template class Detail::DataCollectionInternals<SampleData<AnalogData>>;
extern template class SynchronousDataCollection<AnalogData>;
extern template class SampledChunkCollection<AnalogData>;

class AnalogDataCollection : public SampledChunkCollection<AnalogData> {
public:
    class Reader : public ReaderBase {
    public:
        // A position on one sample of the reader (or its end). A cheap value;
        // the reader must outlive it. Comparisons and arithmetic act on the
        // sample number.
        class Iterator {
        public:
            Iterator() = default;

            // The raw code of the current sample (bounds-checked in its chunk;
            // asserted not to be the end iterator).
            [[nodiscard]] int16_t operator*() const;
            // The transform applied to the raw code.
            [[nodiscard]] double GetValue() const;
            [[nodiscard]] int64_t GetSampleNumber() const { return mSampleNumber; }
            [[nodiscard]] GraphTime GetTime() const;
            [[nodiscard]] bool AtEnd() const;

            Iterator& operator++() { return *this += 1; }
            Iterator operator++(int);
            Iterator& operator--() { return *this -= 1; }
            Iterator operator--(int);
            // Moving below the reader's first sample throws std::range_error
            // "Provided SampleNumber is out of range for this Reader".
            Iterator& operator+=(int64_t n);
            Iterator& operator-=(int64_t n) { return *this += -n; }
            [[nodiscard]] Iterator operator+(int64_t n) const;
            [[nodiscard]] Iterator operator-(int64_t n) const;
            [[nodiscard]] int64_t operator-(const Iterator& other) const
            {
                return mSampleNumber - other.mSampleNumber;
            }
            [[nodiscard]] bool operator==(const Iterator& other) const
            {
                return mSampleNumber == other.mSampleNumber;
            }
            [[nodiscard]] auto operator<=>(const Iterator& other) const
            {
                return mSampleNumber <=> other.mSampleNumber;
            }

            // The codes from the current sample to the end of its chunk (not
            // beyond the reader's end); empty at the end.
            struct Span {
                const int16_t* mData = nullptr;
                uint64_t mCount = 0;
            };
            [[nodiscard]] Span GetChunkSpan() const;

            // Forward to the first sample (the current one included) whose code
            // is >=, >, <=, < the value; to the end when none.
            void AdvanceToNextValueGE(int16_t value);
            void AdvanceToNextValueGT(int16_t value);
            void AdvanceToNextValueLE(int16_t value);
            void AdvanceToNextValueLT(int16_t value);
            // A copy one sample on, then searched GT or LT.
            [[nodiscard]] Iterator FindNextGT(int16_t value) const;
            [[nodiscard]] Iterator FindNextLT(int16_t value) const;
            // Backward to the last sample at or before the current one that
            // qualifies; false (on the first sample) when none does. The end
            // iterator starts from the last sample.
            bool RetreatToPreviousValueGE(int16_t value);
            bool RetreatToPreviousValueGT(int16_t value);
            bool RetreatToPreviousValueLE(int16_t value);
            bool RetreatToPreviousValueLT(int16_t value);

            struct Crossing;
            // kind 0 rising, 1 falling, anything else either; maxDistance 0
            // means no limit.
            [[nodiscard]] Crossing FindNextCrossing(int16_t threshold, int kind,
                                                    int64_t maxDistance) const;

        private:
            friend class Reader;
            Iterator(const Reader* reader, int64_t sampleNumber);
            void MoveTo(int64_t sampleNumber);
            void BecomeEnd();
            void Advance(int16_t value, AnalogData::Predicate predicate);
            bool Retreat(int16_t value, bool (*satisfies)(int16_t code, int16_t value));

            const Chunks::Reader* mReader = nullptr;
            SamplingConfiguration mSamplingConfiguration;
            LinearTransform mTransform;
            int64_t mSampleNumber = 0;
            const Chunk* mChunk = nullptr;
            uint64_t mChunkIndex = 0;
            SampleInterval mReaderInterval;
        };

        // Status 0: a crossing, the iterator on its first sample; 1: the limit
        // (maxDistance samples on) came first, the iterator on it; 2: the data
        // ended, the end iterator.
        struct Iterator::Crossing {
            int32_t mStatus = 2;
            Iterator mIterator;
        };

        [[nodiscard]] LinearTransform GetTransform() const { return mTransform; }
        // Affects iterators made afterwards.
        void SetTransform(LinearTransform transform) { mTransform = transform; }
        // Asserted to have been set.
        [[nodiscard]] AcquisitionInfo GetAcquisitionInfo() const;
        void SetAcquisitionInfo(AcquisitionInfo info) { mAcquisitionInfo = info; }

        [[nodiscard]] Iterator Begin() const;
        [[nodiscard]] Iterator End() const;
        // At the sample when inside the reader's interval, else End().
        [[nodiscard]] Iterator IteratorAt(int64_t sampleNumber) const;

        // Smallest and largest code of [mBegin, mEnd). Throws
        // std::runtime_error "first sample can not be greater than last
        // sample" when empty, std::range_error for samples outside the reader.
        [[nodiscard]] AcquisitionInfo GetMinMax(SampleInterval interval) const;
        // One range per bucket of secondsPerBucket from `start`; boundaries
        // round to the nearest sample. The first boundary must lie inside the
        // reader (std::range_error); later buckets are cut at the reader's end
        // and an empty bucket gives {32767, -32768}.
        [[nodiscard]] std::vector<AcquisitionInfo> GetMinMaxBuckets(GraphTime start,
                                                                    uint64_t count,
                                                                    double secondsPerBucket) const;
        // Throws std::runtime_error "invalid SampleInterval" when empty,
        // std::range_error when the first sample is outside the reader, and
        // std::out_of_range "invalid vector subscript" when the interval runs
        // past the reader's end.
        [[nodiscard]] AnalogSamplesCopy CopySamples(SampleInterval interval) const;
        [[nodiscard]] AnalogSamplesCopy CopySamples(GraphInterval interval, int64_t margin) const;

        // The underlying chunk reader (for owners that walk chunks).
        [[nodiscard]] const Chunks::Reader& GetChunksReader() const { return *mChunks; }
        // The index of the chunk that holds the sample: the last one whose
        // first sample is not after it. Throws std::range_error "Provided
        // SampleNumber is out of range for this Reader" outside the reader's
        // sample interval.
        [[nodiscard]] uint64_t ChunkIndexForSample(int64_t sampleNumber) const;
        // The chunk at `index`. Throws std::range_error "Attempt to call
        // DataCollection::Reader::operator[] with out of bounds index" outside
        // the reader's chunk indices and std::runtime_error "Attempted to use
        // Reader when its data collection has been destroyed." once the
        // collection is gone.
        [[nodiscard]] const Chunk& ChunkAt(uint64_t index) const;

    private:
        friend class AnalogDataCollection;
        explicit Reader(ReaderBase&& base);

        LinearTransform mTransform;
        std::optional<AcquisitionInfo> mAcquisitionInfo;
    };

    explicit AnalogDataCollection(const Configuration& configuration = {});
    ~AnalogDataCollection();

    [[nodiscard]] Reader GetReader();

    // Samples before `sampleNumber` go (it stays).
    void ReleaseBefore(int64_t sampleNumber);
    // Samples after `sampleNumber` go (it stays readable).
    void ReleaseAtAndAfter(int64_t sampleNumber);

    // The body of an analog channel store file (file type 101), after the
    // archive's header:
    //   uint8 ready; when ready: float64 rate, int64 and float64 sample-zero
    //   time; from header version 1 on, uint8 has-first-kept + int64 first
    //   kept sample, uint8 has-last-kept + int64 last kept sample (inclusive);
    //   int64 item count, then per item int64 begin, int64 end, int64 sample
    //   count S, S x int16, int32 block count, int64 size in bytes, int64
    //   level count and per level int64 entry count + (int16 min, int16 max)
    //   entries.
    // Writing covers the items a reader sees at that moment; appends may go on
    // meanwhile. Throws the archive's short-write error.
    void serialize(VarnelBinaryOutputArchive& archive);
    // Appends the file's items with their own sample numbers. The file is
    // untrusted: counts are checked against the bytes that actually arrive,
    // items must hold begin + S == end, follow each other without holes and
    // start at or after the collection's end; the stored levels and size are
    // skipped and rebuilt from the samples. Throws std::runtime_error (short
    // read, archive) or SerializationError (malformed body); what was read
    // before stays.
    void serialize(VarnelBinaryInputArchive& archive);
};

} // namespace Varnel::Graph
