#pragma once

// The sample source through which an analyzer plug-in walks one digital
// channel of a run: the analyzer library's ChannelData over a
// DigitalDataCollection2. Samples live in run-length runs; every walk steps
// run by run. While the capture still grows, a walk that needs samples not
// delivered yet waits through the run's wait callback; when data the
// analyzer needs was released, it throws AnalyzerDataNoLongerAvailableError.
//
// Threads: every operation runs on the analysis worker thread, except
// CurrentSample, which the node's mailbox also reads. Sample numbers are the
// collection's own.

#include "analyzer_library/analyzer_channel_data.h"

#include "digital_data/digital_data_collection2.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/varnel_exception.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace Varnel::Graph {

// Data an analyzer still needs is gone. Reason 0: the current sample lies
// before the first sample held (released from the front: the analyzer fell
// behind); 1: at or after the end of the data held (trimmed away).
class AnalyzerDataNoLongerAvailableError : public VarnelException {
public:
    static constexpr int32_t kFellBehind = 0;
    static constexpr int32_t kTrimmedAhead = 1;

    explicit AnalyzerDataNoLongerAvailableError(int32_t reason);
    ~AnalyzerDataNoLongerAvailableError() override;
    AnalyzerDataNoLongerAvailableError(const AnalyzerDataNoLongerAvailableError&) = default;
    AnalyzerDataNoLongerAvailableError& operator=(const AnalyzerDataNoLongerAvailableError&) = default;

    [[nodiscard]] int32_t Reason() const { return mReason; }

private:
    int32_t mReason;
};

class DigitalChannelData final : public ChannelData {
public:
    using ReaderFactory = std::function<DigitalDataCollection2::Reader()>;
    // Blocks until the channel holds the sample, or for at most the timeout
    // when it is positive; may throw DeviceCollection::WorkerThreadExitException.
    using WaitForSample = std::function<void(int64_t sample, std::chrono::milliseconds timeout)>;
    using MustExit = std::function<bool()>;

    static constexpr std::chrono::milliseconds kMoreTransitionsWait{250};

    // Takes the first reader from the factory and stands on its first sample.
    DigitalChannelData(const SamplingConfiguration& sampling, ReaderFactory readerFactory,
                       WaitForSample waitForSample, MustExit mustExit, int64_t startOffset);
    ~DigitalChannelData() override;

    uint32_t AdvanceBy(uint32_t sampleCount) override;
    uint32_t AdvanceTo(uint64_t sample) override;
    void AdvanceToNextTransition() override;
    // Waits at most kMoreTransitionsWait for more data; throws
    // WorkerThreadExitException at once when the run must exit.
    bool MoreTransitionsAvailable() override;
    uint32_t CurrentState() override;
    // 0xFFFFFFFFFFFFFFFF until a transition was crossed.
    uint64_t MinimumPulseWidth() override;
    uint64_t CurrentSample() override;
    uint64_t NextTransitionSample() override;
    // Pulse widths are always measured.
    void EnableMinimumPulseWidth() override {}
    bool TransitionWithin(uint32_t sampleCount) override;
    bool TransitionBefore(uint64_t sample) override;
    uint64_t StartOffset() override;

    // Takes a fresh reader and stands again on the current sample. Throws
    // AnalyzerDataNoLongerAvailableError when the new reader no longer holds
    // it.
    void RefreshReader() const;
    // The position of the next transition not beyond `limit` (0 with `found`
    // false when there is none up to it); waits for data as needed.
    int64_t FindNextTransition(int64_t limit, bool& found);

    [[nodiscard]] int64_t SampleNumberOf(const GraphTime& time) const;
    [[nodiscard]] SampleInterval SampleIntervalOf(const GraphInterval& interval) const;
    [[nodiscard]] GraphTime TimeOfSample(int64_t sample) const;
    [[nodiscard]] GraphInterval TimeOfSamples(const SampleInterval& interval) const;

private:
    using EdgeIterator = DigitalDataCollection2::EdgeIterator;
    enum class WalkResult { Found, Beyond, EndOfData };

    // From the current edge, the first run of the other level not beyond
    // `limit`, into `edge`.
    WalkResult Walk(int64_t limit, EdgeIterator& edge) const;
    // Releases the reader and waits until the sample at its end exists.
    void WaitPastHeldData();
    void Cross(const EdgeIterator& edge);
    [[nodiscard]] int64_t HeldEnd() const;

    ReaderFactory mReaderFactory;
    WaitForSample mWaitForSample;
    MustExit mMustExit;
    SamplingConfiguration mSampling;
    // Kept in place: edge iterators point at it. Empty while waiting.
    mutable std::optional<DigitalDataCollection2::Reader> mReader;
    mutable EdgeIterator mCurrentEdge;
    std::atomic<int64_t> mSampleNumber{0};
    uint64_t mMinimumPulseWidth = UINT64_MAX;
    int64_t mLastTransition = 0;
    int64_t mStartOffset;
};

} // namespace Varnel::Graph
